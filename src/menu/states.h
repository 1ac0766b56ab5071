#pragma once
// The native menu's managed state: each editor window's menu and the state
// its page reports.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zanfo {

enum class PaneMark { Unknown, On, Off };
enum class SignIn { Unknown, SignedIn, SignedOut };

struct MenuEntry {
  // The window's menu handles (owned by the native menu).
  std::shared_ptr<void> menu;
  PaneMark left = PaneMark::Unknown;
  PaneMark right = PaneMark::Unknown;
  SignIn sign_in = SignIn::Unknown;
  bool can_undo = false, can_redo = false, can_cut = false, can_copy = false, can_paste = false;
  bool has_doc = false, is_dirty = false;
  bool text_focus = false;
};

struct Menus {
  std::mutex mu;
  std::unordered_map<std::string, MenuEntry> windows;
};

}  // namespace zanfo
