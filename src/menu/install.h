#pragma once

namespace zanfo {
namespace platform {
class Application;
}
}  // namespace zanfo

namespace zanfo::menu {

// Puts the menu's operations into the shell core's hooks (desktop mode).
void install_menu_hooks(platform::Application& app);

}  // namespace zanfo::menu
