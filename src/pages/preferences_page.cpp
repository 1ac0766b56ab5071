/*
 * Builds the Preferences page as one HTML string. preferences_page reads the saved settings and
 * system status once, turns them into fragments through the small helpers, and hands an ordered
 * list of slots to fill_slots. Two ways of translating meet here: Texts constants are indexed by
 * language, while Italian markup goes through localize, which looks its texts up in
 * PREFERENCES_TABLE. Outside values such as folder names are escaped and joined after translation.
 * With a null application the page is still built, from default values.
 */
#include "pages/preferences_page.h"

#include <array>
#include <filesystem>
#include <mutex>

#include "about/tutorials.h"
#include "commands/default_pdf.h"
#include "commands/received.h"
#include "commands/states.h"
#include "context/config.h"
#include "lib/settings.h"
#include "mcp/prefs.h"
#include "menu/aux_windows.h"
#include "pages/app_scheme.h"
#include "platform/application.h"
#include "platform/system.h"
#include "util/assets.h"
#include "util/text.h"

namespace zanfo::pages {
namespace {

namespace fs = std::filesystem;
using i18n::Texts;

#include "pages/preferences_texts.inc"

// The five entries of a Texts stand in the order Italian, English, French, German, Spanish, and
// the language index picks one, so a new string needs its translations in this same order.
const Texts GENERAL_TAB = {"Generali", "General", "Général", "Allgemein", "General"};
const Texts DOCUMENTS_TAB = {"Documenti", "Documents", "Documents", "Dokumente", "Documentos"};
const Texts ADVANCED_TAB = {"Avanzate", "Advanced", "Avancé", "Erweitert", "Avanzado"};
const Texts MCP_ON = {"Attivo", "On", "Activé", "An", "Activado"};
const Texts MCP_OFF = {"Spento", "Off", "Désactivé", "Aus", "Desactivado"};
const Texts UPDATE_LABEL = {"Cerca aggiornamenti all'avvio", "Check for updates at startup",
                            "Rechercher les mises à jour au démarrage", "Beim Start nach Updates suchen",
                            "Buscar actualizaciones al iniciar"};
// The {} is a mark for with_value, which puts the installed version there; each translation has to
// keep it.
const Texts UPDATE_NOTE = {"Versione installata: {}. L'installazione la confermi sempre tu.",
                           "Installed version: {}. You always confirm the installation.",
                           "Version installée : {}. Vous confirmez toujours l’installation.",
                           "Installierte Version: {}. Die Installation bestätigen immer Sie.",
                           "Versión instalada: {}. La instalación siempre la confirmas tú."};
const Texts CHECK_NOW = {"Controlla ora", "Check now", "Vérifier", "Jetzt prüfen", "Comprobar ahora"};
const Texts SHOW_NOTICE = {"Mostra di nuovo l'avviso", "Show the notice again", "Réafficher l’avis",
                           "Hinweis wieder anzeigen", "Volver a mostrar el aviso"};
// Used when another application is known to open PDFs; THIS_APP and UNSUPPORTED cover the other
// cases that have a text.
const Texts OTHER_APP = {"Ora i PDF si aprono con {}.", "PDFs currently open with {}.",
                         "Les PDF s’ouvrent actuellement avec {}.", "PDFs werden derzeit mit {} geöffnet.",
                         "Ahora los PDF se abren con {}."};
const Texts THIS_APP = {"Zanfo PDF apre i file PDF.", "Zanfo PDF opens PDF files.", "Zanfo PDF ouvre les fichiers PDF.",
                        "Zanfo PDF öffnet PDF-Dateien.", "Zanfo PDF abre los archivos PDF."};
const Texts UNSUPPORTED = {"Disponibile nell'app installata.", "Available in the installed app.",
                           "Disponible dans l’application installée.", "In der installierten App verfügbar.",
                           "Disponible en la aplicación instalada."};
const Texts REMOVE_FOLDER = {"Togli", "Remove", "Retirer", "Entfernen", "Quitar"};
const Texts NO_FOLDER = {"Nessuna cartella: non arriva nessun avviso.", "No folder: no notice will arrive.",
                         "Aucun dossier : aucun avis n’arrivera.", "Kein Ordner: Es kommt kein Hinweis.",
                         "Ninguna carpeta: no llegará ningún aviso."};
const Texts NO_RECENTS = {"Nessun documento recente.", "No recent documents.", "Aucun document récent.",
                          "Keine zuletzt verwendeten Dokumente.", "No hay documentos recientes."};
// The singular is a sentence of its own, because the noun changes with the number in these
// languages and {} can only swap the digits.
const Texts ONE_RECENT = {"1 documento nel menu File › Recenti.", "1 document in the File › Recent menu.",
                          "1 document dans le menu Fichier › Récents.", "1 Dokument im Menü Datei › Zuletzt verwendet.",
                          "1 documento en el menú Archivo › Recientes."};
const Texts SEVERAL_RECENTS = {"{} documenti nel menu File › Recenti.", "{} documents in the File › Recent menu.",
                               "{} documents dans le menu Fichier › Récents.",
                               "{} Dokumente im Menü Datei › Zuletzt verwendet.",
                               "{} documentos en el menú Archivo › Recientes."};
const Texts CLEAR_CONFIRM = {
    "Cancellare l'elenco dei documenti recenti? I documenti restano dove sono.",
    "Clear the list of recent documents? The documents stay where they are.",
    "Effacer la liste des documents récents ? Les documents restent où ils sont.",
    "Liste der zuletzt verwendeten Dokumente löschen? Die Dokumente bleiben, wo sie sind.",
    "¿Borrar la lista de documentos recientes? Los documentos se quedan donde están."};
const Texts LAYOUT_DONE = {
    "Fatto: le finestre che apri da ora partono dalla disposizione predefinita.",
    "Done: the windows you open from now on start from the default layout.",
    "C’est fait : les fenêtres ouvertes désormais partent de la disposition par défaut.",
    "Erledigt: Neu geöffnete Fenster starten mit der Standardanordnung.",
    "Hecho: las ventanas que abras a partir de ahora parten de la disposición predeterminada."};

// The icons are finished markup and go into the page unescaped, so they must stay constants with
// balanced tags.
constexpr std::string_view ICON_UPDATES =
    "<span class=\"ico\"><svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M20 11a8 8 0 0 0-14.9-3\"/>"
    "<polyline points=\"4 3 5 8 10 7\"/><path d=\"M4 13a8 8 0 0 0 14.9 3\"/><polyline points=\"20 21 19 16 14 17\"/></svg></span>";
constexpr std::string_view ICON_POWER =
    "<span class=\"ico\"><svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 3v9\"/>"
    "<path d=\"M6.3 7.3a8 8 0 1 0 11.4 0\"/></svg></span>";
constexpr std::string_view ICON_FOLDER_SMALL =
    "<span class=\"ico piccola\"><svg viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
    "<path d=\"M3 6h6l2 2h10v11H3z\"/></svg></span>";

// Puts value in place of {} without escaping anything. A caller either escapes the value first, as
// for the PDF application's name, or escapes the whole sentence afterwards, as for the version
// note. Doing both would show entities such as &amp; to the user.
std::string with_value(std::string_view text, std::string_view value) {
  return util::replace_all(std::string(text), "{}", value);
}

// Gives 0 both for an empty list and when there is no application or no Recents state, so the page
// treats these cases alike: the "no recent documents" note and a disabled clear control.
std::size_t recent_count(const platform::Application* app) {
  if (!app) return 0;
  auto recents = app->state<Recents>();
  if (!recents) return 0;
  // The list is shared, so its size is read under its mutex; the number is copied out before the
  // guard unlocks and is a snapshot from then on.
  std::lock_guard lock(recents->mu);
  return recents->list.size();
}

// True only when the notice path is known and something exists there. The error_code overload
// keeps a file system failure from throwing: an unreadable parent folder sets ec and gives false,
// which just leaves the button out.
bool tutorial_notice_present() {
  auto path = about::tutorial_notice_path();
  std::error_code ec;
  // The order matters: path is tested before it is dereferenced, and status fills ec before !ec
  // reads it.
  return path && fs::status(*path, ec).type() != fs::file_type::not_found && !ec;
}

// Builds the closed language list: a button showing the current choice and a hidden listbox with
// one option per code. The flags and names come from language_flag and language_name, whose
// fallback results serve the "auto" entry. The text is still partly Italian, so preferences_page
// passes the result through localize.
std::string language_menu(std::string_view choice) {
  static constexpr std::array<std::string_view, 6> CODES = {"auto", "it", "en", "fr", "de", "es"};
  std::string current = "auto";
  // Only a listed code is accepted. A saved "fr" selects French, while an unknown "pt" leaves
  // "auto". As current is then one of the codes, exactly one option below gets aria-selected true.
  for (auto code : CODES)
    if (code == choice) current = code;
  std::string options;
  for (auto code : CODES) {
    // A std::string copy, since the + chain below joins it with string literals.
    std::string c(code);
    options += "\n        <li role=\"option\" id=\"lingua-" + c + "\" data-valore=\"" + c + "\" aria-selected=\"" +
               (c == current ? "true" : "false") + "\"><span class=\"bandiera\">" + language_flag(c) +
               "</span><span>" + std::string(language_name(c)) + "</span></li>";
  }
  return "<div class=\"lingua\" id=\"lingua\">\n      <button type=\"button\" id=\"lingua-scelta\" "
         "aria-haspopup=\"listbox\" aria-expanded=\"false\" aria-labelledby=\"lingua-titolo lingua-scelta\">"
         "<span class=\"bandiera\">" + language_flag(current) + "</span><span id=\"lingua-nome\">" +
         std::string(language_name(current)) +
         "</span><svg class=\"freccia\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><polyline points=\"6 9 12 15 18 9\"/></svg>"
         "</button>\n      <ul id=\"lingua-elenco\" role=\"listbox\" tabindex=\"-1\" aria-labelledby=\"lingua-titolo\" hidden>" +
         options + "\n      </ul>\n    </div>";
}

}  // namespace

// Without an application or a preferences path there is nothing to parse, so automatic opening
// counts as on.
bool about_auto_open(const platform::Application* app) {
  if (!app) return true;
  auto path = about_prefs_path(*app);
  return path ? parse_about_prefs(*path).autoOpen : true;
}

// Joins the pieces exactly as given, with no escaping, so callers must pass finished markup and
// escape outside values first. The update row, for instance, runs its note through html_escape
// before the call.
std::string settings_row(std::string_view icon, std::string_view label, std::string_view note,
                         std::string_view note_id, std::string_view control) {
  std::string row = "\n  <div class=\"impostazione\">";
  row += icon;
  row += "<div class=\"testo\"><label>";
  row += label;
  row += "</label><p class=\"nota\"";
  // An empty id leaves the attribute out, so rows without an id don't all share an empty one.
  if (!note_id.empty()) row += " id=\"" + std::string(note_id) + "\"";
  row += ">";
  row += note;
  row += "</p></div>";
  row += control;
  row += "</div>";
  return row;
}

// The text is escaped but the class name is inserted as it is, so cls should be a fixed name such
// as "ok" or "spento".
std::string status_tag(std::string_view text, std::string_view cls) {
  return "<span class=\"tag " + std::string(cls) + "\">" + escape_attribute(text) + "</span>";
}

// Returns inline SVG for the five language codes and a globe for any other value, "auto" included,
// so the result is never empty.
std::string language_flag(std::string_view code) {
  // Common frame for the flags: the body is clipped to rounded corners and a thin border is drawn
  // last. The border rectangle starts at 0.25 and is 20.5 wide with a 0.5 stroke, so its outer
  // edge runs from 0 to 21 and fits the view box exactly.
  auto flag = [](std::string_view body) {
    return "<svg class=\"bandiera-svg\" width=\"21\" height=\"14\" viewBox=\"0 0 21 14\" aria-hidden=\"true\">"
           "<clipPath id=\"b\"><rect width=\"21\" height=\"14\" rx=\"2\"/></clipPath><g clip-path=\"url(#b)\">" +
           std::string(body) +
           "</g><rect x=\".25\" y=\".25\" width=\"20.5\" height=\"13.5\" rx=\"2\" fill=\"none\" "
           "stroke=\"rgba(0,0,0,.25)\" stroke-width=\".5\"/></svg>";
  };
  if (code == "it")
    return flag("<rect width=\"7\" height=\"14\" fill=\"#009246\"/><rect x=\"7\" width=\"7\" height=\"14\" fill=\"#fff\"/>"
                "<rect x=\"14\" width=\"7\" height=\"14\" fill=\"#ce2b37\"/>");
  // Paint order makes this flag: white lines first, narrower red ones on top, the upright cross
  // after the diagonals. A 4 wide white bar under a 2.2 wide red one leaves 0.9 of white on each
  // side.
  if (code == "en")
    return flag("<rect width=\"21\" height=\"14\" fill=\"#012169\"/><path d=\"M0 0L21 14M21 0L0 14\" stroke=\"#fff\" "
                "stroke-width=\"2.8\"/><path d=\"M0 0L21 14M21 0L0 14\" stroke=\"#c8102e\" stroke-width=\"1\"/>"
                "<path d=\"M10.5 0v14M0 7h21\" stroke=\"#fff\" stroke-width=\"4\"/><path d=\"M10.5 0v14M0 7h21\" "
                "stroke=\"#c8102e\" stroke-width=\"2.2\"/>");
  if (code == "fr")
    return flag("<rect width=\"7\" height=\"14\" fill=\"#0055a4\"/><rect x=\"7\" width=\"7\" height=\"14\" fill=\"#fff\"/>"
                "<rect x=\"14\" width=\"7\" height=\"14\" fill=\"#ef4135\"/>");
  // Three bands of 4.67 fill the height of 14: the last one starts at 9.33 and ends at 14.
  if (code == "de")
    return flag("<rect width=\"21\" height=\"4.67\" fill=\"#000\"/><rect y=\"4.67\" width=\"21\" height=\"4.67\" "
                "fill=\"#dd0000\"/><rect y=\"9.33\" width=\"21\" height=\"4.67\" fill=\"#ffce00\"/>");
  if (code == "es")
    return flag("<rect width=\"21\" height=\"14\" fill=\"#aa151b\"/><rect y=\"3.5\" width=\"21\" height=\"7\" fill=\"#f1bf00\"/>");
  return "<svg class=\"globo\" width=\"16\" height=\"16\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><circle cx=\"12\" "
         "cy=\"12\" r=\"9\"/><path d=\"M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18\"/></svg>";
}

// Each language is named in itself, so users find theirs whatever the page language. The fallback
// is an Italian word, like the other texts that localize looks up.
std::string_view language_name(std::string_view code) {
  if (code == "it") return "Italiano";
  if (code == "en") return "English";
  if (code == "fr") return "Français";
  if (code == "de") return "Deutsch";
  if (code == "es") return "Español";
  return "Automatica";
}

std::string preferences_page(platform::Application* app, i18n::UiLanguage lang) {
  // Must come before the two lambdas, which copy lang when they are created, and before the direct
  // [lang] lookups, which have no range check of their own.
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  // For Texts constants; the result is already in the page language and needs no localize.
  auto pick = [lang](const Texts& t) { return std::string(t[lang]); };
  // For markup written in Italian. It should only see fixed texts, since a user's folder name
  // could happen to match a table entry.
  auto localize = [lang](std::string_view markup) { return localize_page(markup, PREFERENCES_TABLE, lang); };

  // No application and no saved language both give "auto".
  const std::string choice = app ? read_editor_language(*app).value_or("auto") : "auto";
  const commands::DefaultPdfStatus pdf = app ? commands::default_pdf_app_status() : commands::DefaultPdfStatus{};
  const auto mcp_settings = mcp::load_mcp_settings();
  const ReceivedPrefs received = app ? commands::load_app_received_prefs(*app) : ReceivedPrefs{};
  // The rows list the effective folders derived from the preferences, so they can differ from what
  // is stored.
  const auto folders = commands::effective_received_folders(received);
  const OpenZoom zoom = app ? load_view_prefs(*app).openZoom : OpenZoom::Last;
  const bool auto_open = about_auto_open(app);
  const ShellPrefs shell = app ? load_shell_prefs(*app) : ShellPrefs{};
  // Read once and used for both the note and the disabled state of the clear control, so the two
  // agree even if the list changes meanwhile.
  const std::size_t recents = recent_count(app);
  const std::optional<std::uint64_t> highlight = menu::mcp_tab_request_sequence();

  const std::string mcp_tag =
      mcp_settings.enabled ? status_tag(MCP_ON[lang], "ok") : status_tag(MCP_OFF[lang], "spento");

  // Not passed through localize, because its label, note and button text come from Texts.
  const std::string update_row = settings_row(
      ICON_UPDATES, "<label for=\"cerca-aggiornamenti\">" + pick(UPDATE_LABEL) + "</label>",
      util::html_escape(with_value(UPDATE_NOTE[lang], context::VERSION)), "aggiornamenti-nota",
      "<div class=\"controlli\"><button type=\"button\" id=\"controlla-ora\">" + pick(CHECK_NOW) +
          "</button><span class=\"interruttore\"><input type=\"checkbox\" role=\"switch\" id=\"cerca-aggiornamenti\" " +
          (shell.checkUpdates ? "checked" : "") + "></span></div>");

  // The opposite of the row above: its texts are Italian, so the whole row is localized once
  // assembled, which works because no outside value is in it. The switch is disabled while notices
  // are off but keeps its stored state: background true with notify false shows it checked and
  // disabled.
  const std::string background_row = localize(settings_row(
      ICON_POWER, "<label for=\"ricevuti-sempre\">Anche a Zanfo chiuso</label>",
      "Zanfo resta nell'area di notifica e parte all'accesso, così l'avviso arriva sempre.", "ricevuti-sempre-nota",
      std::string("<span class=\"interruttore\"><input type=\"checkbox\" role=\"switch\" id=\"ricevuti-sempre\" ") +
          (received.background ? "checked" : "") + " " + (received.notify ? "" : "disabled") + "></span>"));

  std::string folder_lines;
  for (const auto& folder : folders) {
    // A path may hold bytes that are not UTF-8 as well as HTML characters. It is converted, then
    // escaped once, and that one string serves as the title, the visible text and the data
    // attribute.
    const std::string shown = util::html_escape(util::to_utf8_lossy(folder));
    folder_lines += "\n        <div class=\"mcp-cartella\">" + std::string(ICON_FOLDER_SMALL) + "<span title=\"" + shown +
                    "\">" + shown + "</span><button type=\"button\" class=\"piccolo ricevuti-togli\" data-cartella=\"" +
                    shown + "\">" + pick(REMOVE_FOLDER) + "</button></div>";
  }
  // With no folders the list area holds a warning instead of staying blank.
  if (folders.empty()) folder_lines = "<p class=\"nota avviso\">" + pick(NO_FOLDER) + "</p>";

  // Three forms: 0 and 1 have fixed sentences, and from 2 on the number is inserted, so 3 gives "3
  // documents in the File › Recent menu." in English.
  std::string recent_note = recents == 0   ? pick(NO_RECENTS)
                            : recents == 1 ? pick(ONE_RECENT)
                                           : with_value(SEVERAL_RECENTS[lang], std::to_string(recents));

  // Stays empty when the feature is supported, this is not the default application and the current
  // one is unknown. An unsupported system gets the same note whether or not is_default is set.
  std::string pdf_note;
  if (pdf.is_default)
    pdf_note = pdf.supported ? pick(THIS_APP) : pick(UNSUPPORTED);
  else if (!pdf.supported)
    pdf_note = pick(UNSUPPORTED);
  else if (pdf.current)
    pdf_note = with_value(OTHER_APP[lang], util::html_escape(*pdf.current));

  const std::string tutorial_button =
      tutorial_notice_present() ? "<button type=\"button\" id=\"tutorial-avviso\">" + pick(SHOW_NOTICE) + "</button>"
                                : std::string();
  const std::string menu = localize(language_menu(choice));
  const std::string panel = mcp_panel(lang);
  // Digits or the word null, both of which are valid script literals, so "no request" stays
  // distinct from a request numbered 0.
  const std::string highlight_text = highlight ? std::to_string(*highlight) : "null";
  // These are named strings because slots below stores only views; a temporary would be gone
  // before fill_slots reads it.
  const std::string escaped_recent_note = util::html_escape(recent_note);
  const std::string clear_confirm = util::html_escape(CLEAR_CONFIRM[lang]);
  const std::string layout_done = util::html_escape(LAYOUT_DONE[lang]);

  // Both lambdas return views of string literals, which live for the whole program, so their
  // results can go straight into slots.
  auto checked = [](bool on) { return std::string_view(on ? "checked" : ""); };
  auto disabled = [](bool on) { return std::string_view(on ? "disabled" : ""); };
  // Position is the only link between a value and its place in the template, so adding, removing
  // or moving one means changing both together. A size larger than the number of entries compiles
  // and leaves empty slots at the end. At most one of the three zoom comparisons is true, so at
  // most one choice is checked.
  const std::array<std::string_view, 25> slots = {
      GENERAL_TAB[lang],
      DOCUMENTS_TAB[lang],
      mcp_tag,
      ADVANCED_TAB[lang],
      menu,
      checked(auto_open),
      update_row,
      tutorial_button,
      pdf_note,
      checked(pdf.is_default),
      disabled(pdf.is_default || !pdf.supported),
      checked(zoom == OpenZoom::FitPage),
      checked(zoom == OpenZoom::FitWidth),
      checked(zoom == OpenZoom::Last),
      checked(received.notify),
      background_row,
      folder_lines,
      escaped_recent_note,
      clear_confirm,
      disabled(recents == 0),
      checked(shell.rememberLayout),
      layout_done,
      panel,
      highlight_text,
      CLOSE_ON_ESCAPE_JS,
  };
  // The template's own texts are translated first; the values go in after,
  // so a folder or name that spells a row's Italian text stays as it is.
  return fill_slots(localize(assets::asset("pages/preferenze.html")), slots);
}

}  // namespace zanfo::pages
