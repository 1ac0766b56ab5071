// The MCP session over an in-memory line transport: start phase, revisions,
// the _meta rule, JSON-RPC errors, request handling, progress, cancellation
// and the client's roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "mcp/bridge.h"
#include "mcp/prefs.h"
#include "mcp/server/identity.h"
#include "mcp/server/jsonrpc.h"
#include "mcp/server/results.h"
#include "mcp/server/session.h"
#include "mcp/server/transport.h"
#include "support/mcp_transport.h"
#include "mcp/trace.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::server;
using namespace std::chrono_literals;

namespace {

using Forward = test::ForwardTransport;

// A request sent without a preceding initialize must carry both keys in its _meta. The tests use
// them to build complete, partial and malformed variants.
const char* V = "io.modelcontextprotocol/protocolVersion";
const char* C = "io.modelcontextprotocol/clientCapabilities";

// Runs one session on its own thread over an in-memory transport. A test first adjusts the
// server's fields (waits, roots, editor), then calls start(), and then sends lines and waits for
// answers. The home folder is the first member, so it is destroyed last, after the destructor has
// joined the session that may still use it.
struct Harness {
  test::TempHome home;
  std::shared_ptr<McpServer> server = std::make_shared<McpServer>();
  std::shared_ptr<MemoryTransport> io = std::make_shared<MemoryTransport>();
  // Written by the session thread and read by the test, hence atomic. The value -1 means that
  // end_process has not been called.
  std::atomic<int> exit_code{-1};
  std::thread session;

