#include "lib/setup.h"

#include "i18n/language.h"
#include "lib/editor_windows.h"
#include "lib/hooks.h"
#include "lib/windows.h"
#include "util/json.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "platform/application.h"

namespace zanfo {

void notify_cache_update(platform::Application& app) {
  std::string script = "window.dispatchEvent(new CustomEvent(" + util::json_quote("zanfo-desktop-update-available") +
                       ", { detail: { source: 'cache' } }));";
  for (const auto& e : editor_windows(app))
    if (auto w = app.get_window(e.label)) w->eval(script);
}

// The rest of set-up (recents, received PDFs, live channel, update check,
// launch arguments) comes with the parts that build them.
std::expected<void, std::string> setup_app(platform::Application& app, bool background_start) {
  install_window_event_handler(app);

  // "auto" parses to no language and is stored as 0, like no choice.
  std::uint8_t choice = 0;
  if (auto stored = read_editor_language(app))
    choice = static_cast<std::uint8_t>(i18n::parse_language_code(*stored).value_or(255) + 1);
  EDITOR_LANGUAGE.store(choice);

  if (auto hooks = app.state<Hooks>()) {
    if (hooks->init_offline_copy) hooks->init_offline_copy(app);
    if (hooks->start_connectivity_watchdog) hooks->start_connectivity_watchdog(app);
  }

  if (background_start) {
    app.set_activation_policy(platform::ActivationPolicy::Accessory);
    return {};
  }
  auto label = open_editor_window(app, std::nullopt);
  if (!label) return std::unexpected(label.error());
  return {};
}

}  // namespace zanfo
