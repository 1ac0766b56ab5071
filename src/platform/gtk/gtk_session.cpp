// What the desktop session offers over its bus: the file manager showing a
// file, and the session manager holding a logout while work is unsaved.
#include <fmt/format.h>

#include <filesystem>

#include "platform/gtk/gtk_internal.h"
#include "util/log.h"

namespace zanfo::platform::gtk {

namespace {

constexpr const char* FILE_MANAGER = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
constexpr const char* SESSION_MANAGER = "org.gnome.SessionManager";
constexpr const char* SESSION_MANAGER_PATH = "/org/gnome/SessionManager";
constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_INHIBIT = "org.freedesktop.portal.Inhibit";
constexpr const char* PORTAL_REQUEST = "org.freedesktop.portal.Request";
// The inhibit flag of a logout, for the session manager and the portal.
constexpr guint32 INHIBIT_LOGOUT = 1;
constexpr int CALL_TIMEOUT_MS = 10000;

// The session bus, or none (no session, or "disabled:").
g_object_ptr<GDBusConnection> session_bus() {
  g_error_ptr err;
  return g_object_ptr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
}

// Whether a service of that name runs, or the bus can start it.
bool service_present(GDBusConnection* bus, const char* name) {
  g_error_ptr err;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, err.out());
  if (!owner) return false;
  gboolean has = FALSE;
  g_variant_get(owner, "(b)", &has);
  g_variant_unref(owner);
  if (has) return true;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!names) return false;
  GVariantIter* it = nullptr;
  g_variant_get(names, "(as)", &it);
  bool found = false;
  const gchar* n = nullptr;
  while (!found && g_variant_iter_next(it, "&s", &n)) found = g_strcmp0(n, name) == 0;
  g_variant_iter_free(it);
  g_variant_unref(names);
  return found;
}

std::expected<void, OpenError> open_folder_of(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return open_with_system(folder.empty() ? std::string(".") : folder.string());
}

bool unknown_service(const GError* e) {
  return e && e->domain == G_DBUS_ERROR &&
         (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
          e->code == G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

}  // namespace

std::expected<void, OpenError> GtkApp::reveal_file(const std::string& path) {
  auto bus = session_bus();
  if (!bus || !service_present(bus.get(), FILE_MANAGER)) return open_folder_of(path);
  auto file = g_object_ptr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  g_char_ptr uri(g_file_get_uri(file.get()));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
  g_variant_builder_add(&items, "s", uri.get());
  // The file manager may take a while to start: the folder opens instead
  // only when it answers an error.
  g_dbus_connection_call(
      bus.get(), FILE_MANAGER, FILE_MANAGER_PATH, FILE_MANAGER, "ShowItems", g_variant_new("(ass)", &items, ""),
      nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> path(static_cast<std::string*>(data));
        g_error_ptr err;
        GVariant* done = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, err.out());
        if (done) {
          g_variant_unref(done);
          return;
        }
        util::logf("[platform] file manager: {}", err.message());
        if (auto opened = open_folder_of(*path); !opened) util::logf("[platform] opener: {}", opened.error().text);
      },
      new std::string(path));
  return {};
}

// ---------------------------------------------------------------- logout inhibitor

// Main thread only. One call on the bus at a time: what is wanted may change
// meanwhile, and the answer then leads to the next step.
struct GtkApp::Inhibitor {
  using Via = InhibitVia;
  std::optional<LogoutInhibit> wanted, held;
  Via via = Via::None;
  guint32 cookie = 0;
  std::string handle;
  bool busy = false, logged = false;
  g_object_ptr<GDBusConnection> bus;
};

void GtkApp::set_logout_inhibit(std::optional<LogoutInhibit> inhibit) {
  Application::set_logout_inhibit(inhibit);
  if (!inhibitor_) inhibitor_ = std::make_shared<Inhibitor>();
  inhibitor_->wanted = std::move(inhibit);
  inhibit_step(inhibitor_);
}

void GtkApp::inhibit_release(const std::shared_ptr<Inhibitor>& s) {
  if (!s->bus) return;
  if (s->via == Inhibitor::Via::Manager)
    g_dbus_connection_call(s->bus.get(), SESSION_MANAGER, SESSION_MANAGER_PATH, SESSION_MANAGER, "Uninhibit",
                           g_variant_new("(u)", s->cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                           nullptr, nullptr);
  if (s->via == Inhibitor::Via::Portal && !s->handle.empty())
    g_dbus_connection_call(s->bus.get(), PORTAL, s->handle.c_str(), PORTAL_REQUEST, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
  s->via = Inhibitor::Via::None;
  s->handle.clear();
}

void GtkApp::inhibit_step(const std::shared_ptr<Inhibitor>& s) {
  if (s->busy || s->wanted == s->held) return;
  if (!s->wanted) {
    inhibit_release(s);
    s->held.reset();
    return;
  }
  if (!s->bus) s->bus = session_bus();
  if (!s->bus) {
    // No session to ask (a bare X server): nothing to hold.
    s->held = s->wanted;
    return;
  }
  inhibit_ask(s, Inhibitor::Via::Manager);
}

// Asks for the wanted inhibitor through `via`; the one held before is
// released once the new one is there.
void GtkApp::inhibit_ask(const std::shared_ptr<Inhibitor>& s, InhibitVia via) {
  const LogoutInhibit asked = *s->wanted;
  s->busy = true;
  struct Call {
    std::shared_ptr<Inhibitor> s;
    LogoutInhibit asked;
    Inhibitor::Via via;
  };
  auto done = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    auto& s = call->s;
    s->busy = false;
    g_error_ptr err;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, err.out());
    if (!answer && call->via == Inhibitor::Via::Manager && unknown_service(err.get())) {
      // No session manager of that kind: the desktop's portal.
      if (s->wanted)
        inhibit_ask(s, Inhibitor::Via::Portal);
      else
        inhibit_step(s);
      return;
    }
    if (!answer) {
      if (!s->logged) util::logf("[platform] the session does not hold a logout for unsaved changes: {}", err.message());
      s->logged = true;
      // Not asked again for the same reason; one held before stays held.
      s->held = call->asked;
      inhibit_step(s);
      return;
    }
    inhibit_release(s);
    s->via = call->via;
    if (call->via == Inhibitor::Via::Manager) {
      g_variant_get(answer, "(u)", &s->cookie);
    } else {
      const gchar* handle = nullptr;
      g_variant_get(answer, "(&o)", &handle);
      s->handle = handle ? handle : "";
    }
    g_variant_unref(answer);
    s->held = call->asked;
    inhibit_step(s);
  };
  auto* call = new Call{s, asked, via};
  if (via == Inhibitor::Via::Manager) {
    g_dbus_connection_call(s->bus.get(), SESSION_MANAGER, SESSION_MANAGER_PATH, SESSION_MANAGER, "Inhibit",
                           g_variant_new("(susu)", asked.app_id.c_str(), 0u, asked.reason.c_str(), INHIBIT_LOGOUT),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, done,
                           call);
    return;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(asked.reason.c_str()));
  g_dbus_connection_call(s->bus.get(), PORTAL, PORTAL_PATH, PORTAL_INHIBIT, "Inhibit",
                         g_variant_new("(sua{sv})", "", INHIBIT_LOGOUT, &options), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, done, call);
}

}  // namespace zanfo::platform::gtk
