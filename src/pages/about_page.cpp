/*
 * Builds the HTML of the about page from a bundled template, fixed translated texts and values
 * carried in the page's URL. about_page reads the URL's query and the auto-open setting and hands
 * them to about_html, which settles the language, renders the details, news and module fragments
 * and puts them into the template through fill_placeholders. The fragment builders index their
 * tables by language without a check, so they depend on about_html having bounded it first.
 * Escaping is done while the values are built, because fill_placeholders inserts them as they are.
 * The tables are constant, so calls share no changing state.
 */
#include "pages/about_page.h"

#include <array>

#include "about/links.h"
#include "context/config.h"
#include "pages/app_scheme.h"
#include "pages/preferences_page.h"
#include "util/assets.h"
#include "util/base64.h"
#include "util/text.h"

namespace zanfo::pages {
namespace {

using i18n::Texts;

// The entries of each Texts here run Italian, English, French, German, Spanish, and the language
// value is the index. The paths in news_text follow the same order, so a language added or moved
// must change in both places. about_html inserts most of these texts without escaping, so a
// translation containing an ampersand or a less-than sign has to be written as HTML already.
const Texts TITLE = {"Informazioni su Zanfo PDF", "About Zanfo PDF", "À propos d\u2019Zanfo PDF", "Über Zanfo PDF",
                     "Acerca de Zanfo PDF"};
// Stands before context::VERSION in the version line, while CACHE_VERSION below labels the version
// taken from the page's URL. The two numbers come from different sources and may differ.
const Texts VERSION_WORD = {"Versione", "Version", "Version", "Version", "Versión"};
const Texts CACHE_VERSION = {"Versione cache", "Cache version", "Version du cache", "Cache-Version",
                             "Versión de caché"};
const Texts TAGLINE = {"Il tempo che non vedi, lo spreco che non misuri.",
                       "The time you don\u2019t see, the waste you don\u2019t measure.",
                       "Le temps que vous ne voyez pas, le gaspillage que vous ne mesurez pas.",
                       "Die Zeit, die Sie nicht sehen, die Verschwendung, die Sie nicht messen.",
                       "El tiempo que no ves, el desperdicio que no mides."};
const Texts APP_TITLE = {"Apri Zanfo sul web", "Open Zanfo on the web", "Ouvrir Zanfo sur le web",
                         "Zanfo im Web öffnen", "Abrir Zanfo en la web"};
const Texts APP_TEXT = {
    "Con lo stesso account hai tutta la suite: Zanfo Firma, Zanfo Scan, Zanfo Moduli e il tuo Zanfo Drive.",
    "The same account gives you the whole suite: Zanfo Firma, Zanfo Scan, Zanfo Moduli and your Zanfo Drive.",
    "Le même compte vous ouvre toute la suite : Zanfo Firma, Zanfo Scan, Zanfo Moduli et votre Zanfo Drive.",
    "Mit demselben Konto nutzen Sie die ganze Suite: Zanfo Firma, Zanfo Scan, Zanfo Moduli und Ihr Zanfo Drive.",
    "Con la misma cuenta tienes toda la suite: Zanfo Firma, Zanfo Scan, Zanfo Moduli y tu Zanfo Drive."};
const Texts SITE_TITLE = {"Scopri Zanfo", "Discover Zanfo", "Découvrir Zanfo", "Zanfo entdecken", "Descubre Zanfo"};
const Texts SITE_TEXT = {
    "Soluzioni per studi legali, PA, sanità e aziende, prezzi e convenzioni.",
    "Solutions for law firms, public sector, healthcare and businesses, plus pricing.",
    "Solutions pour cabinets d\u2019avocats, secteur public, santé et entreprises, et tarifs.",
    "Lösungen für Kanzleien, Verwaltung, Gesundheitswesen und Unternehmen, dazu die Preise.",
    "Soluciones para despachos, administración pública, sanidad y empresas, y precios."};
const Texts MODULES_LABEL = {"La suite Zanfo", "The Zanfo suite", "La suite Zanfo", "Die Zanfo-Suite",
                             "La suite Zanfo"};
const Texts TERMS = {"Termini e condizioni ed EULA", "Terms and Conditions and EULA", "Conditions générales et CLUF",
                     "AGB und EULA", "Términos y condiciones y EULA"};
const Texts PRIVACY = {"Privacy", "Privacy", "Confidentialité", "Datenschutz", "Privacidad"};
// The wording is negative, so the box is ticked when automatic opening is off: about_html turns
// auto_open false into "checked" and true into an empty string.
const Texts NEVER = {"Non aprire più questa finestra dopo gli aggiornamenti", "Don\u2019t open this window after updates",
                     "Ne plus ouvrir cette fenêtre après les mises à jour",
                     "Dieses Fenster nach Updates nicht mehr öffnen",
                     "No volver a abrir esta ventana tras las actualizaciones"};

// A complete svg element, unlike the icons in MODULES, which hold just the inner shapes. It sets
// no stroke or fill of its own, so its look depends on the page's styles.
constexpr std::string_view SPARKLES_ICON =
    "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 3l1.8 4.7 4.7 1.8-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8z\"/>"
    "<path d=\"M19 15v4\"/><path d=\"M17 17h4\"/></svg>";

struct ModuleRow {
  // Written unescaped into the button's data-open attribute, so it must stay free of quotes and
  // markup. It is an identifier and is not translated.
  std::string_view key;
  // The visible button text, the same in all languages and inserted without escaping.
  std::string_view name;
  Texts description;
  // Shapes without an enclosing svg element; modules_html supplies that, with the shared view box
  // of 24 by 24 and the stroke settings, so coordinates must fit that square.
  std::string_view icon;
};

// Row order is the order of the buttons. The size must match the number of rows: a larger one
// would still compile and add value-initialised rows at the end, which modules_html would render
// as buttons too.
const std::array<ModuleRow, 6> MODULES = {{
    {"mcp", "Zanfo MCP",
     {"I tuoi PDF negli assistenti AI, sul tuo computer", "Your PDFs in AI assistants, on your computer",
      "Vos PDF dans les assistants IA, sur votre ordinateur", "Ihre PDFs in KI-Assistenten, auf Ihrem Computer",
      "Tus PDF en los asistentes de IA, en tu ordenador"},
     "<path d=\"M9 2v6\"/><path d=\"M15 2v6\"/><path d=\"M6 8h12v4a6 6 0 0 1-12 0z\"/><path d=\"M12 18v4\"/>"},
    {"pdfa", "PDF/A e PDF/UA",
     {"Documenti conformi per l'archiviazione e l'accessibilità", "Compliant documents for archiving and accessibility",
      "Documents conformes pour l'archivage et l'accessibilité", "Konforme Dokumente für Archivierung und Barrierefreiheit",
      "Documentos conformes para el archivo y la accesibilidad"},
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M8 12l3 3 5-6\"/>"},
    {"firma", "Zanfo Firma",
     {"Firme elettroniche e digitali", "Electronic and digital signatures", "Signatures électroniques et numériques",
      "Elektronische und digitale Signaturen", "Firmas electrónicas y digitales"},
     "<path d=\"M4 20h4L19 9l-4-4L4 16z\"/><path d=\"M13 7l4 4\"/>"},
    {"drive", "Zanfo Drive",
     {"I tuoi documenti nel cloud", "Your documents in the cloud", "Vos documents dans le cloud",
      "Ihre Dokumente in der Cloud", "Tus documentos en la nube"},
     "<path d=\"M7 18h10a4 4 0 0 0 .5-8A6 6 0 0 0 6 9.5 4.3 4.3 0 0 0 7 18z\"/>"},
    {"scan", "Zanfo Scan",
     {"Scansioni dal telefono in PDF", "Scans from your phone to PDF", "Numérisations du téléphone en PDF",
      "Scans vom Telefon als PDF", "Escaneos del teléfono a PDF"},
     "<path d=\"M4 8V5a1 1 0 0 1 1-1h3\"/><path d=\"M16 4h3a1 1 0 0 1 1 1v3\"/><path d=\"M20 16v3a1 1 0 0 1-1 1h-3\"/>"
     "<path d=\"M8 20H5a1 1 0 0 1-1-1v-3\"/><path d=\"M7 12h10\"/>"},
    {"moduli", "Zanfo Moduli",
     {"Moduli compilabili e raccolta dati", "Fillable forms and data collection", "Formulaires à remplir et collecte de données",
      "Ausfüllbare Formulare und Datenerfassung", "Formularios rellenables y recogida de datos"},
     "<rect x=\"5\" y=\"4\" width=\"14\" height=\"17\" rx=\"2\"/><path d=\"M9 9h6\"/><path d=\"M9 13h6\"/><path d=\"M9 17h3\"/>"},
}};

// Renders the whole list twice in a row, so six modules give twelve buttons. The description
// appears as the tooltip, not as visible text.
std::string modules_html(i18n::UiLanguage lang) {
  std::string out;
  for (bool second : {false, true}) {
    for (const auto& m : MODULES) {
      // The second copy carries an extra class and is taken out of the accessibility tree and the
      // tab order; otherwise screen readers and keyboard users would meet each module twice. It
      // still gets the same data-open key, so both copies of a button name the same target.
      out += second ? "<button type=\"button\" class=\"modulo doppio\" aria-hidden=\"true\" tabindex=\"-1\""
                    : "<button type=\"button\" class=\"modulo\"";
      out += " data-open=\"" + std::string(m.key) + "\" title=\"" + util::html_escape(m.description[lang]) + "\">";
      out += "<svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
             "stroke-linejoin=\"round\" aria-hidden=\"true\">";
      out += m.icon;
      out += "</svg>";
      out += m.name;
      out += "</button>";
    }
  }
  return out;
}

// Turns whichever version values are present into a definition list. With a build time T and a
// build id 42 the Build row reads "T · 42"; the separate build argument then goes unused.
std::string details_html(const std::optional<std::string>& build, const EditorVersionInfo& v,
                         i18n::UiLanguage lang) {
  // The first of each pair is plain text and the second is finished HTML. Whatever is added as a
  // value must therefore be escaped here, before it enters the list.
  std::vector<std::pair<std::string, std::string>> rows;
  if (v.version) rows.emplace_back(std::string(CACHE_VERSION[lang]), util::html_escape(*v.version));
  if (v.radaee) rows.emplace_back("RadaeePDF Framework", util::html_escape(*v.radaee));
  std::vector<std::string> items;
  if (v.buildTime) {
    std::string t = util::html_escape(*v.buildTime);
    // The time is both attribute and text, so it is readable even if no script uses the attribute.
    items.push_back("<span data-build-time=\"" + t + "\">" + t + "</span>");
  }
  if (v.buildId) items.push_back(util::html_escape(*v.buildId));
  // A fallback for when neither the time nor the id is given; either one alone is enough to
  // suppress it.
  if (!v.buildTime && !v.buildId && build) items.push_back(util::html_escape(*build));
  if (!items.empty()) {
    std::string value;
    for (std::size_t i = 0; i < items.size(); ++i) value += (i ? " \u00B7 " : "") + items[i];
    rows.emplace_back("Build", value);
  }
  // Without this the page would get an empty dl element when no value is known.
  if (rows.empty()) return {};
  std::string out = "<dl class=\"dati\">";
  // Just the label is escaped at this point. Escaping the value again would show the span of the
  // build time as literal text and double the entities made above.
  for (const auto& [label, value] : rows) out += "<dt>" + util::html_escape(label) + "</dt><dd>" + value + "</dd>";
  return out + "</dl>";
}

// Picks the news file by position, so the language must be below five; an index past the end of
// the array is undefined behaviour.
std::string_view news_text(i18n::UiLanguage lang) {
  static constexpr std::array<std::string_view, 5> FILES = {
      "pages/novita/it/novita.txt", "pages/novita/en/novita.txt", "pages/novita/fr/novita.txt",
      "pages/novita/de/novita.txt", "pages/novita/es/novita.txt"};
  return assets::asset(FILES[lang]);
}

}  // namespace

// Takes the first non-blank line as heading and makes each later one a list item. "News:", a blank
// line and "• Faster" give the heading "News" followed by the version, and one item "Faster". The
// collected lines are views into the given text, which must outlive the call.
std::string about_news_html(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    std::size_t nl = text.find('\n', pos);
    // The last line has no newline after it, so the length stays npos and substr takes the rest. A
    // text ending in a newline yields one empty last piece, dropped by the check below.
    std::string_view line = util::trim_white_space(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // A heading without items, or an empty text, gives no section at all, so the NEWS placeholder
  // simply vanishes.
  if (lines.size() < 2) return {};
  std::string_view heading = lines[0];
  while (heading.ends_with(':')) heading.remove_suffix(1);
  // Trimmed a second time because removing the colons can expose a space, as in "News :".
  heading = util::trim_white_space(heading);
  std::string items;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view item = lines[i];
    while (item.starts_with("\u2022")) item.remove_prefix(std::string_view("\u2022").size());
    // Trimming comes after the bullet is removed, since the space between bullet and text becomes
    // a leading one only then.
    items += "<li>" + util::html_escape(util::trim_white_space(item)) + "</li>";
  }
  // The version is appended to the heading, so the first line of a news file has to read well with
  // a number after it.
  return "<section class=\"novita\"><h2>" + std::string(SPARKLES_ICON) + util::html_escape(heading) + " " +
         context::VERSION + "</h2><ul>" + items + "</ul></section>";
}

// Replaces each %%NAME%% whose name is in the map, in one pass from left to right. Inserted values
// are not scanned again, so a "%%" inside one stays literal. In "50%% of %%TITLE%%" the first
// candidate name is " of ", which is unknown; "50%%" is copied, the search resumes right after it,
// and TITLE is then found. Skipping to the closing marks instead would have used up the ones that
// open TITLE.
std::string fill_placeholders(std::string_view tmpl, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = tmpl.find("%%", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find("%%", open + 2);
    // An opening mark without a closing one ends the search; the remaining text, mark included, is
    // copied after the loop.
    if (close == std::string_view::npos) break;
    // The map's transparent comparator allows this lookup by string_view without building a string
    // for each candidate.
    auto it = values.find(tmpl.substr(open + 2, close - open - 2));
    if (it == values.end()) {
      // Not a placeholder: keep the first "%%" and look again after it.
      out.append(tmpl, pos, open + 2 - pos);
      pos = open + 2;
      continue;
    }
    out.append(tmpl, pos, open - pos);
    out += it->second;
    pos = close + 2;
  }
  out.append(tmpl, pos, std::string_view::npos);
  return out;
}

std::string about_html(const std::optional<std::string>& build, const EditorVersionInfo& version, bool auto_open,
                       i18n::UiLanguage lang) {
  // Must come before the first lookup, as every table and helper below uses the value as an index.
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  // The keys are the names the template puts between percent marks. A key the template lacks has
  // no effect, and a name missing here stays visible in the page with its marks.
  std::map<std::string, std::string, std::less<>> values = {
      {"LANG", std::string(i18n::LANGUAGE_CODES[lang])},
      {"TITLE", std::string(TITLE[lang])},
      {"ICON", util::base64_encode(assets::asset("pages/informazioni_icona.png"))},
      {"VERSION_LINE", util::html_escape(std::string(VERSION_WORD[lang]) + " " + context::VERSION)},
      {"DETAILS", details_html(build, version, lang)},
      {"NEWS", about_news_html(news_text(lang))},
      {"TAGLINE", std::string(TAGLINE[lang])},
      {"APP_TITLE", std::string(APP_TITLE[lang])},
      {"APP_HOST", util::html_escape(about::editor_host_name())},
      {"APP_TEXT", std::string(APP_TEXT[lang])},
      {"SITE_TITLE", std::string(SITE_TITLE[lang])},
      {"SITE_HOST", util::html_escape(about::site_host_name())},
      {"SITE_TEXT", std::string(SITE_TEXT[lang])},
      {"MODULES_LABEL", std::string(MODULES_LABEL[lang])},
      {"MODULES", modules_html(lang)},
      {"TERMS", std::string(TERMS[lang])},
      {"PRIVACY", std::string(PRIVACY[lang])},
      {"NEVER_CHECKED", auto_open ? "" : "checked"},
      {"NEVER", std::string(NEVER[lang])},
      {"CLOSE", std::string(i18n::CLOSE[lang])},
      {"CLOSE_ON_ESCAPE", std::string(CLOSE_ON_ESCAPE_JS)},
  };
  return fill_placeholders(assets::asset("pages/informazioni.html"), values);
}

// The version details come from the query string, not from this program, and reach the page
// through the escaping in details_html. The application object serves solely to look up the
// auto-open setting.
std::string about_page(const platform::Application* app, std::string_view url, i18n::UiLanguage lang) {
  EditorVersionInfo version;
  version.version = query_param(url, "version");
  version.radaee = query_param(url, "radaee");
  version.buildTime = query_param(url, "buildTime");
  version.buildId = query_param(url, "buildId");
  return about_html(query_param(url, "build"), version, about_auto_open(app), lang);
}

}  // namespace zanfo::pages
