/*
 * Exercises the argument readers, the header lookup and the command tables without a real window.
 * The reader tests build a request by hand and compare one text per case, so values and refusals
 * share a single table. The table tests go through a headless application instead: an access check
 * and a command handler are installed first, then calls by name pass through the handler to a
 * table, and the resolved value or the error text is compared. The last test ties the served names
 * to the access table of a generated context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/args.h"
#include "commands/invoke_handler.h"
#include "commands/table.h"
#include "context/context.h"
#include "mcp/bridge_commands.h"
#include "platform/headless/headless.h"
#include "support/test_env.h"

namespace zanfo {
namespace {

using platform::CommandRequest;

// The name is fixed to `cmd` because the expected refusals quote it. Args may be null as well as
// an object.
CommandRequest request(Json args) {
  CommandRequest req;
  req.name = "cmd";
  req.args = std::move(args);
  return req;
}

// Each reader's answer as one text: the value, or "error: " and the refusal.
template <typename T>
std::string shown(const std::expected<T, std::string>& r) {
  if (!r) return "error: " + r.error();
  // The branch must be chosen at compile time: `!*r` and `**r` would not compile for a plain
  // string result.
  if constexpr (std::is_same_v<T, std::optional<double>> || std::is_same_v<T, std::optional<std::string>>) {
    // An empty optional is a success here, so it gets its own word. A present string is dumped
    // with quotes, which keeps `""` distinct from `none`.
    if (!*r) return "none";
    return Json(**r).dump();
  } else {
    return Json(*r).dump();
  }
}

TEST(CommandArgs, ReadersAndTheirBindingTexts) {
  using Reader = std::function<std::string(const CommandRequest&)>;
  Reader u64 = [](const CommandRequest& r) { return shown(commands::u64_arg(r, "k")); };
  Reader boolean = [](const CommandRequest& r) { return shown(commands::bool_arg(r, "k")); };
  Reader string = [](const CommandRequest& r) { return shown(commands::string_arg(r, "k")); };
  Reader number = [](const CommandRequest& r) { return shown(commands::number_arg(r, "k")); };
  Reader opt_number = [](const CommandRequest& r) { return shown(commands::opt_number_arg(r, "k")); };
  Reader opt_string = [](const CommandRequest& r) { return shown(commands::opt_string_arg(r, "k")); };
  const std::string missing = "error: invalid args `k` for command `cmd`: command cmd missing required key k";
  // `found` names the JSON kind that was passed and `expected` the kind the reader wanted; `-1`
  // read as u64 gives "invalid type: an integer, expected u64".
  auto type = [](const char* found, const char* expected) {
    return std::string("error: invalid args `k` for command `cmd`: invalid type: ") + found + ", expected " + expected;
  };
  struct Case {
    const char* what;
    Reader read;
    Json args;
    std::string want;
  };
  // An absent key and null args are refused alike by the u64 reader, while a null value under `k`
  // is a type error for bool but `none` for the optional readers. The number reader widens an
  // integer: 3 becomes a double and dumps as `3.0`. 18446744073709551615 is 2^64 - 1, the top of
  // the u64 range.
  const std::vector<Case> cases = {
      {"u64", u64, {{"k", 7}}, "7"},
      {"u64 max", u64, {{"k", 18446744073709551615ull}}, "18446744073709551615"},
      {"u64 negative", u64, {{"k", -1}}, type("an integer", "u64")},
      {"u64 float", u64, {{"k", 1.5}}, type("a floating point number", "u64")},
      {"u64 string", u64, {{"k", "7"}}, type("a string", "u64")},
      {"u64 missing", u64, Json::object(), missing},
      {"u64 null args", u64, nullptr, missing},
      {"bool", boolean, {{"k", false}}, "false"},
      {"bool null", boolean, {{"k", nullptr}}, type("null", "a boolean")},
      {"string", string, {{"k", "x"}}, "\"x\""},
      {"string list", string, {{"k", Json::array()}}, type("a sequence", "a string")},
      {"string map", string, {{"k", Json::object()}}, type("a map", "a string")},
      {"number int", number, {{"k", 3}}, "3.0"},
      {"number bool", number, {{"k", true}}, type("a boolean", "f64")},
      {"number missing", number, {{"other", 1}}, missing},
      {"opt number absent", opt_number, Json::object(), "none"},
      {"opt number null", opt_number, {{"k", nullptr}}, "none"},
      {"opt number", opt_number, {{"k", 2.5}}, "2.5"},
      {"opt number string", opt_number, {{"k", "2"}}, type("a string", "f64")},
      {"opt string null", opt_string, {{"k", nullptr}}, "none"},
      {"opt string", opt_string, {{"k", ""}}, "\"\""},
      {"opt string int", opt_string, {{"k", 1}}, type("an integer", "a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(request(c.args)), c.want) << c.what;
}

TEST(CommandArgs, HeadersIgnoreTheirCase) {
  CommandRequest req = request(nullptr);
  req.raw_body = "";
  req.headers = {{"X-Zanfo-Call", "4"}, {"x-other", "o"}};
  EXPECT_EQ(commands::header(req, "x-zanfo-call"), "4");
  EXPECT_EQ(commands::header(req, "x-other"), "o");
  // A prefix of a present header's name must not match.
  EXPECT_EQ(commands::header(req, "x-zanfo"), std::nullopt);
}

TEST(CommandTable, DispatchesByNameAndRefusesAMissingState) {
  struct Counter {
    int calls = 0;
  };
  platform::HeadlessApplication app;
  // The table is built before any Counter is managed, so `with_state` has to find the state when
  // the command is called.
  commands::CommandTable table({
      {"plain", [](platform::Application&, const CommandRequest&, const platform::Responder& r) { r.resolve(1); }},
      {"counted", commands::with_state<Counter>("counter",
                                                [](const std::shared_ptr<Counter>& c, const CommandRequest&,
                                                   const platform::Responder& r) { r.resolve(++c->calls); })},
  });
  EXPECT_EQ(table.names(), (std::vector<std::string_view>{"plain", "counted"}));
  // An empty optional lets the call through, so the errors below come from the lookup of the
  // command or its state.
  app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
  // The handler holds `app` and `table` by reference, so both must outlive the calls.
  app.set_command_handler([&](const CommandRequest& req, const platform::Responder& r) {
    return table.dispatch(app, req, r);
  });
  EXPECT_EQ(app.call_command("w", "zanfo://localhost/", "plain").value, 1);
  EXPECT_EQ(app.call_command("w", "zanfo://localhost/", "nope").error, "Command nope not found");
  EXPECT_EQ(app.call_command("w", "zanfo://localhost/", "counted").error,
            "state not managed for field `counter` on command `counted`. You must call `.manage()` before using this command");
  ASSERT_TRUE(app.manage(std::make_shared<Counter>()));
  // The refused call left no count behind, so this is 1; the 2 that follows shows that both calls
  // reach the same Counter.
  EXPECT_EQ(app.call_command("w", "zanfo://localhost/", "counted").value, 1);
  EXPECT_EQ(app.call_command("w", "zanfo://localhost/", "counted").value, 2);
}

TEST(CommandTable, BridgeCommandsNeedTheBridge) {
  platform::HeadlessApplication app;
  app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
  app.set_command_handler(
      [&](const CommandRequest& req, const platform::Responder& r) { return mcp::mcp_invoke_handler(app, req, r); });
  // No bridge is managed on this application, so each name in the table must be refused before its
  // handler can run.
  for (auto name : mcp::mcp_command_table().names())
    EXPECT_EQ(app.call_command("mcp-editor", "http://127.0.0.1:9/", std::string(name)).error,
              "state not managed for field `bridge` on command `" + std::string(name) +
                  "`. You must call `.manage()` before using this command");
  // This name is absent from the bridge table, so it fails as unknown, not for lack of state.
  EXPECT_EQ(app.call_command("mcp-editor", "http://127.0.0.1:9/", "open_file_path").error,
            "Command open_file_path not found");
}

TEST(CommandTable, EveryServedCommandIsAnAccessKey) {
  // The home and the variable are set before the context is generated, and as earlier locals they
  // outlive it.
  test::TempHome home;
  test::ScopedEnv dev("ZANFO_EDITOR_DEV_ORIGIN", "http://127.0.0.1:43117");
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  // A null entry means that a served command has no key in the access table.
  for (const commands::CommandTable* table : {&mcp::mcp_command_table(), &commands::desktop_command_table()})
    for (auto name : table->names()) EXPECT_NE(ctx->access_table().entries(std::string(name)), nullptr) << name;
  // Pins the size of the bridge table: adding or removing a command there means changing this
  // number too. It also keeps the loop above from passing on an empty bridge table.
  EXPECT_EQ(mcp::mcp_command_table().names().size(), 5u);
}

}  // namespace
}  // namespace zanfo
