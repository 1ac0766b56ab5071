// Catalogue entries of the tools that act on a window of the desktop program.
#include <fmt/format.h>

#include "mcp/server/args.h"
#include "mcp/server/call.h"
#include "mcp/server/folders.h"
#include "mcp/server/outputs.h"
#include "mcp/server/paths.h"
#include "mcp/tools/families.h"
#include "util/files.h"
#include "util/text.h"

namespace zanfo::mcp::tools {

// Describes and runs the tools that show a PDF's working copy in a desktop window, tell which
// document is open, and save a copy of that document. Showing and duplicating send requests
// straight through server.live_call, which may be unset and is tested first. The report on the
// open document instead names the window in the call and then uses run_editor like other tools.
// Duplicating falls back to the file on disk when the window can't export. Each step that fails
// ends the call with its error text.
ToolContent pdf_show_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["page"] = Json::object({{"description", "Page to show, 1-based."}, {"minimum", 1}, {"type", "integer"}});
  props["path"] = path_property("the PDF (an original or a working copy)");
  return {"Opens a PDF in an Zanfo window so that the user can watch your changes. The first time it creates a "
          "working copy next to the file (\"<name> (Zanfo).pdf\"; the original is never modified) and opens it; "
          "afterwards it brings the window of that copy to the front. Then change the working copy with show: true "
          "(or by passing its path) in pdf_annotate, pdf_edit_pages, pdf_watermark, pdf_edit_text, pdf_fill_form, "
          "pdf_reply_comment, pdf_ocr, pdf_redact, pdf_mark_entities, pdf_apply_redaction and pdf_anonymize: each "
          "change is an undoable step in that window and is saved to the working copy. page scrolls to that page. "
          "Zanfo Veverid opens if it is not running.",
          object_schema(std::move(props), {"path"})};
}

// Takes no arguments: the document is looked up at the time of the call.
ToolContent pdf_current_document_entry(const CatalogueContext&) {
  return {"Tells which document is open in Zanfo (the one the user is looking at): its name and page count, never "
          "its folder. Use it when the user refers to the open, current or \"this\" document, then pass path "
          "\"current\" to the other tools: they work on that document as shown in Zanfo, unsaved changes included, "
          "in its window. Do not search folders for it.",
          object_schema(Json::object())};
}

ToolContent pdf_duplicate_current_entry(const CatalogueContext&) {
  Json props = Json::object();
  // The schema does not restrict the characters. The handler strips a .pdf ending and refuses
  // folder separators.
  props["name"] = Json::object(
      {{"description",
        "File name for the copy, without folder; default: the document's name. A number is added if it exists."},
       {"type", "string"}});
  return {"Saves a copy of the document open in Zanfo, with its unsaved changes, into the Zanfo MCP folder "
          "(Documents\\Zanfo MCP, authorized for reading and writing) and returns its path. The open document is "
          "untouched. Use the copy with tools that make another file (merge, split, convert, compress) or to keep a "
          "snapshot.",
          object_schema(std::move(props))};
}

}  // namespace zanfo::mcp::tools

// ------------------------------------------------------------------ handlers

