/*
 * Decides how a redirect is carried on: whether its target is http or https, how the request
 * changes, and whether the main document gets a small page that navigates to the target instead.
 */
#include "rete/redirects.h"

#include <algorithm>

#include "context/url.h"
#include "util/json.h"
#include "util/text.h"

namespace zanfo::rete {

bool is_followable_target(std::string_view target) {
  auto u = context::parse_url_view(target);
  return u && (context::iequals(u->scheme, "http") || context::iequals(u->scheme, "https"));
}

void apply_redirect_method_change(HookRequest& req, std::uint16_t status) {
  // 303 turns any method into GET, 301 and 302 only POST; a PUT answered with 302, or any request
  // with 307, keeps its method and body.
  if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    std::erase_if(req.headers, [](const auto& h) { return context::iequals(h.first, "content-type"); });
  }
}

// Scheme and port do not count, only the parsed host.
bool same_host(std::string_view a, std::string_view b) {
  auto ua = context::parse_url(a);
  auto ub = context::parse_url(b);
  std::string ha = ua ? ua->host : "";
  std::string hb = ub ? ub->host : "";
  return ha == hb;
}

bool needs_refresh_page(const HookRequest& req, std::string_view previous_url, std::string_view target) {
  // A main-document POST redirected within one host gets no page.
  return req.is_main_document && (!same_host(previous_url, target) || req.method == "GET");
}

std::string refresh_page(std::string_view target) {
  // The ampersand must come first, or the entities added below would be escaped again.
  std::string attr = util::replace_all(std::string(target), "&", "&amp;");
  attr = util::replace_all(std::move(attr), "\"", "&quot;");
  attr = util::replace_all(std::move(attr), "<", "&lt;");
  std::string out =
      "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"origin\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=";
  out += attr;
  out += "\"><script>location.replace(";
  // "<\/" is the same string to the script, and a "</script>" in the
  // target cannot end the element.
  std::string lit = util::json_quote(target);
  out += util::replace_all(std::move(lit), "</", "<\\/");
  out += ");</script>";
  return out;
}

}  // namespace zanfo::rete
