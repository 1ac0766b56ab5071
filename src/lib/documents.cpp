/*
 * Puts local PDFs into editor windows and remembers which files the pages were given.
 * open_document first looks for a window already on the file and focuses it; otherwise queue_pdf
 * checks the file, records the hand-over, queues the path under the window's label and calls the
 * page's hook. Later requests by path go through open_handed_over, which compares the file's
 * device and inode with the record. The window records and the hand-over list share the mutex of
 * Documents, and the recent documents have their own.
 */
#include "lib/documents.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "commands/states.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace zanfo {

namespace {

// realpath resolves links and needs the path to exist, so a missing file gives nullopt. It
// allocates the result with malloc, hence the free deleter.
std::optional<std::string> canonical(const std::string& path) {
  auto checked = util::checked_path(path);
  if (!checked) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(checked->c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// JSON allows these two characters raw, but older JavaScript ends a line at them inside a string
// literal, and queue_pdf pastes this text into a script. In JSON they can occur only within
// strings, so replacing them over the whole text keeps it valid.
std::string escape_line_separators(std::string json) {
  return util::replace_all(util::replace_all(std::move(json), "\xE2\x80\xA8", "\\u2028"), "\xE2\x80\xA9", "\\u2029");
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto parts = util::path_components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return last;
}

std::string file_display_name(std::string_view path) {
  auto name = path_file_name(path);
  if (!name || name->empty() || !util::is_valid_utf8(*name)) return "document.pdf";
  return std::string(*name);
}

bool is_pdf(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return false;
  auto dot = name->rfind('.');
  // A leading dot marks a hidden file, not an extension: ".pdf" fails, "a.PDF" passes, "a.pdf.txt"
  // fails.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name->substr(dot + 1);
  return ext.size() == 3 && util::is_valid_utf8(ext) && util::ascii_lower(ext) == "pdf";
}

PdfFileInfo pdf_file_info(const std::string& path) {
  PdfFileInfo info;
  info.path = util::to_utf8_lossy(path);
  info.name = file_display_name(path);
  struct stat st {};
  // When the file cannot be examined the size stays 0; the caller gets no error.
  if (auto checked = util::checked_path(path); checked && ::stat(checked->c_str(), &st) == 0)
    info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

std::expected<std::string, std::string> serialize_pdf_file_info(const PdfFileInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["path"] = info.path;
  j["name"] = info.name;
  j["mime"] = info.mime;
  j["size"] = info.size;
  return escape_line_separators(util::dump_json(j));
}

RecentDocument local_recent_document(const std::string& path) {
  return RecentDocument{"local", util::to_utf8_lossy(path), file_display_name(path)};
}

bool same_path_components(std::string_view a, std::string_view b) {
  // A text with a NUL names no file, not even itself.
  if (util::holds_nul(a) || util::holds_nul(b)) return false;
  return a == b || util::path_key(a) == util::path_key(b);
}

bool same_document_path(const std::string& a, const std::string& b) {
  // Comparing the texts first saves the disk access and lets two equal paths match even when the
  // file no longer exists.
  if (same_path_components(a, b)) return true;
  auto ca = canonical(a), cb = canonical(b);
  return ca && cb && same_path_components(*ca, *cb);
}

WindowDoc window_doc(Documents& documents, const std::string& label) {
  // The copy lets window_for_path compare paths on disk without holding the lock.
  std::lock_guard l(documents.mu);
  auto it = documents.windows.find(label);
  return it == documents.windows.end() ? WindowDoc{} : it->second;
}

std::optional<std::string> window_for_path(const platform::Application& app, const std::string& path) {
  auto documents = app.state<Documents>();
  if (!documents) return std::nullopt;
  for (const auto& e : editor_windows(app)) {
    WindowDoc doc = window_doc(*documents, e.label);
    bool has_doc = window_has_document(app, e.label);
    std::optional<std::string> picked;
    // A queued path that differs from the current one wins, because the window is about to show
    // it: with b.pdf current and a.pdf queued, the window counts as showing a.pdf. When both are
    // equal, the path counts only while the window really has a document.
    if (doc.open_path && (!doc.current_path || *doc.current_path != *doc.open_path))
      picked = doc.open_path;
    else if (doc.current_path && has_doc)
      picked = doc.current_path;
    if (picked && same_document_path(*picked, path)) return e.label;
  }
  return std::nullopt;
}

namespace {

// The newest record of the path, else a local recent document of that path.
struct HandOver {
  enum Kind { None, Recorded, Recent } kind = None;
  std::uint64_t dev = 0, ino = 0;
  // A recent document carries no file identity, so whatever its path names is accepted. A record
  // needs both numbers to match, since inode numbers are unique only within one file system.
  bool names(const struct stat& st) const {
    return kind == Recent || (dev == static_cast<std::uint64_t>(st.st_dev) && ino == static_cast<std::uint64_t>(st.st_ino));
  }
};

HandOver find_hand_over(const platform::Application& app, std::string_view path) {
  if (path.empty() || util::holds_nul(path)) return {};
  if (auto documents = app.state<Documents>()) {
    std::lock_guard l(documents->mu);
    const auto& list = documents->handed_over;
    // Two spellings of one path can each have a record, because note_hand_over replaces equal text
    // only. Searching from the back lets the latest hand-over decide.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (same_path_components(it->path, path)) return {HandOver::Recorded, it->dev, it->ino};
  }
  // Reached only without a record, so a recent document cannot loosen the identity check of a
  // recorded path. The documents lock is released by now; the two locks are not held together.
  if (auto recents = app.state<Recents>()) {
    std::lock_guard l(recents->mu);
    for (const auto& d : recents->list)
      if (d.kind == "local" && same_path_components(d.id, path)) return {HandOver::Recent};
  }
  return {};
}

void note_hand_over(platform::Application& app, const std::string& path, const struct stat& st) {
  auto documents = app.state<Documents>();
  if (!documents) return;
  std::lock_guard l(documents->mu);
  auto& list = documents->handed_over;
  // Handing a path over again replaces its file identity and moves it to the back, so the limit
  // drops the path whose last hand-over is oldest.
  std::erase_if(list, [&](const HandedOverPath& h) { return h.path == path; });
  list.push_back(HandedOverPath{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  while (list.size() > MAX_HANDED_OVER) list.pop_front();
}

}  // namespace

void record_handed_over(platform::Application& app, const std::string& path) {
  auto checked = util::checked_path(path);
  struct stat st {};
  if (!path.empty() && checked && ::stat(checked->c_str(), &st) == 0) note_hand_over(app, path, st);
}

void record_handed_over(platform::Application& app, const std::string& path, int fd) {
  struct stat st {};
  // fstat describes the file already open, so the record holds that file even if the path was
  // pointed elsewhere in the meantime.
  if (!path.empty() && !util::holds_nul(path) && ::fstat(fd, &st) == 0) note_hand_over(app, path, st);
}

// The answer holds for the moment of the call only. To read the file use open_handed_over, which
// repeats the check on the opened descriptor.
bool was_handed_over(const platform::Application& app, const std::string& path) {
  HandOver found = find_hand_over(app, path);
  if (found.kind == HandOver::None) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && found.names(st);
}

std::expected<util::Fd, NotHandedOver> open_handed_over(const platform::Application& app, const std::string& path) {
  HandOver found = find_hand_over(app, path);
  if (found.kind == HandOver::None) return std::unexpected(NotHandedOver{});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(NotHandedOver{true, errno});
  if (!found.names(st)) return std::unexpected(NotHandedOver{true, 0});
  // A FIFO or a device is never opened.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(NotHandedOver{true, EINVAL});
  // O_NONBLOCK keeps the open from hanging if a FIFO took the path's place after the stat.
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(NotHandedOver{true, errno});
  // What was opened is what was checked, not what the path names by now.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(NotHandedOver{true, errno});
  if (!found.names(st)) return std::unexpected(NotHandedOver{true, 0});
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(NotHandedOver{true, EINVAL});
  // Non-blocking mode was wanted for the open alone; callers get a descriptor with ordinary
  // blocking reads.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string file_not_found_text(std::string_view path) {
  return fmt::format("file not found: {}", util::to_utf8_lossy(path));
}

std::expected<void, std::string> queue_pdf(platform::Application& app, const std::string& label,
                                           const std::string& path) {
  if (!is_pdf(path)) return std::unexpected(std::string("not a pdf"));
  auto checked = util::checked_path(path);
  struct stat st {};
  if (!checked || ::stat(checked->c_str(), &st) != 0)
    return std::unexpected(file_not_found_text(path));
  PdfFileInfo info = pdf_file_info(path);
  // Recorded before the page hears of the path, so a request it makes at once already finds the
  // hand-over.
  record_handed_over(app, path);
  if (auto documents = app.state<Documents>()) {
    std::lock_guard l(documents->mu);
    // Both fields change under one lock, so no reader holding it sees the new path beside the
    // previous open_file.
    documents->windows[label].open_path = info.path;
    documents->windows[label].open_file.reset();
  }
  // The documents lock has ended here, so the hook may itself use functions that take it.
  if (auto h = app.state<Hooks>(); h && h->add_recent) h->add_recent(app, local_recent_document(path));
  if (auto w = app.get_window(label)) {
    // The JSON serves directly as a JavaScript object literal. The && makes the call do nothing in
    // a page that has not defined the hook yet; open_path stays queued for it.
    if (auto json = serialize_pdf_file_info(info))
      w->eval("window.__zanfoOpenFromPath && window.__zanfoOpenFromPath(" + *json + ");");
  }
  return {};
}

std::expected<void, std::string> open_document(platform::Application& app, const std::string& label,
                                               const std::string& path) {
  if (util::holds_nul(path)) return std::unexpected(file_not_found_text(path));
  // The search covers all editor windows, so the given window stays as it is when another one
  // shows the file.
  if (auto shown = window_for_path(app, path)) {
    focus_window(app, *shown);
    return {};
  }
  return queue_pdf(app, label, path);
}

}  // namespace zanfo
