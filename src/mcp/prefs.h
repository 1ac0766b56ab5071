#pragma once
// The MCP settings file mcp/settings.json and the mcp folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace zanfo::mcp::prefs {

namespace fs = std::filesystem;

// The MCP settings: assistant access and the folders the assistant may use.
struct Settings {
  bool enabled = false;
  std::vector<std::string> folders;
  bool operator==(const Settings&) const = default;
};

// The mcp folder of the application data folder; none when that folder is
// unknown. Nothing is created.
std::optional<fs::path> mcp_dir();
std::optional<fs::path> mcp_settings_path();

// The file as it is now; the defaults on any failure. Never fails. A file
// whose identity, size and times did not change since a read is not read
// again.
Settings load_mcp_settings();
// Reads a settings text (the defaults on any failure).
Settings parse_mcp_settings(std::string_view text);
// The file's text: pretty, two-space indent, no final line feed; fails with
// "path contains invalid UTF-8 characters" for such a folder.
std::expected<std::string, std::string> settings_text(const Settings& settings);

// Writes the whole record (atomically, under the settings lock). Errors:
// "cartella dati non disponibile", or the system's text.
std::expected<void, std::string> save_mcp_settings(const Settings& settings);

// Read-modify-write under the settings lock, so that the desktop program and
// MCP processes never lose each other's changes. `change` returns false to
// skip the write. Gives the record as written (or as read when skipped).
std::expected<Settings, std::string> update_mcp_settings(const std::function<bool(Settings&)>& change);

// Path equality: equal texts or the same components (repeated separators, a
// trailing separator and "." components make no difference).
bool same_path(const fs::path& a, const fs::path& b);

// Adds the folder unless an equal one is listed, then writes the settings
// (also when unchanged). The body of mcp_add_folder after the picker.
std::expected<void, std::string> add_mcp_folder(const std::string& folder);

}  // namespace zanfo::mcp::prefs

namespace zanfo::mcp {
using prefs::load_mcp_settings;
using prefs::mcp_dir;
using prefs::save_mcp_settings;
using prefs::Settings;
using prefs::update_mcp_settings;
}  // namespace zanfo::mcp
