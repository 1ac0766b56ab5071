#include "lib/window_events.h"

#include "lib/geometry.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "menu/states.h"
#include "platform/application.h"
#include "updates/states.h"

namespace zanfo {

namespace {

void rebuild_menu(platform::Application& app) {
  if (auto h = app.state<Hooks>(); h && h->rebuild_app_menu) h->rebuild_app_menu(app);
}

void close_decision(platform::Application& app, platform::WindowEvent& ev) {
  auto close_state = app.state<WindowCloseState>();
  if (!close_state) return;
  bool guard;
  {
    std::lock_guard l(close_state->guard_mu);
    guard = close_state->guard;
  }
  bool dirty = false;
  if (auto menus = app.state<Menus>()) {
    std::lock_guard l(menus->mu);
    if (auto it = menus->windows.find(ev.label); it != menus->windows.end()) dirty = it->second.is_dirty;
  }
  {
    std::lock_guard l(close_state->passing_mu);
    if (close_state->passing.erase(ev.label) > 0) return;
  }
  if (guard || dirty) {
    ev.prevent_close = true;
    send_page_command(app, ev.label, "window.close");
  }
}

void clean_up(platform::Application& app, const std::string& label) {
  bool last = true;
  for (const auto& e : editor_windows(app))
    if (e.label != label) last = false;
  if (last) save_window_geometry(app, label);

  if (auto placements = app.state<WindowPlacements>()) {
    std::lock_guard l(placements->geometry_mu);
    placements->geometry.erase(label);
  }
  if (auto documents = app.state<Documents>()) {
    std::lock_guard l(documents->mu);
    documents->windows.erase(label);
  }
  if (auto updates = app.state<Updates>()) {
    std::lock_guard l(updates->mu);
    updates->builds.loaded.erase(label);
    updates->builds.notified.erase(label);
  }
  if (auto menus = app.state<Menus>()) {
    std::lock_guard l(menus->mu);
    menus->windows.erase(label);
  }
  if (last && !stay_in_background(app)) close_auxiliary_windows(app);
  rebuild_menu(app);
}

}  // namespace

void on_window_event(platform::Application& app, platform::WindowEvent& ev) {
  if (!is_editor_label(ev.label)) return;
  switch (ev.kind) {
    case platform::WindowEventKind::Moved:
    case platform::WindowEventKind::Resized:
      if (auto w = app.get_window(ev.label)) capture_window_geometry(app, *w);
      break;
    case platform::WindowEventKind::Focused:
      if (auto placements = app.state<WindowPlacements>()) {
        std::lock_guard l(placements->last_focused_mu);
        placements->last_focused = ev.label;
      }
      rebuild_menu(app);
      break;
    case platform::WindowEventKind::CloseRequested:
      close_decision(app, ev);
      break;
    case platform::WindowEventKind::Destroyed:
      clean_up(app, ev.label);
      break;
    case platform::WindowEventKind::WebProcessEnded:
      // The page is gone: load it again.
      if (auto w = app.get_window(ev.label)) w->reload();
      break;
    default:
      break;
  }
}

void install_window_event_handler(platform::Application& app) {
  app.set_window_event_handler([&app](platform::WindowEvent& ev) { on_window_event(app, ev); });
}

}  // namespace zanfo
