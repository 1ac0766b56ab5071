// The offline copy: keys and files, request classes, and the builder against
// a fixture editor site on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "editor_cache/builder.h"
#include "editor_cache/classes.h"
#include "editor_cache/store.h"
#include "native/https/hook.h"
#include "support/loopback.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using namespace zanfo::editor_cache;

namespace {

// Only the Builder fixture passes notify; the other tests leave it null. A failed
// make_editor_cache is reported with its error text.
EditorCache cache_on(const fs::path& dir, const std::string& editor_url, std::function<void()> notify = nullptr) {
  auto c = make_editor_cache(dir, editor_url, std::move(notify));
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return std::move(*c);
}

// A file that cannot be read gives an empty string, so a comparison with expected text fails with
// a readable message.
std::string slurp(const fs::path& p) {
  auto t = util::read_file(p);
  return t ? *t : std::string();
}

// The rows cover three questions: whether the request can be answered from the copy at all,
// whether a main document is the editor page, and how an asset of that page is fetched.
TEST(RequestClasses, Table) {
  test::TempDir dir;
  // The editor is on the default https port, so the rows with ":443" or an upper-case host are the
  // same origin, while "http:" and ":8443" are others.
  EditorCache cache = cache_on(dir.path(), "https://editor.test/editor?shell=zanfo-desktop&v=110");
  const std::string page = "https://editor.test/editor?shell=zanfo-desktop&v=110";
  // A row with the same string as url and doc goes through the document rules: "/editor/x" belongs
  // to the editor and "/editorial" does not, so a bare prefix match would be wrong. "%5Frsc=1"
  // decodes to a parameter named "_rsc" and bypasses, but "x=%5Frsc" has it only as a value and
  // stays a Document.
  struct Case {
    const char* method;
    std::string url;
    std::optional<std::string> doc;  // main document URL; equal to url makes a main document
    HeaderList headers;
    RequestClass want;
  } cases[] = {
      {"POST", page, page, {}, RequestClass::Bypass},
      {"HEAD", page, page, {}, RequestClass::Bypass},
      {"get", page, page, {}, RequestClass::Bypass},
      {"GET", "not a url", std::nullopt, {}, RequestClass::Bypass},
      {"GET", page + "&_rsc=1", page + "&_rsc=1", {}, RequestClass::Bypass},
      {"GET", "https://editor.test/editor?x=%5Frsc", "https://editor.test/editor?x=%5Frsc", {}, RequestClass::Document},
      {"GET", "https://editor.test/editor?%5Frsc=1", "https://editor.test/editor?%5Frsc=1", {}, RequestClass::Bypass},
      {"GET", page, page, {{"RSC", "1"}}, RequestClass::Bypass},
      {"GET", "https://editor.test:443/editor", "https://editor.test:443/editor", {}, RequestClass::Document},
      {"GET", "https://EDITOR.test/editor/x", "https://EDITOR.test/editor/x", {}, RequestClass::Document},
      {"GET", "https://editor.test/zanfo/editor-beta", "https://editor.test/zanfo/editor-beta", {}, RequestClass::Document},
      {"GET", "https://editor.test/editorial", "https://editor.test/editorial", {}, RequestClass::Bypass},
      {"GET", "http://editor.test/editor", "http://editor.test/editor", {}, RequestClass::Bypass},
      {"GET", "https://editor.test:8443/editor", "https://editor.test:8443/editor", {}, RequestClass::Bypass},
      {"GET", "https://editor.test/_next/static/a.js", "https://editor.test/login", {}, RequestClass::Bypass},
      {"GET", "https://editor.test/_next/static/a.js", std::nullopt, {}, RequestClass::Bypass},
      {"GET", "https://cdn.test/cdn/_next/static/a.js", page, {}, RequestClass::CacheFirst},
      {"GET", "https://cdn.test/a.js", page, {}, RequestClass::Bypass},
      {"GET", "https://editor.test/api/x.js", page, {}, RequestClass::Bypass},
      {"GET", "https://editor.test/x/auth/y.png", page, {}, RequestClass::Bypass},
      {"GET", "https://editor.test/ocr/manifest.json", page, {}, RequestClass::NetworkFirst},
      {"GET", "https://editor.test/compress/pkg/a.wasm", page, {}, RequestClass::NetworkFirst},
      {"GET", "https://editor.test/ocr/data/eng.bin", page, {}, RequestClass::CacheFirst},
      {"GET", "https://editor.test/favicon.ico", page, {}, RequestClass::CacheFirst},
      {"GET", "https://editor.test/LOGO.PNG", page, {}, RequestClass::CacheFirst},
      {"GET", "https://editor.test/README", page, {}, RequestClass::NetworkFirst},
      {"GET", "https://editor.test/img/logo.png", page, {}, RequestClass::NetworkFirst},
      {"GET", "https://editor.test/manifest.json", page, {}, RequestClass::NetworkFirst},
      {"GET", "https://editor.test/editor/x", page, {}, RequestClass::NetworkFirst},
      {"GET", "https://editor.test/_next/static/c.css?v=1", page, {}, RequestClass::CacheFirst},
  };
  // The classes are compared by name so that a failing row prints words and not numbers. The
  // main-document flag comes from make_hook_request, which compares url with doc.
  for (const auto& c : cases) {
    auto req = make_hook_request(c.url, c.method, c.headers, "", c.doc);
    EXPECT_STREQ(class_name(classify_request(cache, req)), class_name(c.want)) << c.method << " " << c.url;
  }
}

// One key, "a", is carried through the whole test. Each later step damages or replaces what the
// step before left on disk, so their order matters.
TEST(OfflineStore, KeysAndFiles) {
  test::TempDir dir;
  EditorCache cache = cache_on(dir.path(), "https://editor.test:8443/zanfo/editor?shell=zanfo-desktop");
  // The key drops the query and the "/zanfo" prefix but keeps a port that is not the default:
  // ".../zanfo/editor?shell=..." becomes ".../editor".
  EXPECT_EQ(page_cache_key(cache), "https://editor.test:8443/editor");
  // Query and fragment are dropped, so a page asking for "a.js?v=3" finds the entry stored for
  // "a.js".
  EXPECT_EQ(normalize_url("https://editor.test/_next/static/a.js?v=3#x"), "https://editor.test/_next/static/a.js");
  // Scheme and host are lowered, the default port goes, and dot segments are resolved:
  // "/a/./b/../c" becomes "/a/c".
  EXPECT_EQ(normalize_url("HTTPS://Editor.Test:443/a/./b/../c"), "https://editor.test/a/c");
  EXPECT_EQ(normalize_url("nonsense"), std::nullopt);
  // The hashes are pinned as fixed numbers because they name the files on disk. With another hash,
  // the entries already stored under the old names would no longer be found.
  EXPECT_EQ(key_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(key_hash("a"), 0xaf63dc4c8601ec8cULL);
  auto [meta, body] = cache_entry_paths(cache, "a");
  EXPECT_EQ(meta.filename(), "af63dc4c8601ec8c.json");
  EXPECT_EQ(body.filename(), "af63dc4c8601ec8c.body");

  // The body's length is given as 3 because a plain C string would end at the zero byte after "a".
  // The quotes in the header value make the meta file escape them.
  CacheEntry e{{{"Content-Type", "text/css"}, {"x", "\"q\""}}, std::string("a\0b", 3), 200};
  store_cache_entry(cache, "a", e);
  // The exact text is part of the format. The key is written into it so that a load can tell two
  // keys with the same hash apart.
  EXPECT_EQ(slurp(meta), R"({"key":"a","status":200,"headers":[["Content-Type","text/css"],["x","\"q\""]]})");
  auto back = load_cache_entry(cache, "a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->headers, e.headers);
  EXPECT_EQ(back->body, e.body);

  // These rows replace the meta file only; the body stored above stays in place, so a refused load
  // is due to the meta text. 70000 is beyond 65535, the largest value of the 16-bit status used by
  // the proxy's callbacks.
  struct Bad {
    const char* what;
    std::string meta_text;
  } bad[] = {
      {"another key with this hash", R"({"key":"b","status":200,"headers":[]})"},
      {"no headers", R"({"key":"a","status":200})"},
      {"status out of range", R"({"key":"a","status":70000,"headers":[]})"},
      {"a header that is no pair", R"({"key":"a","status":200,"headers":[["x"]]})"},
      {"not JSON", "{"},
  };
  for (const auto& b : bad) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load reads it.
    std::ofstream(meta, std::ios::trunc) << b.meta_text;
    EXPECT_FALSE(load_cache_entry(cache, "a")) << b.what;
  }
  // This meta file is valid apart from a member the loader does not know. It also shows that the
  // body is still usable after the refused loads.
  std::ofstream(meta, std::ios::trunc) << R"({"key":"a","status":200,"headers":[],"extra":1})";
  EXPECT_TRUE(load_cache_entry(cache, "a")) << "an extra member";
  // The meta file written just before is good, so the missing body alone causes the refusal.
  fs::remove(body);
  EXPECT_FALSE(load_cache_entry(cache, "a")) << "the body is missing";

  // A body that cannot be written leaves the earlier meta file alone.
  std::string before = slurp(meta);
  // A directory with something in it takes the body's name: a file cannot be renamed over it, and
  // it cannot be removed as an empty directory. Unlike permission bits, this stops a process
  // running as root too.
  fs::create_directory(body);
  fs::create_directory(body / "x");
  store_cache_entry(cache, "a", {{}, "new", 200});
  // A new meta file without its body would describe an answer that is not there.
  EXPECT_EQ(slurp(meta), before);

  // The version is written as it is, without a newline. Reading strips a trailing newline, and
  // refuses the byte 0xFF, which cannot occur in UTF-8.
  write_cache_version(dir.path(), "v7");
  EXPECT_EQ(slurp(dir.path() / "editor-sw-version"), "v7");
  std::ofstream(dir.path() / "editor-sw-version", std::ios::trunc) << "v7\n";
  EXPECT_EQ(read_cache_version(dir.path()), "v7");
  std::ofstream(dir.path() / "editor-sw-version", std::ios::trunc) << "\xff";
  EXPECT_EQ(read_cache_version(dir.path()), std::nullopt);
}

