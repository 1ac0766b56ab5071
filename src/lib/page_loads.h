#pragma once
// Page loads of editor windows: the page scripts evaluated again once a load
// has finished; at a start, the connectivity re-check for the editor's
// origin, the end of the window's live-channel readiness and its menu state
// reset.
#include <chrono>
#include <string>
#include <string_view>

namespace zanfo {

namespace platform {
class Application;
struct PageLoadEvent;
}  // namespace platform

// A successful probe younger than this spares the re-check.
inline constexpr std::chrono::seconds RECENT_PROBE{10};

// Scheme, host and port (the default port when none is written) are those
// of EDITOR_URL.
bool on_editor_origin(std::string_view url);
// Whether a page start on this URL asks for a connectivity re-check now.
bool recheck_wanted(const platform::Application& app, std::string_view url);

void on_page_load(platform::Application& app, const platform::PageLoadEvent& ev);
void install_page_load_handler(platform::Application& app);

}  // namespace zanfo
