// The interception core driven headless: a fake task in place of the
// webview's transport, cpp-httplib upstreams on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "editor_cache/store.h"
#include "lib/page_scripts.h"
#include "native/https/cookies.h"
#include "native/https/hooks.h"
#include "native/https/proxy.h"
#include "native/https/registry.h"
#include "rete/editor_address.h"
#include "rete/redirects.h"
#include "support/editor_origin.h"
#include "support/loopback.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::native::https;
using namespace std::chrono_literals;

namespace {

// What the webview would have seen, in order.
class FakeTask : public SchemeTask {
 public:
  // Guards the members below, which the proxy's calls write while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> events;  // "head 200", "data", "finish", "fail", "cookies"
  std::uint16_t status = 0;
  HeaderList head;
  std::string body;
  std::vector<Cookie> store;
  std::optional<RedirectDecision> decision;  // what redirect() answers; nullopt: the default

  void respond_head(const std::string& url, std::uint16_t s, const HeaderList& h) override {
    std::lock_guard l(mu);
    events.push_back("head " + std::to_string(s));
    status = s;
    head = h;
  }
  // Each chunk adds one event, so a test that compares the whole list relies on a small body that
  // arrives in one piece.
  void data(std::string_view chunk) override {
    std::lock_guard l(mu);
    events.push_back("data");
    body.append(chunk);
  }
  void finish() override { add("finish"); }
  void fail_offline() override { add("fail"); }
  // The event is recorded before the decision is given, and add() has released the lock by then,
  // because decide may go on to call this task again. Without a preset decision the base class
  // answers.
  void redirect(const RedirectAnnouncement& r, std::function<void(RedirectDecision)> decide) override {
    add("redirect " + r.target);
    if (decision) decide(*decision);
    else SchemeTask::redirect(r, std::move(decide));
  }
  void all_cookies(std::function<void(std::vector<Cookie>)> reply) override {
    std::lock_guard l(mu);
    reply(store);
  }
  // The inner block releases the lock before done runs, since done can lead to further calls on
  // this task. The event is recorded first, so its place in the list shows that the cookies were
  // in the store before the next step.
  void add_cookies(std::vector<Cookie> cookies, std::function<void()> done) override {
    {
      std::lock_guard l(mu);
      events.push_back("cookies");
      for (auto& c : cookies) store.push_back(std::move(c));
    }
    done();
  }
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  // Judged by the last event alone. A task that was stopped gets neither of the two, so waiting
  // for this would time out.
  bool ended() {
    std::lock_guard l(mu);
    return !events.empty() && (events.back() == "finish" || events.back() == "fail");
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return events;
  }
  // Compares names without regard to case and returns the first match, or nullopt when the field
  // is absent.
  std::optional<std::string> header(std::string_view name) {
    std::lock_guard l(mu);
    for (auto& [n, v] : head)
      if (context::iequals(n, name)) return v;
    return std::nullopt;
  }
};

struct Collected {
  std::mutex mu;
  // In order: URL, status, headers and body, as after_network received them.
  std::vector<std::tuple<std::string, std::uint16_t, HeaderList, std::string>> calls;
};
// Left allocated because a proxy thread may still report an answer while the process exits.
Collected& after_calls() {
  static Collected* c = new Collected;
  return *c;
}

// The editor origin: one upstream for the whole binary (EDITOR_URL is fixed
// at its first read), an offline copy in a temporary folder, and a hook
// record whose after_network records what it gets.
struct World {
  test::TempHome home;
  test::LoopbackServer upstream;
  std::unique_ptr<test::EditorOrigin> editor;
  std::mutex seen_mu;
  httplib::Headers seen;  // the last request headers of /echo

