/*
 * Shows the menu's dialogs and carries out what the user decides in them. An open request goes
 * from show_open_pdf_dialog through the file dialog's callback to open_pdf_dialog_done, which
 * opens the file on a detached thread. A reset goes from confirm_reset through the confirmation's
 * callback to reset_app_data. missing_recent edits the shared Recents list under its mutex and
 * saves a copy of it. The callbacks and the thread hold the Application by reference, so it must
 * outlive them.
 */
#include "menu/menu_dialogs.h"

#include <filesystem>
#include <system_error>

#include "commands/recents.h"
#include "commands/states.h"
#include "editor_cache/store.h"
#include "i18n/language.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/setup.h"
#include "lib/windows.h"
#include "menu/app_menu.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"
#include "context/url.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::menu {

namespace fs = std::filesystem;
using i18n::Texts;
using platform::Application;

namespace {

// The strings stand in the order Italian, English, French, German, Spanish. Nothing in the
// initializer names the language, so a new text must keep that order.
constexpr Texts PROMPT_TITLE = {"Vai alla pagina", "Go to page", "Aller à la page", "Gehe zu Seite",
                                "Ir a la página"};
// go_to_page_script sends {n} to the page unfilled, so each translation has to keep it spelled
// this way.
constexpr Texts PROMPT_LABEL = {"Numero di pagina (1–{n})", "Page number (1–{n})", "Numéro de page (1–{n})",
                                "Seitenzahl (1–{n})", "Número de página (1–{n})"};
constexpr Texts PROMPT_OK = {"Vai", "Go", "Aller", "Los", "Ir"};
constexpr Texts CANCEL = {"Annulla", "Cancel", "Annuler", "Abbrechen", "Cancelar"};
constexpr Texts MISSING_TITLE = {"Documento non più disponibile", "Document no longer available",
                                 "Document plus disponible", "Dokument nicht mehr verfügbar",
                                 "Documento ya no disponible"};
constexpr Texts MISSING_FIRST = {"Il file non si trova più in:", "The file is no longer at:",
                                 "Le fichier ne se trouve plus ici :", "Die Datei befindet sich nicht mehr hier:",
                                 "El archivo ya no está en:"};
// Tells the user the entry is already gone from the list, so missing_recent edits the list before
// it shows this.
constexpr Texts MISSING_SECOND = {
    "Potrebbe essere stato spostato, rinominato o eliminato. La voce è stata tolta dai documenti recenti.",
    "It may have been moved, renamed or deleted. It has been removed from the recent documents.",
    "Il a peut-être été déplacé, renommé ou supprimé. Il a été retiré des documents récents.",
    "Sie wurde möglicherweise verschoben, umbenannt oder gelöscht. Sie wurde aus den zuletzt verwendeten "
    "Dokumenten entfernt.",
    "Es posible que se haya movido, cambiado de nombre o eliminado. Se ha quitado de los documentos recientes."};
constexpr Texts RESET_TITLE = {"Reimposta Zanfo PDF", "Reset Zanfo PDF", "Réinitialiser Zanfo PDF",
                               "Zanfo PDF zurücksetzen", "Restablecer Zanfo PDF"};
constexpr Texts RESET_CONFIRM = {"Reimposta", "Reset", "Réinitialiser", "Zurücksetzen", "Restablecer"};
constexpr Texts RESET_FIRST = {
    "Vengono cancellati cache, dati salvati e accesso di Zanfo in questa app, poi l'editor viene ricaricato. "
    "Dovrai rifare il login.",
    "The cache, saved data and Zanfo sign-in in this app are cleared, then the editor is reloaded. You will need "
    "to sign in again.",
    "Le cache, les données enregistrées et la connexion à Zanfo de cette application sont effacés, puis l’éditeur "
    "est rechargé. Vous devrez vous reconnecter.",
    "Cache, gespeicherte Daten und die Zanfo-Anmeldung dieser App werden gelöscht, dann wird der Editor neu "
    "geladen. Sie müssen sich erneut anmelden.",
    "Se borran la caché, los datos guardados y el inicio de sesión de Zanfo en esta aplicación, y se vuelve a "
    "cargar el editor. Tendrás que volver a iniciar sesión."};
constexpr Texts RESET_SECOND = {
    "Le modifiche non salvate andranno perse. I file sul disco e in Zanfo non vengono toccati.",
    "Unsaved changes will be lost. Files on disk and in Zanfo are not affected.",
    "Les modifications non enregistrées seront perdues. Les fichiers sur le disque et dans Zanfo ne sont pas "
    "touchés.",
    "Nicht gespeicherte Änderungen gehen verloren. Dateien auf dem Datenträger und in Zanfo bleiben unberührt.",
    "Los cambios sin guardar se perderán. Los archivos del disco y de Zanfo no se modifican."};

// Makes an owned std::string, so that callers can join texts with +.
std::string pick(const Texts& t) { return std::string(i18n::pick(t)); }

}  // namespace

// The label serves twice: as the dialog's parent (empty when there is none) and, captured by copy,
// as the window that gets the file.
void show_open_pdf_dialog(Application& app, const std::optional<std::string>& label) {
  platform::FileDialogOptions opts;
  opts.mode = platform::FileDialogMode::OpenFile;
  opts.title = "Apri un documento PDF";
  opts.parent = label.value_or("");
  opts.filters = {platform::pdf_filter("Documenti PDF")};
  app.dialogs().show_file_dialog(opts, [&app, label](platform::FileAnswer answer) {
    std::optional<std::string> file;
    // A cancelled dialog leaves file unset, which open_pdf_dialog_done takes as nothing to open.
    // If several files come back, the first one is used.
    if (!answer.empty()) file = answer.front();
    open_pdf_dialog_done(app, label, file);
  });
}

