// The tool catalogue: order, titles, hints, the two assembly passes, shared
// properties, the listing filter and the server's identity texts.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mcp/server/identity.h"
#include "mcp/server/listing.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/registry.h"
#include "mcp/tools/schema.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::tools;
using zanfo::mcp::server::find_tool;
using zanfo::mcp::server::list_tools;

namespace {

// Written from the catalogue's tables, independently of the code.
struct Expected {
  const char* name;
  const char* title;
  // The tests turn this letter into two flags: 'r' means read-only and idempotent, 's' means
  // idempotent only, and 'c' means neither. The destructive and open-world hints are expected to
  // be false for every row, so they need no letter.
  char hints;  // r reading, c changing, s showing
};
// Rows are compared by index with both all_tools() and tool_rows(), so position matters as much as
// content. A new tool needs a row here at the same place, a larger array size, and new values for
// the counts of 40 in the tests below.
const Expected CATALOGUE[40] = {
    {"pdf_info", "PDF information", 'r'},
    {"pdf_get_text", "PDF text", 'r'},
    {"pdf_render_page", "Render PDF page", 'r'},
    {"pdf_merge", "Merge PDFs", 'c'},
    {"pdf_edit_pages", "Edit PDF pages", 'c'},
    {"pdf_annotate", "Annotate PDF", 'c'},
    {"pdf_watermark", "Watermark PDF", 'c'},
    {"pdf_edit_text", "Edit PDF text", 'c'},
    {"pdf_ocr", "OCR PDF", 'c'},
    {"pdf_to_docx", "PDF to Word", 'c'},
    {"pdf_to_md", "PDF to Markdown", 'c'},
    {"pdf_extract_roi_xlsx", "Region to Excel", 'c'},
    {"pdf_get_form", "Read PDF form", 'r'},
    {"pdf_fill_form", "Fill PDF form", 'c'},
    {"pdf_render_pages", "PDF thumbnails", 'r'},
    {"pdf_get_comments", "Read PDF comments", 'r'},
    {"pdf_reply_comment", "Reply to PDF comment", 'c'},
    {"pdf_split", "Split PDF", 'c'},
    {"images_to_pdf", "Images to PDF", 'c'},
    {"pdf_compress", "Compress PDF", 'c'},
    {"pdf_redact", "Redact PDF", 'c'},
    {"pdf_entity_types", "Sensitive data types", 'r'},
    {"pdf_detect_entities", "Detect sensitive data", 'r'},
    {"pdf_text_blocks", "PDF text blocks", 'r'},
    {"pdf_move_text_block", "Move PDF text block", 'c'},
    {"pdf_layout_text_block", "Reflow PDF text block", 'c'},
    {"pdf_entities", "Entities panel", 'r'},
    {"pdf_mark_entities", "Mark entities for anonymization", 'c'},
    {"pdf_mark_occurrence", "Mark one occurrence", 'c'},
    {"pdf_dismiss_entities", "Dismiss entities", 'c'},
    {"pdf_add_area", "Add area to anonymize", 'c'},
    {"pdf_update_area", "Move or resize an area", 'c'},
    {"pdf_remove_marks", "Remove manual choices", 'c'},
    {"pdf_find_text", "Find text", 'r'},
    {"pdf_apply_redaction", "Apply anonymization", 'c'},
    {"pdf_entity_model", "Local AI model for entities", 'c'},
    {"pdf_anonymize", "Anonymize PDF", 'c'},
    {"pdf_show", "Show PDF in Zanfo", 's'},
    {"pdf_current_document", "Current document in Zanfo", 'r'},
    {"pdf_duplicate_current", "Duplicate current document", 'c'},
};

// Byte lengths the texts state, plus what the passes append (" " and the
// 189-byte privacy note, the 348-byte change note, the 344-byte marks note).
const std::map<std::string, std::size_t> LISTED_BYTES = {
    {"pdf_render_pages", 278 + 1 + 189}, {"pdf_find_text", 427},          {"pdf_to_md", 274 + 1 + 189},
    {"pdf_split", 318},                  {"pdf_mark_entities", 763 + 1 + 344}, {"pdf_dismiss_entities", 227 + 1 + 344},
    {"pdf_remove_marks", 205 + 1 + 344}, {"pdf_show", 653},              {"pdf_current_document", 345},
    {"pdf_duplicate_current", 311},      {"pdf_get_form", 428 + 1 + 189}, {"pdf_fill_form", 566 + 1 + 348},
};

// Narrower than the 'c' hint: pdf_merge and pdf_split carry 'c' but are absent here. Membership
// decides whether the CHANGES flag and the show and based_on properties are expected.
const std::set<std::string> CHANGING = {
    "pdf_annotate",        "pdf_edit_pages",        "pdf_watermark",     "pdf_edit_text",       "pdf_fill_form",
    "pdf_reply_comment",   "pdf_ocr",               "pdf_redact",        "pdf_move_text_block", "pdf_layout_text_block",
    "pdf_mark_entities",   "pdf_mark_occurrence",   "pdf_dismiss_entities", "pdf_add_area",     "pdf_update_area",
    "pdf_remove_marks",    "pdf_apply_redaction",   "pdf_anonymize"};
// A subset of CHANGING. These tools are expected to end with the marks note instead of the change
// note, so a name added here must be in CHANGING too.
const std::set<std::string> MARKING = {"pdf_mark_entities", "pdf_mark_occurrence", "pdf_dismiss_entities",
                                       "pdf_add_area",      "pdf_update_area",     "pdf_remove_marks"};
// Shares no name with CHANGING, which is what lets each description end in at most one note. It
// does not follow the 'r' hint: pdf_to_md and pdf_to_docx are 'c', while pdf_find_text is 'r' and
// gets no privacy note.
const std::set<std::string> READING_CONTENT = {"pdf_get_text", "pdf_text_blocks", "pdf_render_page", "pdf_render_pages",
                                               "pdf_to_md",    "pdf_to_docx",     "pdf_get_form",    "pdf_get_comments"};

// Returns the keys in the iteration order of the object. For schema objects the expected lists are
// alphabetical, so a new property belongs at its sorted place in them, not at the end.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// The result refers into the caller's vector, so that vector must outlive it; the tests keep it in
// a local for this reason. A missing name throws and so fails the running test, instead of giving
// back something that must be checked.
const ToolDefinition& by_name(const std::vector<ToolDefinition>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + name);
}