  // The order matters: the upstream has to listen before EditorOrigin is made, because its origin
  // contains the port, and the hook record goes in last, complete, since the cell keeps the first
  // one it gets.
  World() {
    auto& s = upstream.svr;
    s.Get("/page", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Set-Cookie", "a=1; Path=/");
      r.set_header("X-Kept", "yes");
      static const unsigned char gz[] = {0x1f, 0x8b, 0x8,  0x0,  0x0,  0x0,  0x0,  0x0,  0x2,  0x3,  0xcb, 0x48,
                                         0xcd, 0xc9, 0xc9, 0x57, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x28, 0xcf, 0x2f,
                                         0xca, 0x49, 0x1,  0x0,  0x6b, 0x7d, 0xe8, 0xb7, 0x10, 0x0,  0x0,  0x0};
      // The body is sent compressed and labelled as such, so a test that reads plain text from the
      // task shows that the proxy decoded it.
      r.set_header("Content-Encoding", "gzip");
      r.set_content(std::string(reinterpret_cast<const char*>(gz), sizeof gz), "text/html");
    });
    s.Get("/echo", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard l(seen_mu);
      seen = q.headers;
      r.set_content("ok", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      // One chunk of 1024 bytes goes out about every 20 ms until the offset passes 4 MiB, which
      // would take some 80 seconds. The tests stop it long before that, and the provider gives up
      // once the client no longer takes data.
      r.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        std::string chunk(1024, 'x');
        if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) return false;
        std::this_thread::sleep_for(20ms);
        if (offset > 4u << 20) sink.done();
        return true;
      });
    });
    s.Get("/to-other-host", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      // Nothing has to listen at this address, because the redirect is turned into a page or
      // replaced by another URL. The "&", the quotes and the "<" are there to be escaped in that
      // page.
      r.set_header("Location", "http://127.0.0.2:9/next?a=1&b=\"<\"");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "ftp://127.0.0.1/file");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("no", "text/plain");
    });
    upstream.start();
    editor = std::make_unique<test::EditorOrigin>(upstream.origin(), home.path() / "cache");
    auto hook = make_https_hook();
    hook->stores_answer = nullptr;  // collect every complete 200 GET
    // This replaces the record's own after_network, so answers are collected here and not handed
    // to the offline copy; a test that needs a stored entry writes it itself.
    hook->after_network = [](const HookRequest& r, std::uint16_t st, const HeaderList& h, const std::string& b) {
      std::lock_guard l(after_calls().mu);
      after_calls().calls.emplace_back(r.url, st, h, b);
    };
    HTTPS_HOOK.set(std::move(*hook));
  }
  std::string url(const std::string& path) const { return upstream.origin() + path; }
  // Used as the main document of asset requests, which makes them belong to the editor page. No
  // test here requests it.
  std::string page() const { return url("/editor"); }
};

// Never destroyed: detached proxy threads may still be around at exit.
World& world() {
  static World* w = new World;
  return *w;
}

// Never destroyed either: a stopped task's proxy thread can still post its
// last step after the test that started it has ended.
test::MainQueueThread& main_queue() {
  static auto* q = new test::MainQueueThread;
  return *q;
}

class Proxy : public ::testing::Test {
 protected:
  test::MainQueueThread& main = main_queue();
  // world() is called for its effect: the upstream and the hook record have to be in place before
  // the first request.
  void SetUp() override {
    world();
    std::lock_guard l(after_calls().mu);
    after_calls().calls.clear();
  }
  // The task starts on the main queue's thread, as the webview would start it. The lambda owns
  // copies of task and req because without wait this function can return before it runs. The drain
  // after the last event lets steps already posted finish before the test looks at the task.
  std::shared_ptr<FakeTask> run(HookRequest req, bool wait = true) {
    auto task = std::make_shared<FakeTask>();
    main.post([&, task, req]() mutable { start_url_scheme_task(main.queue(), task, std::move(req)); });
    if (wait) {
      EXPECT_TRUE(test::eventually([&] { return task->ended(); })) << req.url;
      main.drain();
    }
    return task;
  }
  // Passing the URL itself as doc makes a main document, passing page() makes an asset of the
  // editor, and nullopt leaves the document unknown.
  static HookRequest get(const std::string& url, std::optional<std::string> doc, HeaderList headers = {}) {
    return make_hook_request(url, "GET", std::move(headers), "", std::move(doc));
  }
};

