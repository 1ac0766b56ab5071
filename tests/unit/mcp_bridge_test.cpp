/*
 * Drives the bridge that turns MCP tool calls into operations of an editor page, inside a headless
 * application where the test thread plays both the event loop and the page. A call runs on a
 * worker thread, passes a readiness wait and a fair lock, and has a script evaluated in the
 * window. The test pumps the application until that script shows up, takes the call id out of it,
 * answers with page commands and then collects the outcome. Calls meet the page through the shared
 * editor state and the map of pending calls. The last tests exercise the lock, the script texts
 * and the live routing without the fixture.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "mcp/bridge.h"
#include "mcp/bridge_commands.h"
#include "mcp/run_mode.h"
#include "platform/headless/headless.h"
#include "support/test_env.h"
#include "util/assets.h"

using namespace std::chrono_literals;
using namespace zanfo;
using mcp::bridge::EditorCall;
using mcp::bridge::EditorState;
using platform::CommandResult;

namespace {

namespace fs = std::filesystem;

// An input as a tool call registers it: the file opened for reading.
mcp::InputFile opened(const fs::path& file) {
  // Callers write the file before this runs, since it is opened right away. The descriptor sits in
  // a shared pointer, so copies of the InputFile refer to the same open file, while two calls to
  // this function give two descriptors with separate read positions.
  return {file, std::make_shared<util::Fd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC))};
}

// Serves as the window's address and as the page address sent along with commands. The page load
// cases keep this origin and vary the path, because the path is what decides whether a load counts
// as the editor.
constexpr const char* ADDRESS = "http://127.0.0.1:9/editor?shell=zanfo-mcp&v=110";
constexpr const char* UA = "TestAgent/1.0";

using CallOutcome = std::expected<mcp::bridge::EditorCallResult, mcp::EditorError>;

// Gives each test a fresh application, bridge and hidden editor window. Tests that expect a call
// to wait must go through start() and finish(): editor_call refuses to run on the thread that
// pumps the application.
class BridgeTest : public ::testing::Test {
 protected:
  test::TempHome home;
  platform::HeadlessApplication app;
  std::shared_ptr<mcp::bridge::Bridge> bridge;

  void SetUp() override {
    bridge = mcp::manage_bridge(app);
    // Short limits let the failure tests end quickly, and tests that need a longer wait raise them
    // before they start a call. The error texts do not follow these values: they still say 2
    // minutes and 30 minutes when the limits here are 300ms and 100ms.
    bridge->timeouts = {.editor_ready = 300ms, .operation = 3s, .tools_list = 300ms};
    // The check receives three strings and returns nullopt for whatever it gets, so no command of
    // a test is turned away before it reaches the handler below.
    app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
    app.set_command_handler([this](const platform::CommandRequest& req, const platform::Responder& r) {
      return mcp::mcp_invoke_handler(app, req, r);
    });
    // Comes last because the capture carries the bridge and the window should find its command
    // handler in place. An ASSERT that fails in SetUp also keeps the test body from running.
    auto r = mcp::setup_mcp_window(capture(), app);
    ASSERT_TRUE(r) << r.error();
  }

  // Reads the bridge member, so it can be used only once SetUp has assigned it.
  mcp::McpSetupCapture capture(std::string address = ADDRESS) { return {address, UA, {}, bridge}; }

  std::shared_ptr<platform::HeadlessWindow> win() { return app.window("mcp-editor"); }

  // Plays the page invoking a command with JSON arguments, and hands back the answer the page
  // would get.
  CommandResult page(const std::string& name, Json args) {
    return app.call_command("mcp-editor", ADDRESS, name, std::move(args));
  }
  // Output files travel as a raw body, so the call id and the output's name go in headers instead
  // of JSON arguments.
  CommandResult write_output(std::map<std::string, std::string> headers, std::string body) {
    return app.call_command_raw("mcp-editor", ADDRESS, "mcp_write_output", std::move(body), std::move(headers));
  }

  // Loads the page first and reports ready second, the order a real page keeps: coming from a page
  // that left the editor, the load sets the state to Loading and the report then makes it ready.
  // An ASSERT failing in here returns from this helper only, not from the test that called it.
  void make_ready(std::vector<std::string> ops, std::string version = "2.1") {
    app.load_page("mcp-editor", ADDRESS);
    auto r = page("mcp_ready", {{"info", {{"version", version}, {"protocol", 1}, {"operations", ops}}}});
    ASSERT_FALSE(r.is_error()) << r.error;
  }

  // The call is copied into the task, so the caller's temporary may go away. A future from
  // std::async waits in its destructor, which means a test that leaves early still stays until the
  // call has ended, at the latest by its own timeouts.
  std::future<CallOutcome> start(EditorCall call) {
    return std::async(std::launch::async, [this, call] { return mcp::bridge::editor_call(app, *bridge, call); });
  }

  // Scripts evaluated in mcp-editor that contain `part`.
  std::vector<std::string> scripts_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& s : win()->evaluated())
      if (s.find(part) != std::string::npos) out.push_back(s);
    return out;
  }
  // The count n covers the scripts recorded so far in the test, not new ones. A test that has
  // already seen one call script therefore waits for 2 to catch the next.
  bool wait_scripts(std::string_view part, std::size_t n = 1) {
    return app.pump_until([&] { return scripts_with(part).size() >= n; }, test::HANG);
  }
  // Pumping is what lets the call make progress, because its scripts are evaluated on this thread;
  // a bare get() would block the very thread the call depends on. The future is used up here, so
  // finish() works once per call.
  CallOutcome finish(std::future<CallOutcome>& f) {
    EXPECT_TRUE(app.pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }, test::HANG));
    return f.get();
  }
  // Waits until n calls wait behind the running one.
  bool queued_calls(std::size_t n) {
    return app.pump_until([&] { return bridge->operation_lock.waiting() >= n; }, test::HANG);
  }
  // The id of the n-th call script.
  std::uint64_t call_id(std::size_t n = 0) {
    // Counts from zero, unlike wait_scripts: call_id(1) belongs to the script that
    // wait_scripts(..., 2) waits for. at() throws if there is no such script.
    auto s = scripts_with("__zanfoMcpCall(").at(n);
    // The last parenthesis is the one that opens the argument list, provided the arguments contain
    // none themselves. In "window.__zanfoMcpCall(1, \"merge\", ...);" the text after it starts
    // with "1,", and stoull stops at the comma and returns 1.
    auto open = s.rfind('(');
    return std::stoull(s.substr(open + 1));
  }
};

TEST_F(BridgeTest, SetupCreatesTheHiddenEditorWindow) {
  auto w = win();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "Zanfo MCP");
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(w->url(), ADDRESS);
  EXPECT_EQ(w->options().user_agent, UA);
  ASSERT_EQ(w->options().init_scripts.size(), 1u);
  EXPECT_EQ(w->options().init_scripts[0], assets::asset("scripts/bridge_host.js"));
  EXPECT_FALSE(w->options().intercept);
  EXPECT_EQ(app.activation_policy(), platform::ActivationPolicy::Accessory);
  // No load has been reported yet, so Loading is also the state the bridge starts in.
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::Loading);
}

TEST(BridgeSetup, RefusesABadAddressAndAFailedWindow) {
  platform::HeadlessApplication app;
  auto b = mcp::manage_bridge(app);
  // The address is tried before window creation is made to fail, so this error can only come from
  // the address check. The second attempt uses a good address and must pass on the window's own
  // error text unchanged.
  auto bad = mcp::setup_mcp_window({"not a url", UA, {}, b}, app);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "url editor non valido");
  app.fail_window_creation("no toolkit");
  auto failed = mcp::setup_mcp_window({ADDRESS, UA, {}, b}, app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no toolkit");
}

// The path decides, as a case-sensitive prefix: "/editorial" counts as the editor because it
// begins with "/editor", while "/Editor" does not. A "/editor" inside the query of "/login" is
// ignored, and an address without a path is not the editor.
TEST_F(BridgeTest, PageLoadTable) {
  struct Case {
    std::string url;
    bool editor;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/editor?x=1", true},  {"http://127.0.0.1:9/editor/abc", true},
      {"http://127.0.0.1:9/editorial", true},   {"http://127.0.0.1:9/editor#top", true},
      {"http://127.0.0.1:9/Editor", false},     {"http://127.0.0.1:9/login?next=/editor", false},
      {"http://127.0.0.1:9", false},            {"about:blank", false},
  };
  for (const auto& c : cases) {
    // Puts back what the previous case may have changed, so the checks show the effect of this
    // load alone. Without clearing the scripts, the comparison with a list of exactly one would
    // fail from the second case on.
    bridge->editor_state.set(EditorState::loading());
    bridge->page_loaded = false;
    win()->clear_evaluated();
    app.load_page("mcp-editor", c.url);
    auto s = bridge->editor_state.current().value;
    if (c.editor) {
      EXPECT_EQ(s.kind, EditorState::Kind::Loading) << c.url;
      EXPECT_TRUE(bridge->page_loaded) << c.url;
    } else {
      EXPECT_EQ(s.kind, EditorState::Kind::LeftEditor) << c.url;
      // The state keeps the full address, because the error for a call made now quotes it.
      EXPECT_EQ(s.address, c.url);
      EXPECT_FALSE(bridge->page_loaded) << c.url;
    }
    // Every finished load evaluates the host script again.
    EXPECT_EQ(win()->evaluated(), std::vector<std::string>{std::string(mcp::bridge::mcp_bridge_host_script())}) << c.url;
  }
}

TEST_F(BridgeTest, LoadsThatCommitNothingAreNotLoadedEditors) {
  // A failed load (on the editor's address or any other) and a finished load
  // without an address: the editor did not load, and the page went nowhere.
  struct Case {
    std::string url;
    bool failed;
  };
  const Case cases[] = {{ADDRESS, true}, {"http://127.0.0.1:9/login", true}, {"", false}, {"", true}};
  for (const auto& c : cases) {
    bridge->editor_state.set(EditorState::loading());
    win()->clear_evaluated();
    // The started phase is raised first, as in a real load, and only what follows it decides the
    // outcome.
    app.raise_page_load("mcp-editor", c.url, platform::PageLoadPhase::Started);
    if (c.failed)
      app.fail_page_load("mcp-editor", c.url);
    else
      app.raise_page_load("mcp-editor", c.url, platform::PageLoadPhase::Finished);
    auto s = bridge->editor_state.current().value;
    EXPECT_EQ(s.kind, EditorState::Kind::Loading) << c.url;
    // The kind stays Loading and only this flag tells a failed load from one still under way. A
    // waiting call goes by it when it decides to load the page again.
    EXPECT_TRUE(s.load_failed) << c.url;
    // This flag picks the error when the readiness wait runs out: false gives UNAVAILABLE with the
    // "did not load" text, true gives UNSUPPORTED with the text about sign-in and version.
    EXPECT_FALSE(bridge->page_loaded) << c.url;
    EXPECT_TRUE(win()->evaluated().empty()) << c.url;
  }
  // A call then ends with the "did not load" text, never with "went to".
  auto f = start({.operation = "info"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message,
            "The Zanfo editor did not load within 2 minutes. The first start needs an internet connection.");
  // A failed load leaves a page that left the editor as it was.
  app.load_page("mcp-editor", "http://127.0.0.1:9/login");
  // The failed load is for the editor's own address, yet the state must stay LeftEditor: nothing
  // was committed, so the page is still at the login address.
  app.fail_page_load("mcp-editor", ADDRESS);
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::LeftEditor);
}

TEST_F(BridgeTest, ACallLoadsAFailedPageAgainUntilItLoads) {
  // The readiness limit must outlast two reloads, which the fixture's 300ms would leave little
  // room for.
  bridge->timeouts.editor_ready = 5s;
  bridge->timeouts.reload_every = 50ms;
  app.fail_page_load("mcp-editor", ADDRESS);
  EXPECT_TRUE(win()->navigations().empty());  // nothing loads it again while no call waits
  // Taken before the call starts. The first reload comes at once and the second at least 50ms
  // after it, so the time measured from here cannot be shorter than 50ms if the pause is kept.
  auto t0 = std::chrono::steady_clock::now();
  auto f = start({.operation = "info"});
  // Loaded again at once, and again after each failure, no sooner than the retry time.
  ASSERT_TRUE(app.pump_until([&] { return win()->navigations().size() == 1; }, test::HANG));
  EXPECT_EQ(win()->navigations()[0], ADDRESS);
  app.fail_page_load("mcp-editor", ADDRESS);
  ASSERT_TRUE(app.pump_until([&] { return win()->navigations().size() == 2; }, test::HANG));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  // This time it loads: the call runs.
  make_ready({"info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  page("mcp_reply", {{"call", call_id()}, {"ok", true}, {"result", 7}});
  auto r = finish(f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, 7);
  // Still two: a load that succeeds ends the retries.
  EXPECT_EQ(win()->navigations().size(), 2u);
}

TEST_F(BridgeTest, AnEndedWebProcessFailsTheCallItBeganAndSendsTheOthersToTheNextPage) {
  // Whether the page had begun on a call decides its fate when the web process ends. A call with a
  // progress report fails, since running it twice could repeat its work; one without is sent once
  // more.
  bridge->timeouts.editor_ready = 5s;
  make_ready({"info"});
  auto running = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  // The page began on it.
  page("mcp_progress", {{"call", call_id(0)}, {"done", 1}, {"total", nullptr}, {"message", nullptr}});
  // Started only after the first call holds the lock, so this one waits in the queue with no
  // script sent. queued_calls(1) confirms that before the process is made to end.
  auto queued = start({.operation = "info"});
  ASSERT_TRUE(queued_calls(1));
  platform::WindowEvent ev{.kind = platform::WindowEventKind::WebProcessEnded, .label = "mcp-editor"};
  app.raise_window_event(ev);
  auto r = finish(running);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message,
            "The Zanfo editor page stopped unexpectedly and is being loaded again. Try the call again.");
  // The bridge loads the editor again on its own here, without a waiting call to ask for it, and
  // drops the ready state so that calls wait for the new page's report.
  EXPECT_EQ(win()->navigations(), std::vector<std::string>{ADDRESS});
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::Loading);
  EXPECT_FALSE(bridge->page_loaded);
  // The queued call never reached the page that ended: it waits for the new
  // page and runs there.
  std::this_thread::sleep_for(50ms);
  // The pause before this check gives the queued call time to be sent too early, if it were going
  // to be.
  EXPECT_EQ(scripts_with("__zanfoMcpCall(").size(), 1u);
  make_ready({"info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 2));
  page("mcp_reply", {{"call", call_id(1)}, {"ok", true}, {"result", "again"}});
  r = finish(queued);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, "again");

  // A call whose page ended before it began on it is sent once more, to the
  // next page; the second time it fails.
  auto resent = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 3));
  app.raise_window_event(ev);
  make_ready({"info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 4));
  // The third script was lost with its page. The reply takes its id from the fourth, the one sent
  // to the new page.
  page("mcp_reply", {{"call", call_id(3)}, {"ok", true}, {"result", 4}});
  r = finish(resent);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, 4);
  // The same course with the process ending twice: script five is lost, script six is the one
  // resend allowed, and the second end fails the call instead of producing a seventh.
  auto twice = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 5));
  app.raise_window_event(ev);
  make_ready({"info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 6));
  app.raise_window_event(ev);
  r = finish(twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
}

TEST_F(BridgeTest, StartedLoadsAndOtherWindowsChangeNothing) {
  // A started load only says where the page is heading, so the login address must not yet count as
  // having left the editor. The next load does finish there, but in a window with another label.
  app.raise_page_load("mcp-editor", "http://127.0.0.1:9/login", platform::PageLoadPhase::Started);
  app.raise_page_load("other", "http://127.0.0.1:9/login", platform::PageLoadPhase::Finished);
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::Loading);
  EXPECT_TRUE(win()->evaluated().empty());
}

TEST_F(BridgeTest, LeavingAndComingBackNeedsANewReadyReport) {
  make_ready({"info"});
  app.load_page("mcp-editor", "http://127.0.0.1:9/login");
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::LeftEditor);
  // Coming back gives Loading and not the old ready state: leaving the editor discards the earlier
  // report. Reloading the editor without leaving it keeps that report, as the next test shows.
  app.load_page("mcp-editor", ADDRESS);
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::Loading);
  page("mcp_ready", {{"info", {{"operations", {"info"}}}}});
  EXPECT_TRUE(bridge->editor_state.current().value.is_ready());
}

TEST_F(BridgeTest, AReadyEditorThatReloadsStaysReady) {
  make_ready({"info", "merge"}, "3.0");
  app.load_page("mcp-editor", ADDRESS);
  auto s = bridge->editor_state.current().value;
  ASSERT_TRUE(s.is_ready());
  EXPECT_EQ(s.ready.version, "3.0");
  EXPECT_EQ(s.ready.operations, (std::vector<std::string>{"info", "merge"}));
}

TEST_F(BridgeTest, ReadyReports) {
  // A malformed record makes the editor ready with nothing.
  for (Json info : {Json("x"), Json(42), Json{{"operations", {1, 2}}}, Json{{"version", nullptr}}}) {
    auto r = page("mcp_ready", {{"info", info}});
    ASSERT_FALSE(r.is_error()) << r.error;
    EXPECT_TRUE(r.value.is_null());
    auto s = bridge->editor_state.current().value;
    ASSERT_TRUE(s.is_ready()) << info.dump();
    // One bad field discards the whole record, and the defaults take its place: an empty version,
    // protocol 1 and no operations. The page still gets a plain null answer, not an error.
    EXPECT_EQ(s.ready.version, "");
    EXPECT_EQ(s.ready.protocol, 1u);
    EXPECT_TRUE(s.ready.operations.empty());
  }
  page("mcp_ready", {{"info", {{"version", "2"}, {"protocol", 0}, {"entityTypes", {"iban"}}}}});
  auto s = bridge->editor_state.current().value;
  // Protocol 0 is read as 1, the lowest value in use, while 7 below is kept as sent.
  EXPECT_EQ(s.ready.protocol, 1u);
  EXPECT_EQ(s.ready.entityTypes, std::vector<std::string>{"iban"});
  page("mcp_ready", {{"info", {{"protocol", 7}}}});
  EXPECT_EQ(bridge->editor_state.current().value.ready.protocol, 7u);
  // Leaving out the argument altogether is an error, unlike an argument with unusable contents.
  // The check asks only that the message names it.
  auto missing = page("mcp_ready", Json::object());
  ASSERT_TRUE(missing.is_error());
  EXPECT_NE(missing.error.find("info"), std::string::npos);
}

TEST_F(BridgeTest, DestroyingTheEditorWindowExitsWithZero) {
  auto f = start({.operation = "info"});
  // Gives the call time to reach its wait for a ready editor, so that destroying the window has to
  // wake it. The next test covers a call whose script was already sent; both end with the same
  // error.
  std::this_thread::sleep_for(20ms);
  win()->destroy();
  app.pump();
  EXPECT_TRUE(app.exit_requested());
  EXPECT_EQ(app.exit_code(), 0);
  // A waiting call does not hang: the page is gone.
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message, "The Zanfo editor page was closed.");
}

TEST_F(BridgeTest, DestroyingTheEditorWindowFailsTheRunningCallAsClosed) {
  make_ready({"info"});
  auto f = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  win()->destroy();
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message, "The Zanfo editor page was closed.");
}

TEST_F(BridgeTest, AnAnswerThatCannotBeCarriedFailsItsCallAtOnceAndTheNextCallRuns) {
  make_ready({"info"});
  auto f = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  auto id = call_id(0);
  // Refuses the answer from the bridge's side, as if the page's output could not be passed on.
  // 629145600 bytes are 600 MiB against a limit of 512 MiB, and the text groups the digits of both
  // numbers.
  mcp::bridge::bridge_refuse(*bridge, id, mcp::bridge::answer_too_large_text("output \"png\"", 629145600));
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TOO_LARGE");
  EXPECT_EQ(r.error().message,
            "The editor's output \"png\" is 629,145,600 bytes, more than the 536,870,912 bytes (512 MiB) one answer "
            "of the editor may carry. Ask for fewer pages, a smaller file or a lower resolution.");
  // The page's later reply finds no call; the lock is free for the next one.
  EXPECT_FALSE(page("mcp_reply", {{"call", id}, {"ok", true}, {"result", 1}}).is_error());
  auto next = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 2));
  page("mcp_reply", {{"call", call_id(1)}, {"ok", true}, {"result", 2}});
  auto n = finish(next);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->result, 2);
}

TEST_F(BridgeTest, AnEngineStoppedForItsSilenceFailsEveryCallItHadWithTheReason) {
  bridge->timeouts.editor_ready = 5s;
  make_ready({"info"});
  // The page never began on it: still it fails, with the reason, not sent again.
  auto f = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  mcp::EditorError why{"UNAVAILABLE", "stopped answering"};
  // Passing a reason changes the rule for a call the page never began on: it fails with this text,
  // where an ended web process without a reason would have it sent again.
  mcp::bridge::mcp_editor_process_ended(*bridge, false, &why);
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stopped answering");
  EXPECT_EQ(scripts_with("__zanfoMcpCall(").size(), 1u);
}

TEST_F(BridgeTest, AnEditorThatCannotStartFailsTheCallsNowAndLaterWithItsReason) {
  bridge->timeouts.editor_ready = 5s;
  auto waiting = start({.operation = "info"});
  std::this_thread::sleep_for(50ms);
  // The reason is stored in the bridge, not just handed to the waiting call. The later call fails
  // with the same text, which replaces the usual one about a closed page.
  mcp::bridge::mcp_editor_destroyed(*bridge, std::string("no display"));
  auto r = finish(waiting);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no display");
  auto later = start({.operation = "info"});
  r = finish(later);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no display");
  EXPECT_EQ(bridge->closed_reason(), std::optional<std::string>("no display"));
}

TEST_F(BridgeTest, WriteOutputHeaders) {
  {
    // Entries are put into the map by hand, so the commands find a call although none is running.
    // The lock is released before the page commands, whose handlers use the same map.
    std::lock_guard l(bridge->pending_mu);
    bridge->pending_calls[7];
    bridge->pending_calls[std::numeric_limits<std::uint64_t>::max()];
  }
  // A leading plus is accepted: "+7" names call 7.
  auto ok = write_output({{"x-zanfo-call", "+7"}, {"x-zanfo-output", "pdf"}}, "one");
  EXPECT_FALSE(ok.is_error()) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  // The explicit length of 6 keeps the zero byte, where a plain literal would end after the first
  // byte. It shows that the body is carried as bytes and not as text.
  write_output({{"x-zanfo-call", "7"}, {"x-zanfo-output", "pdf"}}, std::string("\xff\x00\x80two", 6));
  // An empty output name is allowed and is a key of its own; only a missing header is refused.
  write_output({{"x-zanfo-call", "7"}, {"x-zanfo-output", ""}}, "empty name");
  // The largest 64-bit id is accepted, and the list below holds the number one above it, which
  // must be refused and not wrap to 0. The tab shows that a name may hold this control character.
  auto max = write_output({{"x-zanfo-call", "18446744073709551615"}, {"x-zanfo-output", "a\tb"}}, "m");
  EXPECT_FALSE(max.is_error()) << max.error;
  {
    std::lock_guard l(bridge->pending_mu);
    auto& out = bridge->pending_calls[7].outputs;
    EXPECT_EQ(out["pdf"], std::string("\xff\x00\x80two", 6));  // the second write wins
    EXPECT_EQ(out[""], "empty name");
  }
  // After an optional plus only decimal digits may follow. Spaces, a minus, a hex prefix, trailing
  // characters and overflow all get the same error as a missing header.
  for (std::string bad : {"7a", "-7", "", "+", " 7", "7 ", "0x7", "18446744073709551616", "7\xc3\xa9"}) {
    auto r = write_output({{"x-zanfo-call", bad}, {"x-zanfo-output", "pdf"}}, "x");
    ASSERT_TRUE(r.is_error()) << bad;
    EXPECT_EQ(r.error, "x-zanfo-call mancante") << bad;
  }
  auto no_call = write_output({{"x-zanfo-output", "pdf"}}, "x");
  EXPECT_EQ(no_call.error, "x-zanfo-call mancante");
  auto no_name = write_output({{"x-zanfo-call", "7"}}, "x");
  EXPECT_EQ(no_name.error, "x-zanfo-output mancante");
  // A name with bytes outside ASCII is treated as if the header were missing.
  auto bad_name = write_output({{"x-zanfo-call", "7"}, {"x-zanfo-output", "caf\xc3\xa9"}}, "x");
  EXPECT_EQ(bad_name.error, "x-zanfo-output mancante");
  // A well-formed id with no pending call gets its own error, so the page can tell a bad header
  // from a call that has ended.
  auto unknown = write_output({{"x-zanfo-call", "8"}, {"x-zanfo-output", "pdf"}}, "x");
  EXPECT_EQ(unknown.error, "nessuna operazione MCP in corso con questo id");
}

TEST_F(BridgeTest, WriteOutputWantsRawBytes) {
  {
    std::lock_guard l(bridge->pending_mu);
    bridge->pending_calls[3];
  }
  // Shared with the callback by value, so an answer that arrives after the test has given up still
  // writes to memory that exists.
  auto slot = std::make_shared<std::optional<CommandResult>>();
  // Built by hand because the fixture's helpers offer either JSON arguments or a raw body with
  // headers, and this case needs headers without a raw body. The arguments have the shape a
  // Uint8Array takes when written as JSON: an object keyed by index.
  platform::CommandRequest req{.name = "mcp_write_output",
                               .window_label = "mcp-editor",
                               .page_url = ADDRESS,
                               .args = Json{{"0", 1}, {"1", 2}},
                               .raw_body = std::nullopt,
                               .headers = {{"x-zanfo-call", "3"}, {"x-zanfo-output", "pdf"}}};
  app.call_command_async(req, [slot](CommandResult r) { *slot = std::move(r); });
  ASSERT_TRUE(app.pump_until([&] { return slot->has_value(); }, test::HANG));
  ASSERT_TRUE((*slot)->is_error());
  EXPECT_EQ((*slot)->error, "il file va inviato come Uint8Array");
  // Without headers too (the page's layer sends them with raw bodies only).
  auto plain = page("mcp_write_output", Json{{"bytes", {1, 2}}});
  EXPECT_EQ(plain.error, "il file va inviato come Uint8Array");
  std::lock_guard l(bridge->pending_mu);
  EXPECT_TRUE(bridge->pending_calls[3].outputs.empty());
}

TEST_F(BridgeTest, ReadInput) {
  test::TempDir dir;
  auto file = dir.path() / "a.pdf";
  // The length of 8 covers the five characters "%PDF-" and three more bytes, the first of them
  // zero.
  std::string bytes("%PDF-\x00\xff\xfe", 8);
  std::ofstream(file, std::ios::binary) << bytes;
  {
    std::lock_guard l(bridge->pending_mu);
    bridge->pending_calls[5].inputs = {{"in0", opened(file)}, {"in1", opened(file)}};
  }
  // The descriptor opened at registration is read, whatever the path names now.
  fs::remove(file);
  // A new file now has the old name. The descriptors opened above still refer to the removed file,
  // so reading by path would return "other" and fail the test.
  std::ofstream(file, std::ios::binary) << "other";
  auto r = page("mcp_read_input", {{"call", 5}, {"token", "in0"}});
  ASSERT_EQ(r.kind, CommandResult::Kind::Bytes) << r.error;
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_EQ(page("mcp_read_input", {{"call", 5}, {"token", "in9"}}).error, "input sconosciuto: in9");
  EXPECT_EQ(page("mcp_read_input", {{"call", 6}, {"token", "in0"}}).error,
            "nessuna operazione MCP in corso con questo id");
  // This token has its own descriptor from its own open(), so reading "in0" first has not moved
  // its read position.
  EXPECT_EQ(page("mcp_read_input", {{"call", 5}, {"token", "in1"}}).bytes, bytes);
  // The id must be a JSON number; the string "5" is not converted, even though call 5 exists.
  auto typed = page("mcp_read_input", {{"call", "5"}, {"token", "in0"}});
  ASSERT_TRUE(typed.is_error());
  EXPECT_NE(typed.error.find("call"), std::string::npos);
}

TEST_F(BridgeTest, RepliesAndProgressForNoCallAreNotErrors) {
  // A page may answer after its call was cancelled or timed out, so an unknown id passes quietly
  // here. Reading input or writing output for an unknown id is an error instead, because the page
  // needs to know that no bytes moved.
  auto reply = page("mcp_reply", {{"call", 99}, {"ok", true}, {"result", 1}, {"error", nullptr}});
  EXPECT_FALSE(reply.is_error());
  EXPECT_TRUE(reply.value.is_null());
  auto progress = page("mcp_progress", {{"call", 99}, {"done", 1}, {"total", nullptr}, {"message", nullptr}});
  EXPECT_FALSE(progress.is_error());
  EXPECT_TRUE(page("mcp_reply", {{"call", 1}}).is_error());  // ok is required
}

TEST_F(BridgeTest, RoundTripWithInputOutputAndProgress) {
  test::TempDir dir;
  auto file = dir.path() / "in.pdf";
  std::ofstream(file, std::ios::binary) << "%PDF-1.4 input";
  make_ready({"merge"});
  // Declared before the future, so it outlives the task that refers to it, and read only after
  // finish() has returned.
  std::vector<mcp::bridge::ProgressUpdate> progress;
  auto f = start({.operation = "merge",
                  .args = Json{{"inputs", {{{"input", "in0"}}}}},
                  .inputs = {{"in0", opened(file)}},
                  .progress = [&](const mcp::bridge::ProgressUpdate& u) { progress.push_back(u); }});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  // Ids start at 1 on a new bridge. The input goes to the page as the token "in0" only; its path
  // does not appear in the script.
  EXPECT_EQ(scripts_with("__zanfoMcpCall(")[0],
            "window.__zanfoMcpCall && window.__zanfoMcpCall(1, \"merge\", {\"inputs\":[{\"input\":\"in0\"}]});");
  auto in = page("mcp_read_input", {{"call", 1}, {"token", "in0"}});
  EXPECT_EQ(in.bytes, "%PDF-1.4 input");
  page("mcp_progress", {{"call", 1}, {"done", 1}, {"total", 2}, {"message", "half"}});
  page("mcp_progress", {{"call", 1}, {"done", 2}, {"total", nullptr}, {"message", nullptr}});
  // Outputs have to arrive before the reply, because the reply ends the call and its id is unknown
  // from then on.
  write_output({{"x-zanfo-call", "1"}, {"x-zanfo-output", "pdf"}}, "%PDF-1.4 out");
  page("mcp_reply", {{"call", 1}, {"ok", true}, {"result", {{"pageCount", 2}}}, {"error", nullptr}});
  // A second reply for the same call is ignored.
  page("mcp_reply", {{"call", 1}, {"ok", false}, {"result", nullptr}, {"error", {{"code", "X"}, {"message", "y"}}}});
  auto r = finish(f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, Json({{"pageCount", 2}}));
  EXPECT_EQ(r->outputs.at("pdf"), "%PDF-1.4 out");
  EXPECT_FALSE(r->change);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].done, 1);
  EXPECT_EQ(progress[0].total, 2);
  EXPECT_EQ(progress[0].message, "half");
  // A null total or message arrives as an empty optional, not as 0 or empty text.
  EXPECT_FALSE(progress[1].total);
  EXPECT_FALSE(progress[1].message);
  EXPECT_TRUE(scripts_with("__zanfoMcpCancel(").empty());
  // The call has ended: its id is unknown now.
  EXPECT_EQ(page("mcp_read_input", {{"call", 1}, {"token", "in0"}}).error,
            "nessuna operazione MCP in corso con questo id");
  std::lock_guard l(bridge->pending_mu);
  EXPECT_TRUE(bridge->pending_calls.empty());
}

TEST_F(BridgeTest, PageFailures) {
  make_ready({"info"});
  struct Case {
    Json error;
    std::string code, message;
  };
  // The page may give no error at all, an object, or an array of code and message in that order.
  // Codes are passed on unchanged, including one the bridge has no meaning for, and a missing
  // error becomes INTERNAL.
  const Case cases[] = {
      {nullptr, "INTERNAL", "unknown editor error"},
      {{{"code", "PASSWORD"}, {"message", "needs a password"}}, "PASSWORD", "needs a password"},
      {{{"code", "ODD_CODE"}, {"message", "odd"}}, "ODD_CODE", "odd"},
      {Json::array({"PASSWORD", "locked"}), "PASSWORD", "locked"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto f = start({.operation = "info"});
    ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", i + 1));
    Json args = {{"call", call_id(i)}, {"ok", false}};
    // For the first case the key is left out of the reply, so a failure without any error field is
    // what gets tested.
    if (!cases[i].error.is_null()) args["error"] = cases[i].error;
    page("mcp_reply", args);
    auto r = finish(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, cases[i].code);
    EXPECT_EQ(r.error().message, cases[i].message);
  }
}

TEST_F(BridgeTest, NoLoadGivesUnavailable) {
  auto t0 = std::chrono::steady_clock::now();
  auto f = start({.operation = "info"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message,
            "The Zanfo editor did not load within 2 minutes. The first start needs an internet connection.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // A load that never came does not count as giving up: the state stays Loading, and a later call
  // waits again.
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::Loading);
}

TEST_F(BridgeTest, LoadedButNeverReadyGivesUpAndStaysGivenUp) {
  // Loads the page without a ready report. That alone turns the error from "did not load" into the
  // one about tools not being offered.
  app.load_page("mcp-editor", ADDRESS);
  const std::string text =
      "The Zanfo editor loaded but did not offer its tools to MCP. Either you are not signed in (open Zanfo Veverid, "
      "sign in, then restart the MCP server) or this version of the editor does not support MCP yet.";
  auto first = start({.operation = "info"});
  auto r = finish(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNSUPPORTED");
  EXPECT_EQ(r.error().message, text);
  EXPECT_EQ(bridge->editor_state.current().value.kind, EditorState::Kind::GaveUp);
  // The next call fails at once.
  bridge->timeouts.editor_ready = test::HANG;
  auto t0 = std::chrono::steady_clock::now();
  auto second = start({.operation = "info"});
  auto r2 = finish(second);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::HANG / 2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, text);
  // A late ready report still makes the editor usable.
  page("mcp_ready", {{"info", {{"operations", {"info"}}}}});
  EXPECT_TRUE(bridge->editor_state.current().value.is_ready());
}

TEST_F(BridgeTest, LeftTheEditorGivesSignedOut) {
  // The query is part of the address on purpose: the error text must quote the address in full.
  app.load_page("mcp-editor", "http://127.0.0.1:9/login?next=x");
  auto f = start({.operation = "info"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "SIGNED_OUT");
  EXPECT_EQ(r.error().message,
            "The Zanfo editor did not open (the page went to http://127.0.0.1:9/login?next=x). Open Zanfo Veverid, "
            "sign in, then try again.");
}

TEST_F(BridgeTest, ACallWaitsForALateReadyReport) {
  bridge->timeouts.editor_ready = 5s;
  auto f = start({.operation = "info"});
  std::this_thread::sleep_for(50ms);
  // Nothing may be sent before the report, since the page might not have its call function yet.
  EXPECT_TRUE(scripts_with("__zanfoMcpCall(").empty());
  make_ready({"info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  page("mcp_reply", {{"call", call_id()}, {"ok", true}});
  auto r = finish(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->result.is_null());  // an absent result is null
}

TEST_F(BridgeTest, OperationNotOfferedGivesUnsupportedWithTheVersion) {
  make_ready({"info"}, "2.1");
  // The bridge compares the name with the operations in the last ready report and refuses by
  // itself, so no script reaches the page.
  auto f = start({.operation = "merge"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNSUPPORTED");
  EXPECT_EQ(r.error().message, "This version of the Zanfo editor (2.1) does not offer \"merge\" to MCP yet.");
  // An empty or missing version reads "unknown".
  for (Json info : {Json{{"version", ""}, {"operations", {"info"}}}, Json{{"operations", {"info"}}}}) {
    page("mcp_ready", {{"info", info}});
    auto f2 = start({.operation = "merge"});
    EXPECT_EQ(finish(f2).error().message,
              "This version of the Zanfo editor (unknown) does not offer \"merge\" to MCP yet.")
        << info.dump();
  }
  EXPECT_TRUE(scripts_with("__zanfoMcpCall(").empty());
}

TEST_F(BridgeTest, CancelEvaluatesTheCancelScript) {
  make_ready({"ocr"});
  auto cancel = mcp::CancelSignal::create();
  auto f = start({.operation = "ocr", .cancel = cancel});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  auto id = call_id();
  // Output that arrived before the cancellation is given up with the call; the outcome is an error
  // and carries no files.
  write_output({{"x-zanfo-call", std::to_string(id)}, {"x-zanfo-output", "pdf"}}, "partial");
  cancel->cancel();
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CANCELLED");
  EXPECT_EQ(r.error().message, "The operation was cancelled.");
  // The cancel script names the same id as the call script, which is how the page knows what to
  // stop.
  EXPECT_EQ(scripts_with("__zanfoMcpCancel("),
            std::vector<std::string>{fmt::format("window.__zanfoMcpCancel && window.__zanfoMcpCancel({});", id)});
  // The page's late failure reply changes nothing.
  EXPECT_FALSE(page("mcp_reply", {{"call", id}, {"ok", false}}).is_error());
}

TEST_F(BridgeTest, CancelWhileWaitingForTheEditor) {
  // Long enough that the cancellation, and not the readiness limit, is what ends the wait.
  bridge->timeouts.editor_ready = 10s;
  auto cancel = mcp::CancelSignal::create();
  auto f = start({.operation = "info", .cancel = cancel});
  std::this_thread::sleep_for(20ms);
  cancel->cancel();
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CANCELLED");
}

TEST_F(BridgeTest, OperationTimeout) {
  // The page never replies in this test. When the limit passes, the call also evaluates a cancel
  // script, so that the page stops working on it.
  bridge->timeouts.operation = 100ms;
  make_ready({"ocr"});
  auto f = start({.operation = "ocr"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TIMEOUT");
  EXPECT_EQ(r.error().message, "The operation took more than 30 minutes and was stopped.");
  EXPECT_EQ(scripts_with("__zanfoMcpCancel(").size(), 1u);
}

TEST_F(BridgeTest, MissingWindowGivesUnavailable) {
  make_ready({"info"});
  // The state stays ready, so the call gets past the readiness check and finds out only when it
  // looks for the window. With the event handler still in place the bridge would learn of the
  // closing and answer "was closed" instead of "is not open".
  bridge->editor_state.set(EditorState::make_ready({"1", 1, {"info"}, {}}));
  // Drop the window without its destruction event reaching the bridge.
  app.set_window_event_handler(nullptr);
  win()->destroy();
  app.pump();
  auto f = start({.operation = "info"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message, "The Zanfo editor page is not open.");
}

TEST_F(BridgeTest, AScriptThatCannotRunFailsTheCallAtOnceWithItsText) {
  // A limit this long makes the check for less than 2 seconds meaningful: only the script's own
  // error can end the call that soon.
  bridge->timeouts.operation = 60s;
  make_ready({"info"});
  // Fails call scripts only and lets others succeed, so the cancel script that follows the failure
  // still runs and is counted below.
  win()->set_eval_outcome([](const std::string& script) -> std::expected<void, std::string> {
    if (script.find("__zanfoMcpCall(") != std::string::npos)
      return std::unexpected(std::string("ReferenceError: Can't find variable: x"));
    return {};
  });
  auto sent = std::chrono::steady_clock::now();
  auto f = start({.operation = "info"});
  auto r = finish(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAVAILABLE");
  EXPECT_EQ(r.error().message, "ReferenceError: Can't find variable: x");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_EQ(scripts_with("__zanfoMcpCancel(").size(), 1u);
  EXPECT_TRUE(bridge->pending_calls.empty());
}

TEST_F(BridgeTest, TwoCallsRunOneAfterTheOther) {
  make_ready({"info", "getText"});
  auto a = start({.operation = "info"});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall("));
  auto b = start({.operation = "getText"});
  // Without this the check for a single script could pass merely because the second call had not
  // started yet.
  ASSERT_TRUE(queued_calls(1));
  app.pump();
  ASSERT_EQ(scripts_with("__zanfoMcpCall(").size(), 1u);
  auto first = call_id(0);
  page("mcp_reply", {{"call", first}, {"ok", true}, {"result", "A"}});
  ASSERT_TRUE(wait_scripts("__zanfoMcpCall(", 2));
  auto second = call_id(1);
  // Consecutive ids show that waiting for the lock used up none.
  EXPECT_EQ(second, first + 1);
  EXPECT_NE(scripts_with("__zanfoMcpCall(")[1].find("\"getText\""), std::string::npos);
  page("mcp_reply", {{"call", second}, {"ok", true}, {"result", "B"}});
  EXPECT_EQ(finish(a)->result, "A");
  EXPECT_EQ(finish(b)->result, "B");
}

TEST_F(BridgeTest, WaitForReady) {
  // Nothing has loaded, so this wait runs its full 50ms and comes back empty.
  EXPECT_FALSE(mcp::bridge::wait_for_ready(*bridge, 50ms));
  make_ready({"info"});
  auto r = mcp::bridge::wait_for_ready(*bridge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operations, std::vector<std::string>{"info"});
  // Sets the state directly, without a page load. A page that has left the editor ends the wait at
  // once, which the long limit and the time check below prove.
  bridge->editor_state.set(EditorState::left_editor("http://x/login"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(mcp::bridge::wait_for_ready(*bridge, test::HANG));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::HANG / 2);
}

TEST_F(BridgeTest, NeverWaitsOnTheMainThread) {
  make_ready({"info"});
  // Called straight from the test thread instead of through start(). Waiting here would block the
  // loop that has to run the script and take the reply, so the call is refused even though the
  // editor is ready.
  auto r = mcp::bridge::editor_call(app, *bridge, {.operation = "info"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "INTERNAL");
  EXPECT_TRUE(scripts_with("__zanfoMcpCall(").empty());
}

TEST(BridgeFairLock, HandsTheLockOnInTheOrderAskedAndSkipsCancelledWaiters) {
  mcp::bridge::FairLock lock;
  // The test holds the lock first, so all five threads have to queue behind it.
  ASSERT_TRUE(lock.lock());
  std::mutex mu;
  std::vector<int> order;
  auto cancel = mcp::CancelSignal::create();
  std::vector<std::thread> threads;
  // Starts as true, so the false expected below can only have been written by the cancelled
  // waiter.
  std::atomic<bool> cancelled_result{true};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      // Only this waiter has a cancel signal. It leaves without the lock, so it must not unlock
      // it.
      if (i == 2) {
        cancelled_result = lock.lock(cancel);
        return;
      }
      ASSERT_TRUE(lock.lock());
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      lock.unlock();
    });
    // Each waiter is queued before the next one asks.
    for (int spin = 0; lock.waiting() < static_cast<std::size_t>(i + 1) && spin < 5000; ++spin)
      std::this_thread::sleep_for(1ms);
    // The count confirms that thread i is queued before the next is created; the expected order
    // depends on that and not on how the threads happen to be scheduled.
    ASSERT_EQ(lock.waiting(), static_cast<std::size_t>(i + 1));
  }
  cancel->cancel();
  // Joined before the count is read, so the waiter has certainly left the queue: five waiters
  // become four while the test still holds the lock.
  threads[2].join();
  EXPECT_FALSE(cancelled_result);
  EXPECT_EQ(lock.waiting(), 4u);
  // One unlock starts the chain: thread 0 gets the lock and its unlock passes it to 1, then 3,
  // then 4, with no gap where thread 2 stood.
  lock.unlock();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FALSE(lock.held());
  // A cancelled signal still takes a free lock.
  EXPECT_TRUE(lock.lock(cancel));
  EXPECT_TRUE(lock.held());
}

TEST(BridgeScripts, CallAndCancelScripts) {
  // A null argument stays in the script as null instead of being dropped. The test before && makes
  // the script do nothing on a page that has not defined the function.
  EXPECT_EQ(mcp::bridge::call_script(12, "info", Json{{"input", "in0"}, {"password", nullptr}}),
            "window.__zanfoMcpCall && window.__zanfoMcpCall(12, \"info\", {\"input\":\"in0\",\"password\":null});");
  EXPECT_EQ(mcp::bridge::cancel_script(12), "window.__zanfoMcpCancel && window.__zanfoMcpCancel(12);");
}

TEST(BridgeRouting, LiveAndHiddenTargets) {
  platform::HeadlessApplication app;
  // Built directly, with no window behind it, so a call that goes to the hidden editor runs out of
  // its 50ms and fails. That is how the test tells the two routes apart.
  mcp::bridge::Bridge b({.editor_ready = 50ms, .operation = 1s, .tools_list = 50ms});
  // Remains empty until the runner is invoked, which lets the refused and the hidden call prove
  // that they never reached it.
  std::optional<mcp::bridge::LiveRun> seen;
  mcp::bridge::LiveRunner live = [&](const mcp::bridge::LiveRun& run, const mcp::bridge::ProgressSink&,
                                     const std::shared_ptr<mcp::CancelSignal>&)
      -> std::expected<mcp::bridge::LiveAnswer, mcp::EditorError> {
    seen = run;
    return mcp::bridge::LiveAnswer{Json{{"value", 3}, {"saved", true}}, {{"pdf", "bytes"}}};
  };
  // A non-live operation on the current document is refused before anything is sent.
  auto refused = mcp::bridge::editor_call(app, b, {.operation = "merge", .live_window = "editor-2"}, live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "");
  EXPECT_EQ(refused.error().message, mcp::bridge::NOT_LIVE_TEXT);
  EXPECT_FALSE(seen);
  // A working copy with a non-live operation runs in the hidden editor (here: not loaded).
  auto hidden = std::async(std::launch::async, [&] {
                  // Runs on another thread because this route waits for the hidden editor, which
                  // is refused on the main thread. The live calls in this test go through the
                  // runner and are made directly.
                  return mcp::bridge::editor_call(app, b, {.operation = "merge", .working_copy = "/w/a (Zanfo).pdf"},
                                                  live);
                }).get();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().code, "UNAVAILABLE");
  EXPECT_FALSE(seen);
  // A live operation goes to the window without input and password.
  auto done = mcp::bridge::editor_call(app, b,
                                       {.operation = "annotate",
                                        .args = Json{{"input", "in0"}, {"password", "pw"}, {"items", {1}}},
                                        .inputs = {{"in0", {"/w//a (Zanfo).pdf", nullptr}},
                                                   {"in1", {"/w/logo.png", nullptr}}},
                                        .working_copy = "/w/a (Zanfo).pdf",
                                        .based_on = Json{{"rev", 2}}},
                                       live);
  ASSERT_TRUE(done);
  // The runner's answer is split: "value" becomes the result and the remaining fields become the
  // change.
  EXPECT_EQ(done->result, 3);
  EXPECT_EQ(done->change, Json({{"saved", true}}));
  EXPECT_EQ(done->outputs.at("pdf"), "bytes");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "/w/a (Zanfo).pdf");
  // The target was given as a working copy, so the run carries a path and no window name.
  EXPECT_FALSE(seen->window);
  EXPECT_EQ(seen->args, Json({{"items", {1}}}));
  EXPECT_EQ(seen->inputs, (std::map<std::string, std::string>{{"in1", "/w/logo.png"}}));
  EXPECT_EQ(seen->based_on, Json({{"rev", 2}}));
}

TEST(BridgeRouting, SplitLiveAnswer) {
  auto a = mcp::bridge::split_live_answer({Json{{"value", 3}, {"saved", true}}, {}});
  EXPECT_EQ(a.result, 3);
  EXPECT_EQ(a.change, Json({{"saved", true}}));
  // An answer that is not an object has no "value" to take out, so the result is null and the
  // whole answer is kept as the change.
  auto b = mcp::bridge::split_live_answer({Json("ok"), {}});
  EXPECT_TRUE(b.result.is_null());
  EXPECT_EQ(b.change, Json("ok"));
}

}  // namespace
