// Menu bars in windows and the menu-bar icon on GTK.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "platform/gtk/gtk_internal.h"
#include "platform/system.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/test_switches.h"

#ifdef ZANFO_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace zanfo::platform::gtk {

namespace {

// What a menu's items should show, and their widgets once built (main thread).
struct MenuState {
  // Filled before the state is shared with the queued build and only read afterwards, so change()
  // looks ids up here without taking the lock.
  std::set<std::string, std::less<>> ids;
  std::mutex mu;
  // Guarded by mu. The first optional is the enabled state, the second the check mark; an empty
  // one was never asked for and leaves the widget as it was built.
  std::map<std::string, std::pair<std::optional<bool>, std::optional<bool>>, std::less<>> wanted;
  // Holds references of its own, so a late change to a replaced bar still finds a valid widget. If
  // two items share an id, the one built last is kept.
  std::map<std::string, g_object_ptr<GtkWidget>, std::less<>> widgets;  // main thread only
};

// Set while the program changes a check item, whose "activate" then is no click.
constexpr const char* QUIET_KEY = "zanfo-quiet";

// Brings one widget to its recorded state. Without a widget it returns and the record stays, to be
// applied at the end of the build in set_window_menu.
void apply_wanted(MenuState& st, const std::string& id) {
  auto w = st.widgets.find(id);
  if (w == st.widgets.end()) return;
  std::optional<bool> enabled, checked;
  {
    // The values are copied out and the lock dropped before GTK is called: a signal handler that
    // came back into change() on this thread would otherwise lock the same mutex twice.
    std::lock_guard l(st.mu);
    auto it = st.wanted.find(id);
    if (it == st.wanted.end()) return;
    enabled = it->second.first;
    checked = it->second.second;
  }
  GtkWidget* widget = w->second.get();
  if (enabled) gtk_widget_set_sensitive(widget, *enabled);
  if (checked && GTK_IS_CHECK_MENU_ITEM(widget)) {
    // Setting a different check state emits "activate" synchronously, before the call returns, so
    // the mark needs to stand only around this one call.
    g_object_set_data(G_OBJECT(widget), QUIET_KEY, GINT_TO_POINTER(1));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *checked);
    g_object_set_data(G_OBJECT(widget), QUIET_KEY, nullptr);
  }
}

class GtkMenuHandle final : public MenuHandle {
 public:
  GtkMenuHandle(std::shared_ptr<MainLoop> loop, std::shared_ptr<MenuState> st)
      : loop_(std::move(loop)), st_(std::move(st)) {}

  std::expected<void, std::string> set_enabled(std::string_view id, bool enabled) override {
    return change(id, [enabled](auto& slot) { slot.first = enabled; });
  }
  std::expected<void, std::string> set_checked(std::string_view id, bool checked) override {
    return change(id, [checked](auto& slot) { slot.second = checked; });
  }

 private:
  // Records the change first, then applies it here or through the loop. Success means recorded
  // and, off the main thread, queued; the widget may not exist yet.
  template <typename F>
  std::expected<void, std::string> change(std::string_view id, F f) {
    if (!st_->ids.contains(id)) return std::unexpected(fmt::format("menu item {} not found", id));
    {
      std::lock_guard l(st_->mu);
      // The first change to an id creates a pair of empty optionals and f fills its own half.
      // After set_checked(id, true) alone, the pair is {empty, true}, and the enabled state stays
      // untouched.
      f(st_->wanted[std::string(id)]);
    }
    std::string key(id);
    if (loop_->is_main_thread()) {
      apply_wanted(*st_, key);
      return {};
    }
    // A weak pointer, so a queued change does not keep a menu's state alive. The task reads the
    // record when it runs: of several quick changes, the last value wins.
    std::weak_ptr<MenuState> weak = st_;
    if (!loop_->post([weak, key] {
          if (auto st = weak.lock()) apply_wanted(*st, key);
        }))
      return std::unexpected(std::string("event loop closed"));
    return {};
  }

  std::shared_ptr<MainLoop> loop_;
  std::shared_ptr<MenuState> st_;
};

