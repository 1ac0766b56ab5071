#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zanfo::platform {

namespace fs = std::filesystem;

// HOME, else the passwd entry; none when neither gives a folder.
std::optional<fs::path> home_dir();
// ${XDG_DATA_HOME:-~/.local/share}/<id>; none without a home folder.
std::optional<fs::path> app_data_dir(const std::string& identifier);
// ${XDG_CACHE_HOME:-~/.cache}/<id>.
std::optional<fs::path> app_cache_dir(const std::string& identifier);
// ${XDG_CONFIG_HOME:-~/.config}.
std::optional<fs::path> config_home();
// The XDG user folders, else ~/Documents and ~/Downloads.
std::optional<fs::path> documents_dir();
std::optional<fs::path> downloads_dir();
// TMPDIR, else /tmp.
fs::path temp_dir();

// The user's preferred languages, most preferred first: LANGUAGE (a colon
// list), then LC_ALL, LC_MESSAGES, LANG; codeset and modifier stripped, C and
// POSIX skipped. Read at the moment of the call.
std::vector<std::string> preferred_languages();

// PRETTY_NAME / VERSION_ID of /etc/os-release.
std::string os_version();

}  // namespace zanfo::platform
