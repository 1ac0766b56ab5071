// The tools that review what will be anonymized, and the text search:
// catalogue entries and handlers.
#include <fmt/format.h>

#include "mcp/server/args.h"
#include "mcp/server/call.h"
#include "mcp/tools/entity_results.h"
#include "mcp/tools/families.h"
#include "util/text.h"

namespace zanfo::mcp::tools {

namespace {
// Builds the catalogue entries of the marking tools and turns their calls, and those of the text
// search, into editor operations. Each handler resolves the path first, then reads its other
// arguments, and returns an error text before the editor operation starts if one it checks is
// unusable. What remains is packed into a JSON object, where a choice that was not given is sent
// as null. marking_call runs the operation and builds the answer from lines that the handler's
// function or lambda draws from the reply. The handlers keep no state of their own between calls.
Json page_property() { return Json::object({{"minimum", 1}, {"type", "integer"}}); }
// Passing nullopt leaves the description key out of the schema instead of writing a null there.
// The allowed values come from the context's entity type list, so both tools that take types offer
// the same ones.
Json types_property(const CatalogueContext& ctx, std::optional<const char*> description) {
  Json p = Json::object({{"items", enum_property(ctx.entity_types)}, {"minItems", 1}, {"type", "array"}});
  if (description) p["description"] = *description;
  return p;
}
}  // namespace

// Only path and action are required, because types, texts, ids and all are alternatives that may
// also be combined. That at least one of them is given is checked by the handler, not by this
// schema.
ToolContent pdf_mark_entities_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["action"] = two_choice_property("mark", "unmark", "mark: anonymize; unmark: do not anonymize.");
  props["all"] = Json::object(
      {{"default", false}, {"description", "Every entry of the panel and every manual choice."}, {"type", "boolean"}});
  props["ids"] = string_array_property("Ids of manual choices or areas, from pdf_entities (manual).");
  // A default in a JSON schema is only a note to the caller and fills nothing in. The handler
  // applies "auto" itself, so the two places must be changed together.
  props["match"] = Json::object({{"default", "auto"},
                                 {"description", "How a text that is not an entity is searched."},
                                 {"enum", Json::array({"auto", "whole", "partial"})},
                                 {"type", "string"}});
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["texts"] = string_array_property(
      "Texts as written in the document (\"Tilda Norvik\"); case and accents do not matter.");
  props["types"] = types_property(ctx, "Entity types (see pdf_entity_types or the types in pdf_entities).");
  return {"Marks (action mark) or unmarks (action unmark) entities for anonymization, like the checkboxes of the "
          "Entities panel; nothing leaves the PDF until pdf_apply_redaction. Choose them with types (every entry of "
          "those types: [\"PERSON\"] for \"anonymize all the people\"), texts (every entry with that text, whatever "
          "its type, and the manual choices with it; with mark, a text that is not an entity is searched in the "
          "document and added as a manual choice, otherwise it is reported in notFound), ids (manual choices and "
          "areas, from pdf_entities) or all. match says how a new text is searched: auto (whole words when the text "
          "exists as a word, otherwise inside words), whole or partial. The answer says what was marked, unmarked, "
          "added or not found, and what is marked now.",
          object_schema(std::move(props), {"path", "action"})};
}

// The rect is what singles out one occurrence, so page and rect are both required here, while the
// tool for whole entries takes no position at all.
ToolContent pdf_mark_occurrence_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["action"] = two_choice_property("mark", "unmark", "mark: anonymize this occurrence; unmark: keep it.");
  props["page"] = page_property();
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["rect"] = rect_property("Box of the occurrence");
  return {fmt::format("Marks or unmarks a single occurrence of an entity (\"anonymize only this one\", \"not this "
                      "one\"): the occurrence whose characters lie inside rect, taken from pdf_entities with "
                      "with_occurrences. {}",
                      COORDINATES_NOTE),
          object_schema(std::move(props), {"path", "page", "rect", "action"})};
}

// A restore needs neither types nor texts, so the schema can't require them. The handler asks for
// one of them only when the action is "dismiss".
ToolContent pdf_dismiss_entities_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["action"] = two_choice_property(
      "dismiss", "restore",
      "dismiss: remove the entries given by types or texts; restore: bring back all dismissed entries.");
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["texts"] = string_array_property("Texts of the entries to dismiss.");
  props["types"] = types_property(ctx, std::nullopt);
  return {"Removes entries from the Entities panel (action dismiss, by types or texts: false positives the user does "
          "not want to see or anonymize), or puts back every dismissed entry (action restore). Dismissed entries are "
          "not anonymized.",
          object_schema(std::move(props), {"path", "action"})};
}

