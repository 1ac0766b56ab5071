/*
 * Turns shortcut texts into Accelerator values, builds menu items as plain data and searches menu
 * trees by id. parse_accelerator reads its text from left to right, gathering modifiers until a
 * key ends it, and asks named_key about parts that are neither a modifier nor a single character.
 * MenuItem::plain passes its shortcut through that parser; the other builders take none. The two
 * tree functions recurse into submenus in list order, and nothing here keeps state between calls.
 */
#include "platform/menu.h"

#include <cctype>

#include "util/text.h"

namespace zanfo::platform {

namespace {

// Named keys with their canonical spelling.
std::optional<std::string> named_key(std::string_view word) {
  // Case is ignored and the table's spelling is returned, so "pageup" gives "PageUp". "Esc" and
  // "Escape" stay different results, as do "Enter" and "Return", so shortcuts using them do not
  // compare equal.
  static const char* const NAMES[] = {"Enter", "Return", "Tab", "Space", "Backspace", "Delete", "Escape", "Esc",
                                      "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right",
                                      "Insert", "Plus"};
  std::string w = util::ascii_lower(word);
  for (const char* n : NAMES)
    if (util::ascii_lower(n) == w) return std::string(n);
  // F1 to F24: for "f12" n goes 1, then 12, and "F12" is returned. "f05" becomes "F5", while "f0"
  // and "f25" fall through to none.
  if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(w[i]))) return std::nullopt;
      n = n * 10 + (w[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

// "Ctrl+Shift+O" is cut at each '+': the first two parts set ctrl and shift, the last becomes the
// key "o". An empty part fails the whole text, so "", "+" and "Ctrl+" give none.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A '+' right after a separator is the key itself ("Ctrl++").
    if (plus == start && plus != std::string_view::npos && start > 0) plus = text.find('+', start + 1);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty()) return std::nullopt;
    std::string w = util::ascii_lower(part);
    if (have_key) return std::nullopt;  // the key comes last
    // Linux: Control is the command key; desktop shells keep Super for
    // themselves.
    if (w == "cmdorctrl" || w == "commandorcontrol" || w == "ctrl" || w == "control" || w == "cmd" ||
        w == "command") {
      a.ctrl = true;
    } else if (w == "super" || w == "meta") {
      a.super = true;
    } else if (w == "shift") {
      a.shift = true;
    } else if (w == "alt" || w == "option") {
      a.alt = true;
    } else if (part.size() == 1 && std::isprint(static_cast<unsigned char>(part[0]))) {
      // Lower case makes "Ctrl+O" and "Ctrl+o" equal; Shift counts only when it is written out.
      a.key = util::ascii_lower(part);
      have_key = true;
    } else if (auto n = named_key(part)) {
      a.key = *n;
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
    if (start == text.size()) return std::nullopt;
  }
  if (!have_key) return std::nullopt;
  return a;
}

MenuItem MenuItem::plain(std::string id, std::string label, bool enabled, std::string_view accel) {
  MenuItem m;
  m.kind = MenuItemKind::Plain;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  // A shortcut that does not parse is dropped without an error: the item is still built, just
  // without an accelerator.
  if (!accel.empty()) m.accelerator = parse_accelerator(accel);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string label, bool enabled, bool checked) {
  MenuItem m;
  m.kind = MenuItemKind::Check;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  m.checked = checked;
  return m;
}

MenuItem MenuItem::submenu(std::string title, std::vector<MenuItem> children) {
  MenuItem m;
  m.kind = MenuItemKind::Submenu;
  m.label = std::move(title);
  m.children = std::move(children);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = MenuItemKind::Separator;
  return m;
}

MenuItem MenuItem::standard_item(StandardItem which, std::string label) {
  MenuItem m;
  m.kind = MenuItemKind::Standard;
  m.standard = which;
  m.label = std::move(label);
  return m;
}

std::vector<std::string> menu_item_ids(const std::vector<MenuItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::Plain || item.kind == MenuItemKind::Check) ids.push_back(item.id);
    if (item.kind == MenuItemKind::Submenu) {
      auto inner = menu_item_ids(item.children);
      ids.insert(ids.end(), inner.begin(), inner.end());
    }
  }
  return ids;
}

// With duplicate ids the first in depth-first order wins. The pointer refers into the caller's
// vector, so it holds only while that tree is neither changed nor destroyed.
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if ((item.kind == MenuItemKind::Plain || item.kind == MenuItemKind::Check) && item.id == id) return &item;
    if (item.kind == MenuItemKind::Submenu)
      if (const MenuItem* found = find_menu_item(item.children, id)) return found;
  }
  return nullptr;
}

}  // namespace zanfo::platform
