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

// Why a folder may not hold what is this user's alone: it is a link, another
// user's, or writable by someone else (a group of the user alone aside), or
// a folder above it is another user's or may be written by someone else and
// is not sticky. None when it is fit (a missing folder is, when the folders
// above it are; so is a file in its place, where nothing can be put).
std::optional<std::string> shared_folder_problem(const fs::path& dir);

// The settings folder, ${XDG_DATA_HOME:-~/.local/share}/<id>, when it is fit
// (shared_folder_problem); none without a home folder. A folder found unfit
// is said once on standard error and not used again in this run: then the
// settings are kept for this run only, in a new folder of the private
// folder (remove_run_settings removes it).
std::optional<fs::path> app_data_dir(const std::string& identifier);
// The folder app_data_dir looks at, unchecked.
std::optional<fs::path> app_data_path(const std::string& identifier);
// Why the settings folder is not fit ("{folder}: {why}"); none when it is.
std::optional<std::string> app_data_dir_problem(const std::string& identifier);
void remove_run_settings();
// ${XDG_CACHE_HOME:-~/.cache}/<id>.
std::optional<fs::path> app_cache_dir(const std::string& identifier);
// ${XDG_CONFIG_HOME:-~/.config}.
std::optional<fs::path> config_home();
// The XDG user folders, else ~/Documents and ~/Downloads.
std::optional<fs::path> documents_dir();
std::optional<fs::path> downloads_dir();
// TMPDIR, else /tmp.
fs::path temp_dir();

// The folder of this user's session, where both run modes find the single
// instance's and the live channel's sockets and the private folder:
// $XDG_RUNTIME_DIR when it is this user's and nobody else may write it (lstat:
// not a link), else ${XDG_STATE_HOME:-~/.local/state}/zanfo-pdf-runtime, made
// 0700 and used only as such, never a shared folder. What is wrong is said
// once on standard error and answered.
inline constexpr const char* RUNTIME_FALLBACK_NAME = "zanfo-pdf-runtime";
std::expected<fs::path, std::string> runtime_dir();

// The program's one private folder for temporary things: {runtime_dir}/
// zanfo-pdf, made 0700. An existing one is taken only when lstat shows a
// folder of this user with mode 0700; without one, a fresh mkdtemp folder in
// the temporary folder is this process's. The system's text when none can
// be made.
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
