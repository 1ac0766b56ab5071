/*
 * Keeps the settings for received PDFs: whether to notify, whether to do so in the background, and
 * which folders count. Each command loads the settings file afresh, changes one thing, saves it
 * and only then applies it to the running program. Applying updates the shared ReceivedPdfs state,
 * posts a tray refresh and queues a job that writes or removes the autostart entry. Those jobs run
 * one at a time in the order queued, so the last choice wins on disk.
 */
#include "commands/received.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "commands/args.h"
#include "commands/reply.h"
#include "context/config.h"
#include "i18n/language.h"
#include "lib/documents.h"
#include "lib/hooks.h"
#include "lib/settings.h"
#include "platform/application.h"
#include "platform/desktop_entry.h"
#include "platform/dialogs.h"
#include "platform/runtime.h"
#include "platform/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;
using util::strict::Value;

namespace {


constexpr i18n::Texts PICKER_TITLE = {"Cartella in cui arrivano i PDF", "Folder where PDFs arrive",
                                      "Dossier où arrivent les PDF", "Ordner, in dem PDFs eintreffen",
                                      "Carpeta donde llegan los PDF"};

bool read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.boolean;
  return true;
}

// null counts as missing.
bool read_folders(const Value& v, std::optional<std::vector<std::string>>& out) {
  // Null leaves `out` empty, which later means the default folder, while an empty array gives an
  // empty list. `out` is set only once all items are known to be strings.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& item : v.items) {
    auto s = item.as_string();
    if (!item.is_string() || !s) return false;
    list.emplace_back(*s);
  }
  out = std::move(list);
  return true;
}

// Accepts an object or an array in the order notify, background, folders. A short array keeps the
// defaults for the rest, so [true] sets only notify; more than three items are refused. In an
// object unknown names are skipped, but a known name given twice makes the whole value invalid.
std::optional<ReceivedPrefs> read_prefs(const Value& v) {
  ReceivedPrefs prefs;
  if (v.is_array()) {
    if (v.items.size() > 3) return std::nullopt;
    if (v.items.size() > 0 && !read_bool(v.items[0], prefs.notify)) return std::nullopt;
    if (v.items.size() > 1 && !read_bool(v.items[1], prefs.background)) return std::nullopt;
    if (v.items.size() > 2 && !read_folders(v.items[2], prefs.folders)) return std::nullopt;
    return prefs;
  }
  if (!v.is_object()) return std::nullopt;
  bool seen[3] = {false, false, false};
  for (const auto& m : v.members) {
    int field = m.name == "notify" ? 0 : m.name == "background" ? 1 : m.name == "folders" ? 2 : -1;
    if (field < 0) continue;
    if (seen[field]) return std::nullopt;
    seen[field] = true;
    bool ok = field == 0   ? read_bool(m.value, prefs.notify)
              : field == 1 ? read_bool(m.value, prefs.background)
                           : read_folders(m.value, prefs.folders);
    if (!ok) return std::nullopt;
  }
  return prefs;
}

// ---------------------------------------------------------------- login agent

struct AgentJobs {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<bool> jobs;
  // True from the moment a caller takes on the draining until the drainer finds the queue empty,
  // both under mu. This keeps it to one drainer at a time.
  bool running = false;
};

// Never destroyed: a job may still run while the process exits.
AgentJobs& agent_jobs() {
  static AgentJobs* jobs = new AgentJobs;
  return *jobs;
}

void drain_agent_jobs() {
  AgentJobs& q = agent_jobs();
  for (;;) {
    bool enabled;
    {
      std::lock_guard l(q.mu);
      // The empty check and the clearing of running share one lock with the push in
      // queue_login_agent. A new job is thus either seen here or finds running false and starts a
      // new drainer; none is left behind.
      if (q.jobs.empty()) {
        q.running = false;
        q.idle.notify_all();
        return;
      }
      enabled = q.jobs.front();
      q.jobs.pop_front();
    }
    // Runs without the lock, so queueing a job never waits for the file work.
    set_login_agent(enabled);
  }
}

void queue_login_agent(bool enabled) {
  AgentJobs& q = agent_jobs();
  {
    std::lock_guard l(q.mu);
    q.jobs.push_back(enabled);
    if (q.running) return;
    q.running = true;
  }
  // No thread to spare: the jobs run here, still in order.
  if (!platform::spawn_detached(drain_agent_jobs)) drain_agent_jobs();
}

