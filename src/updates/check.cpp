/*
 * Finds out whether a newer release exists and makes it available as an offer to the editor pages.
 * check_for_update fetches the release file, parses it, compares versions, applies the address
 * rule and stores the result in the shared AppUpdate state. It runs from the start-up task, which
 * logs failures, and from the on-demand command, which answers with a translated text. The pages
 * are called only after the update is stored, and app_update_offer then hands it out once. The
 * state's mutex guards both the pending update and its offered mark. The address rules here also
 * serve the installer, so loosening one changes what may be downloaded.
 */
#include "updates/check.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "context/config.h"
#include "context/url.h"
#include "i18n/language.h"
#include "lib/launch_args.h"
#include "lib/settings.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "updates/states.h"
#include "util/clock.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/test_switches.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::updates {

namespace {

// The UTF-8 byte order mark, which some editors write at the start of a text file. Left in place,
// it would become part of the first key and that line would be ignored.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The tables in this file list their texts in one order: Italian, English, French, German,
// Spanish. A text in the wrong place would be shown to users of another language. The "{}" is
// filled with util::replace_all, not with fmt.
constexpr i18n::Texts UP_TO_DATE = {
    "Hai già l'ultima versione ({}).", "You already have the latest version ({}).",
    "Vous avez déjà la dernière version ({}).", "Sie haben bereits die neueste Version ({}).",
    "Ya tienes la última versión ({})."};
constexpr i18n::Texts NEWER_VERSION = {
    "C'è la versione {}: la proposta è nella finestra di Zanfo, ora in primo piano.",
    "Version {} is available: the offer is in the Zanfo window, now in front.",
    "La version {} est disponible : la proposition est dans la fenêtre d\u2019Zanfo, au premier plan.",
    "Version {} ist verfügbar: Das Angebot steht im Zanfo-Fenster, jetzt im Vordergrund.",
    "Está disponible la versión {}: la propuesta está en la ventana de Zanfo, ahora en primer plano."};
constexpr i18n::Texts CHECK_FAILED = {
    "Controllo non riuscito: verifica la connessione e riprova.",
    "Check failed: check your connection and try again.",
    "Échec de la vérification : vérifiez la connexion et réessayez.",
    "Prüfung fehlgeschlagen: Verbindung prüfen und erneut versuchen.",
    "No se pudo comprobar: revisa la conexión e inténtalo de nuevo."};

constexpr i18n::Texts OFFER_TITLE = {"È disponibile Zanfo PDF Editor {}", "Zanfo PDF Editor {} is available",
                                     "Zanfo PDF Editor {} est disponible", "Zanfo PDF Editor {} ist verfügbar",
                                     "Zanfo PDF Editor {} está disponible"};
constexpr i18n::Texts OFFER_QUESTION = {
    "Vuoi scaricare l'aggiornamento e avviare l'installazione?",
    "Do you want to download the update and start the installation?",
    "Voulez-vous télécharger la mise à jour et lancer l’installation ?",
    "Möchten Sie das Update herunterladen und die Installation starten?",
    "¿Quieres descargar la actualización e iniciar la instalación?"};
constexpr i18n::Texts OFFER_INSTALL = {"Scarica e installa", "Download and install", "Télécharger et installer",
                                       "Herunterladen und installieren", "Descargar e instalar"};
constexpr i18n::Texts OFFER_LATER = {"Più tardi", "Later", "Plus tard", "Später", "Más tarde"};
constexpr i18n::Texts OFFER_DOWNLOADING = {"Download dell'aggiornamento in corso…", "Downloading the update…",
                                           "Téléchargement de la mise à jour…", "Update wird heruntergeladen…",
                                           "Descargando la actualización…"};
constexpr i18n::Texts OFFER_STARTED = {
    "Aggiornamento scaricato: il pacchetto si apre nel programma di installazione. Installalo, poi chiudi Zanfo e "
    "riaprilo.",
    "Update downloaded: the package opens in your software installer. Install it, then quit Zanfo and reopen it.",
    "Mise à jour téléchargée : le paquet s’ouvre dans votre installateur de logiciels. Installez-le, puis quittez "
    "Zanfo et rouvrez-le.",
    "Update heruntergeladen: Das Paket öffnet sich in Ihrer Softwareinstallation. Installieren Sie es, beenden Sie "
    "dann Zanfo und öffnen Sie es erneut.",
    "Actualización descargada: el paquete se abre en tu instalador de software. Instálalo, luego cierra Zanfo y "
    "vuelve a abrirlo."};
// This "{}" is not filled here: app_update_offer sends the text with its placeholder, as the
// reason is not known before an install has failed.
constexpr i18n::Texts OFFER_FAILED = {"Aggiornamento non riuscito: {}", "Update failed: {}",
                                      "Échec de la mise à jour : {}", "Update fehlgeschlagen: {}",
                                      "No se pudo actualizar: {}"};

// The text meant for the log; check_app_update_now replaces it with the translated CHECK_FAILED.
std::string check_failed(std::string_view why) { return fmt::format("controllo non riuscito ({})", why); }

// A window can be gone between the listing and the lookup, hence the test of the pointer. The "&&"
// in the script makes it do nothing in a page that has not defined the function.
void push_offer_to_pages(platform::Application& app) {
  for (const auto& e : editor_windows(app))
    if (auto w = app.get_window(e.label)) w->eval("window.__zanfoAppUpdateCheck && window.__zanfoAppUpdateCheck();");
}

}  // namespace

