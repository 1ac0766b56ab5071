#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zanfo {

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A window's outer rectangle in physical pixels and its maximized state.
struct WindowGeometry {
  Rect bounds;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// An entry of recenti.json.
struct RecentDocument {
  std::string kind;  // "local" or "zanfo"
  std::string id;    // a path or a cloud document id
  std::string name;
  bool operator==(const RecentDocument&) const = default;
};

// The menu state the page reports.
struct MenuStateUpdate {
  bool has_doc = false;
  bool is_dirty = false;
  bool can_undo = false;
  bool can_redo = false;
  std::optional<bool> can_cut;
  std::optional<bool> can_copy;
  std::optional<bool> can_paste;
};

}  // namespace zanfo
