#pragma once
// The application menu: its items and labels, the menu target window, the
// menu built for one editor window and the item states from what its page
// reports.
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/language.h"
#include "lib/records.h"
#include "lib/windows.h"
#include "platform/menu.h"

namespace zanfo {
namespace platform {
class Application;
}
struct MenuEntry;
}  // namespace zanfo

namespace zanfo::menu {

// One item as built: id, five-language label (with "&" markers), accelerator
// text and whether it is built enabled.
struct ItemRow {
  std::string_view id;
  i18n::Texts label;
  std::string_view accel;
  bool on = true;
};

// The Help menu's title and the tutorials item's label, which notices name too.
inline constexpr i18n::Texts HELP_MENU = {"Aiuto", "Help", "Aide", "Hilfe", "Ayuda"};
inline constexpr i18n::Texts TUTORIALS_ITEM = {"&Video tutorial", "&Video tutorials", "&Vidéos tutoriels",
                                               "V&ideo-Tutorials", "&Vídeos tutoriales"};

// The row of a plain or check item of the menu bar, or null.
const ItemRow* item_row(std::string_view id);
// The eight ribbon tabs in tab order.
const std::vector<ItemRow>& ribbon_tab_items();

// What building a menu leaves in the window's menu entry: the installed menu
// and the ids of the items whose state follows the page.
struct MenuHandles {
  std::shared_ptr<platform::MenuHandle> menu;
  std::set<std::string, std::less<>> items;
  std::set<std::string, std::less<>> checks;
};

struct BuiltMenu {
  platform::MenuBar bar;
  std::set<std::string, std::less<>> items;
  std::set<std::string, std::less<>> checks;
};

// The menu for the target window, with the editor windows in label order,
// the recent documents and whether the target's editor has an update.
BuiltMenu build_app_menu(const std::string& target, const std::vector<EditorWindowEntry>& windows,
                         const std::vector<RecentDocument>& recents, bool update);

// The focused editor window, else the highest-numbered one; none without one.
std::optional<std::string> menu_target_window(const platform::Application& app);

// The ids that open a document, offered only to a signed-in user.
bool classify_menu_id(std::string_view id);

std::string strip_title_prefix(const std::string& title);
std::string recent_menu_label(const RecentDocument& doc);
std::string help_menu_title();
// Both the window's loaded build and the offline copy's are known and differ.
bool update_available(const platform::Application& app, const std::string& label);

// One change of an item: enable or check it.
struct ItemChange {
  std::string id;
  bool check = false;  // false: enabled state
  bool value = false;
  bool operator==(const ItemChange&) const = default;
};
// The changes that bring the entry's items to what its page reported.
std::vector<ItemChange> menu_item_changes(const MenuEntry& entry, const MenuHandles& handles);

// Applies the entry's state to its menu; the first refused change ends the
// pass with its text. The menu calls never block, so it may run under the
// Menus lock.
std::expected<void, std::string> apply_menu_state(MenuEntry& entry);

// Builds and installs the menu for the target window and applies its state.
void rebuild_app_menu(platform::Application& app);

}  // namespace zanfo::menu
