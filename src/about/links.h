#pragma once
// The product's web pages, opened by key: the local pages never hold an
// address themselves.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "context/config.h"
#include "i18n/language.h"
#include "platform/commands.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace about {

// The product website (a setting), ending with "/".
inline constexpr std::string_view SITE = context::WEBSITE;

// The site base: SITE in Italian, SITE + "en/" in every other language.
std::string site_base(i18n::UiLanguage lang);
// The address of a key in the language; none for "terms" and unknown keys.
std::optional<std::string> about_target_url(std::string_view target, i18n::UiLanguage lang);
std::optional<std::string> about_target_url(std::string_view target);
std::string privacy_url(i18n::UiLanguage lang);
std::string privacy_url();
// The terms page, the same in every language.
std::string terms_url();
// The host names shown on the About page's two cards.
std::string editor_host_name();
std::string site_host_name();

// Opens a key's page; "terms" inside an open editor window when there is one.
std::expected<void, std::string> open_about_target(platform::Application& app, std::string_view target);
void about_open(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace about
}  // namespace zanfo