bool ends_with(const std::string& s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

}  // namespace

TEST(McpCatalogue, FortyToolsInOrderWithTitlesAndHints) {
  auto tools = all_tools({});
  // ASSERT rather than EXPECT, because the loop indexes up to 39 and must not run on a shorter
  // vector.
  ASSERT_EQ(tools.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    const auto& t = tools[i];
    const auto& e = CATALOGUE[i];
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.title, e.title);
    EXPECT_EQ(t.annotations.title, t.title);
    // For example pdf_show, marked 's', gives ro false and idem true, while pdf_merge, marked 'c',
    // gives false for both.
    bool ro = e.hints == 'r', idem = e.hints != 'c';
    EXPECT_EQ(t.annotations.readOnlyHint, ro) << t.name;
    EXPECT_FALSE(t.annotations.destructiveHint);
    EXPECT_EQ(t.annotations.idempotentHint, idem) << t.name;
    EXPECT_FALSE(t.annotations.openWorldHint);
    auto j = to_json(t);
    // The nine characters {"name":" show that the name comes first in the serialised text. The
    // loops below then pin the order of the remaining members, which is not alphabetical as it is
    // in the schemas.
    EXPECT_EQ(util::dump_json(j).substr(0, 9), "{\"name\":\"");
    std::vector<std::string> members;
    for (auto it = j.begin(); it != j.end(); ++it) members.push_back(it.key());
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
    // so the commas in the list would otherwise split the macro's arguments.
    EXPECT_EQ(members, (std::vector<std::string>{"name", "title", "description", "inputSchema", "annotations"}));
    std::vector<std::string> ann;
    for (auto it = j["annotations"].begin(); it != j["annotations"].end(); ++it) ann.push_back(it.key());
    EXPECT_EQ(ann, (std::vector<std::string>{"title", "readOnlyHint", "destructiveHint", "idempotentHint",
                                             "openWorldHint"}));
  }
}

