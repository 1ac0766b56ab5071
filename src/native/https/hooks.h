#pragma once
// The three interception hooks on the offline copy, and the record run builds
// from them.
#include <optional>
#include <string>
#include <string_view>

#include "editor_cache/store.h"
#include "native/https/hook.h"

namespace zanfo::native::https {

// Longest report written to the log, in bytes.
inline constexpr std::size_t PAGE_ERROR_LINE_LIMIT = 4096;

std::optional<HookResponse> before_network(const HookRequest& req);
void after_network(const HookRequest& req, std::uint16_t status, const HeaderList& headers, std::string body);
std::optional<HookResponse> offline_fallback(const HookRequest& req);

// The stored entry as an answer to a request with these headers: an Origin
// gets exactly one Access-Control-Allow-Origin with its value.
HookResponse cached_response(const HeaderList& request_headers, editor_cache::CacheEntry entry);

// The sink's report as it is logged: util::log_text, "…" included within the limit.
std::string page_error_line(std::string_view message);

// The record with the hooks above and a client that follows no redirects.
std::expected<HttpsHook, std::string> make_https_hook();
// Unless ZANFO_NO_CACHE is present: builds the record and stores it in
// HTTPS_HOOK. A client that cannot be built ends start-up.
void install_https_hook();

}  // namespace zanfo::native::https
