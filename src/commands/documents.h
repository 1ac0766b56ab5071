#pragma once
// The document file commands: a window's page reads only the file queued for
// it and overwrites only the file delivered to it, or a new name its save
// dialog answered.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/table.h"

namespace zanfo::commands {

inline constexpr std::uint64_t MAX_OPEN_BYTES = 83'886'080;
inline constexpr std::uint64_t MAX_SAVE_BYTES = 125'829'120;

// The path to write: a path without extension gets ".pdf"; any extension but
// pdf (any case) is refused.
std::expected<std::string, std::string> check_save_path(std::string_view path);
// Strict standard Base64, then the size limit.
std::expected<std::string, std::string> decode_pdf_data(std::string_view base64);
// The path when this run downloaded it and it still exists.
std::expected<std::string, std::string> check_session_download(const std::string& path);

// A file the system may open for the page: its extension one of the viewer
// kinds the editor produces (PDF, images, DOCX, XLSX, Markdown, plain text,
// CSV), the system's type for its name that kind, and its first bytes of
// that kind or of a more general one. `name` is the file's name.
bool opens_in_viewer(const platform::Application& app, const std::string& name, std::string_view head);

// "not a file: {}": a FIFO, a device, a socket or a folder where a command
// wants a file (refused before it is opened).
std::string not_a_file_text(const std::string& path);
// The URL to hand to the system, read as a browser reads it (hosts in their
// IDNA form, path and query percent-encoded, no user name or password), or
// none for a scheme that is not allowed.
std::optional<std::string> external_url(std::string_view url);

// Writes over a regular file in place (truncated, written, fsynced), for a
// file whose folder cannot take a temporary file or whose identity a new file
// would change: its inode, hard links, owner and attributes stay. A file the
// user may not write is refused with the system's text. The new bytes go first into a private copy,
// which a failure midway names; it is removed once the file holds them.
std::expected<void, std::string> overwrite_in_place(const std::filesystem::path& target, std::string_view bytes);

// Notes a path the save dialog answered to the window, for save_file_as.
void record_save_choice(platform::Application& app, const std::string& label, const std::string& path);

void open_file_path(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void take_pending_open_path(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void load_open_file(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void save_file_path(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void save_file_as(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void open_download(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void reveal_download(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void open_external(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