// Unknown keys, comments and lines without "=" are skipped, so a release file can gain new keys
// without breaking this reader. When a key is repeated the last usable line counts:
// "version=1.4.0" followed by "version=abc" still gives 1.4.0.
std::optional<ReleaseInfo> parse_release_file(std::string_view text) {
  std::optional<std::string> version, url;
  std::optional<std::uint32_t> build;
  for (std::size_t pos = 0;;) {
    std::size_t nl = text.find('\n', pos);
    // With no further newline the count is npos, which takes the rest of the text, so a last line
    // without a line end is read too.
    std::string_view line = util::trim_white_space(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
    if (!line.empty() && line.front() != '#') {
      // Only the first "=" splits the line, so an address with "=" in its query stays whole.
      std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string key = util::ascii_lower(util::trim_white_space(line.substr(0, eq)));
        std::string_view value = util::trim_white_space(line.substr(eq + 1));
        if (key == "version") {
          if (parse_version(value)) version = std::string(value);
        } else if (key == "url") {
          if (!value.empty()) url = std::string(value);
        } else if (key == "build") {
          // Unlike version and url, a bad build value clears an earlier one. The build is optional
          // and never makes the file invalid.
          build = util::parse_decimal<std::uint32_t>(value);
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!version || !url) return std::nullopt;
  return ReleaseInfo{std::move(*version), std::move(*url), build};
}

// "1.4.0" gives {1, 4, 0}. A part that is no decimal number refuses the whole text, so "1.4-beta"
// is not a version.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  text = util::trim_white_space(text);
  std::vector<std::uint64_t> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    auto n = util::parse_decimal<std::uint64_t>(text.substr(0, dot));
    if (!n || parts.size() == 4) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// An invalid version on either side gives false, so it can never lead to an offer.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  if (!a || !b) return false;
  // Padding with zeros makes "1.2" and "1.2.0" equal; without it the longer vector would count as
  // greater. Parts compare as numbers from the left, so 1.10 is newer than 1.9, which a comparison
  // of texts would get wrong.
  std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

bool is_package_path(std::string_view path) {
  // A server that decodes the path before it resolves it must find the same;
  // one that decodes it twice must not find another, so no "%" is left.
  std::string decoded = context::percent_decode(path);
  // The length 3 is needed because the set begins with a NUL, where a plain C string would end. A
  // segment "%252e%252e" decodes once to "%2e%2e" and is refused here for its "%"; "%2e%2e"
  // decodes to ".." and is refused by the loop below.
  if (decoded.find_first_of(std::string_view("\0\\%", 3)) != std::string::npos) return false;
  for (const auto& part : util::split(decoded, '/'))
    if (part == "." || part == "..") return false;
  std::string lower = util::ascii_lower(decoded);
  return lower.starts_with("/setup-packages/") && lower.ends_with(".deb");
}

// The host is compared exactly, and the build setting may contain capitals, so it is lowered
// first.
bool is_allowed_update_url(std::string_view url) {
  auto u = context::parse_web_url(url);
  if (!u || u->scheme != "https" || !u->host || *u->host != util::ascii_lower(UPDATE_HOST) || u->opaque_path)
    return false;
  return is_package_path(u->path);
}

bool update_test_mode() { return ZANFO_TEST_ENV("ZANFO_UPDATE_TEST") != nullptr; }

bool is_test_package_url(std::string_view url) {
#if ZANFO_TEST_SWITCHES
  // The tests' own hosts, on loopback and over http too; the path and the
  // file type are a package's all the same.
  auto u = context::parse_web_url(url);
  return u && (u->scheme == "https" || u->scheme == "http") && u->host && !u->opaque_path && is_package_path(u->path);
#else
  return false;
#endif
}

// Applied twice to the same address: before an update is stored and again before its download
// starts.
bool is_package_url(std::string_view url) {
  return update_test_mode() ? is_test_package_url(url) : is_allowed_update_url(url);
}

// In test mode an unset address, or one that is not valid UTF-8, falls back to the built-in one.
std::string release_file_url() {
  if (update_test_mode())
    if (const char* url = ZANFO_TEST_ENV("ZANFO_UPDATE_URL"); url && util::is_valid_utf8(url)) return url;
  return fmt::format("https://{}{}", UPDATE_HOST, RELEASE_FILE_PATH);
}

// A changing query keeps caches from answering with an old release file. For 1700 seconds "f.txt"
// becomes "f.txt?t=1700" and "f.txt?a=1" becomes "f.txt?a=1&t=1700".
std::string with_cache_buster(std::string_view url, std::uint64_t unix_seconds) {
  return fmt::format("{}{}t={}", url, url.find('?') == std::string_view::npos ? '?' : '&', unix_seconds);
}

// The result has three cases that callers must tell apart: an error text, a success holding no
// version (up to date), and a success holding the newer version. The call blocks for up to the
// request's time limit.
std::expected<std::optional<std::string>, std::string> check_for_update(platform::Application& app) {
  std::string address = release_file_url();
  // Redirects are followed (at most 10, to https only).
  auto client = util::http::Client::create(
      {.max_redirects = 10, .https_redirects_only = true, .timeout = std::chrono::seconds(10)});
  if (!client) return std::unexpected(check_failed(client.error()));
  util::http::Request req;
  req.url = with_cache_buster(address, util::unix_seconds_now());
  req.headers = {{"Cache-Control", "no-cache"}};
  auto resp = (*client)->fetch(req, RELEASE_FILE_LIMIT);
  if (!resp) return std::unexpected(check_failed(resp.error().text));
  // Other statuses go on to the parser, where a body without a version and a url is refused.
  if (resp->head.status >= 400 && resp->head.status <= 599)
    return std::unexpected(check_failed(fmt::format("HTTP status {} for {}", resp->head.status, req.url)));
  auto release = parse_release_file(util::to_utf8_lossy(resp->body));
  if (!release) return std::unexpected(check_failed("file di rilascio non valido"));
  // Returns before the state is touched, so an update stored by an earlier check stays as it is.
  if (!is_newer_version(release->version, context::VERSION)) return std::optional<std::string>();
  if (!is_package_url(release->url)) return std::unexpected(fmt::format("url non ammesso {}", release->url));
  // The lock ends with this block, before the pages are called, so it is not held while scripts
  // are sent. Clearing offered lets each check that finds an update offer it again, even after an
  // earlier offer was taken.
  if (auto state = app.state<AppUpdate>()) {
    std::lock_guard l(state->mu);
    state->update.pending = PendingUpdate{release->version, release->url, release->build};
    state->update.offered = false;
  }
  push_offer_to_pages(app);
  return std::optional<std::string>(release->version);
}

// The preference is read before the wait, so a change during the delay does not affect this check.
void update_check_task(platform::Application& app, std::chrono::milliseconds delay) {
  if (!load_shell_prefs(app).checkUpdates) return;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (auto checked = check_for_update(app); !checked)
    util::log_line("[zanfo-desktop] aggiornamento: " + util::log_text(checked.error()));
}

void spawn_update_check(platform::Application& app) {
  // The wait and the request block: the blocking pool keeps the workers free.
  platform::runtime().spawn_blocking(platform::Pool::Network, [&app] { update_check_task(app); });
}

// The reason for a failure is not passed on; the page gets a general text. Being up to date is a
// resolved answer, not a rejection. For a newer version the window is shown through app.post,
// since this code runs on a pool thread.
void check_app_update_now(platform::Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  platform::runtime().spawn_blocking(platform::Pool::Network, [&app, r] {
    auto checked = check_for_update(app);
    if (!checked) return r.reject(std::string(i18n::pick(CHECK_FAILED)));
    if (!*checked) return r.resolve(util::replace_all(std::string(i18n::pick(UP_TO_DATE)), "{}", context::VERSION));
    (void)app.post([&app] { show_editor_window(app); });
    r.resolve(util::replace_all(std::string(i18n::pick(NEWER_VERSION)), "{}", **checked));
  });
}

void app_update_offer(platform::Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  auto state = app.state<AppUpdate>();
  if (!state) return r.resolve(nullptr);
  // Held to the end, so testing and setting offered is one step: when several pages ask at once,
  // one gets the offer and the others null. It also keeps pending unchanged while the answer is
  // built.
  std::lock_guard l(state->mu);
  AppUpdateRecord& u = state->update;
  if (!u.pending || u.offered) return r.resolve(nullptr);
  u.offered = true;
  TextsMap texts;
  insert_text(texts, "title", util::replace_all(std::string(i18n::pick(OFFER_TITLE)), "{}", u.pending->version));
  insert_text(texts, "question", std::string(i18n::pick(OFFER_QUESTION)));
  insert_text(texts, "install", std::string(i18n::pick(OFFER_INSTALL)));
  insert_text(texts, "later", std::string(i18n::pick(OFFER_LATER)));
  insert_text(texts, "downloading", std::string(i18n::pick(OFFER_DOWNLOADING)));
  insert_text(texts, "started", std::string(i18n::pick(OFFER_STARTED)));
  insert_text(texts, "failed", std::string(i18n::pick(OFFER_FAILED)));
  insert_text(texts, "close", std::string(i18n::pick(i18n::CLOSE)));
  std::string texts_json;
  write_texts_json(texts_json, texts);
  Json build = u.pending->build && *u.pending->build <= 0xFFFFFFFFull ? Json(*u.pending->build) : Json(nullptr);
  r.resolve(OrderedJson{{"version", u.pending->version}, {"build", build}, {"texts", OrderedJson::parse(texts_json)}});
}

}  // namespace zanfo::updates
