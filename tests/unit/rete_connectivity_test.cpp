#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "editor_cache/store.h"
#include "platform/headless/headless.h"
#include "rete/connectivity.h"
#include "rete/editor_address.h"
#include "support/loopback.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace std::chrono_literals;

namespace {

// The editor host: a listening socket on 127.0.0.1 that counts the probes'
// connections. EDITOR_URL is fixed on first use, so every test of this binary
// probes this one port.
struct Target {
  int fd = -1;
  int port = 0;
  std::atomic<int> accepted{0};
  std::atomic<bool> accepting{true};
  std::thread th;
  std::unique_ptr<test::ScopedEnv> dev, origin;

  Target() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      for (;;) {
        if (!accepting) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          ++accepted;
          ::close(c);
        }
      }
    });
    th.detach();
    std::string o = "http://127.0.0.1:" + std::to_string(port);
    dev = std::make_unique<test::ScopedEnv>("ZANFO_EDITOR", "dev");
    origin = std::make_unique<test::ScopedEnv>("ZANFO_EDITOR_DEV_ORIGIN", o);
    (void)rete::EDITOR_URL();
  }
};

Target& target() {
  static Target* t = new Target;
  return *t;
}

void wait_idle() {
  ASSERT_TRUE(test::eventually([] { return !rete::CONNECTIVITY_CHECK_RUNNING.load(); }));
}

void reset_state(std::optional<rete::Connectivity> c) {
  std::lock_guard l(rete::CONNECTIVITY.mu);
  rete::CONNECTIVITY.value = c;
}

TEST(Connectivity, HostAndPortOfAddresses) {
  using HP = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(rete::url_host_port("https://editor.example/editor?x"), (HP{{"editor.example", "443"}}));
  EXPECT_EQ(rete::url_host_port("http://127.0.0.1:43117/editor"), (HP{{"127.0.0.1", "43117"}}));
  EXPECT_EQ(rete::url_host_port("http://[::1]:8080/"), (HP{{"::1", "8080"}}));
  EXPECT_EQ(rete::url_host_port("zanfo"), std::nullopt);
}

TEST(Connectivity, JsonAndPushScript) {
  std::string out;
  rete::connectivity_json(false, false, out);
  EXPECT_EQ(out, R"({"online":false,"source":"system"})");
  EXPECT_EQ(rete::connectivity_push_script({true, true}),
            R"(window.__zanfoConnectivity && window.__zanfoConnectivity({"online":true,"source":"probe"});)");
}

TEST(Connectivity, ProbeOutcomes) {
  auto& t = target();
  EXPECT_EQ(rete::EDITOR_URL(), "http://127.0.0.1:" + std::to_string(t.port) + "/editor?shell=zanfo-desktop&v=110");
  EXPECT_TRUE(rete::is_editor_reachable()) << "a listening port";
  {
    std::lock_guard l(rete::LAST_PROBE.mu);
    EXPECT_TRUE(rete::LAST_PROBE.at.has_value());
  }
  {
    test::ScopedEnv off("ZANFO_OFFLINE_TEST", "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rete::is_editor_reachable());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "no network at all";
  }

  // A full accept queue drops the connection attempts: the probe gives up
  // after its 2 s.
  t.accepting = false;
  std::this_thread::sleep_for(30ms);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(t.port));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  bool reachable = rete::is_editor_reachable();
  auto took = std::chrono::steady_clock::now() - start;
  for (int c : fillers) ::close(c);
  t.accepting = true;
  std::this_thread::sleep_for(100ms);  // the queued filler is accepted now, not in the next test
  EXPECT_FALSE(reachable);
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 2300ms);
}

