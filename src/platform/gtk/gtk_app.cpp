/*
 * Runs the GTK application object: its main loop, windows, web contexts, monitors, icons,
 * thumbnails and exit sequence. GTK and WebKit are used on the main thread; create_window and
 * file_icon called elsewhere hand their work over through MainLoop::post, while monitors answers
 * from a list cached under mu_. Creating a window picks a web context in context_for, which sets
 * up each context once with its schemes and extensions, and page requests then reach the
 * registered handlers through on_scheme_request. run posts the setup function and blocks in the
 * loop until request_exit, or a failed setup, quits it; after that the loop counts as closed and
 * takes no more work.
 */
#include <glib-unix.h>
#include <unistd.h>
#include <libsoup/soup.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "platform/desktop_entry.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/thumbnails.h"
#include "util/files.h"
#include "util/log.h"

namespace zanfo::platform::gtk {

// ---------------------------------------------------------------- main loop

namespace {

// Runs a loop callback; a throw is logged and ends the source.
bool run_guarded(const char* what, const std::function<bool()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    util::logf("[platform] {} failed: {}", what, e.what());
  } catch (...) {
    util::logf("[platform] {} failed", what);
  }
  // Both catch branches end here, and false means "remove the source", so a callback that throws
  // is not called again. Letting the exception go on would unwind through GLib's C frames.
  return false;
}

}  // namespace

// Queues fn for the main loop and returns at once; true means queued, not done. Once the loop is
// closed the task is refused, and the caller must not wait for it.
bool MainLoop::post(std::function<void()> fn) {
  if (closed.load()) return false;
  auto* box = new std::function<void()>(std::move(fn));
  // The priority is the one of ordinary events, not the lower idle default, so redraws do not hold
  // posted tasks back. Tasks of equal priority run in the order they were posted.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& f = *static_cast<std::function<void()>*>(p);
        run_guarded("posted task", [&] {
          f();
          return false;
        });
        // One shot: removing the source also runs the destroy function below, which frees the box.
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

// Descriptors watched by the loop itself: the callback runs as soon as the
// loop sees the descriptor readable, without a thread or a posted task.
bool MainLoop::watch_readable(int fd, std::function<bool()> ready) {
  // The callback returns true to keep watching and false to stop. It also runs on hang-up or
  // error, and it runs again on the next loop turn while the condition lasts, so it has to read
  // the data and return false at the end of the stream. The descriptor is not closed when the
  // watch ends; that stays with the caller.
  if (closed.load() || fd < 0) return false;
  auto* box = new std::function<bool()>(std::move(ready));
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer p) -> gboolean {
        return run_guarded("descriptor watch", *static_cast<std::function<bool()>*>(p))
                   ? G_SOURCE_CONTINUE
                   : G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  return true;
}

// ---------------------------------------------------------------- monitors

std::vector<Monitor> read_monitors(std::optional<std::size_t>* primary) {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the list is empty and *primary is left as the caller set it.
  if (!display) return out;
  GdkMonitor* prim = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  if (primary) *primary = std::nullopt;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    // GDK gives geometry in logical pixels; the scale turns it into device pixels. A monitor of
    // 1920x1080 at scale 2 is listed as 3840x2160, and a position of x=1920 becomes 3840.
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    const char* model = gdk_monitor_get_model(m);
    Monitor mon;
    mon.name = model && *model ? model : fmt::format("monitor-{}", i);
    mon.position = {g.x * scale, g.y * scale};
    mon.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
    mon.work_position = {w.x * scale, w.y * scale};
    mon.work_size = {static_cast<std::uint32_t>(w.width * scale), static_cast<std::uint32_t>(w.height * scale)};
    mon.scale = scale;
    // The index is the place in out, not i, because null monitors are skipped: if monitor 0 is
    // null, a primary at i=1 gets index 0. It has to be taken before the push.
    if (primary && m == prim) *primary = out.size();
    out.push_back(std::move(mon));
  }
  return out;
}

// ---------------------------------------------------------------- schemes

