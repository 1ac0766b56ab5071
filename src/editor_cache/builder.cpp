/*
 * Builds and renews the set of stored answers behind the offline editor. The page's HTML is
 * scanned for asset URLs, these join a fixed list, and all are downloaded in parallel batches; the
 * style sheets among them are scanned for one further round. Assets enter the store as they
 * arrive, while the page entry and then the version are written only after both rounds, so the
 * order of those writes marks a finished copy. A process-wide count of page loads holds the first
 * round back.
 */
#include "editor_cache/builder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "editor_cache/classes.h"
#include "platform/runtime.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::editor_cache {

const std::vector<std::string>& fixed_asset_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p = {
        "/editor.webmanifest", "/editor-pwa-icon.svg", "/editor-pwa-icon-maskable.svg", "/editor-pwa-icon-192.png",
        "/icon-mswindows-256.png", "/icon-mswindows-512.png", "/editor-pwa-icon-512.png",
        "/editor-pwa-icon-maskable-192.png", "/editor-pwa-icon-maskable-512.png", "/images/icons/safari-icon.webp",
        "/web-app-manifest-192x192.png", "/favicon.ico", "/fonts/space-grotesk/space-grotesk.css",
        "/fonts/space-grotesk/space-grotesk-latin.woff2", "/fonts/space-grotesk/space-grotesk-latin-ext.woff2",
        "/fonts/space-grotesk/space-grotesk-vietnamese.woff2", "/locales/it-IT/it.json", "/locales/en-US/en.json",
        "/locales/de-DE/de.json", "/locales/es-ES/es.json", "/locales/fr-FR/fr.json", "/locales/it.json",
        "/locales/en.json", "/pdfjs/pdf.mjs", "/pdfjs/pdf.worker.mjs", "/theme/theme-light/blue/theme.css",
        "/lib/rdsdk.wasm", "/resource/argbsn00lp.ttf", "/resource/fonts/Amiri-Regular.ttf"};
    for (const char* family : {"Arimo", "Tinos", "Cousine", "Carlito", "Mulish", "OpenSans"})
      for (const char* style : {"Regular", "Bold", "Italic", "BoldItalic"})
        p.push_back(fmt::format("/resource/fonts/{}-{}.ttf", family, style));
    for (const char* style : {"Regular", "Bold"}) p.push_back(fmt::format("/resource/fonts/ArchivoNarrow-{}.ttf", style));
    for (const char* style : {"Regular", "Bold", "Italic", "BoldItalic"})
      p.push_back(fmt::format("/resource/fonts/Caladea-{}.ttf", style));
    for (const char* f : {"/resource/fonts/fonts.manifest.json", "/resource/cmaps.dat", "/resource/umaps.dat",
                          "/resource/mod.dat", "/resource/cmyk_rgb.dat"})
      p.push_back(f);
    std::sort(p.begin(), p.end());
    return p;
  }();
  return paths;
}

// A plain text search rather than an HTML parse, so a match inside a script or in "data-src="
// counts too. Keys are serialised without the query, so "/a.js?v=1" and "/a.js?v=2" become one
// entry of the set.
std::set<std::string> scan_page_assets(const EditorCache& cache, std::string_view html) {
  std::set<std::string> keys;
  for (std::string_view pattern : {"src=", "href="}) {
    std::size_t pos = 0;
    while ((pos = html.find(pattern, pos)) != std::string_view::npos) {
      std::size_t q = pos + pattern.size();
      if (q >= html.size() || (html[q] != '"' && html[q] != '\'')) {
        pos = q;
        continue;
      }
      std::size_t close = html.find(html[q], q + 1);
      if (close == std::string_view::npos) {
        pos = q;
        continue;
      }
      std::string value(html.substr(q + 1, close - q - 1));
      pos = close;
      if (!(value.starts_with("/") || value.starts_with("http://") || value.starts_with("https://"))) continue;
      value = util::replace_all(std::move(value), "&amp;", "&");
      auto url = context::resolve_url(cache.origin, value);
      if (!url) continue;
      if (cache.origin.same_origin(*url)) {
        if (is_never_cached(url->path) || is_editor_page_path(url->path)) continue;
      } else if (url->path.find("/_next/static/") == std::string::npos) {
        continue;
      }
      keys.insert(url->serialize(false));
    }
  }
  return keys;
}

