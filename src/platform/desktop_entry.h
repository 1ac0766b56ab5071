#pragma once
// The program's place on a Linux desktop: its desktop file in the XDG
// applications folders, the default application of a MIME type (xdg-mime),
// and the quoting of an Exec line.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::platform {

namespace fs = std::filesystem;

// The running executable (/proc/self/exe).
std::optional<fs::path> executable_path();

// ${XDG_DATA_HOME:-~/.local/share}/{sub}, then that folder of each of
// ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}.
std::vector<fs::path> xdg_data_folders(std::string_view sub);
// The "applications" folders.
std::vector<fs::path> application_dirs();
// The first file of that id in those folders ("a-b.desktop" also as a/b.desktop).
std::optional<fs::path> find_desktop_file(std::string_view desktop_id);
// The keys of one group of a desktop file (a key file: "[Group]", then
// "Key=Value" lines), values trimmed, the first of each key kept.
std::map<std::string, std::string> desktop_file_group(std::string_view text, std::string_view group);
// The untranslated Name= of the file's [Desktop Entry] group.
std::optional<std::string> desktop_entry_name(const fs::path& file);

// The program an entry's Exec line starts (its first argument, unquoted).
std::optional<fs::path> desktop_entry_program(const fs::path& file);

// This program as a command that starts it now: the running executable when
// its path still names it; after an update replaced or removed the file
// (the link reads "… (deleted)"), the executable now at that path; else the
// program of the installed desktop entry. None when none of them exists.
// `self` is the process's exe link (another process's in tests).
std::optional<fs::path> command_executable(std::string_view desktop_id, const fs::path& self = "/proc/self/exe");

// Whether the executable lies in a CMake build tree (a CMakeCache.txt in its
// folder or one of the two above it).
bool in_build_tree(const fs::path& exe);

// One argument of an Exec line: quoted when it holds a reserved character,
// "%" doubled, and the string escapes of a desktop file applied.
std::string desktop_exec_arg(std::string_view arg);

// `xdg-mime query default <mime>`: the desktop id, none when there is none.
// A failure to start it gives the system's text.
std::expected<std::optional<std::string>, std::string> query_default_app(std::string_view mime,
                                                                         std::chrono::milliseconds limit);
// `xdg-mime default <desktop_id> <mime>`. A non-zero exit gives its error
// output; true when it ended in time, false when it was stopped at the limit.
std::expected<bool, std::string> set_default_app(std::string_view desktop_id, std::string_view mime,
                                                 std::chrono::milliseconds limit);

}  // namespace zanfo::platform
