/*
 * Reads and writes the small settings files of the application's data folder. Reading goes in
 * layers: the path is found, the file is read as valid UTF-8, the text is parsed as strict JSON,
 * and a reader maps the value onto a struct. If a layer fails, the preference parsers answer the
 * struct's defaults as a whole, never a half-filled struct. The writers produce the object form,
 * which the same readers take back. Saving the panel state also updates the window's menu entry,
 * under the menus' lock, before any file is touched.
 */
#include "lib/settings.h"

#include "lib/hooks.h"
#include "lib/states.h"
#include "menu/states.h"
#include "platform/application.h"
#include "platform/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace zanfo {

using util::strict::Value;

std::optional<fs::path> app_data_folder() { return platform::app_data_dir(ZANFO_BUNDLE_ID); }

// None when there is no data folder; the load functions then answer defaults without touching a
// file.
std::optional<fs::path> settings_file_path(std::string_view name) {
  auto dir = app_data_folder();
  if (!dir) return std::nullopt;
  return *dir / name;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  // Over 1 MiB a settings file is damaged: never read whole.
  auto text = util::read_settings_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// An unreadable file and text the parser refuses both give none, so a caller cannot tell them
// apart.
std::optional<Value> read_strict_json(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto v = util::strict::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

namespace {

std::optional<Value> parse_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto v = util::strict::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Reads a member that may occur at most once: false on a repeat or a value
// the reader refuses; an absent member leaves the target alone.
template <typename T, typename Read>
bool read_member(const Value& object, std::string_view name, T& target, Read read) {
  // Two levels of absence: the outer result is empty when the name is repeated, the inner pointer
  // is null when the member is not there.
  auto m = util::strict::unique_member(object, name);
  if (!m) return false;
  if (!*m) return true;
  auto v = read(**m);
  if (!v) return false;
  // Reached only with an accepted value, so a refusal leaves the target as it was.
  target = *v;
  return true;
}

std::optional<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.boolean;
}

// true, false or null (none); false when the value is anything else.
bool read_optional_bool(const Value& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_bool()) return false;
  out = v.boolean;
  return true;
}

// read_member does not fit here: it would leave the value of a null member to a reader whose empty
// answer means refusal, while null is a valid value for these members. An absent member leaves the
// target alone; a null one clears it.
bool read_optional_bool_member(const Value& object, std::string_view name, std::optional<bool>& out) {
  auto m = util::strict::unique_member(object, name);
  if (!m) return false;
  return !*m || read_optional_bool(**m, out);
}

}  // namespace

// ---------------------------------------------------------------- shell prefs

std::optional<fs::path> shell_prefs_path(const platform::Application&) {
  return settings_file_path("impostazioni.json");
}

namespace {
// Takes an object, or an array with the fields by position. [false] sets checkUpdates and leaves
// rememberLayout at its default, [] leaves both, and a third item refuses the whole value. Object
// members with other names are not looked at.
std::optional<ShellPrefs> read_shell_prefs(const Value& v) {
  ShellPrefs p;
  if (v.is_object()) {
    if (!read_member(v, "checkUpdates", p.checkUpdates, read_bool)) return std::nullopt;
    if (!read_member(v, "rememberLayout", p.rememberLayout, read_bool)) return std::nullopt;
    return p;
  }
  if (v.is_array()) {
    if (v.items.size() > 2) return std::nullopt;
    // The order here is the meaning of the array positions, and the size check above keeps the
    // index inside this table.
    bool* fields[] = {&p.checkUpdates, &p.rememberLayout};
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto b = read_bool(v.items[i]);
      if (!b) return std::nullopt;
      *fields[i] = *b;
    }
    return p;
  }
  return std::nullopt;
}
}  // namespace

ShellPrefs parse_shell_prefs_text(std::string_view text) {
  auto v = parse_text(text);
  if (!v) return {};
  return read_shell_prefs(*v).value_or(ShellPrefs{});
}

ShellPrefs parse_shell_prefs(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  return parse_shell_prefs_text(*text);
}

