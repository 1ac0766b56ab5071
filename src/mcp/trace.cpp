#include "mcp/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/file_lock.h"
#include "mcp/prefs.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::mcp::trace {

namespace {

// Serialises rotation and appends between this process's tasks and other
// MCP processes, so that no writer moves a fresh file over the older one.
constexpr const char* LOCK_NAME = ".trace.lock";

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The open trace file of this process: opened once, checked at each write
// against the file now at its name (another process may have rotated it).
struct Writer {
  std::mutex mu;
  fs::path dir;
  int fd = -1;
  struct stat st {};
  // Entries built, not yet written (all for held_dir), and how many were
  // ever held and written.
  std::vector<std::string> held;
  fs::path held_dir;
  std::uint64_t held_count = 0;
  std::uint64_t written_count = 0;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open(const fs::path& folder) {
    close();
    dir = folder;
    (void)util::create_dirs(folder);
    fd = ::open((folder / "trace.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) close();
    return fd >= 0;
  }
  // The name still leads to the open file; its size and mode are then the
  // file's as they are now.
  bool current(const fs::path& file) {
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
    st = now;
    return true;
  }
  // Appends the held entries, then `extra` (if any), with one look at the
  // name and as few writes as the rotation allows: each entry goes where it
  // would have gone alone.
  void write(const fs::path& folder, const std::string* extra);
  void write_held() {
    if (!held.empty()) write(held_dir, nullptr);
  }
};

void Writer::write(const fs::path& folder, const std::string* extra) {
  std::vector<std::string> entries;
  if (folder == held_dir) {
    entries = std::move(held);
    held.clear();
    written_count = held_count;
  }
  if (extra) entries.push_back(*extra);
  if (entries.empty()) return;
  fs::path file = folder / "trace.jsonl";
  // One look at the name tells both whether another process rotated the
  // file and how large it is; a file opened now is as fstat found it.
  if ((fd < 0 || dir != folder || !current(file)) && !open(folder)) return;
  // The trace holds the assistant's requests: keep it to the user.
  if (st.st_mode & 077) ::fchmod(fd, st.st_mode & 0700);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string run;
  for (std::size_t i = 0; i < entries.size();) {
    if (size > TRACE_ROTATE_BYTES) {
      // Rotation under the lock, so that no writer moves a fresh file over
      // the older one; without the lock the entry is still appended whole.
      auto lock = util::FileLock::acquire(folder / LOCK_NAME);
      if (current(file)) (void)::rename(file.c_str(), (folder / "trace.1.jsonl").c_str());
      if (!open(folder)) return;
      if (st.st_mode & 077) ::fchmod(fd, st.st_mode & 0700);
      size = static_cast<std::uint64_t>(st.st_size);
    }
    // The entries up to the one that finds the file past the limit.
    std::size_t j = i;
    std::uint64_t after = size;
    do after += entries[j++].size();
    while (j < entries.size() && after <= TRACE_ROTATE_BYTES);
    std::string_view bytes = entries[i];
    if (j - i > 1) {
      run.clear();
      for (std::size_t k = i; k < j; ++k) run += entries[k];
      bytes = run;
    }
    (void)util::write_all(fd, bytes);
    size = after;
    st.st_size = static_cast<off_t>(size);
    i = j;
  }
}

Writer& writer() {
  static Writer w;
  return w;
}

}  // namespace

Trace make_trace() { return Trace{std::to_string(::getpid()), prefs::mcp_dir()}; }

namespace {

// One walk of a value: passwords masked, long texts and image data shortened.
Json traced_value(const Json& value, bool mask, bool shorten) {
  if (value.is_string()) {
    if (!shorten) return value;
    const auto& s = value.get_ref<const std::string&>();
    std::size_t chars = util::code_point_count(s);
    if (chars <= TRACE_MAX_CHARS) return value;
    return fmt::format("{}… [+{} caratteri]", util::truncate_chars(s, TRACE_MAX_CHARS), chars - TRACE_MAX_CHARS);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(traced_value(v, mask, shorten));
    return out;
  }
  if (value.is_object()) {
    auto type = value.find("type");
    bool image = shorten && type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "image";
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (mask && it.key() == "password")
        out[it.key()] = "***";
      else if (image && it.key() == "data" && it->is_string())
        out[it.key()] = fmt::format("<{} KB>", 3 * it->get_ref<const std::string&>().size() / 4096);
      else
        out[it.key()] = traced_value(it.value(), mask, shorten);
    }
    return out;
  }
  return value;
}

// Whether a value reads the same once traced: no member named "password",
// no text past the limit and no image data. Most entries are so, and are then
// written as they are, without a copy.
bool traced_as_is(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.size() <= TRACE_MAX_CHARS || util::code_point_count(s) <= TRACE_MAX_CHARS;
  }
  if (value.is_array()) {
    for (const auto& v : value)
      if (!traced_as_is(v)) return false;
    return true;
  }
  if (value.is_object()) {
    if (value.contains("password")) return false;
    if (auto type = value.find("type"); type != value.end() && type->is_string() &&
                                        type->get_ref<const std::string&>() == "image" && value.contains("data"))
      return false;
    for (const auto& v : value)
      if (!traced_as_is(v)) return false;
    return true;
  }
  return true;
}

void append_member(std::string& line, std::string_view key, const Json& value) {
  if (line.size() > 1) line.push_back(',');
  util::append_json_string(line, key);
  line.push_back(':');
  util::append_json(line, value);
}

}  // namespace

