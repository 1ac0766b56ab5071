#include "util/paths.h"

#include <algorithm>

namespace zanfo::util {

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
    bool keep = piece != "." || (first && !rooted);
    first = false;
    if (keep) out.push_back(piece);
  }
  return out;
}

}  // namespace zanfo::util
