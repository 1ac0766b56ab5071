/*
 * Routes each window event by its label: the about window and other non-editor windows go to
 * hooks, editor windows to the handlers here. A close request may become a question to the page,
 * while entries kept under a label are removed only once the window is destroyed. The last drop
 * and the recent page reloads are remembered across events, each record behind its own mutex.
 * Locks are held one at a time and released before windows or menus are touched.
 */
#include "lib/window_events.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "i18n/language.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/geometry.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "lib/run_events.h"
#include "lib/states.h"
#include "lib/page_loads.h"
#include "lib/windows.h"
#include "mcp/live/host.h"
#include "menu/states.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "rete/connectivity.h"
#include "rete/editor_address.h"
#include "updates/states.h"
#include "util/files.h"
#include "util/text.h"
#include "util/paths.h"

namespace zanfo {

LastDrop LAST_DROP;
// Per label, at holds the times of recent reloads and failed how the page ended when they ran out.
ProcessReloads PROCESS_RELOADS;

// Asks for three things in turn: the name test of is_pdf, a regular file that opens, and the
// marker %PDF- in what one read of at most 1024 bytes returns. The marker may follow other bytes,
// such as a few blank lines.
bool is_pdf_file(const std::string& path) {
  if (!is_pdf(path)) return false;
  auto checked = util::checked_path(path);
  if (!checked) return false;
  // A FIFO or a device named .pdf is refused unopened: it never holds the loop.
  auto fd = util::open_regular_file(*checked);
  if (!fd) return false;
  char buf[1024];
  ssize_t n;
  // A read interrupted by a signal is tried again; any other error leaves n negative.
  do {
    n = ::read(fd->get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // The marker is five bytes long, so less cannot hold it. The test also keeps a negative n from
  // reaching the cast to an unsigned size.
  if (n < 5) return false;
  return std::string_view(buf, static_cast<std::size_t>(n)).find("%PDF-") != std::string_view::npos;
}

namespace {

// The texts stand in the order of the language index: it, en, fr, de, es.
constexpr i18n::Texts DROP_MESSAGE = {
    "Zanfo PDF apre solo file PDF. Questi file non sono stati aperti:\n\n{files}",
    "Zanfo PDF opens PDF files only. These files were not opened:\n\n{files}",
    "Zanfo PDF n\u2019ouvre que des fichiers PDF. Ces fichiers n\u2019ont pas \u00e9t\u00e9 ouverts :\n\n{files}",
    "Zanfo PDF \u00f6ffnet nur PDF-Dateien. Diese Dateien wurden nicht ge\u00f6ffnet:\n\n{files}",
    "Zanfo PDF solo abre archivos PDF. Estos archivos no se abrieron:\n\n{files}",
};

// The braces take one of the reason texts below, picked with the same language index, so these
// tables must keep one order.
constexpr i18n::Texts PROCESS_FAILURE = {
    "La pagina dell'editor si \u00e8 interrotta pi\u00f9 volte ({}).",
    "The editor page stopped several times ({}).",
    "La page de l\u2019\u00e9diteur s\u2019est arr\u00eat\u00e9e plusieurs fois ({}).",
    "Die Editorseite wurde mehrmals beendet ({}).",
    "La p\u00e1gina del editor se detuvo varias veces ({}).",
};
constexpr i18n::Texts PROCESS_CRASHED = {"arresto anomalo", "crash", "plantage", "Absturz", "fallo"};
constexpr i18n::Texts PROCESS_MEMORY = {"memoria esaurita", "out of memory", "m\u00e9moire \u00e9puis\u00e9e",
                                        "Speicher ersch\u00f6pft", "memoria agotada"};
constexpr i18n::Texts PROCESS_OTHER = {"processo terminato", "process ended", "processus termin\u00e9",
                                       "Prozess beendet", "proceso terminado"};

// The page is gone: load it again, unless it went too often lately.
void web_process_ended(platform::Application& app, const platform::WindowEvent& ev) {
  auto w = app.get_window(ev.label);
  if (!w) return;
  auto now = platform::steady_now();
  bool again;
  {
    std::lock_guard l(PROCESS_RELOADS.mu);
    // Times are added in order, so the oldest is in front and dropping from there is enough. A
    // reload exactly RELOAD_SPAN ago no longer counts.
    auto& times = PROCESS_RELOADS.at[ev.label];
    while (!times.empty() && now - times.front() >= RELOAD_SPAN) times.pop_front();
    // With a limit of 3, for example, three reloads within the span pass and the fourth end is
    // refused. A refused one is not added to the times.
    again = times.size() < RELOAD_LIMIT;
    if (again)
      times.push_back(now);
    else
      PROCESS_RELOADS.failed[ev.label] = ev.ended;
  }
  // Acts on the decision after the lock is released, so an event that follows from it cannot meet
  // a mutex still held here.
  if (again) {
    w->reload();
    return;
  }
  // The text holds spaces, accents and brackets, so it is percent-encoded to fit in the query.
  w->navigate(std::string(rete::UNREACHABLE_PAGE) + "?errore=" +
              util::percent_encode(web_process_failure_text(ev.ended, i18n::current_language())));
}

}  // namespace

std::string web_process_failure_text(platform::WebProcessEnd ended, i18n::UiLanguage lang) {
  const i18n::Texts& why = ended == platform::WebProcessEnd::Crashed       ? PROCESS_CRASHED
                           : ended == platform::WebProcessEnd::MemoryLimit ? PROCESS_MEMORY
                                                                          : PROCESS_OTHER;
  // Corrected before either table is indexed, since an index past the end would read outside them.
  if (lang >= PROCESS_FAILURE.size()) lang = i18n::DEFAULT_LANGUAGE;
  return util::replace_all(std::string(PROCESS_FAILURE[lang]), "{}", std::string(why[lang]));
}

// The entry stays until restart_failed_editor or clean_up removes it; the passing of RELOAD_SPAN
// does not clear it.
std::optional<platform::WebProcessEnd> window_editor_failed(const std::string& label) {
  std::lock_guard l(PROCESS_RELOADS.mu);
  auto it = PROCESS_RELOADS.failed.find(label);
  if (it == PROCESS_RELOADS.failed.end()) return std::nullopt;
  return it->second;
}

void restart_failed_editor(platform::Application& app, const std::string& label) {
  {
    std::lock_guard l(PROCESS_RELOADS.mu);
    // The times go together with the failure, so the page gets its full number of reloads again.
    // If they stayed, its next end could be refused at once.
    PROCESS_RELOADS.at.erase(label);
    PROCESS_RELOADS.failed.erase(label);
  }
  // As a new window starts: the editor, or the offline page when it cannot be reached.
  if (!leave_start_page(app, label))
    if (auto w = app.get_window(label)) w->navigate(rete::EDITOR_URL());
}

// Lists at most ten names without their folders and counts the rest: 13 files give ten lines and a
// last one with (+3). A path without a file name gives an empty line but still takes a place.
std::string drop_message(const std::vector<std::string>& others) {
  std::string names;
  for (std::size_t i = 0; i < others.size() && i < 10; ++i) {
    if (i) names += '\n';
    names += util::to_utf8_lossy(path_file_name(others[i]).value_or(""));
  }
  if (others.size() > 10) names += fmt::format("\n\u2026 (+{})", others.size() - 10);
  return util::replace_all(std::string(i18n::pick(DROP_MESSAGE)), "{files}", names);
}

namespace {

// Holds the close back only when the guard is on or the window is dirty, no pass is waiting for
// it, and its page is on the editor's origin. In other cases ev is left as it came and the close
// goes on.
void close_decision(platform::Application& app, platform::WindowEvent& ev) {
  auto close_state = app.state<WindowCloseState>();
  if (!close_state) return;
  bool guard;
  {
    std::lock_guard l(close_state->guard_mu);
    guard = close_state->guard;
  }
  bool dirty = false;
  if (auto menus = app.state<Menus>()) {
    std::lock_guard l(menus->mu);
    if (auto it = menus->windows.find(ev.label); it != menus->windows.end()) dirty = it->second.is_dirty;
  }
  {
    std::lock_guard l(close_state->passing_mu);
    // Erasing uses the pass up: it lets one close through, and the next request is judged anew. It
    // is spent even when neither guard nor dirty would have held the window.
    if (close_state->passing.erase(ev.label) > 0) return;
  }
  // Only the editor's page can answer "window.close": a window on the start
  // or unreachable page closes at once.
  auto w = app.get_window(ev.label);
  if (!w || !on_editor_origin(w->url())) return;
  if (guard || dirty) {
    // The command only asks the page; the window stays open unless a later close request gets
    // through.
    ev.prevent_close = true;
    send_page_command(app, ev.label, "window.close");
  }
}

// The geometry is saved while the label's entry still exists. The menu entry, which carries the
// dirty flag, is erased before update_logout_inhibit and rebuild_menu, so both run without the
// closed window's entry.
void clean_up(platform::Application& app, const std::string& label) {
  bool last = true;
  for (const auto& e : editor_windows(app))
    if (e.label != label) last = false;
  if (last) save_window_geometry(app, label);

  if (auto placements = app.state<WindowPlacements>()) {
    std::lock_guard l(placements->geometry_mu);
    placements->geometry.erase(label);
  }
  if (auto documents = app.state<Documents>()) {
    std::lock_guard l(documents->mu);
    documents->windows.erase(label);
  }
  if (auto updates = app.state<Updates>()) {
    std::lock_guard l(updates->mu);
    updates->builds.loaded.erase(label);
    updates->builds.notified.erase(label);
  }
  if (auto menus = app.state<Menus>()) {
    std::lock_guard l(menus->mu);
    menus->windows.erase(label);
  }
  update_logout_inhibit(app);
  {
    // A later window with the same label would otherwise inherit the old times and failure.
    std::lock_guard l(PROCESS_RELOADS.mu);
    PROCESS_RELOADS.at.erase(label);
    PROCESS_RELOADS.failed.erase(label);
  }
  if (auto host = app.state<mcp::live::Host>()) host->window_gone(label);
  if (last && !stay_in_background(app)) close_auxiliary_windows(app);
  rebuild_menu(app);
}

// True for the same paths in the same order within DROP_REPEAT, whichever editor window received
// them. A repeat leaves the record untouched, so the span runs from the first drop and not from
// its latest copy.
bool repeated_drop(const std::vector<std::string>& paths) {
  auto now = platform::steady_now();
  std::lock_guard l(LAST_DROP.mu);
  if (LAST_DROP.at && now - *LAST_DROP.at < DROP_REPEAT && LAST_DROP.paths.size() == paths.size()) {
    bool same = true;
    for (std::size_t i = 0; i < paths.size() && same; ++i)
      same = same_path_components(LAST_DROP.paths[i], paths[i]);
    if (same) return true;
  }
  LAST_DROP.paths = paths;
  LAST_DROP.at = now;
  return false;
}

// Gathers all refused files into one notice, shown before the first PDF in drop order is opened. A
// drop of note.txt and a.pdf warns about the one and opens the other.
void files_dropped(platform::Application& app, const std::string& label, const std::vector<std::string>& paths) {
  if (repeated_drop(paths)) return;
  std::vector<std::string> pdfs, others;
  for (const auto& p : paths) (is_pdf_file(p) ? pdfs : others).push_back(p);
  if (!others.empty())
    platform::show_notice(app, label, "Zanfo PDF", drop_message(others), platform::MessageKind::Warning);
  if (!pdfs.empty()) (void)open_document(app, label, pdfs.front());
}

}  // namespace

// The event is passed on by reference because close_decision answers through its prevent_close.
void on_window_event(platform::Application& app, platform::WindowEvent& ev) {
  if (ev.label == "about") {
    if (auto h = app.state<Hooks>(); h && h->on_about_window_event) h->on_about_window_event(app, ev);
    return;
  }
  if (!is_editor_label(ev.label)) {
    if (auto h = app.state<Hooks>(); h && h->auxiliary_window_event) h->auxiliary_window_event(app, ev);
    return;
  }
  switch (ev.kind) {
    case platform::WindowEventKind::Moved:
    case platform::WindowEventKind::Resized:
      if (auto w = app.get_window(ev.label)) capture_window_geometry(app, *w);
      break;
    case platform::WindowEventKind::Focused:
      if (auto placements = app.state<WindowPlacements>()) {
        std::lock_guard l(placements->last_focused_mu);
        placements->last_focused = ev.label;
      }
      if (auto host = app.state<mcp::live::Host>()) host->window_focused(ev.label);
      rebuild_menu(app);
      break;
    case platform::WindowEventKind::CloseRequested:
      close_decision(app, ev);
      break;
    case platform::WindowEventKind::Destroyed:
      clean_up(app, ev.label);
      break;
    case platform::WindowEventKind::FilesDropped:
      files_dropped(app, ev.label, ev.paths);
      break;
    case platform::WindowEventKind::WebProcessEnded:
      web_process_ended(app, ev);
      break;
    default:
      break;
  }
}

// The handler keeps a reference to app, which must live as long as events arrive.
void install_window_event_handler(platform::Application& app) {
  app.set_window_event_handler([&app](platform::WindowEvent& ev) { on_window_event(app, ev); });
}

}  // namespace zanfo
