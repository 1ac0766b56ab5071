/*
 * Handles a webview download from request to notice. On the request, handle_download picks a free
 * destination, writes it back into the event and remembers it under the URL in PENDING_DOWNLOADS.
 * On the later event it takes that entry out again, records a successful file, and pushes a JSON
 * notice to the window the event names. Each shared table is guarded by its own mutex.
 */
#include "rete/downloads.h"

#include <fmt/format.h>

#include "commands/states.h"
#include "lib/documents.h"
#include "platform/system.h"
#include "util/utf8.h"

namespace zanfo::rete {

namespace fs = std::filesystem;

SessionDownloads SESSION_DOWNLOADS;
PendingDownloads PENDING_DOWNLOADS;

void record_session_download(const std::string& path) {
  std::lock_guard l(SESSION_DOWNLOADS.mu);
  SESSION_DOWNLOADS.paths.insert(path);
}

void record_recent_download(platform::Application& app, const std::string& path) {
  auto received = app.state<ReceivedPdfs>();
  if (!received) return;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(received->downloads_mu);
  // Old entries are swept only when a new one is added: one aged 599 s stays, one aged 600 s goes.
  // A path recorded again gets a fresh time.
  std::erase_if(received->downloads, [&](const auto& e) { return now - e.second >= std::chrono::seconds(600); });
  received->downloads[path] = now;
}

namespace {

bool taken(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still takes the name. A status
  // that cannot be read counts as free, which also keeps the numbering loop from running on in a
  // folder that cannot be searched.
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

std::string download_destination(const std::string& proposed, const std::optional<fs::path>& downloads) {
  fs::path dest = proposed;
  if (proposed.empty() || proposed.front() != '/') {
    if (downloads) {
      // Only the last component is kept: "a/b.pdf" becomes b.pdf in the folder, and "a/", whose
      // last component is empty, becomes "download".
      fs::path name = fs::path(proposed).filename();
      dest = *downloads / (name.empty() ? fs::path("download") : name);
    }
  }
  if (!taken(dest)) return dest.string();
  std::string stem = util::to_utf8_lossy(dest.stem().string());
  std::string ext = util::to_utf8_lossy(dest.extension().string());
  // With report.pdf and "report (1).pdf" taken, the result is "report (2).pdf". Only the last
  // extension is split off, so a.tar.gz becomes "a.tar (1).gz".
  for (unsigned long n = 1;; ++n) {
    fs::path candidate = dest.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) return candidate.string();
  }
}

std::string download_notice(const std::optional<std::string>& path, bool ok, i18n::UiLanguage lang) {
  static const i18n::Texts done = {"Download completato", "Download complete", "Téléchargement terminé",
                                   "Download abgeschlossen", "Descarga completada"};
  static const i18n::Texts failed = {"Download non riuscito", "Download failed", "Échec du téléchargement",
                                     "Download fehlgeschlagen", "La descarga no se completó"};
  static const i18n::Texts open = {"Apri con l'app predefinita", "Open with the default app",
                                   "Ouvrir avec l’app par défaut", "Mit der Standard-App öffnen",
                                   "Abrir con la aplicación predeterminada"};
  static const i18n::Texts reveal = {"Mostra nella cartella", "Show in folder", "Afficher dans le dossier",
                                     "Im Ordner zeigen", "Mostrar en la carpeta"};
  // The text tables hold five languages, indexes 0 to 4; a larger value would read past their end.
  if (lang > 4) lang = i18n::DEFAULT_LANGUAGE;
  nlohmann::json notice = nlohmann::json::object();
  // dump() throws on invalid UTF-8, and a file name may hold any bytes, hence the lossy conversion
  // here and for the path.
  notice["name"] = path ? util::to_utf8_lossy(fs::path(*path).filename().string()) : std::string();
  // A success without a known path is shown as failed, as there is no file to open or reveal.
  notice["ok"] = ok && path.has_value();
  notice["path"] = path ? nlohmann::json(util::to_utf8_lossy(*path)) : nlohmann::json(nullptr);
  notice["texts"] = {{"close", i18n::CLOSE[lang]},
                     {"done", done[lang]},
                     {"failed", failed[lang]},
                     {"open", open[lang]},
                     {"reveal", reveal[lang]}};
  return notice.dump();
}

bool handle_download(platform::Application& app, platform::DownloadEvent& ev) {
  if (ev.phase == platform::DownloadPhase::Requested) {
    auto downloads = platform::downloads_dir();
    if (downloads && (ev.destination.empty() || ev.destination.front() != '/')) {
      // WebKit does not make the folder; a missing one fails the download.
      std::error_code ec;
      fs::create_directories(*downloads, ec);
    }
    // The choice goes back through the event, and the same string is kept for the end of the
    // download.
    ev.destination = download_destination(ev.destination, downloads);
    record_recent_download(app, ev.destination);
    std::lock_guard l(PENDING_DOWNLOADS.mu);
    PENDING_DOWNLOADS.destinations[ev.url] = ev.destination;
    return true;
  }
  std::optional<std::string> pending;
  {
    // The entry is removed whether the download succeeded or failed, so the map does not grow with
    // finished ones.
    std::lock_guard l(PENDING_DOWNLOADS.mu);
    if (auto it = PENDING_DOWNLOADS.destinations.find(ev.url); it != PENDING_DOWNLOADS.destinations.end()) {
      pending = std::move(it->second);
      PENDING_DOWNLOADS.destinations.erase(it);
    }
  }
  // The path reported by the event wins; a missing or empty one falls back to the remembered
  // destination, so a failure notice can still name the file.
  std::optional<std::string> path = ev.path && !ev.path->empty() ? ev.path : pending;
  if (ev.success && path) {
    record_session_download(*path);
    // The notice gives the page the path: the file is handed over.
    record_handed_over(app, *path);
  }
  std::string script = "window.__zanfoDownloadNotice && window.__zanfoDownloadNotice(" +
                       download_notice(path, ev.success, i18n::current_language()) + ");";
  if (auto w = app.get_window(ev.label)) w->eval(script);
  return true;
}

}  // namespace zanfo::rete
