#pragma once
// Queries of the editor windows (labels "editor-" plus a number), bringing one
// forward, staying in the background, and quitting.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo {

namespace platform {
class Application;
class Window;
}  // namespace platform

inline constexpr std::string_view EDITOR_LABEL_PREFIX = "editor-";

struct EditorWindowEntry {
  std::string label;
  std::string title;
  bool operator==(const EditorWindowEntry&) const = default;
};

bool is_editor_label(std::string_view label);

// The number after "editor-" (an optional '+', then digits, no overflow); the
// largest 64-bit value for anything else.
std::uint64_t editor_window_number(std::string_view label);
bool compare_editor_labels(std::string_view a, std::string_view b);

// The editor windows among the framework's windows, unsorted.
std::vector<EditorWindowEntry> editor_window_titles(const std::vector<std::shared_ptr<platform::Window>>& windows);
// The open editor windows by window number (stable).
std::vector<EditorWindowEntry> editor_windows(const platform::Application& app);

// The editor window that gained focus last, while it is still open.
std::optional<std::string> last_focused_editor_window(const platform::Application& app);

// Unminimizes, shows (when asked) and focuses the window; false when it is
// not open.
bool bring_forward(platform::Application& app, std::string_view label, bool show = false);
// bring_forward with show.
void focus_window(platform::Application& app, const std::string& label);

// Whether the program stays as a menu-bar item when no editor window is left.
bool stay_in_background(const platform::Application& app);

// Asks every window that is not an editor window to close.
void close_auxiliary_windows(platform::Application& app);

// Quits: auxiliary windows first, then the editor windows with the last
// focused one last (its destruction writes finestra.json); with no editor
// window the exit is requested with code 0.
void quit_app(platform::Application& app);

}  // namespace zanfo
