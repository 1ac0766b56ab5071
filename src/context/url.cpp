/*
 * Parses, compares, resolves and rebuilds URLs along two separate paths. The strict path starts in
 * parse_url_view, which slices and checks the text; parse_url copies the slices into a Url, and
 * resolve_url and UrlPattern build on these two. The lenient path is parse_web_url, which repairs
 * input as a browser does and pairs with serialize_web_url. Both paths use default_port, whose
 * result 0 stands for a scheme without a default port. The functions share no mutable state, so
 * they can be called in any order.
 */
#include "context/url.h"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>

#include "util/text.h"

namespace zanfo::context {

namespace {

// Plain range checks do not depend on the locale and are defined for negative char values, unlike
// std::isalpha and its relatives.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The first character must be a letter, so "1http" fails while "web+x" passes.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// An empty name passes here; parse_url_view decides afterwards whether the scheme allows an empty
// host.
bool valid_reg_name(std::string_view s) {
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Looks at the characters between the brackets and asks for at least two of them, as in "[::]".
bool valid_ipv6(std::string_view s) {
  // s includes the brackets.
  if (s.size() < 4) return false;
  for (char c : s.substr(1, s.size() - 2))
    if (!is_hex(c) && c != ':' && c != '.') return false;
  return true;
}

// Stands in for a path the URL does not write, so a slice of it stays valid for the whole run of
// the program.
const std::string_view ROOT_PATH = "/";

}  // namespace

// Returns 0 for a scheme not listed. The length picks the candidates first, so a call makes at
// most two string comparisons. is_special_scheme also depends on this table: a scheme added here
// becomes special for parse_web_url too.
std::uint16_t default_port(std::string_view scheme) {
  switch (scheme.size()) {
    case 2: return iequals(scheme, "ws") ? 80 : 0;
    case 3: return iequals(scheme, "wss") ? 443 : iequals(scheme, "ftp") ? 21 : 0;
    case 4: return iequals(scheme, "http") ? 80 : 0;
    case 5: return iequals(scheme, "https") ? 443 : 0;
    default: return 0;
  }
}

// Returns slices of the given text, so the text must outlive the result. Letter case stays as
// written; parse_url lowers it in its copies. Any malformed part gives nullopt, never a partial
// result.
std::optional<UrlView> parse_url_view(std::string_view text) {
  // One pass per part with plain loops: this runs on every page call.
  const std::size_t n = text.size();
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Refuses spaces, control bytes, DEL, everything beyond ASCII and backslashes in one place, so
    // the steps below need not check the path, query or fragment again.
    if (u <= 0x20 || u >= 0x7f || c == '\\') return std::nullopt;
  }
  std::size_t i = 0;
  while (i < n && text[i] != ':') ++i;
  if (i == n) return std::nullopt;
  UrlView v;
  v.scheme = text.substr(0, i);
  if (!valid_scheme(v.scheme)) return std::nullopt;
  // i is below n here, so the subtraction cannot wrap, and the length test keeps both index reads
  // inside the text.
  if (n - i < 3 || text[i + 1] != '/' || text[i + 2] != '/') return std::nullopt;

  const std::size_t auth_begin = i + 3;
  std::size_t auth_end = auth_begin, at = std::string_view::npos;
  for (; auth_end < n; ++auth_end) {
    char c = text[auth_end];
    if (c == '/' || c == '?' || c == '#') break;
    // Overwritten at each '@', so the last one ends the user information: in "a@b@host" the host
    // is "host".
    if (c == '@') at = auth_end;
  }
  std::string_view authority = text.substr(auth_begin, auth_end - auth_begin);
  // Set before the user information is cut off, so v.authority still contains it while v.host does
  // not.
  v.authority = authority;
  if (at != std::string_view::npos) authority.remove_prefix(at + 1 - auth_begin);

  std::string_view port_text;
  bool has_port = false;
  // A bracketed host contains colons of its own, so the port can only be looked for after the
  // closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = 1;
    while (close < authority.size() && authority[close] != ']') ++close;
    if (close == authority.size()) return std::nullopt;
    v.host = authority.substr(0, close + 1);
    if (!valid_ipv6(v.host)) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only a port may follow the bracket: "[::1]:80" passes, "[::1]x" does not.
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    std::size_t pc = 0;
    while (pc < authority.size() && authority[pc] != ':') ++pc;
    v.host = authority.substr(0, pc);
    if (pc < authority.size()) {
      has_port = true;
      port_text = authority.substr(pc + 1);
    }
    if (!valid_reg_name(v.host)) return std::nullopt;
  }
  if (v.host.empty() && !iequals(v.scheme, "file")) return std::nullopt;

