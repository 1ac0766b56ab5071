#include "mcp/server/outputs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "mcp/bridge.h"
#include "mcp/prefs.h"
#include "mcp/server/paths.h"
#include "mcp/server/resolve.h"
#include "mcp/server/strings.h"
#include "platform/system.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::mcp::server {

namespace {

// A text with a NUL names nothing (and is refused when checked).
bool lexists(const fs::path& p) {
  struct stat st;
  return !util::holds_nul(p.native()) && ::lstat(p.c_str(), &st) == 0;
}

// Output writes under way, by ticket: their folder and temporary file.
class OutputWrites {
 public:
  std::optional<std::uint64_t> begin(std::shared_ptr<util::Fd> folder, std::string temp) {
    std::lock_guard l(mu_);
    if (ended_) return std::nullopt;
    std::uint64_t t = next_++;
    live_.emplace(t, Live{std::move(folder), std::move(temp)});
    return t;
  }
  void set_temporary(std::uint64_t ticket, const std::string& temp) {
    std::lock_guard l(mu_);
    if (auto it = live_.find(ticket); it != live_.end()) it->second.temp = temp;
  }
  void finish(std::uint64_t ticket) {
    std::lock_guard l(mu_);
    live_.erase(ticket);
    cv_.notify_all();
  }
  bool ended() const { return ended_.load(); }
  void end(std::chrono::milliseconds grace) {
    std::unique_lock l(mu_);
    ended_ = true;
    cv_.wait_for(l, grace, [&] { return live_.empty(); });
    // Whatever still runs loses its temporary file now; its rename then fails.
    for (auto& [t, w] : live_)
      if (!w.temp.empty()) ::unlinkat(w.folder->get(), w.temp.c_str(), 0);
  }

 private:
  struct Live {
    std::shared_ptr<util::Fd> folder;
    std::string temp;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Live> live_;
  std::uint64_t next_ = 1;
  std::atomic<bool> ended_{false};
};

// Never destroyed: writers may still run while the process exits.
OutputWrites& output_writes() {
  static auto* writes = new OutputWrites;
  return *writes;
}

// Whether the output's folder is still the one checked, beneath its root:
// resolving its path again from "/" finds the same folder (device and inode).
// A folder moved out of the roots (or a link put in its path) fails.
int still_beneath_root(const CheckedOutput& output) {
  struct stat held;
  if (::fstat(output.folder->get(), &held) != 0) return errno;
  auto again = resolve_path(output.folder_path.native());
  if (!again || again->path != output.folder_path || again->st.st_dev != held.st_dev ||
      again->st.st_ino != held.st_ino)
    return ESTALE;
  return 0;
}

// The refusal of an output that exists, without overwrite.
std::string output_exists_text(std::string_view given) {
  return fmt::format("output_path \"{}\" already exists. Choose another name, or pass overwrite: true to replace it.",
                     quoted_argument(given));
}

// Writes the output's file in its folder through `write` (util::write_in_folder
// and its kin), registered while a named temporary exists; 0 or the error
// number.
int write_in_folder(const CheckedOutput& output, const std::function<int(const util::FolderWrite&)>& write) {
  auto ticket = output_writes().begin(output.folder, "");
  if (!ticket) return ECANCELED;
  util::FolderWrite w;
  w.replace = output.overwrite;
  w.cancelled = [] { return output_writes().ended(); };
  w.temporary = [&](const std::string& temp) { output_writes().set_temporary(*ticket, temp); };
  w.before_commit = [&] { return still_beneath_root(output); };
  int err = write(w);
  output_writes().finish(*ticket);
  return err;
}

Outcome<void> written(const CheckedOutput& output, int err) {
  if (err == 0) return {};
  if (err == EEXIST && !output.overwrite)
    return std::unexpected(output_exists_text(output.given));
  if (err == ECANCELED) return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
  if (err == ESTALE)
    return std::unexpected(fmt::format(
        "Cannot write \"{}\": its folder was moved or replaced during the call, so nothing was written.",
        path_display(output.path)));
  return std::unexpected(fmt::format("Cannot write \"{}\": {}", path_display(output.path), util::os_error_text(err)));
}

}  // namespace

Outcome<CheckedOutput> check_output_path(const ToolCall& call, std::string_view text, bool overwrite) {
  auto absolute = check_absolute_path(text);
  if (!absolute) return std::unexpected(absolute.error());
  auto parts = util::path_components(*absolute);
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  if (parts.empty() || parts.back() == "..") return std::unexpected(fmt::format("\"{}\" has no file name.", quoted_argument(text)));
  auto folder_text = [&] {
    return std::unexpected(fmt::format(
        "The folder of \"{}\" does not exist. Create it first or choose another output_path.", quoted_argument(text)));
  };
  auto folder_target = [&] {
    return std::unexpected(fmt::format("output_path \"{}\" is a folder: add a file name.", quoted_argument(text)));
  };
  // A path that ends in "/" (or "/.") names a folder, never a file.
  if (absolute->ends_with('/') || absolute->ends_with("/.")) return folder_target();
  std::string name(parts.back());
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  // A parent that is a file is no folder to write into either; a NUL byte
  // would cut the path short. The folder resolved here is the one written.
  auto found = resolve_path(parent);
  if (!found || !S_ISDIR(found->st.st_mode)) return folder_text();
  int dir = found->object->get();
  if (!call.authorized_folders.holds(found->path, found->plain))
    return std::unexpected(check_authorized_path(call.authorized_folders.list(), text));
  fs::path target = found->path / name;
  for (const auto& [token, input] : call.input_files)
    if (target == input.path)
      return std::unexpected(fmt::format(
          "output_path \"{}\" is one of the input files: the input is never overwritten. Choose a different "
          "output_path.",
          quoted_argument(text)));
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return folder_target();
  // A link, dangling or not, counts as something that exists.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !overwrite)
    return std::unexpected(output_exists_text(text));
  return CheckedOutput{std::move(target), std::string(text), overwrite, std::move(found->object), std::move(name),
                       std::move(found->path)};
}

Outcome<CheckedOutput> check_output_dir(const ToolCall& call, std::string_view folder_text,
                                        std::string_view file_name, bool overwrite) {
  std::string folder(trim_white_space(folder_text));
  if (util::holds_nul(folder_text)) return std::unexpected(util::nul_in_path_text("output_dir"));
  if (folder.empty() || folder.front() != '/')
    return std::unexpected(relative_path_text(folder));
  auto found = resolve_path(folder);
  if (!found || !S_ISDIR(found->st.st_mode))
    return std::unexpected(fmt::format(
        "The folder \"{}\" does not exist. Create it first or choose another output_dir.", quoted_argument(folder)));
  return check_output_path(call, path_display(fs::path(folder) / std::string(file_name)), overwrite);
}

Outcome<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  auto r = util::write_file_atomic(path, bytes);
  if (!r) return std::unexpected(fmt::format("Cannot write \"{}\": {}", path_display(path), r.error()));
  return {};
}

