#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "editor_cache/store.h"
#include "platform/headless/headless.h"
#include "platform/runtime.h"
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
  std::atomic<bool> idle{false};  // the acceptor saw `accepting` off and waits
  std::unique_ptr<test::ScopedEnv> dev, origin;

  // Stops the acceptor: connections stay in the listen queue from then on.
  void pause() {
    accepting = false;
    ASSERT_TRUE(test::eventually([this] { return idle.load(); }));
  }
  void resume() {
    idle = false;
    accepting = true;
  }
  // With the acceptor paused: whether a connection waits in the queue.
  bool queued() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // With the acceptor paused: takes every queued connection, counted.
  int drain() {
    int n = 0;
    while (queued()) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }
  // The connections made so far: accepted, and queued while paused.
  int connections() { return accepted.load() + drain(); }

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
    platform::spawn_detached([this] {
      for (;;) {
        if (!accepting) {
          idle = true;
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
    t.pause();
    // The first probe's connection may still wait for the acceptor.
    t.drain();
    EXPECT_FALSE(rete::is_editor_reachable());
    // A connection to loopback is in the queue before its connect returns.
    EXPECT_FALSE(t.queued()) << "no network at all";
    t.resume();
  }

  // A full accept queue drops the connection attempts: the probe gives up
  // after its 2 s.
  t.pause();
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
  // A backlog of 0 holds one connection: with it queued, the queue is full.
  ASSERT_TRUE(test::eventually([&] { return t.queued(); }));
  auto start = std::chrono::steady_clock::now();
  bool reachable = rete::is_editor_reachable();
  auto took = std::chrono::steady_clock::now() - start;
  for (int c : fillers) ::close(c);
  t.drain();
  t.resume();
  EXPECT_FALSE(reachable);
  // Its deadline, not the kernel's own connect timeout of minutes.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 60s);
}

TEST(Connectivity, OneCheckAtATimeAndOnlyUnreachableWindowsReturn) {
  auto& t = target();
  // Checks run on detached threads, which may still read the windows as the
  // test ends: the application outlives them.
  auto& app = *new platform::HeadlessApplication;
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

  // Asks while a check runs start none; the check itself probes once.
  t.pause();
  int before = t.connections();
  rete::CONNECTIVITY_CHECK_RUNNING = true;
  rete::spawn_connectivity_check(app);
  rete::spawn_connectivity_check(app);
  rete::CONNECTIVITY_CHECK_RUNNING = false;
  rete::spawn_connectivity_check(app);
  wait_idle();
  ASSERT_TRUE(test::eventually([&] { return app.window("editor-1")->url() == editor; }));
  EXPECT_EQ(t.connections() - before, 1) << "one probe for two checks";
  t.resume();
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
  for (const char* l : {"editor-1", "editor-2", "editor-3"}) app.window(l)->clear_evaluated();
  rete::watchdog_tick(app);
  wait_idle();
  EXPECT_TRUE(test::eventually([&] { return t.accepted.load() > before; }));
  // The check's last writes: its push to the editor windows.
  EXPECT_TRUE(test::eventually([&] { return !app.window("editor-3")->evaluated().empty(); }));
}

TEST(Connectivity, StartPageWithoutOfflineCopyFollowsTheProbe) {
  auto& t = target();
  auto& app = *new platform::HeadlessApplication;  // outlives the check's thread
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
  // The probe is held by a full accept queue until its 2 s deadline.
  t.pause();
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(t.port));
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(test::eventually([&] { return t.queued(); }));
  app.window("editor-1")->navigate("zanfo://localhost/avvio");
  app.window("editor-1")->clear_evaluated();
  reset_state(std::nullopt);
  rete::choose_start_page(app, "editor-1");
  EXPECT_TRUE(rete::CONNECTIVITY_CHECK_RUNNING.load()) << "the measurement goes on after the window moved";
  EXPECT_FALSE(rete::connectivity_snapshot().has_value());
  EXPECT_EQ(app.window("editor-1")->url(), rete::EDITOR_URL());
  ASSERT_TRUE(test::eventually([] { return rete::connectivity_snapshot().has_value(); }));
  EXPECT_FALSE(rete::connectivity_snapshot()->online);
  // The check's last write: its push to the window.
  EXPECT_TRUE(test::eventually([&] { return !app.window("editor-1")->evaluated().empty(); }));
  ::close(filler);
  t.drain();
  t.resume();
}

}  // namespace