  explicit Harness(bool enabled = true) {
    server->bridge = bridge::Bridge::create();
    server->trace = trace::make_trace();
    // Short, so that a listing made while no editor is ready answers quickly; tests about the wait
    // itself set their own value before start().
    server->tools_list_wait = 300ms;
    server->roots_timeout = 2s;
    // Records the exit code instead of ending the test process. It captures this, so the harness
    // must outlive the session thread; the destructor's join sees to that.
    server->end_process = [this](int code) { exit_code = code; };
    // Access is on but with no folder in the settings. A test whose tool call must reach a file
    // through the settings saves them again with its own folder.
    if (enabled) save_settings(true, {});
  }
  ~Harness() {
    // The input has to end before the join, or a session still waiting for a line would keep the
    // destructor waiting. The joinable check covers sessions that were never started or were
    // already joined by the test.
    io->end_input();
    if (session.joinable()) session.join();
  }
  void save_settings(bool enabled, std::vector<std::string> folders) {
    // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(save_mcp_settings(Settings{enabled, std::move(folders)}));
  }
  void start() {
    // The thread holds its own references to the server and the transport, and the session gets a
    // forwarding wrapper, so the test can still read the written lines after the session is over.
    session = std::thread([s = server, t = io] { run_mcp_session(s, std::make_unique<Forward>(t)); });
  }
  void send(const Json& message) { io->push(util::dump_json(message)); }
  void request(const Json& id, const std::string& method, Json params = Json::object()) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }
  // Uses id 0, which keeps the ids from 1 up free for the tests. It waits for the answer, so what
  // a test sends afterwards meets a running session.
  void initialize(const std::string& version = "2025-06-18", Json caps = Json::object()) {
    request(0, "initialize",
            Json{{"protocolVersion", version}, {"capabilities", caps},
                 {"clientInfo", {{"name", "probe"}, {"version", "1.0"}}}});
    ASSERT_TRUE(answer(0));
  }
  std::vector<Json> messages() const {
    std::vector<Json> out;
    // Every written line has to be valid JSON here, since the parse result is dereferenced without
    // a check.
    for (const auto& l : io->written()) out.push_back(*util::parse_json(l));
    return out;
  }
  // The answer with this id, waiting for it.
  std::optional<Json> answer(const Json& id, std::chrono::milliseconds timeout = test::HANG) {
    std::optional<Json> found;
    // The condition looks at all lines written so far, so an answer that arrived before this call
    // is found too, and answers may be awaited in any order. On timeout the result stays empty.
    io->wait_written(
        [&](const std::vector<std::string>& lines) {
          for (const auto& l : lines) {
            auto j = util::parse_json(l);
            // The server sends requests of its own, such as roots/list, and their ids may equal
            // one the test chose. A line with a method is therefore not taken for an answer.
            if (j && j->contains("id") && (*j)["id"] == id && !j->contains("method")) {
              found = *j;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  // Finds the server's own notifications and requests, and returns the first match. To see a later
  // one of the same method, go through messages() instead.
  std::optional<Json> with_method(const std::string& method, std::chrono::milliseconds timeout = test::HANG) {
    std::optional<Json> found;
    io->wait_written(
        [&](const std::vector<std::string>& lines) {
          for (const auto& l : lines) {
            auto j = util::parse_json(l);
            if (j && j->value("method", "") == method) {
              found = *j;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  // Counts what has been written up to now without waiting, so a test that expects no further
  // message must first allow time for one to appear.
  std::size_t count_method(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m.value("method", "") == method;
    return n;
  }
  // Ends the input and waits for the session to wind up. Call it before reading the trace for the
  // final "end" entry; afterwards the thread is no longer joinable and the destructor skips its
  // join.
  void finish() {
    io->end_input();
    session.join();
  }
  std::vector<Json> trace_entries() const {
    std::vector<Json> out;
    // A trace file that does not exist simply yields no lines, so the list is empty; the tests use
    // that to show that a session never got as far as starting.
    std::ifstream in(home.data_dir() / "mcp" / "trace.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (auto j = util::parse_json(line)) out.push_back(*j);
    return out;
  }
};

Json meta(const std::string& version) { return Json{{V, version}, {C, Json::object()}}; }

}  // namespace

TEST(McpSession, InitializeNegotiatesTheRevision) {
  // A revision the handshake knows is echoed. Anything else gets the newest one the handshake
  // offers, whether the asked one is later, earlier or unknown. That includes the revision that
  // works only per request, which is listed as supported elsewhere but is not agreed on through
  // initialize.
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"},
               {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"2000-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    Harness h;
    h.start();
    h.request(1, "initialize", Json{{"protocolVersion", c.asked}, {"capabilities", Json::object()}});
    auto a = h.answer(1);
    ASSERT_TRUE(a) << c.asked;
    EXPECT_EQ((*a)["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ((*a)["result"]["capabilities"], (Json{{"tools", {{"listChanged", true}}}}));
    EXPECT_EQ((*a)["result"]["serverInfo"]["name"], "zanfo-pdf-locale");
    // The application's version and the product website of the build.
    EXPECT_EQ((*a)["result"]["serverInfo"]["version"], context::VERSION);
    EXPECT_EQ((*a)["result"]["serverInfo"]["websiteUrl"], "https://zanfopdf.app");
    EXPECT_FALSE((*a)["result"]["serverInfo"].contains("icons"));
  }
}

TEST(McpSession, InitializeAnswerKeepsItsFieldOrder) {
  Harness h;
  h.start();
  h.request(1, "initialize", Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}});
  ASSERT_TRUE(h.answer(1));
  // The check reads the raw line, because a parsed Json object sorts its keys and the written
  // order would be lost.
  const std::string line = h.io->written().at(0);
  auto p = line.find("\"protocolVersion\""), c = line.find("\"capabilities\""), s = line.find("\"serverInfo\""),
       i = line.find("\"instructions\"");
  EXPECT_TRUE(p < c && c < s && s < i) << line;
  auto n = line.find("\"name\""), t = line.find("\"title\""), v = line.find("\"version\""),
       d = line.find("\"description\""), w = line.find("\"websiteUrl\"");
  EXPECT_TRUE(n < t && t < v && v < d && d < w) << line;
}

// The start phase: what is answered before initialize, and how the session
// goes on (initialize still answered) or ends.
TEST(McpSession, BeforeInitialize) {
  struct Expect {
    std::string pointer;
    Json value;
  };
  struct Step {
    Json message;
    std::vector<Expect> expect;  // checks on the answer of the message's id
  };
  // Says what must happen after the steps. Initialize: the handshake still works. EndWithTrace:
  // the session started in per-request mode, so ending the input leaves start and end entries.
  // EndOfInput: the input closes before any request. EndsByItself: the session gives up while the
  // input is still open.
  enum class Then { Initialize, EndWithTrace, EndOfInput, EndsByItself };
  auto req = [](const Json& id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  };
  // All revisions accepted in a request's _meta, oldest first. The error for an unknown revision
  // and the server/discover answer must both give exactly this list.
  const Json supported = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
  // The steps run in order within one session. In the _meta case, for instance, three refusals in
  // a row must not use up the start phase: initialize is answered normally afterwards.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Then then;
    std::vector<Step> after_initialize = {};
    std::string stderr_text = {};  // the whole text, or its start for EndsByItself
  } cases[] = {
      {"ping", {{req("p", "ping"), {{"/result", Json::object()}}}}, Then::Initialize,
       {{req(2, "ping"), {{"/result", Json::object()}}}}},
      {"the _meta rule",
       {{req(1, "tools/list"),
         {{"/error/code", -32602},
          {"/error/message",
           "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
           "io.modelcontextprotocol/clientCapabilities"}}},
        {req(2, "tools/list", Json{{"_meta", {{V, "2025-06-18"}}}}),
         {{"/error/message",
           "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}}},
        // Malformed values count as missing.
        {req(3, "tools/list", Json{{"_meta", {{V, 20250618}, {C, "all"}}}}), {{"/error/code", -32602}}}},
       Then::Initialize},
      {"an unknown inline revision",
       {{req(1, "tools/list", Json{{"_meta", meta("2099-01-01")}}),
         {{"/error/code", -32022},
          {"/error/message", "Unsupported protocol version"},
          {"/error/data", {{"requested", "2099-01-01"}, {"supported", supported}}}}}},
       Then::Initialize},
      {"server/discover",
       {{req(1, "server/discover", Json{{"_meta", meta("2026-07-28")}}),
         {{"/result/supportedVersions", supported},
          {"/result/resultType", "complete"},
          {"/result/serverInfo/version", "1.1.56"}}}},
       Then::Initialize},
      {"per-request mode from the first supported revision",
       {{req(1, "prompts/list", Json{{"_meta", meta("2026-07-28")}}),
         {{"/result", {{"prompts", Json::array()}, {"resultType", "complete"}}}}},
        // Every later request needs the two keys.
        {req(2, "prompts/list"), {{"/error/code", -32602}}},
        // ping on the newest revision is not offered.
        {req(3, "ping", Json{{"_meta", meta("2026-07-28")}}), {{"/error", {{"code", -32601}, {"message", "ping"}}}}}},
       Then::EndWithTrace},
      {"end of input before any request", {}, Then::EndOfInput, {},
       "Zanfo MCP: avvio non riuscito: l'ingresso si è chiuso prima della richiesta initialize\n"},
      {"a notification first",
       {{Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, {}}},
       Then::EndsByItself, {}, "Zanfo MCP: avvio non riuscito: "},
  };
  auto run_steps = [](Harness& h, const std::vector<Step>& steps, const char* name) {
    for (const auto& step : steps) {
      h.send(step.message);
      // A message without an id is a notification, so there is no answer to wait for.
      if (!step.message.contains("id")) continue;
      auto a = h.answer(step.message["id"]);
      ASSERT_TRUE(a) << name << " " << step.message.dump();
      // A pointer that leads nowhere yields null, so a missing field shows up as a failed
      // comparison and not as an exception.
      for (const auto& e : step.expect)
        EXPECT_EQ(a->value(Json::json_pointer(e.pointer), Json()), e.value) << name << " " << e.pointer;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    bool ends = c.then == Then::EndOfInput || c.then == Then::EndsByItself;
    // Capturing has to begin before the session thread starts, because that thread may write its
    // text at once.
    if (ends) testing::internal::CaptureStderr();
    h.start();
    run_steps(h, c.steps, c.name);
    switch (c.then) {
      case Then::Initialize:
        h.initialize();
        run_steps(h, c.after_initialize, c.name);
        break;
      case Then::EndWithTrace: {
        h.finish();
        auto entries = h.trace_entries();
        // Only the first and last entries are pinned; whatever the requests leave between them is
        // free.
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries.front()["kind"], "session");
        EXPECT_EQ(entries.front()["event"], "start");
        // Without initialize no clientInfo was received, so the client's name is empty.
        EXPECT_EQ(entries.front()["client"], "");
        EXPECT_EQ(entries.back()["event"], "end");
        EXPECT_EQ(h.exit_code, 0);
        break;
      }
      case Then::EndOfInput:
      case Then::EndsByItself: {
        // A session that ends by itself must do so without the end of input.
        if (c.then == Then::EndOfInput) h.finish();
        else h.session.join();
        // Both branches above have joined the session by now, so the captured text is complete.
        std::string err = testing::internal::GetCapturedStderr();
        if (c.then == Then::EndOfInput) {
          EXPECT_EQ(err, c.stderr_text);
          EXPECT_TRUE(h.io->written().empty());
        } else {
          EXPECT_TRUE(err.starts_with(c.stderr_text)) << err;
        }
        EXPECT_EQ(h.exit_code, 0);
        // A session that ended in its start phase leaves no trace at all, not even an "end" entry,
        // although it exits with 0.
        EXPECT_TRUE(h.trace_entries().empty());
        break;
      }
    }
  }
}

TEST(McpSession, EndOfInputAfterTheStart) {
  Harness h;
  h.server->roots = {"/a", "/b"};
  h.server->root_texts = {"/a", "/b"};
  h.start();
  h.initialize();
  h.finish();
  auto entries = h.trace_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["event"], "start");
  EXPECT_EQ(entries[0]["client"], "probe 1.0");
  EXPECT_EQ(entries[0]["version"], "1.1.56");
  EXPECT_EQ(entries[0]["roots"], (Json{"/a", "/b"}));
  // The time stamp and the session id differ from run to run, so they are taken from the entry
  // itself. Comparing the whole object still proves that the entry has no further fields.
  EXPECT_EQ(entries[1], (Json{{"ts", entries[1]["ts"]}, {"session", entries[1]["session"]}, {"kind", "session"},
                              {"event", "end"}}));
  EXPECT_EQ(h.exit_code, 0);
}

// Error codes separate three kinds of trouble: text that cannot be read as JSON (-32700), JSON
// that is no valid request (-32600), and a valid request with unusable parameters (-32602). An id
// that could be read is returned with the error, otherwise it is null.
TEST(McpSession, MalformedInputIsAnsweredAndTheSessionGoesOn) {
  Harness h;
  h.start();
  h.io->push("this is not json");
  h.io->push("{\"jsonrpc\":\"2.0\",\"id\":");
  h.io->push("[1,2]");
  h.io->push("42");
  h.io->push("   ");
  h.io->push_too_long();
  // This is well-formed JSON, but nested 200 levels deep. It is refused as a parse error, unlike
  // the shallow array above, which is read and then rejected as no request.
  h.io->push(std::string(200, '[') + std::string(200, ']'));
  h.send(Json{{"jsonrpc", "2.0"}, {"id", true}, {"method", "ping"}});
  h.send(Json{{"jsonrpc", "2.0"}, {"id", 1.5}, {"method", "ping"}});
  // Params that are a plain string make the whole request invalid, whereas the array in the next
  // message is a valid request with wrong parameters; hence -32600 here and -32602 there.
  h.send(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}, {"params", "x"}});
  h.send(Json{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "ping"}, {"params", Json::array()}});
  h.send(Json{{"jsonrpc", "1.0"}, {"id", 9}, {"method", "ping"}});
  h.send(Json{{"id", 10}, {"method", 5}, {"jsonrpc", "2.0"}});
  h.initialize();
  auto msgs = h.messages();
  // One error answer per bad line, before the initialize answer.
  ASSERT_EQ(msgs.size(), 13u);
  std::vector<int> codes;
  // The last message is the initialize answer and is left out. Thirteen bad lines went in and
  // twelve errors came out, because the line of blanks gets no answer.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) codes.push_back(msgs[i]["error"]["code"].get<int>());
  EXPECT_EQ(codes, (std::vector<int>{-32700, -32700, -32600, -32600, -32700, -32700, -32600, -32600, -32600, -32602,
                                     -32600, -32600}));
  EXPECT_EQ(msgs[0]["id"], nullptr);
  EXPECT_EQ(msgs[8]["id"], 7);
  EXPECT_EQ(msgs[10]["id"], 9);

  // Running: the same holds, and unknown methods are -32601 with their name.
  h.io->push("{oops");
  h.request(20, "resources/read");
  h.request(21, "no/such/method");
  // A call without a tool name, or with arguments that are not an object, is a protocol error. A
  // well-formed call that fails for other reasons, such as an unknown tool, gets a normal result
  // with isError set.
  h.request(22, "tools/call", Json{{"arguments", Json::object()}});
  h.request(23, "tools/call", Json{{"name", "pdf_info"}, {"arguments", "path"}});
  auto a = h.answer(20);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"], (Json{{"code", -32601}, {"message", "resources/read"}}));
  a = h.answer(21);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["message"], "no/such/method");
  a = h.answer(22);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], -32602);
  a = h.answer(23);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], -32602);
  h.request(24, "ping");
  EXPECT_TRUE(h.answer(24));
}

TEST(McpJsonRpc, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: nothing to mend
  };
  const Case cases[] = {
      {R"({"a":"x\ud83d"})", R"({"a":"x\uFFFD"})"},
      {R"({"a":"\uDC00y"})", R"({"a":"\uFFFDy"})"},
      {R"({"a":"\ud83d\u0041"})", R"({"a":"\uFFFD\u0041"})"},
      {R"({"a":"\ud83d\ud83d\ude00"})", R"({"a":"\uFFFD\ud83d\ude00"})"},
      {R"({"a":"\ud83d\ude00","b":"\\ud800"})", std::nullopt},  // a pair, and an escaped backslash
      {R"({"a":"\"\ud800"})", R"({"a":"\"\uFFFD"})"},
      {R"({"\udfff":1})", R"({"\uFFFD":1})"},
      {R"({"a":"\ud8"})", std::nullopt},  // not four digits: the reader refuses it
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lone_surrogates(c.in), c.out) << c.in;

  // Seen through the whole parser, the request keeps its id and its arguments, and the lone half
  // turns into the three UTF-8 bytes of U+FFFD. Without the mending, the client would get an error
  // that it could not match to its request.
  auto m = parse_message(R"({"jsonrpc":"2.0","id":"sur","method":"tools/call","params":{"arguments":{"path":"/r/a\ud83d.pdf"}}})");
  ASSERT_EQ(m.kind, Message::Kind::Request);
  EXPECT_EQ(m.id, "sur");
  EXPECT_EQ(m.params["arguments"]["path"], "/r/a\xEF\xBF\xBD.pdf");
  // Invalid text stays a parse error.
  EXPECT_EQ(parse_message(R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\ud800)").kind, Message::Kind::Invalid);
}

TEST(McpSession, ALoneSurrogateKeepsTheIdAndResponsesWithIdNullAreNeverAnswered) {
  Harness h;
  h.start();
  // Before initialize: dropped, the start goes on.
  h.io->push(R"({"jsonrpc":"2.0","id":null,"result":{}})");
  h.io->push(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  h.initialize();
  h.io->push(R"({"jsonrpc":"2.0","id":null,"result":{}})");
  h.io->push(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"x"}})");
  h.io->push(R"({"jsonrpc":"2.0","id":"sur","method":"ping","params":{"note":"cut \ud83d"}})");
  auto a = h.answer("sur");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"], Json::object());
  h.request(2, "ping");
  ASSERT_TRUE(h.answer(2));
  // Only the initialize and the two pings were answered.
  EXPECT_EQ(h.messages().size(), 3u);
  // A request with id null is still refused.
  h.io->push(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  h.request(3, "ping");
  ASSERT_TRUE(h.answer(3));
  auto msgs = h.messages();
  // Three earlier answers, the refusal of the null id and the ping make five, with the refusal at
  // index 3 because it was sent before the ping.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3]["error"]["code"], -32600);
}

TEST(McpJsonRpc, RawMembersAndIdTexts) {
  // raw_member returns the value exactly as written, escapes included, and looks only at the
  // outermost object: the escaped quote must not end the string early, and the id inside "b" must
  // not be picked up.
  EXPECT_EQ(raw_member(R"( {"a":1, "id" : "x\"y" ,"b":[{"id":2}]} )", "id"), R"("x\"y")");
  // As a double, 1e400 would overflow; keeping the source text lets such an id be sent back
  // unchanged.
  EXPECT_EQ(raw_member(R"({"params":{"id":2},"id":1e400})", "id"), "1e400");
  EXPECT_EQ(raw_member(R"({"\u0069d":7})", "id"), "7");  // an escaped name
  EXPECT_EQ(raw_member(R"({"id":1,"id":2})", "id"), "2");  // the last one, as the reader keeps it
  EXPECT_EQ(raw_member(R"({"params":{"id":2}})", "id"), std::nullopt);
  EXPECT_EQ(raw_member("[1]", "id"), std::nullopt);
  // A number is an id when its value is whole, however it is spelled: 1.50e1 is 15 and 100e-2 is
  // 1, whereas 1e-1 is a tenth and is refused. Size does not matter, so values beyond 64 bits
  // pass.
  for (std::string ok : {R"("")", R"("\ud800")", "0", "-0", "9007199254740993", "1e400", "1.0", "1.50e1", "100e-2",
                         "18446744073709551617"})
    EXPECT_TRUE(is_valid_id_text(ok)) << ok;
  for (std::string bad : {"1.5", "1e-1", "true", "null", "{}", "[]", "\"a", "01x"})
    EXPECT_FALSE(is_valid_id_text(bad)) << bad;
}

TEST(McpSession, IdsComeBackExactlyAsSent) {
  Harness h;
  h.start();
  h.initialize();
  const std::string ids[] = {R"("\ud800")", "9007199254740993", "1e400", R"("")", R"("a\/b")", "1.0",
                             "18446744073709551617"};
  // The lines are put together as text, because passing the ids through Json would normalise or
  // round them: 9007199254740993 is 2^53 + 1, which a double cannot hold.
  for (const auto& id : ids) h.io->push(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
  // A fraction is no id: refused with id null.
  h.io->push(R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})");
  std::vector<std::string> want;
  for (const auto& id : ids) want.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  // Nine lines: the initialize answer, seven pings and the refusal of the fraction.
  ASSERT_TRUE(h.io->wait_written([&](const std::vector<std::string>& lines) { return lines.size() >= 9; }));
  auto lines = h.io->written();
  std::vector<std::string> got(lines.begin() + 1, lines.begin() + 8);
  // Both lists are sorted, so the pings may be answered in any order among themselves. The
  // refusal, however, must be the ninth line.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines[8].substr(0, 30), R"({"jsonrpc":"2.0","id":null,"er)");
}

TEST(McpSession, StandardAnswersOfAToolsOnlyServer) {
  Harness h;
  h.start();
  h.initialize("2025-11-25");
  struct Case {
    const char* method;
    // The list answers carry resultType although an older revision was negotiated here; the
    // completion and ping answers do not.
    Json expected;
  } cases[] = {
      {"prompts/list", Json{{"prompts", Json::array()}, {"resultType", "complete"}}},
      {"resources/list", Json{{"resources", Json::array()}, {"resultType", "complete"}}},
      {"resources/templates/list", Json{{"resourceTemplates", Json::array()}, {"resultType", "complete"}}},
      {"completion/complete", Json{{"completion", {{"values", Json::array()}}}}},
      {"ping", Json::object()},
  };
  int id = 100;
  for (const auto& c : cases) {
    h.request(id, c.method);
    auto a = h.answer(id);
    ASSERT_TRUE(a) << c.method;
    EXPECT_EQ((*a)["result"], c.expected) << c.method;
    ++id;
  }
  // For a method that is not offered, the error message is just the method's name, whether the
  // protocol defines it or not.
  for (const char* m : {"logging/setLevel", "prompts/get", "resources/read", "resources/subscribe",
                        "resources/unsubscribe", "subscriptions/listen", "tasks/get", "tasks/cancel"}) {
    h.request(id, m);
    auto a = h.answer(id);
    ASSERT_TRUE(a) << m;
    EXPECT_EQ((*a)["error"], (Json{{"code", -32601}, {"message", m}})) << m;
    ++id;
  }
  // An inline revision the server does not know is refused in a running session too.
  h.request(id, "ping", Json{{"_meta", {{V, "1999-01-01"}}}});
  auto a = h.answer(id);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], -32022);
  EXPECT_EQ((*a)["error"]["data"]["requested"], "1999-01-01");
}

