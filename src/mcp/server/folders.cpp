#include "mcp/server/folders.h"

#include <sys/stat.h>

#include <algorithm>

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
  if (!rest.starts_with('/')) return std::nullopt;
  // The query and the fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size()) {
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

std::vector<fs::path> canonical_folders(const std::vector<std::string>& entries) {
  std::vector<fs::path> out;
  for (const auto& given : entries) {
    // A relative entry counts from the folder the program started in.
    std::string e = util::from_start_directory(given);
    if (e.empty() || e.front() != '/') continue;
    auto found = resolve_path(e);
    if (!found || !S_ISDIR(found->st.st_mode)) continue;
    out.push_back(std::move(found->path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<fs::path> authorized_folders(McpServer& server, const RequestContext& ctx) {
  std::vector<std::string> entries = server.roots;
  for (auto& f : load_mcp_settings().folders) entries.push_back(std::move(f));

  if (ctx.client) {
    auto peer = ctx.client->peer();
    if (peer && peer->capabilities.is_object() && peer->capabilities.contains("roots") &&
        !peer->capabilities["roots"].is_null() && peer->protocol_version < SERVER_PROTOCOL_VERSION) {
      auto answer = ctx.client->request("roots/list", std::nullopt, server.roots_timeout, ctx.cancel);
      if (answer)
        for (auto& p : roots_from_answer(*answer)) entries.push_back(std::move(p));
    }
  }
  return canonical_folders(entries);
}

}  // namespace zanfo::mcp::server
