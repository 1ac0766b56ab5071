/*
 * Finds newly arrived PDFs by polling folders and offers the latest in a small notice window. Each
 * round lists the folders, compares the result with the memory owned by the polling loop, leaves
 * out the program's own downloads, stores the last remaining path in ReceivedPdfs and posts the
 * window work to the main loop. The open command later reads that stored path back, so it has to
 * be stored before the notice is shown. Folders, downloads and the last path each have their own
 * mutex in ReceivedPdfs, and no function here holds two at once.
 */
#include "commands/received_watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "platform/application.h"
#include "platform/window.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

const std::string NOTICE_LABEL = "pdf-received";
const std::string NOTICE_ITEM = "pdf ricevuto";

// Saturates instead of wrapping: a coordinate beyond the 32-bit range ends at the nearest limit.
std::int32_t clamp_i32(long long v) {
  return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// Truncates toward zero, so 12 units at scale 1.3 (15.6) give 15. NaN becomes 0 and huge values
// stop at 9.0e18, because converting either to long long would be undefined.
long long scaled(double units, double scale) {
  double v = std::trunc(units * scale);
  if (!(v == v)) return 0;
  return static_cast<long long>(std::clamp(v, -9.0e18, 9.0e18));
}

// Returns a copy, so the slow folder listing runs without the lock and a command can change the
// list meanwhile.
std::vector<std::string> state_folders(Application& app) {
  auto received = app.state<ReceivedPdfs>();
  if (!received) return {};
  std::lock_guard l(received->folders_mu);
  return received->folders;
}

}  // namespace

std::optional<ReceivedCandidate> received_candidate(const fs::path& folder, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::path path = folder / std::string(name);
  // The name is tested first, so that only PDF names cost an lstat.
  if (!is_pdf(path.string())) return std::nullopt;
  // The lossy text serves the prefix tests alone; the returned path keeps the raw bytes of the
  // name, which need not be UTF-8.
  std::string text = util::to_utf8_lossy(name);
  if (text.starts_with('.') || text.starts_with("~$")) return std::nullopt;
  struct stat st {};
  // A file that vanished between the listing and this call fails here and is dropped.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ReceivedCandidate{path.string(), static_cast<std::uint64_t>(st.st_size)};
}

