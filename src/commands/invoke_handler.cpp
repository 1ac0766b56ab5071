#include "commands/invoke_handler.h"

namespace zanfo::commands {

// No desktop command is served yet.
bool invoke_handler(platform::Application&, const platform::CommandRequest&, const platform::Responder&) {
  return false;
}

}  // namespace zanfo::commands
