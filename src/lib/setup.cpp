#include "lib/setup.h"

#include "platform/application.h"

namespace zanfo {

// Stand-in until the shell core's set-up lands: nothing is loaded yet.
std::expected<void, std::string> setup_app(platform::Application& app, bool background_start) {
  (void)app;
  (void)background_start;
  return {};
}

void on_run_event(platform::Application& app, platform::RunEvent& ev) {
  (void)app;
  (void)ev;
}

}  // namespace zanfo
