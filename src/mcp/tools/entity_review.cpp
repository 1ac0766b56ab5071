// Catalogue entries of the tools that review what will be anonymized.
#include <fmt/format.h>

#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

namespace {
Json page_property() { return Json::object({{"minimum", 1}, {"type", "integer"}}); }
Json types_property(const CatalogueContext& ctx, std::optional<const char*> description) {
  Json p = Json::object({{"items", enum_property(ctx.entity_types)}, {"minItems", 1}, {"type", "array"}});
  if (description) p["description"] = *description;
  return p;
}
}  // namespace

ToolContent pdf_mark_entities_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["action"] = two_choice_property("mark", "unmark", "mark: anonymize; unmark: do not anonymize.");
  props["all"] = Json::object(
      {{"default", false}, {"description", "Every entry of the panel and every manual choice."}, {"type", "boolean"}});
  props["ids"] = string_array_property("Ids of manual choices or areas, from pdf_entities (manual).");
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

}  // namespace zanfo::mcp::tools