void open_pdf_dialog_done(Application& app, const std::optional<std::string>& label,
                          const std::optional<std::string>& file) {
  if (!file) return;
  // The document opens off the dialog's thread, which the window opening may wait for.
  auto open = [&app, label, path = *file] {
    // A default-constructed expected means success, so r holds an error only when the chosen way
    // of opening failed.
    std::expected<void, std::string> r;
    if (label) {
      r = open_document(app, *label, path);
    } else if (auto opened = open_editor_window(app, path); !opened) {
      r = std::unexpected(opened.error());
    }
    if (!r) util::log_menu_item_error("file.openLocal", r.error());
  };
  // The lambda holds copies of label and path because the thread can outlive this call. If no
  // thread can be started, the file stays unopened and the failure is logged.
  if (!platform::spawn_detached(open)) util::log_menu_item_error("file.openLocal", "no thread to open the file");
}

// The texts travel as a JSON object, which also reads as a JavaScript literal, so a quote in a
// translation is escaped by the dump. In English, "ok" holds "Go" and "title" holds "Go to page".
std::string go_to_page_script() {
  Json prompt = Json::object();
  prompt["cancel"] = pick(CANCEL);
  prompt["label"] = pick(PROMPT_LABEL);
  prompt["ok"] = pick(PROMPT_OK);
  prompt["title"] = pick(PROMPT_TITLE);
  // Compact output that keeps accented letters as they are. The replace handler substitutes U+FFFD
  // for invalid UTF-8, where the default handler would throw.
  std::string text = prompt.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The && makes the script do nothing on a page that has not defined __zanfoNav.
  return "window.__zanfoNav && window.__zanfoNav.prompt(" + text + ");";
}

void missing_recent(Application& app, const RecentDocument& doc) {
  if (auto recents = app.state<Recents>()) {
    std::vector<RecentDocument> copy;
    {
      // The lock covers just the edit and the copy. Saving and rebuilding the menu come after its
      // release, so other users of the list do not wait for the disk.
      std::lock_guard l(recents->mu);
      // Kind and id together identify a document: an entry with the same id but another kind
      // stays.
      std::erase_if(recents->list, [&](const RecentDocument& r) { return r.kind == doc.kind && r.id == doc.id; });
      copy = recents->list;
    }
    if (auto path = recents_path(app)) {
      // A failed save is logged and the work goes on, since the list in memory is already
      // shortened and the menu has to follow it.
      if (auto saved = commands::save_recents(*path, copy); !saved) util::log_menu_item_error("recenti", saved.error());
    }
    rebuild_app_menu(app);
  }
  std::string message = pick(MISSING_FIRST) + "\n{path}\n\n" + pick(MISSING_SECOND);
  // For the id "/tmp/a.pdf" the message becomes the first sentence, "/tmp/a.pdf" on its own line,
  // a blank line, then the second text.
  message = util::replace_all(message, "{path}", doc.id);
  platform::show_notice(app, "", pick(MISSING_TITLE), message, platform::MessageKind::Warning);
}

// Both answers reach reset_app_data; a "no" ends there at the check of confirmed.
void confirm_reset(Application& app) {
  platform::confirm(app, "", pick(RESET_TITLE), pick(RESET_FIRST) + "\n\n" + pick(RESET_SECOND), pick(RESET_CONFIRM),
                    pick(CANCEL), [&app](bool yes) { reset_app_data(app, yes); });
}

void reset_app_data(Application& app, bool confirmed) {
  if (!confirmed) return;
  if (auto cache = editor_cache::EDITOR_CACHE.get()) {
    std::error_code ec;
    // Deleting the folder and creating it again empties it and keeps its path in place. The
    // error_code overloads do not throw on a filesystem error, so the windows still get their
    // turn.
    fs::remove_all(cache->dir, ec);
    fs::create_directories(cache->dir, ec);
  }
  const std::string& address = rete::EDITOR_URL();
  // An address that does not parse leaves the windows as they are, though the offline copy has
  // been emptied by this point.
  if (!context::parse_url_view(address)) return;
  for (const auto& entry : editor_windows(app)) {
    // A window may be gone by the time it is looked up; that one is logged and the remaining
    // windows are still reset.
    auto w = app.get_window(entry.label);
    if (!w) {
      util::log_menu_item_error("help.reset", "window " + entry.label + " not found");
      continue;
    }
    // Clearing comes before navigating: the other way round, data written by the freshly loaded
    // page could be cleared too.
    w->clear_browsing_data();
    w->navigate(address);
  }
}

// The null answer only acknowledges the request; the chosen file is not reported to the page.
void open_pdf_dialog(Application& app, const platform::CommandRequest& req, const platform::Responder& r) {
  show_open_pdf_dialog(app, req.window_label);
  r.resolve(nullptr);
}

// The null answer does not tell the page whether the user confirmed.
void request_reset(Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  confirm_reset(app);
  r.resolve(nullptr);
}

}  // namespace zanfo::menu
