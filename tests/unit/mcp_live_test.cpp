// The live channel: its lines, the client against a host played by the test
// over a real socket, and the host with the headless backend, served over
// real socket pairs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/invoke_handler.h"
#include "lib/page_loads.h"
#include "lib/states.h"
#include "rete/editor_address.h"
#include "rete/connectivity.h"
#include "lib/window_events.h"
#include "mcp/live/client.h"
#include "mcp/live/host.h"
#include "mcp/live/socket.h"
#include "mcp/prefs.h"
#include "menu/states.h"
#include "platform/headless/headless.h"
#include "platform/system.h"
#include "support/loopback.h"
#include "support/test_env.h"
#include "util/base64.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::live;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The variant's index picks the name, so this table must keep the order of Request's alternatives,
// and an alternative added there needs its name added here too.
std::string kind_of(const Request& r) {
  static const char* names[] = {"show", "current", "export", "run"};
  return names[r.index()];
}

}  // namespace

// One table covers accepted and refused lines. Members may come in any order and a null page
// counts as no page, but a repeated field, a missing one, a wrong type or text after the object is
// refused with an error that names the problem.
TEST(LiveProtocol, RequestLines) {
  struct Case {
    const char* line;
    const char* want;  // the kind, or a part of the error
  } cases[] = {
      {R"({"path":"/a.pdf","op":"show"})", "show"},
      {R"({"op":"show","path":"/a.pdf","page":null})", "show"},
      {R"({"op":"show","path":"/a.pdf","page":-1})", "page"},
      {R"({"op":"show","path":"/a.pdf","page":2.5})", "page"},
      {R"({"op":"show","path":7})", "path"},
      {R"({"op":"current","window":"editor-1"})", "current"},
      {R"({"op":"current","op":"current"})", "duplicate field `op`"},
      {R"({"op":"export"})", "missing field `window`"},
      {R"({"op":"open"})", "expected one of `show`, `current`, `export`, `run`"},
      {R"({"window":"x"})", "missing field `op`"},
      {R"({"op":"run","operation":"info"})", "missing field `args`"},
      {R"({"op":"run","operation":"info","args":null})", "run"},
      {R"({"op":"run","operation":"info","args":{},"inputs":null})", "inputs"},
      {R"({"op":"run","operation":"info","args":{},"inputs":{"in0":3}})", "inputs"},
      {R"({"op":"current"} x)", "trailing"},
      {"", "end of input"},
      {"[1]", "request object"},
  };
  // A parsed request is reduced to its kind and a refused one to its error text, then want is
  // searched in either. A page of -1, for instance, passes when the error mentions "page", so the
  // rest of the wording may change freely.
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    std::string got = r ? kind_of(*r) : r.error();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.line << " -> " << got;
  }
  // A page left out reads as no page, as the explicit null does in the table above.
  auto show = read_request(R"({"path":"/a.pdf","op":"show"})");
  EXPECT_FALSE(std::get<ShowRequest>(*show).page);
  // Here args is required but may be null: leaving it out is an error in the table, while null
  // arrives as a JSON null. For window, path and basedOn a null means absent, so the optionals
  // stay empty instead of holding a JSON null.
  auto run = read_request(R"({"op":"run","operation":"x","args":null,"basedOn":null,"window":null})");
  const auto& rr = std::get<RunRequest>(*run);
  EXPECT_TRUE(rr.args.is_null());
  EXPECT_FALSE(rr.window || rr.path || rr.based_on);
}

// The exact bytes are compared because two separate programs talk through these lines: field
// order, nulls for absent optionals and the closing newline are all part of what is checked.
TEST(LiveProtocol, WrittenLinesReadBack) {
  RunRequest run{"/w.pdf", std::nullopt, "annotate", Json{{"a", 1}}, {{"in1", "/x.pdf"}}, Json::array({"r"})};
  EXPECT_EQ(*write_request(run),
            R"({"op":"run","path":"/w.pdf","window":null,"operation":"annotate","args":{"a":1},)"
            R"("inputs":{"in1":"/x.pdf"},"basedOn":["r"]})"
            "\n");
  EXPECT_EQ(*write_request(ShowRequest{"/a.pdf", std::nullopt}), "{\"op\":\"show\",\"path\":\"/a.pdf\",\"page\":null}\n");
  // The byte 0xff cannot occur in UTF-8, so the request is refused while it is being written, with
  // the field named. Sent as it is, such a line would make the host end the connection.
  EXPECT_EQ(write_request(ShowRequest{"/a\xff.pdf", 1}).error(), "path contains invalid UTF-8 characters");
  // The writer ends its line with a newline, which comes off before parsing because read_request
  // works on the bare line that LineReader hands out.
  auto back = read_request(strip_line_end(*write_request(run)));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RunRequest>(*back).inputs.at("in1"), "/x.pdf");

  // Progress numbers are doubles, so an integer 3 goes out as 3.0; a reader must not expect an
  // integer here.
  EXPECT_EQ(write_event(ProgressEvent{3, std::nullopt, std::nullopt}),
            "{\"progress\":{\"done\":3.0,\"total\":null,\"message\":null}}\n");
  // The product 1e300 * 1e300 overflows to infinity. JSON has no way to write that, so the total
  // becomes null, the same as an unknown total.
  EXPECT_EQ(write_event(ProgressEvent{0.5, 1e300 * 1e300, "m"}),
            "{\"progress\":{\"done\":0.5,\"total\":null,\"message\":\"m\"}}\n");
  EXPECT_EQ(write_event(DoneEvent{nullptr, {}}), "{\"done\":{\"result\":null,\"outputs\":{}}}\n");
  EXPECT_EQ(write_event(FailedEvent{"BAD_ARGS", "no document"}),
            "{\"failed\":{\"code\":\"BAD_ARGS\",\"message\":\"no document\"}}\n");
}

// Unknown members inside a progress event are ignored, but the event itself must be exactly one
// known kind: an unknown kind, or done and failed together, is refused. For done, result is
// required even when null, while outputs may be missing.
TEST(LiveProtocol, EventLines) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"progress":{"done":3}})", true},
      {R"({"progress":{"done":1,"total":null,"message":null,"extra":1}})", true},
      {R"({"progress":{"total":2}})", false},
      {R"({"progress":{"done":"1"}})", false},
      {R"({"done":{"result":null}})", true},
      {R"({"done":{"outputs":{}}})", false},
      {R"({"done":{"result":1,"result":2}})", false},
      {R"({"failed":{"code":"X","message":"m"}})", true},
      {R"({"failed":{"code":"X"}})", false},
      {R"({"other":{}})", false},
      {R"({"done":{"result":1},"failed":{"code":"X","message":"m"}})", false},
      {R"({"done":{"result":1}} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_event(c.line).has_value(), c.ok) << c.line;
  EXPECT_TRUE(std::get<DoneEvent>(*read_event(R"({"done":{"result":1}})")).outputs.empty());
  // An object result keeps the last of a repeated member and names it once.
  auto twice = std::get<DoneEvent>(*read_event(R"({"done":{"result":{"name":"a","x":{"k":1,"k":2},"name":"b","name":"c"}}})"));
  EXPECT_EQ(twice.result["name"], "c");
  EXPECT_EQ(twice.repeated, std::vector<std::string>{"name"});
  EXPECT_EQ(strip_line_end("a\r\n"), "a");
}

// USERNAME is used when it is set and valid UTF-8, even if nothing usable remains of it: "..." and
// "" both give an empty part and do not fall back to USER. An unset or invalid one does fall back.
// Spaces, dots and non-ASCII letters are dropped, dashes and underscores stay, and the 30-letter
// name is cut to its first 18.
TEST(LiveProtocol, SocketNameFromTheUser) {
  test::TempDir dir;
  // The folder is given with a trailing slash on purpose: the paths expected below have a single
  // slash before the socket's name.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string() + "/");
  struct Case {
    std::optional<std::string> username, user;
    const char* part;
  } cases[] = {
      {"Anna Rossi", "arossi", "AnnaRossi"},
      {"\xc3\xa9.ma-ri_o", "x", "ma-ri_o"},
      {"...", "x", ""},
      {"", "arossi", ""},
      {std::nullopt, "arossi", "arossi"},
      {"\xff", "arossi", "arossi"},
      {"abcdefghijklmnopqrstuvwxyzabcd", std::nullopt, "abcdefghijklmnopqr"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv a("USERNAME", c.username), b("USER", c.user);
    EXPECT_EQ(live_socket_path().value(), dir.path().string() + "/zanfo-mcp-" + c.part + ".sock") << c.part;
  }
  // Without a runtime folder: the user's own folder that stands in for it,
  // never the shared TMPDIR.
  test::TempHome home;
  // TMPDIR points to a folder of its own so that the test can check it stays empty: choosing the
  // fallback folder must not even create something there on the way.
  test::TempDir shared;
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt), tmp("TMPDIR", shared.path().string());
  EXPECT_EQ(live_socket_folder().value(), (home.path() / ".local/state" / platform::RUNTIME_FALLBACK_NAME).string());
  EXPECT_TRUE(fs::is_empty(shared.path()));
}

