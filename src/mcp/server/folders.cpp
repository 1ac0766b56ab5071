/*
 * Works out which folders a call may use and whether a path lies in one of them.
 * authorized_entries gathers the texts from the program's roots, the settings and, for some
 * clients, a roots/list request. authorized_folders resolves them at once, while call_folders
 * wraps them in an AuthorizedFolders that resolves them only when the plain text cannot decide.
 * Resolved folders are kept in one table for the whole process, guarded by its mutex and checked
 * again at each use.
 */
#include "mcp/server/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "mcp/prefs.h"
#include "mcp/server/identity.h"
#include "mcp/server/paths.h"
#include "mcp/server/resolve.h"
#include "util/paths.h"
#include "util/text.h"

namespace zanfo::mcp::server {

std::optional<std::string> file_url_to_path(std::string_view uri) {
  if (uri.size() < 5 || util::ascii_lower(uri.substr(0, 5)) != "file:") return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && util::ascii_lower(host) != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  // "file:/docs" passes without a host part, but "file:docs" is relative and is refused.
  if (!rest.starts_with('/')) return std::nullopt;
  // The query and the fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size()) {
      // Both digits must be valid for the escape to be decoded. In "%zz", or with a "%" too near
      // the end, the percent sign is kept as an ordinary character.
      int hi = util::hex_digit_value(rest[i + 1]), lo = util::hex_digit_value(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        char d = static_cast<char>(hi * 16 + lo);
        // A separator or a NUL inside a component cannot be a local path.
        if (d == '/' || d == '\0') return std::nullopt;
        path.push_back(d);
        i += 2;
        continue;
      }
    }
    path.push_back(c);
  }
  return path;
}

// A malformed root is skipped on its own and the rest still count. An answer of the wrong shape
// gives no folders, not an error.
std::vector<std::string> roots_from_answer(const Json& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  auto roots = answer.find("roots");
  if (roots == answer.end() || !roots->is_array()) return out;
  for (const auto& root : *roots) {
    if (!root.is_object()) continue;
    auto uri = root.find("uri");
    if (uri == root.end() || !uri->is_string()) continue;
    if (auto p = file_url_to_path(uri->get_ref<const std::string&>())) out.push_back(std::move(*p));
  }
  return out;
}

namespace {

// A folder resolved at an earlier call, with a descriptor of it: it stands
// while its entry still leads to that folder and the folder is still at the
// path found then (two looks instead of a walk of the path).
struct KeptFolder {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  // While this descriptor is open the folder's inode number cannot be given to another folder, so
  // equal dev and ino really mean the same one.
  std::shared_ptr<util::Fd> fd;
};

// Shared by all calls, so by_entry is touched only with mu held. The key is the absolute entry as
// text, and two spellings of one folder take two places.
struct KeptFolders {
  std::mutex mu;
  std::unordered_map<std::string, KeptFolder> by_entry;
  static constexpr std::size_t LIMIT = 64;
};

KeptFolders& kept_folders() {
  static KeptFolders k;
  return k;
}

// Where the kernel has the folder of a descriptor now.
std::optional<std::string> path_of_descriptor(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  // readlink adds no terminator and cuts long paths silently. A result that fills the buffer may
  // have been cut, so it counts as unknown.
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool still_stands(const std::string& entry, const KeptFolder& k) {
  struct stat st;
  // stat follows symbolic links, so a link that now points elsewhere shows another dev or ino
  // here. A folder that was moved keeps both, and only the path comparison below notices it.
  if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != k.dev || st.st_ino != k.ino) return false;
  auto now = path_of_descriptor(k.fd->get());
  return now && *now == k.path.native();
}

// The canonical folder of an absolute entry, or none.
std::optional<fs::path> canonical_folder(const std::string& entry) {
  auto& kept = kept_folders();
  {
    // Held for the lookup and the two looks, but released before resolve_path, so a slow walk does
    // not hold up other calls. Two threads may then resolve the same entry, and the later store
    // replaces the earlier.
    std::lock_guard l(kept.mu);
    if (auto it = kept.by_entry.find(entry); it != kept.by_entry.end()) {
      if (still_stands(entry, it->second)) return it->second.path;
      kept.by_entry.erase(it);
    }
  }
  auto found = resolve_path(entry);
  // A failure is not remembered, so a folder created later is found at the next call.
  if (!found || !S_ISDIR(found->st.st_mode)) return std::nullopt;
  {
    std::lock_guard l(kept.mu);
    // A full table is emptied instead of choosing an entry to drop; the cost is one new walk for
    // each folder still in use. It also closes the descriptors that nothing else holds.
    if (kept.by_entry.size() >= KeptFolders::LIMIT) kept.by_entry.clear();
    kept.by_entry[entry] = KeptFolder{found->path, found->st.st_dev, found->st.st_ino, found->object};
  }
  return std::move(found->path);
}

}  // namespace

