// The reference of bench/mcp_call_bench.mjs: the floor of a call through a
// page. A bare WebKitGTK page in a hidden window, on an http origin; each
// line on stdin starts a script in the page, which answers through a script
// message with a reply; the native side writes the line back on stdout when
// the message arrives. It prints "ready" once the page can take calls.
//   bare_webkit_roundtrip
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

WebKitWebView* g_view = nullptr;

void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  // Several lines may sit in the channel's buffer after one wake-up.
  do {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus st = g_io_channel_read_line(ch, &line, &length, nullptr, nullptr);
    if (st == G_IO_STATUS_AGAIN) break;
    if (st != G_IO_STATUS_NORMAL) {
      g_free(line);
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    std::string id(line, length);
    g_free(line);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    std::string script = "call(" + std::to_string(std::strtoll(id.c_str(), nullptr, 10)) + ")";
    webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  } while (g_io_channel_get_buffer_condition(ch) & G_IO_IN);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webkit_roundtrip: no display\n", stderr);
    return 1;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  const char* html =
      "<!doctype html><script>"
      "function call(id) { window.webkit.messageHandlers.bench.postMessage(String(id)).then(function (r) { JSON.parse(r); }); }"
      "window.webkit.messageHandlers.bench.postMessage('ready');"
      "</script>";
  webkit_web_view_load_html(g_view, html, "http://127.0.0.1:9/");
  gtk_widget_show(view);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