TEST_F(Proxy, MainDocumentStreamsAndReachesAfterNetwork) {
  auto task = run(get(world().url("/page"), world().url("/page")));
  auto ev = task->snapshot();
  // At least a head, one piece of data and the finish; into how many pieces the body is split is
  // left open.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), "head 200");
  EXPECT_EQ(ev.back(), "finish");
  EXPECT_EQ(task->body, "hello gzip world") << "bodies arrive decoded";
  // These fields describe the body on the wire. The decoded body has 16 bytes, so the length and
  // encoding of the compressed one would be false for the webview.
  for (const char* dropped : {"content-length", "content-encoding", "transfer-encoding"})
    EXPECT_FALSE(task->header(dropped)) << dropped;
  EXPECT_EQ(task->header("x-kept"), "yes");
  // The webview stores the cookies of the answer it gets; the core writes none.
  EXPECT_EQ(task->header("set-cookie"), "a=1; Path=/");
  EXPECT_TRUE(task->store.empty());

  // after_network is not tied to the moment the task finishes, so the test waits for its call.
  ASSERT_TRUE(test::eventually([] {
    std::lock_guard l(after_calls().mu);
    return !after_calls().calls.empty();
  }));
  // Held to the end of the test, because the names below refer into calls[0].
  std::lock_guard l(after_calls().mu);
  auto& [url, status, headers, body] = after_calls().calls[0];
  EXPECT_EQ(url, world().url("/page"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello gzip world");
  HeaderList stored = task->head;
  // Apart from the cookie, the copy has to get exactly the headers the webview got, in the same
  // order.
  std::erase_if(stored, [](const auto& p) { return context::iequals(p.first, "set-cookie"); });
  EXPECT_EQ(headers, stored) << "the offline copy keeps no cookie";
}

TEST_F(Proxy, UpstreamSeesOnlyTheForwardedFields) {
  auto task = std::make_shared<FakeTask>();
  // The store is filled so that the check on the Cookie field means something: with an empty
  // store, a proxy that merged in stored cookies would pass as well. That is also why the task is
  // started by hand and not through run().
  task->store.push_back(Cookie{.name = "sid", .value = "store", .domain = "127.0.0.1", .path = "/"});
  task->store.push_back(Cookie{.name = "sec", .value = "1", .domain = "127.0.0.1", .path = "/", .secure = true});
  // A condition such as If-None-Match could bring a 304 without a body, so it is not forwarded.
  // Accept-Encoding and Host are replaced by the proxy's own values, while the cookie, the
  // authorization and the origin go through unchanged.
  HookRequest req = get(world().url("/echo"), world().page(),
                        {{"If-None-Match", "\"x\""}, {"Accept-Encoding", "br"}, {"Cookie", "sid=page"},
                         {"Authorization", "Bearer t"}, {"Origin", world().upstream.origin()}, {"HOST", "evil"}});
  main.post([&] { start_url_scheme_task(main.queue(), task, req); });
  ASSERT_TRUE(test::eventually([&] { return task->ended(); }));
  std::lock_guard l(world().seen_mu);
  auto& seen = world().seen;
  EXPECT_FALSE(seen.count("If-None-Match"));
  EXPECT_NE(seen.find("Accept-Encoding")->second, "br");
  EXPECT_EQ(seen.find("Cookie")->second, "sid=page") << "the webview's own Cookie header, nothing of the store";
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer t");
  EXPECT_EQ(seen.find("Origin")->second, world().upstream.origin());
  EXPECT_NE(seen.find("Host")->second, "evil");
}

TEST_F(Proxy, StopMidBodyEndsWithoutFinish) {
  auto task = run(get(world().url("/slow"), world().url("/slow")), false);
  // More than 4096 bytes means that several chunks have arrived, so the stop hits a body that is
  // well under way.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard l(task->mu);
    return task->body.size() > 4096;
  }));
  // The stop is posted to the same queue as the start, and the drain waits until it has run. The
  // size read after that is final.
  main.post([&] { stop_url_scheme_task(task.get()); });
  main.drain();
  std::size_t size = 0;
  {
    std::lock_guard l(task->mu);
    size = task->body.size();
  }
  // At one chunk per 20 ms, about 15 more would arrive in this time if the stop had no effect.
  std::this_thread::sleep_for(300ms);
  main.drain();
  auto ev = task->snapshot();
  EXPECT_NE(ev.back(), "finish");
  EXPECT_NE(ev.back(), "fail");
  EXPECT_EQ(task->body.size(), size) << "nothing reaches the task after the stop";
  // (A late call of an earlier test may be there; none is for this one.)
  std::lock_guard l(after_calls().mu);
  // A body that was cut short must not be collected as a complete answer.
  for (const auto& call : after_calls().calls) EXPECT_NE(std::get<0>(call), world().url("/slow"));
}