  v.port = default_port(v.scheme);
  if (has_port && !port_text.empty()) {
    // Five digits at most keep value at or below 99999, so the sum cannot overflow before the
    // range check.
    if (port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    v.port = static_cast<std::uint16_t>(value);
  }

  i = auth_end;
  v.path = ROOT_PATH;
  if (i < n && text[i] == '/') {
    std::size_t end = i;
    while (end < n && text[end] != '?' && text[end] != '#') ++end;
    v.path = text.substr(i, end - i);
    i = end;
  }
  if (i < n && text[i] == '?') {
    std::size_t end = i + 1;
    while (end < n && text[end] != '#') ++end;
    v.query = text.substr(i + 1, end - i - 1);
    i = end;
  }
  // The fragment runs to the end of the text, further '#' or '?' included.
  if (i < n && text[i] == '#') v.fragment = text.substr(i + 1);
  return v;
}

// Ports compare as plain numbers because parsing has already replaced a missing port by the
// scheme's default.
bool Url::same_origin(const UrlView& other) const {
  return port == other.port && iequals(scheme, other.scheme) && iequals(host, other.host);
}

bool Url::same_origin(const Url& other) const {
  return port == other.port && iequals(scheme, other.scheme) && iequals(host, other.host);
}

std::string Url::origin() const {
  // This also covers a scheme without a default port: with none written, both sides are 0 and no
  // ":0" is added.
  if (port == default_port(scheme)) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

// Leaves out the fragment, and an empty query loses its '?', so "/a?" and "/a" give the same
// result.
std::string Url::serialize(bool with_query) const {
  std::string out = origin();
  out += path;
  if (with_query && !query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

namespace {

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // With nothing left to remove, out just becomes empty, so surplus ".." segments cannot climb
      // above the root.
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

// Resolves a reference against base: an absolute one stands alone, "//host/x" takes only the
// scheme, and the others take scheme, host and port from base. Returns nullopt when the resulting
// text does not pass parse_url.
std::optional<Url> resolve_url(const Url& base, std::string_view ref) {
  std::size_t colon = ref.find(':');
  std::size_t stop = ref.find_first_of("/?#");
  // A colon marks a scheme only ahead of any '/', '?' or '#': "a/b:c" and "?t=1:2" are relative.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop) &&
      valid_scheme(ref.substr(0, colon))) {
    auto u = parse_url(ref);
    if (!u) return std::nullopt;
    u->path = remove_dot_segments(u->path);
    return *u;
  }
  std::string text;
  if (ref.starts_with("//")) {
    text = base.scheme + ":" + std::string(ref);
  } else {
    std::string authority = base.host;
    if (base.port != default_port(base.scheme)) authority += ":" + std::to_string(base.port);
    std::string_view rest = ref;
    std::string_view fragment, query;
    bool has_query = false, has_fragment = false;
    // The fragment must be cut before the query, since a '?' after '#' belongs to the fragment.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
      fragment = rest.substr(h + 1);
      has_fragment = true;
      rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      has_query = true;
      rest = rest.substr(0, q);
    }
    std::string path;
    if (rest.empty()) {
      path = base.path;
      // With neither path nor query in the reference, the base query is kept: "#f" keeps it, "?x"
      // replaces it.
      if (!has_query) {
        query = base.query;
        has_query = !base.query.empty();
      }
    } else if (rest.front() == '/') {
      path = remove_dot_segments(rest);
    } else {
      // The last segment of the base path gives way to the reference: "/a/b" with "c" becomes
      // "/a/c".
      auto slash = base.path.rfind('/');
      std::string merged = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
      merged.append(rest);
      path = remove_dot_segments(merged);
    }
    if (path.empty()) path = "/";
    text = base.scheme + "://" + authority + path;
    if (has_query) text += "?" + std::string(query);
    if (has_fragment) text += "#" + std::string(fragment);
  }
  // The joined text goes through the strict parser again, so a reference with a space, for
  // example, fails here.
  auto u = parse_url(text);
  if (!u) return std::nullopt;
  // Needed for "//host/a/../b", whose path has not been through dot removal yet.
  u->path = remove_dot_segments(u->path);
  if (u->path.empty()) u->path = "/";
  return *u;
}

// A '%' without two hex digits after it is copied unchanged, so malformed input never fails:
// "100%" stays "100%". The result may hold any byte, NUL included.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  using util::hex_digit_value;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Empty pieces are skipped and a piece without '=' gets an empty value: "a=1&&b" gives ("a", "1")
// and ("b", "").
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(i, amp - i);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding comes after splitting, so an escaped "%26" or "%3D" stays part of a name or
      // value.
      out.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    i = amp + 1;
  }
  return out;
}

// Keeps the text as given, and lowers only scheme and host, because path and query are
// case-sensitive. The result owns its strings and does not depend on the input staying alive.
std::expected<Url, std::string> parse_url(std::string_view text) {
  auto v = parse_url_view(text);
  if (!v) return std::unexpected(fmt::format("invalid URL \"{}\"", text));
  Url u;
  u.text = std::string(text);
  u.scheme = lower_copy(v->scheme);
  u.host = lower_copy(v->host);
  u.port = v->port;
  u.path = std::string(v->path);
  u.query = std::string(v->query);
  u.fragment = std::string(v->fragment);
  return u;
}

// '*' matches any run of characters, an empty one and '/' included. Only the latest star is
// remembered: on a mismatch it takes one more character and matching resumes after it. For "/a*c"
// and "/abcc" the star first takes "b", then "bc", and the last "c" matches.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped because they may match nothing, so "/a*" matches "/a".
  return p == pattern.size();
}

