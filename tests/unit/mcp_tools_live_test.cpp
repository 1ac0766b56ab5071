// The live document tools through call_tool, with the live channel played by
// a stand-in that records the requests and answers as the desktop program.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/server/session.h"
#include "mcp/tools/registry.h"
#include "support/tool_fixture.h"
#include "util/files.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::server;

namespace {

// A tool call on this fixture reaches the installed live client, which logs the request and hands
// it to `answer`. Tests read `requests` afterwards to see how far a tool got and what it asked
// for. `answer` must be set before a tool gets that far, because calling an empty std::function
// throws.
struct LiveFixture : test::ToolFixture {
  std::vector<live::Request> requests;
  std::function<std::expected<live::LiveResult, EditorError>(const live::Request&)> answer;

  LiveFixture() {
    // The lambda holds `this`, so the fixture must stay where it was built: a copy or move would
    // leave the server calling the old object. Logging comes before `answer`, so failed requests
    // are counted as well.
    install_live_client(server, [this](const live::Request& r, const live::LiveProgress&,
                                       const std::shared_ptr<CancelSignal>&) {
      requests.push_back(r);
      return answer(r);
    });
  }
  // The desktop program shows `name` (at `path`) in editor-3; export gives `exported`.
  void desktop(std::string name, std::optional<std::string> path, std::optional<EditorError> export_failure = {}) {
    // The arguments are captured by value because the lambda runs long after this method has
    // returned.
    answer = [=](const live::Request& r) -> std::expected<live::LiveResult, EditorError> {
      // A missing path is sent as JSON null, not left out: the tools take that as a document with
      // no file on disk.
      if (std::holds_alternative<live::CurrentRequest>(r))
        return live::LiveResult{Json{{"label", "editor-3"}, {"name", name}, {"path", path ? Json(*path) : Json()}}, {}};
      if (std::holds_alternative<live::ExportRequest>(r)) {
        // Only exports fail here. "current" and show requests still succeed, so a test can reach
        // the export and then see what the tool does about it.
        if (export_failure) return std::unexpected(*export_failure);
        return live::LiveResult{Json{{"value", nullptr}}, {{"pdf", "%PDF-as-shown"}}};
      }
      return live::LiveResult{Json{{"shown", true}}, {}};
    };
  }
};

}  // namespace

TEST(McpLiveTools, ShowNamesEveryToolThatAcceptsShow) {
  LiveFixture f;
  f.desktop("x", std::nullopt);
  auto r = f.run("pdf_show", {{"path", f.pdf()}});
  ASSERT_TRUE(r) << r.error();
  // The tool list is in the last line of the answer, so only that line is searched.
  std::string line = test::lines_of(test::ToolFixture::text(*r)).back();
  for (const auto& row : tools::tool_rows()) {
    if (row.has(tools::CHANGES)) {
      // A name must be followed by a comma, or by the colon that ends the list. Without that
      // delimiter, a name that merely begins a longer one would pass.
      EXPECT_TRUE(line.find(std::string(row.name) + ",") != std::string::npos ||
                  line.find(std::string(row.name) + ":") != std::string::npos)
          << row.name;
    }
  }
}