TEST_F(Proxy, NetworkFailureAsksTheOfflineCopyOnlyBeforeARedirect) {
  auto cache = editor_cache::EDITOR_CACHE.get();
  ASSERT_TRUE(cache);
  int dead = test::closed_port();
  // An asset of the editor page on another origin: answered from the copy
  // when that origin is down.
  std::string asset = "http://127.0.0.1:" + std::to_string(dead) + "/cdn/_next/static/a.js";
  // Stored under the URL without a query. The request below asks for "?v=2" and still finds it,
  // because the lookup uses the normalized key.
  editor_cache::store_cache_entry(*cache, asset, {{{"Content-Type", "text/javascript"}}, "stored()", 200});

  auto served = run(get(asset + "?v=2", world().page()));
  EXPECT_EQ(served->snapshot(), (std::vector<std::string>{"head 200", "data", "finish"}));
  EXPECT_EQ(served->body, "stored()");

  // Nothing is stored for b.js, so the failure is passed on, with no head before it.
  auto none = run(get("http://127.0.0.1:" + std::to_string(dead) + "/cdn/_next/static/b.js", world().page()));
  EXPECT_EQ(none->snapshot(), (std::vector<std::string>{"fail"}));

  // The same asset reached through a followed redirect fails at once.
  world().upstream.svr.Get("/hop", [asset](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", asset);
  });
  // The copy still holds a.js, which was served a moment ago, so the "fail" shows that it is not
  // asked after a redirect.
  auto hop = run(get(world().url("/hop"), world().page()));
  EXPECT_EQ(hop->snapshot(), (std::vector<std::string>{"redirect " + asset, "fail"}));
}