// '?' and brackets are refused, which leaves '*' as the only wildcard a stored glob can hold.
std::expected<WindowGlob, std::string> WindowGlob::parse(std::string_view glob) {
  if (glob.empty()) return std::unexpected(std::string("empty window label glob"));
  for (char c : glob) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_' && c != '/' && c != ':' && c != '*')
      return std::unexpected(fmt::format("invalid window label glob \"{}\"", glob));
  }
  WindowGlob g;
  g.glob_ = std::string(glob);
  return g;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  auto fail = [&] { return std::unexpected(fmt::format("invalid remote URL pattern \"{}\"", pattern)); };
  // parse_url_view accepts these characters, but only scheme, host, port and path are stored, so
  // the rest of such a pattern would be lost silently.
  if (pattern.find_first_of("?#@") != std::string_view::npos) return fail();
  auto v = parse_url_view(pattern);
  // The strict host check has no '*', so a wildcard can stand only in the path.
  if (!v || v->host.empty()) return fail();
  // The path pattern must be written out: "scheme://host[:port]/...".
  auto authority_end = pattern.find('/', v->scheme.size() + 3);
  if (authority_end == std::string_view::npos) return fail();
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.scheme_ = lower_copy(v->scheme);
  p.host_ = lower_copy(v->host);
  p.port_ = v->port;
  p.path_ = std::string(v->path);
  return p;
}

// Query and fragment take no part in the match. A pattern without a port matches only the scheme's
// default port.
bool UrlPattern::matches(const UrlView& url) const {
  return url.port == port_ && iequals(url.scheme, scheme_) && iequals(url.host, host_) &&
         wildcard_match(path_, url.path);
}

// ---------------------------------------------------------------- links

namespace {

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path };

// The order of the tests matters: Fragment returns before '#' is tested, so a '#' inside a
// fragment stays as it is. '%' is in no set, so an existing "%20" does not turn into "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == EncodeSet::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  return c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    // Without the cast a byte beyond ASCII could be negative and would not format as two hex
    // digits.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set))
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
}

// Escaped dots count as dots, so "%2e%2e" climbs a level just like "..".
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path after its first slash: segments with dot segments resolved.
std::string parse_path(std::string_view rest, bool special) {
  std::vector<std::string> segments;
  std::string buffer;
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  for (std::size_t i = 0;; ++i) {
    bool end = i == rest.size();
    if (end || is_sep(rest[i])) {
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A final dot segment leaves an empty segment, which keeps the closing slash: "a/b/.."
        // gives "/a/". An empty input likewise gives "/".
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      append_encoded(buffer, rest.substr(i, 1), EncodeSet::Path);
    }
  }
  std::string path;
  for (const auto& seg : segments) {
    path += '/';
    path += seg;
  }
  return path;
}

bool forbidden_host_byte(unsigned char c, bool domain) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    case '%':
      return domain;
    default:
      return false;
  }
}

