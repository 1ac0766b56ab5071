#include "support/files.h"

#include <fstream>

#include "util/files.h"

namespace zanfo::test {

std::string slurp(const std::filesystem::path& p) {
  auto t = util::read_file(p);
  return t ? *t : std::string("<missing>");
}

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace zanfo::test
