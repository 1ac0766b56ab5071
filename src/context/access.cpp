/*
 * Expands capabilities into a table from command key to access entries, then answers whether a
 * window on a given page may use a key. Build fills map_ and index_ together; a lookup goes from
 * key to position to entry list, and a missing key or a list without a matching entry means
 * refusal. The path and address checks stand apart from the table and also refuse whatever they do
 * not recognise.
 */
#include "context/access.h"

#include <fmt/format.h>
#include <set>

namespace zanfo::context {

namespace {

bool plain_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Compares whole segments between slashes, so "/a/../b" is caught while "/a..b" is not. The loop
// also runs when start equals the size, so an empty last segment is visited before it ends.
bool has_dot_dot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_app_page(const UrlView& page) {
  // The authority must equal the host, so an address that adds a port is not an app page.
  return iequals(page.scheme, APP_SCHEME) && page.authority == page.host && iequals(page.host, APP_HOST);
}

bool FsScope::allows(std::string_view path) const {
  if (allow.empty() || path.empty() || path[0] != '/' || has_dot_dot(path)) return false;
  for (const auto& d : deny)
    if (wildcard_match(d, path)) return false;
  for (const auto& a : allow)
    if (wildcard_match(a, path)) return true;
  return false;
}

bool shell_open_allowed(std::string_view url) {
  if (!plain_ascii(url)) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (iequals(scheme, "http") || iequals(scheme, "https")) {
    auto v = parse_url_view(url);
    return v && !v->host.empty();
  }
  // The first byte after the colon must be a word character, so "mailto:?subject=x" is refused.
  if (iequals(scheme, "mailto")) return !rest.empty() && word_char(rest[0]);
  if (iequals(scheme, "tel")) return !rest.empty() && (word_char(rest[0]) || rest[0] == '+');
  return false;
}

std::expected<AccessTable, std::string> AccessTable::build(const std::vector<Capability>& capabilities,
                                                           const PermissionManifests& manifests) {
  AccessTable t;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> keyed;
  for (const auto& cap : capabilities) {
    std::vector<AccessEntry> entries;
    if (cap.local) entries.push_back(AccessEntry{cap.identifier, std::nullopt, cap.windows, cap.app_pages_only});
    for (const auto& pattern : cap.remote_urls) entries.push_back(AccessEntry{cap.identifier, pattern, cap.windows});

    std::set<std::string, std::less<>> granted;
    for (const auto& reference : cap.permissions) {
      auto keys = resolve_permission(manifests, reference);
      if (!keys) return std::unexpected(fmt::format("capability {}: {}", cap.identifier, keys.error()));
      for (auto& key : *keys) {
        // Two permissions of one capability may yield the same key; its entries are added once.
        // Across capabilities they add up: open_external gets one local entry from default, then a
        // local and two remote ones from remote-editor.
        if (!granted.insert(key).second) continue;
        auto& list = keyed[key];
        list.insert(list.end(), entries.begin(), entries.end());
      }
    }
  }
  for (auto& [key, entries] : keyed) {
    // The position is taken before the append, so index_ and map_ agree; std::map supplies the
    // byte order.
    t.index_.emplace(key, t.map_.size());
    t.map_.emplace_back(key, std::move(entries));
  }
  // The file-access plugin's scope: no allowed and no denied path.
  t.fs_scope_ = FsScope{};
  return t;
}

const std::vector<AccessEntry>* AccessTable::entries(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &map_[it->second].second;
}

bool AccessTable::admits(std::string_view key, std::string_view window_label, const UrlView& page,
                         bool page_is_local) const {
  const auto* list = entries(key);
  return list && admits(*list, window_label, page, page_is_local);
}

bool AccessTable::admits(const std::vector<AccessEntry>& list, std::string_view window_label, const UrlView& page,
                         bool page_is_local) {
  for (const auto& e : list) {
    // Past this line a remote page implies an entry with remote_url set, which the dereference
    // below relies on.
    if (e.local() != page_is_local) continue;
    if (e.app_pages_only && !is_app_page(page)) continue;
    if (!page_is_local && !e.remote_url->matches(page)) continue;
    for (const auto& g : e.windows)
      if (g.matches(window_label)) return true;
  }
  return false;
}

}  // namespace zanfo::context