std::vector<ReceivedCandidate> collect_received_candidates(const std::string& folder, const EntryReader& next) {
  std::vector<ReceivedCandidate> out;
  int failures = 0;
  while (auto entry = next()) {
    if (!*entry) {
      // A listing that keeps failing at one place would never end.
      if (++failures >= MAX_ENTRY_FAILURES) break;
      continue;
    }
    // Only failures in a row count: 15 bad entries, one good name and 15 more bad ones do not end
    // the listing.
    failures = 0;
    if (auto c = received_candidate(folder, **entry)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<ReceivedCandidate> list_received_candidates(const std::string& folder) {
  auto path = util::checked_path(folder);
  if (!path) return {};
  DIR* dir = ::opendir(path->c_str());
  if (!dir) return {};
  auto out = collect_received_candidates(folder, [dir]() -> std::optional<std::expected<std::string, int>> {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // errno must be zero before each call to tell them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e) return std::string(e->d_name);
    if (errno == 0) return std::nullopt;
    return std::unexpected(errno);
  });
  ::closedir(dir);
  return out;
}

std::vector<std::string> scan_received_step(ReceivedMemory& memory, const std::vector<std::string>& folders,
                                            const FolderListing& list) {
  std::set<std::string> watched;
  for (const auto& f : folders) watched.insert(util::path_key(f));
  // A folder taken off the list loses its memory; if it is added again later, its first scan
  // counts as a new beginning.
  std::erase_if(memory, [&](const auto& entry) { return !watched.contains(entry.first); });

  std::vector<std::string> fresh;
  for (const auto& folder : folders) {
    std::vector<ReceivedCandidate> candidates = list(folder);
    std::set<std::string> current;
    for (const auto& c : candidates) current.insert(util::path_key(c.path));
    WatchedFolderState& mem = memory[util::path_key(folder)];
    // Forgetting paths that left the listing lets a PDF that was deleted and then saved under the
    // same name be reported again.
    std::erase_if(mem.announced, [&](const std::string& p) { return !current.contains(p); });
    std::erase_if(mem.pending, [&](const auto& p) { return !current.contains(p.first); });
    // The first scan of a folder only records what is already there, so old PDFs are not reported.
    if (!mem.primed) {
      mem.primed = true;
      mem.announced = std::move(current);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> found;  // key, path
    for (const auto& c : candidates) {
      std::string key = util::path_key(c.path);
      if (mem.announced.contains(key)) continue;
      auto pending = mem.pending.find(key);
      // A PDF counts as received once two scans in a row see the same non-zero size. Sizes 0, 500,
      // 900, 900 report it on the fourth scan; every change stores the new size and starts the
      // wait again.
      if (pending != mem.pending.end() && c.size != 0 && pending->second == c.size) {
        mem.pending.erase(pending);
        mem.announced.insert(key);
        found.emplace_back(key, c.path);
      } else {
        mem.pending[key] = c.size;
      }
    }
    // Byte order of the component form is the order of components compared one by one.
    std::ranges::sort(found, [](const auto& a, const auto& b) {
      auto ca = util::path_components(a.first), cb = util::path_components(b.first);
      return std::ranges::lexicographical_compare(ca, cb);
    });
    for (auto& f : found) fresh.push_back(std::move(f.second));
  }
  return fresh;
}

std::optional<std::string> pick_received_pdf(const std::vector<std::string>& fresh,
                                             const std::function<bool(const std::string&)>& own_download) {
  std::optional<std::string> picked;
  for (const auto& p : fresh)
    if (!own_download(p)) picked = p;
  return picked;
}

// Equal text or equal components are tried over the whole list before same_document_path is asked
// about any entry, so a plain match ends the search early.
bool is_own_download(ReceivedPdfs& received, const std::string& path) {
  std::lock_guard l(received.downloads_mu);
  for (const auto& [own, when] : received.downloads)
    if (own == path || same_path_components(own, path)) return true;
  for (const auto& [own, when] : received.downloads)
    if (same_document_path(own, path)) return true;
  return false;
}

void scan_received_folders(Application& app, ReceivedMemory& memory, const FolderListing& list) {
  // The scan runs even with notify off, so PDFs that arrive meanwhile are remembered as announced
  // and cause no late notice when it is turned on.
  auto fresh = scan_received_step(memory, state_folders(app), list);
  auto received = app.state<ReceivedPdfs>();
  bool notify = received && received->notify.load();
  auto picked = pick_received_pdf(fresh, [&](const std::string& p) { return received && is_own_download(*received, p); });
  if (!picked || !notify) return;
  {
    std::lock_guard l(received->last_mu);
    received->last_received = *picked;
  }
  (void)show_received_notice(app);
}

void poll_received_folders(Application& app, std::chrono::milliseconds period, std::stop_token stop) {
  // Starts empty and belongs to this thread alone, so it needs no lock.
  ReceivedMemory memory;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    scan_received_folders(app, memory, list_received_candidates);
    std::unique_lock l(mu);
    // Nothing notifies the condition variable and the predicate stays false, so the wait ends by
    // timeout or, without waiting out the period, by a stop request.
    wake.wait_for(l, stop, period, [] { return false; });
  }
}

// A default stop token can never be asked to stop, so this loop does not return.
void received_pdf_watcher(Application& app) { poll_received_folders(app, RECEIVED_POLL_PERIOD, std::stop_token()); }

// Width and margin are scaled separately. For a work area at 0,0 that is 1920 wide at scale 1.5, x
// is 1920 - 570 - 18 = 1332 and y is 18. The 380 must match the window width in
// open_received_window.
platform::PhysicalPosition received_notice_position(const platform::Monitor& monitor) {
  const double s = monitor.scale;
  long long x = static_cast<long long>(monitor.work_position.x) + monitor.work_size.width - scaled(380, s) - scaled(12, s);
  long long y = static_cast<long long>(monitor.work_position.y) + scaled(12, s);
  return {clamp_i32(x), clamp_i32(y)};
}

// The error covers only a refused post; a window that cannot be created is logged later, on the
// main loop. The task holds app by reference, so app must outlive it.
std::expected<void, std::string> show_received_notice(Application& app) {
  if (!app.post([&app] { open_received_window(app); })) return std::unexpected("the main loop is gone");
  return {};
}

void open_received_window(Application& app) {
  // The label is the window's identity: an open notice is reloaded for the newer PDF instead of a
  // second one being created.
  if (auto w = app.get_window(NOTICE_LABEL)) {
    w->eval("window.location.reload();");
    w->show();
    return;
  }
  platform::WindowOptions o;
  o.label = NOTICE_LABEL;
  o.url = "zanfo://localhost/ricevuto";
  o.title = "Zanfo PDF";
  o.inner_size = platform::LogicalSize{380, 148};
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.decorations = false;
  o.always_on_top = true;
  // Created hidden and shown after set_position, so it does not appear at one place and then jump.
  o.visible = false;
  o.focused = false;
  auto w = app.create_window(o);
  if (!w) return util::log_menu_item_error(NOTICE_ITEM, w.error());
  if (auto monitor = app.primary_monitor()) (*w)->set_position(received_notice_position(*monitor));
  (*w)->show();
}

void open_received_on_main(Application& app, const std::string& path) {
  if (auto opened = open_editor_window(app, path); !opened) util::log_menu_item_error(NOTICE_ITEM, opened.error());
}

// The path is copied under the lock and used after its release. The command resolves once the work
// is posted, so a failure to open the editor window reaches the log, not the caller.
void open_received_pdf(Application& app, const CommandRequest&, const Responder& r) {
  std::optional<std::string> path;
  if (auto received = app.state<ReceivedPdfs>()) {
    std::lock_guard l(received->last_mu);
    path = received->last_received;
  }
  if (!path) return r.reject("nessun PDF ricevuto");
  if (!app.post([&app, p = *path] { open_received_on_main(app, p); })) return r.reject("the main loop is gone");
  r.resolve(nullptr);
}

}  // namespace zanfo::commands
