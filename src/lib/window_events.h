#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace zanfo {

namespace platform {
class Application;
}

// The last drop handled, shared by every editor window: the same drop again
// within DROP_REPEAT is ignored.
struct LastDrop {
  std::mutex mu;
  std::vector<std::string> paths;
  std::optional<platform::SteadyTime> at;
};
extern LastDrop LAST_DROP;
inline constexpr std::chrono::seconds DROP_REPEAT{2};

// The reloads of each editor window whose web process ended: at most
// RELOAD_LIMIT within RELOAD_SPAN, then the unreachable page names the failure.
struct ProcessReloads {
  std::mutex mu;
  std::map<std::string, std::deque<platform::SteadyTime>> at;  // by window label
  // Windows left on the failure page, and why, until a page loads there again.
  std::map<std::string, platform::WebProcessEnd> failed;
};
extern ProcessReloads PROCESS_RELOADS;
inline constexpr std::size_t RELOAD_LIMIT = 3;
inline constexpr std::chrono::seconds RELOAD_SPAN{60};
// The failure the unreachable page shows, in a UI language.
std::string web_process_failure_text(platform::WebProcessEnd ended, i18n::UiLanguage lang);
// Why the window's editor is on the failure page, or none when it is not.
std::optional<platform::WebProcessEnd> window_editor_failed(const std::string& label);
// Starts the editor of a window on the failure page again, with a fresh
// allowance of reloads. Main thread.
void restart_failed_editor(platform::Application& app, const std::string& label);

// Named .pdf and "%PDF-" within one read of at most 1024 bytes from the start.
bool is_pdf_file(const std::string& path);
// The warning for dropped files that are not PDFs: the first ten names, one
// a line, then "… (+N)" for the rest.
std::string drop_message(const std::vector<std::string>& others);

// The window-event handler of editor windows (events of other windows are
// ignored): geometry capture, the last focused window, the close decision,
// the clean-up of a destroyed window and dropped files.
void on_window_event(platform::Application& app, platform::WindowEvent& ev);

// Installs on_window_event as the application's window-event handler.
void install_window_event_handler(platform::Application& app);

}  // namespace zanfo
