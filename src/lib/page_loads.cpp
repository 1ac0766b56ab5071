/*
 * Handles the two phases of a page load in an editor window; other windows are ignored. A finished
 * load has the two page scripts evaluated in the window if it is still there. Any other phase goes
 * to load_started, which may send a connectivity recheck to a detached thread, then tells the live
 * host, clears the window's reload failure and resets its menu entry. The logout hold is worked
 * out last, from the entry just reset.
 */
#include "lib/page_loads.h"


#include "context/url.h"
#include "lib/hooks.h"
#include "lib/page_scripts.h"
#include "lib/run_events.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "lib/windows.h"
#include "menu/states.h"
#include "mcp/live/host.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "rete/connectivity.h"
#include "rete/editor_address.h"

namespace zanfo {

// False as well when either address cannot be parsed.
bool on_editor_origin(std::string_view url) {
  auto editor = context::parse_url(rete::EDITOR_URL());
  auto page = context::parse_url_view(url);
  return editor && page && editor->same_origin(*page);
}

// With a 10 second limit, a probe 9 seconds old spares the recheck and one exactly 10 seconds old
// does not. A missing hook counts as no offline copy, so the recheck is wanted.
bool recheck_wanted(const platform::Application& app, std::string_view url) {
  if (!on_editor_origin(url)) return false;
  {
    std::lock_guard l(rete::LAST_PROBE.mu);
    if (rete::LAST_PROBE.at && platform::steady_now() - *rete::LAST_PROBE.at < RECENT_PROBE) return false;
  }
  auto hooks = app.state<Hooks>();
  return !(hooks && hooks->offline_copy_available && hooks->offline_copy_available());
}

namespace {

void load_started(platform::Application& app, const platform::PageLoadEvent& ev) {
  auto hooks = app.state<Hooks>();
  if (recheck_wanted(app, ev.url) && hooks) {
    if (auto recheck = hooks->recheck_after_page_load) {
      // Without a thread the next page start checks again.
      platform::spawn_detached([&app, recheck, label = ev.label] { recheck(app, label); });
    }
  }

  if (auto host = app.state<mcp::live::Host>()) host->window_reloaded(ev.label);
  // Any page but the failure page itself ends a failure.
  if (!ev.url.starts_with(rete::UNREACHABLE_PAGE)) {
    std::lock_guard l(PROCESS_RELOADS.mu);
    PROCESS_RELOADS.failed.erase(ev.label);
  }

  if (auto menus = app.state<Menus>()) {
    auto page = context::parse_url_view(ev.url);
    bool editor_page = page && page->path.starts_with("/editor");
    std::lock_guard l(menus->mu);
    // Makes the entry when the window has none yet.
    MenuEntry& entry = menus->windows[ev.label];
    entry.left = entry.right = PaneMark::Unknown;
    entry.sign_in = editor_page ? SignIn::Unknown : SignIn::SignedOut;
    entry.can_undo = entry.can_redo = entry.can_cut = entry.can_copy = entry.can_paste = false;
    entry.has_doc = entry.is_dirty = false;
    entry.text_focus = false;
    if (hooks && hooks->apply_menu_state) (void)hooks->apply_menu_state(ev.label, entry);
  }
  // Takes menus->mu itself, so it must stay outside the block that holds that lock.
  update_logout_inhibit(app);
}

}  // namespace

void on_page_load(platform::Application& app, const platform::PageLoadEvent& ev) {
  if (!is_editor_label(ev.label)) return;
  if (ev.phase == platform::PageLoadPhase::Finished) {
    if (auto w = app.get_window(ev.label)) {
      w->eval(std::string(editor_init_script()));
      w->eval(std::string(live_host_script()));
    }
    return;
  }
  load_started(app, ev);
}

void install_page_load_handler(platform::Application& app) {
  app.set_page_load_handler([&app](const platform::PageLoadEvent& ev) { on_page_load(app, ev); });
}

}  // namespace zanfo