TEST(McpSession, ToolsCallWithAccessOff) {
  Harness h(false);
  h.start();
  h.initialize();
  // The tool does not exist either, yet the answer is the one for disabled access: that check
  // comes before the lookup of the name.
  h.request(5, "tools/call", Json{{"name", "no_such_tool"}, {"arguments", {{"password", "secret"}}}});
  auto a = h.answer(5);
  ASSERT_TRUE(a);
  auto& r = (*a)["result"];
  EXPECT_EQ(r["isError"], true);
  ASSERT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["content"][0]["text"], MCP_OFF_TEXT);
  EXPECT_FALSE(r.contains("structuredContent"));
  h.finish();
  auto entries = h.trace_entries();
  // Start, request, response and end: a refused call is traced like any other.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1]["kind"], "request");
  EXPECT_EQ(entries[1]["tool"], "no_such_tool");
  EXPECT_EQ(entries[1]["id"], 5);
  EXPECT_EQ(entries[1]["client"], "probe 1.0");
  // The trace masks the password's value but keeps its key, so the entry still shows that one was
  // passed.
  EXPECT_EQ(entries[1]["args"]["password"], "***");
  EXPECT_EQ(entries[2]["kind"], "response");
  EXPECT_EQ(entries[2]["isError"], true);
  // The trace names this field "structured" and writes it as null when the result has none, while
  // the answer to the client leaves structuredContent out.
  EXPECT_EQ(entries[2]["structured"], nullptr);
  EXPECT_FALSE(entries[2].contains("structuredContent"));
  EXPECT_TRUE(entries[2]["ms"].is_number_integer());
}