// References resolve against the sheet's own URL, not the page's: "../fonts/a.woff2" in
// "/_next/static/css/x.css" gives "/_next/static/fonts/a.woff2". Files of any origin but the
// sheet's are left out. Repeats stay in the result; the caller's set merges them.
std::vector<std::string> scan_css_urls(std::string_view sheet_url, std::string_view text) {
  std::vector<std::string> out;
  auto sheet = context::parse_url(sheet_url);
  if (!sheet) return out;
  std::size_t pos = 0;
  while ((pos = text.find("url(", pos)) != std::string_view::npos) {
    std::size_t start = pos + 4;
    std::size_t close = text.find(')', start);
    if (close == std::string_view::npos) break;
    std::string ref = util::trim(text.substr(start, close - start));
    while (!ref.empty() && (ref.front() == '"' || ref.front() == '\'')) ref.erase(0, 1);
    while (!ref.empty() && (ref.back() == '"' || ref.back() == '\'')) ref.pop_back();
    ref = util::trim(ref);
    pos = close + 1;
    if (ref.empty() || ref.starts_with("data:") || ref.starts_with("#")) continue;
    auto url = context::resolve_url(*sheet, ref);
    if (!url || url->scheme != sheet->scheme || url->host != sheet->host || url->port != sheet->port) continue;
    out.push_back(url->serialize(false));
  }
  return out;
}

// An answer other than 200 is Skipped, not Failed, so a fixed path that the server answers with
// 404 does not stop the copy from being adopted.
Outcome download_asset(const EditorCache& cache, const std::string& url) {
  util::http::Request req;
  req.url = url;
  if (auto u = context::parse_url(url); u && !cache.origin.same_origin(*u))
    req.headers.emplace_back("Origin", cache.origin.origin());
  auto r = cache.client->fetch(req);
  if (!r) {
    if (r.error().kind == util::http::Failure::Network || r.error().kind == util::http::Failure::Refused)
      util::log_cache_fmt("download fallito: {}", url);
    return {Outcome::Kind::Failed, {}};
  }
  if (r->head.status != 200) return {Outcome::Kind::Skipped, {}};
  HeaderList headers = header_pairs(r->head.headers);
  bool css = url.ends_with(".css");
  for (const auto& [n, v] : headers)
    if (n == "content-type" && v.find("text/css") != std::string::npos) css = true;
  Outcome out{Outcome::Kind::Done, {}};
  // The text is taken before the next statement moves the body away.
  if (css) out.css = util::to_utf8_lossy(r->body);
  store_cache_entry(cache, url, CacheEntry{collect_cacheable_headers(headers), std::move(r->body), 200});
  return out;
}

// Blocks until every task has reported, which is what lets the tasks hold the cache by reference.
// Results keep the order of the URLs, whatever order the downloads end in, and an empty list
// returns at once.
std::vector<Outcome> download_all(const EditorCache& cache, const std::vector<std::string>& urls) {
  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Outcome>> results;
    std::size_t left = 0;
  };
  // Shared ownership, because the last task may still be inside the unlock of the mutex when the
  // caller wakes and returns.
  auto batch = std::make_shared<Batch>();
  batch->results.resize(urls.size());
  batch->left = urls.size();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    platform::runtime().spawn_blocking(platform::Pool::Network, [&cache, batch, i, url = urls[i]] {
      Outcome o;
      // An exception must not skip the countdown below, or the caller would wait for ever.
      try {
        o = download_asset(cache, url);
      } catch (...) {
        o = {Outcome::Kind::Failed, {}};
      }
      std::lock_guard l(batch->mu);
      batch->results[i] = std::move(o);
      if (--batch->left == 0) batch->cv.notify_all();
    });
  }
  std::unique_lock l(batch->mu);
  batch->cv.wait(l, [&] { return batch->left == 0; });
  std::vector<Outcome> out;
  for (auto& r : batch->results) out.push_back(r.value_or(Outcome{}));
  return out;
}

