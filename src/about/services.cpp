/*
 * Connects the About, news, tutorials and update check functions to the given hooks; it only
 * assigns them and starts none of them.
 */
#include "about/services.h"

#include "about/tutorials.h"
#include "about/window.h"
#include "lib/hooks.h"
#include "updates/check.h"

namespace zanfo::about {

void install_product_services(Hooks& hooks) {
  hooks.show_whats_new = show_whats_new;
  hooks.open_about_window = open_about_window;
  hooks.on_about_window_event = on_about_window_event;
  hooks.show_tutorials_window = show_tutorials_window;
  hooks.spawn_update_check = updates::spawn_update_check;
}

}  // namespace zanfo::about
