#include "editor_cache/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <tuple>

#include "editor_cache/builder.h"
#include "platform/runtime.h"
#include "platform/system.h"
#include "rete/editor_address.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/strict_json.h"
#include "util/text.h"

namespace zanfo::editor_cache {

util::OnceCell<EditorCache> EDITOR_CACHE;

std::expected<EditorCache, std::string> make_editor_cache(const fs::path& dir,
                                                                           std::string_view editor_url,
                                                                           std::function<void()> notify) {
  auto origin = context::parse_url(editor_url);
  if (!origin) return std::unexpected(origin.error());
  auto client = util::http::Client::create({.max_redirects = 10});
  if (!client) return std::unexpected("client http" + client.error());
  EditorCache cache;
  cache.dir = dir;
  cache.origin = std::move(*origin);
  cache.client = std::move(*client);
  cache.notify = std::move(notify);
  (void)util::create_dirs(dir);
  return cache;
}

void init_editor_cache(std::function<void()> notify) {
  auto base = platform::app_cache_dir(ZANFO_BUNDLE_ID);
  if (!base || !context::parse_url(rete::EDITOR_URL())) return;
  auto cache = make_editor_cache(*base / "editor-offline", rete::EDITOR_URL(), std::move(notify));
  if (!cache) {
    // Only the client can fail here.
    util::logf("{}", cache.error());
    std::exit(1);
  }
  EDITOR_CACHE.set(std::move(*cache));
}

std::uint64_t key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<std::string> normalize_url(std::string_view url) {
  auto u = context::parse_url(url);
  if (!u) return std::nullopt;
  // Resolving the URL against itself removes its dot segments.
  auto r = context::resolve_url(*u, url);
  if (!r) return std::nullopt;
  return r->serialize(false);
}

std::string page_cache_key(const EditorCache& cache) { return cache.origin.origin() + "/editor"; }

std::pair<fs::path, fs::path> cache_entry_paths(const EditorCache& cache, std::string_view key) {
  std::string h = fmt::format("{:016x}", key_hash(key));
  return {cache.dir / (h + ".json"), cache.dir / (h + ".body")};
}

namespace {

struct Meta {
  std::string key;
  std::uint16_t status = 0;
  HeaderList headers;
};

std::optional<Meta> parse_meta(std::string_view text) {
  auto v = util::strict::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto key = util::strict::unique_member(*v, "key");
  auto status = util::strict::unique_member(*v, "status");
  auto headers = util::strict::unique_member(*v, "headers");
  if (!key || !status || !headers || !*key || !*status || !*headers) return std::nullopt;
  if (!(*key)->is_string() || !(*headers)->is_array()) return std::nullopt;
  auto code = (*status)->as_u32();
  if (!code || *code > 65535) return std::nullopt;
  Meta m;
  m.key = (*key)->text;
  m.status = static_cast<std::uint16_t>(*code);
  for (const auto& pair : (*headers)->items) {
    if (!pair.is_array() || pair.items.size() != 2 || !pair.items[0].is_string() || !pair.items[1].is_string())
      return std::nullopt;
    m.headers.emplace_back(pair.items[0].text, pair.items[1].text);
  }
  return m;
}

// The copy's atomic write: "{name}.tmp" beside the target (the key's lock
// keeps the writers of one entry apart), synced, then renamed over it. A
// temporary a kill left behind goes with the next write of its entry. Unlike
// the settings writer it lists no folder and syncs none: the folder holds
// hundreds of entries and every answer of the editor is stored.
bool write_entry_file(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  temp.replace_extension(".tmp");
  if (util::holds_nul(temp.native())) return false;
  ::unlink(temp.c_str());
  util::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;
  if (util::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::rename(temp.c_str(), target.c_str()) == 0)
    return true;
  ::unlink(temp.c_str());
  return false;
}

// The file holds these bytes and no others; read in blocks, for bodies of
// any size.
bool holds_exactly(const fs::path& path, std::string_view bytes) {
  if (util::holds_nul(path.native())) return false;
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  char buf[65536];
  for (std::size_t at = 0;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    auto got = static_cast<std::size_t>(n);
    if (at + got > bytes.size() || bytes.compare(at, got, std::string_view(buf, got)) != 0) return false;
    at += got;
  }
}

std::optional<std::string> read_meta_key(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto m = parse_meta(*text);
  if (!m) return std::nullopt;
  return m->key;
}

}  // namespace

std::optional<CacheEntry> load_cache_entry(const EditorCache& cache, std::string_view key) {
  auto [meta_path, body_path] = cache_entry_paths(cache, key);
  // An entry is replaced by a rename under its lock, which this holds.
  std::lock_guard l(cache.lock_for(key_hash(key)));
  auto text = util::read_file_to_open_size(meta_path);
  if (!text) return std::nullopt;
  auto meta = parse_meta(*text);
  if (!meta || meta->key != key) return std::nullopt;
  auto body = util::read_file_to_open_size(body_path);
  if (!body) return std::nullopt;
  return CacheEntry{std::move(meta->headers), std::move(*body), meta->status};
}

void store_cache_entry(const EditorCache& cache, std::string_view key, const CacheEntry& entry) {
  auto [meta_path, body_path] = cache_entry_paths(cache, key);
  OrderedJson headers = OrderedJson::array();
  for (const auto& [n, v] : entry.headers) headers.push_back(OrderedJson::array({n, v}));
  OrderedJson meta;
  meta["key"] = std::string(key);
  meta["status"] = entry.status;
  meta["headers"] = std::move(headers);
  std::string meta_text = util::dump_json(meta);
  std::lock_guard l(cache.lock_for(key_hash(key)));
  // The same answer stored again (every later load of the editor, and the
  // first copy after the page's own loads) leaves the files as they are.
  if (holds_exactly(meta_path, meta_text) && holds_exactly(body_path, entry.body)) return;
  if (!write_entry_file(body_path, entry.body)) return;
  (void)write_entry_file(meta_path, meta_text);
}

namespace {

struct WriterLane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::tuple<std::shared_ptr<const EditorCache>, std::string, CacheEntry>> stores;
  bool started = false;