// ------------------------------------------------------------------ socket

namespace {

// The members are initialised in this order and depend on it: the folder must exist before the
// variable names it, and both variables must be set before live_socket_path reads them.
// Destruction runs backwards, so the environment is restored before the folder goes.
struct Runtime {
  test::TempDir dir;
  test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
  test::ScopedEnv user{"USERNAME", "tester"};
  std::string path = live_socket_path().value();
};

// A host played by the test: for each connection, reads the request and
// answers with the lines, then closes (or waits for the client's end).
struct FakeHost {
  util::Fd listener;
  std::thread thread;
  // Carries the request line from the host's thread to the test. A promise gives its future once,
  // so a test may ask for the request a single time per host.
  std::promise<std::string> request;
  std::atomic<bool> saw_end{false};

  // Listening happens here, before the thread starts, so a client can connect as soon as the
  // constructor returns, even if the thread has not reached its accept yet. The thread serves one
  // connection and then ends.
  FakeHost(const std::string& path, std::vector<std::string> lines, bool wait_for_end = false) {
    auto fd = listen_live_socket(path);
    EXPECT_TRUE(fd) << fd.error();
    listener = std::move(*fd);
    thread = std::thread([this, lines = std::move(lines), wait_for_end] {
      auto c = accept_live_connection(listener.get());
      if (!c) return;
      LineReader reader(c->get());
      std::string line;
      reader.next(line, -1ms);
      request.set_value(line);
      // The lines go out exactly as given, without an added newline, so a test can send broken,
      // endless or raw bytes. The result is ignored because a client that has given up may already
      // have closed its end.
      for (const auto& l : lines) (void)write_all(c->get(), l);
      // True when the client closed the connection; further data or a timeout leaves it false.
      // Read it after joining the thread, as the client can return before this side has seen the
      // end.
      if (wait_for_end) saw_end = reader.next(line, test::HANG) == LineReader::Status::End;
    });
  }
  // The shutdown wakes a thread still waiting in accept when no client ever came; without it the
  // join would hang. The joinable test is there because some tests join the thread themselves.
  ~FakeHost() {
    ::shutdown(listener.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(LiveSocket, OwnerOnlyAndOnlyASocketIsReplaced) {
  Runtime rt;
  {
    auto fd = listen_live_socket(rt.path);
    ASSERT_TRUE(fd) << fd.error();
    struct stat st {};
    ASSERT_EQ(::stat(rt.path.c_str(), &st), 0);
    // The mask leaves the permission bits alone, without the socket's type bits. Mode 0600 keeps
    // other users from connecting at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A socket left by an earlier run is replaced; a plain file is not removed.
  EXPECT_TRUE(listen_live_socket(rt.path));
  // The path may hold something that is not a socket, such as a user's file. Listening must then
  // fail and leave the file in place instead of clearing the way.
  std::string other = rt.dir.path().string() + "/plain.sock";
  std::ofstream(other) << "keep";
  EXPECT_FALSE(listen_live_socket(other));
  EXPECT_TRUE(std::filesystem::exists(other));
  // A folder others may write in, or another user's, is never used: the
  // socket there could be swapped for a link.
  test::TempDir open, theirs;
  ::chmod(open.path().c_str(), 0777);
  EXPECT_FALSE(listen_live_socket(open.path().string() + "/x.sock"));
  EXPECT_FALSE(std::filesystem::exists(open.path() / "x.sock"));
  // Giving a folder to another user needs root, so this half is skipped quietly elsewhere. The
  // folder keeps its normal mode, which leaves its owner as the reason to refuse it.
  if (::geteuid() == 0 && ::chown(theirs.path().c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(listen_live_socket(theirs.path().string() + "/x.sock"));
    EXPECT_FALSE(std::filesystem::exists(theirs.path() / "x.sock"));
  }
}

TEST(LiveSocket, APeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Runtime rt;
  auto fd = listen_live_socket(rt.path);
  ASSERT_TRUE(fd);
  ::chmod(rt.dir.path().c_str(), 0777);
  ::chmod(rt.path.c_str(), 0666);  // only the uid check is left between them
  std::atomic<bool> accepted{false};
  // The flag stays false whether accept goes on waiting past the refused peer or returns an error,
  // so the test does not depend on which of the two happens.
  std::thread acceptor([&] { accepted = accept_live_connection(fd->get()).has_value(); });
  // The child of a fork has just the thread that called it, and it leaves through _exit so that it
  // runs none of the parent's test code or destructors.
  pid_t child = ::fork();
  if (child == 0) {
    // The exit codes keep the outcomes apart: 2 when the user could not be changed, 1 when the
    // connection was made, 0 when it was refused. A failed setuid therefore cannot pass for a
    // refusal.
    if (::setuid(65534) != 0) ::_exit(2);
    auto c = connect_live_socket(rt.path);  // the listener is root's: refused here too
    ::_exit(c ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Gives the acceptor time to take the connection wrongly. The check must come before the
  // shutdown below, which ends the accept that is still waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(accepted);
  ::shutdown(fd->get(), SHUT_RDWR);
  acceptor.join();
}

// ------------------------------------------------------------------ client

TEST(LiveClient, NobodyListening) {
  Runtime rt;
  std::vector<std::optional<std::string>> started;
  ClientOptions options;
  // Stands in for launching the program: it records the path and reports success while nothing
  // ever listens, so the client has to run into its start limit.
  options.start_app = [&](const std::optional<std::string>& path) -> std::expected<void, std::string> {
    started.push_back(path);
    return {};
  };
  options.retry_every = 20ms;
  options.start_limit = 200ms;
  // These requests concern something already open, so starting the program could not help them.
  // They answer at once, and the empty list further down proves that no start was tried.
  Request no_start[] = {CurrentRequest{}, ExportRequest{"editor-1"},
                        RunRequest{"/a.pdf", "editor-1", "info", Json::object(), {}, std::nullopt}};
  for (const auto& r : no_start) {
    auto answer = live_call({}, r, nullptr, options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "NO_DOCUMENT");
    EXPECT_EQ(answer.error().message,
              "Zanfo is not open, so there is no current document. Ask the user to open the document in Zanfo.");
  }
  EXPECT_TRUE(started.empty());

  // The start succeeds but the socket never appears. With a retry every 20 ms and a limit of 200
  // ms the client tries several times, yet the program is started once. The message speaks of a
  // minute whatever limit the options set.
  auto never = live_call({}, ShowRequest{"/w/a.pdf", 2}, nullptr, options);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "Zanfo Veverid did not start within a minute. Open it, then try again.");
  EXPECT_EQ(started, (std::vector<std::optional<std::string>>{"/w/a.pdf"}));

  options.start_app = [](const std::optional<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  EXPECT_EQ(live_call({}, ShowRequest{"/a.pdf", {}}, nullptr, options).error().message,
            "Zanfo Veverid could not be started: No such file or directory");
}

TEST(LiveClient, AShowStartsTheProgramAndConnectsOnceItListens) {
  Runtime rt;
  std::unique_ptr<FakeHost> host;
  ClientOptions options;
  options.retry_every = 20ms;
  // Called after the first connection attempt has failed. The fake host is already listening when
  // this returns, so a later retry finds it.
  options.start_app = [&](const std::optional<std::string>& path) -> std::expected<void, std::string> {
    // The start gets the path without the page; page 3 travels in the request sent after
    // connecting, as the last check shows.
    EXPECT_EQ(path, "/w/a.pdf");
    host = std::make_unique<FakeHost>(rt.path, std::vector<std::string>{"{\"done\":{\"result\":{\"shown\":true}}}\n"});
    return {};
  };
  auto answer = live_call({}, ShowRequest{"/w/a.pdf", 3}, nullptr, options);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->result, (Json{{"shown", true}}));
  EXPECT_EQ(host->request.get_future().get(), R"({"op":"show","path":"/w/a.pdf","page":3})");
}

// Each row holds what the host sends and how the client must end, with the connection closing
// after the last line. Base64 is read strictly: "QQ" lacks its padding, and in "QR==" the R is 17,
// binary 010001, whose last four bits should be zero but are 0001.
TEST(LiveClient, Answers) {
  Runtime rt;
  std::string pdf_b64 = util::base64_encode("%PDF-1.7 bytes");
  struct Case {
    std::vector<std::string> lines;
    std::string want;  // "ok" or "CODE message"
  } cases[] = {
      {{"{\"progress\":{\"done\":1,\"total\":4}}\n", "{\"done\":{\"result\":7,\"outputs\":{\"pdf\":\"" + pdf_b64 + "\"}}}\r\n"}, "ok"},
      {{"{\"progress\":{\"done\":1}}\n"}, "UNAVAILABLE Zanfo Veverid closed the connection (was it closed?)."},
      {{"{\"failed\":{\"code\":\"SOMETHING_NEW\",\"message\":\"page says no\"}}\n"}, "SOMETHING_NEW page says no"},
      {{"{\"done\":{\"result\":1,\"outputs\":{\"pdf\":\"QQ\"}}}\n"}, "INTERNAL"},
      {{"{\"done\":{\"result\":1,\"outputs\":{\"pdf\":\"QR==\"}}}\n"}, "INTERNAL"},
      {{"not json\n"}, "INTERNAL Bad answer from Zanfo Veverid: "},
      {{"{\"done\":{}}\n"}, "INTERNAL Bad answer from Zanfo Veverid: missing field `result`"},
  };
  for (const auto& c : cases) {
    // A new host for each row: it listens on the same path and replaces the socket left by the row
    // before.
    FakeHost host(rt.path, c.lines);
    std::vector<double> progress;
    auto answer = live_call([&](const ProgressEvent& p) { progress.push_back(p.done); },
                            ExportRequest{"editor-2"}, nullptr);
    std::string got = answer ? "ok" : answer.error().code + " " + answer.error().message;
    // Just the start is compared, so a row may give the bare code when the text after it comes
    // from a parser.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    if (answer) {
      EXPECT_EQ(answer->result, 7);
      EXPECT_EQ(answer->outputs.at("pdf"), "%PDF-1.7 bytes");
      EXPECT_EQ(progress, std::vector<double>{1});
    }
    // The client adds rawOutputs to the request by itself, as the caller did not ask for it. It
    // still accepts outputs in base64, as the first row shows.
    EXPECT_EQ(host.request.get_future().get(), R"({"op":"export","window":"editor-2","rawOutputs":true})");
  }
}

TEST(LiveClient, CancellingClosesTheConnection) {
  Runtime rt;
  FakeHost host(rt.path, {"{\"progress\":{\"done\":0}}\n"}, true);
  auto cancel = CancelSignal::create();
  // The call below blocks this thread, so the cancel has to come from another one. The signal is
  // captured by value, which keeps it alive for as long as the thread uses it.
  std::thread later([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel->cancel();
  });
  auto answer = live_call({}, RunRequest{std::nullopt, "editor-1", "ocr", Json::object(), {}, std::nullopt}, cancel);
  later.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "CANCELLED");
  EXPECT_EQ(answer.error().message, "The operation was cancelled.");
  // The client returns as soon as it has closed its end, possibly before the host notices. Joining
  // first makes saw_end final.
  host.thread.join();
  EXPECT_TRUE(host.saw_end);
}

// ------------------------------------------------------------------ host

namespace {

// Serves one end of a socket pair on its own thread while the test plays both other parties: the
// assistant's client on the other end, through send and next, and the page in the window, through
// page. What the host asks of the page shows up as scripts the window evaluated.
class LiveHost : public ::testing::Test {
 protected:
  test::TempHome home;
  platform::HeadlessApplication app;
  LiveLimits limits;
  int client = -1;
  std::thread server;

  void SetUp() override {
    // Registers the shared states that the host and these tests reach through app.state, such as
    // Host, Menus and Documents, so it comes before anything that uses them.
    manage_desktop_states(app);
    app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
    // Commands from the page go through the program's real handler, so page() exercises the same
    // checks of window, call and arguments as a real page would.
    app.set_command_handler([this](const platform::CommandRequest& req, const platform::Responder& r) {
      return commands::invoke_handler(app, req, r);
    });
    access(true);
    // Set before the server thread starts, as the connection gets its limits there. Tests that
    // change limits in their body pass them to dispatch_live_request themselves.
    limits.window_check = 50ms;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    // The descriptor is copied into the lambda because the array is gone once SetUp returns. The
    // thread owns this end and closes it when the connection is over.
    server = std::thread([this, fd = fds[1]] {
      handle_live_connection(fd, app, desktop_live_services(), limits);
      ::close(fd);
    });
  }
  // Closing the client's end comes first: it is what makes the server's loop return, and without
  // it the join would wait for a connection that never ends. A test may have joined the server
  // already.
  void TearDown() override {
    if (client >= 0) ::close(client);
    if (server.joinable()) server.join();
  }
  void access(bool on) { ASSERT_TRUE(save_mcp_settings(prefs::Settings{on, {}})); }
  void send(const std::string& line) { ASSERT_TRUE(write_all(client, line)); }
  // Folds the reader's status into text so that a test compares one string: the line itself,
  // "(nothing)" when the wait ran out, and "(end)" for the end and also for an error or a line
  // over the limit.
  std::string next(std::chrono::milliseconds wait = test::HANG) {
    // One reader lives as long as the connection because it may have buffered bytes past the line
    // it returned; a new reader for each call would lose them.
    if (!reader) reader = std::make_unique<LineReader>(client);
    std::string line;
    auto s = reader->next(line, wait);
    if (s != LineReader::Status::Line) return s == LineReader::Status::Idle ? "(nothing)" : "(end)";
    return line;
  }
  // An editor window whose page reported its editor and a document.
  std::shared_ptr<platform::HeadlessWindow> ready_window(std::vector<std::string> operations) {
    // Writes straight into the shared states what the page would have reported, so no page has to
    // load. The operations listed here decide which runs the host accepts, and "9.1" turns up in
    // its refusals. The label is fixed because page() always speaks for editor-4.
    auto w = app.create_window(platform::WindowOptions{.label = "editor-4"});
    EXPECT_TRUE(w);
    auto host = app.state<Host>();
    {
      std::lock_guard l(host->ready_mu);
      host->ready["editor-4"] = EditorReady{"9.1", 1, std::move(operations), {}};
    }
    auto menus = app.state<Menus>();
    std::lock_guard l(menus->mu);
    menus->windows["editor-4"].has_doc = true;
    return app.window("editor-4");
  }
  // Whether the window evaluated a script that starts with the prefix.
  static bool seen(platform::HeadlessWindow& w, const std::string& prefix) {
    for (const auto& s : w.evaluated())
      if (s.starts_with(prefix)) return true;
    return false;
  }
  // Waits until it did.
  bool evaluated(platform::HeadlessWindow& w, const std::string& prefix) {
    // The script is evaluated on behalf of the server's thread, so the test has to poll for it
    // instead of looking once.
    return test::eventually([&] { return seen(w, prefix); });
  }
  platform::CommandResult page(const std::string& name, Json args) {
    return app.call_command("editor-4", "https://editor.invalid/", name, std::move(args));
  }
  std::unique_ptr<LineReader> reader;
};

}  // namespace

TEST_F(LiveHost, AccessOffRefusesEveryRequestAndTheConnectionGoesOn) {
  access(false);
  const std::string off =
      R"({"failed":{"code":"MCP_OFF","message":"Zanfo does not accept requests from AI assistants right now: the )"
      R"(user turned it off. Ask the user to turn it on in Zanfo PDF: Zanfo PDF > Settings… > MCP."}})";
  send("{\"op\":\"current\"}\n");
  EXPECT_EQ(next(), off);
  // The file does not exist, yet the answer is MCP_OFF and not a complaint about the path: access
  // is checked before the request is looked at, so a refused client learns nothing about files.
  send("{\"op\":\"show\",\"path\":\"/nowhere.pdf\"}\n");
  EXPECT_EQ(next(), off);
  EXPECT_TRUE(app.windows().empty());
  // The setting is read again for each request, so turning it on works on a connection that is
  // already open. NO_DOCUMENT shows that the request now got through.
  access(true);
  send("{\"op\":\"current\"}\n");
  EXPECT_EQ(next(), R"({"failed":{"code":"NO_DOCUMENT","message":"No document is open in Zanfo. Ask the user to open )"
                    R"(one, or pass the path of a PDF in an authorized folder."}})");
}

