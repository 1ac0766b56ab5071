#pragma once
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace zanfo::util {

// Writes one line to standard error (a line feed is added), whole, with C1
// controls escaped as \xNN, the layout controls of log_text as \uNNNN and
// ill-formed UTF-8 replaced.
void log_line(std::string_view line);

// Outside text made fit for one log line: control characters escaped (\n,
// \r, \t, \xNN, C1 ones too; the line and paragraph separators and the
// bidirectional controls as \uNNNN), invalid UTF-8 replaced, cut to `max`
// bytes with "…".
inline constexpr std::size_t LOG_TEXT_MAX = 4096;
std::string log_text(std::string_view text, std::size_t max = LOG_TEXT_MAX);

// A page's own message: escaped as log_text, cut at 64 KiB with
// "… ({whole size} bytes)".
inline constexpr std::size_t LOG_MESSAGE_MAX = 64 * 1024;
std::string log_message(std::string_view text);

// "[zanfo-desktop] voce di menu {item}: {error}", the error through log_text.
void log_menu_item_error(std::string_view item, std::string_view error);

// The interception's diagnostics ("[https] ", "[cache] ") are written only
// while ZANFO_HTTPS_LOG is present (any value), read at each line.
bool https_log_enabled();

template <typename... Args>
void log_https_fmt(fmt::format_string<Args...> f, Args&&... args) {
  if (https_log_enabled()) log_line("[https] " + fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void log_cache_fmt(fmt::format_string<Args...> f, Args&&... args) {
  if (https_log_enabled()) log_line("[cache] " + fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zanfo::util
