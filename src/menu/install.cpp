/*
 * Connects the menu to the shell core by storing its functions in the shared Hooks state, and does
 * nothing when that state is absent.
 */
#include "menu/install.h"

#include "lib/hooks.h"
#include "menu/app_menu.h"
#include "menu/aux_windows.h"
#include "menu/menu_commands.h"
#include "menu/tray.h"
#include "platform/application.h"

namespace zanfo::menu {

void install_menu_hooks(platform::Application& app) {
  auto hooks = app.state<Hooks>();
  if (!hooks) return;
  hooks->rebuild_app_menu = rebuild_app_menu;
  // The string argument is dropped because apply_menu_state works from the entry alone.
  hooks->apply_menu_state = [](const std::string&, MenuEntry& entry) { return apply_menu_state(entry); };
  hooks->on_menu_event = on_menu_event;
  hooks->language_changed = menu_language_changed;
  hooks->sync_tray = sync_tray;
  hooks->auxiliary_window_event = reload_preferences_on_focus;
}

}  // namespace zanfo::menu
