#include "platform/gtk/gtk_backend.h"

#include <gtk/gtk.h>

#include "platform/application.h"

namespace zanfo::platform::gtk {

std::expected<std::unique_ptr<Application>, std::string> make_gtk_application() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display: cannot open a window"));
  return std::unexpected(std::string("GTK backend not built yet"));
}

}  // namespace zanfo::platform::gtk