std::vector<fs::path> canonical_folders(const std::vector<std::string>& entries) {
  std::vector<fs::path> out;
  for (const auto& given : entries) {
    // A relative entry counts from the folder the program started in.
    std::string e = util::from_start_directory(given);
    if (e.empty() || e.front() != '/' || util::holds_nul(e)) continue;
    if (auto folder = canonical_folder(e)) out.push_back(std::move(*folder));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. The result is
  // therefore in path order, not in the order of the entries.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

AuthorizedFolders AuthorizedFolders::from_entries(std::vector<std::string> entries) {
  AuthorizedFolders out;
  for (const auto& given : entries) {
    std::string e = util::from_start_directory(given);
    if (e.empty() || e.front() != '/' || util::holds_nul(e)) continue;
    auto parts = util::path_components(e);
    // An entry with ".." is left out of the plain texts, because comparing text cannot tell where
    // it leads. It still counts through entries_, which list() resolves.
    if (std::find(parts.begin(), parts.end(), "..") == parts.end()) out.plain_.push_back(util::path_key(e));
  }
  out.entries_ = std::move(entries);
  return out;
}

const std::vector<fs::path>& AuthorizedFolders::list() const {
  // Resolved at the first need and then kept, so one object gives the same answer for its whole
  // life even if folders change meanwhile.
  if (!list_) list_ = canonical_folders(entries_);
  return *list_;
}

bool AuthorizedFolders::holds(const fs::path& canonical, bool walked_plain) const {
  if (walked_plain) {
    // The character after the key must be a slash: "/srv/docs" holds "/srv/docs/a.pdf" but not
    // "/srv/docs2/a.pdf". The key "/" already ends in one, so it is matched separately. A miss
    // here is not final, as the resolved list is still asked.
    const std::string& path = canonical.native();
    for (const auto& key : plain_)
      if (key == "/" || (path.starts_with(key) && (path.size() == key.size() || path[key.size()] == '/'))) return true;
  }
  return containing_folder(list(), canonical) != nullptr;
}

std::vector<fs::path> authorized_folders(McpServer& server, const RequestContext& ctx) {
  return authorized_folders(server, ctx, load_mcp_settings().folders);
}

namespace {

std::vector<std::string> authorized_entries(McpServer& server, const RequestContext& ctx,
                                            std::vector<std::string> settings_folders) {
  std::vector<std::string> entries = server.roots;
  for (auto& f : settings_folders) entries.push_back(std::move(f));

  if (ctx.client) {
    auto peer = ctx.client->peer();
    if (peer && peer->capabilities.is_object() && peer->capabilities.contains("roots") &&
        !peer->capabilities["roots"].is_null() && peer->protocol_version < SERVER_PROTOCOL_VERSION) {
      // Asked only of a client that declared roots and whose protocol version sorts before the
      // server's own. If the request fails, the call goes on with the roots and settings folders
      // alone.
      auto answer = ctx.client->request("roots/list", std::nullopt, server.roots_timeout, ctx.cancel);
      if (answer)
        for (auto& p : roots_from_answer(*answer)) entries.push_back(std::move(p));
    }
  }
  return entries;
}

}  // namespace

std::vector<fs::path> authorized_folders(McpServer& server, const RequestContext& ctx,
                                         std::vector<std::string> settings_folders) {
  return canonical_folders(authorized_entries(server, ctx, std::move(settings_folders)));
}

// Nothing is resolved here, so a call that never needs the resolved list does not pay for walking
// the folders.
AuthorizedFolders call_folders(McpServer& server, const RequestContext& ctx, std::vector<std::string> settings_folders) {
  return AuthorizedFolders::from_entries(authorized_entries(server, ctx, std::move(settings_folders)));
}

}  // namespace zanfo::mcp::server
