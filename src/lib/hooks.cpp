/*
 * Runs the installed menu rebuild, or does nothing when none is installed.
 */
#include "lib/hooks.h"

#include "platform/application.h"

namespace zanfo {

void rebuild_menu(platform::Application& app) {
  if (auto h = app.state<Hooks>(); h && h->rebuild_app_menu) h->rebuild_app_menu(app);
}

}  // namespace zanfo