TEST(OfflineStore, HeaderFilters) {
  // Names come in mixed case on purpose: both filters have to match them without regard to case.
  HeaderList in = {{"content-type", "text/css"}, {"cache-control", "max-age=1"}, {"Set-Cookie", "a=1"},
                   {"CONTENT-LENGTH", "3"}, {"Date", "x"}, {"age", "1"}, {"Connection", "close"},
                   {"x-bin", "caf\xc3\xa9"}, {"x-tab", "a\tb"}};
  // Nine headers go in and eight come out, since "x-bin" holds two bytes above 0x7E; the tab in
  // "x-tab" is accepted. Names are lowered and the order is kept, so index 2 is still the cookie.
  auto pairs = header_pairs(in);
  EXPECT_EQ(pairs.size(), in.size() - 1) << "a value with a byte above 0x7E is left out";
  EXPECT_EQ(pairs[2].first, "set-cookie");
  // "x-bin" survives here, so this filter does not apply the byte limit of header_pairs. What goes
  // is the cookie and the fields that belong to a single transfer, such as its length, date and
  // connection.
  auto kept = collect_cacheable_headers(in);
  EXPECT_EQ(kept, (HeaderList{{"content-type", "text/css"}, {"cache-control", "max-age=1"},
                              {"x-bin", "caf\xc3\xa9"}, {"x-tab", "a\tb"}}));
}

