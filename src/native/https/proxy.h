#pragma once
#include <cstddef>

#include "native/https/hook.h"
#include "native/https/registry.h"

namespace zanfo::native::https {

// Bodies past this size are still streamed but not kept for the offline copy.
inline constexpr std::size_t COLLECT_LIMIT = 64u << 20;

// Carries one task to the network with the hook record's client: cookies from
// and to the webview's store, redirects, the streamed answer, after_network
// for a complete 200 GET without redirects, offline_fallback when the network
// cannot be reached. Blocks its thread until the task ends.
void proxy_request(HookRequest request, const HttpsHook& hook, const TaskHandle& handle);

// Request fields never forwarded, response fields never passed on.
bool is_unforwarded_request_header(std::string_view name);
bool is_unpassed_response_header(std::string_view name);

}  // namespace zanfo::native::https
