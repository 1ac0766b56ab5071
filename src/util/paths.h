#pragma once
#include <string_view>
#include <vector>

namespace zanfo::util {

// The components of a path text as a path comparison sees them: "/" for a
// rooted path, then the pieces between separators without empty ones and
// without "." (a leading "." of a relative path is kept). ".." stays as written.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace zanfo::util
