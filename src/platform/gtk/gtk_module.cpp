// The module's entry: the backend's side of gtk_backend.h.
#include "platform/gtk/gtk_module.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/gtk/gtk_internal.h"

namespace zanfo::platform::gtk {

namespace {

// The program name is set before GTK starts, since GDK derives the windows' class from it; a name
// already set is kept.
std::expected<std::unique_ptr<Application>, std::string> make_application() {
  if (!g_get_prgname()) g_set_prgname("zanfo-pdf");
  g_set_application_name("Zanfo PDF");
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!d || !*d) && (!w || !*w))
      return std::unexpected(std::string(
          "no display: neither DISPLAY nor WAYLAND_DISPLAY is set; start the program on a desktop or under xvfb-run"));
    // One of the two is non-empty here, so w is not null whenever d is unset or empty.
    return std::unexpected(fmt::format("cannot open the display {}", d && *d ? d : w));
  }
  return std::unique_ptr<Application>(std::make_unique<GtkApp>());
}

// A window of another backend yields an empty string; the two functions below ignore such a
// window.
std::string ipc_secret(const Window& w) {
  if (auto* g = dynamic_cast<const GtkWebWindow*>(&w)) return g->ipc_secret();
  return {};
}

void simulate_uri_drop(Window& w, const std::string& uri_list) {
  if (auto* g = dynamic_cast<GtkWebWindow*>(&w)) g->handle_uri_drop(uri_list);
}

void eval_in_ipc_world(Window& w, const std::string& script) {
  if (auto* g = dynamic_cast<GtkWebWindow*>(&w)) g->eval_in_ipc_world(script);
}

// Positional: the order must match the fields of ModuleEntry.
constexpr ModuleEntry ENTRY{MODULE_ABI, &make_application, &ipc_secret, &simulate_uri_drop, &eval_in_ipc_world};

}  // namespace

}  // namespace zanfo::platform::gtk

// C linkage keeps the name unmangled, so it can be looked up as MODULE_ENTRY.
extern "C" __attribute__((visibility("default"))) const zanfo::platform::gtk::ModuleEntry* zanfo_gtk_backend() {
  return &zanfo::platform::gtk::ENTRY;
}
