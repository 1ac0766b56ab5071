#pragma once
// Operations of other subsystems that the shell core calls: the native menu,
// the start-page choice, the news of a new version and the recent documents.
// The hooks are a managed state of the desktop mode: each subsystem installs
// its operations at set-up, before the first window opens, and they are only
// read afterwards. An operation that is not installed does nothing, and so
// does every hook where the state is missing (the MCP mode).
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "commands/states.h"
#include "lib/records.h"

namespace zanfo {

namespace platform {
class Application;
struct MenuEvent;
struct WindowEvent;
}  // namespace platform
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
  // Posts the construction of the About window; an error text when that fails.
  std::function<std::expected<void, std::string>(platform::Application&, std::optional<std::string> build,
                                                 const EditorVersionInfo& version, std::optional<std::string> parent)>
      open_about_window;
  // The About window's events (its parent gets the focus back when it goes).
  std::function<void(platform::Application&, const platform::WindowEvent&)> on_about_window_event;
  // Posts the opening of the tutorials window, or its focusing when open.
  std::function<std::expected<void, std::string>(platform::Application&)> show_tutorials_window;
  // Set-up: the live channel's host task.
  std::function<void(platform::Application&)> start_live_host;
  // Events of the windows that are not editor windows.
  std::function<void(platform::Application&, const platform::WindowEvent&)> auxiliary_window_event;
  // The native menu's listener.
  std::function<void(platform::Application&, const platform::MenuEvent&)> on_menu_event;
  // ricevuti.json with its defaults; the flags and folders put in effect; the
  // body of the received-PDF watcher's thread.
  std::function<ReceivedPrefs(platform::Application&)> load_received_prefs;
  std::function<void(platform::Application&, const ReceivedPrefs&)> apply_received_prefs;
  std::function<void(platform::Application&)> received_pdf_watcher;
  // On the main thread: the menu-bar icon shown when notify and background
  // are both on, hidden otherwise.
  std::function<void(platform::Application&)> sync_tray;
  // The one-shot update check task.
  std::function<void(platform::Application&)> spawn_update_check;
  // The title suffix of a window an assistant drives, in the UI language.
  std::function<std::string()> assistant_title_suffix;
  // The offline copy can serve the editor page.
  std::function<bool()> offline_copy_available;
  // On a thread of its own after an editor page started: probes the editor and
  // sends the window to the unreachable page when it cannot be reached.
  std::function<void(platform::Application&, const std::string& label)> recheck_after_page_load;
};

// Runs the rebuild_app_menu hook, if any.
void rebuild_menu(platform::Application& app);

}  // namespace zanfo
