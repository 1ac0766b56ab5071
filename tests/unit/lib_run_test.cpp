/*
 * Checks how program arguments and the environment decide what is started. Argument lists become a
 * RunMode, a list of root folders or an editor address through functions called directly with
 * tables; the last test hands whole argument lists to prepare_run and looks at which states the
 * application then holds. The two modes share none of the states checked there: Documents, Hooks
 * and the live Host belong to the desktop, the Bridge to MCP.
 */
#include <gtest/gtest.h>

#include "commands/states.h"
#include "context/context.h"
#include "lib/hooks.h"
#include "lib/run.h"
#include "util/paths.h"
#include "lib/states.h"
#include "mcp/bridge.h"
#include "mcp/live/host.h"
#include "platform/headless/headless.h"
#include "rete/editor_address.h"
#include "support/test_env.h"
#include "util/once_cell.h"

using namespace zanfo;

// The first element counts as the program path and is skipped, so {"--mcp", "x"} stays on the
// desktop. After it the match is exact in case and length, at any position.
TEST(RunMode, McpIsAnExactArgumentAfterTheProgramPath) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
  } cases[] = {
      {{"zanfo-pdf", "--mcp"}, RunMode::Mcp},
      {{"zanfo-pdf", "/tmp/a.pdf", "--mcp"}, RunMode::Mcp},
      {{"zanfo-pdf", "--MCP"}, RunMode::Desktop},
      {{"zanfo-pdf", "--mcp=1"}, RunMode::Desktop},
      {{"zanfo-pdf", "--mcpx"}, RunMode::Desktop},
      {{"--mcp"}, RunMode::Desktop},
      {{"--mcp", "x"}, RunMode::Desktop},
      {{}, RunMode::Desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_run_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

// Folders from the arguments come first, in their order, then those of the environment value split
// at colons with empty pieces dropped: ":/c::/d:" adds /c and /d. Repeated folders are kept. A
// last --root without a value adds nothing, whereas --root= adds an empty string.
TEST(RunMode, McpRootList) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::vector<std::string> roots;
  } cases[] = {
      {{"p", "--mcp", "--root", "/a", "--root=/b"}, ":/c::/d:", {"/a", "/b", "/c", "/d"}},
      {{"p", "--mcp", "--root"}, nullptr, {}},
      {{"p", "--mcp", "--root="}, nullptr, {""}},
      {{"p", "--root", ""}, nullptr, {""}},
      {{"p", "--root", "/a", "--root", "/a"}, "/a", {"/a", "/a", "/a"}},
      {{"--root=/prog"}, nullptr, {}},
      {{"p"}, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_root_list(c.args, c.env), c.roots) << ::testing::PrintToString(c.args);

  // Relative folders count from the folder the program started in.
  const std::string start = util::start_directory();
  ASSERT_FALSE(start.empty());
  // A start folder of "/" already ends in the separator; adding another would make the expected
  // paths begin with two.
  const std::string base = start == "/" ? start : start + "/";
  // Joining is plain text: "." becomes the start folder plus "/." and is not simplified, while the
  // absolute /c stays as it is.
  EXPECT_EQ(mcp_root_list({"p", "--mcp", "--root", ".", "--root=sub/x"}, "rel:/c"),
            (std::vector<std::string>{base + ".", base + "sub/x", base + "rel", "/c"}));
}

TEST(RunMode, McpEditorAddressAndBackgroundFlag) {
  // The replacement is made at both places where the text occurs, even inside the value of x. An
  // address without the text comes back unchanged.
  EXPECT_EQ(mcp_editor_address("https://e/editor?shell=zanfo-desktop&x=shell=zanfo-desktop"),
            "https://e/editor?shell=zanfo-mcp&x=shell=zanfo-mcp");
  EXPECT_EQ(mcp_editor_address("https://e/editor?v=1"), "https://e/editor?v=1");
  EXPECT_TRUE(background_start({"p", "--background"}));
  // Unlike the MCP switch, this one also counts in first position.
  EXPECT_TRUE(background_start({"--background"}));
  EXPECT_FALSE(background_start({"p", "--background=1", "--Background"}));
}

TEST(RunMode, NonUtf8ArgumentsAreReadLossily) {
  char a0[] = "zanfo-pdf", a1[] = "\xFF--mcp", a2[] = "--mcp";
  char* argv[] = {a0, a1, a2};
  // The bad byte turns into U+FFFD, so the second argument is no exact --mcp; the mode comes from
  // the third one.
  auto args = process_args(3, argv);
  EXPECT_EQ(args[1], "\xEF\xBF\xBD--mcp");
  EXPECT_EQ(choose_run_mode(args), RunMode::Mcp);
}

// Surrounding blanks and letter case do not matter, but the whole word must match: "devel" is
// refused although it begins like an accepted value.
TEST(EditorAddress, DevelopmentSelection) {
  struct Case {
    std::optional<std::string> value;
    bool dev;
  } cases[] = {
      {std::nullopt, false},  {"  development\t", true}, {"DEV", true},  {"Sviluppo", true},
      {"devel", false},       {"", false},                {"\xFF", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("ZANFO_EDITOR", c.value);
    EXPECT_EQ(rete::development_editor_selected(), c.dev) << c.value.value_or("(unset)");
  }
  test::ScopedEnv off("ZANFO_EDITOR", std::nullopt);
  EXPECT_EQ(rete::editor_url(), rete::production_editor_origin() + "/editor?shell=zanfo-desktop&v=110");
  // This sets the same variable again while off is still alive; the objects end in reverse order,
  // dev before off.
  test::ScopedEnv dev("ZANFO_EDITOR", "dev");
  test::ScopedEnv origin("ZANFO_EDITOR_DEV_ORIGIN", "http://127.0.0.1:43117");
  EXPECT_EQ(rete::editor_url(), "http://127.0.0.1:43117/editor?shell=zanfo-desktop&v=110");
}

TEST(States, StartValuesAndOnceCells) {
  platform::HeadlessApplication app;
  manage_desktop_states(app);
  auto received = app.state<ReceivedPdfs>();
  ASSERT_TRUE(received);
  // Both flags are on before any settings file has been read.
  EXPECT_TRUE(received->notify.load());
  EXPECT_TRUE(received->background.load());
  auto host = app.state<mcp::live::Host>();
  ASSERT_TRUE(host);
  // Call ids begin at 1, and fetch_add gives the value before the increment.
  EXPECT_EQ(host->next_call_id.fetch_add(1), 1u);
  EXPECT_EQ(host->next_call_id.fetch_add(1), 2u);
  // manage_desktop_states has already put a Documents in place, so the second one is turned away.
  EXPECT_FALSE(app.manage(std::make_shared<Documents>())) << "a state is managed once";

  // Each application holds its own hooks.
  platform::HeadlessApplication other;
  manage_desktop_states(other);
  app.state<Hooks>()->rebuild_app_menu = [](platform::Application&) {};
  EXPECT_FALSE(other.state<Hooks>()->rebuild_app_menu);

  util::OnceCell<std::string> cell;
  EXPECT_TRUE(cell.set("first"));
  // A refused set leaves the first value, as the read below shows.
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*cell.get(), "first");
}

TEST(RunModes, BothForksThroughTheHeadlessBackend) {
  test::TempHome home;
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx) << ctx.error();

  platform::HeadlessApplication desktop;
  // In capitals the argument is not the MCP switch, so this call takes the desktop fork.
  auto setup = prepare_run(desktop, *ctx, {"zanfo-pdf", "--MCP"});
  ASSERT_TRUE(setup);
  EXPECT_TRUE(desktop.state<Documents>());
  EXPECT_TRUE(desktop.state<mcp::live::Host>());
  EXPECT_FALSE(desktop.state<mcp::bridge::Bridge>());
  ASSERT_TRUE(desktop.state<Hooks>());
  EXPECT_TRUE(desktop.state<Hooks>()->choose_start_page);
  EXPECT_TRUE(desktop.scheme_request("zanfo", {.url = "zanfo://localhost/avvio"}).has_value());

  platform::HeadlessApplication mcp_app;
  (void)prepare_run(mcp_app, *ctx, {"zanfo-pdf", "--mcp", "--root", "/tmp"});
  EXPECT_TRUE(mcp_app.state<mcp::bridge::Bridge>());
  EXPECT_FALSE(mcp_app.state<Documents>());
  EXPECT_FALSE(mcp_app.state<Hooks>());
  EXPECT_FALSE(mcp_app.scheme_request("zanfo", {.url = "zanfo://localhost/avvio"}).has_value())
      << "no app scheme in MCP mode";
}
