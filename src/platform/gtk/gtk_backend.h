#pragma once
// Entry point of the GTK backend; this header includes no GTK header. The
// backend is a module of its own (libzanfo-gtk.so beside the executable),
// loaded by the first make_gtk_application().
#include <expected>
#include <memory>
#include <string>

namespace zanfo::platform {
class Application;
class Window;
}  // namespace zanfo::platform

namespace zanfo::platform::gtk {
// Loads the module and initialises GTK; fails with a clear text when the
// module is missing or cannot be loaded, or when there is no display.
std::expected<std::unique_ptr<Application>, std::string> make_gtk_application();

// For the backend's own tests: the secret of the document a window shows
// (empty for a window of another backend or a document without one), a drop
// of a text/uri-list as if it came from the toolkit, and a script run in the
// call channel's own script world.
std::string ipc_secret(const Window& w);
void simulate_uri_drop(Window& w, const std::string& uri_list);
void eval_in_ipc_world(Window& w, const std::string& script);
}  // namespace zanfo::platform::gtk