ToolContent pdf_add_area_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["page"] = page_property();
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["rect"] = rect_property("Area to black out");
  return {fmt::format("Adds a hand-drawn area to anonymize, as a manual choice with an id: for photos, signatures, "
                      "handwriting, stamps or anything the rules cannot find. Change it with pdf_update_area, remove "
                      "it with pdf_remove_marks. {}",
                      COORDINATES_NOTE),
          object_schema(std::move(props), {"path", "page", "rect"})};
}

// There is no page property: the id alone names the area, and the handler reads the page for its
// answer from the editor's reply.
ToolContent pdf_update_area_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["id"] = Json::object({{"minLength", 1}, {"type", "string"}});
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["rect"] = rect_property("New box of the area");
  return {fmt::format("Changes the box of an area added with pdf_add_area (id from its answer or from pdf_entities, "
                      "manual). {}",
                      COORDINATES_NOTE),
          object_schema(std::move(props), {"path", "id", "rect"})};
}

ToolContent pdf_remove_marks_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["ids"] = string_array_property("Ids of the manual choices or areas to remove.");
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  return {"Removes manual choices (texts added by hand) and areas by id, from pdf_entities (manual). Entries of the "
          "analysis are not removed: unmark them with pdf_mark_entities or hide them with pdf_dismiss_entities.",
          object_schema(std::move(props), {"path", "ids"})};
}

// ---- handlers ----

using namespace server;

namespace {

// The member when it is an array with at least one item, else null.
Json array_or_null(const Json& args, std::string_view key) {
  // A missing member, a value of another kind and an empty array all give null, so callers have a
  // single test for "not given". For example, types: [] and types: "PERSON" both count as no
  // types. The items themselves are not checked here. The array is copied, which leaves args
  // untouched and lets the caller move the result into the request.
  const Json* v = util::find_member(args, key);
  return v && v->is_array() && !v->empty() ? *v : Json(nullptr);
}

// Unlike array_or_null this does not look at the kind of value. It carries rect, so when
// clone_optional_value yields nothing the handler goes on and the editor receives null.
Json copy_or_null(const Json& args, std::string_view key) { return clone_optional_value(args, key).value_or(nullptr); }

// Runs the operation and answers with the lines the result gives, the
// editor's result as structured content.
template <typename Lines>
ToolOutcome marking_call(McpServer& server, ToolCall& call, const RequestContext& ctx, std::string_view operation,
                         Json a, Lines lines_of) {
  // The request object is moved into the operation, so a handler can't use it after this call.
  auto reply = run_editor(server, call, ctx, operation, std::move(a));
  // On failure the lines function is not called, so the lambdas may assume that they read the
  // result of a completed operation.
  if (!reply) return std::unexpected(reply.error());
  // The lines are built here, before the handler returns. This is why the handlers' lambdas may
  // capture locals such as page and restore by reference; storing one for later would leave those
  // references dangling.
  return finish_entity_result(call, *reply, lines_of(reply->result), true);
}

// Adds nothing when the reply has no summary or marked_now_text gives no line. Callers place it
// last, so the line on the current marks closes the answer.
void push_summary(std::vector<std::string>& lines, const Json& r) {
  if (const Json* s = util::find_member(r, "summary")) push_if_some(lines, marked_now_text(*s));
}

// An id that is missing or not a string becomes "?", so a numeric id 7 is shown as "?" too. The
// operation has already succeeded by then, and the answer is still given.
std::string id_text(const Json& r) {
  const Json* id = util::find_member(r, "id");
  return id && id->is_string() ? id->get<std::string>() : "?";
}

}  // namespace

