#pragma once
// Operations of other subsystems that the shell core calls: the native menu,
// the start-page choice, the news of a new version and the recent documents.
// Each subsystem installs its own before the loop starts; an operation that is
// not installed does nothing.
#include <expected>
#include <functional>
#include <string>

#include "lib/records.h"

namespace zanfo {

namespace platform {
class Application;
}
struct MenuEntry;

struct Neighbours {
  // Rebuilds the native application menu (window list, recents, item states).
  std::function<void(platform::Application&)> rebuild_app_menu;
  // Applies a window's page-reported state to its menu items.
  std::function<std::expected<void, std::string>(const std::string& label, MenuEntry&)> apply_menu_state;
  // Runs on a detached thread per new editor window: navigates it from the
  // start page to the editor or to the unreachable page.
  std::function<void(platform::Application&, const std::string& label)> choose_start_page;
  // Runs on a detached thread for the first editor window after a version change.
  std::function<void(platform::Application&, const std::string& label)> show_whats_new;
  // Puts a document first in the recent documents.
  std::function<void(platform::Application&, const RecentDocument&)> add_recent;
};

// The installed operations. Set them before the loop starts.
Neighbours& neighbours();

}  // namespace zanfo
