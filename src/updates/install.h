#pragma once
// Installing an offered update: the Debian package is downloaded into a
// per-user folder, under a partial name until complete, and handed to the
// system opener, which shows it in the package installer. The program
// installs nothing itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/commands.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace updates {

namespace fs = std::filesystem;

inline constexpr std::uint64_t UPDATE_SIZE_LIMIT = 524'288'000;
// The whole download, redirects included.
inline constexpr std::chrono::milliseconds UPDATE_TIME_LIMIT = std::chrono::minutes(10);
inline constexpr int MAX_UPDATE_REDIRECTS = 10;
inline constexpr std::string_view DEFAULT_UPDATE_FILE = "ZanfoPDF-update.deb";
inline constexpr std::string_view REFUSED_ADDRESS = "indirizzo del pacchetto non ammesso";

// The last path segment of the address as written, kept to [A-Za-z0-9._-];
// "ZanfoPDF-update.deb" when that leaves nothing or a leading ".".
std::string update_file_name(std::string_view url);

// TMPDIR when set, else the user's cache folder, joined with "ZanfoPDF-update".
fs::path update_download_dir();
// Creates the folder (0700) when missing; refuses one that is a link, not a
// folder or not the user's own (another user could have planted it).
std::expected<void, std::string> prepare_download_dir(const fs::path& dir);

// Where a redirect of the package download leads (`location` resolved
// against `current`), when it passes the allow rule again; in test mode
// (test builds only), as the first address may be on any host there, when it
// keeps the first address's host and port, does not go from https to http
// and names a package.
std::optional<std::string> next_package_address(std::string_view first, std::string_view current,
                                                std::string_view location, bool test_mode);

// Downloads the pending update and opens it; an error text otherwise. A body
// of more than `limit` bytes, or a download not done within `time_limit`, is
// refused.
std::expected<void, std::string> install_pending_update(platform::Application& app,
                                                        std::uint64_t limit = UPDATE_SIZE_LIMIT,
                                                        std::chrono::milliseconds time_limit = UPDATE_TIME_LIMIT);

// The command of the editor page's update card.
void install_app_update(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& r);

}  // namespace updates
}  // namespace zanfo
