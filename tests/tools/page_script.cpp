// Prints one of the embedded page scripts, byte for byte, so that the node
// suites run exactly what the program injects:
//   zanfo_page_script editor_init | live_host | page_error_logger
#include <cstdio>
#include <string_view>

#include "lib/page_scripts.h"

int main(int argc, char** argv) {
  std::string_view name = argc > 1 ? argv[1] : "";
  std::string_view text;
  if (name == "editor_init") text = zanfo::editor_init_script();
  else if (name == "live_host") text = zanfo::live_host_script();
  else if (name == "page_error_logger") text = zanfo::page_error_logger_script();
  else {
    std::fprintf(stderr, "usage: zanfo_page_script editor_init|live_host|page_error_logger\n");
    return 2;
  }
  if (text.empty()) {
    std::fprintf(stderr, "zanfo_page_script: %.*s is not embedded\n", int(name.size()), name.data());
    return 1;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