TEST(McpSession, UnknownToolAndMissingArguments) {
  Harness h;
  h.start();
  h.initialize();
  // Tool names are matched with regard to case: PDF_INFO is unknown although pdf_info exists.
  h.request(1, "tools/call", Json{{"name", "PDF_INFO"}});
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true);
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "Unknown tool \"PDF_INFO\".");
  h.request(2, "tools/call", Json{{"name", "pdf_info"}});
  a = h.answer(2);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "Missing argument \"path\".");
  h.finish();
  auto entries = h.trace_entries();
  ASSERT_GE(entries.size(), 5u);
  // Index 3 is the second call, after the start entry and the first call's request and response.
  // It was sent without arguments, which the trace shows as an empty object.
  EXPECT_EQ(entries[3]["kind"], "request");
  EXPECT_EQ(entries[3]["args"], Json::object());
}

TEST(McpSession, ToolsListWaitsForTheEditor) {
  Harness h;
  h.server->tools_list_wait = 5s;
  h.start();
  h.initialize();
  h.request(1, "tools/list");
  // Gives the listing time to reach its wait, so that the editor becomes ready while the request
  // is pending.
  std::this_thread::sleep_for(100ms);
  EditorReady ready;
  // Two operations lead to five tools: one tool for each of them, and three that need no editor
  // operation and are listed regardless.
  ready.operations = {"info", "renderPage"};
  h.server->bridge->editor_state.set(bridge::EditorState::make_ready(ready));
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  std::vector<std::string> names;
  for (const auto& t : (*a)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"pdf_info", "pdf_render_page", "pdf_show", "pdf_current_document",
                                             "pdf_duplicate_current"}));
  EXPECT_EQ((*a)["result"]["resultType"], "complete");
  // The listing already reflected the ready editor, so there is nothing for the client to refresh.
  EXPECT_EQ(h.count_method("notifications/tools/list_changed"), 0u);
  h.finish();
  auto entries = h.trace_entries();
  ASSERT_EQ(entries[1]["kind"], "list");
  EXPECT_EQ(entries[1]["editorReady"], true);
  EXPECT_EQ(entries[1]["client"], "probe 1.0");
  EXPECT_EQ(entries[1]["tools"].size(), 5u);
}