TEST(Connectivity, OneCheckAtATimeAndOnlyUnreachableWindowsReturn) {
  auto& t = target();
  platform::HeadlessApplication app;
  const std::string editor = rete::EDITOR_URL();
  ASSERT_TRUE(app.create_window({.label = "editor-1", .url = rete::UNREACHABLE_PAGE}));
  ASSERT_TRUE(app.create_window({.label = "editor-2", .url = "zanfo://localhost/avvio"}));
  ASSERT_TRUE(app.create_window({.label = "editor-3", .url = editor}));
  ASSERT_TRUE(app.create_window({.label = "about", .url = rete::UNREACHABLE_PAGE}));

  // Offline first (the switch), then two checks at once run one probe.
  reset_state(std::nullopt);
  {
    test::ScopedEnv off("ZANFO_OFFLINE_TEST", "1");
    rete::connectivity_update(app);
  }
  EXPECT_EQ(rete::connectivity_snapshot()->probed, false);
  for (const char* l : {"editor-1", "editor-2", "editor-3"})
    EXPECT_EQ(app.window(l)->evaluated().back(),
              R"(window.__zanfoConnectivity && window.__zanfoConnectivity({"online":false,"source":"system"});)");
  EXPECT_TRUE(app.window("about")->evaluated().empty());
  EXPECT_TRUE(app.window("editor-1")->navigations().empty()) << "going offline navigates nobody";

  int before = t.accepted.load();
  rete::spawn_connectivity_check(app);
  rete::spawn_connectivity_check(app);
  wait_idle();
  ASSERT_TRUE(test::eventually([&] { return app.window("editor-1")->url() == editor; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.accepted.load() - before, 1) << "one probe for two checks";
  EXPECT_EQ(app.window("editor-2")->url(), "zanfo://localhost/avvio");
  EXPECT_EQ(app.window("editor-3")->navigations().size(), 0u);
  EXPECT_EQ(app.window("about")->url(), rete::UNREACHABLE_PAGE);
  EXPECT_EQ(app.window("editor-2")->evaluated().back(),
            R"(window.__zanfoConnectivity && window.__zanfoConnectivity({"online":true,"source":"probe"});)");

  // The same state again is silent.
  app.window("editor-2")->clear_evaluated();
  rete::connectivity_update(app);
  EXPECT_TRUE(app.window("editor-2")->evaluated().empty());

  // The watchdog checks only while offline.
  reset_state(std::nullopt);
  rete::watchdog_tick(app);
  EXPECT_FALSE(rete::CONNECTIVITY_CHECK_RUNNING.load()) << "unknown: no check";
  reset_state(rete::Connectivity{true, true});
  rete::watchdog_tick(app);
  EXPECT_FALSE(rete::CONNECTIVITY_CHECK_RUNNING.load());
  reset_state(rete::Connectivity{false, true});
  before = t.accepted.load();
  rete::watchdog_tick(app);
  wait_idle();
  EXPECT_TRUE(test::eventually([&] { return t.accepted.load() > before; }));
  std::this_thread::sleep_for(100ms);
}

TEST(Connectivity, StartPageWithoutOfflineCopyFollowsTheProbe) {
  target();
  platform::HeadlessApplication app;
  ASSERT_TRUE(app.create_window({.label = "editor-1", .url = "zanfo://localhost/avvio"}));
  rete::choose_start_page(app, "editor-1");
  EXPECT_EQ(app.window("editor-1")->url(), rete::EDITOR_URL());
  {
    test::ScopedEnv off("ZANFO_OFFLINE_TEST", "");
    rete::choose_start_page(app, "editor-1");
  }
  EXPECT_EQ(app.window("editor-1")->url(), rete::UNREACHABLE_PAGE);
  auto retried = rete::retry_editor(app, "editor-1");
  ASSERT_TRUE(retried);
  EXPECT_TRUE(*retried);
  EXPECT_EQ(app.window("editor-1")->url(), rete::EDITOR_URL());
  EXPECT_FALSE(rete::retry_editor(app, "gone"));

  // With the editor page in the offline copy the window goes to the editor at
  // once, network or not, and the state is measured in the background.
  test::TempDir dir;
  auto cache = editor_cache::make_editor_cache(dir.path(), rete::EDITOR_URL(), nullptr);
  ASSERT_TRUE(cache);
  editor_cache::store_cache_entry(*cache, editor_cache::page_cache_key(*cache), {{}, "<html>", 200});
  ASSERT_TRUE(editor_cache::EDITOR_CACHE.set(std::move(*cache)));
  test::ScopedEnv off("ZANFO_OFFLINE_TEST", "");
  app.window("editor-1")->navigate("zanfo://localhost/avvio");
  reset_state(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  rete::choose_start_page(app, "editor-1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(app.window("editor-1")->url(), rete::EDITOR_URL());
  ASSERT_TRUE(test::eventually([] { return rete::connectivity_snapshot().has_value(); }));
  EXPECT_FALSE(rete::connectivity_snapshot()->online);
  std::this_thread::sleep_for(100ms);  // the check's push ends before the app goes
}

}  // namespace
