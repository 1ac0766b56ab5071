// The intercepted windows' web context seen from the network layer: the
// certificates it accepts, and the downloads of windows.
#include <dlfcn.h>
#include <libsoup/soup.h>

#include "platform/gtk/gtk_internal.h"
#include "util/log.h"

namespace zanfo::platform::gtk {

// Does nothing until the intercept context exists. A PEM text that does not parse is logged and
// leaves the context unchanged.
void GtkApp::allow_intercept_certificate(const std::string& host, const std::string& pem) {
  if (!intercept_context_) return;
  g_error_ptr err;
  auto cert = g_object_ptr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, err.out()));
  if (!cert) {
    util::logf("[platform] certificate for {} refused: {}", host, err.message());
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(intercept_context_.get(), cert.get(), host.c_str());
}

std::string GtkApp::network_process_executable() const {
  // WebKit starts its helpers from the folder named after its API beside its
  // library: the one loaded here, whatever the folder it was found in.
  Dl_info info{};
  // Asks the dynamic linker which file holds a WebKit function. From
  // /usr/lib/libwebkit2gtk-4.1.so.0 the result is /usr/lib/webkit2gtk-4.1/WebKitNetworkProcess;
  // whether that file exists is not checked.
  if (::dladdr(reinterpret_cast<void*>(&webkit_web_context_new), &info) == 0 || !info.dli_fname) return {};
  std::string lib = info.dli_fname;
  auto slash = lib.rfind('/');
  if (slash == std::string::npos) return {};
  return lib.substr(0, slash) + "/webkit2gtk-4.1/WebKitNetworkProcess";
}

std::shared_ptr<GtkWebWindow> GtkApp::find_by_view(WebKitWebView* view) const {
  std::lock_guard l(mu_);
  for (const auto& w : windows_)
    if (w->view() == view) return w;
  return nullptr;
}

namespace {

// What one download of a window carries between its signals.
struct DownloadInfo {
  GtkApp* app;
  std::string label, url;
  // Set by "failed" and read at "finished", which WebKit emits after a failure too.
  bool failed = false;
  bool reported = false;
};

std::string local_path(const char* destination) {
  if (!destination || !*destination) return {};
  if (g_str_has_prefix(destination, "file:")) {
    g_char_ptr path(g_filename_from_uri(destination, nullptr, nullptr));
    return path ? path.get() : "";
  }
  return destination;
}

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer p) {
  auto* info = static_cast<DownloadInfo*>(p);
  DownloadEvent ev{.phase = DownloadPhase::Requested, .label = info->label, .url = info->url,
                   .destination = suggested ? suggested : ""};
  // The event is read again after this call, so a destination changed in it takes effect. A false
  // result cancels the download.
  if (!info->app->raise_download(ev)) {
    webkit_download_cancel(d);
    return TRUE;
  }
  // Only an absolute path is handed to WebKit. A bare suggestion such as report.pdf falls through
  // to the FALSE below.
  if (!ev.destination.empty() && ev.destination.front() == '/') {
    // This API takes the destination as a file URI.
    g_char_ptr uri(g_filename_to_uri(ev.destination.c_str(), nullptr, nullptr));
    if (uri) webkit_download_set_destination(d, uri.get());
    return TRUE;
  }
  return FALSE;  // WebKit's own choice
}

void on_download_failed(WebKitDownload*, GError*, gpointer p) { static_cast<DownloadInfo*>(p)->failed = true; }

void on_download_finished(WebKitDownload* d, gpointer p) {
  auto* info = static_cast<DownloadInfo*>(p);
  // Keeps the end of a download from being raised twice.
  if (info->reported) return;
  info->reported = true;
  DownloadEvent ev{.phase = DownloadPhase::Finished, .label = info->label, .url = info->url};
  std::string path = local_path(webkit_download_get_destination(d));
  // The path stays unset when no destination is known.
  if (!path.empty()) ev.path = path;
  ev.success = !info->failed;
  info->app->raise_download(ev);
}

void on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto w = app->find_by_view(webkit_download_get_web_view(d));
  // Downloads of other views, or of windows that did not ask for them, get no handlers and are
  // left to WebKit.
  if (!w || !w->wants_downloads()) return;
  auto* info = new DownloadInfo{app, w->label(), ""};
  if (WebKitURIRequest* req = webkit_download_get_request(d))
    if (const char* uri = webkit_uri_request_get_uri(req)) info->url = uri;
  // The download owns the info, so the pointer given to the three handlers lives as long as their
  // signals can fire.
  g_object_set_data_full(G_OBJECT(d), "zanfo-download", info, [](gpointer p) { delete static_cast<DownloadInfo*>(p); });
  g_signal_connect(d, "decide-destination", G_CALLBACK(on_decide_destination), info);
  g_signal_connect(d, "failed", G_CALLBACK(on_download_failed), info);
  g_signal_connect(d, "finished", G_CALLBACK(on_download_finished), info);
}

}  // namespace

// Connect once per context: a second handler would replace the info that the first one's handlers
// still point to.
void GtkApp::watch_downloads(WebKitWebContext* ctx) {
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), this);
}

}  // namespace zanfo::platform::gtk