  void run() {
    // Nice 10: only this thread's own work, which nothing waits for.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    for (;;) {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !stores.empty(); });
      }
      // Synced writes hold up the disk: they wait for the pages' loads to go
      // quiet, then the stores queued by then go out.
      PAGE_LOADS().wait_quiet(QUIET_BEFORE_DOWNLOADS, LONGEST_WAIT_FOR_QUIET);
      std::deque<std::tuple<std::shared_ptr<const EditorCache>, std::string, CacheEntry>> due;
      {
        std::lock_guard l(mu);
        due.swap(stores);
      }
      for (auto& [cache, key, entry] : due) store_cache_entry(*cache, key, entry);
    }
  }
};

// Never destroyed: its thread may still write while the process exits.
WriterLane& writer_lane() {
  static WriterLane* lane = new WriterLane;
  return *lane;
}

}  // namespace

void store_cache_entry_later(std::shared_ptr<const EditorCache> cache, std::string key, CacheEntry entry) {
  auto& lane = writer_lane();
  {
    std::lock_guard l(lane.mu);
    lane.stores.emplace_back(std::move(cache), std::move(key), std::move(entry));
    if (!lane.started) {
      // Without a thread the stores wait for the next one.
      lane.started = platform::spawn_detached([&lane] { lane.run(); });
    }
  }
  lane.cv.notify_one();
}

void write_cache_version(const fs::path& dir, std::string_view version) {
  (void)write_entry_file(dir / "editor-sw-version", version);
}

std::optional<std::string> read_cache_version(const fs::path& dir) {
  auto text = util::read_file(dir / "editor-sw-version");
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return util::trim(*text);
}

HeaderList header_pairs(const HeaderList& headers) {
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& [n, v] : headers)
    if (util::http::is_visible_ascii(v)) out.emplace_back(util::ascii_lower(n), v);
  return out;
}

bool is_dropped_header(std::string_view name) {
  static const char* names[] = {"set-cookie", "content-encoding", "content-length", "transfer-encoding",
                                "connection", "keep-alive",       "date",           "age"};
  for (const char* n : names)
    if (context::iequals(name, n)) return true;
  return false;
}

HeaderList collect_cacheable_headers(const HeaderList& headers) {
  HeaderList out;
  for (const auto& p : headers)
    if (!is_dropped_header(p.first)) out.push_back(p);
  return out;
}

std::optional<std::string> meta_file_key(const fs::path& path) { return read_meta_key(path); }

}  // namespace zanfo::editor_cache