namespace zanfo::mcp::tools {

namespace {

using namespace server;

// The tools that accept show, in the order the text names them.
constexpr const char* CHANGING_TOOLS_TEXT =
    "pdf_annotate, pdf_edit_pages, pdf_watermark, pdf_edit_text, pdf_fill_form, pdf_reply_comment, pdf_ocr, "
    "pdf_redact, pdf_move_text_block, pdf_layout_text_block, pdf_mark_entities, pdf_mark_occurrence, "
    "pdf_dismiss_entities, pdf_add_area, pdf_update_area, pdf_remove_marks, pdf_apply_redaction, pdf_anonymize";

// Gives pdf_show and pdf_duplicate_current the same wording for errors of the live channel.
std::string live_failure(const EditorError& e) { return error_code_hint(e); }

}  // namespace

ToolOutcome pdf_show(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto text = missing_argument(args, "path");
  if (!text) return std::unexpected(text.error());
  // The folder check comes before working_copy_path, so a path that is refused gets no working
  // copy.
  auto input = check_input_file(call.authorized_folders, *text);
  if (!input) return std::unexpected(input.error());
  // The result has two layers: an error ends the call, while a success may still hold no copy.
  auto copy = working_copy_path(server.working_copies, *input, true);
  if (!copy) return std::unexpected(copy.error());
  // With no copy returned, the input file itself is shown and created is false, so the answer does
  // not speak of an original and a copy.
  WorkingCopy wc = copy->value_or(WorkingCopy{input->path, false});
  std::optional<std::uint64_t> page;
  // A null page counts as absent. page_argument is asked only when a value is there, so leaving
  // the page out can't fail the call, while a bad value does.
  if (const Json* p = util::find_member(args, "page"); p && !p->is_null()) {
    auto n = page_argument(args, "page");
    if (!n) return std::unexpected(n.error());
    page = *n;
  }
  if (!server.live_call)
    return std::unexpected(std::string("The live channel to Zanfo Veverid is not available."));
  // The page stays an empty optional when none was asked for. ctx.cancel is handed on so that the
  // request can be cancelled with the call.
  auto shown = server.live_call(live::ShowRequest{wc.path.string(), page}, {}, ctx.cancel);
  if (!shown) return std::unexpected(live_failure(shown.error()));

  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} is open in an Zanfo window.", path_display(wc.path)));
  // Tied to created: without it the path above may be the input itself, and naming it as the
  // original of a copy would mislead.
  if (wc.created)
    lines.push_back(fmt::format("It is a working copy of {}: the original is never modified.", path_display(input->path)));
  lines.push_back(fmt::format("Change it with show: true, or by passing this path, in {}: every change happens in "
                              "that window, where the user sees it and can undo it, and is saved to this file. "
                              "Reading tools on this path read the document as the window shows it.",
                              CHANGING_TOOLS_TEXT));
  return tool_result(lines, Json{{"created", wc.created}, {"workingCopy", path_display(wc.path)}});
}

ToolOutcome pdf_current_document(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json&) {
  auto doc = current_document(server, ctx);
  if (!doc) return std::unexpected(doc.error());
  // Must be set before run_editor. The request below is an empty object without an input path, so
  // the label in call is what points the operation at the window.
  call.live_window = doc->label;
  call.document_name = doc->name;
  auto reply = run_editor(server, call, ctx, "info", Json::object());
  if (!reply) return std::unexpected(reply.error());
  const Json& r = reply->result;
  std::uint64_t pages = count_member(r, "pageCount");
  std::uint64_t scanned = 0;
  // Counts the pages whose kind is "scanned"; kinds text, scanned, scanned give 2. A missing list
  // leaves 0, and entries that are not objects are skipped before their kind is read.
  if (const Json* list = util::find_member(r, "pages"); list && list->is_array())
    for (const auto& p : *list)
      if (p.is_object() && p.value("kind", Json()) == Json("scanned")) ++scanned;

  std::vector<std::string> lines;
  // The scanned part is left out at zero: 12 pages with 2 scanned give "12 pages, 2 scanned
  // (pdf_ocr reads them)", with none just "12 pages".
  lines.push_back(fmt::format("The document open in Zanfo is \"{}\": {} pages{}.", doc->name, pages,
                              scanned > 0 ? fmt::format(", {} scanned (pdf_ocr reads them)", scanned) : ""));
  lines.push_back(
      "Work on it with path \"current\" (reading, annotating, editing, redacting, detecting entities): it is the "
      "document as the user sees it, unsaved changes included, and every change happens in that window where the "
      "user can undo it. Do not look for this document in folders. For tools that make another file (merge, split, "
      "convert, compress) call pdf_duplicate_current first.");
  // Without a path there is no file for other tools to open, so the caller is sent to duplication.
  if (!doc->path) lines.push_back("It is not a file on disk (Zanfo archive or unsaved): duplicate it to get a file.");
  // Tells whether a file exists but not where: the path stays out of the answer, in keeping with
  // the tool's promise never to give the folder.
  return tool_result(lines, Json{{"name", doc->name}, {"onDisk", doc->path.has_value()}, {"pageCount", pages}});
}

