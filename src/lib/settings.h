#pragma once
// The small settings files of the application data folder: impostazioni.json,
// vista.json, pannelli.json, lingua-editor.txt and the path of
// informazioni.json, plus the texts map of localized replies.
//
// Reading never fails: a missing, unreadable or damaged file (in any part)
// gives the file's defaults. Writing creates the folder first (a failure there
// gives the bare system error text) and replaces the file atomically (a
// failure gives "scrittura {word}: {error}").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/strict_json.h"

namespace zanfo {

namespace platform {
class Application;
}
struct Menus;

namespace fs = std::filesystem;

// The application data folder; none without a home folder.
std::optional<fs::path> app_data_folder();
// The answer of a settings command when the folder is unknown.
inline constexpr const char* NO_DATA_FOLDER = "cartella dati non disponibile";
// The folder joined with the file name; none when the folder is unknown.
std::optional<fs::path> settings_file_path(std::string_view name);

// The whole file as UTF-8 text; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path);
// The file's value by the strict reader; none on any failure.
std::optional<util::strict::Value> read_strict_json(const fs::path& path);

// ---- impostazioni.json

struct ShellPrefs {
  bool checkUpdates = true;
  bool rememberLayout = true;
  bool operator==(const ShellPrefs&) const = default;
};

std::optional<fs::path> shell_prefs_path(const platform::Application& app);
ShellPrefs parse_shell_prefs_text(std::string_view text);
ShellPrefs parse_shell_prefs(const fs::path& path);
ShellPrefs load_shell_prefs(const platform::Application& app);
std::expected<void, std::string> save_shell_prefs(const fs::path& path, bool checkUpdates, bool rememberLayout);

// ---- vista.json

enum class OpenZoom { FitPage, FitWidth, Last };

struct Zoom {
  enum class Mode { FitPage, FitWidth, Percent };
  Mode mode = Mode::FitPage;
  std::uint32_t percent = 0;  // Percent only
  bool operator==(const Zoom&) const = default;
};

struct ViewPrefs {
  OpenZoom openZoom = OpenZoom::Last;
  Zoom lastZoom;
  bool operator==(const ViewPrefs&) const = default;
};

std::string_view open_zoom_name(OpenZoom z);
std::optional<OpenZoom> open_zoom_from_name(std::string_view name);
// {"mode": ...} with "percent" for the percent kind, members in that order.
std::string zoom_json(const Zoom& z);

std::optional<fs::path> view_prefs_path(const platform::Application& app);
ViewPrefs parse_view_prefs_text(std::string_view text);
ViewPrefs parse_view_prefs(const fs::path& path);
ViewPrefs load_view_prefs(const platform::Application& app);
std::expected<void, std::string> save_view_prefs(const fs::path& path, const ViewPrefs& prefs);

// ---- pannelli.json

struct PanelPrefs {
  std::optional<bool> left;
  std::optional<bool> right;
  bool operator==(const PanelPrefs&) const = default;
};

std::optional<fs::path> panel_prefs_path(const platform::Application& app);
PanelPrefs parse_panel_prefs_text(std::string_view text);
PanelPrefs parse_panel_prefs(const fs::path& path);
std::expected<void, std::string> write_panel_prefs(const fs::path& path, const PanelPrefs& prefs);

// The body of report_panels: stores the reported sides in the window's menu
// entry and applies it, then, with save and rememberLayout on, merges them into
// pannelli.json (a side not known keeps the saved value).
std::expected<void, std::string> save_panel_prefs(platform::Application& app, const std::string& label, Menus& menus,
                                                  std::optional<bool> left, std::optional<bool> right, bool save);

// A compact JSON object written member by member.
struct JsonObjectWriter {
  std::string text = "{";
  bool first = true;
  // Closes the object and answers its text.
  std::string finish();
};

void write_optional_bool_entry(JsonObjectWriter& writer, std::string_view name, std::optional<bool> value);

// ---- lingua-editor.txt and informazioni.json

std::optional<fs::path> editor_language_path(const platform::Application& app);
// "auto", "it", "en", "fr", "de" or "es" after trimming; none otherwise.
std::optional<std::string> parse_editor_language_text(std::string_view text);
std::optional<std::string> read_editor_language(const platform::Application& app);

std::optional<fs::path> about_prefs_path(const platform::Application& app);

struct AboutPrefs {
  bool autoOpen = true;
};
AboutPrefs parse_about_prefs(const fs::path& path);

// ---- texts map

using TextsMap = std::unordered_map<std::string, std::string>;

void insert_text(TextsMap& map, std::string key, std::string text);
// Appends the map as one compact JSON object (members in the map's order).
void write_texts_json(std::string& out, const TextsMap& map);

}  // namespace zanfo
