// The session of an MCP process starts before the application exists: the
// slot through which it gets the application later, and what waits on it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mcp/bridge.h"
#include "mcp/prefs.h"
#include "mcp/server/session.h"
#include "mcp/server/transport.h"
#include "support/mcp_transport.h"
#include "platform/headless/headless.h"
#include "support/test_env.h"
#include "util/json.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::server;
using namespace std::chrono_literals;

namespace {

using Forward = test::ForwardTransport;

TEST(AppSlot, TheSessionAnswersBeforeTheApplicationAndKeepsItsEndCode) {
  test::TempHome home;
  ASSERT_TRUE(save_mcp_settings(Settings{true, {}}));
  auto slot = std::make_shared<AppSlot>();
  auto server = make_mcp_server(slot, bridge::Bridge::create(), {});
  auto io = std::make_shared<MemoryTransport>();
  std::thread session([server, io] { run_mcp_session(server, std::make_unique<Forward>(io)); });

  io->push(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_TRUE(io->wait_written([](const auto& lines) { return !lines.empty(); }));
  auto answer = Json::parse(io->written().front());
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");

  io->end_input();
  session.join();
  // The application came too late: run() ends the process with the code.
  platform::HeadlessApplication app;
  EXPECT_EQ(slot->attach(app), std::optional<int>(0));
  EXPECT_EQ(slot->wait(nullptr), nullptr) << "nothing waits for an application that will not come";
  EXPECT_FALSE(app.exit_requested());
}

TEST(AppSlot, WaitEndsWithTheApplicationOrTheCancellation) {
  platform::HeadlessApplication app;
  {
    AppSlot slot;
    auto got = std::async(std::launch::async, [&] { return slot.wait(nullptr); });
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(slot.attach(app), std::nullopt);
    EXPECT_EQ(got.get(), &app);
    EXPECT_EQ(slot.wait(nullptr), &app);
  }
  {
    AppSlot slot;
    auto cancel = CancelSignal::create();
    auto got = std::async(std::launch::async, [&] { return slot.wait(cancel); });
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    cancel->cancel();
    EXPECT_EQ(got.get(), nullptr);
  }
}

TEST(AppSlot, EditorCallsWaitForTheApplication) {
  test::TempHome home;
  auto slot = std::make_shared<AppSlot>();
  auto b = bridge::Bridge::create();
  b->editor_state.close();
  auto server = make_mcp_server(slot, b, {});

  // Before the application: the call waits, and a cancellation ends it.
  {
    bridge::EditorCall call{.operation = "getInfo"};
    call.cancel = CancelSignal::create();
    auto r = std::async(std::launch::async, [&] { return server->editor(call); });
    EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
    call.cancel->cancel();
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, codes::CANCELLED);
  }
  // Once it is there, the call goes on to the bridge (whose page is closed).
  {
    platform::HeadlessApplication app;
    bridge::EditorCall call{.operation = "getInfo"};
    auto r = std::async(std::launch::async, [&] { return server->editor(call); });
    EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(slot->attach(app), std::nullopt);
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, codes::UNAVAILABLE);
  }
}

}  // namespace
