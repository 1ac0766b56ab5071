#pragma once
// The offline copy of the remote editor: a folder of stored answers, each a
// meta file ("{hash}.json") and a body file ("{hash}.body"), plus the version
// file "editor-sw-version".
#include <array>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/url.h"
#include "util/http.h"
#include "util/once_cell.h"

namespace zanfo::editor_cache {

namespace fs = std::filesystem;
using HeaderList = util::http::HeaderList;

struct CacheEntry {
  HeaderList headers;
  std::string body;
  std::uint16_t status = 200;
};

// The offline-copy context, one per process.
struct EditorCache {
  fs::path dir;
  context::Url origin;  // the editor address; only scheme, host and port matter
  std::shared_ptr<util::http::Client> client;  // follows up to 10 redirects
  std::function<void()> notify;                // tells the editor windows a newer editor is ready

  struct Locks {
    std::mutex refresh_mu;
    bool refresh_started = false;  // a refresh is running
    // Stores and loads of one key never interleave (striped by hash).
    std::array<std::mutex, 64> keys;
  };
  std::shared_ptr<Locks> locks = std::make_shared<Locks>();
  std::mutex& lock_for(std::uint64_t hash) const { return locks->keys[hash % locks->keys.size()]; }
};

// Set at most once by set-up.
extern util::OnceCell<EditorCache> EDITOR_CACHE;

// Builds a context on a folder (created when missing) and an editor address.
std::expected<EditorCache, std::string> make_editor_cache(const fs::path& dir,
                                                                           std::string_view editor_url,
                                                                           std::function<void()> notify);
// The set-up step: the context on the application's cache folder and
// EDITOR_URL, stored in EDITOR_CACHE. Without a cache folder or with an
// address that does not parse the copy stays off for the run.
void init_editor_cache(std::function<void()> notify);

// 64-bit FNV-1a.
std::uint64_t key_hash(std::string_view key);
// The URL without query and fragment; nullopt when it does not parse.
std::optional<std::string> normalize_url(std::string_view url);
// "/editor" on the editor origin.
std::string page_cache_key(const EditorCache& cache);
// Meta file, body file.
std::pair<fs::path, fs::path> cache_entry_paths(const EditorCache& cache, std::string_view key);

std::optional<CacheEntry> load_cache_entry(const EditorCache& cache, std::string_view key);
// Failures are ignored: the body first, the meta file only when the body was written.
void store_cache_entry(const EditorCache& cache, std::string_view key, const CacheEntry& entry);

// The same on the copy's writer thread, one store after the other, at a low
// priority and once the pages' loads have gone quiet: for the answers of
// pages that are still loading, whose stores must take neither the processor
// nor the disk from them.
void store_cache_entry_later(std::shared_ptr<const EditorCache> cache, std::string key, CacheEntry entry);

// The "key" member of a meta file that parses.
std::optional<std::string> meta_file_key(const fs::path& path);

void write_cache_version(const fs::path& dir, std::string_view version);
// Trimmed; nullopt when missing or not UTF-8.
std::optional<std::string> read_cache_version(const fs::path& dir);

// Names in lower case; pairs whose value has a byte outside TAB and 0x20-0x7E left out.
HeaderList header_pairs(const HeaderList& headers);
// Without set-cookie, content-encoding, content-length, transfer-encoding,
// connection, keep-alive, date, age (any letter case).
HeaderList collect_cacheable_headers(const HeaderList& headers);
bool is_dropped_header(std::string_view name);

}  // namespace zanfo::editor_cache
