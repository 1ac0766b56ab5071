#pragma once
// The tutorials window (the editor site's video tutorials with keyboard use)
// and the answer to the tutorials offer.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/language.h"
#include "platform/commands.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace about {

inline constexpr std::string_view TUTORIALS_LABEL = "tutorials";
inline constexpr double TUTORIALS_WIDTH = 1100, TUTORIALS_HEIGHT = 570;
inline constexpr double TUTORIALS_MIN_WIDTH = 960, TUTORIALS_MIN_HEIGHT = 480;

// The editor address resolved against "/tutorials", with only "lang" in the
// query; "url editor" or "url tutorial" when that cannot be made.
std::expected<std::string, std::string> tutorials_address(std::string_view editor_url, i18n::UiLanguage lang);
std::string tutorials_title(i18n::UiLanguage lang);

// avviso-tutorial.txt in the application data folder.
std::optional<std::filesystem::path> tutorial_notice_path();

// Posts build_tutorials_window to the main thread; the error when that fails.
std::expected<void, std::string> show_tutorials_window(platform::Application& app);
// On the main thread: focuses the open window, or opens it.
void build_tutorials_window(platform::Application& app);

void open_tutorials_window(platform::Application& app, const platform::CommandRequest& req,
                           const platform::Responder& r);
void tutorials_offer_answer(platform::Application& app, const platform::CommandRequest& req,
                            const platform::Responder& r);

}  // namespace about
}  // namespace zanfo