TEST_F(Proxy, MainDocumentRedirectToAnotherHostGivesTheRefreshPage) {
  auto task = run(get(world().url("/to-other-host"), world().url("/to-other-host")));
  // The webview sees an ordinary 200 in place of the 302; the page in its body then moves to the
  // new address.
  EXPECT_EQ(task->snapshot(), (std::vector<std::string>{"head 200", "data", "finish"}));
  EXPECT_EQ(task->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(task->header("cache-control"), "no-store");
  // The target is escaped twice, by different rules. In the attribute "&" becomes "&amp;" and the
  // quote "&quot;", while in the script the "&" stays and the quote gets a backslash.
  EXPECT_EQ(task->body,
            "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"origin\">"
            "<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.2:9/next?a=1&amp;b=&quot;&lt;&quot;\">"
            "<script>location.replace(\"http://127.0.0.2:9/next?a=1&b=\\\"<\\\"\");</script>");
}

TEST_F(Proxy, RedirectsThatAreNotFollowedReachTheTaskAsTheyAre) {
  // A scheme other than http(s): neither followed nor a refresh page.
  auto ftp = run(get(world().url("/to-ftp"), world().url("/to-ftp")));
  EXPECT_EQ(ftp->snapshot().front(), "head 302");
  EXPECT_EQ(ftp->header("location"), "ftp://127.0.0.1/file");
  // A subresource redirect the webview continues with another URL.
  auto task = std::make_shared<FakeTask>();
  // The decision names another URL than the one announced, so the request goes on to "/echo" and
  // the host in the Location is not contacted.
  task->decision = RedirectDecision{RedirectDecision::Kind::Continue, world().url("/echo")};
  main.post([&] { start_url_scheme_task(main.queue(), task, get(world().url("/to-other-host"), world().page())); });
  ASSERT_TRUE(test::eventually([&] { return task->ended(); }));
  main.drain();
  EXPECT_EQ(task->snapshot().back(), "finish");
  EXPECT_EQ(task->body, "ok");
}

TEST_F(Proxy, BadRequestsFailOffline) {
  // The single "fail" shows that each request is refused before any head or redirect. A method
  // cannot contain a space, and a line break in a value would start a new header field on the
  // wire.
  struct Case {
    const char* what;
    HookRequest req;
  } cases[] = {
      {"invalid method", make_hook_request(world().url("/echo"), "GE T", {}, "", std::nullopt)},
      {"control character in a header value",
       make_hook_request(world().url("/echo"), "GET", {{"X-Bad", "a\r\nInjected: 1"}}, "", std::nullopt)},
      {"unparsable URL", make_hook_request("http://exa mple/", "GET", {}, "", std::nullopt)},
      {"empty URL", make_hook_request("", "GET", {}, "", std::nullopt)},
  };
  for (auto& c : cases) {
    auto task = run(c.req);
    EXPECT_EQ(task->snapshot(), (std::vector<std::string>{"fail"})) << c.what;
  }
}

TEST_F(Proxy, NotFoundStreamsButIsNotCollected) {
  // The webview gets the 404 with its body like any other answer; only the collecting is limited
  // to status 200.
  auto task = run(get(world().url("/missing"), world().page()));
  EXPECT_EQ(task->snapshot(), (std::vector<std::string>{"head 404", "data", "finish"}));
  // A call that should not come cannot be waited for, so the test leaves it some time to arrive.
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(after_calls().mu);
  for (const auto& call : after_calls().calls) EXPECT_NE(std::get<0>(call), world().url("/missing"));
}

TEST_F(Proxy, TaskIdsAndTheRegistry) {
  // The sink answers synchronously; it takes an id too.
  auto first = std::make_shared<FakeTask>();
  std::uint64_t a = 0, b = 0;
  // Both starts run in one posted step, so no other start can take an id between them and b has to
  // be a + 1.
  main.post([&] {
    a = start_url_scheme_task(main.queue(), first,
                              get(std::string(PAGE_LOG_SINK) + "/?d=x", std::nullopt));
    b = start_url_scheme_task(main.queue(), first, get(world().url("/slow"), std::nullopt));
  });
  main.drain();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(first->snapshot().front(), "head 204");
  EXPECT_TRUE(is_task_registered(first.get(), b));
  unregister_task(first.get(), a);  // an old id leaves the new entry
  EXPECT_TRUE(is_task_registered(first.get(), b));
  // Stopping goes by the task alone and removes the entry with the current id. It also ends the
  // "/slow" download.
  main.post([&] { stop_url_scheme_task(first.get()); });
  main.drain();
  EXPECT_FALSE(is_task_registered(first.get(), b));
}

TEST(HttpsHooks, PageErrorSinkLineIsEscapedAndCapped) {
  EXPECT_EQ(page_error_line("hello world"), "hello world");
  // Control characters become visible text: a newline turns into a backslash and an "n", and the
  // escape character into "\x1b". One report thus stays on one log line and cannot change the
  // terminal.
  EXPECT_EQ(page_error_line("a\nb\r\x1b[31m"), "a\\nb\\r\\x1b[31m");
  // A long line is cut to exactly the limit, counted in bytes.
  EXPECT_EQ(page_error_line(std::string(10000, 'x')).size(), PAGE_ERROR_LINE_LIMIT);
  // The cap holds for the escaped line, and a cut shows.
  EXPECT_LE(page_error_line(std::string(10000, '\n')).size(), PAGE_ERROR_LINE_LIMIT);
  // The mark takes three bytes in UTF-8 and is counted within the limit, as the exact size above
  // shows for the same input.
  EXPECT_TRUE(page_error_line(std::string(10000, 'x')).ends_with("…"));
  // before_network answers this address itself, so a page's report does not go out to the network.
  auto answer = before_network(make_hook_request(std::string(PAGE_LOG_SINK) + "/?d=hello%20world&d=second",
                                                 "GET", {}, "", std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  EXPECT_TRUE(answer->headers.empty() && answer->body.empty());
}

TEST(HttpsHooks, CachedResponseHasOneAllowOrigin) {
  editor_cache::CacheEntry entry{{{"access-control-allow-origin", "*"}, {"Content-Type", "a"},
                                  {"Access-Control-Allow-Origin", "https://x"}},
                                 "b", 200};
  // The entry has the field twice, in different case. When the request has an Origin both are
  // removed and one with that origin is appended, because browsers refuse an answer with several
  // values.
  auto r = cached_response({{"ORIGIN", "https://editor.test"}}, entry);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "a"}, {"Access-Control-Allow-Origin", "https://editor.test"}}));
  // Without an Origin in the request the stored headers come back unchanged, duplicates included.
  EXPECT_EQ(cached_response({}, entry).headers, entry.headers);
}