// The selectors are not exclusive: types, texts, ids and all go to the editor together, and
// combining them is left to the operation.
ToolOutcome pdf_mark_entities(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  // The value is passed on as given; this handler does not compare it with "mark" or "unmark".
  auto action = missing_argument(args, "action");
  if (!action) return std::unexpected(action.error());
  Json types = array_or_null(args, "types"), texts = array_or_null(args, "texts"), ids = array_or_null(args, "ids");
  bool all = flag_argument(args, "all");
  // This runs after array_or_null, so empty lists count as no choice: action "mark" with texts: []
  // and no all flag is refused here. Without the test a request with three nulls and all false
  // would go to the editor.
  if (types.is_null() && texts.is_null() && ids.is_null() && !all)
    return std::unexpected(std::string("Pass types, texts, ids or all: true."));
  Json a = Json::object();
  a["action"] = *action;
  a["all"] = all;
  a["ids"] = std::move(ids);
  a["input"] = *input;
  // Supplies the default that the schema only announces, so the editor gets a match value even
  // when the caller left it out.
  a["match"] = string_argument(args, "match").value_or("auto");
  a["password"] = password_argument(args);
  a["texts"] = std::move(texts);
  a["types"] = std::move(types);
  return marking_call(server, call, ctx, "markEntities", std::move(a), mark_entities_summary);
}

// The page and rect given by the caller identify the occurrence; its text and type are known only
// from the reply and serve the wording of the answer.
ToolOutcome pdf_mark_occurrence(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto page = page_argument(args, "page");
  if (!page) return std::unexpected(page.error());
  // The rect is not validated here. The page and the action are, and either of them ends the call
  // with an error when missing.
  Json rect = copy_or_null(args, "rect");
  auto action = missing_argument(args, "action");
  if (!action) return std::unexpected(action.error());
  Json a = Json::object();
  a["action"] = *action;
  a["input"] = *input;
  a["page"] = *page;
  a["password"] = password_argument(args);
  a["rect"] = std::move(rect);
  return marking_call(server, call, ctx, "markOccurrence", std::move(a), [&](const Json& r) {
    // The wording depends on what the reply names. For page 3, text "Tilda Norvik" with type
    // PERSON gives "Tilda Norvik" (PERSON) on page 3, the text alone drops the parentheses, and
    // without a text the result is "the occurrence on page 3", even if a type is present.
    auto text = string_argument(r, "text");
    auto type = string_argument(r, "type");
    std::string what = !text  ? fmt::format("the occurrence on page {}", *page)
                       : type ? fmt::format("\"{}\" ({}) on page {}", *text, *type, *page)
                              : fmt::format("\"{}\" on page {}", *text, *page);
    std::vector<std::string> lines;
    // The sentence follows the action in the reply, not the one requested. An absent action
    // compares unequal to "unmark", so it takes the other branch.
    if (string_argument(r, "action") == "unmark")
      lines.push_back(fmt::format("Unmarked {}: it will not be anonymized.", what));
    else
      lines.push_back(fmt::format("Marked {} only.", what));
    push_summary(lines, r);
    return lines;
  });
}

// One operation serves both directions, and the two answers read different members of the reply:
// restored for one, dismissed and notFound for the other.
ToolOutcome pdf_dismiss_entities(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto action = missing_argument(args, "action");
  if (!action) return std::unexpected(action.error());
  Json types = array_or_null(args, "types"), texts = array_or_null(args, "texts");
  // Tested only for "dismiss", since a restore brings back all dismissed entries. Types or texts
  // passed along with a restore are still sent on.
  if (*action == "dismiss" && types.is_null() && texts.is_null())
    return std::unexpected(std::string("Pass types or texts to dismiss."));
  Json a = Json::object();
  a["action"] = *action;
  a["input"] = *input;
  a["password"] = password_argument(args);
  a["texts"] = std::move(texts);
  a["types"] = std::move(types);
  // Taken from the request, since the answer's form depends on what was asked and the lambda does
  // not look for an action in the reply.
  bool restore = *action == "restore";
  return marking_call(server, call, ctx, "dismissEntities", std::move(a), [&](const Json& r) {
    std::vector<std::string> lines;
    // Returns early so that the missing dismissed list of a restore isn't read as "Nothing to
    // dismiss."
    if (restore) {
      lines.push_back(fmt::format("{} dismissed entries are back in the panel, which now has {} entries.",
                                  count_member(r, "restored"), count_member(r, "entities")));
      return lines;
    }
    auto dismissed = entry_labels(r, "dismissed");
    // An empty list is an ordinary answer, not an error: the operation ran but matched no entry.
    if (dismissed.empty())
      lines.push_back("Nothing to dismiss.");
    else
      lines.push_back(fmt::format("Dismissed from the panel: {}. {} entries remain.", join_texts(dismissed, ", "),
                                  count_member(r, "entities")));
    // Independent of the branch above, so both lines can appear: if the text "Tilda" is the only
    // one sought and is reported in notFound, the answer is "Nothing to dismiss." followed by "Not
    // in the panel: Tilda."
    if (auto missing = json_string_list(r, "notFound"); !missing.empty())
      lines.push_back(fmt::format("Not in the panel: {}.", join_texts(missing, ", ")));
    return lines;
  });
}

