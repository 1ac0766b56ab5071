#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::util {

bool is_valid_utf8(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Trims Unicode-free ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Keeps at most n characters (code points) of a UTF-8 text.
std::string truncate_chars(std::string_view s, std::size_t n);
// Removes every trailing occurrence of the pattern, repeatedly.
std::string trim_trailing(std::string_view s, std::string_view pattern);
// Escapes & < > " ' for HTML text.
std::string html_escape(std::string_view s);

}  // namespace zanfo::util
