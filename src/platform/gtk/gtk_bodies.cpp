// The body scheme: raw bodies of page calls travel to the native side as the
// body of a POST, byte answers come back as a response body, both without
// text encoding. The channel marks each request with the document's secret,
// and WebKit with the document's origin; the window, the committed top-frame
// URL and the access check are the ones of the script-message path.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/gtk/gtk_internal.h"
#include "util/json.h"

namespace zanfo::platform::gtk {

namespace {

// Bodies larger than this are read as they come instead of into one buffer
// of the announced size.
constexpr std::size_t MAX_SIZED_BODY = std::size_t{1} << 30;

const char* header_of(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  return h ? soup_message_headers_get_one(h, name) : nullptr;
}

void finish(WebKitURISchemeRequest* request, std::string body, const char* type, guint status = 200) {
  auto* data = new std::string(std::move(body));
  g_bytes_ptr bytes(g_bytes_new_with_free_func(data->data(), data->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, data));
  auto stream = g_object_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = g_object_ptr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the type set above.
  soup_message_headers_append(headers, "Content-Type", type);
  // The secret, not the origin, admits a request; the page's origin differs
  // from the scheme's.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_result(WebKitURISchemeRequest* request, CommandResult r) {
  if (r.kind == CommandResult::Kind::Bytes)
    finish(request, std::move(r.bytes), "application/octet-stream");
  else
    finish(request, answer_json(std::move(r)), "application/json");
}

void finish_error(WebKitURISchemeRequest* request, std::string text, guint status = 200) {
  finish(request, answer_json(CommandResult::fail(std::move(text))), "application/json", status);
}

// The body in one buffer of the size the page announced; more or fewer
// bytes than announced are taken as they come.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string out;
  auto in = g_object_ptr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!in) return out;
  std::size_t announced = 0;
  if (const char* n = header_of(request, "x-zanfo-ipc-length")) {
    std::string_view text(n);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
    if (ec != std::errc{} || end != text.data() + text.size()) announced = 0;
  }
  std::size_t got = 0;
  bool failed = false;
  if (announced > 0 && announced <= MAX_SIZED_BODY) {
    out.resize_and_overwrite(announced, [&](char* p, std::size_t n) {
      gsize read = 0;
      if (!g_input_stream_read_all(in.get(), p, n, &read, nullptr, nullptr)) failed = true;
      got = read;
      return got;
    });
    if (failed) return std::nullopt;
    if (got < announced) return out;
  }
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in.get(), buf, sizeof buf, nullptr, nullptr);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The Origin WebKit put on the request is the one of the top frame's
// document. An opaque origin ("null") matches nothing.
bool same_origin_header(const char* origin, const std::string& top_uri) {
  if (!origin || !*origin || top_uri.empty()) return false;
  g_owned<WebKitSecurityOrigin, webkit_security_origin_unref> top(webkit_security_origin_new_for_uri(top_uri.c_str()));
  if (!top) return false;
  g_char_ptr text(webkit_security_origin_to_string(top.get()));
  return text && text.str() != "null" && text.str() == origin;
}

std::string unescape(const char* text) {
  g_char_ptr s(g_uri_unescape_string(text, nullptr));
  return s ? s.str() : std::string();
}

}  // namespace

void on_body_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "zanfo-label")) : nullptr;
  auto window = label ? app->find(label) : nullptr;
  if (!window || window->destroyed() || window->view() != view) {
    finish_error(request, "IPC request refused: it does not come from a window of this program", 403);
    return;
  }
  window->handle_body_request(request);
}

void GtkWebWindow::handle_body_request(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const char* secret = header_of(request, "x-zanfo-ipc-secret");
  std::string own = ipc_secret();
  // The secret alone does not do: the request must come from a document of
  // the top frame's origin, whatever frame it was handed to.
  bool marked = secret && !own.empty() && secret_matches(secret, own) &&
                same_origin_header(header_of(request, "Origin"), committed_uri_);
  constexpr std::string_view bytes_prefix = "/bytes/";
  constexpr std::string_view call_prefix = "/call/";

  if (std::string_view(path).starts_with(bytes_prefix)) {
    if (!marked) return finish_error(request, "IPC request refused: it does not come from the page's top frame", 403);
    auto bytes = take_parked(path.substr(bytes_prefix.size()));
    if (!bytes) return finish_error(request, "the bytes of this answer are gone", 404);
    std::size_t moved = bytes->size();
    finish(request, std::move(*bytes), "application/octet-stream");
    return note_moved(moved);
  }
  if (!std::string_view(path).starts_with(call_prefix))
    return finish_error(request, "invalid IPC request: unknown address", 404);
  std::string cmd = unescape(path.c_str() + call_prefix.size());
  // Only the top frame's call object knows the secret.
  if (!marked) {
    return finish_error(request, cmd.empty() ? std::string("IPC message refused: it does not come from the page's top frame")
                                             : fmt::format("Command {} not allowed by ACL", cmd));
  }
  if (cmd.empty()) return finish_error(request, "invalid IPC message: it names no command");

  CommandRequest req{.name = cmd, .window_label = opts_.label, .page_url = committed_uri_, .args = nullptr};
  if (const char* h = header_of(request, "x-zanfo-ipc-headers")) {
    auto parsed = util::parse_json(unescape(h));
    if (!parsed || !parsed->is_object())
      return finish_error(request, fmt::format("invalid IPC message: the headers of {} are not an object", cmd));
    for (const auto& [k, v] : parsed->items()) {
      if (!v.is_string())
        return finish_error(request, fmt::format("invalid IPC message: the headers of {} must be strings", cmd));
      req.headers[k] = v.get<std::string>();
    }
  }
  auto body = read_body(request);
  if (!body) return finish_error(request, fmt::format("invalid IPC message: the body of {} could not be read", cmd));
  req.raw_body = std::move(*body);

  auto held = std::make_shared<g_object_ptr<WebKitURISchemeRequest>>(g_object_ptr<WebKitURISchemeRequest>::ref(request));
  std::shared_ptr<MainLoop> loop = loop_;
  std::size_t sent = req.raw_body ? req.raw_body->size() : 0;
  Responder responder([held, loop, self = weak_from_this(), sent](CommandResult r) mutable {
    finish_on_main(*loop, std::move(held), [r = std::move(r), self, sent](auto& h) mutable {
      std::size_t moved = sent + r.bytes.size();
      finish_result(h.get(), std::move(r));
      if (auto w = self.lock()) w->note_moved(moved);
    });
  });
  app_.dispatch_command(req, std::move(responder));
}

}  // namespace zanfo::platform::gtk
