#include "mcp/prefs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "context/config.h"
#include "lib/settings.h"
#include "platform/system.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/strict_json.h"
#include "util/text.h"

namespace zanfo::mcp::prefs {

namespace {

// Serialises read-modify-write of settings.json between threads and processes.
constexpr const char* LOCK_NAME = ".settings.lock";

// A file's identity, size and times: a file with the same stamp holds the
// same text, once its times are older than any timestamp granularity (a
// write within the same tick as the read would keep them).
struct Stamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  bool operator==(const Stamp& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

// How old a file's times must be before its stamp stands for its text. On a
// file system whose times carry nanoseconds the tick is the kernel's clock
// tick (10 ms at most); times in whole seconds may be as coarse as 2 s.
constexpr std::int64_t SETTLED_FINE_NS = 200'000'000;
constexpr std::int64_t SETTLED_COARSE_NS = 3'000'000'000;

std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool settled(const Stamp& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool fine = s.mtime.tv_nsec != 0 || s.ctime.tv_nsec != 0;
  std::int64_t age = ns_of(now) - std::max(ns_of(s.mtime), ns_of(s.ctime));
  return age > (fine ? SETTLED_FINE_NS : SETTLED_COARSE_NS);
}

// The last settled read: each call checks the file's stamp instead of
// reading and parsing it again.
struct LastRead {
  std::mutex mu;
  fs::path path;
  std::optional<Stamp> stamp;
  Settings settings;
};

LastRead& last_read() {
  static LastRead last;
  return last;
}

}  // namespace

std::optional<fs::path> mcp_dir() {
  auto data = platform::app_data_dir(context::BUNDLE_IDENTIFIER);
  if (!data) return std::nullopt;
  return *data / "mcp";
}

std::optional<fs::path> mcp_settings_path() {
  // Worked out again only when the variables it comes from change: each call
  // of a tool asks for it.
  struct Cached {
    std::mutex mu;
    std::optional<std::string> key;
    std::optional<fs::path> path;
  };
  static Cached cached;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string key = std::string(data ? data : "") + '\0' + (home ? home : "");
  std::lock_guard l(cached.mu);
  if (cached.key != key) {
    auto dir = mcp_dir();
    cached.path = dir ? std::optional<fs::path>(*dir / "settings.json") : std::nullopt;
    cached.key = std::move(key);
  }
  return cached.path;
}

Settings parse_mcp_settings(std::string_view text) {
  auto parsed = util::strict::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  Settings s;
  auto enabled = util::strict::unique_member(*parsed, "enabled");
  if (!enabled) return {};
  if (*enabled) {
    if (!(*enabled)->is_bool()) return {};
    s.enabled = (*enabled)->boolean;
  }
  auto folders = util::strict::unique_member(*parsed, "folders");
  if (!folders) return {};
  if (*folders) {
    if (!(*folders)->is_array()) return {};
    for (const auto& f : (*folders)->items) {
      auto text = f.as_string();
      if (!text) return {};
      s.folders.emplace_back(*text);
    }
  }
  return s;
}

Settings load_mcp_settings() {
  auto path = mcp_settings_path();
  if (!path) return {};
  // The path reaches the system only without a NUL.
  if (util::holds_nul(path->native())) return {};
  auto before = stamp_of(*path);
  LastRead& last = last_read();
  if (before) {
    std::lock_guard l(last.mu);
    if (last.stamp && *last.stamp == *before && last.path == *path) return last.settings;
  }
  auto text = util::read_settings_file(*path);
  if (!text) return {};
  Settings settings = parse_mcp_settings(*text);
  // Kept only when nothing changed while it was read.
  if (auto after = stamp_of(*path); before && after && *after == *before && settled(*after)) {
    std::lock_guard l(last.mu);
    last.path = *path;
    last.stamp = after;
    last.settings = settings;
  }
  return settings;
}

std::expected<std::string, std::string> settings_text(const Settings& settings) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = settings.enabled;
  j["folders"] = OrderedJson::array();
  for (const auto& f : settings.folders) {
    if (!util::is_valid_utf8(f)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    // Written absolute, so the entry means the same to every process.
    j["folders"].push_back(util::from_start_directory(f));
  }
  return util::dump_json(j, 2);
}

std::expected<void, std::string> save_mcp_settings(const Settings& settings) {
  auto r = update_mcp_settings([&](Settings& s) {
    s = settings;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<Settings, std::string> update_mcp_settings(const std::function<bool(Settings&)>& change) {
  auto path = mcp_settings_path();
  if (!path) return std::unexpected(std::string(zanfo::NO_DATA_FOLDER));
  if (auto r = util::create_dirs(path->parent_path()); !r) return std::unexpected(r.error());
  auto lock = util::FileLock::acquire(path->parent_path() / LOCK_NAME);
  if (!lock) return std::unexpected(lock.error());
  Settings s;
  if (auto text = util::read_settings_file(*path)) s = parse_mcp_settings(*text);
  if (!change(s)) return s;
  auto text = settings_text(s);
  if (!text) return std::unexpected(text.error());
  if (auto w = util::replace_settings_file(*path, *text); !w) return std::unexpected(w.error());
  return s;
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return util::path_components(a.native()) == util::path_components(b.native());
}

std::expected<void, std::string> add_mcp_folder(const std::string& folder) {
  auto r = update_mcp_settings([&](Settings& s) {
    bool listed = false;
    for (const auto& f : s.folders)
      if (same_path(f, folder)) listed = true;
    if (!listed) s.folders.push_back(folder);
    return true;  // rewritten also when unchanged
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace zanfo::mcp::prefs