Json mask_passwords(const Json& value) { return traced_value(value, true, false); }

Json shorten_trace_value(const Json& value) { return traced_value(value, false, true); }

std::string trace_line(const Trace& trace, std::string_view kind, const Json& fields, std::uint64_t ts_ms) {
  // The entry's members in byte order, as one object of them all would
  // print: the fixed three, each replaced by a field of its name, merged
  // with the fields.
  const Json none = Json::object();
  Json traced;
  const Json* source = fields.is_object() ? &fields : &none;
  if (!traced_as_is(*source)) {
    traced = traced_value(*source, true, true);
    source = &traced;
  }
  const Json& extra = *source;
  const std::pair<std::string_view, Json> fixed[] = {
      {"kind", Json(std::string(kind))}, {"session", Json(trace.session)}, {"ts", Json(ts_ms)}};
  std::string line = "{";
  line.reserve(256);
  std::size_t f = 0;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    for (; f < std::size(fixed) && fixed[f].first < std::string_view(it.key()); ++f)
      append_member(line, fixed[f].first, fixed[f].second);
    if (f < std::size(fixed) && fixed[f].first == it.key()) ++f;
    append_member(line, it.key(), it.value());
  }
  for (; f < std::size(fixed); ++f) append_member(line, fixed[f].first, fixed[f].second);
  line += "}\n";
  return line;
}

void trace_event(const Trace& trace, std::string_view kind, const Json& fields) {
  if (!trace.dir) return;
  const fs::path& dir = *trace.dir;
  if (util::holds_nul(dir.native())) return;
  std::string line = trace_line(trace, kind, fields, now_ms());
  Writer& w = writer();
  std::lock_guard l(w.mu);
  // Held entries of another folder go first, on their own.
  if (!w.held.empty() && w.held_dir != dir) w.write_held();
  w.write(dir, &line);
}

HeldEntry::HeldEntry(const Trace& trace, std::string_view kind, const Json& fields) {
  if (!trace.dir || util::holds_nul(trace.dir->native())) return;
  std::string line = trace_line(trace, kind, fields, now_ms());
  Writer& w = writer();
  std::lock_guard l(w.mu);
  if (!w.held.empty() && w.held_dir != *trace.dir) w.write_held();
  w.held_dir = *trace.dir;
  w.held.push_back(std::move(line));
  number_ = ++w.held_count;
}

HeldEntry::~HeldEntry() { hand_on(); }

void HeldEntry::hand_on() {
  if (number_ == 0) return;
  Writer& w = writer();
  std::lock_guard l(w.mu);
  if (w.written_count < number_) w.write_held();
  number_ = 0;
}

std::optional<std::string> clear_trace(const fs::path& dir) {
  auto lock = util::FileLock::acquire(dir / LOCK_NAME);
  std::error_code ec;
  fs::remove(dir / "trace.1.jsonl", ec);
  int fd = ::open((dir / "trace.jsonl").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return util::os_error_text(errno);
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace zanfo::mcp::trace
