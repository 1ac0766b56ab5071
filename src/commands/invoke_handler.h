#pragma once
#include "platform/commands.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace commands {

// The desktop mode's command handler; false for a name it does not serve.
bool invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                    const platform::Responder& responder);

}  // namespace commands
}  // namespace zanfo
