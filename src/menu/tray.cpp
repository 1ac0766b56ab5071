/*
 * Keeps the notification-area icon in step with the received-PDF flags and acts on its menu.
 * sync_tray looks the icon up by TRAY_ID, so repeated calls reuse it instead of adding another,
 * and a chosen item comes back as an id to on_tray_menu_event. The on_menu callback holds the
 * Application by reference, so the Application must outlive the icon.
 */
#include "menu/tray.h"

#include "commands/states.h"
#include "context/config.h"
#include "i18n/language.h"
#include "lib/launch_args.h"
#include "lib/windows.h"
#include "menu/aux_windows.h"
#include "platform/application.h"
#include "platform/opener.h"
#include "rete/editor_address.h"
#include "util/log.h"

namespace zanfo::menu {

using i18n::Texts;
using platform::Application;
using platform::MenuItem;

namespace {

// The translations stand in the order Italian, English, French, German, Spanish.
constexpr Texts OPEN = {"Apri Zanfo PDF", "Open Zanfo PDF", "Ouvrir Zanfo PDF", "Zanfo PDF öffnen",
                        "Abrir Zanfo PDF"};
constexpr Texts CLOUD = {"Zanfo in cloud \u2197", "Zanfo in the cloud \u2197", "Zanfo dans le cloud \u2197",
                         "Zanfo in der Cloud \u2197", "Zanfo en la nube \u2197"};
constexpr Texts ABOUT = {"Informazioni...", "About...", "À propos...", "Info...", "Acerca de..."};
constexpr Texts QUIT = {"Esci", "Quit", "Quitter", "Beenden", "Salir"};
constexpr Texts TOOLTIP = {"Zanfo PDF Editor: avvisa quando arriva un PDF",
                           "Zanfo PDF Editor: notifies you when a PDF arrives",
                           "Zanfo PDF Editor : vous avertit quand un PDF arrive",
                           "Zanfo PDF Editor: meldet eingehende PDFs", "Zanfo PDF Editor: avisa cuando llega un PDF"};

std::string pick(const Texts& t) { return std::string(i18n::pick(t)); }

}  // namespace

// The ids are the contract with on_tray_menu_event: an id changed here alone leaves its item
// without effect.
std::vector<MenuItem> build_tray_menu() {
  return {MenuItem::plain("tray.open", pick(OPEN), true), MenuItem::plain("tray.cloud", pick(CLOUD), true),
          MenuItem::plain("tray.about", pick(ABOUT), true), MenuItem::separator(),
          MenuItem::plain("tray.quit", pick(QUIT), true)};
}

std::string tray_tooltip() { return pick(TOOLTIP); }

std::shared_ptr<platform::TrayIcon> find_background_tray(Application& app) { return app.find_tray(TRAY_ID); }

void sync_tray(Application& app) {
  auto received = app.state<ReceivedPdfs>();
  // Both flags must be on. Missing state counts as off, so the icon is then hidden or not built.
  bool visible = received && received->notify.load() && received->background.load();
  // An icon that exists is just shown or hidden here; its texts are renewed by
  // menu_language_changed.
  if (auto tray = find_background_tray(app)) {
    (void)tray->set_visible(visible);
    return;
  }
  // The icon is not built until the first time it has to be seen.
  if (!visible) return;
  platform::TrayOptions opts;
  opts.id = TRAY_ID;
  opts.tooltip = tray_tooltip();
  opts.menu = build_tray_menu();
  opts.menu_on_left_click = true;
  auto icon = context::default_window_icon();
  // A picture with a zero width or height is left out of the options instead of being passed on
  // empty.
  if (icon.width > 0 && icon.height > 0) opts.icon = platform::Icon{icon.rgba, icon.width, icon.height};
  opts.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  if (auto made = app.create_tray(std::move(opts)); !made) util::log_menu_item_error("area di notifica", made.error());
}

// An id that matches none of the branches is ignored.
void on_tray_menu_event(Application& app, const std::string& id) {
  if (id == "tray.open") {
    show_editor_window(app);
  } else if (id == "tray.cloud") {
    if (auto opened = platform::open_with_system(rete::production_editor_root()); !opened)
      util::log_menu_item_error("tray.cloud", opened.error().text);
  } else if (id == "tray.about") {
    if (auto shown = show_about_window(app); !shown) util::log_menu_item_error("tray.about", shown.error());
  } else if (id == "tray.quit") {
    quit_app(app);
  }
}

// The texts are picked when the icon is built, so an existing icon keeps the old language until
// its menu and tooltip are built again here. With no icon there is nothing to renew, as sync_tray
// will build it with the current texts.
void menu_language_changed(Application& app) {
  if (auto tray = find_background_tray(app)) {
    (void)tray->set_menu(build_tray_menu());
    (void)tray->set_tooltip(tray_tooltip());
  }
  if (auto w = app.get_window(PREFERENCES_LABEL)) w->set_title(preferences_title());
}

}  // namespace zanfo::menu
