#pragma once
// The application update check: the release file on the update host, the
// version comparison, the allow rule for download addresses, the check run
// once after start-up and on demand, and the offer pushed to editor pages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"

#ifndef ZANFO_UPDATE_HOST
#define ZANFO_UPDATE_HOST "updates.zanfopdf.app"
#endif

namespace zanfo {
namespace platform {
class Application;
}
namespace updates {

// The host of the built-in release file and of the packages (a setting).
inline constexpr std::string_view UPDATE_HOST = ZANFO_UPDATE_HOST;
// Linux: the release file of the Debian package.
inline constexpr std::string_view RELEASE_FILE_PATH = "/setup-packages/zanfo-veverid/last_linux.txt";
// A release file is a few lines; anything much larger is not one.
inline constexpr std::size_t RELEASE_FILE_LIMIT = 64 * 1024;

struct ReleaseInfo {
  std::string version;
  std::string url;
  std::optional<std::uint32_t> build;
};

// The key=value lines of a release file; nothing without a version and a url.
std::optional<ReleaseInfo> parse_release_file(std::string_view text);

// One to four unsigned 64-bit numbers separated by dots.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// True when `candidate` is a newer version than `current` (both valid).
bool is_newer_version(std::string_view candidate, std::string_view current);

// The path of a package address (its dot segments, also written with %2e,
// resolved) lies under /setup-packages/ and ends in .deb, in any letter
// case; no segment of it decodes to a dot segment or holds a separator, and
// no "%" is left once it is decoded.
bool is_package_path(std::string_view path);
// https on the update host, with a package path.
bool is_allowed_update_url(std::string_view url);

// The update test mode (test builds only): ZANFO_UPDATE_TEST is set (any
// value, also empty). Always false in other builds.
bool update_test_mode();
// Test mode's rule: http or https on any host, with a package path.
bool is_test_package_url(std::string_view url);
// The first package address, by the rule of the mode.
bool is_package_url(std::string_view url);
// The release file's address: ZANFO_UPDATE_URL in test mode, else built in.
std::string release_file_url();
// The address with "t=<seconds>" after "?" or "&".
std::string with_cache_buster(std::string_view url, std::uint64_t unix_seconds);

// One check: the newer version found and stored (and pushed to the editor
// pages), nothing when the running version is current, or an error text.
std::expected<std::optional<std::string>, std::string> check_for_update(platform::Application& app);

// The start-up task: with checkUpdates on, waits `delay`, checks once and
// logs a failure.
void update_check_task(platform::Application& app, std::chrono::milliseconds delay = std::chrono::seconds(4));
// Starts update_check_task on the async runtime and returns at once.
void spawn_update_check(platform::Application& app);

// The command behind the Preferences page's "check now".
void check_app_update_now(platform::Application& app, const platform::CommandRequest& req,
                          const platform::Responder& r);

// The pending update as an offer with its texts in the UI language, once per
// run; null when there is none or it was offered already.
void app_update_offer(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace updates
}  // namespace zanfo
