/*
 * Runs the start-up sequence. setup_app installs the window and page handlers first, then fills
 * process-wide values and managed states, and only at the end opens a window or settles in the
 * background, so the first window finds those values stored. Steps owned by other subsystems go
 * through optional hooks: an empty hook skips its step or, for the received-PDF preferences, gives
 * way to the commands functions. The functions at the end serve the running program and work from
 * the editor windows open at the moment of the call.
 */
#include "lib/setup.h"

#include <sys/stat.h>

#include <cstdlib>

#include "context/config.h"
#include "i18n/language.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/launch_args.h"
#include "commands/received.h"
#include "commands/recents.h"
#include "commands/states.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "lib/page_loads.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "lib/windows.h"
#include "menu/app_menu.h"
#include "pages/preferences_page.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "platform/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/text.h"
#include "util/paths.h"

namespace zanfo {

namespace {

using util::strict::Value;

// Points kind, id and name into v and copies their text only in the result, so v has to live
// through the call. A value of any other shape leaves the three pointers null and is refused by
// the check after the branches.
std::optional<RecentDocument> recent_entry(const Value& v) {
  const Value *kind = nullptr, *id = nullptr, *name = nullptr;
  if (v.is_object()) {
    auto k = util::strict::unique_member(v, "kind");
    auto i = util::strict::unique_member(v, "id");
    auto n = util::strict::unique_member(v, "name");
    if (!k || !i || !n) return std::nullopt;
    kind = *k;
    id = *i;
    name = *n;
  } else if (v.is_array() && v.items.size() == 3) {
    kind = &v.items[0];
    id = &v.items[1];
    name = &v.items[2];
  }
  if (!kind || !id || !name || !kind->is_string() || !id->is_string() || !name->is_string()) return std::nullopt;
  if (kind->text != "local" && kind->text != "zanfo") return std::nullopt;
  return RecentDocument{kind->text, id->text, name->text};
}

// Reads and parses before taking the lock, so other users of the list wait only for the move.
// Without a path the state keeps its list; a missing or unusable file replaces it with an empty
// one.
void load_recents(platform::Application& app) {
  auto path = recents_path(app);
  if (!path) return;
  std::vector<RecentDocument> list;
  if (auto text = read_utf8_file(*path)) list = parse_recents(*text);
  if (auto recents = app.state<Recents>()) {
    std::lock_guard l(recents->mu);
    recents->list = std::move(list);
  }
}

// Raises the pending flag when the stored version is not this one and about_auto_open agrees. The
// file is not written in that case, so the comparison would come out the same at the next start
// unless the version is stored meanwhile. With an unknown folder there is nothing to compare, and
// about_auto_open alone decides.
void decide_whats_new(platform::Application& app) {
  auto path = last_version_path(app);
  if (path) {
    // Trimmed, so that a final newline in the file does not make the same version look new.
    if (auto text = util::read_settings_file(*path); text && util::trim_white_space(*text) == context::VERSION) return;
  }
  if (pages::about_auto_open(&app)) {
    WHATS_NEW_PENDING.store(true);
    return;
  }
  if (!path) return;
  // No news for this version: it counts as shown.
  if (util::create_dirs(path->parent_path())) (void)util::replace_settings_file(*path, context::VERSION);
}

}  // namespace

std::optional<fs::path> recents_path(const platform::Application&) { return settings_file_path("recenti.json"); }
std::optional<fs::path> last_version_path(const platform::Application&) {
  return settings_file_path("ultima-versione.txt");
}

std::vector<RecentDocument> parse_recents(std::string_view text) {
  if (!util::is_valid_utf8(text)) return {};
  auto v = util::strict::parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<RecentDocument> list;
  for (const auto& item : v->items) {
    auto entry = recent_entry(item);
    // One bad entry empties the whole list, even when it stands past the limit, because each entry
    // is checked before its place is counted.
    if (!entry) return {};
    // With a limit of ten, twelve valid local entries of which the third names a deleted file give
    // nine: the last two are passed over here, before the files are looked at.
    if (list.size() < commands::MAX_RECENTS) list.push_back(std::move(*entry));
  }
  // Gone files leave a gap: later entries of the file do not move up.
  std::erase_if(list, [](const RecentDocument& r) {
    struct stat st {};
    // Only a local id is taken as a path; entries of the other kind stay unchecked.
    if (r.kind != "local") return false;
    auto path = util::checked_path(r.id);
    return !path || ::stat(path->c_str(), &st) != 0;
  });
  return list;
}

// The menu handler and the watcher thread keep a reference to app, so it must outlive both. An
// error can come only from handle_launch_args; the earlier steps return none.
std::expected<void, std::string> setup_app(platform::Application& app, bool background_start,
                                           const std::vector<std::string>& args) {
  install_window_event_handler(app);
  install_page_load_handler(app);
  // Read at each step: a subsystem may install its hooks in an earlier one.
  auto hooks = app.state<Hooks>();
  // An empty set of hooks, so the tests below need no null check.
  if (!hooks) hooks = std::make_shared<Hooks>();

  // 1. Editor language; "auto" parses to no language and is stored as 0.
  std::uint8_t choice = 0;
  // The stored number is the language index plus one: "it" has index 0 and gives 1. No language
  // gives 255 + 1 = 256, which the cast to eight bits turns into 0.
  if (auto stored = read_editor_language(app))
    choice = static_cast<std::uint8_t>(i18n::parse_language_code(*stored).value_or(255) + 1);
  EDITOR_LANGUAGE.store(choice);

  // 2. The live channel's host.
  if (hooks->start_live_host) hooks->start_live_host(app);

  // 3.-5. The offline copy, the connectivity watchdog and one check now.
  if (hooks->init_offline_copy) hooks->init_offline_copy(app);
  if (hooks->start_connectivity_watchdog) hooks->start_connectivity_watchdog(app);

  // 6. The native menu's events.
  app.set_menu_event_handler([&app](const platform::MenuEvent& ev) {
    // The state is asked again at each event, so a hook set after this step is still used.
    if (auto h = app.state<Hooks>(); h && h->on_menu_event) h->on_menu_event(app, ev);
  });

  // 7.-8. Recent documents and the news of a new version.
  load_recents(app);
  decide_whats_new(app);

  // 9.-10. Received PDFs and their watcher.
  ReceivedPrefs received = load_received_prefs_or_default(app);
  // Comes before the watcher's thread is started, so the preferences are applied by the time it
  // runs.
  apply_received_prefs(app, received);
  // Without its thread start-up ends.
  if (const auto& watcher = hooks->received_pdf_watcher)
    if (!platform::spawn_detached([&app, watcher] { watcher(app); })) std::abort();

  // 11. The one-shot update check.
  if (hooks->spawn_update_check) hooks->spawn_update_check(app);

  // 12. The first window, or the menu-bar item of a start at login.
  if (background_start) {
    // Both flags are needed to stay; with either one off the program asks to exit with code 0. The
    // launch arguments are not handled on this branch.
    if (!(received.notify && received.background)) app.exit(0);
    app.set_activation_policy(platform::ActivationPolicy::Accessory);
    return {};
  }
  // A relative path counts from the folder the program was started in, as
  // those of later launches count from theirs.
  return handle_launch_args(app, resolve_launch_paths(args, util::start_directory()));
}

ReceivedPrefs load_received_prefs_or_default(platform::Application& app) {
  if (auto h = app.state<Hooks>(); h && h->load_received_prefs) return h->load_received_prefs(app);
  return commands::load_app_received_prefs(app);
}

// Makes its choice apart from the loader: a hook that only loads still leaves applying to the
// commands function.
void apply_received_prefs(platform::Application& app, const ReceivedPrefs& prefs) {
  if (auto h = app.state<Hooks>(); h && h->apply_received_prefs)
    h->apply_received_prefs(app, prefs);
  else
    commands::apply_received_prefs(app, prefs);
}

// Gives none when no editor window is open or the chosen one holds no document; other windows are
// not tried in its place. The name comes from the path, else from the window title, else from a
// fixed text, so it is never empty.
std::optional<mcp::CurrentDoc> current_veverid_document(const platform::Application& app) {
  std::optional<std::string> label = last_focused_editor_window(app);
  if (!label) {
    auto list = editor_windows(app);
    if (list.empty()) return std::nullopt;
    label = list.back().label;
  }
  if (!window_has_document(app, *label)) return std::nullopt;
  mcp::CurrentDoc doc;
  doc.label = *label;
  if (auto documents = app.state<Documents>()) doc.path = window_doc(*documents, *label).current_path;
  if (doc.path) {
    if (auto name = path_file_name(*doc.path)) doc.name = util::to_utf8_lossy(*name);
  }
  if (doc.name.empty()) {
    if (auto w = app.get_window(*label)) {
      // The prefix goes first, then the suffix if a hook supplies one, and white space last, since
      // either cut can leave a space at the edge.
      std::string title = menu::strip_title_prefix(w->title());
      if (auto h = app.state<Hooks>(); h && h->assistant_title_suffix)
        title = util::trim_trailing(title, h->assistant_title_suffix());
      doc.name = std::string(util::trim_white_space(title));
    }
  }
  if (doc.name.empty()) doc.name = "document.pdf";
  return doc;
}

// Builds the script once for all windows and looks each window up again by label, so one that is
// gone since the listing is skipped.
void notify_cache_update(platform::Application& app) {
  std::string script = update_available_script("{ source: 'cache' }");
  for (const auto& e : editor_windows(app))
    if (auto w = app.get_window(e.label)) w->eval(script);
}

}  // namespace zanfo