namespace {

// User data of one scheme registration, so that the shared callback knows which handler to look
// up. The web context owns it and deletes it through the destroy function given at registration.
struct SchemeEntry {
  GtkApp* app;
  std::string scheme;
};

// Reads until the stream ends, blocking the calling thread. A read error ends the loop like the
// end of the stream does, and the bytes read so far are returned.
std::string read_stream(GInputStream* in) {
  std::string out;
  if (!in) return out;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void answer_scheme(WebKitURISchemeRequest* request, const SchemeResponse& resp) {
  // WebKit may read the stream after this function has returned, so the body gets a heap copy that
  // lives as long as the GBytes. The local owners below drop only their own references.
  auto* data = new std::string(resp.body);
  g_bytes_ptr bytes(g_bytes_new_with_free_func(data->data(), data->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, data));
  auto stream = g_object_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = g_object_ptr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resp.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) {
    // The content type goes both into the response's own field and into the header list, since the
    // list set below replaces the headers the response would make from that field.
    if (lower(k) == "content-type") webkit_uri_scheme_response_set_content_type(response.get(), v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  // The response takes over the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Runs on the main thread and answers before it returns, so a slow handler holds up the whole
// interface.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) req.url = uri;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    // Header names are stored as they were sent, and a repeated name keeps its last value.
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
        },
        &req.headers);
  }
  if (auto body = g_object_ptr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request)))
    req.body = read_stream(body.get());
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // The label is attached to the view as object data; a view without it leaves window_label as
    // it was.
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "zanfo-label"))) req.window_label = label;
  }
  const SchemeHandler* handler = entry->app->handler_for(entry->scheme);
  // This answer stands when no handler is found. A handler that throws a std::exception gives a
  // 500 with the exception's text as the body instead.
  SchemeResponse resp{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
  if (handler) {
    try {
      resp = (*handler)(req);
    } catch (const std::exception& e) {
      resp = {500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
    }
  }
  answer_scheme(request, resp);
}

}  // namespace

// ---------------------------------------------------------------- application

GtkApp::GtkApp() : loop_(std::make_shared<MainLoop>()), dialogs_(std::make_unique<GtkDialogs>(*this)) {
  // run() sets this again to the thread that runs the loop.
  loop_->main_thread = std::this_thread::get_id();
  refresh_monitors();
  // Other threads read the list the main thread saw last.
  if (GdkDisplay* display = gdk_display_get_default()) {
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs for its
    // cast.
    auto changed = +[](GdkDisplay*, GdkMonitor*, gpointer self) { static_cast<GtkApp*>(self)->refresh_monitors(); };
    g_signal_connect(display, "monitor-added", G_CALLBACK(changed), this);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(changed), this);
  }
}

GtkApp::~GtkApp() {
  // Closed first, so that post and watch_readable refuse new work from threads that still hold the
  // shared loop.
  loop_->closed = true;
  // The default context and the display outlive this object, so handlers with this as their data
  // must go. The flag keeps the destructor from creating a default context just to disconnect from
  // it.
  if (default_configured_) g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
  if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, this);
}

std::vector<std::string> GtkApp::app_schemes() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : schemes()) out.push_back(name);
  return out;
}