Outcome<void> write_output(const CheckedOutput& output, std::string_view bytes) {
  if (!output.folder) return written(output, EBADF);
  return written(output, write_in_folder(output, [&](const util::FolderWrite& w) {
    return util::write_in_folder(output.folder->get(), output.name, bytes, w);
  }));
}

Outcome<void> write_output(const CheckedOutput& output, const bridge::SpooledOutput& file) {
  if (!output.folder || !file.file || !*file.file) return written(output, EBADF);
  if (file.error) return written(output, file.error);
  return written(output, write_in_folder(output, [&](const util::FolderWrite& w) {
    return util::write_filled(output.folder->get(), output.name, file.file->get(), w);
  }));
}

void end_output_writes(std::chrono::milliseconds grace) { output_writes().end(grace); }

std::string shut_down_after_text(const std::vector<std::string>& created) {
  if (created.empty()) return SHUTTING_DOWN_TEXT;
  std::string text = "The MCP server is shutting down; only these files were written:";
  for (const auto& line : created) text += "\n" + line;
  return text;
}

bool is_working_copy_stem(std::string_view stem) {
  if (!stem.ends_with(')')) return false;
  std::string_view inner = stem.substr(0, stem.size() - 1);
  auto at = inner.rfind(" (Zanfo");
  if (at == std::string_view::npos) return false;
  std::string_view rest = inner.substr(at + 7);
  if (rest.empty()) return true;
  if (rest.front() != ' ') return false;
  rest.remove_prefix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return ec == std::errc() && p == rest.data() + rest.size() && n >= 2;
}

namespace {

// Copies the bytes of one open file into another: a clone where the file
// system allows it, else a plain copy (by offset: the input's descriptor is
// shared with the page's reads). 0 or the error number.
int copy_contents(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(in, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    at += n;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= w;
    }
  }
}

// Creates `name` in the folder as a copy of the open file, with its mode,
// named only once whole (never through a link, never over a file). EEXIST
// tells the caller to try the next name.
std::expected<void, int> copy_exclusive(int in, int folder, const std::string& name) {
  struct stat st;
  if (::fstat(in, &st) != 0) return std::unexpected(errno);
  util::FolderWrite w;
  w.replace = false;
  w.mode = st.st_mode & 07777;
  if (int e = util::write_in_folder(folder, name, [in](int out) { return copy_contents(in, out); }, w))
    return std::unexpected(e);
  return {};
}

}  // namespace

