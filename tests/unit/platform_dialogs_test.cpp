// The dialog facility through the headless backend, and the dialog plugin's
// page commands as a page calls them.
#include <gtest/gtest.h>

#include "platform/headless/headless.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::platform;

namespace {

// Admits each command and installs the dialog plugin, so a test meets only what the plugin does
// with its arguments. Answers are queued on the headless dialogs before a dialog is asked for; one
// that finds no answer queued ends as a cancel.
struct DialogFacility : ::testing::Test {
  void SetUp() override {
    // A null reason means allowed. With no check set at all, the application refuses each call
    // before the plugin sees it.
    app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
    app.add_plugin(dialog_plugin(app));
  }
  // The fixed label "editor-3" is what the page command tests later look for as the parent of the
  // dialog.
  CommandResult call(const std::string& name, Json args) {
    return app.call_command("editor-3", "zanfo://localhost/preferenze", name, std::move(args));
  }
  HeadlessDialogs& dialogs() { return app.headless_dialogs(); }
  HeadlessApplication app;
};

}  // namespace

TEST_F(DialogFacility, ShorthandsAnswerFromTheScriptAndCancelWhenNothingIsLeft) {
  // The answer is a button index counted from 0, so 1 picks "Annulla" and confirm() reports false.
  dialogs().answer_message(1);
  dialogs().answer_file({"/tmp/a.pdf", "/tmp/b.pdf"});
  std::optional<bool> confirmed;
  // Two layers: the outer optional tells whether the callback ran, the inner one whether a path
  // was chosen. A cancel sets the outer and leaves the inner empty.
  std::optional<std::optional<std::string>> opened, folder;
  confirm(app, "editor-1", "Reset", "Sure?", "Reimposta", "Annulla", [&](bool ok) { confirmed = ok; });
  open_file(app, "editor-1", "Apri un documento PDF", {pdf_filter("Documenti PDF")},
            [&](std::optional<std::string> p) { opened = p; });
  pick_folder(app, "", "Folder", [&](std::optional<std::string> p) { folder = p; });
  // Nothing is answered before the main loop turns.
  EXPECT_FALSE(confirmed);
  app.pump();
  EXPECT_EQ(confirmed, false);  // the second button
  EXPECT_EQ(opened, std::optional<std::string>("/tmp/a.pdf"));  // one file asked, one given
  // Testing `folder` first tells a cancel from a callback that never ran, and keeps the
  // dereference valid.
  EXPECT_TRUE(folder && !*folder);  // nothing scripted: cancel

  auto shown = dialogs().shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[0].is_message);
  EXPECT_EQ(shown[0].message.buttons, (std::vector<std::string>{"Reimposta", "Annulla"}));
  EXPECT_EQ(shown[0].message.parent, "editor-1");
  EXPECT_EQ(shown[1].file.mode, FileDialogMode::OpenFile);
  ASSERT_EQ(shown[1].file.filters.size(), 1u);
  EXPECT_EQ(shown[1].file.filters[0].name, "Documenti PDF");
  EXPECT_EQ(shown[1].file.filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(shown[2].file.mode, FileDialogMode::PickFolder);
}