TEST_F(LiveHost, BadLinesAreAnsweredAndTheNextIsServed) {
  send("\n");
  EXPECT_EQ(next().rfind(R"({"failed":{"code":"BAD_ARGS","message":"bad request: )", 0), 0u);
  send("{\"op\":\"open\"}\r\n");
  EXPECT_NE(next().find("expected one of `show`, `current`, `export`, `run`"), std::string::npos);
  // A null args is valid in the protocol, so this gets past the parser and fails later because it
  // names neither a window nor a path.
  send(R"({"op":"run","operation":"info","args":null})" "\n");
  EXPECT_EQ(next(), R"({"failed":{"code":"BAD_ARGS","message":"no document"}})");
  // With both a window and a path, the window decides: once it is gone the run fails, and the path
  // is not opened in its place.
  send(R"({"op":"run","window":"editor-9","path":"/x.pdf","operation":"info","args":{}})" "\n");
  EXPECT_EQ(next(), R"({"failed":{"code":"UNAVAILABLE","message":"The document is no longer open in Zanfo: ask the user to open it again."}})");
  send(R"({"op":"export","window":"editor-9"})" "\n");
  EXPECT_EQ(next(), R"({"failed":{"code":"UNAVAILABLE","message":"The document is no longer open in Zanfo."}})");
  // The extension is accepted in capitals, so it is the missing file that causes the refusal here.
  send(R"({"op":"show","path":"/no/such.PDF"})" "\n");
  EXPECT_EQ(next(), R"({"failed":{"code":"BAD_ARGS","message":"Not a PDF file: /no/such.PDF"}})");
  ::write(client, "\xff\n", 2);  // not UTF-8: the connection ends
  EXPECT_EQ(next(), "(end)");
}

TEST_F(LiveHost, ARunInThePage) {
  auto w = ready_window({"annotate", "exportDocument"});
  std::string input = (home.path() / "logo.png").string();
  std::ofstream(input) << "PNG!";
  send(R"({"op":"run","window":"editor-4","operation":"annotate","args":{"n":1},"inputs":{"in1":")" + input +
       R"("},"basedOn":{"rev":2}})" "\n");
  // Calls are numbered from 1 in each new host. The script carries the arguments and basedOn but
  // not the inputs: the page gets those by token through a command, without seeing where the files
  // are.
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(1, \"annotate\", {\"n\":1}, {\"rev\":2});"));
  EXPECT_EQ(w->title(), " – Assistant");  // marked for the assistant (an empty title gets the suffix)
  // A line while the operation runs waits for its turn.
  send("{\"op\":\"current\"}\n");

  // The call exists but belongs to editor-4, so another window using the same number gets nothing,
  // just as if there were no such call.
  auto other = app.call_command("editor-5", "https://editor.invalid/", "mcp_live_read_input", {{"call", 1}, {"token", "in1"}});
  EXPECT_EQ(other.error, "nessuna operazione MCP in corso con questo id in questa finestra");
  EXPECT_EQ(page("mcp_live_read_input", {{"call", 1}, {"token", "in2"}}).error, "input sconosciuto: in2");
  auto bytes = page("mcp_live_read_input", {{"call", 1}, {"token", "in1"}});
  ASSERT_EQ(bytes.kind, platform::CommandResult::Kind::Bytes) << bytes.error;
  EXPECT_EQ(bytes.bytes, "PNG!");
  page("mcp_live_progress", {{"call", 1}, {"done", 2}, {"total", nullptr}, {"message", "drawing"}});
  // Progress for a call that is not running is dropped without an error: the next line the client
  // reads is the report of call 1.
  page("mcp_live_progress", {{"call", 99}, {"done", 5}});
  EXPECT_EQ(next(), R"({"progress":{"done":2.0,"total":null,"message":"drawing"}})");

  // The call number must fit 64 bits without a sign: 18446744073709551616 is 2^64, one too many,
  // and "-1" is refused, though "+1" reads as 1. An output name with a newline or raw non-ASCII
  // bytes counts as missing, while a tab passes and percent signs are kept undecoded. The last two
  // rows write the same name, which the answer holds once.
  struct Header {
    std::map<std::string, std::string> headers;
    std::string error;
  } headers[] = {
      {{{"x-zanfo-output", "a"}}, "x-zanfo-call mancante"},
      {{{"x-zanfo-call", "-1"}, {"x-zanfo-output", "a"}}, "x-zanfo-call mancante"},
      {{{"x-zanfo-call", "18446744073709551616"}, {"x-zanfo-output", "a"}}, "x-zanfo-call mancante"},
      {{{"x-zanfo-call", "1"}}, "x-zanfo-output mancante"},
      {{{"x-zanfo-call", "1"}, {"x-zanfo-output", "Relazione \xc3\xa8.pdf"}}, "x-zanfo-output mancante"},
      {{{"x-zanfo-call", "1"}, {"x-zanfo-output", "a\nb"}}, "x-zanfo-output mancante"},
      {{{"x-zanfo-call", "2"}, {"x-zanfo-output", "a"}}, "nessuna operazione MCP in corso con questo id in questa finestra"},
      {{{"x-zanfo-call", "+1"}, {"x-zanfo-output", "Relazione%20\t100%.pdf"}}, ""},
      {{{"x-zanfo-call", "1"}, {"x-zanfo-output", "Relazione%20\t100%.pdf"}}, ""},
  };
  std::string body = "first";
  for (const auto& h : headers) {
    auto r = app.call_command_raw("editor-4", "https://editor.invalid/", "mcp_live_write_output", body, h.headers);
    EXPECT_EQ(r.error, h.error);
    body = "second";
  }
  // Ends the call, so every output must be written before it; the answer gathers what has arrived
  // by then. The outputs are in base64 because this request did not ask for raw bytes.
  page("mcp_live_reply", {{"call", 1}, {"ok", true}, {"result", {{"value", 1}}}});
  page("mcp_live_reply", {{"call", 1}, {"ok", false}});  // a second reply changes nothing
  EXPECT_EQ(next(), R"({"done":{"result":{"value":1},"outputs":{"Relazione%20\t100%.pdf":")" + util::base64_encode("second") + "\"}}}");
  EXPECT_TRUE(next().starts_with(R"({"done":{"result":{"label":"editor-4",)"));  // the current request, in its turn
  EXPECT_EQ(next(300ms), "(nothing)");

  // The next request on the connection: an operation the editor does not offer.
  send(R"({"op":"run","window":"editor-4","operation":"ocr","args":{}})" "\n");
  // The refusal comes from the list the editor reported, which has "annotate" and "exportDocument"
  // but no "ocr", so the client gets it without the page being asked.
  EXPECT_EQ(next(), R"({"failed":{"code":"UNSUPPORTED","message":"The Zanfo editor in the window (9.1) cannot run \"ocr\" on the open document."}})");
}

