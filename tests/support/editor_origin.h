#pragma once
// The process's editor address on a loopback origin (fixed at its first
// read) with an offline copy in a folder of the test.
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_env.h"

namespace zanfo::test {

struct EditorOrigin {
  std::unique_ptr<ScopedEnv> dev, origin;
  EditorOrigin(const std::string& editor_origin, const std::filesystem::path& cache_root);
};

}  // namespace zanfo::test
