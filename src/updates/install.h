#pragma once
// Installing an offered update: the disk image is downloaded into a per-user
// folder, under a partial name until complete, and handed to the system
// opener. The program installs nothing itself.
#include <cstdint>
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
inline constexpr std::string_view DEFAULT_UPDATE_FILE = "ZanfoPDF-update.dmg";

// The last path segment of the address as written, kept to [A-Za-z0-9._-];
// "ZanfoPDF-update.dmg" when that leaves nothing or a leading ".".
std::string update_file_name(std::string_view url);

// TMPDIR when set, else the user's cache folder, joined with "ZanfoPDF-update".
fs::path update_download_dir();
// Creates the folder (0700) when missing; refuses one that is a link, not a
// folder or not the user's own (another user could have planted it).
std::expected<void, std::string> prepare_download_dir(const fs::path& dir);

// Downloads the pending update and opens it; an error text otherwise. A body
// of more than `limit` bytes is refused.
std::expected<void, std::string> install_pending_update(platform::Application& app,
                                                        std::uint64_t limit = UPDATE_SIZE_LIMIT);

// The command of the editor page's update card.
void install_app_update(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& r);

}  // namespace updates
}  // namespace zanfo
