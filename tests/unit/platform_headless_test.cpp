/*
 * Runs the headless application's command dispatch, window and exit events and main loop, then the
 * helpers that carry work and replies between threads. The test's thread acts as the main thread:
 * posted work runs only while it is inside pump(), pump_until() or run(), so a test whose other
 * thread waits on the loop must pump before it joins. Failed waits are told apart by their NoReply
 * reason. Exit signals and a process that cannot start threads are covered as well, the latter in
 * a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::platform;

namespace {
// An empty result admits the command and a string refuses it with that text. Only "secret" is
// refused, so a test can see the check and the handler apart.
void admit_all(Application& app) {
  app.set_access_check([](std::string_view key, std::string_view, std::string_view) -> std::optional<std::string> {
    if (key == "secret") return std::string("Command secret not allowed by ACL");
    return std::nullopt;
  });
}
}  // namespace

TEST(ExitSignals, ASignalBeforeTheLoopIsKeptForIt) {
  // Has to come before raise(): the default action of SIGTERM and SIGINT would end the test
  // process.
  platform::keep_early_exit_signals();
  EXPECT_FALSE(platform::take_early_exit_signal());
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(std::raise(sig), 0);  // the process goes on
    EXPECT_TRUE(platform::take_early_exit_signal()) << sig;
    // Taking the signal also clears it, so one signal asks for one exit.
    EXPECT_FALSE(platform::take_early_exit_signal());
  }
  // Signal handling belongs to the whole process, so the default is put back for the tests that
  // follow.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

TEST(Headless, CommandsGoThroughTheCheckThenTheHandler) {
  HeadlessApplication app;
  admit_all(app);
  std::string seen;
  // Returning true means the command was taken, even if its reply comes later; false turns into
  // the "not found" error.
  app.set_command_handler([&](const CommandRequest& req, const Responder& r) {
    if (req.name == "echo") {
      seen = req.window_label + " " + req.page_url;
      r.resolve(req.args);
      return true;
    }
    if (req.name == "later") {
      // The copied responder outlives the handler's return. The length 3 is given because the
      // bytes hold a zero, where a plain C string would stop.
      platform::spawn_detached([r] { r.resolve_bytes(std::string("\xFF\x00\x01", 3)); });
      return true;
    }
    if (req.name == "dropped") return true;  // answered by nobody
    return false;
  });
  auto ok = app.call_command("editor-1", "zanfo://localhost/avvio", "echo", {{"a", 1}});
  EXPECT_EQ(ok.kind, CommandResult::Kind::Value);
  EXPECT_EQ(ok.value, Json({{"a", 1}}));
  EXPECT_EQ(seen, "editor-1 zanfo://localhost/avvio");

  auto bytes = app.call_command("editor-1", "u", "later");
  EXPECT_EQ(bytes.kind, CommandResult::Kind::Bytes);
  EXPECT_EQ(bytes.bytes, std::string("\xFF\x00\x01", 3));

  // The handler does not know "secret" and would give "not found", so the ACL text shows that the
  // check ran first.
  EXPECT_EQ(app.call_command("editor-1", "u", "secret").error, "Command secret not allowed by ACL");
  EXPECT_EQ(app.call_command("editor-1", "u", "nope").error, "Command nope not found");
  // The last responder goes away unused, which must end the call with an error instead of leaving
  // it waiting.
  EXPECT_TRUE(app.call_command("editor-1", "u", "dropped").is_error());
}

TEST(Headless, WithoutAnAccessCheckEveryCallIsRefused) {
  HeadlessApplication app;
  app.set_command_handler([](const CommandRequest&, const Responder& r) {
    r.resolve(nullptr);
    return true;
  });
  EXPECT_EQ(app.call_command("editor-1", "u", "x").error, "Command x not allowed by ACL");
}

TEST(Headless, ExitAndCloseSemantics) {
  HeadlessApplication app;
  std::vector<std::string> log;
  bool keep = true;
  app.set_run_event_handler([&](RunEvent& ev) {
    if (ev.kind == RunEventKind::ExitRequested) {
      // The code is empty when the request comes from the last window going away, and set when
      // exit() was called.
      log.push_back(ev.code ? "exit-requested " + std::to_string(*ev.code) : "exit-requested none");
      ev.prevent_exit = keep;
    }
    if (ev.kind == RunEventKind::Exit) log.push_back("exit");
  });
  app.set_window_event_handler([&](WindowEvent& ev) {
    if (ev.kind == WindowEventKind::CloseRequested) {
      log.push_back("close " + ev.label);
      ev.prevent_close = ev.label == "guarded";
    }
    if (ev.kind == WindowEventKind::Destroyed) log.push_back("destroyed " + ev.label);
  });
  auto a = app.create_window({.label = "guarded", .title = "A"});
  ASSERT_TRUE(a);
  ASSERT_FALSE(app.create_window({.label = "guarded"})) << "labels are unique";
  (*a)->close();
  app.pump();
  // The close was prevented for this label, so the window is still there. destroy() below does not
  // ask: the log has no second "close guarded".
  EXPECT_TRUE(app.get_window("guarded"));
  (*a)->destroy();
  app.pump();
  EXPECT_FALSE(app.get_window("guarded"));
  EXPECT_FALSE(app.exit_requested()) << "the program kept running";
  keep = false;
  app.exit(3);
  app.pump();
  EXPECT_EQ(app.exit_code(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"close guarded", "destroyed guarded", "exit-requested none",
                                           "exit-requested 3", "exit"}));
}

TEST(Headless, RunLoopTakesPostsFromOtherThreadsAndReturnsTheCode) {
  HeadlessApplication app;
  int ran = 0;
  std::thread t;
  auto code = app.run([&]() -> std::expected<void, std::string> {
    // Both posts come from one thread and run in order, so `ran` is already 1 when the second ends
    // the loop with 7.
    t = std::thread([&] {
      app.post([&] { ++ran; });
      app.post([&] { app.exit(7); });
    });
    return {};
  });
  t.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(ran, 1);
  auto failed = HeadlessApplication().run([]() -> std::expected<void, std::string> { return std::unexpected("boom"); });
  EXPECT_EQ(failed.error(), "boom");
}

TEST(Headless, CreateWindowFromAnotherThreadWaitsForTheMainThread) {
  HeadlessApplication app;
  std::shared_ptr<Window> made;
  std::thread t([&] { made = *app.create_window({.label = "w", .inner_size = LogicalSize{100, 50}}); });
  // The other thread is blocked in create_window() until this loop turns; joining it first would
  // hang.
  ASSERT_TRUE(app.pump_until([&] { return app.get_window("w") != nullptr; }, std::chrono::seconds(5)));
  t.join();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->inner_size(), (PhysicalSize{100, 50}));
  // The frame adds to the outer measures only: position 10,20 puts the content at 10+1, 20+30, and
  // the 100x50 content becomes 102x81 outside.
  app.window("w")->set_frame(1, 30, 1, 1);
  made->set_position({10, 20});
  EXPECT_EQ(made->outer_position(), (PhysicalPosition{10, 20}));
  EXPECT_EQ(made->inner_position(), (PhysicalPosition{11, 50}));
  EXPECT_EQ(made->outer_size(), (PhysicalSize{102, 81}));
}

TEST(MainThread, OnMainAnswersFromTheLoopThread) {
  HeadlessApplication app;
  EXPECT_EQ(on_main<int>(app, [] { return 1; }).value(), 1) << "on the main thread it runs at once";
  // Starts as a failure, so the test cannot pass on a value that was never written.
  std::expected<std::thread::id, NoReply> where = std::unexpected(NoReply::NotPosted);
  std::atomic<bool> done = false;
  std::thread t([&] {
    where = on_main<std::thread::id>(app, [] { return std::this_thread::get_id(); });
    done = true;
  });
  ASSERT_TRUE(app.pump_until([&] { return done.load(); }, std::chrono::seconds(5)));
  t.join();
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, std::this_thread::get_id());
}

TEST(MainThread, AWaitWithoutAnAnswerSaysWhy) {
  std::vector<std::function<void()>> held;
  struct Case {
    const char* name;
    MainPost post;
    NoReply why;
  };
  const Case cases[] = {
      {"the loop refuses the job", [](std::function<void()>) { return false; }, NoReply::NotPosted},
      {"the loop drops the job unrun", [](std::function<void()>) { return true; }, NoReply::Dropped},
      {"the job waits past the limit",
       [&](std::function<void()> job) {
         // Keeping the job alive is what makes this a timeout: destroying it unrun would give
         // Dropped, as in the case before.
         held.push_back(std::move(job));
         return true;
       },
       NoReply::TimedOut},
  };
  for (const auto& c : cases) {
    auto r = run_on_main<int>(c.post, false, [] { return 1; }, std::chrono::milliseconds(20));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.why) << c.name;
  }
  ASSERT_EQ(held.size(), 1u);
  held.front()();  // an answer after the wait gave up goes nowhere
}

TEST(MainThread, TheFirstReplyCountsAndNoneLeftReadsDropped) {
  auto [reply, wait] = make_reply<int>();
  auto copy = reply;
  copy(1);
  reply(2);
  EXPECT_EQ(wait.get().value(), 1);

  auto [lost, never] = make_reply<int>();
  { auto gone = std::move(lost); }
  EXPECT_EQ(never.get().error(), NoReply::Dropped);
}

TEST(SpawnDetached, WithoutAThreadItSaysSoAndDropsTheWork) {
  // A value is the exit code of the child, seen in the parent. Without one this is the child,
  // where no thread can be started.
  auto child = test::starved_of_threads();
  if (child) {
    EXPECT_EQ(*child, test::STARVED_CHILD_PASSED);
    return;
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  bool started = platform::spawn_detached([ran] { *ran = true; });
  // Gives work that was started by mistake the time to show itself in the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::_Exit(!started && !*ran ? test::STARVED_CHILD_PASSED : 1);
}
