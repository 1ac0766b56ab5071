#pragma once
// The menu-bar icon, kept while received-PDF notices run in the background.
#include <memory>
#include <string>
#include <vector>

#include "platform/menu.h"

namespace zanfo {
namespace platform {
class Application;
}
}  // namespace zanfo

namespace zanfo::menu {

inline constexpr const char* TRAY_ID = "zanfo-background";

std::vector<platform::MenuItem> build_tray_menu();
std::string tray_tooltip();
std::shared_ptr<platform::TrayIcon> find_background_tray(platform::Application& app);

// Main thread: shows, hides or builds the icon from the received-PDF flags.
void sync_tray(platform::Application& app);
void on_tray_menu_event(platform::Application& app, const std::string& id);
// After a language change: the icon's menu and tooltip, the Preferences title.
void menu_language_changed(platform::Application& app);

}  // namespace zanfo::menu