TEST_F(LiveHost, APageErrorAndAClosedClientCancelInThePage) {
  auto w = ready_window({"exportDocument"});
  send(R"({"op":"export","window":"editor-4"})" "\n");
  // An export is run as the page operation "exportDocument" with empty arguments and no base
  // revision; the request itself has no place for either.
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(1, \"exportDocument\", {}, null);"));
  // The error has to be a pair of code and message, as the PASSWORD reply below shows. An object
  // is turned down as a bad command and leaves the call pending, so the page's next reply still
  // counts.
  EXPECT_TRUE(page("mcp_live_reply", {{"call", 1}, {"ok", false}, {"error", {{"code", 1}}}}).is_error());
  page("mcp_live_reply", {{"call", 1}, {"ok", false}});
  EXPECT_EQ(next(), R"({"failed":{"code":"INTERNAL","message":"unknown editor error"}})");
  // A failed reply also cancels the call in the page, so that work still running there for it
  // stops.
  EXPECT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCancel && window.__zanfoMcpLiveCancel(1);"));

  send(R"({"op":"export","window":"editor-4"})" "\n");
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(2,"));
  page("mcp_live_reply", {{"call", 2}, {"ok", false}, {"error", Json::array({"PASSWORD", "locked"})}});
  EXPECT_EQ(next(), R"({"failed":{"code":"PASSWORD","message":"locked"}})");

  send(R"({"op":"export","window":"editor-4"})" "\n");
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(3,"));
  ::shutdown(client, SHUT_WR);
  // The client has shut down just its sending side, and the host already treats that as the client
  // having gone: it cancels the call instead of finishing it for nobody.
  EXPECT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCancel && window.__zanfoMcpLiveCancel(3);"));
  // After the join the server's thread no longer touches the host, so pending can be read without
  // its lock. An entry left there would mean that an abandoned call is never forgotten.
  server.join();
  EXPECT_TRUE(app.state<Host>()->pending.empty());
}

TEST_F(LiveHost, AClosedWindowEndsTheOperation) {
  auto w = ready_window({"info"});
  send(R"({"op":"run","window":"editor-4","operation":"info","args":{}})" "\n");
  // Makes sure the operation is under way before the window goes. A window closed earlier would
  // give the other answer, that the document is no longer open.
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall"));
  w->destroy();
  EXPECT_EQ(next(), R"({"failed":{"code":"UNAVAILABLE","message":"The Zanfo window of the document was closed."}})");
}

TEST_F(LiveHost, AScriptThatCannotRunAnswersAtOnceWithItsFailure) {
  auto w = ready_window({"info"});
  // Fails the script that starts the call and lets the others succeed, so the cancel that follows
  // can still be seen.
  w->set_eval_outcome([](const std::string& script) -> std::expected<void, std::string> {
    if (script.starts_with("window.__zanfoMcpLiveCall &&")) return std::unexpected(std::string("SyntaxError: Unexpected token"));
    return {};
  });
  auto sent = std::chrono::steady_clock::now();
  send(R"({"op":"run","window":"editor-4","operation":"info","args":{}})" "\n");
  EXPECT_EQ(next(), R"({"failed":{"code":"UNAVAILABLE","message":"SyntaxError: Unexpected token"}})");
  // The failure has to end the wait itself. Two seconds is generous for a slow machine and still
  // tells an immediate answer from one that comes when some limit runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  // The page may have started something before the script failed, so the cancel is sent even
  // though the call never answered.
  EXPECT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCancel && window.__zanfoMcpLiveCancel(1);"));
}

TEST_F(LiveHost, OneOperationAtATimeAcrossConnections) {
  auto w = ready_window({"exportDocument"});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread second([this, fd = fds[1]] {
    handle_live_connection(fd, app, desktop_live_services(), limits);
    ::close(fd);
  });
  send(R"({"op":"export","window":"editor-4"})" "\n");
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(1,"));
  ASSERT_TRUE(write_all(fds[0], "{\"op\":\"export\",\"window\":\"editor-4\"}\n"));
  // Nothing signals that a request is being held back, so the test gives the second connection
  // time to start its call wrongly and then checks that it did not.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(seen(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(2,"));
  // The reply has no result, which the client receives as null. Ending call 1 is also what lets
  // the waiting export start as call 2.
  page("mcp_live_reply", {{"call", 1}, {"ok", true}});
  EXPECT_EQ(next(), R"({"done":{"result":null,"outputs":{}}})");
  EXPECT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(2,"));
  page("mcp_live_reply", {{"call", 2}, {"ok", true}, {"result", 5}});
  LineReader other(fds[0]);
  std::string line;
  EXPECT_EQ(other.next(line, test::HANG), LineReader::Status::Line);
  EXPECT_EQ(line, R"({"done":{"result":5,"outputs":{}}})");
  ::close(fds[0]);
  // Works because the line above closed the client's end; the second connection would otherwise
  // wait for another request and the join would hang.
  second.join();
}

TEST_F(LiveHost, AShowFocusesTheWindowOfTheFileAndTurnsToThePage) {
  auto w = ready_window({});
  std::string pdf = (home.path() / "a.PDF").string();
  std::ofstream(pdf) << "%PDF-1.4";
  std::vector<std::string> focused, opened;
  // Starts from the real services and replaces the three that touch windows, so the test decides
  // which file is already open and can see whether a window was focused or asked for. The requests
  // go straight to the dispatcher, without a socket.
  LiveServices services = desktop_live_services();
  services.window_for_path = [&](platform::Application&, const std::string& p) -> std::optional<std::string> {
    if (p == pdf) return "editor-4";
    return std::nullopt;
  };
  services.focus_window = [&](platform::Application&, const std::string& label) { focused.push_back(label); };
  services.open_window = [&](platform::Application&, const std::string& p,
                             std::shared_ptr<util::Fd>) -> std::expected<std::string, WindowOpenFailure> {
    opened.push_back(p);
    return std::unexpected(WindowOpenFailure{WindowOpenFailure::Kind::Failed, "no screen"});
  };
  auto shown = dispatch_live_request(app, services, ShowRequest{pdf, 3}, {}, nullptr, limits);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->result, (Json{{"shown", true}}));
  EXPECT_EQ(focused, std::vector<std::string>{"editor-4"});
  EXPECT_TRUE(evaluated(*w, "window.__zanfoNav && window.__zanfoNav.goTo(3);"));

  // A run with the path only reveals nothing: a minimized window asks for attention.
  w->set_minimized(true);
  // The path alone is enough to find the open window. A run works on the document without bringing
  // it to the front, so the window is not focused again and the count below stays at 1.
  auto run = dispatch_live_request(app, services, RunRequest{pdf, std::nullopt, "info", Json::object(), {}, std::nullopt},
                                   {}, nullptr, limits);
  EXPECT_EQ(run.error().code, "UNSUPPORTED");  // the editor offers nothing
  EXPECT_TRUE(w->attention_requested());
  EXPECT_EQ(focused.size(), 1u);

  std::string other = (home.path() / "b.pdf").string();
  std::ofstream(other) << "%PDF-1.4";
  // No window has this file, so the dispatcher asks for a new one. The opener's own text, "no
  // screen", is passed on after the general message.
  auto failed = dispatch_live_request(app, services, ShowRequest{other, std::nullopt}, {}, nullptr, limits);
  EXPECT_EQ(failed.error().message, "Zanfo could not open a window: no screen");
  EXPECT_EQ(opened, std::vector<std::string>{other});
  // Three ways not to be a PDF: a longer extension, no extension, and a folder whose name ends in
  // .pdf, which shows that the name alone is not enough.
  for (const char* bad : {"c.pdfx", "d", "dir.pdf"}) {
    std::filesystem::create_directories(home.path() / "dir.pdf");
    auto r = dispatch_live_request(app, services, ShowRequest{(home.path() / bad).string(), std::nullopt}, {}, nullptr, limits);
    EXPECT_EQ(r.error().message, "Not a PDF file: " + (home.path() / bad).string());
  }
}

// The opener posted to a loop that ends before running it never answers; a
// loop that is gone refuses the post with the framework's text alone.
TEST_F(LiveHost, AnOpenerThatNeverAnswersAndALoopThatIsGone) {
  std::string pdf = (home.path() / "a.pdf").string();
  std::ofstream(pdf) << "%PDF-1.4";
  // Opening a window is posted to the main loop and waited for, so the request must run on another
  // thread. This test never pumps the loop, which leaves the task in the queue.
  auto show = std::async(std::launch::async, [&] {
    return dispatch_live_request(app, desktop_live_services(), ShowRequest{pdf, std::nullopt}, {}, nullptr, limits);
  });
  ASSERT_TRUE(test::eventually([&] { return app.queued() > 0; }));
  // Drops the queued opener without running it. The waiting request must notice that no answer can
  // come; otherwise the get below would block for good.
  app.close_loop();
  auto dropped = show.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "UNAVAILABLE");
  // There is no cause to add here, as the opener never ran, so the message ends where "no screen"
  // stood in the test above.
  EXPECT_EQ(dropped.error().message, "Zanfo could not open a window.");
  // (Off the main thread, as connections are.)
  auto gone = std::async(std::launch::async, [&] {
                return dispatch_live_request(app, desktop_live_services(), ShowRequest{pdf, std::nullopt}, {}, nullptr,
                                             limits);
              }).get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "UNAVAILABLE");
  EXPECT_EQ(gone.error().message, "the event loop is closed");
}

