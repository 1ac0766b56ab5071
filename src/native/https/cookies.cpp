/*
 * Turns Set-Cookie values into cookies and stored cookies into a Cookie request header.
 * store_response_cookies parses a response's values and adds the results to the task's store;
 * cookie_header_for_url reads that store and keeps the cookies that cookie_matches accepts. A
 * leading dot in a cookie's domain means the host and its subdomains, no dot means that exact
 * host, and parser and matcher both depend on this. The store is reached through jobs on the main
 * thread while the caller blocks for the reply, so these two functions belong on other threads.
 */
#include "native/https/cookies.h"

#include <algorithm>
#include <ctime>

#include <libpsl.h>

#include "platform/main_thread.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::native::https {

namespace {

std::optional<Clock::time_point> parse_cookie_date(const std::string& text) {
  // The usual forms: "Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
  // "Wed Oct 21 07:28:00 2015".
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S", "%a, %d-%b-%y %H:%M:%S",
                                  "%A, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    // Zeroed for each format, so a failed attempt leaves no fields behind for the next one.
    std::tm tm{};
    // strptime stops where the format ends, so a trailing " GMT" is simply left unread.
    const char* end = ::strptime(text.c_str(), f, &tm);
    if (!end) continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    time_t t = ::timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return Clock::from_time_t(t);
  }
  return std::nullopt;
}

// "/docs/a.pdf" gives "/docs"; "/a.pdf", an empty path and one without a leading slash give "/".
std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  auto last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (cookie_path.empty() || request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The match must end at a path boundary: "/docs" covers "/docs/a" but not "/docsx". The index is
  // in range because the request path starts with the cookie path and is not equal to it.
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

}  // namespace

bool is_public_suffix(std::string_view domain) {
  // The list Debian keeps up to date, else the one built into libpsl.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  std::string name(domain);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // With no name or no list the answer is the strict one, so parse_set_cookie grants no
  // domain-wide cookie.
  if (name.empty() || !psl) return true;
  return psl_is_public_suffix2(psl, name.c_str(), PSL_TYPE_ANY) != 0;
}

// Returns nothing when the whole cookie is refused: no "=", an empty name, or a domain the host
// may not set. An unreadable date or Max-Age drops just that attribute.
std::optional<Cookie> parse_set_cookie(std::string_view value, const context::Url& url, Clock::time_point now) {
  auto parts = util::split(value, ';');
  if (parts.empty()) return std::nullopt;
  const std::string& pair = parts[0];
  // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
  auto eq = pair.find('=');
  if (eq == std::string::npos) return std::nullopt;
  Cookie c;
  c.name = util::trim(pair.substr(0, eq));
  c.value = util::trim(pair.substr(eq + 1));
  if (c.name.empty()) return std::nullopt;
  // Without a Domain attribute the cookie keeps the bare host, which cookie_matches compares
  // exactly.
  c.domain = url.host;
  c.path = default_path(url.path);
  std::optional<Clock::time_point> expires, max_age;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& attr = parts[i];
    auto e = attr.find('=');
    // Without "=", e is npos and substr takes the whole attribute, so flags such as "Secure" work
    // too.
    std::string name = util::ascii_lower(util::trim(attr.substr(0, e)));
    std::string v = e == std::string::npos ? "" : util::trim(attr.substr(e + 1));
    if (name == "expires") {
      if (auto t = parse_cookie_date(v)) expires = *t;
    } else if (name == "max-age") {
      if (v.empty()) continue;
      char* end = nullptr;
      long long secs = std::strtoll(v.c_str(), &end, 10);
      // Text after the digits, as in "10x", makes the attribute ignored.
      if (!end || *end) continue;
      // Zero or a negative number gives the earliest time point, which cookie_matches treats as
      // expired.
      max_age = secs <= 0 ? Clock::time_point::min() : now + std::chrono::seconds(secs);
    } else if (name == "domain") {
      while (!v.empty() && v.front() == '.') v.erase(0, 1);
      v = util::ascii_lower(v);
      if (v.empty()) continue;
      if (!domain_matches(url.host, v)) return std::nullopt;
      // A public suffix ("com", "co.uk") is no domain to set cookies for:
      // on the host itself the cookie stays the host's (RFC 6265, 5.3).
      if (is_public_suffix(v)) {
        if (v != url.host) return std::nullopt;
        c.domain = url.host;
        continue;
      }
      c.domain = "." + v;
    } else if (name == "path") {
      if (!v.empty() && v.front() == '/') c.path = v;
    } else if (name == "secure") {
      c.secure = true;
    } else if (name == "httponly") {
      c.http_only = true;
    }
  }
  // Max-Age wins over Expires, whatever their order in the value.
  c.expires = max_age ? max_age : expires;
  return c;
}

bool cookie_matches(const Cookie& c, const context::Url& url, Clock::time_point now) {
  std::string domain = util::ascii_lower(c.domain);
  if (!domain.empty() && domain.front() == '.') {
    if (!domain_matches(url.host, std::string_view(domain).substr(1))) return false;
  } else if (url.host != domain) {
    return false;
  }
  if (!path_matches(url.path, c.path)) return false;
  if (c.secure && url.scheme != "https") return false;
  // A cookie that expires exactly now no longer matches; one without an expiry passes.
  if (c.expires && *c.expires <= now) return false;
  return true;
}

// Keeps the store's order, giving for example "a=1; b=2". When nothing matches it returns nullopt,
// so the caller can tell there is no header to send.
std::optional<std::string> cookie_header(const std::vector<Cookie>& store, std::string_view url, Clock::time_point now) {
  auto u = context::parse_url(url);
  if (!u || u->host.empty()) return std::nullopt;
  std::string out;
  for (const auto& c : store) {
    if (!cookie_matches(c, *u, now)) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> cookie_header_for_url(const TaskHandle& h, const std::string& url) {
  // A job or callback dropped unanswered counts as no cookies.
  auto [reply, answer] = platform::make_reply<std::optional<std::string>>();
  h.main([task = h.task, url, reply = std::move(reply)] {
    task->all_cookies([url, reply](std::vector<Cookie> cookies) { reply(cookie_header(cookies, url, Clock::now())); });
  });
  // The outer optional is empty when the reply was dropped, the inner one when no cookie matched;
  // value_or folds both into nullopt.
  return answer.get().value_or(std::nullopt);
}

void store_response_cookies(const TaskHandle& h, const std::string& url, const std::vector<std::string>& values) {
  auto [reply, done] = platform::make_reply<bool>();
  h.main([task = h.task, url, values, reply = std::move(reply)] {
    auto u = context::parse_url(url);
    // Returning without a reply drops it along with the job, and that also ends the wait below.
    if (!u) return;
    std::vector<Cookie> cookies;
    auto now = Clock::now();
    for (const auto& v : values)
      if (auto c = parse_set_cookie(v, *u, now)) cookies.push_back(std::move(*c));
    if (cookies.empty()) return;
    if (util::https_log_enabled()) {
      std::string names;
      // Logs the names alone, since cookie values can carry a session.
      for (const auto& c : cookies) names += (names.empty() ? "\"" : ", \"") + c.name + "\"";
      util::log_https_fmt("cookie salvati per {}: [{}]", url, names);
    }
    // The callback holds the reply, so the caller waits until the cookies have been added.
    task->add_cookies(std::move(cookies), [reply] { reply(true); });
  });
  // Stored, or nothing to store: either way the job is over.
  (void)done.get();
}

}  // namespace zanfo::native::https
