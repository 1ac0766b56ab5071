#pragma once
// Making and refreshing the offline copy: the editor page's assets and a fixed
// list are downloaded with the copy's own client, and the page is kept only
// when no download failed. The editor's version is the CACHE_VERSION of its
// "/editor-sw.js".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "editor_cache/store.h"

namespace zanfo::editor_cache {

// At most this many downloads at once.
inline constexpr std::size_t BATCH_SIZE = 12;

// The editor pages' own loads that go to the network, as the proxy counts
// them. The copy's downloads wait until the pages have gone quiet, so that a
// page that is loading never shares its upstream with them.
class PageLoads {
 public:
  void started();
  void ended();
  // Returns once no load has run for `quiet`, and after `bound` at the most.
  void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

 private:
  // The count and the last end are kept without the lock, which only the
  // waits and the end of the last load under way take: the loads of every
  // connection start and end here.
  static constexpr std::chrono::steady_clock::rep NONE = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> running_{0};
  std::atomic<std::chrono::steady_clock::rep> last_end_{NONE};
};
PageLoads& PAGE_LOADS();

// How long the pages must have loaded nothing, and the longest wait.
inline constexpr std::chrono::milliseconds QUIET_BEFORE_DOWNLOADS{500};
inline constexpr std::chrono::milliseconds LONGEST_WAIT_FOR_QUIET{15000};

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
