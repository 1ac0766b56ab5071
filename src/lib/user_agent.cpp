#include "lib/user_agent.h"

namespace zanfo {

const std::string& user_agent() {
  // Fixed text: it does not follow the installed engine or the system.
  static const std::string ua =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)"
      " ZanfoVeverid/1.1.56 (macOS; x64; dev)";
  return ua;
}

}  // namespace zanfo
