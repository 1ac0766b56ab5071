#pragma once
#include "platform/events.h"

namespace zanfo {

namespace platform {
class Application;
}

// The window-event handler of editor windows (events of other windows are
// ignored): geometry capture, the last focused window, the close decision and
// the clean-up of a destroyed window. Dropped files are not handled yet.
void on_window_event(platform::Application& app, platform::WindowEvent& ev);

// Installs on_window_event as the application's window-event handler.
void install_window_event_handler(platform::Application& app);

}  // namespace zanfo
