// Desktop services on a test session bus, for the e2e tests: it takes the
// names of a session manager and of a file manager, answers their calls and
// writes each call as one JSON line on standard output:
//   {"ready":true} once the names are taken, then
//   {"interface":"…","method":"…","args":"(…)"} per call, the arguments in
//   GVariant text form.
// Inhibit answers the cookies 1, 2, … in turn. Ends at the end of its input.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The order of the interfaces matters: main picks them by index, 0 for the session manager and 1
// for the file manager. GIO also checks the argument types of a call against this text before
// on_call runs.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// Both counters are touched only by callbacks of the main loop, so they need no lock.
guint32 next_cookie = 1;
int names_owned = 0;

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  // FALSE leaves out type annotations, so a cookie prints as (1,) and not as (uint32 1,).
  gchar* args = g_variant_print(params, FALSE);
  std::printf("{\"interface\":%s,\"method\":%s,\"args\":%s}\n", json_string(interface).c_str(),
              json_string(method).c_str(), json_string(args).c_str());
  // Flushed before the answer goes out, so a caller that has its reply can count on the record
  // being written.
  std::fflush(stdout);
  g_free(args);
  // The method name alone decides, as only one of the interfaces has an Inhibit. The other methods
  // declare no out argument and get an empty reply.
  if (g_strcmp0(method, "Inhibit") == 0)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_cookie++));
  else
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {}};

void on_name(GDBusConnection*, const gchar*, gpointer) {
  // Runs once per name taken; the 2 must equal the number of entries in services, or the ready
  // line comes too early or not at all.
  if (++names_owned == 2) {
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
  }
}

void on_lost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "bus recorder: the name %s is not ours\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) {
  char buf[256];
  // The bytes are read only to be thrown away: left unread, they would keep the descriptor
  // readable and the callback would run without pause. Zero is the end of input and a negative
  // result an error; both end the loop.
  if (read(fd, buf, sizeof buf) <= 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "bus recorder: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
  if (!node) {
    std::fprintf(stderr, "bus recorder: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const struct {
    const char *name, *path;
    int interface;
  } services[] = {{"org.gnome.SessionManager", "/org/gnome/SessionManager", 0},
                  {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", 1}};
  // Each object is registered before its name is requested, so nobody can reach the name while no
  // object answers. DO_NOT_QUEUE makes a name that is already taken fail through on_lost instead
  // of waiting for it.
  for (const auto& s : services) {
    if (!g_dbus_connection_register_object(bus, s.path, node->interfaces[s.interface], &VTABLE, nullptr, nullptr,
                                           &error)) {
      std::fprintf(stderr, "bus recorder: %s\n", error->message);
      return 1;
    }
    g_bus_own_name_on_connection(bus, s.name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name, on_lost, loop, nullptr);
  }
  // Hang-up is watched too, because a closed pipe may report only that, with no data to read.
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, loop);
  g_main_loop_run(loop);
  return 0;
}