TEST(McpSession, ToolsListBeforeTheEditorIsReadyAndOneNotification) {
  Harness h;
  h.start();
  h.initialize();
  h.request(1, "tools/list");
  h.request(2, "tools/list");
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  // No editor became ready within the wait, so the full set of 40 tools is listed and the client
  // is told later if that changes.
  EXPECT_EQ((*a)["result"]["tools"].size(), 40u);
  ASSERT_TRUE(h.answer(2));
  h.server->bridge->editor_state.set(bridge::EditorState::gave_up());
  // Giving up does not change what was listed; the pause allows a notification sent by mistake to
  // show up before the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.count_method("notifications/tools/list_changed"), 0u);
  h.server->bridge->editor_state.set(bridge::EditorState::make_ready(EditorReady{}));
  ASSERT_TRUE(h.with_method("notifications/tools/list_changed"));
  std::this_thread::sleep_for(100ms);
  // Two listings were answered early, but one notification is enough for both.
  EXPECT_EQ(h.count_method("notifications/tools/list_changed"), 1u);
  // A listing now lists what the editor offers: no operation, three tools.
  h.request(3, "tools/list");
  a = h.answer(3);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["tools"].size(), 3u);
  h.finish();
  auto entries = h.trace_entries();
  EXPECT_EQ(entries[1]["editorReady"], false);
  EXPECT_EQ(entries[1]["tools"].size(), 40u);
}

TEST(McpSession, ToolsListAfterTheEditorLeftAnswersAtOnce) {
  Harness h;
  // With so long a wait, an answer within half of it proves that the state "left the editor" ends
  // the waiting at once.
  h.server->tools_list_wait = test::HANG;
  h.server->bridge->editor_state.set(bridge::EditorState::left_editor("https://example.test/login"));
  h.start();
  h.initialize();
  auto t0 = std::chrono::steady_clock::now();
  h.request(1, "tools/list");
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::HANG / 2);
  EXPECT_EQ((*a)["result"]["tools"].size(), 40u);
}

TEST(McpSession, ProgressGoesOutBeforeTheAnswerAndNeverAfter) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF-1.4"));
  h.save_settings(true, {dir.path().string()});
  // Keeps a copy of the progress callback beyond the call, so that the test can report progress
  // after the operation is over.
  std::shared_ptr<bridge::ProgressSink> late = std::make_shared<bridge::ProgressSink>();
  h.server->editor = [late](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    if (call.progress) {
      call.progress({1, 3.0, std::string("step one")});
      call.progress({3, std::nullopt, std::nullopt});
      *late = call.progress;
    }
    return bridge::EditorCallResult{Json{{"pageCount", 2}}, std::nullopt, {}};
  };
  h.start();
  h.initialize();
  h.request(1, "tools/call",
            Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}, {"_meta", {{"progressToken", "tok"}}}});
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], false) << *a;
  // A report after the operation ended is dropped.
  if (*late) (*late)({9, std::nullopt, std::nullopt});
  // The ping comes after the late report, so by the time of its answer a report let through by
  // mistake would have had a chance to be written.
  h.request(2, "ping");
  ASSERT_TRUE(h.answer(2));
  auto msgs = h.messages();
  std::vector<Json> progress;
  std::size_t answer_at = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].value("method", "") == "notifications/progress") progress.push_back(msgs[i]["params"]);
    if (msgs[i].contains("id") && msgs[i]["id"] == 1) answer_at = i;
  }
  // Reports 50 ms apart at most: the first may give way to the second, the
  // last one always goes out.
  ASSERT_GE(progress.size(), 1u);
  ASSERT_LE(progress.size(), 2u);
  if (progress.size() == 2) {
    EXPECT_EQ(progress[0], (Json{{"progressToken", "tok"}, {"progress", 1.0}, {"total", 3.0}, {"message", "step one"}}));
  }
  // Without a total and a message those keys are left out; they are not sent as null.
  EXPECT_EQ(progress.back(), (Json{{"progressToken", "tok"}, {"progress", 3.0}}));
  // From the answer onwards no progress line may occur: once a request is answered, its token is
  // no longer in use.
  for (std::size_t i = answer_at; i < msgs.size(); ++i) EXPECT_NE(msgs[i].value("method", ""), "notifications/progress");
}

