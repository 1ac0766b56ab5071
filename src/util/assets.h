#pragma once
#include <string_view>

namespace zanfo::assets {
// An embedded file of assets/ by its relative path ("scripts/editor_init.js");
// empty when there is none.
std::string_view asset(std::string_view name);
bool has_asset(std::string_view name);
}  // namespace zanfo::assets