TEST(Cookies, MatchingRules) {
  // One instant is used for the whole table, so the rows one second past and 60 seconds ahead are
  // judged against the time they were built from.
  auto now = Clock::now();
  // A leading dot makes a cookie valid for the domain and its subdomains; without it the host has
  // to be equal. The match respects whole labels, so ".y.z" does not cover "xy.z", and whole path
  // segments, so "/ed" covers "/ed/x" but not "/editor".
  struct Case {
    Cookie c;
    const char* url;
    bool sent;
  } cases[] = {
      {{.name = "a", .domain = ".y.z"}, "https://x.y.z/", true},
      {{.name = "a", .domain = "y.z"}, "https://x.y.z/", false},
      {{.name = "a", .domain = "X.Y.Z"}, "https://x.y.z/", true},
      {{.name = "a", .domain = ".x.y.z"}, "https://x.y.z/", true},
      {{.name = "a", .domain = ".y.z"}, "https://xy.z/", false},
      {{.name = "a", .domain = "h", .path = "/ed"}, "https://h/ed", true},
      {{.name = "a", .domain = "h", .path = "/ed"}, "https://h/ed/x", true},
      {{.name = "a", .domain = "h", .path = "/ed"}, "https://h/editor", false},
      {{.name = "a", .domain = "h", .path = "/ed/"}, "https://h/ed/x", true},
      {{.name = "a", .domain = "h", .path = "/editor"}, "https://h/ed", false},
      {{.name = "a", .domain = "h", .secure = true}, "http://h/", false},
      {{.name = "a", .domain = "h", .secure = true}, "https://h/", true},
      {{.name = "a", .domain = "h", .expires = now - 1s}, "https://h/", false},
      {{.name = "a", .domain = "h", .expires = now + 60s}, "https://h/", true},
  };
  for (const auto& c : cases) {
    auto u = context::parse_url(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(cookie_matches(c.c, *u, now), c.sent) << c.c.domain << c.c.path << " " << c.url;
  }
  std::vector<Cookie> store = {{.name = "a", .value = "1", .domain = "h"}, {.name = "b", .value = "2", .domain = "h"}};
  // Matching cookies are joined in the order of the store. When none matches, or the URL cannot be
  // parsed, the result is nullopt and not an empty string.
  EXPECT_EQ(cookie_header(store, "https://h/x", now), "a=1; b=2");
  EXPECT_EQ(cookie_header(store, "https://other/x", now), std::nullopt);
  EXPECT_EQ(cookie_header(store, "not a url", now), std::nullopt);
}

TEST(Cookies, SetCookieParsing) {
  auto now = Clock::now();
  auto u = *context::parse_url("https://app.y.z/a/b/page");
  // The domain is lowered and keeps its dot, and Max-Age is turned into a point in time counted
  // from now.
  auto c = parse_set_cookie("sid=abc; Domain=.Y.Z; Path=/a; Secure; HttpOnly; Max-Age=60", u, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->domain, ".y.z");
  EXPECT_EQ(c->path, "/a");
  EXPECT_TRUE(c->secure && c->http_only);
  EXPECT_TRUE(c->expires && *c->expires > now);
  // Without Domain the host is stored with no dot, so subdomains do not get the cookie. The
  // default path is the request's path up to its last slash: "/a/b/page" gives "/a/b".
  auto host_only = parse_set_cookie("k=v", u, now);
  ASSERT_TRUE(host_only);
  EXPECT_EQ(host_only->domain, "app.y.z");
  EXPECT_EQ(host_only->path, "/a/b");
  EXPECT_FALSE(parse_set_cookie("k=v; Domain=other.z", u, now)) << "a domain the host is not in";
  // A cookie needs a name and an equals sign; these two lines lack one each.
  EXPECT_FALSE(parse_set_cookie("=v", u, now));
  EXPECT_FALSE(parse_set_cookie("novalue", u, now));
  // A date in the past is no parse error: the cookie is returned, and cookie_matches turns it down
  // as expired.
  auto gone = parse_set_cookie("k=v; Expires=Wed, 21 Oct 2015 07:28:00 GMT", u, now);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(cookie_matches(*gone, u, now));
}

// Domain=com set by evil.com is stored for nobody and never sent to
// bank.com; a suffix that is the host itself leaves a cookie of the host.
TEST(Cookies, APublicSuffixIsNoDomain) {
  auto now = Clock::now();
  auto evil = *context::parse_url("https://evil.com/");
  EXPECT_TRUE(is_public_suffix("com"));
  EXPECT_TRUE(is_public_suffix("co.uk"));
  EXPECT_FALSE(is_public_suffix("bank.com"));
  std::vector<Cookie> store;
  // Three spellings of the same suffix: plain, with a leading dot in capitals, and with a trailing
  // dot.
  for (const char* value : {"a=1; Domain=com", "b=2; Domain=.COM", "c=3; Domain=com."})
    if (auto c = parse_set_cookie(value, evil, now)) store.push_back(*c);
  EXPECT_TRUE(store.empty());
  EXPECT_FALSE(parse_set_cookie("d=4; Domain=co.uk", *context::parse_url("https://shop.co.uk/"), now));
  // The domain equals the host but is no public suffix, so it is kept with a leading dot and
  // covers subdomains as well.
  auto own = parse_set_cookie("e=5; Domain=shop.co.uk", *context::parse_url("https://shop.co.uk/"), now);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->domain, ".shop.co.uk");
  // A name of one label counts as a suffix, but it is the host itself, so the cookie is kept
  // without a dot.
  auto host = parse_set_cookie("f=6; Domain=localhost", *context::parse_url("http://localhost/"), now);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->domain, "localhost") << "the host's own cookie, for no other host";
  if (auto c = parse_set_cookie("g=7; Domain=evil.com", evil, now)) store.push_back(*c);
  EXPECT_EQ(cookie_header(store, "https://bank.com/", now), std::nullopt);
  EXPECT_EQ(cookie_header(store, "https://evil.com/", now), "g=7");
}