// The page must be valid before the request is built, while the rect goes to the editor as given,
// or as null.
ToolOutcome pdf_add_area(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto page = page_argument(args, "page");
  if (!page) return std::unexpected(page.error());
  Json a = Json::object();
  a["input"] = *input;
  a["page"] = *page;
  a["password"] = password_argument(args);
  a["rect"] = copy_or_null(args, "rect");
  return marking_call(server, call, ctx, "addArea", std::move(a), [&](const Json& r) {
    std::vector<std::string> lines;
    // The page is the one requested, but the id comes from the reply. The caller needs that id to
    // change or remove the area later, so it belongs in the text.
    lines.push_back(fmt::format(
        "Area added on page {}, id \"{}\" (pdf_update_area moves it, pdf_remove_marks removes it).", *page, id_text(r)));
    push_summary(lines, r);
    return lines;
  });
}

ToolOutcome pdf_update_area(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto id = missing_argument(args, "id");
  if (!id) return std::unexpected(id.error());
  Json a = Json::object();
  a["id"] = *id;
  a["input"] = *input;
  a["password"] = password_argument(args);
  a["rect"] = copy_or_null(args, "rect");
  return marking_call(server, call, ctx, "updateArea", std::move(a), [](const Json& r) {
    // Both page and rect are read from the reply, so the line tells the box the editor reports,
    // which need not be the literal rect of the request. The id is the reply's as well and shows
    // as "?" if it is absent there.
    return std::vector<std::string>{fmt::format("Area \"{}\" on page {} now covers {}.", id_text(r),
                                                compact_member(r, "page"), compact_member(r, "rect"))};
  });
}

ToolOutcome pdf_remove_marks(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  Json ids = array_or_null(args, "ids");
  // An empty list, or a single string in place of a list, is null by now and is refused, so the
  // editor is not asked to remove nothing.
  if (ids.is_null()) return std::unexpected(std::string("Pass the ids to remove."));
  Json a = Json::object();
  a["ids"] = std::move(ids);
  a["input"] = *input;
  a["password"] = password_argument(args);
  return marking_call(server, call, ctx, "removeMarks", std::move(a), [](const Json& r) {
    std::vector<std::string> lines;
    // Removal can be partial: for ids a and b, a reply with removed [a] and unknownIds [b] gives
    // "Removed: a." and then "Unknown ids: b." Unknown ids do not turn the call into a failure.
    auto removed = json_string_list(r, "removed");
    lines.push_back(removed.empty() ? std::string("Nothing removed.")
                                    : fmt::format("Removed: {}.", join_texts(removed, ", ")));
    if (auto unknown = json_string_list(r, "unknownIds"); !unknown.empty())
      lines.push_back(fmt::format("Unknown ids: {}.", join_texts(unknown, ", ")));
    push_summary(lines, r);
    return lines;
  });
}

// The text search answers like the marking tools; its entry is with the
// reading tools.
ToolOutcome pdf_find_text(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto text = missing_argument(args, "text");
  if (!text) return std::unexpected(text.error());
  Json go = Json(true);
  // Only a literal false switches this off. A missing value, null, 0 or the string "false" leaves
  // it true, so flag_argument is not used as it is for the two flags below.
  if (const Json* v = util::find_member(args, "go"); v && v->is_boolean() && !v->get<bool>()) go = false;
  Json a = Json::object();
  a["go"] = std::move(go);
  a["input"] = *input;
  a["matchCase"] = flag_argument(args, "match_case");
  a["password"] = password_argument(args);
  // Only the ends are trimmed: "  Tilda Norvik " is searched as "Tilda Norvik" with the inner
  // space kept. Spaces copied along with a text would otherwise become part of what is sought.
  a["text"] = std::string(util::trim_white_space(*text));
  a["wholeWord"] = flag_argument(args, "whole_word");
  return marking_call(server, call, ctx, "findText", std::move(a), find_text_summary);
}

}  // namespace zanfo::mcp::tools
