#pragma once
// The About window, the news of a new version shown in it once, and the
// height fitting shared with the tutorials window.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/states.h"
#include "platform/events.h"

namespace zanfo {
namespace platform {
class Application;
class Window;
}  // namespace platform
namespace about {

inline constexpr std::string_view ABOUT_LABEL = "about";
inline constexpr std::string_view ABOUT_PAGE = "zanfo://localhost/informazioni";
inline constexpr double ABOUT_WIDTH = 560, ABOUT_HEIGHT = 720;

// The About address with build, version, radaee, buildTime and buildId in
// the query (form-encoded), each only when known; no query when none is.
std::string about_address(const std::optional<std::string>& build, const EditorVersionInfo& version);
// The window title in the current UI language.
std::string about_title();

// Posts build_about_window to the main thread; the error when that fails.
std::expected<void, std::string> open_about_window(platform::Application& app, std::optional<std::string> build,
                                                   const EditorVersionInfo& version,
                                                   std::optional<std::string> parent);
// On the main thread: replaces any About window with a new one, over its
// parent when that is open.
void build_about_window(platform::Application& app, const std::optional<std::string>& build,
                        const EditorVersionInfo& version, const std::optional<std::string>& parent);

// The About window's events: when it is gone, its parent gets the focus.
void on_about_window_event(platform::Application& app, const platform::WindowEvent& ev);

// Shrinks the window's inner height to the monitor's logical height less 40
// when the wanted height does not fit and more than 300 are left.
void fit_window_height(platform::Window& window, double width, double height);

// The body of the what's-new thread: after 2.5 s the About window over the
// editor window, then the running version into ultima-versione.txt.
void show_whats_new(platform::Application& app, const std::string& label);
// The same with the wait given (tests).
void show_whats_new_after(platform::Application& app, const std::string& label, std::chrono::milliseconds wait);

}  // namespace about
}  // namespace zanfo
