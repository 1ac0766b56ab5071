/*
 * Defines the process-wide hook cell and builds the request record the hooks read.
 */
#include "native/https/hook.h"

namespace zanfo {

util::OnceCell<HttpsHook> HTTPS_HOOK;

HookRequest make_hook_request(std::string url, std::string method, HeaderList headers, std::string body,
                              std::optional<std::string> main_document_url) {
  // Compared before the moves below, which would leave both strings without their text.
  bool main = main_document_url && *main_document_url == url;
  if (method.empty()) method = "GET";
  return HookRequest{std::move(url), std::move(method), std::move(headers), std::move(body),
                     std::move(main_document_url), main};
}

}  // namespace zanfo