namespace {

// Downloads in batches; false when any failed. Style sheets' texts go to `sheets`.
bool download_batches(const EditorCache& cache, const std::vector<std::string>& list, std::set<std::string>& done,
                      std::vector<std::pair<std::string, std::string>>* sheets) {
  bool ok = true;
  // Each batch ends before the next begins: 30 URLs go as 12, 12 and 6. A failure does not stop
  // the later batches.
  for (std::size_t i = 0; i < list.size(); i += BATCH_SIZE) {
    std::vector<std::string> batch(list.begin() + static_cast<long>(i),
                                   list.begin() + static_cast<long>(std::min(list.size(), i + BATCH_SIZE)));
    auto outcomes = download_all(cache, batch);
    for (std::size_t j = 0; j < batch.size(); ++j) {
      switch (outcomes[j].kind) {
        case Outcome::Kind::Done:
          done.insert(batch[j]);
          if (sheets && outcomes[j].css) sheets->emplace_back(batch[j], std::move(*outcomes[j].css));
          break;
        // A skipped URL does not spoil the round, but it is missing from the set of keys, so
        // refresh_body then removes any older entry stored under it.
        case Outcome::Kind::Skipped: break;
        case Outcome::Kind::Failed: ok = false; break;
      }
    }
  }
  return ok;
}

}  // namespace

PageLoads& PAGE_LOADS() {
  static PageLoads loads;
  return loads;
}

void PageLoads::started() { running_.fetch_add(1); }

void PageLoads::ended() {
  // The end is set before the count drops: a wait that sees none running sees it.
  last_end_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  // fetch_sub returns the count before the drop, so 1 means that no load is left. This relies on
  // each call being paired with one of started().
  if (running_.fetch_sub(1) != 1) return;
  // Only the end of the last load under way changes what a wait waits for;
  // the lock orders it after a wait that saw the load running.
  {
    std::lock_guard l(mu_);
  }
  cv_.notify_all();
}

// With a quiet of 500 ms and a last load that ended 200 ms ago, the wait is 300 ms; then the loop
// looks again, because a load may have begun or ended since. The bound wins over both reasons to
// wait.
void PageLoads::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + bound;
  std::unique_lock l(mu_);
  for (;;) {
    auto now = Clock::now();
    if (now >= until) return;
    if (running_.load() > 0) {
      cv_.wait_until(l, until);
      continue;
    }
    auto last = last_end_.load();
    if (last == NONE) return;
    auto end = Clock::time_point(Clock::duration(last));
    if (now - end >= quiet) return;
    // A load that starts meanwhile is seen when this wait ends.
    cv_.wait_until(l, std::min(until, end + quiet));
  }
}

// The quiet is awaited once, before the first round, not between batches. On nullopt the assets
// that did arrive stay in the store; only the set of keys is withheld.
std::optional<std::set<std::string>> download_assets(const EditorCache& cache, const std::set<std::string>& assets) {
  PAGE_LOADS().wait_quiet(QUIET_BEFORE_DOWNLOADS, LONGEST_WAIT_FOR_QUIET);
  std::vector<std::string> list;
  for (const auto& path : fixed_asset_paths())
    if (auto u = context::resolve_url(cache.origin, path)) list.push_back(u->serialize(false));
  list.insert(list.end(), assets.begin(), assets.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());

  std::set<std::string> done;
  std::vector<std::pair<std::string, std::string>> sheets;
  bool ok = download_batches(cache, list, done, &sheets);

  // Holds all that was asked for, not just what arrived, so a URL that was skipped or failed is
  // not tried again in the second round.
  std::set<std::string> first(list.begin(), list.end());
  std::set<std::string> second;
  for (const auto& [url, text] : sheets)
    for (auto& found : scan_css_urls(url, text))
      if (!first.contains(found)) second.insert(std::move(found));
  std::vector<std::string> second_list(second.begin(), second.end());
  // The call stands left of && so that the second round runs even after a failed first. Sheets
  // fetched in it are not scanned in turn: nullptr ends the chain at one level.
  ok = download_batches(cache, second_list, done, nullptr) && ok;
  if (!ok) return std::nullopt;
  return done;
}

