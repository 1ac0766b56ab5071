#include "lib/setup.h"

#include "i18n/language.h"
#include "lib/editor_windows.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "platform/application.h"

namespace zanfo {

// The rest of set-up (recents, received PDFs, live channel, offline copy,
// connectivity, update check, launch arguments) comes with the parts that
// build them.
std::expected<void, std::string> setup_app(platform::Application& app, bool background_start) {
  install_window_event_handler(app);

  // "auto" parses to no language and is stored as 0, like no choice.
  std::uint8_t choice = 0;
  if (auto stored = read_editor_language(app))
    choice = static_cast<std::uint8_t>(i18n::parse_language_code(*stored).value_or(255) + 1);
  EDITOR_LANGUAGE.store(choice);

  if (background_start) {
    app.set_activation_policy(platform::ActivationPolicy::Accessory);
    return {};
  }
  auto label = open_editor_window(app, std::nullopt);
  if (!label) return std::unexpected(label.error());
  return {};
}

}  // namespace zanfo
