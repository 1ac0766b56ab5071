#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The program's one private folder for temporary things: $XDG_RUNTIME_DIR/
// zanfo-pdf, else {temp_dir}/zanfo-pdf-{uid}, made 0700. An existing one is
// taken only when lstat shows a folder of this user with mode 0700 (another
// user may have made it first in a shared folder); else a fresh mkdtemp
// folder is this process's. The system's text when none can be made.
std::expected<fs::path, std::string> private_temp_dir();

// Creates a new file in the private folder (O_CREAT|O_EXCL|O_NOFOLLOW,
// close-on-exec, mode 0600) under a name made from `pattern`, whose "{}" is
// replaced by a counter until a name is free; the path and the descriptor.
struct PrivateFile {
  fs::path path;
  int fd = -1;
};
std::expected<PrivateFile, std::string> create_private_file(std::string_view pattern);

// The user's preferred languages, most preferred first: LANGUAGE (a colon
// list), then LC_ALL, LC_MESSAGES, LANG; codeset and modifier stripped, C and
// POSIX skipped. Read at the moment of the call.
std::vector<std::string> preferred_languages();

// The system's name and version from os-release: NAME ("Linux" when it is
// missing) and VERSION_ID (empty when missing). read_os_release reads
// /etc/os-release, else /usr/lib/os-release.
struct OsRelease {
  std::string name = "Linux";
  std::string version_id;
};
OsRelease parse_os_release(std::string_view text);
OsRelease read_os_release();

}  // namespace zanfo::platform