// Each writer puts the same letter in the header and in the body. The two live in separate files,
// so a load that mixed one writer's meta file with the other's body would show two different
// letters.
TEST(OfflineStore, TwoWritersNeverTearAnEntry) {
  test::TempDir dir;
  EditorCache cache = cache_on(dir.path(), "https://editor.test/editor");
  const std::string key = "https://editor.test/app.js";
  // The two writers store different answers, so a store that follows the other writer's has a real
  // change to write and is not skipped as unchanged.
  auto writer = [&](char mark, std::size_t size) {
    for (int i = 0; i < 200; ++i) store_cache_entry(cache, key, {{{"x-mark", std::string(1, mark)}}, std::string(size, mark), 200});
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // An empty result is not counted, because before the first store there is nothing to load. A
      // mismatch of the two letters is what counts as torn.
      if (auto e = load_cache_entry(cache, key))
        if (e->headers.at(0).second != std::string(1, e->body.at(0))) ++torn;
    }
  });
  std::thread a(writer, 'a', 3000), b(writer, 'b', 70000);
  a.join();
  b.join();
  // The flag is set after both joins, so the reader keeps loading for as long as anything is
  // written.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto last = load_cache_entry(cache, key);
  ASSERT_TRUE(last);
  // Either writer may come last, so the expected size follows from the letter found: 3000 for "a",
  // 70000 for "b".
  EXPECT_EQ(last->body.size(), last->headers[0].second == "a" ? 3000u : 70000u);
  for (const auto& f : fs::directory_iterator(dir.path()))
    EXPECT_NE(f.path().extension(), ".tmp") << "no temporary file is left";
}

