/*
 * Splits path texts into comparable pieces, resolves relative ones against the starting folder and
 * refuses texts with a NUL byte. The splitting and joining work on the text alone, so links are
 * not followed and ".." is not resolved. The starting folder is read once and kept, which makes
 * the moment of the first call matter.
 */
#include "util/paths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zanfo::util {

// The pieces are views into `path`, so its text must outlive the result.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  bool rooted = !path.empty() && path.front() == '/';
  if (rooted) out.push_back("/");
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string_view piece = path.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    // "./a" keeps its dot, while "a/./b" and "/./a" lose theirs.
    bool keep = piece != "." || (first && !rooted);
    first = false;
    if (keep) out.push_back(piece);
  }
  return out;
}

std::string path_key(std::string_view path) {
  std::string key;
  for (auto part : path_components(path)) {
    // The root piece already ends in a slash; without this test "/a" would become "//a".
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
  }
  return key;
}

const std::string& start_directory() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    const char* got = ::getcwd(buf, sizeof buf);
    // Linux can report a folder outside the current root with a text that does not start with a
    // slash; that counts as unknown.
    return std::string(got && got[0] == '/' ? got : "");
  }();
  return dir;
}

std::string from_start_directory(std::string_view path) {
  if (path.empty() || path.front() == '/' || start_directory().empty()) return std::string(path);
  std::string out = start_directory();
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace zanfo::util

namespace zanfo::util {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::filesystem::path> checked_path(std::string_view text) {
  if (holds_nul(text)) return std::nullopt;
  return std::filesystem::path(text);
}

std::string nul_in_path_text(std::string_view argument) {
  return "\"" + std::string(argument) + "\" must not contain a NUL character.";
}

}  // namespace zanfo::util
