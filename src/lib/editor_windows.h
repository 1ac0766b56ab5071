#pragma once
// Opening editor windows: placement (cascade or remembered geometry), the
// start page, the user agent and the injected scripts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/records.h"

namespace zanfo {

namespace platform {
class Application;
}

inline constexpr const char* START_PAGE_URL = "zanfo://localhost/avvio";
inline constexpr const char* EDITOR_WINDOW_TITLE = "Zanfo PDF";
inline constexpr std::int32_t CASCADE_STEP = 28;

// The cascade step in physical pixels: 28 points times the scale, halves away
// from zero, saturated; 0 for a scale that is not a number.
std::int32_t cascade_step(double scale);

// The new window's place cascaded from the source geometry: one step down and
// right, moved into the corner of its work area (and shrunk) when it would
// cross the area's right or bottom edge.
WindowGeometry cascade_geometry(const WindowGeometry& source, std::int32_t step, const std::vector<Rect>& areas);

// finestra.json's geometry when its title strip is visible enough on some
// work area, shrunk to the area that shows most of it; none otherwise.
std::optional<WindowGeometry> remembered_geometry(const WindowGeometry& stored, const std::vector<Rect>& areas);

// Where a new editor window goes: cascaded from the last focused (else the
// highest-numbered) editor window, or, with none open and rememberLayout on,
// the remembered geometry; none means centred.
std::optional<WindowGeometry> choose_window_geometry(platform::Application& app, const std::vector<Rect>& areas);

// Opens an editor window, or focuses the one that already shows the path.
// Answers the label of the window that shows the document.
std::expected<std::string, std::string> open_editor_window(platform::Application& app,
                                                           const std::optional<std::string>& path);

// Moves a window on from the start page: the start-page choice on a thread
// of its own, straight to the editor when no thread can start. False when
// there is no choice to make (the window is left as it is).
bool leave_start_page(platform::Application& app, const std::string& label);

}  // namespace zanfo