namespace {

// The desktop's own services, with windows whose page reports its editor and
// the document at once; shows run off the main thread, which the test pumps.
struct ShowingDesktop {
  platform::HeadlessApplication& app;
  const test::TempHome& home;
  LiveLimits& limits;
  LiveServices services = desktop_live_services();
  std::vector<std::string> opened;

  ShowingDesktop(platform::HeadlessApplication& a, const test::TempHome& h, LiveLimits& l) : app(a), home(h), limits(l) {
    install_window_event_handler(app);
    install_page_load_handler(app);
    // The original is copied before it is replaced, so the wrapper can call it without calling
    // itself. The wrapper also keeps a pointer to this object, which therefore must stay where it
    // was built.
    auto open = services.open_window;
    services.open_window = [this, open](platform::Application& a, const std::string& p, std::shared_ptr<util::Fd> f) {
      auto label = open(a, p, f);
      if (label) {
        opened.push_back(*label);
        // Reports the editor before the show goes on to wait for it, so a show that opens a window
        // finds it ready at once.
        editor_reports(*label);
      }
      return label;
    };
  }
  // Writes what a loaded page would report, under the two locks one after the other and never
  // nested. The empty operations list is enough for a show.
  void editor_reports(const std::string& label) {
    auto host = app.state<Host>();
    {
      std::lock_guard l(host->ready_mu);
      host->ready[label] = EditorReady{"9.1", 1, {}, {}};
    }
    auto menus = app.state<Menus>();
    std::lock_guard l(menus->mu);
    menus->windows[label].has_doc = true;
  }
  std::string pdf(const std::string& name) {
    // The home folder is resolved first because the desktop refuses a path with a link in it, and
    // the temporary folder may lie behind one.
    std::string p = (fs::canonical(home.path()) / (name + ".pdf")).string();
    std::ofstream(p) << "%PDF-1.4";
    return p;
  }
  // The request waits for work that the main loop has to do, so it runs on another thread while
  // this one pumps; called directly, it would wait for itself. The callback runs on the main
  // thread between pumps, where a test can act as the page or the user while the show is still
  // waiting.
  DispatchOutcome show(const std::string& path, const std::function<void()>& meanwhile = {}) {
    auto done = std::async(std::launch::async, [&] {
      return dispatch_live_request(app, services, ShowRequest{path, std::nullopt}, {}, nullptr, limits);
    });
    while (done.wait_for(5ms) != std::future_status::ready) {
      app.pump();
      if (meanwhile) meanwhile();
    }
    app.pump();  // closes asked for on the way
    return done.get();
  }
  bool open(const std::string& label) const { return app.get_window(label) != nullptr; }
  void focus_by_user(const std::string& label) {
    platform::WindowEvent ev{.kind = platform::WindowEventKind::Focused, .label = label};
    app.raise_window_event(ev);
  }
};

}  // namespace