ToolOutcome pdf_duplicate_current(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto doc = current_document(server, ctx);
  if (!doc) return std::unexpected(doc.error());
  // The folder has to exist before a free name is looked for in it and before the authorized
  // folders are read.
  auto folder = ensure_documents_mcp_folder();
  if (!folder) return std::unexpected(folder.error());
  // Read into the call after the folder is ensured and before check_output_path, which takes the
  // call and would otherwise judge the target by an earlier list.
  call.authorized_folders = authorized_folders(server, ctx);

  std::string base;
  // White space goes first, because a space after the ending would hide it: " Report.pdf " becomes
  // "Report". The ending is dropped since the target path is built as a PDF name from the bare
  // base.
  if (auto name = string_argument(args, "name")) base = trim_trailing(util::trim_white_space(*name), ".pdf");
  // Covers a name that is missing, blank or nothing but ".pdf"; the stem of the document's name is
  // used then.
  if (base.empty()) base = file_stem(fs::path(doc->name));
  // Tested after the fallback, so it applies to a name from either source. A slash, backslash or
  // colon could lead the target out of the folder.
  if (base.find_first_of("/\\:") != std::string::npos)
    return std::unexpected(std::string("name must be a file name, without folders."));
  UniquePdfState unique{*folder, base, 1};
  fs::path target = unique_pdf_path(unique);
  // The target is checked before the export, so a refused place costs no export.
  auto output = check_output_path(call, path_display(target), false);
  if (!output) return std::unexpected(output.error());

  if (!server.live_call)
    return std::unexpected(std::string("The live channel to Zanfo Veverid is not available."));
  auto exported = server.live_call(live::ExportRequest{doc->label}, {}, ctx.cancel);
  std::string bytes;
  bool saved_file = false;
  if (exported) {
    // A successful reply without a "pdf" output is still a failure, since there is nothing to
    // write.
    auto it = exported->outputs.find("pdf");
    if (it == exported->outputs.end()) return std::unexpected(std::string("The editor returned no file."));
    bytes = std::move(it->second);
  } else if (exported.error().code == codes::UNSUPPORTED && doc->path) {
    // Reached only when the editor answers UNSUPPORTED and the document has a file. That file
    // lacks changes not yet saved, so the flag set below makes the answer say so.
    auto read = read_document_result(util::read_file(*doc->path));
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
    saved_file = true;
  } else {
    // Other errors end here, and so does UNSUPPORTED for a document without a file, because there
    // is nothing to fall back to.
    return std::unexpected(live_failure(exported.error()));
  }
  // Writing waits until the bytes are complete, so a failed export or read returns before this
  // step creates a file.
  auto created = created_file_text(*output, bytes);
  if (!created) return std::unexpected(created.error());

  std::vector<std::string> lines{*created};
  // The two sources need different promises: only an export shows the document as it is in the
  // window.
  if (saved_file)
    lines.push_back(fmt::format("It is a copy of the saved file of \"{}\": the window's editor cannot export, so "
                                "changes not yet saved in Zanfo are not in the copy. Use this path in the other tools.",
                                doc->name));
  else
    lines.push_back(fmt::format("It is a copy of \"{}\" as shown in Zanfo; the open document is untouched. Use this "
                                "path in the other tools.",
                                doc->name));
  return tool_result(lines, Json{{"name", doc->name}, {"path", path_display(output->path)}});
}

}  // namespace zanfo::mcp::tools
