/*
 * Turns the JSON results of the entity, search and redaction operations into the text lines of a
 * tool answer. Small readers extract lists, labels and page ranges, the summaries assemble them
 * into sentences, and finish_entity_result joins the lines with the structured content and the
 * change record. The readers are lenient: a missing or mistyped member usually drops its line or
 * counts as nothing instead of failing the call. No state is kept between calls; everything comes
 * from the reply passed in.
 */
#include "mcp/tools/entity_results.h"

#include <fmt/format.h>

#include <algorithm>

#include "mcp/server/args.h"

namespace zanfo::mcp::tools {

using namespace server;

namespace {

using util::find_member;

// A missing member gives an empty string, which callers such as apply_redaction_summary test to
// leave out a whole line.
std::string page_list_of(const Json& obj, std::string_view key) {
  const Json* v = find_member(obj, key);
  return v ? format_page_list(json_page_list(*v)) : std::string();
}

}  // namespace

std::vector<std::string> json_string_list(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = find_member(obj, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The label shrinks with what is known: text "Roma", type "PLACE" and 3 occurrences give "Roma"
// (PLACE, 3); without the type, "Roma" (3). Without a valid count the type is left out too. An
// item with no text is shown as its JSON, so it is still visible.
std::string entry_label(const Json& item) {
  const Json* text = find_member(item, "text");
  if (!text || !text->is_string()) return util::dump_json(item);
  const Json* type = find_member(item, "type");
  auto n = util::non_negative_integer(member_or_null(item, "occurrences"));
  const auto& t = text->get_ref<const std::string&>();
  if (!n) return fmt::format("\"{}\"", t);
  if (type && type->is_string()) return fmt::format("\"{}\" ({}, {})", t, type->get_ref<const std::string&>(), *n);
  return fmt::format("\"{}\" ({})", t, *n);
}

std::vector<std::string> entry_labels(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = find_member(obj, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) out.push_back(entry_label(item));
  return out;
}

// No value means the count is unknown and the caller adds no line; a count of 0 is a real state
// and gets its own sentence.
std::optional<std::string> marked_now_text(const Json& summary) {
  auto entries = util::non_negative_integer(member_or_null(summary, "entries"));
  if (!entries) return std::nullopt;
  if (*entries == 0) return "Nothing is marked for anonymization now.";
  return fmt::format(
      "Marked for anonymization now: {} entries, {} occurrences on pages {}. pdf_apply_redaction makes it permanent.",
      *entries, count_member(summary, "occurrences"), page_list_of(summary, "pages"));
}

std::vector<std::string> mark_entities_summary(const Json& r) {
  std::vector<std::string> lines;
  // Adds a line only for a list with items. The format arrives as a variable, so fmt cannot check
  // it at compile time and fmt::runtime is needed; each string passed must hold exactly one {}.
  auto push = [&](const char* format, const std::vector<std::string>& items) {
    if (!items.empty()) lines.push_back(fmt::format(fmt::runtime(format), join_texts(items, ", ")));
  };
  push("Marked: {}.", entry_labels(r, "marked"));
  push("Unmarked: {}.", entry_labels(r, "unmarked"));
  push("Not entities, found in the document and added as manual choices to anonymize: {}.", entry_labels(r, "added"));
  push("Not found in the document: {}.", json_string_list(r, "notFound"));
  push("Present but not marked, nothing to unmark: {}.", json_string_list(r, "notMarked"));
  push("Unknown ids: {}.", json_string_list(r, "unknownIds"));
  // Tested before the summary line is added, otherwise that line would hide it. Unknown ids or
  // texts not found also count as something to report, so they suppress this sentence.
  if (lines.empty()) lines.push_back("Nothing changed.");
  const Json* summary = find_member(r, "summary");
  if (summary) push_if_some(lines, marked_now_text(*summary));
  return lines;
}

// The entity count is returned next to the text so that entities_summary can sort by number
// without parsing the line.
std::pair<std::string, std::uint64_t> type_count_line(std::string_view type, const Json& counts) {
  auto entities = count_member(counts, "entities");
  return {fmt::format("{}: {} ({} occurrences, {} marked)", type, entities, count_member(counts, "occurrences"),
                      count_member(counts, "marked")),
          entities};
}

std::vector<std::string> entities_summary(const Json& r) {
  if (!flag_member(r, "analyzed"))
    return {"The document has not been analysed yet: run pdf_detect_entities on the whole document (pdf_ocr first on "
            "scanned pages), then call pdf_entities again."};
  std::vector<std::string> lines;
  const Json* entities = find_member(r, "entities");
  // The total is the length of the entity list, not the sum of the counts in "byType".
  std::size_t n = entities && entities->is_array() ? entities->size() : 0;

  std::vector<std::pair<std::string, std::uint64_t>> by_type;
  if (const Json* types = find_member(r, "byType"); types && types->is_object())
    for (auto it = types->begin(); it != types->end(); ++it) by_type.push_back(type_count_line(it.key(), it.value()));
  // Largest count first; equal counts are ordered by text, which starts with the type name. Counts
  // A 2, B 5, C 2 come out as B, A, C, so the order is stable between calls.
  std::sort(by_type.begin(), by_type.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (by_type.empty()) {
    lines.push_back(fmt::format("{} entities in the Entities panel.", n));
  } else {
    std::vector<std::string> texts;
    // Moves the texts out, leaving by_type with unspecified strings; it is not read again.
    for (auto& [text, count] : by_type) texts.push_back(std::move(text));
    lines.push_back(fmt::format("{} entities in the Entities panel, by type: {}.", n, join_texts(texts, "; ")));
  }
  if (const Json* analysis = find_member(r, "analysis"); analysis && analysis->is_string()) {
    const auto& state = analysis->get_ref<const std::string&>();
    // Any state other than these two counts as running, so a new state name would be reported as
    // such and quoted in the line.
    if (state != "done" && state != "idle")
      lines.push_back(fmt::format("The analysis is still running ({}): the list may grow.", state));
  }
  if (const Json* manual = find_member(r, "manual"); manual && manual->is_array() && !manual->empty())
    lines.push_back(fmt::format(
        "{} manual choices (texts added by hand or areas), with their ids in the structured result.", manual->size()));
  if (auto dismissed = count_member(r, "dismissed"); dismissed > 0)
    lines.push_back(fmt::format(
        "{} entries were dismissed from the panel (pdf_dismiss_entities restore brings them back).", dismissed));
  if (const Json* marked = find_member(r, "marked")) push_if_some(lines, marked_now_text(*marked));
  return lines;
}

std::string page_count_text(const Json& item) {
  const Json* page = find_member(item, "page");
  return fmt::format("{} ({})", page ? util::dump_json(*page) : "null", count_member(item, "count"));
}

std::vector<std::string> find_text_summary(const Json& r) {
  std::string text;
  if (const Json* t = find_member(r, "text"); t && t->is_string()) text = t->get<std::string>();
  auto count = util::non_negative_integer(member_or_null(r, "count"));
  // A missing or invalid count is answered like 0, and the page and position lines are then
  // skipped.
  if (!count || *count == 0) return {fmt::format("\"{}\" was not found in the document.", text)};

  std::vector<std::string> pages;
  if (const Json* list = find_member(r, "pages"); list && list->is_array())
    for (const auto& item : *list) pages.push_back(page_count_text(item));
  std::vector<std::string> lines;
  lines.push_back(fmt::format("\"{}\": {} occurrences, by page: {}.", text, *count, join_texts(pages, ", ")));
  if (const Json* current = find_member(r, "current"); current && current->is_object()) {
    auto index = util::non_negative_integer(member_or_null(*current, "index"));
    // The editor's index starts at 0 and the sentence counts from 1: index 0 of 4 matches reads
    // "occurrence 1 of 4". A missing index also reads as 1.
    lines.push_back(fmt::format("The user now sees occurrence {} of {}, on page {}; call pdf_find_text again with the "
                                "same text for the next one.",
                                index ? *index + 1 : 1, *count, count_member(*current, "page")));
  }
  // The flag alone decides whether the line appears. The 200 is fixed text and has to follow the
  // editor's limit if that changes.
  if (flag_member(r, "truncated")) lines.push_back("The structured result lists only the first 200 matches.");
  return lines;
}

namespace {
void signatures_line(std::vector<std::string>& lines, const Json& r) {
  if (flag_member(r, "signaturesInvalidated"))
    lines.push_back("The digital signatures of the document are no longer valid.");
}
}  // namespace

std::vector<std::string> redact_summary(const Json& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} areas redacted on pages {}; the file was reopened and verified.",
                              count_member(r, "areas"), page_list_of(r, "pages")));
  if (auto missing = json_string_list(r, "notFound"); !missing.empty())
    lines.push_back(fmt::format("Not found: {}", join_texts(missing, ", ")));
  signatures_line(lines, r);
  return lines;
}

std::vector<std::string> apply_redaction_summary(const Json& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Anonymized {} entries ({} occurrences) on pages {}; the result was reopened and verified.",
                              count_member(r, "entries"), count_member(r, "occurrences"), page_list_of(r, "pages")));
  // Page images lose their text layer, so these pages are named separately; with no such pages the
  // line is left out.
  if (auto images = page_list_of(r, "imagePages"); !images.empty())
    lines.push_back(fmt::format("Pages {} were redacted as images (their text is gone).", images));
  signatures_line(lines, r);
  return lines;
}

// Last step for an entity tool. Without a change record the result itself is the structured
// content; with one, the result is nested in a live change together with the document's label.
// With structured false, neither the result nor the change record is sent as data, and the lines
// have to say everything.
ToolResult finish_entity_result(const ToolCall& call, const bridge::EditorCallResult& reply,
                                std::vector<std::string> lines, bool structured) {
  // The reply is const, so this copies the result; the copy can then be moved into the answer.
  Json value = structured ? reply.result : Json(nullptr);
  if (!reply.change) return tool_result(lines, std::move(value));
  // Tells the model that pages were edited by the user during the operation, so what it read
  // earlier about them may be out of date.
  if (auto changed = page_list_of(*reply.change, "pagesChangedByUser"); !changed.empty())
    lines.push_back(fmt::format("The user changed pages {} in the meantime.", changed));
  if (!structured) return tool_result(lines, nullptr);
  return tool_result(lines, live_change_structured(document_label(call), std::move(value), *reply.change));
}

}  // namespace zanfo::mcp::tools