// From const CACHE_VERSION = "v12"; this takes v12. A mention without an assigned literal, such as
// CACHE_VERSION === x, or with an empty one is passed over, and the search goes on from just past
// that name.
std::optional<std::string> parse_cache_version(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t pos = 0;
  constexpr std::string_view NAME = "CACHE_VERSION";
  while ((pos = s.find(NAME, pos)) != std::string_view::npos) {
    std::size_t i = pos + NAME.size();
    pos = i;
    while (i < s.size() && ws(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && ws(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'' && s[i] != '`')) continue;
    std::size_t close = s.find(s[i], i + 1);
    if (close == std::string_view::npos) continue;
    if (close > i + 1) return std::string(s.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

std::optional<std::string> fetch_cache_version(const EditorCache& cache) {
  auto url = context::resolve_url(cache.origin, "/editor-sw.js");
  if (!url) return std::nullopt;
  auto r = cache.client->fetch({.url = url->serialize()}, 16u << 20);
  if (!r || r->head.status != 200 || !util::is_valid_utf8(r->body)) return std::nullopt;
  return parse_cache_version(r->body);
}

// The page entry doubles as the sign that a copy exists, hence it is looked up first and stored
// after the assets.
void first_copy(const EditorCache& cache, const CacheEntry& page, const std::string& html) {
  std::string key = page_cache_key(cache);
  if (load_cache_entry(cache, key)) return;
  auto assets = scan_page_assets(cache, html);
  util::log_cache_fmt("prima copia: {} asset", assets.size());
  auto keys = download_assets(cache, assets);
  if (!keys) {
    util::log_cache_fmt("prima copia non adottata: download degli asset incompleto");
    return;
  }
  store_cache_entry(cache, key, page);
  if (auto version = fetch_cache_version(cache)) write_cache_version(cache.dir, *version);
  util::log_cache_fmt("pagina in cache: {}", key);
}

namespace {

void refresh_body(const EditorCache& cache, const std::string& page_url) {
  auto version = fetch_cache_version(cache);
  if (!version) return;
  auto stored = read_cache_version(cache.dir);
  if (stored == version) return;
  util::log_cache_fmt("CACHE_VERSION {} -> {}", stored ? "Some(\"" + *stored + "\")" : "None", *version);
  auto requested = context::parse_url(page_url);
  if (!requested) return;
  auto r = cache.client->fetch({.url = page_url});
  if (!r || r->head.status != 200) return;
  // A redirect that ends on another path has brought some other page, which must not be stored as
  // the editor.
  auto final_url = context::parse_url(r->head.url.empty() ? page_url : r->head.url);
  if (!final_url || final_url->path != requested->path) return;
  CacheEntry page{collect_cacheable_headers(header_pairs(r->head.headers)), r->body, 200};
  auto keys = download_assets(cache, scan_page_assets(cache, util::to_utf8_lossy(r->body)));
  if (!keys) {
    util::log_cache_fmt("versione nuova non adottata: download degli asset incompleto");
    return;
  }
  std::string page_key = page_cache_key(cache);
  store_cache_entry(cache, page_key, page);
  std::error_code ec;
  // Sweeps out entries that the new copy did not download. A .json file without a readable key is
  // left alone, and so is the version file, which has no such extension.
  for (fs::directory_iterator it(cache.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto key = meta_file_key(p);
    if (!key || *key == page_key || keys->contains(*key)) continue;
    // A separate error code, so that a file that cannot be removed does not end the loop, which
    // stops on ec.
    std::error_code rm;
    fs::remove(p, rm);
    fs::path body = p;
    body.replace_extension(".body");
    fs::remove(body, rm);
  }
  // Written last: if the process stops sooner, the old version is still on disk and the next
  // refresh repeats the work. Nobody is notified when no version was stored before.
  write_cache_version(cache.dir, *version);
  if (stored && cache.notify) cache.notify();
}

}  // namespace

// The work sits in refresh_body so that its early returns all come back here, where the flag is
// cleared under its lock.
void refresh_offline_copy(const EditorCache& cache, const std::string& page_url) {
  refresh_body(cache, page_url);
  std::lock_guard l(cache.locks->refresh_mu);
  cache.locks->refresh_started = false;
}

}  // namespace zanfo::editor_cache
