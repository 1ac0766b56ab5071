// Runs in the editor windows' web process: marks every request of a page with
// the page's main-document URL, which the editor proxy reads and removes.
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* MAIN_DOCUMENT_HEADER = "X-Zanfo-Main-Document";

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return FALSE;
  // A page's own field of this name never reaches the proxy.
  soup_message_headers_remove(headers, MAIN_DOCUMENT_HEADER);
  // During a navigation the page's URI is already the one being loaded.
  const char* uri = webkit_web_page_get_uri(page);
  if (uri && *uri) soup_message_headers_replace(headers, MAIN_DOCUMENT_HEADER, uri);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