TEST(McpSession, AFloodOfProgressIsCoalesced) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF-1.4"));
  h.save_settings(true, {dir.path().string()});
  std::chrono::steady_clock::duration took{};
  h.server->editor = [&took](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 200000; ++i) call.progress({static_cast<double>(i), 200000.0, std::nullopt});
    took = std::chrono::steady_clock::now() - start;
    return bridge::EditorCallResult{Json{{"pageCount", 2}}, std::nullopt, {}};
  };
  h.start();
  h.initialize();
  h.request(1, "tools/call",
            Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}, {"_meta", {{"progressToken", 5}}}});
  ASSERT_TRUE(h.answer(1));
  std::vector<double> sent;
  for (const auto& m : h.messages())
    if (m.value("method", "") == "notifications/progress") sent.push_back(m["params"]["progress"].get<double>());
  ASSERT_FALSE(sent.empty());
  // The final value must go out even when it arrives right after another report; otherwise the
  // client would be left with a stale number.
  EXPECT_EQ(sent.back(), 200000.0);
  // One report for each 50 ms of the editor's run, plus two for the first and the last. A run of
  // 120 ms allows 120 / 50 = 2, plus 2, so at most 4 messages for 200000 reports.
  EXPECT_LE(static_cast<long>(sent.size()), took / std::chrono::milliseconds(50) + 2);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
}

TEST(McpSession, ProgressTokenKinds) {
  struct Case {
    Json token;
    // Strings and integers are accepted, negative ones included. Fractions, null and objects are
    // not, nor is 18446744073709551615, which exceeds a signed 64-bit integer. An unusable token
    // does not fail the call; it only goes without progress.
    bool sent;
  } cases[] = {{"t", true}, {7, true}, {-3, true}, {1.5, false}, {nullptr, false}, {Json::object(), false},
               {Json(18446744073709551615ull), false}};
  for (const auto& c : cases) {
    Harness h;
    test::TempDir dir;
    auto pdf = dir.path() / "a.pdf";
    ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
    h.save_settings(true, {dir.path().string()});
    h.server->editor = [](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
      if (call.progress) call.progress({2, std::nullopt, std::nullopt});
      return bridge::EditorCallResult{Json::object(), std::nullopt, {}};
    };
    h.start();
    h.initialize();
    h.request(1, "tools/call",
              Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}, {"_meta", {{"progressToken", c.token}}}});
    ASSERT_TRUE(h.answer(1));
    auto n = h.with_method("notifications/progress", 200ms);
    EXPECT_EQ(n.has_value(), c.sent) << c.token;
    if (n) {
      EXPECT_EQ((*n)["params"]["progressToken"], c.token);
    }
  }
}

TEST(McpSession, CancelledRequestGetsNoAnswer) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.save_settings(true, {dir.path().string()});
  h.server->editor = [](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    // Polls for the cancellation for up to 500 times 10 ms, about five seconds, so the test also
    // ends if the cancellation does not arrive.
    for (int i = 0; i < 500 && !(call.cancel && call.cancel->cancelled()); ++i) std::this_thread::sleep_for(10ms);
    return std::unexpected(EditorError{"CANCELLED", "The operation was cancelled."});
  };
  h.start();
  h.initialize();
  h.request(1, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  // Lets the call get under way, so the notification meets a running operation.
  std::this_thread::sleep_for(50ms);
  h.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
  h.request(2, "ping");
  ASSERT_TRUE(h.answer(2));
  // The ping has already shown that the session goes on; this second wait gives a wrongly sent
  // answer time to appear. A cancelled request must stay unanswered.
  EXPECT_FALSE(h.answer(1, 500ms));
}

TEST(McpSession, ClientRootsAuthorizeTheirFolders) {
  // The rule reads the negotiated revision: a client asking for the newest
  // one, or one the server does not know, works on an older one.
  for (std::string asked : {"2025-06-18", "2026-07-28", "2099-01-01"}) {
    SCOPED_TRACE(asked);
    Harness h;
    test::TempDir dir;
    auto pdf = dir.path() / "a.pdf";
    ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
    std::vector<fs::path> seen;
    h.server->editor = [&seen](const bridge::EditorCall& call)
        -> std::expected<bridge::EditorCallResult, EditorError> {
      for (auto& [t, in] : call.inputs) seen.push_back(in.path);
      return bridge::EditorCallResult{Json{{"pageCount", 1}}, std::nullopt, {}};
    };
    h.start();
    h.initialize(asked, Json{{"roots", {{"listChanged", true}}}});
    h.request(1, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
    // The tool call is held up until the client has answered roots/list, so the reply has to be
    // sent before waiting for answer 1. The settings contain no folder, which makes the client's
    // roots the only source of permission.
    auto roots = h.with_method("roots/list");
    ASSERT_TRUE(roots);
    Json list = Json::array();
    // A root that is not a file URI is skipped and must not spoil the usable one after it.
    list.push_back(Json{{"uri", "https://example.test/"}});
    list.push_back(Json{{"uri", "file://" + dir.path().string()}, {"name", "T"}});
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    // The reply must carry the id the server chose for its request, or it could not be matched to
    // the waiting call.
    reply["id"] = (*roots)["id"];
    reply["result"] = Json{{"roots", list}};
    h.send(reply);
    auto a = h.answer(1);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["result"]["isError"], false) << *a;
    EXPECT_EQ((*a)["result"]["content"][0]["text"].get<std::string>().substr(0, 8), "1 pages.");
    ASSERT_EQ(seen.size(), 1u);
    // The editor receives the canonical path, with links resolved, whichever way the client
    // spelled it.
    EXPECT_EQ(seen[0], fs::canonical(pdf));
  }
}

TEST(McpSession, RootsThatNeverComeCountAsNone) {
  Harness h;
  h.server->roots_timeout = 200ms;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.start();
  h.initialize("2025-06-18", Json{{"roots", Json::object()}});
  h.request(1, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true);
  EXPECT_TRUE((*a)["result"]["content"][0]["text"].get<std::string>().find("no folder is authorized") !=
              std::string::npos);
  // An error answer counts as no roots too.
  h.request(2, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  std::optional<Json> second;
  // The unanswered first request is not remembered as "no roots": the second call asks again, so
  // this waits for a second roots/list line.
  h.io->wait_written([&](const std::vector<std::string>& lines) {
    int n = 0;
    for (const auto& l : lines)
      if (l.find("roots/list") != std::string::npos) ++n;
    return n >= 2;
  });
  // with_method would return the first request; running through all messages leaves the latest
  // one, whose id the reply needs.
  for (const auto& m : h.messages())
    if (m.value("method", "") == "roots/list") second = m;
  h.send(Json{{"jsonrpc", "2.0"}, {"id", (*second)["id"]}, {"error", {{"code", -1}, {"message", "no"}}}});
  a = h.answer(2);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true);
}

