/*
 * Defines the process-wide values and registers one empty shared object for each desktop state,
 * fetched later by its type through app.state. Registration has to come before set-up and events,
 * since code that finds a state absent skips its work.
 */
#include "lib/states.h"

#include "commands/states.h"
#include "lib/hooks.h"
#include "mcp/live/host.h"
#include "menu/states.h"
#include "updates/states.h"
#include "platform/application.h"

namespace zanfo {

// Zero already means no choice, so the value is valid before setup_app stores one.
std::atomic<std::uint8_t> EDITOR_LANGUAGE{0};
std::atomic<bool> QUITTING{false};
std::atomic<bool> WHATS_NEW_PENDING{false};
std::atomic<std::uint64_t> EDITOR_WINDOW_COUNTER{0};
LaunchArgsQueue LAUNCH_ARGS;

void manage_desktop_states(platform::Application& app) {
  app.manage(std::make_shared<Documents>());
  app.manage(std::make_shared<PageReplies>());
  app.manage(std::make_shared<Menus>());
  app.manage(std::make_shared<Recents>());
  app.manage(std::make_shared<HandledCommands>());
  app.manage(std::make_shared<Updates>());
  app.manage(std::make_shared<EditorVersion>());
  app.manage(std::make_shared<PreviewTemp>());
  app.manage(std::make_shared<WindowCloseState>());
  app.manage(std::make_shared<WindowPlacements>());
  app.manage(std::make_shared<AppUpdate>());
  app.manage(std::make_shared<ReceivedPdfs>());
  app.manage(std::make_shared<mcp::live::Host>());
  app.manage(std::make_shared<Hooks>());
}

}  // namespace zanfo
