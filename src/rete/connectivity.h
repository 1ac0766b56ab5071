#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace zanfo {
namespace platform {
class Application;
}
namespace rete {

inline constexpr const char* UNREACHABLE_PAGE = "zanfo://localhost/non-raggiungibile";

// Time of the last probe that reached the editor.
struct LastProbe {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
};
extern LastProbe LAST_PROBE;

// Resolves the editor host and tries a TCP connection to each address; gives
// up `limit` after the start. A success is stored in LAST_PROBE.
bool is_editor_reachable(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Host and port of an http(s) address; nullopt when it has none.
std::optional<std::pair<std::string, std::string>> url_host_port(const std::string& url);

// Run on a detached thread per new editor window: navigates it from the start
// page to the editor when a probe reaches it, else to the unreachable page.
void choose_start_page(platform::Application& app, const std::string& label);

}  // namespace rete
}  // namespace zanfo