TEST(McpSession, NoRootsRequestOnTheNewestRevisionOrWithoutTheCapability) {
  for (bool with_caps : {false, true}) {
    Harness h;
    test::TempDir dir;
    auto pdf = dir.path() / "a.pdf";
    ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
    h.server->editor = [](const bridge::EditorCall&) -> std::expected<bridge::EditorCallResult, EditorError> {
      return bridge::EditorCallResult{Json::object(), std::nullopt, {}};
    };
    h.start();
    if (with_caps) {
      // Per-request mode on the newest revision has no peer: no request to the client.
      h.request(1, "tools/call",
                Json{{"name", "pdf_info"},
                     {"arguments", {{"path", pdf.string()}}},
                     {"_meta", {{V, "2026-07-28"}, {C, {{"roots", Json::object()}}}}}});
    } else {
      h.initialize();
      h.request(1, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
    }
    // Only the fact that an answer arrives matters here. A call waiting for a roots reply that
    // nobody sends would hold that answer back.
    ASSERT_TRUE(h.answer(1));
    EXPECT_EQ(h.count_method("roots/list"), 0u);
  }
}

TEST(McpSession, AnswersAreWholeLinesAndConcurrentCallsInterleaveSafely) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.save_settings(true, {dir.path().string()});
  // The short sleep makes the calls overlap, so that their answers compete for the output.
  h.server->editor = [](const bridge::EditorCall&) -> std::expected<bridge::EditorCallResult, EditorError> {
    std::this_thread::sleep_for(20ms);
    return bridge::EditorCallResult{Json{{"pageCount", 3}, {"blob", std::string(20000, 'x')}}, std::nullopt, {}};
  };
  h.start();
  h.initialize();
  for (int i = 1; i <= 20; ++i)
    h.request(i, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(h.answer(i)) << i;
  // Each line is parsed on its own; two answers mixed into one line would not be valid JSON.
  for (const auto& l : h.io->written()) EXPECT_TRUE(util::parse_json(l)) << l.substr(0, 80);
}

TEST(McpSession, AFailedWriteEndsTheSession) {
  Harness h;
  h.start();
  h.initialize();
  h.io->fail_writes(true);
  h.request(1, "ping");
  // The input is still open at this point, so the join returns only if the failed write alone ends
  // the session.
  h.session.join();
  EXPECT_EQ(h.exit_code, 0);
  auto entries = h.trace_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["event"], "end");
}

TEST(McpSession, NonUtf8TextNeverBreaksTheWriter) {
  Harness h;
  test::TempDir dir;
  // Neither 0xff nor 0xfe can occur in UTF-8. Each becomes one replacement character, hence the
  // two expected in the text below.
  auto bad = dir.path() / std::string("b\xff\xfe");
  fs::create_directories(bad);
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.server->editor = [](const bridge::EditorCall&) -> std::expected<bridge::EditorCallResult, EditorError> {
    // 0xc3 announces a two-byte character, but a space follows, so this single byte is replaced
    // and the space stays.
    return std::unexpected(EditorError{"INTERNAL", std::string("bad \xc3 text")});
  };
  // A start-up folder whose name is not UTF-8 is listed with the replacement character.
  h.server->roots = {bad.string()};
  h.start();
  h.initialize();
  h.request(1, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_NE((*a)["result"]["content"][0]["text"].get<std::string>().find("b\xef\xbf\xbd\xef\xbf\xbd"),
            std::string::npos);
  // Changed only after the first answer, when no call is using the list. Now the file is allowed,
  // and the call gets as far as the editor's own error text.
  h.server->roots = {dir.path().string()};
  h.request(2, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  a = h.answer(2);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true);
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "bad \xef\xbf\xbd text");
}

namespace {

// A page that answers every call script at once with its call id as the
// page count, so each answer tells the order in which its call ran.
class EchoPage : public bridge::EditorPage {
 public:
  explicit EchoPage(std::shared_ptr<bridge::Bridge> b) : bridge_(std::move(b)) {}
  bool eval(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    const std::string prefix = "window.__zanfoMcpCall && window.__zanfoMcpCall(";
    if (script.starts_with(prefix)) {
      // stoull reads the digits right after the prefix and stops at the first other character, so
      // the rest of the script does not matter.
      auto id = std::stoull(script.substr(prefix.size()));
      // The reply is given from within eval, before it returns, so the code that waits for it must
      // be ready for a reply that comes that early.
      bridge::bridge_reply(*bridge_, id, true, Json{{"pageCount", id}}, std::nullopt);
    }
    if (done) done(std::nullopt);
    return true;
  }
  bool is_answer_thread() const override { return false; }

 private:
  std::shared_ptr<bridge::Bridge> bridge_;
};

// Linux keeps one directory per live thread of the process under /proc/self/task.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

}  // namespace