// Checks the registry table directly, without going through the assembled definitions, so a wrong
// flag shows up here as well as through its effect on a schema or description.
TEST(McpToolRegistry, FortyUniqueRowsInCatalogueOrder) {
  auto rows = tool_rows();
  ASSERT_EQ(rows.size(), 40u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ToolRow& row = rows[i];
    // insert().second is false when the name was already in the set, which is how a duplicate row
    // is caught.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(row.name, CATALOGUE[i].name);
    EXPECT_EQ(row.title, CATALOGUE[i].title);
    EXPECT_NE(row.entry, nullptr) << row.name;
    // The expected sets hold std::string and use the default ordering, so contains() cannot take a
    // string_view; the name is copied once for the three lookups.
    const std::string name(row.name);
    EXPECT_EQ(row.has(CHANGES), CHANGING.contains(name)) << name;
    EXPECT_EQ(row.has(MARKS), MARKING.contains(name)) << name;
    EXPECT_EQ(row.has(READS_CONTENT), READING_CONTENT.contains(name)) << name;
    // Compares addresses, not contents. The lookup must return the very row that tool_rows()
    // exposes, so neither function may hand out copies of the table.
    EXPECT_EQ(find_tool_row(row.name), &row);
  }
  // Lookup is by exact name: a difference in case or a trailing space gives null, with no folding
  // or trimming.
  EXPECT_EQ(find_tool_row("PDF_INFO"), nullptr);
  EXPECT_EQ(find_tool_row("pdf_info "), nullptr);
}

TEST(McpCatalogue, AssemblyPasses) {
  auto tools = all_tools({});
  for (const auto& t : tools) {
    // The schema is read through a const reference, where operator[] does not insert a missing key
    // and requires it to exist. That is why optional keys such as required are tested with
    // contains() first.
    const Json& s = *t.inputSchema;
    EXPECT_EQ(s["additionalProperties"], false) << t.name;
    EXPECT_EQ(s["type"], "object") << t.name;
    bool changing = CHANGING.contains(t.name);
    EXPECT_EQ(s["properties"].contains("show"), changing) << t.name;
    EXPECT_EQ(s["properties"].contains("based_on"), changing) << t.name;
    // A changing tool may offer output_path but must not demand it. pdf_merge is not in CHANGING,
    // so it can still list output_path as required, as checked after the loop.
    if (s.contains("required") && changing) {
      for (const auto& r : s["required"]) EXPECT_NE(r, "output_path") << t.name;
    }
    // The leading space is part of the check: a pass must separate the note from the tool's own
    // text by one space, which is the "+ 1" in LISTED_BYTES.
    bool marks = ends_with(t.description, std::string(" ") + std::string(MARKS_SHOW_NOTE));
    bool change = ends_with(t.description, std::string(" ") + std::string(CHANGE_SHOW_NOTE));
    bool privacy = ends_with(t.description, std::string(" ") + std::string(PRIVACY_NOTE));
    EXPECT_EQ(marks, MARKING.contains(t.name)) << t.name;
    // Marking tools are also changing tools, so they have to be excluded here; for pdf_add_area
    // the marks note is expected and the change note is not.
    EXPECT_EQ(change, changing && !MARKING.contains(t.name)) << t.name;
    EXPECT_EQ(privacy, READING_CONTENT.contains(t.name)) << t.name;
    EXPECT_LE(int(marks) + int(change) + int(privacy), 1);
    // Only tools with an entry are measured. For pdf_get_form the own text of 428 bytes, one space
    // and the 189-byte note must give 618.
    if (auto it = LISTED_BYTES.find(t.name); it != LISTED_BYTES.end()) {
      EXPECT_EQ(t.description.size(), it->second) << t.name;
    }
  }
  // A braced list of plain strings builds a JSON array, so the order of the required names is
  // compared too, not just their presence.
  EXPECT_EQ((*by_name(tools, "pdf_merge").inputSchema)["required"], (Json{"inputs", "output_path"}));
  EXPECT_EQ((*by_name(tools, "pdf_fill_form").inputSchema)["required"], (Json{"path", "values"}));
  EXPECT_EQ((*by_name(tools, "pdf_mark_entities").inputSchema)["required"], (Json{"path", "action"}));
  EXPECT_EQ((*by_name(tools, "pdf_reply_comment").inputSchema)["required"], (Json{"path", "page", "index", "text"}));
  // show and based_on appear among the tool's own properties at their sorted places, although an
  // assembly pass is what concerns them.
  EXPECT_EQ(keys((*by_name(tools, "pdf_fill_form").inputSchema)["properties"]),
            (std::vector<std::string>{"based_on", "flatten", "output_path", "overwrite", "password", "path", "show",
                                      "values"}));
  EXPECT_EQ(keys((*by_name(tools, "pdf_mark_entities").inputSchema)["properties"]),
            (std::vector<std::string>{"action", "all", "based_on", "ids", "match", "password", "path", "show", "texts",
                                      "types"}));
  auto show = (*by_name(tools, "pdf_annotate").inputSchema)["properties"]["show"];
  // Comparing the dumped text pins the wording, the key order and the number format at once, so
  // any edit to the shared property must be repeated here.
  EXPECT_EQ(util::dump_json(show),
            R"({"default":false,"description":"Make the change in an Zanfo window on a working copy, where the user sees it and can undo it (see pdf_show).","type":"boolean"})");
  auto based_on = (*by_name(tools, "pdf_annotate").inputSchema)["properties"]["based_on"];
  // Here additionalProperties is a schema, not false as at the top level: based_on accepts keys of
  // any name as long as their values are integers.
  EXPECT_EQ(based_on["additionalProperties"], (Json{{"type", "integer"}}));
}

