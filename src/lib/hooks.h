#pragma once
// Operations of other subsystems that the shell core calls: the native menu,
// the start-page choice, the news of a new version and the recent documents.
// The hooks are a managed state of the desktop mode: each subsystem installs
// its operations at set-up, before the first window opens, and they are only
// read afterwards. An operation that is not installed does nothing, and so
// does every hook where the state is missing (the MCP mode).
#include <expected>
#include <functional>
#include <string>

#include "lib/records.h"

namespace zanfo {

namespace platform {
class Application;
}
struct MenuEntry;

// Looked up as app.state<Hooks>().
struct Hooks {
  // Rebuilds the native application menu (window list, recents, item states).
  std::function<void(platform::Application&)> rebuild_app_menu;
  // Applies a window's page-reported state to its menu items.
  std::function<std::expected<void, std::string>(const std::string& label, MenuEntry&)> apply_menu_state;
  // Runs on a detached thread per new editor window: navigates it from the
  // start page to the editor or to the unreachable page.
  std::function<void(platform::Application&, const std::string& label)> choose_start_page;
  // Runs on a detached thread for the first editor window after a version change.
  std::function<void(platform::Application&, const std::string& label)> show_whats_new;
  // Set-up: the offline-copy context, then the connectivity watchdog and one
  // connectivity check.
  std::function<void(platform::Application&)> init_offline_copy;
  std::function<void(platform::Application&)> start_connectivity_watchdog;
  // After a change of the UI language: the menu-bar icon's menu and tooltip
  // and the Preferences window's title in the new language.
  std::function<void(platform::Application&)> language_changed;
  // Puts a document first in the recent documents.
  std::function<void(platform::Application&, const RecentDocument&)> add_recent;
};

}  // namespace zanfo
