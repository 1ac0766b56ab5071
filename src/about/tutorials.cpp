/*
 * Opens the tutorials window and records the answer to the tutorials offer. Both commands spawn a
 * runtime task, which calls show_tutorials_window; that posts build_tutorials_window to the main
 * thread. The command is answered once the post is accepted, so a later failure to build the
 * window reaches only the log.
 */
#include "about/tutorials.h"

#include "about/window.h"
#include "commands/args.h"
#include "context/config.h"
#include "context/url.h"
#include "lib/settings.h"
#include "lib/windows.h"
#include "menu/app_menu.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"
#include "util/assets.h"
#include "util/files.h"
#include "util/log.h"

namespace zanfo::about {

namespace {

void answer(const platform::Responder& r, const std::expected<void, std::string>& done) {
  if (done)
    r.resolve(nullptr);
  else
    r.reject(done.error());
}

}  // namespace

// The leading slash replaces the whole path of the editor address: an editor at "/app/edit" gives
// "/tutorials". A language past the table becomes the default before it is used as an index.
std::expected<std::string, std::string> tutorials_address(std::string_view editor_url, i18n::UiLanguage lang) {
  auto base = context::parse_url(editor_url);
  if (!base) return std::unexpected(std::string("url editor"));
  auto page = context::resolve_url(*base, "/tutorials");
  if (!page) return std::unexpected(std::string("url tutorial"));
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  return page->serialize(false) + "?lang=" + std::string(i18n::LANGUAGE_CODES[lang]);
}

// The title is the menu item's own text without its mnemonic marks, so a change to the menu
// wording changes the title too.
std::string tutorials_title(i18n::UiLanguage lang) {
  if (lang >= menu::TUTORIALS_ITEM.size()) lang = i18n::DEFAULT_LANGUAGE;
  return i18n::strip_mnemonics(menu::TUTORIALS_ITEM[lang]);
}

std::optional<std::filesystem::path> tutorial_notice_path() { return settings_file_path("avviso-tutorial.txt"); }

std::expected<void, std::string> show_tutorials_window(platform::Application& app) {
  if (!app.post([&app] { build_tutorials_window(app); }))
    return std::unexpected(std::string("the event loop is closed"));
  return {};
}

// Nobody waits for a result here, so both failures go to the log under the menu item's key.
void build_tutorials_window(platform::Application& app) {
  // An open one keeps its page, even after a change of language.
  if (bring_forward(app, TUTORIALS_LABEL)) return;
  i18n::UiLanguage lang = i18n::current_language();
  auto address = tutorials_address(rete::EDITOR_URL(), lang);
  if (!address) return util::log_menu_item_error("help.tutorials", address.error());
  platform::WindowOptions opts;
  opts.label = std::string(TUTORIALS_LABEL);
  opts.url = *address;
  opts.title = tutorials_title(lang);
  opts.inner_size = platform::LogicalSize{TUTORIALS_WIDTH, TUTORIALS_HEIGHT};
  opts.min_size = platform::LogicalSize{TUTORIALS_MIN_WIDTH, TUTORIALS_MIN_HEIGHT};
  // The maximum equals the starting size: the user can shrink the window from 1100 x 570 but not
  // enlarge it.
  opts.max_size = platform::LogicalSize{TUTORIALS_WIDTH, TUTORIALS_HEIGHT};
  opts.centered = true;
  opts.maximizable = false;
  opts.init_scripts = {std::string(assets::asset("scripts/tutorials_keys.js"))};
  auto created = app.create_window(opts);
  if (!created) return util::log_menu_item_error("help.tutorials", created.error());
  fit_window_height(**created, TUTORIALS_WIDTH, TUTORIALS_HEIGHT);
}

void open_tutorials_window(platform::Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  platform::runtime().spawn([&app, r] { answer(r, show_tutorials_window(app)); });
}

// A missing or non-boolean "open" is rejected before anything is written. Otherwise the running
// version is recorded for yes and no alike, and only then does a no resolve without opening the
// window.
void tutorials_offer_answer(platform::Application& app, const platform::CommandRequest& req,
                            const platform::Responder& r) {
  auto open = commands::bool_arg(req, "open");
  if (!open) return r.reject(open.error());
  platform::runtime().spawn([&app, r, open = *open] {
    // The answer counts even when it cannot be recorded.
    if (auto path = tutorial_notice_path())
      if (util::create_dirs(path->parent_path())) (void)util::replace_settings_file(*path, context::VERSION);
    if (!open) return r.resolve(nullptr);
    answer(r, show_tutorials_window(app));
  });
}

}  // namespace zanfo::about