// Sizes are in bytes, not characters. The privacy, change and marks lengths are also summands in
// LISTED_BYTES, so a reworded note needs its new length in both places.
TEST(McpCatalogue, SharedTextLengths) {
  EXPECT_EQ(COORDINATES_NOTE.size(), 242u);
  EXPECT_EQ(OUTPUT_NOTE.size(), 205u);
  EXPECT_EQ(PRIVACY_NOTE.size(), 189u);
  EXPECT_EQ(CHANGE_SHOW_NOTE.size(), 348u);
  EXPECT_EQ(MARKS_SHOW_NOTE.size(), 344u);
  EXPECT_EQ(server::SERVER_INSTRUCTIONS.size(), 1723u);
  EXPECT_EQ(server::MCP_OFF_TEXT.size(), 156u);
  EXPECT_EQ(std::string_view(server::SERVER_DESCRIPTION).size(), 114u);
}

TEST(McpCatalogue, ReadingToolSchemas) {
  auto tools = all_tools({});
  const Json& render = *by_name(tools, "pdf_render_page").inputSchema;
  // The default of 96 applies to the single page; pdf_render_pages shares the property name but
  // defaults to 50, as checked further down.
  EXPECT_EQ(util::dump_json(render["properties"]["dpi"]), R"({"default":96,"maximum":300,"minimum":18,"type":"integer"})");
  EXPECT_EQ(keys(render["properties"]),
            (std::vector<std::string>{"dpi", "output_path", "overwrite", "page", "password", "path"}));
  EXPECT_EQ(render["required"], (Json{"path", "page"}));
  EXPECT_EQ(render["properties"]["page"], (Json{{"description", "Page number, 1-based."}, {"minimum", 1}, {"type", "integer"}}));
  const Json& pages = *by_name(tools, "pdf_render_pages").inputSchema;
  EXPECT_EQ(pages["properties"]["dpi"]["default"], 50);
  EXPECT_TRUE(pages["properties"].contains("output_dir"));
  EXPECT_FALSE(pages["properties"].contains("output_path"));
  EXPECT_EQ(pages["properties"]["overwrite"]["description"],
            "Replace output_path if it already exists. Never applies to the input file.");
  const Json& text = *by_name(tools, "pdf_get_text").inputSchema;
  EXPECT_EQ(keys(text["properties"]), (std::vector<std::string>{"granularity", "pages", "password", "path"}));
  // Object keys come out sorted, but the enum is an array and keeps its given order, so "word"
  // stays ahead of "line".
  EXPECT_EQ(util::dump_json(text["properties"]["granularity"]), R"({"default":"line","enum":["word","line"],"type":"string"})");
  const Json& info = *by_name(tools, "pdf_info").inputSchema;
  EXPECT_EQ(info["properties"]["path"]["description"],
            "Absolute path of the PDF, or \"current\" for the document open in Zanfo (see pdf_current_document).");
  const Json& find = *by_name(tools, "pdf_find_text").inputSchema;
  EXPECT_EQ(find["properties"]["go"]["default"], true);
  // minLength 1 rules out an empty search text in the schema itself.
  EXPECT_EQ(find["properties"]["text"], (Json{{"minLength", 1}, {"type", "string"}}));
  EXPECT_EQ(find["required"], (Json{"path", "text"}));
}

