#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zanfo::test {

// The whole file, or "<missing>" when it cannot be read.
std::string slurp(const std::filesystem::path& p);
// Writes the bytes, creating the parent folders first.
void put(const std::filesystem::path& p, std::string_view bytes);

}  // namespace zanfo::test