void GtkApp::configure_context(WebKitWebContext* ctx, std::string extensions_dir, bool mark_requests) {
  // The web-process extension collects the script heap when a window asks;
  // it marks requests with their main document only where a proxy removes it.
  if (extensions_dir.empty()) {
    std::error_code ec;
    // The error code overload keeps a missing or unreadable directory from throwing; the context
    // then simply gets no extensions.
    if (auto exe = executable_path(); exe && std::filesystem::is_directory(exe->parent_path() / "web-extensions", ec))
      extensions_dir = (exe->parent_path() / "web-extensions").string();
    mark_requests = false;
  }
  if (!extensions_dir.empty()) {
    // The extension directory and its start data must be set before the context loads anything, as
    // WebKit reads them when it starts a web process.
    webkit_web_context_set_web_extensions_directory(ctx, extensions_dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new_boolean(mark_requests));
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_web_context_register_uri_scheme(ctx, BODY_SCHEME, on_body_request, this, nullptr);
  // "Secure" lets an https page use the scheme without it being blocked as mixed content; "CORS
  // enabled" lets pages of another origin send it requests. The program's own schemes get both
  // below.
  webkit_security_manager_register_uri_scheme_as_secure(security, BODY_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, BODY_SCHEME);
  for (const auto& name : app_schemes()) {
    // WebKit refuses handlers for its special schemes; those loads take the
    // network layer's proxy instead.
    if (name == "http" || name == "https" || name == "file" || name == "about" || name == "data" || name == "blob") {
      util::logf("[platform] scheme {} cannot have a handler on this webview; skipped", name);
      continue;
    }
    // Each registration gets an entry of its own, since the callback receives nothing else that
    // leads to the application.
    auto* entry = new SchemeEntry{this, name};
    webkit_web_context_register_uri_scheme(ctx, name.c_str(), on_scheme_request, entry,
                                           [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

// Returns the intercept context for windows that ask for it, else the default one; both are built
// at first use. The pointer is borrowed: the application or WebKit keeps the reference.
WebKitWebContext* GtkApp::context_for(const WindowOptions& opts) {
  if (opts.intercept && !intercept_asked_) {
    // Set before asking, so the provider is asked once at most. If it gives no network, this and
    // all later intercept windows use the default context.
    intercept_asked_ = true;
    std::optional<InterceptNetwork> net;
    if (const auto& provider = intercept_network()) net = provider();
    if (net) {
      g_char_ptr data_dir(g_build_filename(g_get_user_data_dir(), g_get_prgname(), "editor", nullptr));
      g_char_ptr cache_dir(g_build_filename(g_get_user_cache_dir(), g_get_prgname(), "editor", nullptr));
      auto manager = g_object_ptr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
          "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
      std::vector<const char*> ignore;
      for (const auto& h : net->ignore_hosts) ignore.push_back(h.c_str());
      // WebKit reads the host list up to a null pointer. The entries point into net->ignore_hosts,
      // which outlives the call.
      ignore.push_back(nullptr);
      WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(net->proxy_url.c_str(), ignore.data());
      webkit_website_data_manager_set_network_proxy_settings(manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      // The data manager keeps a copy of the settings, so this one is freed here.
      webkit_network_proxy_settings_free(proxy);
      intercept_context_ =
          g_object_ptr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
      for (const auto& c : net->certificates) {
        g_error_ptr err;
        auto cert = g_object_ptr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(c.pem.c_str(), -1, err.out()));
        // A certificate that does not parse costs only its own host; the others are still added.
        if (!cert) {
          util::logf("[platform] certificate for {} refused: {}", c.host, err.message());
          continue;
        }
        // The exception holds for this host alone and in this context alone; the default context
        // is not touched.
        webkit_web_context_allow_tls_certificate_for_host(intercept_context_.get(), cert.get(), c.host.c_str());
      }
      configure_context(intercept_context_.get(), net->extensions_dir, true);
      watch_downloads(intercept_context_.get());
    }
  }
  if (opts.intercept && intercept_context_) return intercept_context_.get();
  WebKitWebContext* def = webkit_web_context_get_default();
  if (!default_configured_) {
    default_configured_ = true;
    configure_context(def, {}, false);
    watch_downloads(def);
  }
  return def;
}

std::expected<std::shared_ptr<Window>, std::string> GtkApp::create_window(const WindowOptions& opts) {
  if (!is_main_thread()) {
    // The result is nested: the outer layer tells whether the main thread ran the job, the inner
    // one whether the window was made. opts is captured by value, so the job does not depend on
    // the caller's reference.
    auto made = on_main<std::expected<std::shared_ptr<Window>, std::string>>(*this, [this, opts] { return create_window(opts); });
    if (!made) return std::unexpected(std::string("event loop closed"));
    return *made;
  }
  if (opts.label.empty()) return std::unexpected(std::string("a window needs a label"));
  {
    // The lock is dropped before the window is built. The label stays free in between because
    // windows are added only on the main thread, where this code runs.
    std::lock_guard l(mu_);
    for (const auto& w : windows_)
      if (w->label() == opts.label)
        return std::unexpected(fmt::format("a window with the label `{}` already exists", opts.label));
  }
  auto w = std::make_shared<GtkWebWindow>(*this, opts);
  // A failed build returns before the window is listed, so find and windows never show it.
  if (auto built = w->build(context_for(opts)); !built) return std::unexpected(built.error());
  {
    std::lock_guard l(mu_);
    windows_.push_back(w);
  }
  if (policy_ == ActivationPolicy::Accessory) w->hide_from_taskbar(true);
  return w;
}

// The shared pointer keeps the window alive after the lock is gone, even if window_destroyed
// removes it from the list meanwhile.
std::shared_ptr<GtkWebWindow> GtkApp::find(std::string_view label) const {
  std::lock_guard l(mu_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) const { return find(label); }

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
  std::lock_guard l(mu_);
  return {windows_.begin(), windows_.end()};
}

void GtkApp::refresh_monitors() const {
  std::optional<std::size_t> primary;
  // GDK is asked before the lock is taken, so other threads wait only for the swap. List and
  // primary index are replaced under one lock, as the index is valid only for its own list.
  auto mons = read_monitors(&primary);
  std::lock_guard l(mu_);
  monitors_ = std::move(mons);
  primary_ = primary;
}

std::vector<Monitor> GtkApp::monitors() const {
  // GDK may be asked only on the main thread; other threads get the list from the last refresh.
  if (is_main_thread()) refresh_monitors();
  std::lock_guard l(mu_);
  return monitors_;
}

// ---------------------------------------------------------------- file icons

namespace {

// The file's content type (GIO may read its first bytes): any thread.
std::string content_type_of(const std::string& path) {
  auto file = g_object_ptr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  g_error_ptr err;
  auto info = g_object_ptr<GFileInfo>::adopt(
      g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, err.out()));
  const char* type = info ? g_file_info_get_content_type(info.get()) : nullptr;
  // The text belongs to info; the conversion to the returned string copies it before info is
  // released.
  if (type) return type;
  // Reached when the file cannot be queried or has no type: the guess then uses the name alone and
  // does not open the file.
  gchar* guessed = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  std::string out = guessed ? guessed : "";
  g_free(guessed);
  return out;
}

// The icon theme's picture for a content type, as PNG bytes; main thread.
std::optional<std::string> theme_icon_png(const std::string& type, unsigned size) {
  if (type.empty()) return std::nullopt;
  GIcon* icon = g_content_type_get_icon(type.c_str());
  if (!icon) return std::nullopt;
  auto owned_icon = g_object_ptr<GIcon>::adopt(icon);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return std::nullopt;
  // The forced size makes the theme scale its picture, so the icon comes out at the size asked for
  // even if the theme has only others.
  auto found = g_object_ptr<GtkIconInfo>::adopt(gtk_icon_theme_lookup_by_gicon(
      theme, icon, static_cast<gint>(size), static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE)));
  if (!found) return std::nullopt;
  g_error_ptr load_err;
  auto pixbuf = g_object_ptr<GdkPixbuf>::adopt(gtk_icon_info_load_icon(found.get(), load_err.out()));
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  g_error_ptr save_err;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", save_err.out(), nullptr)) return std::nullopt;
  // PNG data holds zero bytes, so the string is built with its length.
  std::string bytes(buffer, length);
  g_free(buffer);
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> GtkApp::file_icon(const std::string& path, unsigned size) const {
  // The type off the main thread where the caller is; the theme on it.
  std::string type = content_type_of(path);
  // The outer optional is empty when the main thread gave no answer, the inner one when the theme
  // has no picture; both lead to the base class. type and size are copied into the job so that it
  // holds no reference to this call's locals.
  auto png = run_on_main<std::optional<std::string>>([this](std::function<void()> job) { return loop_->post(std::move(job)); },
                                                     is_main_thread(), [type, size] { return theme_icon_png(type, size); },
                                                     std::chrono::seconds(5));
  if (png && *png) return **png;
  return Application::file_icon(path, size);
}

namespace {

// A picture GdkPixbuf reads, scaled while read where the format allows, as
// PNG bytes; none for a file it does not take for an image.
std::optional<std::string> pixbuf_thumbnail(const std::string& path, unsigned size) {
  gint width = 0, height = 0;
  // Reads only as much of the file as the format and dimensions need, so the size limit below
  // applies before any full decode.
  if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height)) return std::nullopt;
  // The limit is 64 * 1048576 = 67108864 pixels: 8192x8192 is exactly that and passes, 10000x8000
  // is refused. The factors are widened first, since the product of two ints could overflow.
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > 64ull << 20)
    return std::nullopt;
  g_error_ptr err;
  // TRUE keeps the proportions, so size bounds the longer side: 4000x3000 at size 256 becomes
  // 256x192.
  auto loaded = g_object_ptr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_file_at_scale(path.c_str(), static_cast<int>(size), static_cast<int>(size), TRUE, err.out()));
  if (!loaded) return std::nullopt;
  // A photograph's camera orientation, as the viewers show it.
  auto pixbuf = g_object_ptr<GdkPixbuf>::adopt(gdk_pixbuf_apply_embedded_orientation(loaded.get()));
  gchar* buffer = nullptr;
  gsize length = 0;
  g_error_ptr save_err;
  if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", save_err.out(), nullptr))
    return std::nullopt;
  std::string bytes(buffer, length);
  g_free(buffer);
  return bytes;
}

}  // namespace

// The cache, then the thumbnailer installed for the file's type, then
// GdkPixbuf for images it reads; any thread. The type is the one of the
// name where the content agrees with it, else the content's.
std::expected<std::string, std::string> GtkApp::file_thumbnail(const std::string& path, int fd, unsigned size,
                                                               std::chrono::milliseconds limit) const {
  if (auto cached = cached_thumbnail(path, fd, size)) return fit_png(std::move(*cached), size);
  char head[4096];
  // pread leaves the file offset alone, so later users of the descriptor find it where the caller
  // left it. A failed read counts as an empty head.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  auto types = content_types(path, std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  // The name wins when its type is a kind of the content's type, being the more exact of the two:
  // a document format packed as a zip keeps its own type. A name that disagrees, such as text.txt
  // holding a PNG, loses to the content. Both branches name members of types, so the reference
  // stays valid.
  const std::string& mime = content_type_is_a(types.by_name, types.by_data) ? types.by_name : types.by_data;
  std::string why = "no thumbnail for this kind of file";
  if (mime != "application/octet-stream") {
    auto made = run_thumbnailer(fd, mime, size, limit);
    if (made) return fit_png(std::move(*made), size);
    why = made.error();
  }
  // The open file, not whatever the name holds by now.
  if (auto png = pixbuf_thumbnail(fmt::format("/proc/self/fd/{}", fd), size)) return fit_png(std::move(*png), size);
  // The base class tries last. If it fails too, its error is dropped and why is returned, which
  // holds the thumbnailer's error if one was run.
  auto own = Application::file_thumbnail(path, fd, size, limit);
  if (own) return own;
  return std::unexpected(why);
}


Application::ContentTypes GtkApp::content_types(const std::string& name, std::string_view head) const {
  // Takes over the string GLib allocated and frees it; null becomes the type for unknown bytes.
  auto text = [](gchar* type) {
    std::string t = type ? type : "application/octet-stream";
    g_free(type);
    return t;
  };
  // Only the last path component is used, so the folders have no say in the guess.
  std::string base = std::filesystem::path(name).filename().string();
  ContentTypes t;
  t.by_name = text(g_content_type_guess(base.c_str(), nullptr, 0, nullptr));
  // With no bytes there is nothing to guess from, so the type is the unknown one.
  t.by_data = head.empty() ? std::string("application/octet-stream")
                           : text(g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head.data()),
                                                       head.size(), nullptr));
  return t;
}

