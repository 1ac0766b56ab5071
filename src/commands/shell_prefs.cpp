/*
 * Saves and clears the small settings files behind the preference switches, and decides whether
 * the page should offer the video tutorials. The switch commands share one path: read the boolean
 * argument, find the file, write it, answer. The two resets delete files instead, and a file that
 * is already gone counts as done. The offer answers null or a set of texts in the current
 * language, depending on the notice file on disk, on connectivity and on a flag that lives as long
 * as the process.
 */
#include "commands/shell_prefs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "about/tutorials.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "lib/geometry.h"
#include "lib/settings.h"
#include "menu/app_menu.h"
#include "platform/application.h"
#include "rete/connectivity.h"
#include "util/files.h"
#include "util/text.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

// Nothing sets this back to false, so once the texts have been given out, deleting the notice file
// brings the offer back only in a new process.
std::atomic<bool> TUTORIALS_OFFERED{false};

// Removes a file; one that is not there is no error.
std::expected<void, std::string> remove_settings_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(util::os_error_text(errno));
  return {};
}

constexpr i18n::Texts TITLE = {"Nuovi video tutorial", "New video tutorials", "Nouveaux tutoriels vidéo",
                               "Neue Video-Tutorials", "Nuevos vídeos tutoriales"};
constexpr i18n::Texts TEXT = {
    "Brevi video su ogni strumento, con i sottotitoli nella tua lingua. Li trovi sempre nel menu {}.",
    "Short videos on every tool, with subtitles in your language. You can always find them in the {} menu.",
    "De courtes vidéos sur chaque outil, sous-titrées dans votre langue. Vous les retrouvez toujours dans le menu {}.",
    "Kurze Videos zu jedem Werkzeug, mit Untertiteln in Ihrer Sprache. Sie finden sie jederzeit im Menü {}.",
    "Vídeos cortos sobre cada herramienta, con subtítulos en tu idioma. Los encuentras siempre en el menú {}."};
constexpr i18n::Texts OPEN = {"Apri", "Open", "Ouvrir", "Öffnen", "Abrir"};
constexpr i18n::Texts LATER = {"Non ora", "Not now", "Plus tard", "Nicht jetzt", "Ahora no"};

// The file holds both flags, so the saved pair is read first and written back with one value
// replaced; otherwise changing one switch would lose the other. check_updates picks the flag: true
// for checkUpdates, false for rememberLayout.
void save_shell_flag(Application& app, const CommandRequest& req, const Responder& r, bool check_updates) {
  auto enabled = bool_arg(req, "enabled");
  if (!enabled) return r.reject(enabled.error());
  auto path = shell_prefs_path(app);
  if (!path) return r.reject(NO_DATA_FOLDER);
  ShellPrefs prefs = parse_shell_prefs(*path);
  (check_updates ? prefs.checkUpdates : prefs.rememberLayout) = *enabled;
  answer(r, save_shell_prefs(*path, prefs.checkUpdates, prefs.rememberLayout));
}

}  // namespace

// The "&" marks are stripped because this label is shown in running text, not in a menu. A label
// "&Videos" under a menu "Help" would read "Help › Videos" in place of the "{}".
std::string tutorials_offer_text(i18n::UiLanguage lang) {
  std::string item = util::replace_all(std::string(menu::TUTORIALS_ITEM[lang]), "&", "");
  std::string menu_path = std::string(menu::HELP_MENU[lang]) + " \u203A " + item;
  return util::replace_all(std::string(TEXT[lang]), "{}", menu_path);
}

void set_about_auto_open(Application& app, const CommandRequest& req, const Responder& r) {
  auto enabled = bool_arg(req, "enabled");
  if (!enabled) return r.reject(enabled.error());
  auto path = about_prefs_path(app);
  if (!path) return r.reject(NO_DATA_FOLDER);
  // The folder may not exist yet when this is the first setting saved.
  if (auto made = util::create_dirs(path->parent_path()); !made) return r.reject(made.error());
  std::string text = std::string("{\n  \"autoOpen\": ") + (*enabled ? "true" : "false") + "\n}";
  answer(r, util::replace_settings_file(*path, text));
}

void set_check_updates(Application& app, const CommandRequest& req, const Responder& r) {
  save_shell_flag(app, req, r, true);
}

void set_remember_layout(Application& app, const CommandRequest& req, const Responder& r) {
  save_shell_flag(app, req, r, false);
}

void reset_layout(Application& app, const CommandRequest&, const Responder& r) {
  // A path that cannot be determined is skipped. The first failed removal ends the loop, so a
  // failure on the panel file leaves the window state file in place.
  for (auto path : {panel_prefs_path(app), window_state_path(app)}) {
    if (!path) continue;
    if (auto removed = remove_settings_file(*path); !removed) return r.reject(removed.error());
  }
  r.resolve(nullptr);
}

void tutorials_offer(Application&, const CommandRequest&, const Responder& r) {
  if (auto path = about::tutorial_notice_path()) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return r.resolve(nullptr);
  }
  // Unknown connectivity does not hold the offer back.
  if (auto now = rete::connectivity_snapshot(); now && !now->online) return r.resolve(nullptr);
  // Test and set are one step, so of two calls at the same time only one gets the texts. It comes
  // after the other checks so that a call turned away while offline does not use up the offer.
  if (TUTORIALS_OFFERED.exchange(true)) return r.resolve(nullptr);
  i18n::UiLanguage lang = i18n::current_language();
  TextsMap texts;
  insert_text(texts, "title", std::string(TITLE[lang]));
  insert_text(texts, "text", tutorials_offer_text(lang));
  insert_text(texts, "open", std::string(OPEN[lang]));
  insert_text(texts, "later", std::string(LATER[lang]));
  insert_text(texts, "close", std::string(i18n::CLOSE[lang]));
  std::string json;
  write_texts_json(json, texts);
  r.resolve(Json::parse(json));
}

void tutorials_notice_reset(Application&, const CommandRequest&, const Responder& r) {
  auto path = about::tutorial_notice_path();
  if (!path) return r.resolve(nullptr);
  answer(r, remove_settings_file(*path));
}

}  // namespace zanfo::commands