// The windows opened for assistants are bounded: the least recently used one
// the user did not take is closed for the next; windows the user focused or
// changed are theirs; with none to close the show is refused.
TEST_F(LiveHost, WindowsOpenedForAssistantsStayWithinTheLimit) {
  limits.max_assistant_windows = 3;
  app.state<Host>()->own_focus = 0ms;
  ShowingDesktop desk(app, home, limits);
  // Documents d0, d1 and d2 take the three places, and opened[i] is the window of d[i] from here
  // to d5, as each of these opens exactly one window.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(desk.show(desk.pdf(fmt::format("d{}", i))));
  ASSERT_EQ(desk.opened.size(), 3u);
  ASSERT_TRUE(desk.show(desk.pdf("d3")));
  EXPECT_FALSE(desk.open(desk.opened[0]));  // the oldest
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(desk.open(desk.opened[i])) << i;
  // Showing d1 again makes its window the most recent: d2's goes next.
  ASSERT_TRUE(desk.show(desk.pdf("d1")));
  // Still four windows ever opened: the show of d1 reused its window. The order from least recent
  // is now d2, d3, d1, so d4 takes the place of d2.
  EXPECT_EQ(desk.opened.size(), 4u);
  ASSERT_TRUE(desk.show(desk.pdf("d4")));
  EXPECT_FALSE(desk.open(desk.opened[2]));
  // The user focuses d1's window and has unsaved changes in d3's: d4's goes.
  desk.focus_by_user(desk.opened[1]);
  {
    auto menus = app.state<Menus>();
    std::lock_guard l(menus->mu);
    // Unsaved changes alone protect a window; this one was never focused by the user. Closing it
    // would lose their work.
    menus->windows[desk.opened[3]].is_dirty = true;
  }
  // Open now are d1, which was focused, d3, which has changes, and d4. Only d4 may go, although d3
  // was used less recently.
  ASSERT_TRUE(desk.show(desk.pdf("d5")));
  EXPECT_FALSE(desk.open(desk.opened[4]));
  EXPECT_TRUE(desk.open(desk.opened[1]));
  EXPECT_TRUE(desk.open(desk.opened[3]));
  // Nothing left to close: refused, and nothing opens.
  desk.focus_by_user(desk.opened[5]);
  auto refused = desk.show(desk.pdf("d6"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "UNAVAILABLE");
  EXPECT_EQ(refused.error().message,
            "Zanfo PDF already has 3 windows open for assistants, and each is in use or the user works in it: ask the "
            "user to close the ones no longer needed, then try again.");
  EXPECT_EQ(desk.opened.size(), 6u);
  // The user closes one: room again.
  app.window(desk.opened[5])->destroy();
  // The closing reaches the host as a window event, so the loop must run before the freed place
  // counts.
  app.pump();
  ASSERT_TRUE(desk.show(desk.pdf("d6")));
  int open = 0;
  for (const auto& label : desk.opened) open += desk.open(label);
  // The three are d1, d3 and the new window of d6: the refusal earlier took no place and left
  // nothing half open.
  EXPECT_EQ(open, 3);
}

// A window whose editor gave up (its page stopped too often) shows no
// document: a show of its document starts its editor again in that window,
// and fails with the failure's text when it gives up again.
TEST_F(LiveHost, AWindowWhoseEditorFailedIsStartedAgainByAShow) {
  ShowingDesktop desk(app, home, limits);
  std::string doc = desk.pdf("doc");
  ASSERT_TRUE(desk.show(doc));
  ASSERT_EQ(desk.opened.size(), 1u);
  const std::string label = desk.opened[0];
  auto w = app.window(label);
  // Ends the page's process RELOAD_LIMIT + 1 times, since the loop includes the limit itself. The
  // last one makes the host give up and navigate to its failure page, whose loading is then
  // reported as the real window would.
  auto give_up = [&] {
    for (std::size_t i = 0; i <= RELOAD_LIMIT; ++i) {
      platform::WindowEvent ev{.kind = platform::WindowEventKind::WebProcessEnded, .label = label};
      app.raise_window_event(ev);
    }
    app.raise_page_load(label, w->navigations().back(), platform::PageLoadPhase::Started);
  };
  give_up();
  ASSERT_TRUE(w->navigations().back().starts_with(rete::UNREACHABLE_PAGE));
  // The window is still there, but it shows the failure page, so its document does not count as
  // open.
  auto current = dispatch_live_request(app, desk.services, CurrentRequest{}, {}, nullptr, limits);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().code, "NO_DOCUMENT");

  // Started again in its window; its editor reports once it loaded.
  std::size_t before = w->navigations().size();
  bool reported = false;
  // Plays the page once, after the host has navigated: it starts loading and then the editor
  // reports. Reporting earlier would make the show succeed without a restart, and the flag keeps
  // later pumps from repeating it.
  auto shown = desk.show(doc, [&] {
    if (!reported && w->navigations().size() > before) {
      app.raise_page_load(label, w->navigations().back(), platform::PageLoadPhase::Started);
      desk.editor_reports(label);
      reported = true;
    }
  });
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(w->navigations().back(), rete::EDITOR_URL());
  EXPECT_EQ(desk.opened.size(), 1u);
  EXPECT_TRUE(dispatch_live_request(app, desk.services, CurrentRequest{}, {}, nullptr, limits));

  // It gives up again while the show waits for it.
  give_up();
  before = w->navigations().size();
  bool failed_again = false;
  auto failed = desk.show(doc, [&] {
    if (!failed_again && w->navigations().size() > before) {
      // Set before giving up because that adds navigations of its own, which would satisfy the
      // condition again at the next pump.
      failed_again = true;
      give_up();
    }
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "UNAVAILABLE");
  // The show ends with the reason instead of waiting out its time. No new window opens in place of
  // the failed one, as the count below shows.
  EXPECT_EQ(failed.error().message,
            "The Zanfo editor in the window of the document failed: The editor page stopped several times (crash). "
            "Ask the user to look at that window.");
  EXPECT_EQ(desk.opened.size(), 1u);
}

// The MCP side sends canonical paths; between its copy and the desktop's open
// a middle folder may become a link out of the roots.
TEST_F(LiveHost, APathThatChangedSinceItWasSentIsRefusedAndTheWindowReadsTheFileChecked) {
  fs::path T = fs::canonical(home.path());
  fs::path copy = T / "w" / "sub" / "doc (Zanfo).pdf";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << "%PDF-copy";
  fs::create_directories(T / "out");
  // The same name with other contents, so the bytes read later tell which of the two files was
  // reached.
  std::ofstream(T / "out" / "doc (Zanfo).pdf") << "%PDF-outside";
  // The path text stays the same and still leads to a file called "doc (Zanfo).pdf", but now
  // through a link to the outside folder. A check that looks just at the final file would accept
  // it.
  auto swap = [&] {
    fs::rename(T / "w" / "sub", T / "w" / "sub.real");
    fs::create_directory_symlink(T / "out", T / "w" / "sub");
  };
  auto unswap = [&] {
    // Removes the link itself and not the folder it points to, so the real folder can take its
    // name back.
    fs::remove(T / "w" / "sub");
    fs::rename(T / "w" / "sub.real", T / "w" / "sub");
  };
  // No editor ever reports in this test, so the wait for one is cut to almost nothing. The show
  // then ends as UNSUPPORTED after the window has opened, which is all that is needed here.
  limits.editor_wait = 1ms;
  limits.editor_poll = 1ms;
  LiveServices services = desktop_live_services();
  std::vector<std::string> opened;
  auto open = services.open_window;
  services.open_window = [&](platform::Application& a, const std::string& p, std::shared_ptr<util::Fd> f) {
    opened.push_back(p);
    return open(a, p, f);
  };
  // Opening a window needs the main thread, which the test pumps.
  auto show = [&](const std::string& path) {
    auto done = std::async(std::launch::async, [&] {
      return dispatch_live_request(app, services, ShowRequest{path, std::nullopt}, {}, nullptr, limits);
    });
    while (done.wait_for(5ms) != std::future_status::ready) app.pump();
    return done.get();
  };
  int escapes = 0;
  for (int i = 0; i < 100; ++i) {
    swap();
    auto r = show(copy.string());
    // Both a success and a failure with another text count as an escape, since either means that
    // the request got past the check of the path.
    if (r || r.error().message != "Not a PDF file: " + copy.string()) ++escapes;
    unswap();
  }
  EXPECT_EQ(escapes, 0);
  EXPECT_TRUE(opened.empty());

  // Swapped after the check: the window's page still gets the file checked.
  EXPECT_EQ(show(copy.string()).error().code, "UNSUPPORTED");  // no editor ever reports in the window
  ASSERT_EQ(opened, std::vector<std::string>{copy.string()});
  std::string label;
  {
    // Labels are given out by the desktop, so the window is found through the path it was opened
    // with. The lock covers the search because other threads use the same map.
    auto docs = app.state<Documents>();
    std::lock_guard l(docs->mu);
    for (const auto& [l2, doc] : docs->windows)
      if (doc.open_path == copy.string()) label = l2;
  }
  ASSERT_FALSE(label.empty());
  swap();
  auto bytes = app.call_command(label, "https://editor.invalid/", "load_open_file", {{"path", copy.string()}});
  // The path now leads to "%PDF-outside", yet the page receives the copy: the window was opened
  // with the descriptor of the file that was checked, and a descriptor stays with its file
  // whatever happens to the path.
  EXPECT_EQ(bytes.bytes, "%PDF-copy") << bytes.error;

  // Inputs of a run are read the same way: a link on the path refuses them.
  auto host = app.state<Host>();
  {
    // Puts a running call straight into the host's table, as no editor is there to accept a run.
    // The number 77 has no meaning beyond matching the commands below.
    std::lock_guard l(host->pending_mu);
    PendingLiveCall call;
    call.label = label;
    call.inputs = {{"in0", copy.string()}};
    host->pending.emplace(77, std::move(call));
  }
  auto read = app.call_command(label, "https://editor.invalid/", "mcp_live_read_input", {{"call", 77}, {"token", "in0"}});
  EXPECT_EQ(read.kind, platform::CommandResult::Kind::Error);
  // ELOOP is what opening gives when links are not to be followed and one is met, here in a middle
  // folder and not in the last part of the path.
  EXPECT_EQ(read.error, std::strerror(ELOOP));
  unswap();
  // The same call and token work once the folder is real again, so it was the link that caused the
  // refusal, and a failed read does not use up the input.
  read = app.call_command(label, "https://editor.invalid/", "mcp_live_read_input", {{"call", 77}, {"token", "in0"}});
  EXPECT_EQ(read.bytes, "%PDF-copy") << read.error;
}

// ------------------------------------------------------------- line reader

TEST(LiveLineReader, LinesRunsAndTheLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  util::Fd a(fds[0]), b(fds[1]);
  // The limit of 64 bytes is for lines; the run of 100000 bytes read further down is not bound by
  // it.
  LineReader reader(b.get(), 64);
  std::string line, run;
  // A line in pieces, a CR LF end, raw bytes right after a line.
  ASSERT_TRUE(write_all(a.get(), "{\"x\":"));
  // A timeout keeps the half line in the buffer. The next call completes it with the rest, so the
  // caller can simply ask again.
  EXPECT_EQ(reader.next(line, 50ms), LineReader::Status::Idle);
  // The length is given because the text contains a zero byte, where a plain literal would stop:
  // "1}", CR, LF, "AB", the zero and 0xff make 8.
  ASSERT_TRUE(write_all(a.get(), std::string("1}\r\nAB\0\xff", 8) + "second\n"));
  EXPECT_EQ(reader.next(line, 1s), LineReader::Status::Line);
  EXPECT_EQ(line, "{\"x\":1}");
  // The line before this probably brought these bytes along, so read_exact has to take them from
  // the reader's buffer before it turns to the socket.
  EXPECT_EQ(reader.read_exact(4, run, 1s), LineReader::Status::Line);
  EXPECT_EQ(run, std::string("AB\0\xff", 4));
  EXPECT_EQ(reader.next(line, 1s), LineReader::Status::Line);
  EXPECT_EQ(line, "second");
  // A run longer than what is buffered comes from the socket.
  std::thread writer([&] { (void)write_all(a.get(), std::string(100000, 'r') + "next\n"); });
  run.clear();
  EXPECT_EQ(reader.read_exact(100000, run, 5s), LineReader::Status::Line);
  EXPECT_EQ(run, std::string(100000, 'r'));
  writer.join();
  EXPECT_EQ(reader.next(line, 1s), LineReader::Status::Line);
  EXPECT_EQ(line, "next");
  // Past the limit: refused, and nothing more is read.
  ASSERT_TRUE(write_all(a.get(), std::string(65, 'x')));
  // 65 bytes without a line end are one more than the limit, so the reader refuses without waiting
  // for the end.
  EXPECT_EQ(reader.next(line, 1s), LineReader::Status::TooLong);
  ASSERT_TRUE(write_all(a.get(), "\nshort\n"));
  // The refusal is final: although "short" would be a good line, the reader has lost its place in
  // the stream and does not look for the next start.
  EXPECT_EQ(reader.next(line, 1s), LineReader::Status::TooLong);
}

TEST(LiveClient, RawOutputsDeadlinesAndLongLines) {
  Runtime rt;
  // Seven bytes with a zero, a byte that is not UTF-8 and a newline, so the output survives only
  // if it is read by its length and not as a line or a C string.
  std::string pdf("%PDF\0\xff\n", 7);
  {
    FakeHost host(rt.path, {"{\"done\":{\"result\":7,\"outputs\":{},\"raw\":[{\"name\":\"pdf\",\"length\":7},"
                            "{\"name\":\"png\",\"length\":0}]}}\n" + pdf});
    auto answer = live_call({}, RunRequest{std::nullopt, "editor-1", "ocr", Json::object(), {}, std::nullopt}, nullptr);
    ASSERT_TRUE(answer) << answer.error().message;
    // The raw bytes follow the done line in the order of its list: the first 7 belong to "pdf",
    // and "png" with length 0 takes none but still appears, empty.
    EXPECT_EQ(answer->outputs.at("pdf"), pdf);
    EXPECT_EQ(answer->outputs.at("png"), "");
    EXPECT_NE(host.request.get_future().get().find(",\"rawOutputs\":true}"), std::string::npos);
  }
  {
    // Raw bytes that never all come: the connection's end.
    FakeHost host(rt.path, {"{\"done\":{\"result\":1,\"raw\":[{\"name\":\"pdf\",\"length\":10}]}}\nabc"});
    // Ten bytes are announced and three come. The result line was complete, yet the call fails, as
    // a shortened output must not be handed over as a whole one.
    auto answer = live_call({}, ExportRequest{"editor-1"}, nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Zanfo Veverid closed the connection (was it closed?).");
  }
  // A host that takes the request and never answers (a stopped program):
  // given up on after the limit, the connection closed.
  ClientOptions options;
  // Work in the page may take long, so exports and runs have a limit of their own. The two values
  // differ so that the times below show which one was applied.
  options.answer_limit = 300ms;
  options.run_answer_limit = 600ms;
  for (const Request& r : {Request{CurrentRequest{}}, Request{ExportRequest{"editor-1"}}}) {
    FakeHost host(rt.path, {}, true);
    auto start = std::chrono::steady_clock::now();
    auto answer = live_call({}, r, nullptr, options);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "UNAVAILABLE");
    EXPECT_EQ(answer.error().message, "Zanfo PDF did not answer.");
    EXPECT_GE(took, std::holds_alternative<CurrentRequest>(r) ? 300ms : 600ms);
    host.thread.join();
    EXPECT_TRUE(host.saw_end);
  }
  {
    // An answer line past the limit is not kept.
    FakeHost host(rt.path, {std::string(LIVE_LINE_LIMIT + 1, 'x')});
    // The line is one byte over the limit and has no end, so the client gives up instead of
    // collecting it further.
    auto answer = live_call({}, CurrentRequest{}, nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Lost contact with Zanfo Veverid: the answer is longer than the channel allows");
  }
}

TEST_F(LiveHost, OutputsAsRawBytesAfterTheDoneLine) {
  auto w = ready_window({"exportDocument"});
  send(R"({"op":"export","window":"editor-4","rawOutputs":true})" "\n");
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(1,"));
  // Eight bytes that include a newline and are not UTF-8; the length in the done line must be 8
  // for the reader to find where the next line starts.
  const std::string bytes("%PDF\0\xff\xfe\n", 8);
  auto r = app.call_command_raw("editor-4", "https://editor.invalid/", "mcp_live_write_output", bytes,
                                {{"x-zanfo-call", "1"}, {"x-zanfo-output", "doc.pdf"}});
  ASSERT_FALSE(r.is_error()) << r.error;
  page("mcp_live_reply", {{"call", 1}, {"ok", true}, {"result", {{"value", 2}}}});
  EXPECT_EQ(next(), R"({"done":{"result":{"value":2},"outputs":{},"raw":[{"name":"doc.pdf","length":8}]}})");
  std::string run;
  // Uses the same reader as next(), because it may have taken these bytes from the socket together
  // with the line before them.
  ASSERT_EQ(reader->read_exact(8, run, 5s), LineReader::Status::Line);
  EXPECT_EQ(run, bytes);
  // "rawOutputs" must be a flag.
  send(R"({"op":"export","window":"editor-4","rawOutputs":1})" "\n");
  // A 1 is not taken for true. This is also an ordinary line again, which proves that the raw
  // bytes before it were consumed exactly.
  EXPECT_NE(next().find("bad request: invalid type for `rawOutputs`"), std::string::npos);
}

TEST_F(LiveHost, AFloodOfProgressIsCoalescedAndDelaysNoOtherCall) {
  auto w = ready_window({"ocr"});
  send(R"({"op":"run","window":"editor-4","operation":"ocr","args":{}})" "\n");
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(1,"));
  // Another connection asks meanwhile, while the page floods its reports.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread other([this, fd = fds[1]] {
    handle_live_connection(fd, app, desktop_live_services(), limits);
    ::close(fd);
  });
  auto start = std::chrono::steady_clock::now();
  // Runs beside the test's thread so that the current request below arrives in the middle of the
  // flood. It must be answered within 5 s although an operation is running: on another connection
  // it does not have to wait for its turn.
  std::thread flood([this] {
    for (int i = 1; i <= 200000; ++i) page("mcp_live_progress", {{"call", 1}, {"done", i}, {"total", 200000}});
  });
  ASSERT_TRUE(write_all(fds[0], "{\"op\":\"current\"}\n"));
  LineReader answer(fds[0]);
  std::string line;
  EXPECT_EQ(answer.next(line, 5s), LineReader::Status::Line);
  EXPECT_TRUE(line.starts_with(R"({"done":{"result":{"label":"editor-4")")) << line;
  flood.join();
  page("mcp_live_reply", {{"call", 1}, {"ok", true}});
  // Measured after the reply, so it spans the whole time in which reports could be sent.
  auto elapsed = std::chrono::steady_clock::now() - start;
  // One report per 50 ms at most reached the connection, the last one before
  // the end among them or dropped with it.
  int reports = 0;
  // The reports were left unread until now, so they are counted up to the done line, which must be
  // the last.
  for (;;) {
    auto l = next();
    if (l.starts_with("{\"progress\"")) {
      ++reports;
      continue;
    }
    EXPECT_EQ(l, R"({"done":{"result":null,"outputs":{}}})");
    break;
  }
  EXPECT_GE(reports, 1);
  // Over one second, at 50 ms each, this allows 20 reports and two more for the edges of the
  // interval, against the 200000 that the page made.
  EXPECT_LE(reports, elapsed / limits.progress_every + 2);
  ::close(fds[0]);
  other.join();
}

TEST(LiveHostListener, AtMost32ConnectionsAtOnce) {
  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
  platform::HeadlessApplication app;
  manage_desktop_states(app);
  ASSERT_TRUE(save_mcp_settings(prefs::Settings{true, {}}));
  spawn_live_host(app, desktop_live_services());
  std::vector<util::Fd> clients;
  // The host takes the connections in the order they are made, which is why the first 32 are
  // expected to be served and the other 68 refused.
  for (int i = 0; i < 100; ++i) {
    auto c = connect_live_socket(live_socket_path().value());
    ASSERT_TRUE(c) << i << ": " << c.error();
    clients.push_back(std::move(*c));
  }
  // Told they wait for others, then closed.
  auto refused = [](int fd) {
    // A refused client must get both parts: a line that explains the refusal and then the end. A
    // bare close would look like a crash, and a connection left open would keep the caller
    // waiting.
    LineReader r(fd);
    std::string line;
    if (r.next(line, 20s) != LineReader::Status::Line) return std::string("(no line)");
    if (r.next(line, 20s) != LineReader::Status::End) return std::string("(not closed)");
    return line;
  };
  for (int i = 32; i < 100; ++i)
    EXPECT_EQ(refused(clients[i].get()),
              R"({"failed":{"code":"UNAVAILABLE","message":"Zanfo PDF is busy with other assistants' requests; try again."}})")
        << i;
  // The first 32 are served.
  for (int i : {0, 31}) {
    ASSERT_TRUE(write_all(clients[i].get(), "{\"op\":\"current\"}\n"));
    LineReader r(clients[i].get());
    std::string line;
    EXPECT_EQ(r.next(line, 5s), LineReader::Status::Line) << i;
    EXPECT_NE(line.find("NO_DOCUMENT"), std::string::npos);
  }
  // One that ends makes room for another (once the host has seen its end).
  clients[5].reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    std::this_thread::sleep_for(100ms);
    auto again = connect_live_socket(live_socket_path().value());
    ASSERT_TRUE(again);
    // A connection that is turned away may already be closed when this writes, so a failed write
    // is just another try.
    if (!write_all(again->get(), "{\"op\":\"current\"}\n")) continue;
    LineReader r(again->get());
    std::string line;
    served = r.next(line, 10s) == LineReader::Status::Line;
  }
  EXPECT_TRUE(served);
}

// 32 connections that never speak: the next caller hears that the program is
// busy, at once; once the host closed the silent ones, calls go through.
TEST(LiveHostListener, SilentConnectionsAreClosedAndTheBusyAnswerComesMeanwhile) {
  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
  platform::HeadlessApplication app;
  manage_desktop_states(app);
  ASSERT_TRUE(save_mcp_settings(prefs::Settings{true, {}}));
  LiveLimits limits;
  // Long enough for the busy answer to come well before the silent connections are closed, and
  // short enough for a test.
  limits.request_wait = 1500ms;
  spawn_live_host(app, desktop_live_services(), limits);
  std::vector<util::Fd> silent;
  for (int i = 0; i < 32; ++i) {
    auto c = connect_live_socket(live_socket_path().value());
    ASSERT_TRUE(c) << c.error();
    silent.push_back(std::move(*c));
  }
  // Taken by the host before the caller comes (a half line does not count).
  ASSERT_TRUE(write_all(silent[0].get(), "{\"op\":"));
  // The host accepts on its own threads, so this lets it take all 32 before the next caller
  // arrives.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  auto busy = live_call({}, CurrentRequest{}, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "UNAVAILABLE");
  EXPECT_EQ(busy.error().message, "Zanfo PDF is busy with other assistants' requests; try again.");
  // Below the 1.5 s after which the silent connections are closed, so the answer cannot have come
  // from a place that had just become free.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (auto& c : silent) {
    LineReader r(c.get());
    std::string line;
    EXPECT_EQ(r.next(line, 20s), LineReader::Status::End);
  }
  // The clock started about 200 ms after the connections were made, so roughly 1300 ms of their
  // 1500 remain. The bound of 1000 leaves room for slack and still shows that they were not closed
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  auto served = live_call({}, CurrentRequest{}, nullptr);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().code, "NO_DOCUMENT");
  EXPECT_EQ(served.error().message, "No document is open in Zanfo. Ask the user to open one, or pass the path of a PDF in an authorized folder.");
}

