/*
 * Gives the editor page the view settings to start with (side panels, zoom, language) and stores
 * what the page reports or the user picks. Zoom changes pass through change_view_prefs, which
 * rereads the file, changes one field and writes everything back, so the last zoom and the opening
 * rule do not overwrite each other. A language change reaches further: it saves the file, then
 * updates the shared EDITOR_LANGUAGE, the menu, the hook and the open editor windows, in that
 * order.
 */
#include "commands/view_prefs.h"

#include <algorithm>
#include <cmath>

#include "commands/args.h"
#include "commands/reply.h"
#include "i18n/language.h"
#include "lib/hooks.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {


Json zoom_value(const Zoom& z) {
  switch (z.mode) {
    case Zoom::Mode::FitPage: return Json{{"mode", "fitPage"}};
    case Zoom::Mode::FitWidth: return Json{{"mode", "fitWidth"}};
    case Zoom::Mode::Percent: return Json{{"mode", "percent"}, {"percent", z.percent}};
  }
  // Reached only by a mode outside the enum, which is answered as fit page.
  return Json{{"mode", "fitPage"}};
}

// Null tells the page that no choice is saved, which differs from a saved false.
Json optional_bool(std::optional<bool> b) { return b ? Json(*b) : Json(nullptr); }

// Reads vista.json, changes one key and writes it back.
template <typename F>
std::expected<void, std::string> change_view_prefs(Application& app, F change) {
  auto path = view_prefs_path(app);
  if (!path) return std::unexpected(NO_DATA_FOLDER);
  ViewPrefs prefs = parse_view_prefs(*path);
  change(prefs);
  return save_view_prefs(*path, prefs);
}

}  // namespace

// The page says "zoom" for a percentage, while zoom_value answers "percent". The number is
// rounded, then held to 25..400: 133.6 gives 134, 10 gives 25, 1000 gives 400. NaN and infinity
// are refused first, as clamp would let NaN through to the integer cast.
std::optional<Zoom> reported_zoom(std::string_view mode, std::optional<double> percent) {
  if (mode == "fitPage") return Zoom{Zoom::Mode::FitPage, 0};
  if (mode == "fitWidth") return Zoom{Zoom::Mode::FitWidth, 0};
  if (mode != "zoom" || !percent || !std::isfinite(*percent)) return std::nullopt;
  double n = std::clamp(std::round(*percent), 25.0, 400.0);
  return Zoom{Zoom::Mode::Percent, static_cast<std::uint32_t>(n)};
}

void panel_preferences(Application& app, const CommandRequest&, const Responder& r) {
  PanelPrefs prefs;
  // With the layout not remembered both sides are answered as null, even if a panel file is still
  // on disk.
  if (load_shell_prefs(app).rememberLayout) {
    if (auto path = panel_prefs_path(app)) prefs = parse_panel_prefs(*path);
  }
  r.resolve(Json{{"left", optional_bool(prefs.left)}, {"right", optional_bool(prefs.right)}});
}

void report_zoom(Application& app, const CommandRequest& req, const Responder& r) {
  auto mode = string_arg(req, "mode");
  if (!mode) return r.reject(mode.error());
  // An absent percentage passes here, since the two fit modes need none; reported_zoom refuses it
  // for "zoom".
  auto percent = opt_number_arg(req, "percent");
  if (!percent) return r.reject(percent.error());
  auto zoom = reported_zoom(*mode, *percent);
  if (!zoom) return r.reject("scala non valida");
  answer(r, change_view_prefs(app, [&](ViewPrefs& p) { p.lastZoom = *zoom; }));
}

void set_open_zoom(Application& app, const CommandRequest& req, const Responder& r) {
  auto value = string_arg(req, "value");
  if (!value) return r.reject(value.error());
  auto open = open_zoom_from_name(*value);
  if (!open) return r.reject("valore non valido");
  answer(r, change_view_prefs(app, [&](ViewPrefs& p) { p.openZoom = *open; }));
}

void zoom_on_open(Application& app, const CommandRequest&, const Responder& r) {
  ViewPrefs prefs = load_view_prefs(app);
  switch (prefs.openZoom) {
    case OpenZoom::FitPage: return r.resolve(zoom_value({Zoom::Mode::FitPage, 0}));
    case OpenZoom::FitWidth: return r.resolve(zoom_value({Zoom::Mode::FitWidth, 0}));
    case OpenZoom::Last: return r.resolve(zoom_value(prefs.lastZoom));
  }
}

void editor_language(Application& app, const CommandRequest&, const Responder& r) {
  auto choice = read_editor_language(app);
  r.resolve(choice ? Json(*choice) : Json(nullptr));
}

void set_editor_language(Application& app, const CommandRequest& req, const Responder& r) {
  auto value = string_arg(req, "value");
  if (!value) return r.reject(value.error());
  static constexpr std::string_view WORDS[] = {"auto", "it", "en", "fr", "de", "es"};
  if (std::find(std::begin(WORDS), std::end(WORDS), *value) == std::end(WORDS)) return r.reject("lingua non valida");
  auto path = editor_language_path(app);
  if (!path) return r.reject(NO_DATA_FOLDER);
  if (auto made = util::create_dirs(path->parent_path()); !made) return r.reject(made.error());
  // Written before anything in memory changes, so a failed write leaves the running program in its
  // old language.
  if (auto w = util::replace_settings_file(*path, *value); !w) return r.reject(w.error());
  auto code = i18n::parse_language_code(*value);
  // Codes are stored one higher, which frees 0 to mean that the word has no language code.
  EDITOR_LANGUAGE.store(code ? static_cast<std::uint8_t>(*code + 1) : 0);
  rebuild_menu(app);
  if (auto h = app.state<Hooks>(); h && h->language_changed) h->language_changed(app);
  // The value can stand between the quotes unescaped because it is one of the six words above. The
  // "&&" makes the script do nothing on a page that has not defined the function.
  std::string script = "window.__zanfoEditorLanguage && window.__zanfoEditorLanguage('" + *value + "');";
  for (const auto& w : app.windows())
    if (util::starts_with(w->label(), "editor-")) w->eval(script);
  r.resolve(nullptr);
}

}  // namespace zanfo::commands
