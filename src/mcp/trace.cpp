#include "mcp/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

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

// The open trace file of this process: opened once, checked at each entry
// against the file now at its name (another process may have rotated it).
struct Writer {
  std::mutex mu;
  fs::path dir;
  int fd = -1;
  struct stat st {};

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
};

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
  line += util::dump_json(Json(std::string(key)));
  line.push_back(':');
  line += util::dump_json(value);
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
  fs::path file = dir / "trace.jsonl";

  Writer& w = writer();
  std::lock_guard l(w.mu);
  // One look at the name tells both whether another process rotated the
  // file and how large it is; a file opened now is as fstat found it.
  if ((w.fd < 0 || w.dir != dir || !w.current(file)) && !w.open(dir)) return;
  if (static_cast<std::uint64_t>(w.st.st_size) > TRACE_ROTATE_BYTES) {
    // Rotation under the lock, so that no writer moves a fresh file over the
    // older one; without the lock the entry is still appended whole.
    auto lock = util::FileLock::acquire(dir / LOCK_NAME);
    if (w.current(file)) (void)::rename(file.c_str(), (dir / "trace.1.jsonl").c_str());
    if (!w.open(dir)) return;
  }
  // The trace holds the assistant's requests: keep it to the user.
  if (w.st.st_mode & 077) ::fchmod(w.fd, w.st.st_mode & 0700);
  (void)util::write_all(w.fd, line);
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
