/*
 * Checks how paths are recognized as PDFs, named, compared and handed to editor windows, using a
 * headless application. The path functions come first and touch the disk only where files or links
 * matter. The later tests cover finding a window by path, queueing a PDF for a window and opening
 * one, which work on the Documents and Menus states that manage_desktop_states sets up. A document
 * counts for a window while it is queued there or while the page holds it, and most expectations
 * about windows follow from that.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/documents.h"
#include "lib/hooks.h"
#include "lib/states.h"
#include "menu/states.h"
#include "platform/headless/headless.h"
#include "support/files.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/text.h"

using namespace zanfo;
using platform::HeadlessApplication;
namespace fs = std::filesystem;

using test::put;

namespace {

// The check is EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failed creation the lookup still runs.
std::shared_ptr<platform::HeadlessWindow> make(HeadlessApplication& app, const std::string& label) {
  platform::WindowOptions o;
  o.label = label;
  EXPECT_TRUE(app.create_window(o));
  return app.window(label);
}

// Puts a window's document state in place directly, without a page. The inner block releases the
// Documents lock before the Menus lock is taken, so the two are never held together. Indexing the
// maps creates the entry, so the label needs no window.
void set_doc(HeadlessApplication& app, const std::string& label, std::optional<std::string> open,
             std::optional<std::string> current, bool has_doc) {
  {
    auto d = app.state<Documents>();
    std::lock_guard l(d->mu);
    d->windows[label].open_path = std::move(open);
    d->windows[label].current_path = std::move(current);
  }
  auto m = app.state<Menus>();
  std::lock_guard l(m->mu);
  m->windows[label].has_doc = has_doc;
}

}  // namespace

// Decides by the last component's extension alone, in any case; the paths need not exist. A
// trailing slash or "/." is ignored, but "/x/a.pdf/.." is refused. A name that is only ".pdf" has
// no extension, while "a..pdf" has one.
TEST(OpeningDocuments, IsPdf) {
  struct Case {
    std::string path;
    bool pdf;
  } cases[] = {
      {"Report.PDF", true},   {"a.Pdf", true},         {"/x/y/report.pdf", true}, {"/x/y/report.pdf/", true},
      {"report.pdf.txt", false}, {"pdf", false},       {".pdf", false},           {"report.pd", false},
      {"/x/.pdf", false},     {"a..pdf", true},        {"/x/a.pdf/..", false},    {"a.pdfx", false},
      {"a.\xFF" "df", false}, {"", false},             {"/", false},              {"a.pdf/.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pdf(c.path), c.pdf) << ::testing::PrintToString(c.path);
}

// Falls back to "document.pdf" when the path has no usable last component or its name is not
// UTF-8.
TEST(OpeningDocuments, DisplayName) {
  EXPECT_EQ(file_display_name("/tmp/report.pdf"), "report.pdf");
  EXPECT_EQ(file_display_name("/tmp/dir/"), "dir");
  EXPECT_EQ(file_display_name("/"), "document.pdf");
  EXPECT_EQ(file_display_name(""), "document.pdf");
  EXPECT_EQ(file_display_name("/tmp/.."), "document.pdf");
  EXPECT_EQ(file_display_name("/tmp/\xFF.pdf"), "document.pdf");
}

TEST(OpeningDocuments, PdfFileInfoJsonIsOneValidLine) {
  test::TempDir dir;
  // Puts a quote, a backslash, a byte that is not UTF-8 and U+2028 in one name, the characters
  // most likely to break JSON or the script it is placed in.
  std::string path = (dir.path() / "a \"q\" \\b \xFF \xE2\x80\xA8.pdf").string();
  put(path, std::string(48213, 'x'));
  PdfFileInfo info = pdf_file_info(path);
  EXPECT_EQ(info.size, 48213u);
  EXPECT_EQ(info.name, "document.pdf");  // the name is not UTF-8
  auto json = serialize_pdf_file_info(info);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find('\n'), std::string::npos);
  // U+2028 has to be escaped because the JSON is pasted into script source, where older JavaScript
  // engines take the raw character for a line end inside a string.
  EXPECT_EQ(json->find("\xE2\x80\xA8"), std::string::npos);
  auto parsed = Json::parse(*json);
  EXPECT_EQ(parsed["path"], util::to_utf8_lossy(path));
  // The invalid byte comes back as U+FFFD, so the JSON stays valid UTF-8 but this path can no
  // longer be used to reach the file.
  EXPECT_NE(parsed["path"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(parsed["mime"], "application/pdf");
  EXPECT_EQ(parsed["size"], 48213);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Together with the next check it fixes the field order.
  EXPECT_EQ(json->rfind("{\"path\":", 0), 0u);
  EXPECT_NE(json->find("\",\"name\":\"document.pdf\",\"mime\":\"application/pdf\",\"size\":48213}"), std::string::npos);

  PdfFileInfo plain{"/tmp/report.pdf", "report.pdf", "application/pdf", 48213};
  EXPECT_EQ(*serialize_pdf_file_info(plain),
            R"({"path":"/tmp/report.pdf","name":"report.pdf","mime":"application/pdf","size":48213})");
  // A missing file is reported with size 0, not as an error.
  EXPECT_EQ(pdf_file_info((dir.path() / "gone.pdf").string()).size, 0u);
}

// Paths are the same if their spelling matches after doubled slashes, "." parts and a trailing
// slash are dropped, or if both lead to the same existing file. ".." is not resolved by spelling,
// so it needs the disk: "/a/x/../b.pdf" does not match "/a/b.pdf" when neither exists.
TEST(OpeningDocuments, SameDocumentPath) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  put(dir.path() / "b.pdf", "%PDF-");
  fs::create_directories(dir.path() / "x");
  fs::create_symlink(dir.path() / "b.pdf", dir.path() / "link.pdf");
  fs::create_directory_symlink(dir.path() / "x", dir.path() / "xl");
  fs::create_directories(dir.path() / "deep" / "inner");
  put(dir.path() / "deep" / "b.pdf", "%PDF-");
  // "jump" leads to deep/inner, so jump/.. is deep and not the directory holding the link. A b.pdf
  // exists in both places, which exposes an answer worked out from the text alone.
  fs::create_directory_symlink(dir.path() / "deep" / "inner", dir.path() / "jump");
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/a//b.pdf", "/a/b.pdf", true},       // no disk needed
      {"/a/./b.pdf", "/a/b.pdf", true},
      {"/a/b.pdf/", "/a/b.pdf", true},
      {"/a/x/../b.pdf", "/a/b.pdf", false},  // neither exists
      {"/a/B.pdf", "/a/b.pdf", false},
      {"./a.pdf", "a.pdf", false},
      {d + "/x/../b.pdf", d + "/b.pdf", true},
      {d + "/jump/../b.pdf", d + "/b.pdf", false},  // ".." after a link is the target's parent
      {d + "/jump/../b.pdf", d + "/deep/b.pdf", true},
      {d + "/link.pdf", d + "/b.pdf", true},
      {d + "/x/../gone.pdf", d + "/gone.pdf", false},
      {d + "/x", d + "/xl/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_document_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(OpeningDocuments, WindowForPathPicksTheQueuedOrShownDocument) {
  test::TempDir dir;
  HeadlessApplication app;
  manage_desktop_states(app);
  // Created out of order, so that a result cannot come from creation order by accident.
  for (const char* l : {"editor-3", "editor-1", "editor-2", "about"}) make(app, l);
  set_doc(app, "editor-1", "/d/a.pdf", "/d/a.pdf", false);  // delivered, page no longer holds it
  set_doc(app, "editor-2", "/d/a.pdf", std::nullopt, false);  // queued, not delivered
  set_doc(app, "editor-3", "/d/b.pdf", "/d/b.pdf", true);
  EXPECT_EQ(window_for_path(app, "/d/a.pdf"), "editor-2");
  EXPECT_EQ(window_for_path(app, "/d//b.pdf"), "editor-3");
  EXPECT_EQ(window_for_path(app, "/d/c.pdf"), std::nullopt);
  // Now editor-1 shows the file and editor-2 still has it queued, so both qualify.
  set_doc(app, "editor-1", "/d/a.pdf", "/d/a.pdf", true);
  EXPECT_EQ(window_for_path(app, "/d/a.pdf"), "editor-1");  // the lower number wins
  set_doc(app, "about", "/d/z.pdf", std::nullopt, false);
  EXPECT_EQ(window_for_path(app, "/d/z.pdf"), std::nullopt);  // not an editor window

  // Without the states registered the search finds nothing instead of failing.
  HeadlessApplication bare;
  EXPECT_EQ(window_for_path(bare, "/d/a.pdf"), std::nullopt);
}

TEST(OpeningDocuments, QueuePdfRecordsAddsRecentAndCallsThePage) {
  test::TempDir dir;
  HeadlessApplication app;
  manage_desktop_states(app);
  auto w = make(app, "editor-5");
  std::vector<RecentDocument> recents;
  app.state<Hooks>()->add_recent = [&](platform::Application&, const RecentDocument& r) { recents.push_back(r); };

  std::string pdf = (dir.path() / "my \"doc\".pdf").string();
  put(pdf, "%PDF-1.7");
  ASSERT_TRUE(queue_pdf(app, "editor-5", pdf));
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-5").open_path, pdf);
  ASSERT_EQ(recents.size(), 1u);
  EXPECT_EQ(recents[0], (RecentDocument{"local", pdf, "my \"doc\".pdf"}));
  ASSERT_EQ(w->evaluated().size(), 1u);
  // The "&&" makes the call do nothing on a page that has not defined the function yet. The path
  // is recorded in open_path as well, so it is not lost in that case.
  EXPECT_EQ(w->evaluated()[0], "window.__zanfoOpenFromPath && window.__zanfoOpenFromPath(" +
                                   *serialize_pdf_file_info(pdf_file_info(pdf)) + ");");

  // Refusals change nothing.
  auto r = queue_pdf(app, "editor-5", (dir.path() / "notes.txt").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a pdf");
  std::string missing = (dir.path() / "gone \xFF.pdf").string();
  r = queue_pdf(app, "editor-5", missing);
  ASSERT_FALSE(r);
  // The path goes into the message in its lossy form, which keeps the error text valid UTF-8.
  EXPECT_EQ(r.error(), "file not found: " + util::to_utf8_lossy(missing));
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-5").open_path, pdf);
  EXPECT_EQ(recents.size(), 1u);
  EXPECT_EQ(w->evaluated().size(), 1u);

  // A folder named like a PDF passes, and a label with no window is still recorded.
  fs::create_directories(dir.path() / "x.pdf");
  // The refusals above cover the extension and existence only; whether the path is a regular file
  // is not checked.
  ASSERT_TRUE(queue_pdf(app, "editor-99", (dir.path() / "x.pdf").string()));
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-99").open_path, (dir.path() / "x.pdf").string());
}

TEST(OpeningDocuments, OpenDocumentFocusesTheWindowThatShowsIt) {
  test::TempDir dir;
  HeadlessApplication app;
  manage_desktop_states(app);
  auto a = make(app, "editor-1");
  auto b = make(app, "editor-2");
  std::string pdf = (dir.path() / "a.pdf").string();
  put(pdf, "%PDF-");
  set_doc(app, "editor-1", pdf, pdf, true);
  // Hidden first, so that being visible afterwards proves that open_document brought this window
  // up.
  a->hide();
  int recents = 0;
  app.state<Hooks>()->add_recent = [&](platform::Application&, const RecentDocument&) { ++recents; };
  ASSERT_TRUE(open_document(app, "editor-2", pdf));
  EXPECT_TRUE(a->is_visible());
  // The target window is left alone: nothing is queued on it and no recent entry is added. Only a
  // document that no window has goes through to the target, as the second half shows.
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-2").open_path, std::nullopt);
  EXPECT_EQ(recents, 0);
  std::string other = (dir.path() / "b.pdf").string();
  put(other, "%PDF-");
  ASSERT_TRUE(open_document(app, "editor-2", other));
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-2").open_path, other);
  EXPECT_EQ(recents, 1);
}
