#pragma once
// Whether the remote editor can be reached: the probe, the process-wide
// state with its push to the editor pages, and the places that act on it.
#include <atomic>
#include <chrono>
#include <expected>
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

struct Connectivity {
  bool online = false;
  bool probed = false;  // measured, not set by ZANFO_OFFLINE_TEST
};

struct ConnectivityState {
  std::mutex mu;
  std::optional<Connectivity> value;  // unknown until the first check
};
extern ConnectivityState CONNECTIVITY;
// True while a check owns the probe.
extern std::atomic<bool> CONNECTIVITY_CHECK_RUNNING;

// Resolves the editor host and tries a TCP connection to every address at
// once, on the async runtime; false when nothing connected `limit` after the
// start. A success is stored in LAST_PROBE. ZANFO_OFFLINE_TEST gives false at
// once; an address without host or port counts as reachable.
bool is_editor_reachable(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Host and port of an http(s) address; nullopt when it has none.
std::optional<std::pair<std::string, std::string>> url_host_port(const std::string& url);

// nullopt while unknown.
std::optional<Connectivity> connectivity_snapshot();
// {"online":…,"source":"probe"|"system"} appended to out.
void connectivity_json(bool online, bool probed, std::string& out);
// "window.__zanfoConnectivity && window.__zanfoConnectivity({...});"
std::string connectivity_push_script(const Connectivity& c);

// Starts connectivity_update on a thread of its own unless a check runs.
void spawn_connectivity_check(platform::Application& app);
// Probe, store, push to the editor windows when `online` changed, and bring
// the windows on the unreachable page back to the editor once it is reachable.
void connectivity_update(platform::Application& app);

// The offline copy can serve the editor page.
bool offline_copy_available();

// Run on a detached thread per new editor window: to the editor at once when
// the offline copy has it (checking in the background), else after a probe to
// the editor or to the unreachable page.
void choose_start_page(platform::Application& app, const std::string& label);
// After an editor page started loading: an unreachable editor sends the
// window to the unreachable page.
void recheck_after_page_load(platform::Application& app, const std::string& label);

// One round of the watchdog: a check when the state is offline.
void watchdog_tick(platform::Application& app);
// Forever: every `period`, watchdog_tick.
void connectivity_watchdog(platform::Application& app, std::chrono::milliseconds period = std::chrono::seconds(30));
// The set-up step: the watchdog thread, then one check.
void start_connectivity_watchdog(platform::Application& app);

// The unreachable page's retry: true after asking the window to load the
// editor, false when it is still unreachable.
std::expected<bool, std::string> retry_editor(platform::Application& app, const std::string& label);

}  // namespace rete
}  // namespace zanfo
