// The reference of bench/mcp_call_bench.mjs: the floor of a call through a
// page. A bare WebKitGTK page in a hidden window, on an http origin; each
// line on stdin (a call's number) starts a script in the page, and the native
// side writes the line back on stdout once the call has come back. Shapes:
//   bare_webkit_roundtrip                 the page posts a script message with
//                                         a reply; the line goes out when it
//                                         arrives
//   bare_webkit_roundtrip --world         the page's call crosses, as a DOM
//                                         event, to a script world of its own,
//                                         which alone sees the handler and
//                                         posts; its answer crosses back the
//                                         same way; the script is evaluated
//                                         with a completion, and the line
//                                         goes out once the post and the
//                                         completion have both come
//   bare_webkit_roundtrip --world --read FILE
//                                         the same, with the call's shape of
//                                         an operation on a small input: the
//                                         page asks for FILE (read natively
//                                         then, its bytes answered as Base64
//                                         and handed to the page as bytes),
//                                         works out its size and checksum and
//                                         posts the result; the line goes out
//                                         once the result and the completion
//                                         have come
// It prints "ready" once the page can take calls.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr const char* WORLD = "bench-world";

WebKitWebView* g_view = nullptr;
bool g_world = false;
std::string g_file;

// Per call: whether its evaluation has completed and whether its last post came.
struct Progress {
  bool evaluated = false;
  bool posted = false;
};
std::map<long long, Progress> g_calls;

void finish_if_done(long long id) {
  auto it = g_calls.find(id);
  if (it == g_calls.end() || !it->second.evaluated || !it->second.posted) return;
  g_calls.erase(it);
  std::printf("%lld\n", id);
  std::fflush(stdout);
}

std::string read_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void reply_with(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  if (!g_world) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    reply_with(reply, value, "{\"ok\":true,\"value\":null}");
    return;
  }
  // "ready", "<id> post", "<id> read", "<id> result\n{...}"
  if (message == "ready") {
    std::puts("ready");
    std::fflush(stdout);
    reply_with(reply, value, "{\"ok\":true,\"value\":null}");
    return;
  }
  char* end = nullptr;
  long long id = std::strtoll(message.c_str(), &end, 10);
  std::string what(end && *end == ' ' ? end + 1 : "");
  if (what.rfind("read", 0) == 0) {
    std::string bytes = read_file(g_file);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    reply_with(reply, value, std::string("{\"ok\":true,\"bytes64\":\"") + b64 + "\"}");
    g_free(b64);
    return;
  }
  reply_with(reply, value, "{\"ok\":true,\"value\":null}");
  g_calls[id].posted = true;
  finish_if_done(id);
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto id = static_cast<long long>(reinterpret_cast<std::intptr_t>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  g_calls[id].evaluated = true;
  finish_if_done(id);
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
    long long id = std::strtoll(line, nullptr, 10);
    g_free(line);
    std::string script = "call(" + std::to_string(id) + ")";
    if (!g_world) {
      webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    g_calls[id];
    webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
                                        reinterpret_cast<gpointer>(static_cast<std::intptr_t>(id)));
  } while (g_io_channel_get_buffer_condition(ch) & G_IO_IN);
  return G_SOURCE_CONTINUE;
}

// The world's half: takes the page's calls, posts them, hands the answers back
// (byte answers decoded to bytes first).
const char* WORLD_SCRIPT =
    "(function () {"
    "  var post = window.webkit.messageHandlers.bench.postMessage.bind(window.webkit.messageHandlers.bench);"
    "  function fromBase64(t) { if (Uint8Array.fromBase64) return Uint8Array.fromBase64(t);"
    "    var b = atob(t), out = new Uint8Array(b.length); for (var i = 0; i < b.length; i++) out[i] = b.charCodeAt(i); return out; }"
    "  function answer(id, fields) { fields.id = id; window.dispatchEvent(new CustomEvent('bench-answer', { detail: fields })); }"
    "  window.addEventListener('bench-call', function (e) {"
    "    var d = e.detail;"
    "    if (!d || typeof d.id !== 'number' || typeof d.text !== 'string') return;"
    "    e.preventDefault(); e.stopImmediatePropagation();"
    "    post(d.text).then(function (reply) {"
    "      if (reply.indexOf('{\"ok\":true,\"bytes64') !== 0) return answer(d.id, { reply: reply });"
    "      answer(d.id, { bytes: fromBase64(JSON.parse(reply).bytes64) });"
    "    }, function (err) { answer(d.id, { error: String(err) }); });"
    "  }, true);"
    "  post('ready');"
    "})();";

// The page's half: a call is an event to the world, its answer an event back.
const char* PAGE_SCRIPT =
    "var pending = new Map(); var next = 0;"
    "window.addEventListener('bench-answer', function (e) {"
    "  var d = e.detail; var w = pending.get(d.id); if (!w) return; pending.delete(d.id);"
    "  if (d.bytes) w(d.bytes); else w(JSON.parse(d.reply).value);"
    "}, true);"
    "function send(text) {"
    "  return new Promise(function (resolve) {"
    "    var id = ++next; pending.set(id, resolve);"
    "    window.dispatchEvent(new CustomEvent('bench-call', { detail: { id: id, text: text }, cancelable: true }));"
    "  });"
    "}"
    "function fnv1a(bytes) { var h = 0x811c9dc5; for (var i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }"
    "  return ('0000000' + h.toString(16)).slice(-8); }";

const char* POST_CALL =
    "function call(id) { send(id + ' post'); }";

const char* READ_CALL =
    "function call(id) {"
    "  send(id + ' read').then(function (bytes) {"
    "    var result = { pageCount: 1, encrypted: false, size: bytes.length, fnv1a: fnv1a(bytes),"
    "                   pages: [{ page: 1, kind: 'text', ocrText: false }] };"
    "    return send(id + ' result\\n' + JSON.stringify({ call: id, ok: true, result: result, error: null }));"
    "  });"
    "}";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--world") == 0) g_world = true;
    if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) g_file = argv[++i];
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webkit_roundtrip: no display\n", stderr);
    return 1;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", g_world ? WORLD : nullptr);
  std::string html;
  if (g_world) {
    WebKitUserScript* world = webkit_user_script_new_for_world(WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, WORLD,
                                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, world);
    webkit_user_script_unref(world);
    html = std::string("<!doctype html><script>") + PAGE_SCRIPT + (g_file.empty() ? POST_CALL : READ_CALL) +
           "</script>";
  } else {
    html =
        "<!doctype html><script>"
        "function call(id) { window.webkit.messageHandlers.bench.postMessage(String(id)).then(function (r) { JSON.parse(r); }); }"
        "window.webkit.messageHandlers.bench.postMessage('ready');"
        "</script>";
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(g_view, html.c_str(), "http://127.0.0.1:9/");
  gtk_widget_show(view);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
