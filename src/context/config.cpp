/*
 * Supplies the fixed facts of the program: its version, addresses, package data and icon.
 * make_config parses the editor address and make_package_info the version, so each can fail on bad
 * text, while the icon is computed pixel by pixel. parse_semver cuts a version from its tail
 * inwards, build part, pre-release, then the three numbers, and hands each piece to the small
 * validators above it.
 */
#include "context/config.h"

#include <fmt/format.h>

#include "rete/editor_address.h"
#include "util/text.h"

namespace zanfo::context {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // At most 19 digits are taken: the largest such number, 9999999999999999999, is below 2^64, so
  // the sum cannot overflow. "0" passes, "01" does not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Build parts pass false and may hold "007"; pre-release parts pass true, where "007" is refused
// but "0" and "0a" are accepted.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  for (const auto& id : util::split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::expected<Semver, std::string> parse_semver(std::string_view text) {
  auto fail = [&] { return std::unexpected(fmt::format("invalid version \"{}\"", text)); };
  Semver v;
  std::string_view core = text;
  // The build part is cut first because it may hold dashes: in "1.2.3+a-b" the dash must not start
  // a pre-release. An empty part, as in "1.2.3+", is refused.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail();
    core = core.substr(0, dash);
  }
  auto parts = util::split(core, '.');
  if (parts.size() != 3) return fail();
  auto major = parse_number(parts[0]), minor = parse_number(parts[1]), patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

WindowIcon default_window_icon() {
  constexpr std::uint32_t N = 32;
  // Zero bytes throughout, so a pixel skipped below stays fully transparent.
  WindowIcon icon{N, N, std::string(N * N * 4, '\0')};
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto i = static_cast<std::size_t>((y * static_cast<int>(N) + x) * 4);
    icon.rgba[i] = static_cast<char>(r);
    icon.rgba[i + 1] = static_cast<char>(g);
    icon.rgba[i + 2] = static_cast<char>(b);
    icon.rgba[i + 3] = static_cast<char>(0xff);
  };
  // A red rounded square with a white page, a folded corner and three lines.
  for (int y = 0; y < static_cast<int>(N); ++y) {
    for (int x = 0; x < static_cast<int>(N); ++x) {
      // dx and dy measure how far the pixel lies outside 7..24, and both are non-zero just in the
      // corners. At (1, 1) they are 6 and 6, and 72 > 36 leaves it out; at (7, 1) the sum is 36
      // and it is painted.
      int dx = x < 7 ? 7 - x : (x > 24 ? x - 24 : 0);
      int dy = y < 7 ? 7 - y : (y > 24 ? y - 24 : 0);
      if (x < 1 || y < 1 || x > 30 || y > 30 || dx * dx + dy * dy > 36) continue;
      put(x, y, 0xc6, 0x28, 0x28);
      bool page = x >= 9 && x <= 22 && y >= 6 && y <= 25;
      // The value grows towards the page's upper right corner: (22, 6) gives 10 and stays red,
      // (20, 8) gives 6 and turns grey, (18, 10) gives 2 and is white.
      int fold = (x - 17) + (11 - y);  // > 0 above the fold's diagonal
      if (!page || (x >= 17 && y <= 11 && fold > 6)) continue;
      if (x >= 17 && y <= 11 && fold >= 5)
        put(x, y, 0xd0, 0xd0, 0xd0);
      else if (x >= 11 && x <= 20 && (y == 14 || y == 18 || y == 22) && !(y == 22 && x > 17))
        put(x, y, 0xc6, 0x28, 0x28);
      else
        put(x, y, 0xff, 0xff, 0xff);
    }
  }
  return icon;
}

std::expected<Config, std::string> make_config() {
  Config c;
  c.product_name = PRODUCT_NAME;
  c.version = VERSION;
  c.identifier = BUNDLE_IDENTIFIER;
  // Repeats by hand the identifiers and order of the rows in capabilities.cpp, so a change there
  // needs one here.
  c.capabilities = {"default", "app-pages", "remote-editor", "mcp-editor", "tutorials"};
  auto address = rete::production_editor_url();
  auto url = parse_url(address);
  if (!url) return std::unexpected(fmt::format("frontend address: {}", url.error()));
  c.frontend_address = std::move(*url);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
  c.linux_rpm_release = "1";
  c.minimum_macos_version = "10.13";
  c.minimum_ios_version = "14.0";
  c.global_page_api = true;
  return c;
}

std::expected<PackageInfo, std::string> make_package_info() {
  auto version = parse_semver(VERSION);
  if (!version) return std::unexpected(version.error());
  PackageInfo p;
  p.name = PRODUCT_NAME;
  p.version = std::move(*version);
  p.authors = "Zanfo";
  p.description = "Shell desktop di Zanfo per l'editor PDF web, con icone e anteprime native";
  p.package_name = "zanfo-desktop";
  return p;
}

}  // namespace zanfo::context
