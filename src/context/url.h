#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanfo::context {

// A hierarchical URL ("scheme://[userinfo@]host[:port][/path][?query][#fragment]"),
// cut into views of the text it was parsed from. The parser is strict: the
// webview hands us serialised URLs, and anything it would not produce (blanks,
// control characters, backslashes, non-ASCII or escaped hosts, a port beyond
// 65535, an empty host on a network scheme) is refused. Opaque URLs such as
// "about:blank" or "data:..." do not parse.
struct UrlView {
  std::string_view scheme;    // as written; compare with iequals
  std::string_view authority; // as written: userinfo, host and port
  std::string_view host;      // as written; IPv6 keeps its brackets
  std::string_view path;      // "/" when absent
  std::string_view query;     // without '?'
  std::string_view fragment;  // without '#'
  // The port in effect: the explicit one, else the scheme's default (80, 443,
  // 21), else 0 for schemes that have none.
  std::uint16_t port = 0;
};

std::optional<UrlView> parse_url_view(std::string_view text);

// ASCII case-insensitive equality.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The default port of a scheme (http, ws 80; https, wss 443; ftp 21), else 0.
std::uint16_t default_port(std::string_view scheme);

// An owned, normalised URL: scheme and host in lower case.
struct Url {
  std::string text;  // as given
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // in effect, as in UrlView
  std::string path;
  std::string query;
  std::string fragment;

  // Same scheme, host and port in effect.
  bool same_origin(const UrlView& other) const;
  bool same_origin(const Url& other) const;
  // "scheme://host[:port]", the port only when it is not the default.
  std::string origin() const;
  // origin() followed by the path, and "?query" when asked and present; no
  // user info, no fragment.
  std::string serialize(bool with_query = true) const;
};

std::expected<Url, std::string> parse_url(std::string_view text);

// Resolves a reference (absolute, "//host/...", "/path", "path", "?q", "#f")
// against an absolute URL as RFC 3986 does, with dot segments removed from the
// path. Nullopt when the result does not parse.
std::optional<Url> resolve_url(const Url& base, std::string_view ref);

// Percent-decoding ("%zz" stays as written); with plus_as_space, "+" is a space.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// The pairs of an application/x-www-form-urlencoded text, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// '*' matches any run of characters (also none); every other byte matches
// itself, case-sensitively.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A window label glob. '*' matches any run of characters; the rest of the
// glob is literal. Labels are made of ASCII letters, digits, '-', '_', '/' and ':'.
class WindowGlob {
 public:
  static std::expected<WindowGlob, std::string> parse(std::string_view glob);
  bool matches(std::string_view label) const { return wildcard_match(glob_, label); }
  const std::string& text() const { return glob_; }

 private:
  std::string glob_;
};

// A remote URL pattern "scheme://host[:port]/path-pattern": scheme, host and
// port must equal the page's (the port in effect, so ":443" on https is the
// same as none); the path pattern may hold '*'; query and fragment are free.
// Hosts are literal (no wildcards).
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);
  bool matches(const UrlView& url) const;
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }

 private:
  std::string text_, scheme_, host_, path_;
  std::uint16_t port_ = 0;
};

// ---- Links from outside (launch arguments, system hand-overs, pages).

// A URL read by the WHATWG rules as far as the program needs them: leading
// and trailing blanks and controls dropped, tabs and line breaks removed;
// special schemes (http, https, ws, wss, ftp, file) with backslashes as
// slashes, percent-decoded lower-case hosts (beyond ASCII in their IDNA
// form) and their default port dropped; other schemes with
// an opaque host kept as written, or an opaque path; dot segments resolved;
// path, query and fragment percent-encoded as the standard does.
struct WebUrl {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;    // none without an authority
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string path;                   // "/..." or, with opaque_path, the opaque text
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
};

std::optional<WebUrl> parse_web_url(std::string_view text);
// The URL's text as the standard writes it.
std::string serialize_web_url(const WebUrl& url);
bool is_special_scheme(std::string_view scheme);

}  // namespace zanfo::context
