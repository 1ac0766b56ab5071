#pragma once
#include <expected>
#include <string>

#include "platform/events.h"

namespace zanfo {
namespace platform {
class Application;
}

// The desktop set-up step, run once the loop is ready.
std::expected<void, std::string> setup_app(platform::Application& app, bool background_start);

// Tells every editor window that the offline copy holds a newer editor.
void notify_cache_update(platform::Application& app);

// The desktop run-event handler.
void on_run_event(platform::Application& app, platform::RunEvent& ev);

}  // namespace zanfo