// The desktop's answer to "current" read once per member: one given twice is
// a bad answer; a repeated member the record does not use is not looked at.
TEST(McpLiveTools, ARepeatedMemberOfTheCurrentAnswerIsABadAnswer) {
  // `repeated` goes into the answer's third member. An empty `text` marks the case in which the
  // answer is accepted.
  struct Case {
    std::vector<std::string> repeated;
    std::string text;
  } cases[] = {
      {{"label"}, "Bad answer from Zanfo: duplicate field `label`"},
      {{"other", "name"}, "Bad answer from Zanfo: duplicate field `name`"},
      {{"path"}, "Bad answer from Zanfo: duplicate field `path`"},
      {{"other"}, ""},
  };
  for (const auto& c : cases) {
    LiveFixture f;
    f.answer = [&](const live::Request&) -> std::expected<live::LiveResult, EditorError> {
      // The repeated names travel beside the JSON, since the object itself keeps one value per
      // key. With {"other", "name"} the unused "other" is passed over and `name` is the one
      // reported.
      return live::LiveResult{Json{{"label", "editor-3"}, {"name", "x.pdf"}, {"path", nullptr}}, {}, c.repeated};
    };
    auto r = f.run("pdf_duplicate_current", Json::object());
    // The call's own outcome is not asserted: the lambda gives the export this same reply, which
    // has no pdf in it. The second request is the proof that the answer was accepted.
    if (c.text.empty()) {
      // Past the answer: the export is asked next.
      ASSERT_EQ(f.requests.size(), 2u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // A single request shows that the tool stopped at the bad answer and did not go on to the
    // export.
    EXPECT_EQ(f.requests.size(), 1u);
  }
}

TEST(McpLiveTools, ShowMakesAWorkingCopyOnceAndShowsIt) {
  LiveFixture f;
  f.desktop("x", std::nullopt);
  auto first = f.run("pdf_show", {{"path", f.pdf()}, {"page", 2}});
  ASSERT_TRUE(first) << first.error();
  // The copy is placed beside the original, with " (Zanfo)" put before the extension.
  std::string copy = (f.root / "report (Zanfo).pdf").string();
  ASSERT_EQ(f.requests.size(), 1u);
  const auto& show = std::get<live::ShowRequest>(f.requests[0]);
  // The window is given the copy's path, never the original's, so edits made there cannot reach
  // the source file.
  EXPECT_EQ(show.path, copy);
  EXPECT_EQ(show.page, 2u);
  EXPECT_EQ(util::read_file(copy).value_or(""), "%PDF-1.4");
  auto lines = test::lines_of(test::ToolFixture::text(*first));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], copy + " is open in an Zanfo window.");
  EXPECT_EQ(lines[1], "It is a working copy of " + f.pdf() + ": the original is never modified.");
  EXPECT_EQ(lines[2],
            "Change it with show: true, or by passing this path, in pdf_annotate, pdf_edit_pages, pdf_watermark, "
            "pdf_edit_text, pdf_fill_form, pdf_reply_comment, pdf_ocr, pdf_redact, pdf_move_text_block, "
            "pdf_layout_text_block, pdf_mark_entities, pdf_mark_occurrence, pdf_dismiss_entities, pdf_add_area, "
            "pdf_update_area, pdf_remove_marks, pdf_apply_redaction, pdf_anonymize: every change happens in that "
            "window, where the user sees it and can undo it, and is saved to this file. Reading tools on this path "
            "read the document as the window shows it.");
  EXPECT_EQ(first->structured, (Json{{"created", true}, {"workingCopy", copy}}));

  // Same source, same fixture: the copy from the first call is found and reused, so `created`
  // turns false and the answer has two lines, not three. A null page counts as no page, and the
  // request carries none.
  auto again = f.run("pdf_show", {{"path", f.pdf()}, {"page", nullptr}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(test::lines_of(test::ToolFixture::text(*again)).size(), 2u);
  EXPECT_EQ(again->structured, (Json{{"created", false}, {"workingCopy", copy}}));
  EXPECT_FALSE(std::get<live::ShowRequest>(f.requests[1]).page);
}

TEST(McpLiveTools, ShowRefusals) {
  LiveFixture f;
  // Every live request fails here, so a case that gives an argument error instead shows that the
  // arguments are checked first.
  f.answer = [](const live::Request&) -> std::expected<live::LiveResult, EditorError> {
    return std::unexpected(EditorError{"UNAVAILABLE", "Zanfo Veverid did not start within a minute. Open it, then try again."});
  };
  struct Case {
    // Page 0 is refused because pages count from 1, and the text "2" is refused, not converted to
    // a number.
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "Missing argument \"path\"."},
      {{{"path", f.pdf()}, {"page", 0}}, "\"page\" must be a page number, 1-based."},
      {{{"path", f.pdf()}, {"page", "2"}}, "\"page\" must be a page number, 1-based."},
      {{{"path", f.pdf()}}, "Zanfo Veverid did not start within a minute. Open it, then try again."},
  };
  for (const auto& c : cases) {
    auto r = f.run("pdf_show", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  // The fixture is shared by the four cases, and only the last has valid arguments, so one request
  // in total means the others never reached the live channel.
  EXPECT_EQ(f.requests.size(), 1u);
}

TEST(McpLiveTools, CurrentDocumentRunsInfoInItsWindow) {
  LiveFixture f;
  f.desktop("Contract", std::nullopt);
  // The stray 3 in `pages` is skipped without an error. The scanned count comes from the entries
  // (2), while the page count is taken from `pageCount` (1) even though the array has three
  // entries.
  f.reply.result = Json::parse(R"({"pageCount": 1, "pages": [{"kind": "scanned"}, {"kind": "scanned"}, 3]})");
  auto r = f.run("pdf_current_document", Json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].operation, "info");
  // The label from the "current" answer is what sends the info operation to that window.
  EXPECT_EQ(f.calls[0].live_window, "editor-3");
  auto lines = test::lines_of(test::ToolFixture::text(*r));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "The document open in Zanfo is \"Contract\": 1 pages, 2 scanned (pdf_ocr reads them).");
  EXPECT_EQ(lines[2], "It is not a file on disk (Zanfo archive or unsaved): duplicate it to get a file.");
  EXPECT_EQ(r->structured, (Json{{"name", "Contract"}, {"onDisk", false}, {"pageCount", 1}}));
}

TEST(McpLiveTools, DuplicateCurrentWritesNumberedCopies) {
  LiveFixture f;
  // The document has a saved file too, yet the copies must hold the exported bytes
  // "%PDF-as-shown", not the file's own.
  f.desktop("report.pdf", f.pdf());
  fs::path folder = f.home.path() / "Documents" / "Zanfo MCP";
  // The order matters, as all cases write to one folder. "  Notes.pdf.pdf " is trimmed and ends as
  // "Notes.pdf", so the later "Notes" finds that name taken and becomes "Notes (2).pdf". The
  // extension is matched by case: "Upper.PDF" keeps its ending and gains ".pdf".
  struct Case {
    Json args;
    std::string file;
  } cases[] = {
      {Json::object(), "report.pdf"},
      {{{"name", "  Notes.pdf.pdf "}}, "Notes.pdf"},
      {{{"name", "Notes"}}, "Notes (2).pdf"},
      {{{"name", "Upper.PDF"}}, "Upper.PDF.pdf"},
  };
  for (const auto& c : cases) {
    auto r = f.run("pdf_duplicate_current", c.args);
    ASSERT_TRUE(r) << r.error();
    fs::path made = folder / c.file;
    EXPECT_EQ(util::read_file(made).value_or("(none)"), "%PDF-as-shown") << c.file;
    // `name` is the open document's name, while `path` points to the copy, so the two differ when
    // the caller picks a name.
    EXPECT_EQ(r->structured, (Json{{"name", "report.pdf"}, {"path", made.string()}}));
    EXPECT_EQ(test::lines_of(test::ToolFixture::text(*r)).back(),
              "It is a copy of \"report.pdf\" as shown in Zanfo; the open document is untouched. Use this path in "
              "the other tools.");
  }
  EXPECT_EQ(std::get<live::ExportRequest>(f.requests.back()).window, "editor-3");
  auto bad = f.run("pdf_duplicate_current", {{"name", "a/b"}});
  EXPECT_EQ(bad.error(), "name must be a file name, without folders.");
}

TEST(McpLiveTools, DuplicateCurrentFallsBackToTheSavedFileAndSaysSo) {
  LiveFixture f;
  // The export fails but the document has a path, so the tool copies the file on disk and must
  // warn that unsaved changes are missing.
  f.desktop("report.pdf", f.pdf(), EditorError{"UNSUPPORTED", "cannot export"});
  auto r = f.run("pdf_duplicate_current", Json::object());
  ASSERT_TRUE(r) << r.error();
  fs::path made = f.home.path() / "Documents" / "Zanfo MCP" / "report.pdf";
  EXPECT_EQ(util::read_file(made).value_or(""), "%PDF-1.4");
  EXPECT_NE(test::ToolFixture::text(*r).find("changes not yet saved in Zanfo are not in the copy"), std::string::npos);

  // Without a saved file the export's failure is the answer, and nothing is written.
  LiveFixture g;
  g.desktop("Untitled", std::nullopt, EditorError{"UNSUPPORTED", "cannot export"});
  EXPECT_EQ(g.run("pdf_duplicate_current", Json::object()).error(), "cannot export");
  EXPECT_FALSE(fs::exists(g.home.path() / "Documents" / "Zanfo MCP" / "Untitled.pdf"));
}
