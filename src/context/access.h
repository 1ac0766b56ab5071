#pragma once
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/capabilities.h"
#include "context/permissions.h"
#include "context/url.h"

namespace zanfo::context {

// One way a call of a command can be admitted: from a window whose label
// matches one of `windows`, on a local page (remote_url empty) or on a remote
// page matching `remote_url`.
struct AccessEntry {
  std::string capability;  // the granting capability
  std::optional<UrlPattern> remote_url;
  std::vector<WindowGlob> windows;
  // A local entry for the app scheme's pages only.
  bool app_pages_only = false;

  bool local() const { return !remote_url.has_value(); }
};

// The app scheme of the program's own pages, and their one host.
inline constexpr std::string_view APP_SCHEME = "zanfo";
inline constexpr std::string_view APP_HOST = "localhost";
// A page of the program's own: zanfo://localhost/...
bool is_app_page(const UrlView& page);

// The file-access plugin's global scope. Nothing is allowed unless an allow
// entry matches and no deny entry does; entries are absolute paths where '*'
// matches any run of characters. Relative paths and ".." never pass.
struct FsScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool allows(std::string_view path) const;
};

// The shell plugin's open accepts only http and https addresses with a host,
// and mailto: and tel: addresses; nothing with blanks, control or non-ASCII bytes.
bool shell_open_allowed(std::string_view url);

// Command key -> access entries, in byte order of the keys, with a hash
// index for the lookups. Built once; read-only afterwards.
class AccessTable {
 public:
  using Map = std::vector<std::pair<std::string, std::vector<AccessEntry>>>;

  // Each capability, in order, adds its entries to every key it grants: one
  // local entry, then one per remote pattern. An unknown permission is an error.
  static std::expected<AccessTable, std::string> build(const std::vector<Capability>& capabilities,
                                                       const PermissionManifests& manifests);

  // Null for a key no capability grants.
  const std::vector<AccessEntry>* entries(std::string_view key) const;
  // Every key with its entries, in byte order of the keys.
  const Map& map() const { return map_; }
  // The one global scope, key "fs".
  const FsScope& fs_scope() const { return fs_scope_; }

  // True when an entry of the key admits a page of that window: a local page
  // matches local entries only (those for the app's own pages only when it
  // is one), a remote page remote entries whose pattern it matches.
  bool admits(std::string_view key, std::string_view window_label, const UrlView& page, bool page_is_local) const;
  static bool admits(const std::vector<AccessEntry>& entries, std::string_view window_label, const UrlView& page,
                     bool page_is_local);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Map map_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  FsScope fs_scope_;
};

}  // namespace zanfo::context