// Carries a C++ callable through GTK's untyped data pointer; the signal connection owns it.
struct Activation {
  std::function<void()> fn;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  if (g_object_get_data(G_OBJECT(item), QUIET_KEY)) return;
  auto* a = static_cast<Activation*>(data);
  if (a->fn) a->fn();
}

// The Activation is freed by the closure's destroy notifier, when the handler is disconnected or
// the item goes away, so callers keep nothing.
void connect_activate(GtkWidget* item, std::function<void()> fn) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{std::move(fn)},
                        +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                        static_cast<GConnectFlags>(0));
}

guint keyval_of(const Accelerator& a) {
  // The cast to unsigned char keeps a byte above 127 from turning into a huge code point through
  // sign extension.
  if (a.key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(a.key[0]));
  static const std::map<std::string, const char*> NAMES = {
      {"Enter", "Return"},   {"Esc", "Escape"},       {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
      {"Plus", "plus"},      {"Space", "space"},      {"Backspace", "BackSpace"}};
  // Names missing from the table are passed on as they are: "Esc" is looked up as "Escape", "F5"
  // as "F5". An unknown name yields GDK_KEY_VoidSymbol, which build_items skips.
  auto it = NAMES.find(a.key);
  return gdk_keyval_from_name(it != NAMES.end() ? it->second : a.key.c_str());
}

GdkModifierType modifiers_of(const Accelerator& a) {
  // An int, since or-ing the enum's values yields one in C++. Ctrl with Shift gives 4 | 1 = 5.
  int m = 0;
  if (a.ctrl) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

// Needed only while build_items runs: each item's closure copies the handler it calls, so the
// context can be a local variable of the caller.
struct BuildCtx {
  std::function<void(const std::string& id)> on_item;
  std::function<void(StandardItem)> on_standard;
  // Null for the tray menu, whose items then get no shortcuts.
  GtkAccelGroup* accel = nullptr;
  // Null where no handle will change items later; their widgets are then not recorded.
  MenuState* state = nullptr;
};

// Appends the items to the shell; separators never lead, trail or repeat.
void build_items(GtkMenuShell* shell, const std::vector<MenuItem>& items, BuildCtx& ctx) {
  // Starts as true so that a leading separator is dropped like a repeated one.
  bool last_was_separator = true;
  // A separator waits here until a real item follows it. For separator, A, separator, separator,
  // B, separator, the shell gets A, separator, B: the first is dropped, the third is covered by
  // the waiting one, and the last is discarded after the loop.
  GtkWidget* pending_separator = nullptr;
  auto append = [&](GtkWidget* w) {
    if (pending_separator) {
      gtk_menu_shell_append(shell, pending_separator);
      pending_separator = nullptr;
    }
    gtk_menu_shell_append(shell, w);
    last_was_separator = false;
  };
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItemKind::Separator:
        if (!last_was_separator && !pending_separator) pending_separator = gtk_separator_menu_item_new();
        break;
      case MenuItemKind::Submenu: {
        GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        if (ctx.accel) gtk_menu_set_accel_group(GTK_MENU(sub), ctx.accel);
        // The recursion shares ctx, so items of all depths land in the same widget map, while
        // separators are judged anew for each submenu.
        build_items(GTK_MENU_SHELL(sub), item.children, ctx);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        append(w);
        break;
      }
      case MenuItemKind::Plain:
      case MenuItemKind::Check: {
        GtkWidget* w = item.kind == MenuItemKind::Check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                                        : gtk_menu_item_new_with_label(item.label.c_str());
        // Done before the handler is connected below: the "activate" this may emit reaches nobody,
        // so QUIET_KEY is not needed here.
        if (item.kind == MenuItemKind::Check)
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        gtk_widget_set_sensitive(w, item.enabled);
        if (item.accelerator && ctx.accel) {
          // A key GDK does not know leaves the item usable, only without a shortcut.
          if (guint key = keyval_of(*item.accelerator); key != 0 && key != GDK_KEY_VoidSymbol)
            gtk_widget_add_accelerator(w, "activate", ctx.accel, key, modifiers_of(*item.accelerator),
                                       GTK_ACCEL_VISIBLE);
        }
        // The id is captured by value, since the MenuItem may be gone by the time of the click.
        connect_activate(w, [on = ctx.on_item, id = item.id] {
          if (on) on(id);
        });
        if (ctx.state) ctx.state->widgets[item.id] = g_object_ptr<GtkWidget>::ref(w);
        append(w);
        break;
      }
      case MenuItemKind::Standard: {
        // Services and hiding the application have no Linux counterpart.
        if (item.standard != StandardItem::SelectAll && item.standard != StandardItem::Minimize &&
            item.standard != StandardItem::Zoom)
          break;
        GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
        // Select All has a fixed Ctrl+A here; the item's own accelerator is not read.
        if (item.standard == StandardItem::SelectAll && ctx.accel)
          gtk_widget_add_accelerator(w, "activate", ctx.accel, GDK_KEY_a, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
        connect_activate(w, [on = ctx.on_standard, which = item.standard] {
          if (on) on(which);
        });
        append(w);
        break;
      }
    }
  }
  // A separator never added to a menu has only its floating reference. Sinking that and dropping
  // it frees the widget.
  if (pending_separator) g_object_ref_sink(pending_separator), g_object_unref(pending_separator);
}

// A test switch (test builds only): every menu bar installed is logged with
// its menu titles, and the item the switch names is activated once, in the
// menu bar installed last, as a click would, as soon as it is enabled.
void test_hook(const std::string& label, const MenuBar& bar, const std::shared_ptr<MenuState>& st) {
  const char* wanted = ZANFO_TEST_ENV("ZANFO_TEST_MENU");
  if (!wanted) return;
  Json titles = Json::array();
  for (const auto& m : bar.menus) titles.push_back(m.label);
  util::log_line(fmt::format("[platform] menu bar {}: {}", label, titles.dump()));
  static std::weak_ptr<MenuState> latest;
  static bool armed = false;
  // Updated on each install, also once the timer runs, so the timer looks at the newest bar. Being
  // weak, it does not prolong a menu's life.
  latest = st;
  // A bar without the named item does not arm the timer, so a later bar can still do it; after
  // that, no second timer is started.
  if (armed || !st->widgets.contains(std::string_view(wanted))) return;
  armed = true;
  // A disabled item, or a bar being replaced, is waited for (at most a minute).
  static int polls = 0;
  // 240 polls of 250 ms make 60 seconds; the 241st call ends the timer.
  g_timeout_add(250, +[](gpointer) -> gboolean {
    auto now = latest.lock();
    const char* id = ZANFO_TEST_ENV("ZANFO_TEST_MENU");
    if (!id || ++polls > 240) return G_SOURCE_REMOVE;
    // Between a bar's replacement and the new one's build there is none.
    if (!now) return G_SOURCE_CONTINUE;
    auto it = now->widgets.find(std::string_view(id));
    if (it == now->widgets.end() || !gtk_widget_get_sensitive(it->second.get())) return G_SOURCE_CONTINUE;
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second.get()));
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

// Takes over the floating bar, and frees it if the window is already gone. The accelerator group
// remains the caller's; the window takes its own reference.
void GtkWebWindow::install_menu_bar(GtkWidget* bar, GtkAccelGroup* accel) {
  if (!window_ || !box_) {
    g_object_ref_sink(bar);
    g_object_unref(bar);
    return;
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  // Must come before accel_ is replaced, which drops the old group. Left on the window, the old
  // group would keep the former bar's shortcuts working.
  if (accel_) gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_.get());
  menu_bar_ = bar;
  accel_ = g_object_ptr<GtkAccelGroup>::ref(accel);
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
}

// May be called from any thread that may use find() and post(). The handle is returned before the
// bar exists; changes made through it meanwhile are recorded and applied by the build.
std::expected<std::shared_ptr<MenuHandle>, std::string> GtkApp::set_window_menu(const std::string& label,
                                                                                 const MenuBar& bar) {
  if (!find(label)) return std::unexpected(fmt::format("window {} not found", label));
  auto st = std::make_shared<MenuState>();
  // Collected now rather than in the build, so the handle can refuse an unknown id at once.
  for (auto& id : menu_item_ids(bar.menus)) st->ids.insert(id);
  auto build = [this, label, bar, st] {
    // Looked up again because the window may have closed while the task was queued; the build then
    // does nothing.
    auto window = find(label);
    if (!window || window->destroyed()) return;
    // Adopts the creator's reference, dropped when the build ends; the one taken by
    // install_menu_bar remains.
    auto accel = g_object_ptr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    GtkWidget* menubar = gtk_menu_bar_new();
    // The closure ends up inside the window's own menu bar. A strong pointer there would form a
    // cycle and keep the window alive.
    std::weak_ptr<GtkWebWindow> weak = window;
    BuildCtx ctx;
    ctx.accel = accel.get();
    ctx.state = st.get();
    ctx.on_item = [this, label](const std::string& id) { raise_menu_event(MenuEvent{id, label}); };
    // Standard items act on the window directly and raise no menu event.
    ctx.on_standard = [weak](StandardItem which) {
      auto w = weak.lock();
      if (!w || w->destroyed()) return;
      if (which == StandardItem::SelectAll) w->edit(EditAction::SelectAll);
      if (which == StandardItem::Minimize) gtk_window_iconify(GTK_WINDOW(w->toplevel()));
      if (which == StandardItem::Zoom) {
        if (w->is_maximized())
          gtk_window_unmaximize(GTK_WINDOW(w->toplevel()));
        else
          w->maximize();
      }
    };
    build_items(GTK_MENU_SHELL(menubar), bar.menus, ctx);
    window->install_menu_bar(menubar, accel.get());
    // Replays the changes recorded before the widgets existed. One recorded from another thread
    // during the build also queues its own task, which runs after this one.
    for (const auto& [id, _] : st->widgets) apply_wanted(*st, id);
    test_hook(label, bar, st);
  };
  // Always queued, also from the main thread: menu bars are installed in the
  // order they were asked for.
  if (!post(build)) return std::unexpected(std::string("event loop closed"));
  return std::make_shared<GtkMenuHandle>(loop(), st);
}

// ---------------------------------------------------------------- menu-bar icon

namespace {

// Construction only stores the options; build() must then run on the main thread. Later changes go
// through on_main(), so opts_ needs no lock. The application must outlive the icon.
class GtkTray final : public TrayIcon {
 public:
  GtkTray(GtkApp& app, TrayOptions opts) : app_(app), opts_(std::move(opts)) {}
  ~GtkTray() override {
    // The file stays for the icon's whole life, as the indicator refers to it by path.
    if (!icon_file_.empty()) ::unlink(icon_file_.c_str());
  }

  // No setter changes the id, so it can be read from any thread.
  std::string id() const override { return opts_.id; }

  // Main thread.
  std::expected<void, std::string> build() {
#ifdef ZANFO_HAVE_APPINDICATOR
    // The themed name used when there is no usable image or any step of writing it fails; the icon
    // then still appears.
    std::string icon_name = "application-pdf";
    // The buffer must hold four bytes per pixel, or GDK would read past its end: 32 by 32 needs
    // 4096. The product is computed in size_t, so it does not wrap at 32 bits.
    if (opts_.icon && opts_.icon->width > 0 &&
        opts_.icon->rgba.size() >= std::size_t{opts_.icon->width} * opts_.icon->height * 4) {
      // The indicator takes an icon by file: the image goes to a new file of
      // the private folder (never through a name another user could plant).
      g_bytes_ptr bytes(g_bytes_new(opts_.icon->rgba.data(), opts_.icon->rgba.size()));
      // Rows follow one another without padding, so the row stride is width times 4, such as 88
      // bytes for 22 pixels.
      auto pixbuf = g_object_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
          bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(opts_.icon->width),
          static_cast<int>(opts_.icon->height), static_cast<int>(opts_.icon->width * 4)));
      gchar* png = nullptr;
      gsize length = 0;
      if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &length, "png", nullptr, nullptr)) {
        // The doubled braces leave a literal {} in the name for create_private_file: process 4242
        // with id "main" gives zanfo-tray-4242-main-{}.png.
        std::string name = fmt::format("zanfo-tray-{}-{}-{{}}.png", ::getpid(), opts_.id);
        // An id with a slash would name a path outside the folder; such an icon keeps the themed
        // name.
        if (name.find('/') == std::string::npos) {
          if (auto file = create_private_file(name)) {
            util::Fd fd(file->fd);
            if (util::write_all(fd.get(), std::string_view(png, length))) {
              // Set only after a complete write, so the destructor has no partial file to remove;
              // a failed write is unlinked right away.
              icon_file_ = file->path.string();
              icon_name = icon_file_;
            } else {
              ::unlink(file->path.c_str());
            }
          }
        }
      }
      g_free(png);
    }
    indicator_ = g_object_ptr<AppIndicator>::adopt(
        app_indicator_new(opts_.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) return std::unexpected(std::string("the status icon could not be created"));
    // The indicator has no tooltip: its title carries the text.
    app_indicator_set_title(indicator_.get(), opts_.tooltip.c_str());
    // The menu comes before the active status, because an indicator without a menu is not shown.
    rebuild_menu();
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
#else
    return {};  // no status-icon library: recorded only
#endif
  }

  std::expected<void, std::string> set_visible(bool visible) override {
    on_main([visible](GtkTray& t) {
#ifdef ZANFO_HAVE_APPINDICATOR
      if (t.indicator_)
        app_indicator_set_status(t.indicator_.get(),
                                 visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
#else
      (void)t;
      (void)visible;
#endif
    });
    return {};
  }
  // The whole menu is replaced, not merged. Off the main thread this returns before the new menu
  // is in place.
  std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) override {
    on_main([menu = std::move(menu)](GtkTray& t) {
      t.opts_.menu = menu;
      t.rebuild_menu();
    });
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    on_main([tooltip](GtkTray& t) {
      t.opts_.tooltip = tooltip;
#ifdef ZANFO_HAVE_APPINDICATOR
      if (t.indicator_) app_indicator_set_title(t.indicator_.get(), tooltip.c_str());
#endif
    });
    return {};
  }

 private:
  // Runs fn at once on the main thread, else queues it; the result of the post is not passed on to
  // the caller.
  void on_main(std::function<void(GtkTray&)> fn) {
    if (app_.is_main_thread()) return fn(*this);
    app_.post([self = this, fn = std::move(fn)] { fn(*self); });  // icons live until the exit
  }

  void rebuild_menu() {
#ifdef ZANFO_HAVE_APPINDICATOR
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    BuildCtx ctx;
    // Copies the handler, so the items do not depend on this object's options.
    ctx.on_item = [handler = opts_.on_menu](const std::string& id) {
      if (handler) handler(id);
    };
    build_items(GTK_MENU_SHELL(menu), opts_.menu, ctx);
    // GTK 3 widgets start hidden; without this the menu would open empty.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
#endif
  }

  GtkApp& app_;
  TrayOptions opts_;
  std::string icon_file_;
#ifdef ZANFO_HAVE_APPINDICATOR
  g_object_ptr<AppIndicator> indicator_;
#endif
};

}  // namespace

// Off the main thread it calls itself there and waits for the result. An empty outer value means
// the loop never ran the call; the inner one is the outcome of the creation.
std::expected<std::shared_ptr<TrayIcon>, std::string> GtkApp::create_tray(TrayOptions opts) {
  if (!is_main_thread()) {
    auto made = on_main<std::expected<std::shared_ptr<TrayIcon>, std::string>>(
        *this, [this, opts = std::move(opts)]() mutable { return create_tray(std::move(opts)); });
    if (!made) return std::unexpected(std::string("event loop closed"));
    return *made;
  }
  auto tray = std::make_shared<GtkTray>(*this, std::move(opts));
  // A tray that fails to build is never listed, and its destructor removes any icon file.
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  // Locked only now, so the GTK calls in build() run without mu_ held.
  std::lock_guard l(mu_);
  trays_.push_back(tray);
  return tray;
}

// Returns the first icon created under the id, or null if there is none.
std::shared_ptr<TrayIcon> GtkApp::find_tray(std::string_view id) const {
  std::lock_guard l(mu_);
  for (const auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}

}  // namespace zanfo::platform::gtk