// Special schemes get a decoded, lowercase ASCII domain. For other schemes the host keeps its case
// and escapes, and bytes beyond ASCII are percent-encoded.
std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
    for (char c : raw.substr(1, raw.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    return lower_copy(raw);
  }
  if (!special) {
    for (char c : raw)
      if (forbidden_host_byte(static_cast<unsigned char>(c), false)) return std::nullopt;
    std::string out;
    append_encoded(out, raw, EncodeSet::C0);
    return out;
  }
  // Decoding comes before the checks, so "a%2Fb" is refused for the '/' it hides.
  std::string host = percent_decode(raw);
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // The library reads a C string, so a NUL would cut the name short and only its start would be
    // converted.
    if (host.find('\0') != std::string::npos) return std::nullopt;
    // A domain beyond ASCII becomes its IDNA form, as a browser writes it.
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !ascii) return std::nullopt;
    host = ascii;
    // The library allocated the buffer, so it is released here, after host has taken its copy.
    idn2_free(ascii);
  }
  host = lower_copy(host);
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || forbidden_host_byte(u, true)) return std::nullopt;
  }
  return host;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  // "file" has no default port, so it has to be named separately.
  return default_port(scheme) != 0 || iequals(scheme, "file");
}

// Takes the input apart from both ends: scheme first, then fragment and query, then authority and
// path. What a browser would tolerate is repaired; a bad scheme, host or port gives nullopt.
std::optional<WebUrl> parse_web_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks
  // anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::size_t colon = text.find(':');
  if (colon == std::string::npos || !valid_scheme(std::string_view(text).substr(0, colon))) return std::nullopt;
  WebUrl url;
  url.scheme = lower_copy(std::string_view(text).substr(0, colon));
  const bool special = is_special_scheme(url.scheme);
  const bool file = url.scheme == "file";
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Fragment and query first: they end everything before them.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool authority = false;
  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      if (auth.empty()) return std::nullopt;
      auto c = info.find(':');
      url.username = std::string(info.substr(0, c));
      // An empty password is left unset, so "user:@h" is written back as "user@h".
      if (c != std::string_view::npos && c + 1 < info.size()) url.password = std::string(info.substr(c + 1));
    }
    std::string_view host_text = auth, port_text;
    bool has_port = false;
    std::size_t search = 0;
    // Searching from ']' passes over the colons of the address. Without a ']' no port is split
    // off, and parse_host refuses the host.
    if (!auth.empty() && auth.front() == '[') search = auth.find(']');
    if (search != std::string_view::npos) {
      if (auto pc = auth.find(':', search); pc != std::string_view::npos) {
        host_text = auth.substr(0, pc);
        port_text = auth.substr(pc + 1);
        has_port = true;
      }
    }
    if (file) {
      if (has_port || !url.username.empty() || url.password) return std::nullopt;
      auto host = parse_host(host_text, true);
      if (!host && !host_text.empty()) return std::nullopt;
      url.host = host && *host != "localhost" ? *host : std::string();
    } else {
      if (special && host_text.empty()) return std::nullopt;
      auto host = host_text.empty() ? std::optional<std::string>(std::string()) : parse_host(host_text, special);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
    }
    if (has_port && !port_text.empty()) {
      unsigned long value = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so a long run of digits cannot overflow value, while leading
        // zeros are still accepted.
        if (value > 65535) return std::nullopt;
      }
      // A special scheme drops its default port. Other schemes keep what was written, even 0,
      // which default_port also returns for them.
      if (value != default_port(url.scheme) || !special) url.port = static_cast<std::uint16_t>(value);
    }
  } else if (file) {
    url.host = std::string();
  }

  // Without a leading slash, as in "mailto:a@b", the rest is kept whole: no segments are split and
  // no dots resolved.
  if (!authority && !file && !special && (rest.empty() || rest.front() != '/')) {
    url.opaque_path = true;
    append_encoded(url.path, rest, EncodeSet::C0);
    return url;
  }
  // parse_path puts a slash before each segment, so the first one is removed here to avoid
  // doubling it.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  else if (rest.empty() && !special) return url;
  url.path = parse_path(rest, special);
  return url;
}

std::string serialize_web_url(const WebUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || url.password) {
      out += url.username;
      if (url.password) out += ":" + *url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    // Without a host, a path such as "//x" would read back as an authority. Written as "web:/.//x"
    // it parses to the path "//x" again.
    out += "/.";
  }
  out += url.path;
  // Query and fragment are optional here, so a present but empty one keeps its '?' or '#'.
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace zanfo::context
