#pragma once
// Making and refreshing the offline copy: the editor page's assets and a fixed
// list are downloaded with the copy's own client, and the page is kept only
// when no download failed. The editor's version is the CACHE_VERSION of its
// "/editor-sw.js".
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "editor_cache/store.h"

namespace zanfo::editor_cache {

// At most this many downloads at once.
inline constexpr std::size_t BATCH_SIZE = 12;

// The paths every copy downloads besides the page's own assets.
const std::vector<std::string>& fixed_asset_paths();

// Keeps the page fetched from the network unless the copy already has one.
void first_copy(const EditorCache& cache, const CacheEntry& page, const std::string& html);
// Replaces the copy when the editor announces another version; clears
// refresh_started when it ends.
void refresh_offline_copy(const EditorCache& cache, const std::string& page_url);

std::set<std::string> scan_page_assets(const EditorCache& cache, std::string_view html);
std::vector<std::string> scan_css_urls(std::string_view sheet_url, std::string_view text);

struct Outcome {
  enum class Kind { Done, Skipped, Failed };
  Kind kind = Kind::Failed;
  std::optional<std::string> css;  // Done: the text of a style sheet
};
Outcome download_asset(const EditorCache& cache, const std::string& url);
std::vector<Outcome> download_all(const EditorCache& cache, const std::vector<std::string>& urls);
// The keys downloaded, or nullopt when any download failed.
std::optional<std::set<std::string>> download_assets(const EditorCache& cache, const std::set<std::string>& assets);

// The version a service-worker script assigns to CACHE_VERSION.
std::optional<std::string> parse_cache_version(std::string_view script);
std::optional<std::string> fetch_cache_version(const EditorCache& cache);

}  // namespace zanfo::editor_cache