TEST(McpCatalogue, SharedPropertyShapes) {
  auto tools = all_tools({});
  const Json& rect = (*by_name(tools, "pdf_add_area").inputSchema)["properties"]["rect"];
  // The required array keeps the order x, y, w, h, while the property keys on the next line come
  // out sorted as h, w, x, y.
  EXPECT_EQ(util::dump_json(rect["required"]), R"(["x","y","w","h"])");
  EXPECT_EQ(keys(rect["properties"]), (std::vector<std::string>{"h", "w", "x", "y"}));
  // The bound is exclusive, so a width of 0 does not satisfy the schema.
  EXPECT_EQ(util::dump_json(rect["properties"]["w"]), R"({"exclusiveMinimum":0,"type":"number"})");
  EXPECT_EQ(rect["description"].get<std::string>(), "Area to black out. " + std::string(COORDINATES_NOTE));
  EXPECT_EQ(util::dump_json((*by_name(tools, "pdf_remove_marks").inputSchema)["properties"]["ids"]),
            R"({"description":"Ids of the manual choices or areas to remove.","items":{"minLength":1,"type":"string"},"minItems":1,"type":"array"})");
  // A tool without arguments still carries an empty properties object, and it has no required key
  // at all.
  EXPECT_EQ(util::dump_json(*by_name(tools, "pdf_current_document").inputSchema),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(util::dump_json(*by_name(tools, "pdf_entity_types").inputSchema),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_FALSE(by_name(tools, "pdf_entity_model").inputSchema->contains("required"));
  EXPECT_FALSE(by_name(tools, "pdf_duplicate_current").inputSchema->contains("required"));
  auto colour = (*by_name(tools, "pdf_watermark").inputSchema)["properties"]["color"];
  // Exactly six hex digits after the hash: "#808080" matches, a three-digit form such as "#FFF"
  // does not.
  EXPECT_EQ(colour["pattern"], "^#[0-9A-Fa-f]{6}$");
  EXPECT_EQ(colour["default"], "#808080");
  // The alternatives are addressed by position, so inserting or reordering an operation in oneOf
  // shifts the indices 1, 2 and 3 used below. The same holds for index 4 in the annotation list.
  auto edit = (*by_name(tools, "pdf_edit_pages").inputSchema)["properties"]["operations"]["items"]["oneOf"];
  EXPECT_EQ(util::dump_json(edit[1]["properties"]["degrees"]["enum"]), "[90,180,270,-90,-180,-270]");
  EXPECT_EQ(edit[2]["properties"]["op"], (Json{{"const", "move"}}));
  EXPECT_FALSE(edit[3]["properties"].contains("pages"));
  auto shift = (*by_name(tools, "pdf_detect_entities").inputSchema)["properties"]["threshold_shift"];
  // Dumped as text because 0 and 0.0 compare equal as JSON values; only the text shows that the
  // default is written as an integer.
  EXPECT_EQ(util::dump_json(shift["default"]), "0");
  EXPECT_EQ(util::dump_json(shift["minimum"]), "-0.2");
  auto width = (*by_name(tools, "pdf_annotate").inputSchema)["properties"]["annotations"]["items"]["oneOf"][4]
                   ["properties"]["width"];
  EXPECT_EQ(util::dump_json(width), R"({"default":2,"maximum":20,"minimum":0.5,"type":"number"})");
  EXPECT_EQ((*by_name(tools, "pdf_watermark").inputSchema)["properties"]["opacity"],
            Json::parse(R"({"default":0.3,"maximum":1,"minimum":0.05,"type":"number"})"));
}

// Builds the catalogue with and without entity types, checks the one expected difference, removes
// it from both sides and requires the rest to be equal.
TEST(McpCatalogue, EntityTypesChangeOnlyTheTypesItems) {
  auto plain = all_tools({});
  auto typed = all_tools({"PERSON", "IBAN"});
  const std::set<std::string> with_types = {"pdf_anonymize", "pdf_mark_entities", "pdf_dismiss_entities",
                                            "pdf_detect_entities"};
  for (std::size_t i = 0; i < 40; ++i) {
    // Copies, since the items key is erased from them below and the definitions themselves should
    // stay intact.
    Json a = *plain[i].inputSchema, b = *typed[i].inputSchema;
    if (with_types.contains(plain[i].name)) {
      // Without known types any string is accepted; with them the items become an enum in the
      // order passed in, PERSON before IBAN, not sorted.
      EXPECT_EQ(a["properties"]["types"]["items"], (Json{{"type", "string"}})) << plain[i].name;
      EXPECT_EQ(util::dump_json(b["properties"]["types"]["items"]), R"({"enum":["PERSON","IBAN"],"type":"string"})");
      a["properties"]["types"].erase("items");
      b["properties"]["types"].erase("items");
    }
    EXPECT_EQ(a, b) << plain[i].name;
    EXPECT_EQ(plain[i].description, typed[i].description);
  }
}

TEST(McpListing, FilterByOperations) {
  auto names = [](const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  // An absent list means no filtering, while an empty list on the next check means no operation is
  // allowed. Even then three tools remain, because they do not depend on the filter.
  EXPECT_EQ(list_tools(std::nullopt, {}).size(), 40u);
  EXPECT_EQ(names(list_tools(std::vector<std::string>{}, {})),
            (std::vector<std::string>{"pdf_show", "pdf_current_document", "pdf_duplicate_current"}));
  std::vector<std::string> all_but;
  for (const auto& row : server::TOOL_OPERATIONS)
    if (row.operation != "applyRedaction") all_but.emplace_back(row.operation);
  auto listed = names(list_tools(all_but, {}));
  // Dropping one operation costs two tools, 40 - 2 = 38: pdf_apply_redaction, and pdf_anonymize,
  // which cannot be listed without applyRedaction.
  EXPECT_EQ(listed.size(), 38u);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "pdf_apply_redaction"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "pdf_anonymize"), 0);
  // Three allowed operations give four filtered tools, as pdf_anonymize joins them, followed by
  // the three that are always listed, all in catalogue order.
  EXPECT_EQ(names(list_tools(std::vector<std::string>{"detectEntities", "markEntities", "applyRedaction"}, {})),
            (std::vector<std::string>{"pdf_detect_entities", "pdf_mark_entities", "pdf_apply_redaction",
                                      "pdf_anonymize", "pdf_show", "pdf_current_document", "pdf_duplicate_current"}));
  // "gettext" and "exportDocument" yield no tool and cause no failure, and naming "info" twice
  // still lists pdf_info once.
  EXPECT_EQ(names(list_tools(std::vector<std::string>{"gettext", "exportDocument", "info", "info"}, {})),
            (std::vector<std::string>{"pdf_info", "pdf_show", "pdf_current_document", "pdf_duplicate_current"}));
  // With three tools outside the filter, 37 depend on it, so the table is not simply one row per
  // filtered tool.
  EXPECT_EQ(server::TOOL_OPERATIONS.size(), 36u);
}

TEST(McpListing, FindToolIsExact) {
  EXPECT_TRUE(find_tool("pdf_info"));
  EXPECT_FALSE(find_tool("PDF_INFO"));
  EXPECT_FALSE(find_tool("pdf_info "));
  // An empty name is simply not found; it does not act as a wildcard or match the first tool.
  EXPECT_FALSE(find_tool(""));
  EXPECT_TRUE(find_tool("pdf_duplicate_current"));
}

TEST(McpIdentity, TitlesAndRevisions) {
  EXPECT_EQ(server::server_title(0), "Zanfo PDF (locale)");
  EXPECT_EQ(server::server_title(1), "Zanfo PDF (local)");
  EXPECT_EQ(server::server_title(2), "Zanfo PDF (local)");
  EXPECT_EQ(server::server_title(3), "Zanfo PDF (lokal)");
  EXPECT_EQ(server::server_title(4), "Zanfo PDF (local)");
  auto info = server::server_info();
  EXPECT_EQ(info["protocolVersion"], "2026-07-28");
  EXPECT_FALSE(info["serverInfo"].contains("icons"));
  // The sixteen characters checked end just after the comma, so type must come first in the
  // object, with another member following it.
  EXPECT_EQ(util::dump_json(server::mcp_off_error()).substr(0, 16), "{\"type\":\"text\",\"");
  EXPECT_EQ(server::negotiate_revision("2025-03-26"), "2025-03-26");
  // The revision that server_info() reports is not granted in negotiation: it falls back to
  // 2025-11-25, just as the unknown "x" does, while 2025-03-26 is echoed back.
  EXPECT_EQ(server::negotiate_revision("2026-07-28"), "2025-11-25");
  EXPECT_EQ(server::negotiate_revision("x"), "2025-11-25");
}

// Guards against the two ways of building a tool drifting apart: passes applied to the whole
// catalogue must have the same effect on a single tool. Comparing dumps also catches differences
// in member order.
TEST(McpListing, OneToolBuiltAloneEqualsItsCatalogueEntry) {
  for (const auto& t : all_tools({"person"})) {
    auto one = build_tool(t.name, {"person"});
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(one) << t.name;
    EXPECT_EQ(util::dump_json(to_json(*one)), util::dump_json(to_json(t))) << t.name;
  }
  // An unknown name gives an empty result rather than a definition with blank fields.
  EXPECT_FALSE(build_tool("pdf_nope", {}));
}