ShellPrefs load_shell_prefs(const platform::Application& app) {
  auto path = shell_prefs_path(app);
  if (!path) return {};
  return parse_shell_prefs(*path);
}

std::expected<void, std::string> save_shell_prefs(const fs::path& path, bool checkUpdates, bool rememberLayout) {
  OrderedJson j = OrderedJson::object();
  j["checkUpdates"] = checkUpdates;
  j["rememberLayout"] = rememberLayout;
  return util::write_settings_json(path, "impostazioni", j);
}

// ----------------------------------------------------------------- view prefs

std::string_view open_zoom_name(OpenZoom z) {
  switch (z) {
    case OpenZoom::FitPage: return "fitPage";
    case OpenZoom::FitWidth: return "fitWidth";
    case OpenZoom::Last: return "last";
  }
  // Reached only by a value outside the enumeration.
  return "last";
}

std::optional<OpenZoom> open_zoom_from_name(std::string_view name) {
  if (name == "fitPage") return OpenZoom::FitPage;
  if (name == "fitWidth") return OpenZoom::FitWidth;
  if (name == "last") return OpenZoom::Last;
  return std::nullopt;
}

namespace {

// The percent is written only in percent mode, the one mode in which read_zoom asks for it.
OrderedJson zoom_record(const Zoom& z) {
  OrderedJson j = OrderedJson::object();
  switch (z.mode) {
    case Zoom::Mode::FitPage: j["mode"] = "fitPage"; break;
    case Zoom::Mode::FitWidth: j["mode"] = "fitWidth"; break;
    case Zoom::Mode::Percent:
      j["mode"] = "percent";
      j["percent"] = z.percent;
      break;
  }
  return j;
}

std::optional<Zoom::Mode> zoom_mode(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  if (v.text == "fitPage") return Zoom::Mode::FitPage;
  if (v.text == "fitWidth") return Zoom::Mode::FitWidth;
  if (v.text == "percent") return Zoom::Mode::Percent;
  return std::nullopt;
}

// "fitWidth" and {"fitWidth": null} read the same.
std::optional<OpenZoom> read_open_zoom(const Value& v) {
  if (v.is_string()) return open_zoom_from_name(v.text);
  // The tagged form: one member named after the value, holding null.
  if (v.is_object() && v.members.size() == 1 && v.members[0].value.is_null())
    return open_zoom_from_name(v.members[0].name);
  return std::nullopt;
}

// {"mode":"percent","percent":125} and ["percent",125] give the same zoom. In percent mode the
// number is required and must fit an unsigned 32-bit integer; no further range is checked here.
std::optional<Zoom> read_zoom(const Value& v) {
  Zoom z;
  if (v.is_object()) {
    auto mode = util::strict::unique_member(v, "mode");
    if (!mode || !*mode) return std::nullopt;
    auto kind = zoom_mode(**mode);
    if (!kind) return std::nullopt;
    z.mode = *kind;
    // The other modes return before the percent is looked up, so a leftover or malformed percent
    // beside "fitPage" does no harm to the reading.
    if (z.mode != Zoom::Mode::Percent) return z;
    auto percent = util::strict::unique_member(v, "percent");
    if (!percent || !*percent) return std::nullopt;
    auto n = (*percent)->as_u32();
    if (!n) return std::nullopt;
    z.percent = *n;
    return z;
  }
  if (v.is_array()) {
    if (v.items.empty()) return std::nullopt;
    auto kind = zoom_mode(v.items[0]);
    if (!kind) return std::nullopt;
    z.mode = *kind;
    // The array form is stricter than the object: ["fitPage",100] is refused, since a mode without
    // a number must stand alone.
    if (z.mode != Zoom::Mode::Percent) {
      if (v.items.size() != 1) return std::nullopt;
      return z;
    }
    if (v.items.size() != 2) return std::nullopt;
    auto n = v.items[1].as_u32();
    if (!n) return std::nullopt;
    z.percent = *n;
    return z;
  }
  return std::nullopt;
}

// Either field may be absent and keeps its default: ["fitPage"] sets openZoom only. A field that
// is present but refused discards the other one too.
std::optional<ViewPrefs> read_view_prefs(const Value& v) {
  ViewPrefs p;
  if (v.is_object()) {
    if (!read_member(v, "openZoom", p.openZoom, read_open_zoom)) return std::nullopt;
    if (!read_member(v, "lastZoom", p.lastZoom, read_zoom)) return std::nullopt;
    return p;
  }
  if (v.is_array()) {
    if (v.items.size() > 2) return std::nullopt;
    if (v.items.size() >= 1) {
      auto o = read_open_zoom(v.items[0]);
      if (!o) return std::nullopt;
      p.openZoom = *o;
    }
    if (v.items.size() == 2) {
      auto z = read_zoom(v.items[1]);
      if (!z) return std::nullopt;
      p.lastZoom = *z;
    }
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::string zoom_json(const Zoom& z) { return util::dump_json(zoom_record(z)); }

std::optional<fs::path> view_prefs_path(const platform::Application&) { return settings_file_path("vista.json"); }

ViewPrefs parse_view_prefs_text(std::string_view text) {
  auto v = parse_text(text);
  if (!v) return {};
  return read_view_prefs(*v).value_or(ViewPrefs{});
}

ViewPrefs parse_view_prefs(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  return parse_view_prefs_text(*text);
}

ViewPrefs load_view_prefs(const platform::Application& app) {
  auto path = view_prefs_path(app);
  if (!path) return {};
  return parse_view_prefs(*path);
}

// Replies with the writer's error, if there is one. Both fields are put in the record each time,
// so the caller must pass complete preferences and not only the changed one.
std::expected<void, std::string> save_view_prefs(const fs::path& path, const ViewPrefs& prefs) {
  OrderedJson j = OrderedJson::object();
  j["openZoom"] = std::string(open_zoom_name(prefs.openZoom));
  j["lastZoom"] = zoom_record(prefs.lastZoom);
  return util::write_settings_json(path, "vista", j);
}

// ---------------------------------------------------------------- panel prefs

std::optional<fs::path> panel_prefs_path(const platform::Application&) {
  return settings_file_path("pannelli.json");
}

namespace {
// Unlike the shell and view arrays, this one must have exactly two items, with null for a side
// that is not set: [true,null] sets left and leaves right without a value. In the object form a
// side may simply be absent.
std::optional<PanelPrefs> read_panel_prefs(const Value& v) {
  PanelPrefs p;
  if (v.is_object()) {
    if (!read_optional_bool_member(v, "left", p.left)) return std::nullopt;
    if (!read_optional_bool_member(v, "right", p.right)) return std::nullopt;
    return p;
  }
  if (v.is_array()) {
    if (v.items.size() != 2) return std::nullopt;
    if (!read_optional_bool(v.items[0], p.left) || !read_optional_bool(v.items[1], p.right)) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// A side without a value is written as null, not left out, and reads back as none.
OrderedJson optional_bool_json(std::optional<bool> b) { return b ? OrderedJson(*b) : OrderedJson(nullptr); }

PaneMark pane_mark(std::optional<bool> b) {
  if (!b) return PaneMark::Unknown;
  return *b ? PaneMark::On : PaneMark::Off;
}
}  // namespace

PanelPrefs parse_panel_prefs_text(std::string_view text) {
  auto v = parse_text(text);
  if (!v) return {};
  return read_panel_prefs(*v).value_or(PanelPrefs{});
}

PanelPrefs parse_panel_prefs(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  return parse_panel_prefs_text(*text);
}

std::expected<void, std::string> write_panel_prefs(const fs::path& path, const PanelPrefs& prefs) {
  OrderedJson j = OrderedJson::object();
  j["left"] = optional_bool_json(prefs.left);
  j["right"] = optional_bool_json(prefs.right);
  return util::write_settings_json(path, "pannelli", j);
}

// Marks the panes in the window's menu entry, then stores them if the caller asks for it and the
// user keeps the layout. A side without a value means two things: the menu shows it as unknown,
// while the file keeps what it held.
std::expected<void, std::string> save_panel_prefs(platform::Application& app, const std::string& label, Menus& menus,
                                                  std::optional<bool> left, std::optional<bool> right, bool save) {
  {
    // Held for the entry and the hook only; the block ends before the settings files are read or
    // written.
    std::lock_guard l(menus.mu);
    MenuEntry& entry = menus.windows[label];
    entry.left = pane_mark(left);
    entry.right = pane_mark(right);
    if (auto h = app.state<Hooks>(); h && h->apply_menu_state) {
      // A failing hook ends the call before anything is stored, but the entry keeps its new marks.
      if (auto r = h->apply_menu_state(label, entry); !r) return r;
    }
  }
  // The shell preferences are read from disk at each such call, so a changed rememberLayout counts
  // at once.
  if (!save || !load_shell_prefs(app).rememberLayout) return {};
  auto path = panel_prefs_path(app);
  if (!path) return {};
  PanelPrefs saved = parse_panel_prefs(*path);
  // With left true and right false stored, a call with left none and right true writes true for
  // both.
  PanelPrefs merged{left ? left : saved.left, right ? right : saved.right};
  return write_panel_prefs(*path, merged);
}

// Call it once, after the last entry: each call adds another closing brace to the kept text.
std::string JsonObjectWriter::finish() {
  text += '}';
  return text;
}

// The writer's first flag decides on the comma, so entries must go through the same writer in
// order. The name is dumped as JSON, which quotes and escapes it. Left true followed by right
// without a value adds "left":true,"right":null.
void write_optional_bool_entry(JsonObjectWriter& writer, std::string_view name, std::optional<bool> value) {
  if (!writer.first) writer.text += ',';
  writer.first = false;
  writer.text += util::dump_json(Json(std::string(name)));
  writer.text += ':';
  writer.text += value ? (*value ? "true" : "false") : "null";
}

// ------------------------------------------------ editor language and about

std::optional<fs::path> editor_language_path(const platform::Application&) {
  return settings_file_path("lingua-editor.txt");
}

// Surrounding white space is dropped, so a file ending in a newline still counts. The comparison
// is exact after that: "it" is accepted, "IT" and "it-IT" give none.
std::optional<std::string> parse_editor_language_text(std::string_view text) {
  std::string t(util::trim_white_space(text));
  for (std::string_view accepted : {"auto", "it", "en", "fr", "de", "es"})
    if (t == accepted) return t;
  return std::nullopt;
}

std::optional<std::string> read_editor_language(const platform::Application& app) {
  auto path = editor_language_path(app);
  if (!path) return std::nullopt;
  auto text = read_utf8_file(*path);
  if (!text) return std::nullopt;
  return parse_editor_language_text(*text);
}

std::optional<fs::path> about_prefs_path(const platform::Application&) {
  return settings_file_path("informazioni.json");
}

// [] keeps the default and [true] sets autoOpen; a longer array, or an item that is not a boolean,
// gives the defaults.
AboutPrefs parse_about_prefs(const fs::path& path) {
  auto v = read_strict_json(path);
  if (!v) return {};
  AboutPrefs p;
  if (v->is_object()) {
    if (!read_member(*v, "autoOpen", p.autoOpen, read_bool)) return {};
    return p;
  }
  if (v->is_array()) {
    if (v->items.size() > 1) return {};
    if (!v->items.empty()) {
      auto b = read_bool(v->items[0]);
      if (!b) return {};
      p.autoOpen = *b;
    }
    return p;
  }
  return {};
}

// ------------------------------------------------------------------ texts map

void insert_text(TextsMap& map, std::string key, std::string text) { map.insert_or_assign(std::move(key), std::move(text)); }

// Appends to the text already in out and does not clear it. Entries follow the map's own iteration
// order, and an empty map gives {}.
void write_texts_json(std::string& out, const TextsMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, text] : map) {
    if (!first) out += ',';
    first = false;
    out += util::dump_json(Json(key));
    out += ':';
    out += util::dump_json(Json(text));
  }
  out += '}';
}

}  // namespace zanfo
