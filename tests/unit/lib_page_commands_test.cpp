/*
 * Checks how a command reaches an editor page: the text of the script that carries the command id,
 * and the choice of whether a window gets it now, later or not at all. Headless windows record the
 * scripts evaluated in them, so the tests compare that record with page_command_script instead of
 * running a page. The printing test also depends on shared state: the has_doc report in Menus and
 * the window's WindowDoc in Documents, each written under its own lock before the request is made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lib/documents.h"
#include "lib/page_commands.h"
#include "lib/states.h"
#include "menu/states.h"
#include "platform/headless/headless.h"
#include "util/files.h"
#include "util/json.h"

using namespace zanfo;
using platform::HeadlessApplication;

namespace {

std::shared_ptr<platform::HeadlessWindow> make(HeadlessApplication& app, const std::string& label) {
  platform::WindowOptions o;
  o.label = label;
  EXPECT_TRUE(app.create_window(o));
  return app.window(label);
}

// Plays the part of the page's report. operator[] makes the entry on first use, so a window has
// none until this has run for it; the lock ends with the function, before the caller goes on.
void report_has_doc(HeadlessApplication& app, const std::string& label, bool has_doc) {
  auto m = app.state<Menus>();
  std::lock_guard l(m->mu);
  m->windows[label].has_doc = has_doc;
}

}  // namespace

TEST(PageCommands, ScriptForAPlainId) {
  EXPECT_EQ(page_command_script("view.fitWidth"),
            "window.dispatchEvent(new CustomEvent('zanfo-desktop-command', { detail: \"view.fitWidth\" }));");
}

TEST(PageCommands, QuotingTable) {
  struct Case {
    std::string id, literal;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("x\0" "1", 3), R"("x\u{0}1")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u{2028}b\u{2029}")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"\xC2\xA0\xC2\xAD", R"("\u{a0}\u{ad}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_page_string(c.id), c.literal) << ::testing::PrintToString(c.id);
}

TEST(PageCommands, SendEvaluatesInTheWindowOnly) {
  HeadlessApplication app;
  auto a = make(app, "editor-1");
  auto b = make(app, "editor-2");
  send_page_command(app, "editor-1", "file.print");
  send_page_command(app, "editor-9", "file.print");  // not open: nothing
  EXPECT_EQ(a->evaluated(), std::vector<std::string>{page_command_script("file.print")});
  EXPECT_TRUE(b->evaluated().empty());
}

TEST(PageCommands, WindowHasDocument) {
  HeadlessApplication bare;
  EXPECT_FALSE(window_has_document(bare, "editor-1"));
  HeadlessApplication app;
  manage_desktop_states(app);
  EXPECT_FALSE(window_has_document(app, "editor-1"));  // never reported
  report_has_doc(app, "editor-1", true);
  EXPECT_TRUE(window_has_document(app, "editor-1"));
}

TEST(PageCommands, PrintAtOnceOnlyWhenThePageHoldsTheQueuedDocument) {
  HeadlessApplication app;
  manage_desktop_states(app);
  auto w = make(app, "editor-1");
  auto docs = app.state<Documents>();

  request_print(app, "editor-1");  // a new window: remembered
  EXPECT_TRUE(w->evaluated().empty());
  EXPECT_TRUE(window_doc(*docs, "editor-1").print_on_load);

  {
    // Both paths agree here, so once has_doc is reported the script goes out at once and nothing
    // is left to remember.
    std::lock_guard l(docs->mu);
    docs->windows["editor-1"] = WindowDoc{"/a.pdf", "/a.pdf", false};
  }
  report_has_doc(app, "editor-1", true);
  request_print(app, "editor-1");
  EXPECT_EQ(w->evaluated(), std::vector<std::string>{page_command_script("file.print")});
  EXPECT_FALSE(window_doc(*docs, "editor-1").print_on_load);

  {
    std::lock_guard l(docs->mu);
    // The paths now differ, /b.pdf against /a.pdf. has_doc is still true but does not suffice: the
    // count of scripts stays at 1 and the flag is set.
    docs->windows["editor-1"] = WindowDoc{"/b.pdf", "/a.pdf", false};
  }
  request_print(app, "editor-1");
  EXPECT_EQ(w->evaluated().size(), 1u);
  EXPECT_TRUE(window_doc(*docs, "editor-1").print_on_load);
}

// Run by tests/js/page_commands.test.mjs: writes the scripts of the ids in
// ZANFO_PAGE_COMMAND_IDS (a JSON array) to ZANFO_PAGE_COMMAND_OUT.
TEST(PageCommandScripts, Emit) {
  const char* ids_path = std::getenv("ZANFO_PAGE_COMMAND_IDS");
  const char* out_path = std::getenv("ZANFO_PAGE_COMMAND_OUT");
  if (!ids_path || !out_path) GTEST_SKIP() << "run by the page-command script test";
  auto text = util::read_file(ids_path);
  ASSERT_TRUE(text);
  Json out = Json::array();
  for (const auto& id : Json::parse(*text)) out.push_back(page_command_script(id.get<std::string>()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the test returns.
  std::ofstream(out_path, std::ios::binary) << out.dump();
}
