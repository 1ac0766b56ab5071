#pragma once
// Remembered window geometry: the geometry map of WindowPlacements while the
// program runs, finestra.json across runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records.h"

namespace zanfo {

namespace platform {
class Application;
class Window;
struct Monitor;
}  // namespace platform

namespace fs = std::filesystem;

// A monitor's work area in physical pixels.
Rect work_area(const platform::Monitor& m);
std::vector<Rect> work_areas(const std::vector<platform::Monitor>& monitors);

std::optional<fs::path> window_state_path(const platform::Application& app);

// finestra.json's content, or none when the text is refused.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text);
// The written form: pretty, two-space indent, no final line feed.
std::string window_geometry_text(const WindowGeometry& g);

// The work area that shows the largest part of the rectangle (on a tie the
// later one); none when no area shows any of it.
std::optional<Rect> clamp_to_monitors(const Rect& r, const std::vector<Rect>& areas);

// Records the window's geometry under its label, unless it is minimized; a
// maximized window keeps the rectangle recorded before it was maximized.
void capture_window_geometry(platform::Application& app, platform::Window& window);

// Writes the label's recorded geometry to finestra.json, unless the exit
// froze the geometry or rememberLayout is off. Failures are logged.
void save_window_geometry(platform::Application& app, const std::string& label);

}  // namespace zanfo
