#pragma once
// The assistant clients' configuration files: this program's MCP server entry
// written into them and removed again, with a one-time backup beside each.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zanfo::mcp::clients {

namespace fs = std::filesystem;

inline constexpr std::string_view SERVER_NAME = "zanfo-pdf-locale";
inline constexpr std::size_t CLIENT_COUNT = 3;
// Larger configuration files are refused rather than read.
inline constexpr std::size_t CONFIG_MAX_BYTES = 16u * 1024 * 1024;

enum class Format { Json, Toml };

struct ClientInfo {
  std::string_view id;    // the page's `client` argument
  std::string_view name;  // for messages
  std::string_view file;
  Format format;
};

// 0 Claude Veverid, 1 ChatGPT Codex, 2 Gemini CLI.
const ClientInfo& client_info(std::size_t index);
std::optional<std::size_t> mcp_client_index(std::string_view id);

// The client's configuration folder when HOME is set and the folder exists.
// Claude Veverid's is ${XDG_CONFIG_HOME:-$HOME/.config}/Claude on Linux.
std::optional<fs::path> mcp_client_config_dir(std::size_t index);

// The command written into the clients' configurations: this program's
// executable as a path that exists now (platform::command_executable); when
// there is none, the text asking the user to restart the program.
using ServerCommand = std::expected<std::string, std::string>;
ServerCommand mcp_server_command();
// {"args": ["--mcp"], "command": ...} with "timeout": 600000 when asked.
Json mcp_server_entry(std::string_view command, bool with_timeout);

// The file as text; a missing file is the empty text. Folders, other
// non-regular files, files over CONFIG_MAX_BYTES and text that is not UTF-8
// give an error text.
std::expected<std::string, std::string> read_text_or_empty(const fs::path& path);
// read_text_or_empty parsed as JSON; blank text is an empty object; a parse
// failure gives "{file} non valido: {message}".
std::expected<Json, std::string> read_client_config(const fs::path& path);
// Pretty JSON (two-space indent, no final newline), written atomically.
std::expected<void, std::string> write_client_config(const fs::path& path, const Json& doc);

// Whether a TOML line opens the table of the named server (also dotted
// subtables and the quoted form of the name).
bool is_server_toml_section(std::string_view line, std::string_view name);
// Drops the tables of this program's servers, old names included; the kept
// lines keep their line endings, and the text ends with one.
std::string remove_server_toml_sections(std::string_view text);
// A TOML basic string: quote, backslash and control characters escaped.
std::string toml_basic_string(std::string_view text);
// The section appended to config.toml for the command.
std::string server_toml_section(std::string_view command);

// The bodies of the page commands, with the command to write given.
std::expected<void, std::string> connect_client(std::string_view id, const ServerCommand& command);
std::expected<void, std::string> disconnect_client(std::string_view id);
std::string config_snippet(std::string_view command);

enum class ClientState { NotInstalled, Connected, NotConnected };
// What the Preferences show for a client.
ClientState client_state(std::size_t index);

}  // namespace zanfo::mcp::clients