bool same_folder(const std::string& a, const std::string& b) { return a == b || same_path_components(a, b); }

void save_and_apply(Application& app, const fs::path& path, const ReceivedPrefs& prefs, const Responder& r,
                    Json reply) {
  // A failed save returns before anything is applied, so the running program does not take on
  // settings the file lacks.
  if (auto saved = save_received_prefs(path, prefs); !saved) return r.reject(saved.error());
  apply_received_prefs(app, prefs);
  r.resolve(std::move(reply));
}

void set_flag(Application& app, const CommandRequest& req, const Responder& r, bool notify) {
  auto enabled = bool_arg(req, "enabled");
  if (!enabled) return r.reject(enabled.error());
  auto path = received_prefs_path(app);
  if (!path) return r.reject(NO_DATA_FOLDER);
  // Starts from the file, so the other flag and the folders are written back as they were. A
  // missing file counts as the defaults.
  ReceivedPrefs prefs = load_received_prefs(*path);
  (notify ? prefs.notify : prefs.background) = *enabled;
  save_and_apply(app, *path, prefs, r, nullptr);
}

}  // namespace

std::optional<fs::path> received_prefs_path(const Application&) { return settings_file_path("ricevuti.json"); }

// All or nothing: {"notify": true, "folders": 3} fails on folders and gives plain defaults, so
// notify is not kept either.
ReceivedPrefs parse_received_prefs(std::string_view text) {
  auto v = util::strict::parse(text);
  if (!v) return {};
  return read_prefs(*v).value_or(ReceivedPrefs{});
}

ReceivedPrefs load_received_prefs(const fs::path& path) {
  auto text = util::read_settings_file(path);
  if (!text) return {};
  return parse_received_prefs(*text);
}

ReceivedPrefs load_app_received_prefs(Application& app) {
  auto path = received_prefs_path(app);
  return path ? load_received_prefs(*path) : ReceivedPrefs{};
}

