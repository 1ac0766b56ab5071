#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::util {

// The components of a path text as a path comparison sees them: "/" for a
// rooted path, then the pieces between separators without empty ones and
// without "." (a leading "." of a relative path is kept). ".." stays as written.
std::vector<std::string_view> path_components(std::string_view path);
// The components joined by "/": "a//b/./c/" and "a/b/c" give one key, and
// two texts give one key exactly when their components are the same.
std::string path_key(std::string_view path);

// The path a text names for the system, or none when the text holds a NUL
// byte: a system call ends the path there, at another file than the one the
// checks on the whole text looked at. Every text from outside the program
// passes here before it becomes a path.
std::optional<std::filesystem::path> checked_path(std::string_view text);
bool holds_nul(std::string_view text);

// "\"{argument}\" must not contain a NUL character."
std::string nul_in_path_text(std::string_view argument);

// The working folder the process started in, taken by the first call (run()
// makes it before anything else); empty when it could not be read.
const std::string& start_directory();
// A relative path joined to start_directory(); an absolute one as it is, and
// a relative one stays relative when the start folder is unknown.
std::string from_start_directory(std::string_view path);

}  // namespace zanfo::util
