/*
 * Turns window rectangles into finestra.json text and back, and picks the work area a rectangle
 * belongs to. While the program runs, capture_window_geometry keeps one record per window label in
 * WindowPlacements, guarded by geometry_mu. save_window_geometry writes only what an earlier
 * capture recorded, so a label never captured writes nothing. Reading is strict: one missing or
 * mistyped required part refuses the whole text, and the caller gets none instead of a half-filled
 * geometry.
 */
#include "lib/geometry.h"

#include <algorithm>

#include "lib/settings.h"
#include "lib/states.h"
#include "platform/application.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strict_json.h"

namespace zanfo {

using util::strict::Value;

Rect work_area(const platform::Monitor& m) {
  return Rect{m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height};
}

std::vector<Rect> work_areas(const std::vector<platform::Monitor>& monitors) {
  std::vector<Rect> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) out.push_back(work_area(m));
  return out;
}

std::optional<fs::path> window_state_path(const platform::Application&) { return settings_file_path("finestra.json"); }

namespace {

// Takes either an object with the four names or an array in the order x, y, width, height. The
// position is read as signed, since a window may lie left of or above the origin; the size is read
// as unsigned.
std::optional<Rect> read_rect(const Value& v) {
  Rect r;
  if (v.is_object()) {
    const Value* parts[4];
    const char* names[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      auto m = util::strict::unique_member(v, names[i]);
      if (!m || !*m) return std::nullopt;
      parts[i] = *m;
    }
    auto x = parts[0]->as_i32(), y = parts[1]->as_i32();
    auto w = parts[2]->as_u32(), h = parts[3]->as_u32();
    if (!x || !y || !w || !h) return std::nullopt;
    return Rect{*x, *y, *w, *h};
  }
  if (v.is_array()) {
    if (v.items.size() != 4) return std::nullopt;
    auto x = v.items[0].as_i32(), y = v.items[1].as_i32();
    auto w = v.items[2].as_u32(), h = v.items[3].as_u32();
    if (!x || !y || !w || !h) return std::nullopt;
    return Rect{*x, *y, *w, *h};
  }
  return std::nullopt;
}

}  // namespace

std::optional<WindowGeometry> parse_window_geometry(std::string_view text) {
  auto v = util::strict::parse(text);
  if (!v) return std::nullopt;
  WindowGeometry g;
  if (v->is_object()) {
    auto bounds = util::strict::unique_member(*v, "bounds");
    if (!bounds || !*bounds) return std::nullopt;
    auto r = read_rect(**bounds);
    if (!r) return std::nullopt;
    g.bounds = *r;
    auto max = util::strict::unique_member(*v, "maximized");
    if (!max) return std::nullopt;
    // Unlike bounds, this member may be absent, and g then keeps its default; a value that is
    // present but not a boolean refuses the text.
    if (*max) {
      if (!(*max)->is_bool()) return std::nullopt;
      g.maximized = (*max)->boolean;
    }
    return g;
  }
  if (v->is_array()) {
    // The array form is the bounds, then optionally the flag: [[0,0,800,600]] and
    // [[0,0,800,600],true] both pass. The emptiness test must come before items[0] is read.
    if (v->items.empty() || v->items.size() > 2) return std::nullopt;
    auto r = read_rect(v->items[0]);
    if (!r) return std::nullopt;
    g.bounds = *r;
    if (v->items.size() == 2) {
      if (!v->items[1].is_bool()) return std::nullopt;
      g.maximized = v->items[1].boolean;
    }
    return g;
  }
  return std::nullopt;
}

std::string window_geometry_text(const WindowGeometry& g) {
  OrderedJson bounds = OrderedJson::object();
  bounds["x"] = g.bounds.x;
  bounds["y"] = g.bounds.y;
  bounds["width"] = g.bounds.width;
  bounds["height"] = g.bounds.height;
  OrderedJson j = OrderedJson::object();
  j["bounds"] = std::move(bounds);
  j["maximized"] = g.maximized;
  return util::dump_json(j, 2);
}

std::optional<Rect> clamp_to_monitors(const Rect& r, const std::vector<Rect>& areas) {
  // The edges are summed in 64 bits because x + width can pass the 32-bit limit, as with x =
  // 2147483647 and width = 1.
  const std::int64_t right = std::int64_t{r.x} + r.width, bottom = std::int64_t{r.y} + r.height;
  std::optional<Rect> best;
  std::int64_t best_area = 0;
  for (const auto& a : areas) {
    // For a 400x300 rectangle at 1800,100, an area 0,0 1920x1080 gives w = 1920 - 1800 = 120 and h
    // = 400 - 100 = 300, so 36000; an equal area starting at x = 1920 gives 280 * 300 = 84000 and
    // wins.
    std::int64_t w = std::min(std::int64_t{a.x} + a.width, right) - std::max<std::int64_t>(a.x, r.x);
    std::int64_t h = std::min(std::int64_t{a.y} + a.height, bottom) - std::max<std::int64_t>(a.y, r.y);
    // Each side is raised to zero before multiplying; otherwise two negative sides, from an area
    // apart in both directions, would give a positive product.
    std::int64_t area = std::max<std::int64_t>(w, 0) * std::max<std::int64_t>(h, 0);
    if (area > 0 && (!best || area >= best_area)) {
      best = a;
      best_area = area;
    }
  }
  return best;
}

void capture_window_geometry(platform::Application& app, platform::Window& window) {
  if (window.is_minimized()) return;
  bool maximized = window.is_maximized();
  auto placements = app.state<WindowPlacements>();
  if (!placements) return;
  std::string label = window.label();
  std::lock_guard l(placements->geometry_mu);
  // With a record present only the flag changes, so the normal rectangle survives. Without one,
  // the code goes on and records the maximized rectangle itself.
  if (maximized) {
    if (auto it = placements->geometry.find(label); it != placements->geometry.end()) {
      it->second.maximized = true;
      return;
    }
  }
  auto pos = window.outer_position();
  auto size = window.outer_size();
  placements->geometry[label] = WindowGeometry{Rect{pos.x, pos.y, size.width, size.height}, maximized};
}

void save_window_geometry(platform::Application& app, const std::string& label) {
  auto placements = app.state<WindowPlacements>();
  if (!placements || placements->exit_frozen.load()) return;
  if (!load_shell_prefs(app).rememberLayout) return;
  std::optional<WindowGeometry> g;
  {
    // The record is copied out so that the file is written after geometry_mu is released, and
    // captures need not wait for the disk.
    std::lock_guard l(placements->geometry_mu);
    if (auto it = placements->geometry.find(label); it != placements->geometry.end()) g = it->second;
  }
  auto path = window_state_path(app);
  if (!path || !g) return;
  if (auto r = util::write_settings_text(*path, "finestra", window_geometry_text(*g)); !r)
    util::log_menu_item_error("geometria finestra", r.error());
}

}  // namespace zanfo