namespace {

// The working copies the sessions of this user made, source -> copy, in the
// private folder and changed under its lock only: sessions that show one
// document at once share one copy (and so one window).
class SharedCopies {
 public:
  // None when the private folder or its lock cannot be had: each session
  // then keeps to its own copies.
  static std::optional<SharedCopies> open() {
    auto dir = platform::private_temp_dir();
    if (!dir) return std::nullopt;
    auto lock = util::FileLock::acquire(*dir / "working-copies.lock");
    if (!lock) return std::nullopt;
    SharedCopies shared(std::move(*lock), *dir / "working-copies.json");
    if (auto text = util::read_settings_file(shared.file_)) {
      Json read = Json::parse(*text, nullptr, false);
      if (read.is_object()) shared.map_ = std::move(read);
    }
    return shared;
  }
  std::optional<std::string> copy_of(const std::string& source) const {
    auto it = map_.find(source);
    if (it == map_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  // Copies that are gone are dropped on the way.
  void record(const std::string& source, const std::string& copy) {
    if (!util::is_valid_utf8(source) || !util::is_valid_utf8(copy)) return;
    Json kept = Json::object();
    const bool full = map_.size() >= MAX_ENTRIES;  // then only the new one stays
    for (const auto& [from, to] : map_.items()) {
      struct stat st;
      if (!full && to.is_string() && ::lstat(to.get<std::string>().c_str(), &st) == 0) kept[from] = to;
    }
    kept[source] = copy;
    (void)util::write_file_atomic(file_, util::dump_json(kept), {.mode = 0600});
  }

 private:
  static constexpr std::size_t MAX_ENTRIES = 512;
  SharedCopies(util::FileLock lock, fs::path file) : lock_(std::move(lock)), file_(std::move(file)) {}
  util::FileLock lock_;
  fs::path file_;
  Json map_ = Json::object();
};

// The name of a working copy of the stem, in the folder, as a regular file
// (a link is not followed).
bool is_copy_in_folder(int folder, const fs::path& source, const std::string& stem, const fs::path& copy) {
  if (copy.parent_path() != source.parent_path() || copy.extension() != ".pdf") return false;
  const std::string copy_stem = copy.stem().native();
  auto at = copy_stem.rfind(" (Zanfo");
  if (!is_working_copy_stem(copy_stem) || at == std::string::npos || copy_stem.substr(0, at) != stem) return false;
  struct stat st;
  return ::fstatat(folder, copy.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Outcome<std::optional<WorkingCopy>> working_copy_path(WorkingCopies& copies, const InputFile& input, bool show) {
  const fs::path& path = input.path;
  std::lock_guard lock(copies.mu);
  const std::string key = path.native();
  if (copies.known.contains(key)) return WorkingCopy{path, false};
  if (!show) return std::optional<WorkingCopy>{};
  if (auto it = copies.copies.find(key); it != copies.copies.end()) {
    struct stat st;
    if (::stat(it->second.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return WorkingCopy{it->second, false};
  }
  const std::string stem = path.filename().empty() ? std::string("document") : path.stem().native();
  if (is_working_copy_stem(stem)) {
    copies.known.insert(key);
    return WorkingCopy{path, false};
  }
  // Beside the source in the folder it was found in, whatever that folder's
  // path names now.
  if (!input.file || !input.folder) return std::unexpected(fmt::format("Cannot create the working copy of \"{}\": {}",
                                                                        path_display(path), util::os_error_text(EBADF)));
  int folder = input.folder->get();
  // Another session's copy of the same file, when it is still there.
  auto shared = SharedCopies::open();
  if (shared)
    if (auto made = shared->copy_of(key); made && is_copy_in_folder(folder, path, stem, *made)) {
      copies.copies[key] = *made;
      copies.known.insert(*made);
      return WorkingCopy{*made, false};
    }
  for (std::uint64_t n = 1;; ++n) {
    std::string name = n == 1 ? fmt::format("{} (Zanfo).pdf", stem) : fmt::format("{} (Zanfo {}).pdf", stem, n);
    fs::path target = path.parent_path() / name;
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    auto made = copy_exclusive(input.file->get(), folder, name);
    if (!made) {
      if (made.error() == EEXIST) continue;  // taken meanwhile
      return std::unexpected(fmt::format("Cannot create the working copy \"{}\": {}", path_display(target),
                                         util::os_error_text(made.error())));
    }
    copies.copies[key] = target;
    copies.known.insert(target.native());
    if (shared) shared->record(key, target.native());
    return WorkingCopy{target, true};
  }
}

void remove_file_quiet(const fs::path& path) { ::unlink(path.c_str()); }

std::string file_stem(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "document";
  return util::to_utf8_lossy(name.stem().native());
}

fs::path unique_pdf_path(UniquePdfState& state) {
  for (;;) {
    std::uint32_t n = state.next++;
    std::string name = n == 1 ? fmt::format("{}.pdf", state.stem) : fmt::format("{} ({}).pdf", state.stem, n);
    fs::path candidate = state.folder / name;
    if (!lexists(candidate)) return candidate;
  }
}

Outcome<fs::path> ensure_documents_mcp_folder() {
  auto docs = platform::documents_dir();
  if (!docs) return std::unexpected(std::string("cartella Documenti non disponibile"));
  fs::path folder = *docs / "Zanfo MCP";
  if (auto r = util::create_dirs(folder); !r)
    return std::unexpected(fmt::format("Cannot create \"{}\": {}", path_display(folder), r.error()));
  auto updated = prefs::update_mcp_settings([&](prefs::Settings& s) {
    for (const auto& f : s.folders)
      if (prefs::same_path(f, folder)) return false;
    s.folders.push_back(folder.native());
    return true;
  });
  if (!updated) return std::unexpected(updated.error());
  return folder;
}

std::string trim_trailing(std::string_view text, std::string_view suffix) { return util::trim_trailing(text, suffix); }

}  // namespace zanfo::mcp::server
