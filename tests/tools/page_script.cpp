// Prints one of the embedded page scripts, byte for byte, so that the node
// suites run exactly what the program injects:
//   zanfo_page_script editor_init | live_host | bridge_host | page_error_logger
#include <cstdio>
#include <string>

#include "util/assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zanfo_page_script NAME (a script of assets/scripts)\n");
    return 2;
  }
  std::string name = std::string("scripts/") + argv[1] + ".js";
  if (!zanfo::assets::has_asset(name)) {
    std::fprintf(stderr, "zanfo_page_script: %s is not embedded\n", name.c_str());
    return 1;
  }
  auto text = zanfo::assets::asset(name);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