// No folder choice is written as null and a list emptied by the user as [], because the two mean
// different things when read back.
std::expected<std::string, std::string> received_prefs_text(const ReceivedPrefs& prefs) {
  std::string out = "{\n  \"notify\": ";
  out += prefs.notify ? "true" : "false";
  out += ",\n  \"background\": ";
  out += prefs.background ? "true" : "false";
  out += ",\n  \"folders\": ";
  if (!prefs.folders) {
    out += "null";
  } else if (prefs.folders->empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < prefs.folders->size(); ++i) {
      const std::string& f = (*prefs.folders)[i];
      // JSON text must be UTF-8 while a Linux path can hold any bytes, so such a path fails here,
      // before the settings file is replaced.
      if (!util::is_valid_utf8(f)) return std::unexpected("path contains invalid UTF-8 characters");
      out += i ? ",\n    " : "\n    ";
      out += util::json_quote(f);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

std::expected<void, std::string> save_received_prefs(const fs::path& path, const ReceivedPrefs& prefs) {
  if (path.has_parent_path())
    if (auto made = util::create_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  auto text = received_prefs_text(prefs);
  if (!text) return std::unexpected(text.error());
  if (auto written = util::replace_settings_file(path, *text); !written)
    return std::unexpected("scrittura ricevuti: " + written.error());
  return {};
}

// An explicit list is used as it is, even when empty. Only without one does the downloads folder
// stand in, and if the system names none the result is empty.
std::vector<std::string> effective_received_folders(const ReceivedPrefs& prefs) {
  if (prefs.folders) return *prefs.folders;
  if (auto downloads = platform::downloads_dir()) return {downloads->string()};
  return {};
}

void apply_received_prefs(Application& app, const ReceivedPrefs& prefs) {
  if (auto received = app.state<ReceivedPdfs>()) {
    received->notify.store(prefs.notify);
    received->background.store(prefs.background);
    // Worked out before the lock is taken, so folders_mu covers only the swap of the list.
    auto folders = effective_received_folders(prefs);
    std::lock_guard l(received->folders_mu);
    received->folders = std::move(folders);
  }
  if (auto hooks = app.state<Hooks>(); hooks && hooks->sync_tray) {
    // The hook is copied into the posted task, so the task does not depend on the Hooks pointer
    // held here.
    auto sync = hooks->sync_tray;
    (void)app.post([&app, sync] { sync(app); });
  }
  // Both flags are needed: with notify on and background off the job removes the autostart entry.
  queue_login_agent(prefs.notify && prefs.background);
}

std::string app_desktop_id() { return std::string(context::BUNDLE_IDENTIFIER) + ".desktop"; }

// Without HOME there is no path, and set_login_agent then neither writes nor removes anything.
std::optional<fs::path> login_agent_file() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  auto config = platform::config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(context::BUNDLE_IDENTIFIER) + ".avviso.desktop");
}

std::string login_agent_entry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zanfo PDF\n"
         "Exec=" + platform::desktop_exec_arg(util::to_utf8_lossy(exe)) + " --background\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// A copy run from the build tree, or one without its desktop file, does not count, so it cannot
// enter itself to start at login.
bool running_installed() {
  auto exe = platform::executable_path();
  return exe && !platform::in_build_tree(*exe) && platform::find_desktop_file(app_desktop_id());
}

// Removal comes first because it needs neither the program's path nor an installed copy, and a
// file already gone is fine. When enabling is not possible, an existing entry stays as it is.
void set_login_agent_at(bool enabled, const fs::path& file, const std::optional<fs::path>& exe, bool installed) {
  if (!enabled) {
    (void)::unlink(file.c_str());
    return;
  }
  if (!exe || !installed) return;
  if (!util::create_dirs(file.parent_path())) return;
  std::string text = login_agent_entry(exe->string());
  // An entry that already has this text is not rewritten, as each applied change of settings
  // queues this job again.
  if (auto old = util::read_file(file); old && *old == text) return;
  (void)util::write_file_atomic(file, text);
}

void set_login_agent(bool enabled) {
  auto file = login_agent_file();
  if (!file) return;
  if (!enabled) return set_login_agent_at(false, *file, std::nullopt, false);
  set_login_agent_at(true, *file, platform::executable_path(), running_installed());
}

// Blocks until the queue is drained and returns at once if nothing is queued. It must not be
// called from within a job, since running stays true until that job ends.
void wait_login_agent_jobs() {
  AgentJobs& q = agent_jobs();
  std::unique_lock l(q.mu);
  q.idle.wait(l, [&q] { return !q.running && q.jobs.empty(); });
}

void set_received_pdf_notify(Application& app, const CommandRequest& req, const Responder& r) {
  set_flag(app, req, r, true);
}

void set_received_background(Application& app, const CommandRequest& req, const Responder& r) {
  set_flag(app, req, r, false);
}

void received_remove_folder(Application& app, const CommandRequest& req, const Responder& r) {
  auto folder = string_arg(req, "folder");
  if (!folder) return r.reject(folder.error());
  auto path = received_prefs_path(app);
  if (!path) return r.reject(NO_DATA_FOLDER);
  ReceivedPrefs prefs = load_received_prefs(*path);
  auto list = effective_received_folders(prefs);
  std::erase_if(list, [&](const std::string& f) { return same_folder(f, *folder); });
  // Makes the list explicit even if it was null before. Removing the default downloads folder
  // therefore saves [], and the folder does not come back on the next load.
  prefs.folders = std::move(list);
  save_and_apply(app, *path, prefs, r, nullptr);
}

void received_add_folder(Application& app, const CommandRequest& req, const Responder& r) {
  std::string title(PICKER_TITLE[i18n::current_language()]);
  // The answer is given from this callback, so it holds its own copy of the responder. The
  // settings are loaded after the choice, which keeps changes made while the dialog was open.
  platform::pick_folder(app, req.window_label, title, [&app, r](std::optional<std::string> chosen) {
    if (!chosen) return r.resolve(false);
    auto path = received_prefs_path(app);
    if (!path) return r.reject(NO_DATA_FOLDER);
    ReceivedPrefs prefs = load_received_prefs(*path);
    auto list = effective_received_folders(prefs);
    bool known = std::ranges::any_of(list, [&](const std::string& f) { return same_folder(f, *chosen); });
    // A folder already covered is not added twice, and a null list stays null. The settings are
    // still saved and applied, and the reply is true; false means the dialog was cancelled.
    if (!known) {
      list.push_back(*chosen);
      prefs.folders = std::move(list);
    }
    save_and_apply(app, *path, prefs, r, true);
  });
}

}  // namespace zanfo::commands
