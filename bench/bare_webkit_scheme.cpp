// The reference of bench/mcp_bodies_bench.mjs and mcp_input_memory_bench.mjs:
// a bare WebKitGTK program whose page, on an http origin, fetches N inputs of
// SIZE bytes from a custom scheme and posts their concatenation back, as a
// merge through the editor does (with --no-output it posts nothing back, as
// an operation that only reads does). With --dir DIR the inputs are the
// files DIR/in0 ... (each read when the page asks for it) and the body
// posted back is written as DIR/out, an unnamed file fsynced and then
// linked, as the program writes an output; without it they are made and
// dropped in memory. It prints "ready" once the page loaded, starts on a line
// on stdin, and prints the time from that line to the stored answer.
//   bare_webkit_scheme SIZE [INPUTS] [--no-output] [--dir DIR]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::size_t g_size = 0;
std::size_t g_stored = 0;
std::string g_dir;
int g_next_input = 0;
std::chrono::steady_clock::time_point g_start;
WebKitWebView* g_view = nullptr;

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  GIOStatus st = g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr);
  g_free(line);
  if (st != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_start = std::chrono::steady_clock::now();
  webkit_web_view_evaluate_javascript(g_view, "run()", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

// A whole file, or empty.
std::string* read_file(const std::string& path) {
  auto* out = new std::string;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  off_t size = ::lseek(fd, 0, SEEK_END);
  out->resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  std::size_t at = 0;
  while (at < out->size()) {
    ssize_t n = ::pread(fd, out->data() + at, out->size() - at, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  out->resize(at);
  ::close(fd);
  return out;
}

// DIR/out: an unnamed file in DIR, written, fsynced, then named.
bool write_output(const std::string& bytes) {
  int fd = ::open(g_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20));
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  std::string out = g_dir + "/out";
  ::unlink(out.c_str());
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ok = ok && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, out.c_str(), AT_SYMLINK_FOLLOW) == 0;
  ::close(fd);
  return ok;
}

void answer(WebKitURISchemeRequest* request, std::string* body, const char* type) {
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/ready") {
    answer(request, new std::string("ok"), "text/plain");
    std::puts("ready");
    std::fflush(stdout);
    return;
  }
  if (path == "/in") {
    auto* body = g_dir.empty() ? new std::string(g_size, ' ') : read_file(g_dir + "/in" + std::to_string(g_next_input++));
    answer(request, body, "application/octet-stream");
    return;
  }
  if (path == "/out") {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    std::string got;
    if (in) {
      char buf[65536];
      gssize n;
      while ((n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0) got.append(buf, static_cast<std::size_t>(n));
      g_object_unref(in);
    }
    g_stored = got.size();
    if (!g_dir.empty() && !write_output(got)) g_stored = 0;
    answer(request, new std::string("ok"), "text/plain");
    return;
  }
  g_next_input = 0;
  answer(request, new std::string("done"), "text/plain");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
  std::printf("{\"ms\":%.1f,\"stored\":%zu}\n", ms, g_stored);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("bare_webkit_scheme: a reference program of bench/ (bare_webkit_scheme SIZE [INPUTS] [--no-output] [--dir DIR])");
    return 0;
  }
  g_size = std::strtoull(argv[1], nullptr, 10);
  int inputs = argc > 2 ? std::atoi(argv[2]) : 1;
  bool output = true;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-output") == 0) output = false;
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) g_dir = argv[++i];
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webkit_scheme: no display\n", stderr);
    return 1;
  }
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "bench", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  g_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string html =
      "<!doctype html><script>async function run() { const parts = []; for (let i = 0; i < " + std::to_string(inputs) +
      "; i++) parts.push(new Uint8Array(await (await fetch('bench://host/in')).arrayBuffer()));" +
      std::string(output ? " let n = 0; for (const p of parts) n += p.length; const all = new Uint8Array(n); let at = 0;"
                  " for (const p of parts) { all.set(p, at); at += p.length; }"
                  " await fetch('bench://host/out', { method: 'POST', body: all });"
                : "") +
      " await fetch('bench://host/done'); } fetch('bench://host/ready');</script>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "http://127.0.0.1:9/");
  gtk_widget_show(view);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