bool GtkApp::content_type_is_a(const std::string& type, const std::string& super) const {
  return g_content_type_is_a(type.c_str(), super.c_str());
}

std::optional<Monitor> GtkApp::primary_monitor() const {
  if (is_main_thread()) refresh_monitors();
  std::lock_guard l(mu_);
  // Must come before the lookup below, which needs at least one entry for index 0.
  if (monitors_.empty()) return std::nullopt;
  // Without a primary monitor, monitor 0 stands for it.
  return monitors_[primary_.value_or(0)];
}

void GtkApp::exit(int code) {
  // Posted, so any thread may call it and it returns before the exit handlers run. On a closed
  // loop it does nothing.
  post([this, code] { request_exit(code); });
}

// A number is an explicit exit code; nullopt means the last window went away, which ends the
// program with code 0.
void GtkApp::request_exit(std::optional<int> code) {
  {
    std::lock_guard l(mu_);
    if (exiting_) return;
  }
  // Called without the lock, so handlers may use methods that take mu_. A refusal leaves exiting_
  // false, and a later request asks again.
  if (!emit_exit_request(code)) return;
  {
    std::lock_guard l(mu_);
    exiting_ = true;
    exit_code_ = code.value_or(0);
  }
  // Null until run() has made the loop.
  if (main_loop_) g_main_loop_quit(main_loop_.get());
}