// A redirect the core follows itself: the webview never sees it, so the
// cookies it sets go to the store, and the next request takes the store's.
TEST_F(Proxy, ARedirectFollowedHereKeepsItsCookiesInTheStore) {
  world().upstream.svr.Get("/hop-cookie", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "/echo");
    r.set_header("Set-Cookie", "hop=1; Path=/");
    r.set_header("Set-Cookie", "wide=1; Domain=com; Path=/");
  });
  auto task = run(get(world().url("/hop-cookie"), world().page(), {{"Cookie", "page=1"}}));
  auto ev = task->snapshot();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "redirect " + world().url("/echo"));
  EXPECT_EQ(ev[1], "cookies") << "stored before the next request";
  ASSERT_EQ(task->store.size(), 1u);
  EXPECT_EQ(task->store[0].name, "hop");
  std::lock_guard l(world().seen_mu);
  // The webview's "page=1" was meant for the first request. The followed one is built from the
  // store, which was empty until "hop" went in.
  EXPECT_EQ(world().seen.find("Cookie")->second, "hop=1");
}

TEST(Redirects, MethodChangeAndRefreshDecision) {
  // 303 changes both POST and PUT to GET, 301 and 302 change POST, and 307 keeps the method.
  struct Case {
    const char* method;
    std::uint16_t status;
    const char* after;
  } cases[] = {{"POST", 303, "GET"}, {"PUT", 303, "GET"}, {"POST", 302, "GET"},
               {"POST", 301, "GET"}, {"POST", 307, "POST"}, {"PUT", 302, "PUT"}};
  for (const auto& c : cases) {
    HookRequest r = make_hook_request("https://h/a", c.method, {{"Content-Type", "x"}, {"X", "y"}}, "body", std::nullopt);
    rete::apply_redirect_method_change(r, c.status);
    EXPECT_EQ(r.method, c.after) << c.method << " " << c.status;
    // With the method the body goes, and so does the Content-Type that described it; the unrelated
    // "X" stays, which leaves one header of two.
    bool changed = std::string(c.after) != c.method;
    EXPECT_EQ(r.body.empty(), changed);
    EXPECT_EQ(r.headers.size(), changed ? 1u : 2u);
  }
  // A GET main document gets the refresh page even on the same host, a POST only when the host
  // changes, and a subresource goes without one.
  auto doc = make_hook_request("https://h/a", "GET", {}, "", "https://h/a");
  EXPECT_TRUE(rete::needs_refresh_page(doc, "https://h/a", "https://h/b"));
  auto post = make_hook_request("https://h/a", "POST", {}, "x", "https://h/a");
  EXPECT_FALSE(rete::needs_refresh_page(post, "https://h/a", "https://h/b")) << "307 POST on the same host";
  EXPECT_TRUE(rete::needs_refresh_page(post, "https://h/a", "https://other/b"));
  auto sub = make_hook_request("https://h/a.js", "GET", {}, "", "https://h/a");
  EXPECT_FALSE(rete::needs_refresh_page(sub, "https://h/a.js", "https://other/b"));
  // An HTML parser ends a script at the first "</script>", even inside a string. The backslash
  // hides it from the parser and leaves the string's value the same.
  EXPECT_NE(rete::refresh_page("https://h/</script><script>x()").find("<\\/script>"), std::string::npos);
}

}  // namespace
