#pragma once
// Native menus and the menu-bar icon: a plain description the program builds,
// which the backend turns into toolkit menus. Linux has no application-wide
// menu bar, so a menu bar is installed in one window.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zanfo::platform {

enum class MenuItemKind { Plain, Check, Submenu, Separator, Standard };
// The toolkit's own items. Services, Hide, Hide Others, Show All and Zoom have
// no Linux counterpart and are left out of GTK menus.
enum class StandardItem { SelectAll, Services, Hide, HideOthers, ShowAll, Minimize, Zoom };

// A shortcut: "CmdOrCtrl+Shift+O" and the like. "Cmd" and "CmdOrCtrl" are
// the Control key on Linux; "Super" is the Super key.
struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // one character (letters in lower case), or a key name ("F5", "Enter", ...)
  bool operator==(const Accelerator&) const = default;
};
// None for a text that does not parse (unknown modifier, no key, two keys).
std::optional<Accelerator> parse_accelerator(std::string_view text);

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Plain;
  std::string id;     // Plain, Check
  std::string label;  // Plain, Check, Submenu, Standard
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  StandardItem standard = StandardItem::SelectAll;
  std::vector<MenuItem> children;  // Submenu

  static MenuItem plain(std::string id, std::string label, bool enabled, std::string_view accel = {});
  static MenuItem check(std::string id, std::string label, bool enabled, bool checked);
  static MenuItem submenu(std::string title, std::vector<MenuItem> children);
  static MenuItem separator();
  static MenuItem standard_item(StandardItem which, std::string label);
};

// The top-level submenus in order.
struct MenuBar {
  std::vector<MenuItem> menus;
};

// An installed menu: items changed by id. Calls never block: they are carried
// to the main thread in order. An id the menu does not have is an error.
class MenuHandle {
 public:
  virtual ~MenuHandle() = default;
  virtual std::expected<void, std::string> set_enabled(std::string_view id, bool enabled) = 0;
  virtual std::expected<void, std::string> set_checked(std::string_view id, bool checked) = 0;
};

// The ids of the plain and check items of a menu tree, depth first.
std::vector<std::string> menu_item_ids(const std::vector<MenuItem>& items);
// The item of that id, or null.
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, std::string_view id);

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::optional<Icon> icon;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
};

// The menu-bar icon (Linux: a status-notifier item).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  virtual std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& tooltip) = 0;
};

}  // namespace zanfo::platform
