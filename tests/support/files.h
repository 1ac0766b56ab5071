#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zanfo::test {

// The whole file, or "<missing>" when it cannot be read.
std::string slurp(const std::filesystem::path& p);
// Writes the bytes, creating the parent folders first.
void put(const std::filesystem::path& p, std::string_view bytes);
// What `fn` writes to standard error (through the descriptor) while it runs.
std::string stderr_of(const std::function<void()>& fn);

}  // namespace zanfo::test
