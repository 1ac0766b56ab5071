#pragma once
// Entry point of the GTK backend; this header includes no GTK header.
#include <expected>
#include <memory>
#include <string>

namespace zanfo::platform {
class Application;
}

namespace zanfo::platform::gtk {
// Initialises GTK; fails with a clear text when there is no display.
std::expected<std::unique_ptr<Application>, std::string> make_gtk_application();
}  // namespace zanfo::platform::gtk