TEST_F(DialogFacility, AButtonThatDoesNotExistIsACancel) {
  // With two buttons the valid indices are 0 and 1. The callback must still run for 5, with an
  // empty answer, so that its caller is not left waiting.
  dialogs().answer_message(5);
  std::optional<MessageAnswer> got;
  app.dialogs().show_message({.message = "x", .buttons = {"A", "B"}}, [&](MessageAnswer a) { got = a; });
  app.pump();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(DialogFacility, PageCommandsAreParentedToTheCallingWindow) {
  struct Case {
    const char* name;
    Json args;
    // Runs right before its own call, so the queued answer goes to that case. An empty script
    // leaves nothing queued and gives the cancel result.
    std::function<void()> script;
    Json answer;
  };
  // The shape of the answer follows the request: a string for one file or folder, an array when
  // `multiple` is set, null for a cancelled file dialog. A message gives true for button 0, and
  // false for button 1 or a dialog closed without an answer.
  std::vector<Case> cases = {
      {"plugin:dialog|open",
       {{"options", {{"multiple", false}, {"directory", false}, {"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}}}}}},
       [&] { dialogs().answer_file({"/d/x.pdf"}); },
       "/d/x.pdf"},
      {"plugin:dialog|open",
       {{"options", {{"multiple", true}}}},
       [&] { dialogs().answer_file({"/d/x.pdf", "/d/y.pdf"}); },
       Json::array({"/d/x.pdf", "/d/y.pdf"})},
      {"plugin:dialog|open", {{"options", {{"directory", true}}}}, [&] { dialogs().answer_file({"/d"}); }, "/d"},
      {"plugin:dialog|open", {{"options", Json::object()}}, [] {}, nullptr},  // closed without a choice
      {"plugin:dialog|save", {{"options", {{"defaultPath", "report.pdf"}}}}, [&] { dialogs().answer_file({"/d/r.pdf"}); },
       "/d/r.pdf"},
      {"plugin:dialog|save", {{"options", {{"defaultPath", "document.pdf"}}}}, [] {}, nullptr},
      {"plugin:dialog|message", {{"message", "Hello"}, {"kind", "warning"}}, [&] { dialogs().answer_message(0); }, true},
      {"plugin:dialog|message", {{"message", "Sure?"}, {"okLabel", "Yes"}, {"cancelLabel", "No"}},
       [&] { dialogs().answer_message(1); }, false},
      {"plugin:dialog|message", {{"message", "Hello"}}, [] {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    c.script();
    auto r = call(c.name, c.args);
    ASSERT_EQ(r.kind, CommandResult::Kind::Value) << i << " " << r.error;
    EXPECT_EQ(r.value, c.answer) << i;
    auto shown = dialogs().shown();
    // The record of shown dialogs grows over the whole loop, so after case i it holds i + 1
    // entries: exactly one dialog per command.
    ASSERT_EQ(shown.size(), i + 1);
    EXPECT_EQ(shown.back().is_message ? shown.back().message.parent : shown.back().file.parent, "editor-3") << i;
  }
  // Since each case adds one entry, an index here is the position of its case in the table: 1 is
  // the multiple open, 4 the first save, 6 the warning, 7 the message with its own labels.
  // Inserting a case earlier shifts them.
  auto shown = dialogs().shown();
  EXPECT_EQ(shown[1].file.mode, FileDialogMode::OpenFiles);
  EXPECT_EQ(shown[4].file.mode, FileDialogMode::SaveFile);
  EXPECT_EQ(shown[4].file.suggested_name, "report.pdf");
  EXPECT_EQ(shown[6].message.kind, MessageKind::Warning);
  EXPECT_EQ(shown[7].message.buttons, (std::vector<std::string>{"Yes", "No"}));
}

TEST_F(DialogFacility, SaveDefaultPathMayNameAFolder) {
  test::TempDir dir;
  std::string error;
  // The parser is called directly because the split of the path shows in its result, without a
  // dialog being shown.
  auto in_folder = file_dialog_from_page({{"defaultPath", (dir.path() / "out.pdf").string()}}, true, error);
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(in_folder->folder, dir.path().string());
  EXPECT_EQ(in_folder->suggested_name, "out.pdf");
  // The path is an existing folder, so all of it becomes the folder and the name stays empty.
  // Splitting at the last slash would wrongly suggest the folder's own name as a file name.
  auto folder_only = file_dialog_from_page({{"defaultPath", dir.path().string()}}, true, error);
  ASSERT_TRUE(folder_only);
  EXPECT_EQ(folder_only->folder, dir.path().string());
  EXPECT_EQ(folder_only->suggested_name, "");
}

TEST_F(DialogFacility, BadOptionsAreRefusedWithoutADialog) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"plugin:dialog|open", {{"options", "x"}}, "invalid dialog options: `options` must be an object"},
      {"plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}, "invalid dialog options: `multiple` must be a boolean"},
      {"plugin:dialog|open", {{"options", {{"filters", {{{"name", "PDF"}}}}}}},
       "invalid dialog options: `filters` must be a list of {name, extensions}"},
      {"plugin:dialog|save", {{"options", {{"defaultPath", 3}}}}, "invalid dialog options: `defaultPath` must be a string"},
      {"plugin:dialog|message", {{"title", "x"}}, "invalid dialog options: `message` must be a string"},
      {"plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}, "invalid dialog options: unknown kind `fatal`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_EQ(r.kind, CommandResult::Kind::Error) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
  // Checked after all the cases: a refusal has to come before anything is shown, not after the
  // user has answered.
  EXPECT_TRUE(dialogs().shown().empty());
  EXPECT_EQ(call("plugin:dialog|ask", {{"message", "x"}}).error, "Command plugin:dialog|ask not found");
}