void GtkApp::window_destroyed(const std::string& label) {
  WindowEvent ev{.kind = WindowEventKind::Destroyed, .label = label};
  // Sent while the window is still in the list, so handlers can look it up by its label. If a
  // handler opens another window, the list is not empty below and the program goes on.
  emit_window_event(ev);
  bool last;
  {
    std::lock_guard l(mu_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
    last = windows_.empty();
  }
  if (last) request_exit(std::nullopt);
}

void GtkApp::set_activation_policy(ActivationPolicy p) {
  std::vector<std::shared_ptr<GtkWebWindow>> list;
  {
    std::lock_guard l(mu_);
    policy_ = p;
    // A copy, so the windows are changed without holding the lock. Windows made later get the
    // policy in create_window.
    list = windows_;
  }
  // Linux has no Dock: an accessory program keeps its windows out of the
  // taskbar and lives in the tray.
  for (const auto& w : list) w->hide_from_taskbar(p == ActivationPolicy::Accessory);
}

ActivationPolicy GtkApp::activation_policy() const {
  std::lock_guard l(mu_);
  return policy_;
}

std::expected<int, std::string> GtkApp::run(SetupFn setup) {
  loop_->main_thread = std::this_thread::get_id();
  // Must exist before the setup task runs, since a failed setup quits it.
  main_loop_.reset(g_main_loop_new(nullptr, FALSE));
  // Setup runs as a task inside the loop, so it may create windows and post more work. If it
  // fails, the loop quits and no Ready event is sent.
  post([this, setup = std::move(setup)] {
    if (setup) {
      auto r = setup();
      if (!r) {
        setup_error_ = r.error();
        g_main_loop_quit(main_loop_.get());
        return;
      }
    }
    RunEvent ready{.kind = RunEventKind::Ready};
    emit_run_event(ready);
  });
  // A signal ends the program in every state: an exit with a code goes
  // through the exit sequence and is not refused.
  auto on_signal = [](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  // GLib calls on_signal from the loop, not from the signal handler, so it may take locks and run
  // exit handlers. Returning G_SOURCE_CONTINUE keeps it in place for further signals.
  guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
  guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  // One that came during the start, before GLib took the signals.
  if (take_early_exit_signal()) exit(0);
  g_main_loop_run(main_loop_.get());
  // The sources carry this as their data, so they must not stay after run() ends.
  g_source_remove(sigterm);
  g_source_remove(sigint);
  // From here on post and watch_readable return false, as nothing will run their callbacks.
  loop_->closed = true;
  // A failed setup is reported in place of an exit code.
  if (setup_error_) return std::unexpected(*setup_error_);
  std::lock_guard l(mu_);
  return exit_code_.value_or(0);
}

}  // namespace zanfo::platform::gtk