// An answer stored again as it is leaves its files alone; one that differs in
// a single byte replaces them. The writer thread stores as store_cache_entry.
TEST(OfflineStore, AnEntryIsRewrittenOnlyWhenItChanged) {
  test::TempDir dir;
  // The cache is shared because store_cache_entry_later takes it as a shared pointer: its work
  // goes on after the call has returned.
  auto cache = std::make_shared<const EditorCache>(cache_on(dir.path(), "https://editor.test/editor"));
  const std::string key = "https://editor.test/app.js";
  auto [meta, body] = cache_entry_paths(*cache, key);
  // A file replaced by renaming a new one over it has another inode number, while an untouched
  // file keeps its own. Modification times could be too coarse for stores that follow each other
  // this fast. A missing file gives 0.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The later change is in the last of the 100000 bytes and keeps the size, so neither a size
  // check nor a look at the first bytes would notice it.
  std::string bytes(100000, 'a');
  store_cache_entry(*cache, key, {{{"content-type", "text/javascript"}}, bytes, 200});
  auto first = std::pair{inode(meta), inode(body)};
  store_cache_entry(*cache, key, {{{"content-type", "text/javascript"}}, bytes, 200});
  EXPECT_EQ((std::pair{inode(meta), inode(body)}), first) << "the same answer again";
  bytes.back() = 'b';
  store_cache_entry(*cache, key, {{{"content-type", "text/javascript"}}, bytes, 200});
  EXPECT_NE(inode(body), first.second);
  EXPECT_EQ(load_cache_entry(*cache, key)->body, bytes);
  // The body is now the same as stored, so this store is needed for the header alone.
  store_cache_entry(*cache, key, {{{"content-type", "application/javascript"}}, bytes, 200});
  EXPECT_EQ(load_cache_entry(*cache, key)->headers.at(0).second, "application/javascript") << "only the headers changed";

  // The writer thread waits for the pages' loads to go quiet.
  PAGE_LOADS().started();
  store_cache_entry_later(cache, "https://editor.test/later.css", {{}, "b{}", 200});
  // The pause gives the writer thread time to store too early; without it the check below could
  // pass before the thread had run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(load_cache_entry(*cache, "https://editor.test/later.css")) << "a page load runs";
  // PAGE_LOADS() is shared by the whole process. A load left open here would also hold back the
  // writer thread in later tests.
  PAGE_LOADS().ended();
  // The entry does not appear at once after ended(), since the quiet time still has to pass, so
  // the test polls for it.
  EXPECT_TRUE(test::eventually([&] {
    auto e = load_cache_entry(*cache, "https://editor.test/later.css");
    return e && e->body == "b{}";
  }));
}