// Lines sent while a request runs are answered after it, in order, whatever
// their number; a connection is closed when it then goes silent.
TEST_F(LiveHost, RequestsSentTogetherAreAnsweredInTurn) {
  auto w = ready_window({"info"});
  send(R"({"op":"run","window":"editor-4","operation":"info","args":{}})" "\n");
  ASSERT_TRUE(evaluated(*w, "window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall(1,"));
  std::string lines;
  // Every third line, from the second on, is a bad one: 20 bad among 40 good. The answers must
  // follow the same pattern, so a lost or swapped line is noticed at its index.
  for (int i = 0; i < 60; ++i) lines += i % 3 == 1 ? "{\"op\":\"nope\"}\n" : "{\"op\":\"current\"}\n";
  send(lines);
  std::this_thread::sleep_for(200ms);
  // Even the bad lines wait: an early refusal would come before the answer to the running request,
  // and the client matches answers to requests by their order alone.
  EXPECT_EQ(next(100ms), "(nothing)");
  page("mcp_live_reply", {{"call", 1}, {"ok", true}, {"result", 7}});
  EXPECT_EQ(next(), R"({"done":{"result":7,"outputs":{}}})");
  for (int i = 0; i < 60; ++i) {
    auto line = next();
    if (i % 3 == 1)
      EXPECT_TRUE(line.starts_with(R"({"failed":{"code":"BAD_ARGS","message":"bad request: )")) << i << ": " << line;
    else
      EXPECT_TRUE(line.starts_with(R"({"done":{"result":{"label":"editor-4")")) << i << ": " << line;
  }
  // Exactly 60 answers came for the 60 lines, with none left over.
  EXPECT_EQ(next(100ms), "(nothing)");
}

TEST(LiveHostConnection, NoWholeRequestLineInTimeClosesTheConnection) {
  test::TempHome home;
  platform::HeadlessApplication app;
  manage_desktop_states(app);
  ASSERT_TRUE(save_mcp_settings(prefs::Settings{true, {}}));
  LiveLimits limits;
  limits.request_wait = 300ms;
  // Silence, a line never finished, and a whole line that is refused. The half line shows that
  // bytes alone do not restart the wait, and the refused one that an answer does.
  for (const char* sent : {"", "{\"op\":\"cur", "{\"op\":\"nope\"}\n"}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    util::Fd client(fds[0]);
    // Taken before the server starts, so the time measured cannot be shorter than the wait itself.
    auto start = std::chrono::steady_clock::now();
    std::thread server([&, fd = fds[1]] {
      handle_live_connection(fd, app, desktop_live_services(), limits);
      ::close(fd);
    });
    ASSERT_TRUE(write_all(client.get(), sent));
    LineReader r(client.get());
    std::string line;
    auto s = r.next(line, 10s);
    // An answered request leaves the connection open until the wait has passed again.
    if (std::string_view(sent).ends_with("\n")) {
      EXPECT_EQ(s, LineReader::Status::Line) << sent;
      s = r.next(line, 10s);
    }
    EXPECT_EQ(s, LineReader::Status::End) << sent;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << sent;
    // The client's end is still open here, so the join returns because the host closed the
    // connection by itself.
    server.join();
  }
}

TEST_F(LiveHost, ALineOverTheLimitClosesTheConnection) {
  // 200 MiB with no line end: refused once the limit is passed.
  std::thread writer([this] {
    // Sent a mebibyte at a time from another thread, because the writes block as soon as the host
    // stops reading. The writer stops at the first failure, which is how it learns that the
    // connection was closed.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 200; ++i)
      if (!write_all(client, chunk)) break;
  });
  std::string line;
  LineReader r(client);
  auto s = r.next(line, 30s);
  // Both are right: when a socket is closed with data still unread, the other side may get a reset
  // instead of a plain end.
  EXPECT_TRUE(s == LineReader::Status::End || s == LineReader::Status::Error) << static_cast<int>(s);
  writer.join();
  // The client is still open, so this returns only if the host dropped the connection over the
  // long line.
  server.join();
}
