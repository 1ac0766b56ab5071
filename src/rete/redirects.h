#pragma once
// How a redirect of an intercepted load reaches the webview: a refresh page
// for a main document that changes host or goes on with GET, else announced
// in place and followed by the proxy.
#include <cstdint>
#include <string>
#include <string_view>

#include "native/https/hook.h"

namespace zanfo::rete {

// Only http and https targets are followed or turned into a refresh page.
bool is_followable_target(std::string_view target);

// 303, or 301/302 after a POST: the next round is a GET without body and
// without Content-Type.
void apply_redirect_method_change(HookRequest& req, std::uint16_t status);

// Same host in both URLs (both without one counts as the same).
bool same_host(std::string_view a, std::string_view b);

// Whether the redirect is answered with the refresh page.
bool needs_refresh_page(const HookRequest& req, std::string_view previous_url, std::string_view target);

// The small page that makes the webview load the target afresh.
std::string refresh_page(std::string_view target);

}  // namespace zanfo::rete
