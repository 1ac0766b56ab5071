#pragma once
// The cookie bridge, for the requests the core makes itself (a redirect it
// follows): their Cookie header is built here from the webview's store, and
// the Set-Cookie fields of their answers are parsed here and written back.
// Every other request carries the webview's own Cookie header, and its
// answer's Set-Cookie fields go to the webview.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/url.h"
#include "native/https/registry.h"
#include "native/https/task.h"

namespace zanfo::native::https {

using Clock = std::chrono::system_clock;

// One Set-Cookie value as a response for `url` sets it (RFC 6265, 5.2);
// nullopt when it gives no cookie (no name, a domain the host is not in, a
// public suffix of another host).
std::optional<Cookie> parse_set_cookie(std::string_view value, const context::Url& url, Clock::time_point now);

// Whether a domain is a public suffix, by the public suffix list.
bool is_public_suffix(std::string_view domain);

// Domain, path (on segment boundaries), Secure (https only) and expiry.
bool cookie_matches(const Cookie& c, const context::Url& url, Clock::time_point now);

// "a=1; b=2" of the matching cookies in store order; nullopt when none
// matches or the URL does not parse or has no host.
std::optional<std::string> cookie_header(const std::vector<Cookie>& store, std::string_view url, Clock::time_point now);

// Asks the task's store on the main thread and waits for the answer.
std::optional<std::string> cookie_header_for_url(const TaskHandle& h, const std::string& url);
// Stores the cookies of the Set-Cookie values on the main thread and waits
// until the store has them.
void store_response_cookies(const TaskHandle& h, const std::string& url, const std::vector<std::string>& values);

}  // namespace zanfo::native::https
