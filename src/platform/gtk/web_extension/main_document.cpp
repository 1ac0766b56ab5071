// Runs in the web processes of the program's windows: drops the compiled
// script code and collects the script heap when the window asks after calls
// that moved many bytes, and, in the editor's intercepted context (its
// initialization data is true), marks every request of a page with the
// page's main-document URL, which the editor proxy reads and removes.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <cstddef>

namespace {

constexpr const char* MAIN_DOCUMENT_HEADER = "X-Zanfo-Main-Document";
// Sent by the window once the page's big calls are over (gtk_window.cpp).
constexpr const char* COLLECT_MESSAGE = "zanfo-collect";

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

using CollectFn = void (*)(JSContextRef);

// JSGarbageCollect only hints that garbage was left, and the collection it
// brings forward may come seconds later; the engine's library also exports a
// collection done at once, taken when it is there.
CollectFn collect_now() {
  static CollectFn fn = [] {
    void* sym = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging");
    return sym ? reinterpret_cast<CollectFn>(sym) : &JSGarbageCollect;
  }();
  return fn;
}

// The engine's compiled code of a page function keeps values it ran on
// (the buffer a loop of the page walked, for one) for as long as the code
// lives. Its linked code goes before the collection, under the engine's lock,
// as the engine's own memory-pressure relief does; the bytecode stays, and
// the page's functions compile again when they run hot. Left out where the
// library lacks one of these.
struct CodeDrop {
  void (*lock)(void* holder, void* vm);
  void (*unlock)(void* holder);
  void (*drop_linked)(void* vm, int effort);
};
constexpr int DELETE_IF_NOT_COLLECTING = 1;

const CodeDrop* code_drop() {
  static const CodeDrop drop{
      reinterpret_cast<void (*)(void*, void*)>(dlsym(RTLD_DEFAULT, "_ZN3JSC12JSLockHolderC1EPNS_2VME")),
      reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "_ZN3JSC12JSLockHolderD1Ev")),
      reinterpret_cast<void (*)(void*, int)>(dlsym(RTLD_DEFAULT, "_ZN3JSC2VM19deleteAllLinkedCodeENS_19DeleteAllCodeEffortE")),
  };
  return drop.lock && drop.unlock && drop.drop_linked ? &drop : nullptr;
}

// The page's buffers are unreachable by now, but the engine would keep them
// until its own heap grows enough to collect.
gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), COLLECT_MESSAGE) != 0) return FALSE;
  // The engine's C calls take the frame's global context.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef global = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!global) return TRUE;
  if (const CodeDrop* drop = code_drop()) {
    // A context group is the engine's VM.
    void* vm = const_cast<OpaqueJSContextGroup*>(JSContextGetGroup(global));
    alignas(std::max_align_t) unsigned char holder[64];
    drop->lock(holder, vm);
    drop->drop_linked(vm, DELETE_IF_NOT_COLLECTING);
    drop->unlock(holder);
  }
  collect_now()(global);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer marks) {
  if (marks) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  auto* value = const_cast<GVariant*>(data);
  bool marks = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), GINT_TO_POINTER(marks ? 1 : 0));
}
