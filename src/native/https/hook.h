#pragma once
// The interception's hook record: the three questions the http/https
// interception of editor webviews asks the offline copy, and the client that
// forwards requests to the network.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/http.h"
#include "util/once_cell.h"

namespace zanfo {

using HeaderList = util::http::HeaderList;

// What the interception knows about one request of the webview.
struct HookRequest {
  std::string url;  // absolute; empty when the webview gives none
  std::string method;
  HeaderList headers;
  std::string body;
  std::optional<std::string> main_document_url;
  bool is_main_document = false;
};

// The main-document flag is set only when the main-document URL is present
// and equals the URL byte for byte. An empty method is "GET".
HookRequest make_hook_request(std::string url, std::string method, HeaderList headers, std::string body,
                              std::optional<std::string> main_document_url);

// An answer given to the webview in place of the network's.
struct HookResponse {
  HeaderList headers;
  std::string body;
  std::uint16_t status = 200;
};

struct HttpsHook {
  // Main thread, before anything goes to the network: an answer ends the request.
  std::function<std::optional<HookResponse>(const HookRequest&)> before_network;
  // Blocking worker, after a network response was collected.
  std::function<void(const HookRequest&, std::uint16_t status, const HeaderList& headers, std::string body)>
      after_network;
  // In the forwarding task when the network cannot be reached (always with
  // ZANFO_OFFLINE_TEST): an answer is served like one of before_network; none
  // fails the load as not connected.
  std::function<std::optional<HookResponse>(const HookRequest&)> offline_fallback;
  // Forwards requests; automatic redirects off.
  std::shared_ptr<util::http::Client> client;
  // Whether after_network could keep the answer to this request; the
  // forwarding task collects a body only then. Unset: always.
  std::function<bool(const HookRequest&)> stores_answer;
};

// Set once by run, unless ZANFO_NO_CACHE is present.
extern util::OnceCell<HttpsHook> HTTPS_HOOK;

}  // namespace zanfo
