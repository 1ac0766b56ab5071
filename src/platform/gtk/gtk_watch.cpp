// Descriptors watched by the main loop itself: their callbacks run as soon
// as the loop sees them readable, without a thread or a posted task between.
#include <glib-unix.h>

#include "platform/gtk/gtk_internal.h"
#include "util/log.h"

namespace zanfo::platform::gtk {

bool MainLoop::watch_readable(int fd, std::function<bool()> ready) {
  if (closed.load() || fd < 0) return false;
  auto* box = new std::function<bool()>(std::move(ready));
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer p) -> gboolean {
        try {
          return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        } catch (const std::exception& e) {
          util::logf("[platform] descriptor watch failed: {}", e.what());
        } catch (...) {
          util::log_line("[platform] descriptor watch failed");
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  return true;
}

}  // namespace zanfo::platform::gtk