// The copy's downloads wait while a page load runs, and then for the quiet
// time; a load that never ends holds them only up to the bound.
TEST(OfflineBuilder, DownloadsWaitForThePagesLoadsToGoQuiet) {
  using namespace std::chrono_literals;
  // A local object keeps these loads apart from those counted in PAGE_LOADS().
  PageLoads loads;
  auto t0 = std::chrono::steady_clock::now();
  // The arguments are the quiet time and the bound. The limit of 5 s lies below the quiet time of
  // 10 s, so a wait that sat out the quiet time without any load would fail here.
  loads.wait_quiet(10s, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "no load ever ran";

  loads.started();
  std::atomic<bool> back{false};
  // The bound of 60 s is far off, so it is the end of the load that releases this thread. The 200
  // ms pause is longer than the quiet time of 50 ms, which therefore must not be counted while the
  // load runs.
  std::thread waiter([&] {
    loads.wait_quiet(50ms, 60s);
    back = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(back) << "a load runs";
  loads.ended();
  waiter.join();
  EXPECT_TRUE(back);

  loads.started();
  t0 = std::chrono::steady_clock::now();
  // The load is still open, so no quiet time can begin and the bound of 300 ms ends the wait. Only
  // a lower limit is checked, because a busy machine may return later.
  loads.wait_quiet(50ms, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  loads.ended();
}

TEST(OfflineBuilder, Scanners) {
  test::TempDir dir;
  EditorCache cache = cache_on(dir.path(), "https://editor.test/editor");
  // Each fragment is one case. Left out are the relative path, the data URL, the value without
  // quotes, another editor page, the API path, the foreign image outside "/_next/static/" and the
  // attribute whose quote never closes.
  std::string html =
      "<script src=\"/_next/static/a.js?v=1\"></script><link href='/app.css'>"
      "<img src=\"relative.png\"><img src=\"data:image/png;base64,AA\"><img src=/noquote.png>"
      "<a href=\"/editor/other\"></a><script src=\"/api/x.js\"></script>"
      "<script src=\"https://cdn.test/x/_next/static/b.js\"></script><img src=\"https://cdn.test/c.png\">"
      "<img src=\"/p?a=1&amp;b=2\"><img src='//cdn.test/_next/static/d.js'><img src=\"/unclosed";
  // The keys are normalized: "/p?a=1&amp;b=2" loses its query and becomes "/p", and
  // "//cdn.test/..." takes the scheme of the editor.
  auto keys = scan_page_assets(cache, html);
  EXPECT_EQ(keys, (std::set<std::string>{"https://editor.test/_next/static/a.js", "https://editor.test/app.css",
                                         "https://cdn.test/x/_next/static/b.js", "https://editor.test/p",
                                         "https://cdn.test/_next/static/d.js"}));
  // Paths are resolved against the style sheet and not the page: "a.woff2?x=1" becomes
  // "/fonts/a.woff2" and "../img/w.png" becomes "/img/w.png". The result keeps the order of the
  // text.
  auto urls = scan_css_urls("https://editor.test/fonts/f.css",
                            "@font-face{src:url( 'a.woff2?x=1' ) format('woff2'), url(\"/b.woff\")}"
                            ".x{background:url(data:image/png;base64,AA)} .y{filter:url(#f)}"
                            ".z{background:url(https://cdn.test/o.png)} .w{background:url(../img/w.png)}");
  EXPECT_EQ(urls, (std::vector<std::string>{"https://editor.test/fonts/a.woff2", "https://editor.test/b.woff",
                                            "https://editor.test/img/w.png"}));
  // A version has to be a quoted, non-empty value right after the equals sign. A mention that
  // fails this is passed over and the search goes on, which is how the second row gets from '' to
  // "b-7".
  struct V {
    const char* script;
    std::optional<std::string> version;
  } versions[] = {
      {"// CACHE_VERSION is bumped per build\nconst CACHE_VERSION = \"v42\";", "v42"},
      {"CACHE_VERSION = ''; CACHE_VERSION=`b-7`", "b-7"},
      {"CACHE_VERSION = v3;", std::nullopt},
      {"self.CACHE_VERSION='x'", "x"},
      {"nothing here", std::nullopt},
  };
  for (const auto& v : versions) EXPECT_EQ(parse_cache_version(v.script), v.version) << v.script;
  // The number is pinned, so a path added to or lost from the fixed list has to be acknowledged
  // here.
  EXPECT_EQ(fixed_asset_paths().size(), 64u);
}

// A fixture editor site: the page, a style sheet with fonts, a script, the
// service worker; everything else 404.
struct Site {
  test::LoopbackServer server;
  // Guards version, html and paths, which the server's threads use while the test thread changes
  // the site.
  std::mutex mu;
  std::string version = "v1";
  std::string html;
  std::atomic<int> requests{0};
  std::vector<std::string> paths;

  Site() {
    auto& s = server.svr;
    // Counted before the answer is sent: a logger runs after it, too late for a
    // client that has already returned.
    s.set_pre_routing_handler([this](const httplib::Request& q, httplib::Response&) {
      ++requests;
      std::lock_guard l(mu);
      paths.push_back(q.path);
      // Unhandled passes the request on to the routes below, so requests that end in a 404 are
      // counted too.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/editor-sw.js", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard l(mu);
      r.set_content("// CACHE_VERSION\nconst CACHE_VERSION = '" + version + "';", "text/javascript");
    });
    s.Get("/editor", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard l(mu);
      r.set_content(html, "text/html");
    });
    s.Get("/app.css", [](const httplib::Request&, httplib::Response& r) {
      // Only the font is worth fetching here. Its query is dropped in the key, so it is stored
      // under "/fonts/f.woff2".
      r.set_content("@font-face{src:url('/fonts/f.woff2?v=1')} .b{background:url(data:x)} .c{filter:url(#a)}",
                    "text/css");
    });
    s.Get("/fonts/f.woff2", [](const httplib::Request&, httplib::Response& r) { r.set_content("FONT", "font/woff2"); });
    s.Get("/_next/static/a.js", [](const httplib::Request&, httplib::Response& r) { r.set_content("a()", "text/javascript"); });
    s.Get("/_next/static/b.js", [](const httplib::Request&, httplib::Response& r) { r.set_content("b()", "text/javascript"); });
    s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& r) { r.set_content("ICO", "image/x-icon"); });
    server.start();
  }
  std::string url(const std::string& p) const { return server.origin() + p; }
  void set(std::string v, std::string h) {
    std::lock_guard l(mu);
    version = std::move(v);
    html = std::move(h);
  }
};

class Builder : public ::testing::Test {
 protected:
  Site site;
  test::TempDir dir;
  std::atomic<int> notified{0};
  // The members above have to exist first: the URL contains the port the site got when it started,
  // and the callback counts in notified.
  EditorCache cache = cache_on(dir.path(), site.url("/editor?shell=zanfo-desktop&v=110"), [this] { ++notified; });

  // The style sheet leads on to the font, so a copy has to follow two levels. "/missing.png" has
  // no route and answers 404.
  static std::string page_html(const std::string& extra) {
    return "<link href=\"/app.css\" rel=stylesheet><script src='/_next/static/a.js'></script>"
           "<img src=\"/missing.png\">" + extra;
  }
  // first_copy gets the page twice, as the entry to store and as the text to scan for assets.
  void copy(const std::string& html) {
    site.set("v1", html);
    first_copy(cache, {{{"content-type", "text/html"}}, html, 200}, html);
  }
};

TEST_F(Builder, FirstCopyIsAdoptedWhenNoDownloadFailed) {
  copy(page_html(""));
  // The page's own entry is the sign that a copy was adopted; assets alone do not make one.
  auto page = load_cache_entry(cache, page_cache_key(cache));
  ASSERT_TRUE(page) << "one 404 asset does not stop the copy";
  EXPECT_EQ(load_cache_entry(cache, site.url("/fonts/f.woff2"))->body, "FONT") << "found in the style sheet";
  EXPECT_EQ(load_cache_entry(cache, site.url("/favicon.ico"))->body, "ICO") << "on the fixed list";
  EXPECT_FALSE(load_cache_entry(cache, site.url("/missing.png")));
  EXPECT_EQ(read_cache_version(dir.path()), "v1");
  EXPECT_EQ(notified.load(), 0);
}

TEST_F(Builder, FirstCopyIsNotAdoptedWhenAnAssetCannotBeReached) {
  // A closed port refuses the connection, so there is no answer at all, unlike a 404. The
  // "/_next/static/" path makes the scanner accept the script although its origin is another one.
  int dead = test::closed_port();
  copy(page_html("<script src=\"http://127.0.0.1:" + std::to_string(dead) + "/_next/static/z.js\"></script>"));
  EXPECT_FALSE(load_cache_entry(cache, page_cache_key(cache)));
  EXPECT_TRUE(load_cache_entry(cache, site.url("/_next/static/a.js"))) << "what arrived stays";
  // A recorded version would let a later refresh take the unfinished copy for a current one.
  EXPECT_FALSE(read_cache_version(dir.path()));
}

TEST_F(Builder, RefreshAdoptsANewVersionPrunesAndNotifiesOnce) {
  copy(page_html(""));
  ASSERT_TRUE(load_cache_entry(cache, page_cache_key(cache)));
  store_cache_entry(cache, site.url("/data.json"), {{}, "{}", 200});  // as after_network would

  // Same version: one request, nothing changes.
  site.requests = 0;
  // Set by hand as if a refresh had been scheduled. The refresh has to clear it even when it
  // returns early because the version is unchanged, or the flag would stay up.
  cache.locks->refresh_started = true;
  refresh_offline_copy(cache, site.url("/editor?shell=zanfo-desktop&v=110"));
  EXPECT_EQ(site.requests.load(), 1);
  EXPECT_FALSE(cache.locks->refresh_started);

  // The new page names b.js only, so a.js, the style sheet and its font are no longer reachable
  // from it.
  site.set("v2", "<script src='/_next/static/b.js'></script>NEW");
  refresh_offline_copy(cache, site.url("/editor?shell=zanfo-desktop&v=110"));
  EXPECT_EQ(load_cache_entry(cache, page_cache_key(cache))->body, "<script src='/_next/static/b.js'></script>NEW");
  EXPECT_EQ(read_cache_version(dir.path()), "v2");
  EXPECT_TRUE(load_cache_entry(cache, site.url("/_next/static/b.js")));
  EXPECT_FALSE(load_cache_entry(cache, site.url("/_next/static/a.js"))) << "an asset of the old page is pruned";
  EXPECT_FALSE(load_cache_entry(cache, site.url("/data.json")));
  EXPECT_TRUE(load_cache_entry(cache, site.url("/favicon.ico")));
  // Neither the first copy nor the refresh with an unchanged version has notified, so this one
  // call belongs to v2.
  EXPECT_EQ(notified.load(), 1);
  int files = 0;
  // Counting the meta files counts the entries, since each has one; the version file has no
  // extension and is not included.
  for (const auto& f : fs::directory_iterator(dir.path())) files += f.path().extension() == ".json";
  EXPECT_EQ(files, 3) << "page, b.js, favicon.ico";

  refresh_offline_copy(cache, site.url("/editor?shell=zanfo-desktop&v=110"));
  EXPECT_EQ(notified.load(), 1) << "the same version again tells nobody";
}

}  // namespace