TEST(McpSession, ABurstOfCallsWaitsAsQueueEntriesAndRunsInOrder) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.save_settings(true, {dir.path().string()});
  auto page = std::make_shared<EchoPage>(h.server->bridge);
  // Marks the editor as ready and offers the "info" operation, which pdf_info needs; the page
  // itself only answers calls.
  bridge::bridge_ready(*h.server->bridge, Json{{"version", "1"}, {"operations", {"info"}}});
  h.server->editor = [page, b = h.server->bridge](const bridge::EditorCall& call) {
    return bridge::editor_call(*page, *b, call);
  };
  // Taken before the session and the watching thread exist, so the difference below includes both
  // of them.
  const std::size_t before = thread_count();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (!done) {
      // Only this thread writes the maximum, so reading and then storing it needs no
      // compare-and-swap. Sampling every 5 ms may miss very short peaks.
      most = std::max(most.load(), thread_count());
      std::this_thread::sleep_for(5ms);
    }
  });
  h.start();
  h.initialize();
  const int N = 5000;
  for (int i = 1; i <= N; ++i)
    h.request(i, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  // One line for each call and one for initialize, so 5001 in all.
  ASSERT_TRUE(h.io->wait_written([&](const std::vector<std::string>& lines) { return lines.size() >= N + 1u; },
                                 120s));
  done = true;
  watch.join();
  // Call i ran i-th: its page count is its place.
  int out_of_order = 0;
  for (const auto& m : h.messages()) {
    if (!m.contains("id") || m["id"] == 0) continue;
    auto text = m["result"]["content"][0]["text"].get<std::string>();
    // The text starts with the page count, which is the bridge's call number: request 17 must read
    // "17 pages." The bridge is new and counts its calls from 1, so the numbers agree only if the
    // calls ran in the order they were sent.
    if (text.substr(0, text.find(' ')) != std::to_string(m["id"].get<int>())) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_LT(most.load() - before, 64u) << "threads at most: " << most.load() << ", before: " << before;
}

TEST(McpSession, NoAnswerLineIsLongerThanTheBound) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.save_settings(true, {dir.path().string()});
  // 9 MiB of text, and 5 MiB of control characters: 6 bytes each in the
  // block's JSON, 7 in the answer's.
  std::string text(9u << 20, 'x');
  // The text is captured by reference. The test replaces it between calls, each time after the
  // previous answer has arrived.
  h.server->editor = [&](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    return bridge::EditorCallResult{Json{{"pages", Json::array({{{"page", 1}, {"text", text}}})}}, std::nullopt, {}};
  };
  h.start();
  h.initialize();
  h.request(1, "tools/call", Json{{"name", "pdf_get_text"}, {"arguments", {{"path", pdf.string()}}}});
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true);
  auto said = (*a)["result"]["content"][0]["text"].get<std::string>();
  // 9 MiB are 9,437,184 bytes. Only the leading digits are compared, since the JSON around the
  // text adds a little.
  EXPECT_TRUE(said.starts_with("The answer of pdf_get_text would be 9,437,")) << said;
  EXPECT_TRUE(said.ends_with("more than the 8,388,608 bytes (8 MiB) one MCP answer may hold, so it was not sent. Ask "
                             "for less at a time: fewer pages (\"pages\"), a lower resolution, or an output file "
                             "(output_path) where the tool has one."))
      << said;
  text = std::string(5u << 20, '\x01') + "y";
  h.request(2, "tools/call", Json{{"name", "pdf_get_text"}, {"arguments", {{"path", pdf.string()}}}});
  a = h.answer(2);
  ASSERT_TRUE(a);
  said = (*a)["result"]["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(said.starts_with("The answer of pdf_get_text would be 36,700,")) << said;
  // Just under the bound it goes out whole.
  text = std::string(8u << 20, 'x').substr(0, MAX_TOOL_RESULT_BYTES - 2000);
  h.request(3, "tools/call", Json{{"name", "pdf_get_text"}, {"arguments", {{"path", pdf.string()}}}});
  a = h.answer(3);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], false);
  for (const auto& l : h.io->written()) EXPECT_LE(l.size(), MAX_ANSWER_LINE_BYTES);
}

TEST(McpSession, AStopEndsTheSessionAndTheCallsItCutAnswerWhatBecameOfThem) {
  Harness h;
  test::TempDir dir;
  auto pdf = dir.path() / "a.pdf";
  ASSERT_TRUE(util::write_file_atomic(pdf, "%PDF"));
  h.save_settings(true, {dir.path().string()});
  h.server->editor = [](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    while (!(call.cancel && call.cancel->cancelled())) std::this_thread::sleep_for(5ms);
    return std::unexpected(EditorError{"CANCELLED", "The operation was cancelled."});
  };
  h.start();
  h.initialize();
  h.request(1, "tools/call", Json{{"name", "pdf_info"}, {"arguments", {{"path", pdf.string()}}}});
  std::this_thread::sleep_for(50ms);
  // A termination signal: no more reading, the call cut short answers, the end is traced.
  EXPECT_TRUE(h.server->stop.request(std::nullopt));
  auto a = h.answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true);
  // The editor reported a plain cancellation, but the client gets the shutdown text instead.
  // Unlike a request the client cancelled itself, this one must be answered, because the client
  // does not know why it ended.
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "The MCP server is shutting down; nothing was written.");
  h.session.join();
  EXPECT_EQ(h.exit_code, 0);
  auto entries = h.trace_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["kind"], "session");
  EXPECT_EQ(entries.back()["event"], "end");
  // Only the first stop request takes effect; a later one is told so by false.
  EXPECT_FALSE(h.server->stop.request(std::nullopt));
}

TEST(McpSession, AnEditorThatCannotStartAnswersWithItsCauseThenEndsTheSession) {
  for (bool started : {true, false}) {
    Harness h;
    h.start();
    if (started) h.initialize();
    const std::string why = "Zanfo PDF cannot start its editor: no display. The MCP server ends.";
    // The cause goes to the bridge before the stop is requested, so a request that arrives during
    // the stop can already be answered with it.
    bridge::mcp_editor_destroyed(*h.server->bridge, why);
    h.server->stop.request(why);
    if (started) {
      h.request(1, "tools/list");
      // The request was sent after the stop, yet it is answered before the session ends; this way
      // the client learns the reason instead of just seeing the output close.
      auto a = h.answer(1);
      ASSERT_TRUE(a);
      EXPECT_EQ((*a)["error"]["message"], why);
    }
    h.session.join();
    // A stop with a reason exits with 1, whereas the stop without one in the previous test exits
    // with 0.
    EXPECT_EQ(h.exit_code, 1) << started;
    auto entries = h.trace_entries();
    if (started) {
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back()["event"], "end");
    } else {
      // Without initialize the session had not started, so there is no end to record.
      EXPECT_TRUE(entries.empty());
    }
  }
}

// Lines larger than a pipe takes at once arrive whole, each with its line
// feed, also when the reader drains the pipe slowly.
TEST(McpFdTransport, LinesArriveWholeThroughASmallPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // The empty line must still produce its line feed, and the long one is many times larger than
  // the 4096 bytes asked for as the pipe's size, so it cannot be written in one go.
  const std::vector<std::string> lines = {"", "x", std::string(300000, 'a') + "z", "{\"id\":1}"};
  std::string got;
  // The reader has to run alongside the writer: once the pipe is full, a write waits until someone
  // drains it.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    FdTransport out(-1, fds[1]);
    for (const auto& l : lines) ASSERT_TRUE(out.write_line(l).has_value());
  }
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, which happens only after the writing end is
  // closed; the close above therefore has to come before this join.
  reader.join();
  ::close(fds[0]);
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  // Compared as a plain bool, so that a failure prints the two sizes and not 300000 characters.
  EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " wanted";
}
