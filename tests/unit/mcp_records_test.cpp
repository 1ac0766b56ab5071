/*
 * Checks the conversion of three MCP records to and from JSON: editor readiness, editor error and
 * current document. Readers ignore unknown object keys but refuse known fields of the wrong type,
 * reporting failure through a result that carries an error text. Readiness is read both from text
 * and from an already built JSON value; the text route also refuses repeated keys.
 */
#include <gtest/gtest.h>

#include "mcp/records.h"

using namespace zanfo;
using mcp::EditorReady;

namespace {

// The defaults are also what the parser must yield for absent fields, so a row names only what
// differs. Rows with ok false never use them.
struct ReadyCase {
  const char* json;
  bool ok;
  std::string version = "";
  std::uint32_t protocol = 0;
  std::vector<std::string> operations = {};
  std::vector<std::string> entity_types = {};
};

TEST(EditorReadyRecord, ReadingTable) {
  // The protocol must fit 32 unsigned bits: 4294967295 passes, while 4294967296 is refused instead
  // of wrapping to 0. An array fills version, protocol, operations and entityTypes by position and
  // may stop early, but a fifth element is refused.
  const ReadyCase cases[] = {
      {R"({})", true},
      {R"(["2.1", 1])", true, "2.1", 1},
      {R"(["2.1", 1, ["info"], ["iban", "name"]])", true, "2.1", 1, {"info"}, {"iban", "name"}},
      {R"([])", true},
      {R"(["2.1", 1, [], [], 5])", false},
      {R"({"protocol": -1})", false},
      {R"({"protocol": 4294967296})", false},
      {R"({"protocol": 4294967295})", true, "", 4294967295u},
      {R"({"protocol": 1.5})", false},
      {R"({"protocol": "1"})", false},
      {R"({"version": null})", false},
      {R"({"version": 2})", false},
      {R"({"operations": ["info", 3]})", false},
      {R"({"operations": "info"})", false},
      {R"({"entityTypes": [null]})", false},
      {R"({"version": "1", "build": "abc", "operations": ["merge"]})", true, "1", 0, {"merge"}},
      {R"({"operations": ["a"], "operations": ["b"]})", false},
      {R"("ready")", false},
      {R"(3)", false},
      {R"(true)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto r = mcp::parse_editor_ready(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : ": " + r.error());
    // A refused row holds no record, so the field checks below must be skipped.
    if (!c.ok) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    EXPECT_EQ(r->version, c.version) << c.json;
    EXPECT_EQ(r->protocol, c.protocol) << c.json;
    EXPECT_EQ(r->operations, c.operations) << c.json;
    EXPECT_EQ(r->entityTypes, c.entity_types) << c.json;
  }
}

TEST(EditorReadyRecord, FromParsedJsonAndBack) {
  auto r = mcp::editor_ready_from_json(Json{{"version", "4"}, {"protocol", 2}, {"operations", {"info"}}});
  ASSERT_TRUE(r);
  // Comparing the whole string pins the key order too, and shows that an empty list is written as
  // [] instead of being left out.
  EXPECT_EQ(mcp::to_json(*r).dump(),
            R"({"version":"4","protocol":2,"operations":["info"],"entityTypes":[]})");
  // A signed integer built in code still counts when it is in range.
  EXPECT_TRUE(mcp::editor_ready_from_json(Json{{"protocol", static_cast<std::int64_t>(3)}}));
  // Must be refused, not converted to the unsigned value 4294967293.
  EXPECT_FALSE(mcp::editor_ready_from_json(Json{{"protocol", static_cast<std::int64_t>(-3)}}));
}

TEST(EditorErrorRecord, ReadAndWrite) {
  auto e = mcp::editor_error_from_json(Json{{"code", "CUSTOM_CODE"}, {"message", "m"}, {"extra", 1}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "CUSTOM_CODE");
  EXPECT_EQ(e->message, "m");
  EXPECT_EQ(mcp::to_json(*e).dump(), R"({"code":"CUSTOM_CODE","message":"m"})");
  // Both fields are required and must be strings. The array form needs exactly two elements,
  // unlike the readiness array, which may be shorter.
  for (Json bad : {Json(nullptr), Json("x"), Json{{"code", "A"}}, Json{{"message", "m"}},
                   Json{{"code", 1}, {"message", "m"}}, Json{{"code", "A"}, {"message", nullptr}}, Json::array({"A"}),
                   Json::array({"A", "m", "x"}), Json::array({"A", 1})})
    EXPECT_FALSE(mcp::editor_error_from_json(bad)) << bad.dump();
  // Also as [code, message].
  auto pair = mcp::editor_error_from_json(Json::array({"PASSWORD", "locked"}));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->code, "PASSWORD");
  EXPECT_EQ(pair->message, "locked");
}

TEST(CurrentDocRecord, Write) {
  auto j = mcp::to_json(mcp::CurrentDoc{"editor-3", "a.pdf", "/d/a.pdf"});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"label":"editor-3","name":"a.pdf","path":"/d/a.pdf"})");
  // Without a path the key stays, with a null value.
  auto none = mcp::to_json(mcp::CurrentDoc{"editor-1", "document.pdf", std::nullopt});
  EXPECT_EQ(none->dump(), R"({"label":"editor-1","name":"document.pdf","path":null})");
  // Writing can fail because a file path may hold bytes that are not UTF-8, such as \xff, which a
  // JSON string cannot carry.
  auto bad = mcp::to_json(mcp::CurrentDoc{"editor-1", "x", std::string("/d/\xff.pdf")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(CurrentDocRecord, Read) {
  auto ok = mcp::current_doc_from_json(Json{{"label", "editor-2"}, {"name", "b.pdf"}, {"path", nullptr}, {"x", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->label, "editor-2");
  EXPECT_FALSE(ok->path);
  // An absent path reads the same as a null one, while a number in its place is refused below.
  auto missing_path = mcp::current_doc_from_json(Json{{"label", "editor-2"}, {"name", "b.pdf"}});
  ASSERT_TRUE(missing_path);
  EXPECT_FALSE(missing_path->path);
  for (Json bad : {Json(nullptr), Json{{"label", "editor-2"}}, Json{{"label", 1}, {"name", "n"}},
                   Json{{"label", "l"}, {"name", "n"}, {"path", 3}}}) {
    auto r = mcp::current_doc_from_json(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("Bad answer from Zanfo: ")) << r.error();
  }
}

TEST(EditorReadyRecord, StrictTextRefusesRepeatsAtAnyDepthAndAByteOrderMark) {
  // Repeats are judged within one object, so "b" may appear in two sibling objects.
  EXPECT_TRUE(mcp::parse_editor_ready(R"({"a": {"b": 1}, "c": {"b": 2}})"));
  // Stricter than the settings file: 1e999 or a lone surrogate fails the whole text even under an
  // unknown key.
  for (const char* bad : {R"({"a": {"b": 1, "b": 2}})", R"({"x": [{"k": 1, "k": 1}]})", R"({"a": 1} x)",
                          "\xEF\xBB\xBF{\"version\": \"1\"}", R"({"x": "\ud800"})", R"({"x": 1e999})"})
    EXPECT_FALSE(mcp::parse_editor_ready(bad)) << bad;
}

}  // namespace
