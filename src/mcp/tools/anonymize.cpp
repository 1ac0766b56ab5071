/*
 * Runs the one-step anonymization of a PDF as a chain of editor calls made through run_editor:
 * info, ocr when pages are scanned, detectEntities, markEntities and applyRedaction. A failed step
 * returns its error at once, and the notes gathered so far are dropped with it. The steps share
 * the request, whose input is switched to the OCR copy when one is written, and a list of notes
 * that becomes the text of the answer. The OCR copy is held by OcrWorkingFile, which the caller
 * owns and whose destructor deletes the file.
 */
#include "mcp/tools/anonymize.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "mcp/server/args.h"
#include "mcp/server/call.h"
#include "mcp/server/paths.h"
#include "mcp/tools/entity_results.h"
#include "platform/system.h"
#include "util/files.h"

namespace zanfo::mcp::tools {

using namespace server;

namespace {

ErrorText ocr_keep_error(const std::string& why) { return fmt::format("Cannot keep the OCR result: {}", why); }

// Per process, so that two calls at once never pick one name.
std::atomic<std::uint64_t> next_ocr_number{1};

}  // namespace

// The path is set only after this object has created the file, so the destructor does not touch a
// file it did not make.
OcrWorkingFile::~OcrWorkingFile() {
  if (path_) remove_file_quiet(*path_);
}

// Replaces a file kept earlier: the old one is deleted and forgotten first, so a failure here does
// not bring it back. The holder still owns the new file, and the returned path is good only until
// the next keep or the destructor.
Outcome<fs::path> OcrWorkingFile::keep(std::string_view bytes) {
  if (path_) {
    remove_file_quiet(*path_);
    path_.reset();
  }
  auto folder = platform::private_temp_dir();
  if (!folder) return std::unexpected(ocr_keep_error(folder.error()));
  // A name can already be taken, for instance by a file left from an earlier process with the same
  // pid. Each try draws a new number, and an error other than EEXIST ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path file = *folder / fmt::format("zanfo-mcp-ocr-{}-{}.pdf", ::getpid(), next_ocr_number++);
    // O_EXCL makes open fail if anything exists under that name, a symbolic link included, so the
    // bytes go only into a file created here.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(ocr_keep_error(util::os_error_text(errno)));
    }
    // Recorded before writing, so that a file left partial by a failed write is still deleted by
    // the destructor or the next keep.
    path_ = file;
    bool ok = util::write_all(fd, bytes);
    // Saved before close, which may overwrite errno. A close error counts only if the write
    // succeeded, so the first failure is the one reported.
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return std::unexpected(ocr_keep_error(util::os_error_text(err)));
    return file;
  }
  return std::unexpected(ocr_keep_error(util::os_error_text(EEXIST)));
}

namespace {

using util::find_member;

// A missing or non-array page list gives 0, which makes the pipeline go on without OCR.
std::size_t scanned_pages(const Json& info) {
  const Json* pages = find_member(info, "pages");
  if (!pages || !pages->is_array()) return 0;
  return std::count_if(pages->begin(), pages->end(), [](const Json& p) {
    auto kind = util::get_string(p, "kind");
    return kind == "scanned" || kind == "mixed";
  });
}

// "{type} {n} ({m} occurrences)" per type, most entities first, ties by name.
std::vector<std::string> type_groups(const Json& detection) {
  struct Group {
    std::uint64_t items = 0;
    std::uint64_t occurrences = 0;
  };
  std::map<std::string, Group> groups;
  if (const Json* entities = find_member(detection, "entities"); entities && entities->is_array())
    for (const auto& e : *entities) {
      const Json* type = find_member(e, "type");
      // An entity without a string type is still counted, under "?", so that it shows in the
      // listing.
      auto& g = groups[type && type->is_string() ? type->get<std::string>() : std::string("?")];
      ++g.items;
      if (const Json* occ = find_member(e, "occurrences"); occ && occ->is_array()) g.occurrences += occ->size();
    }
  std::vector<std::pair<std::string, Group>> sorted(groups.begin(), groups.end());
  // The map already yields names in order, so a stable sort on the count alone keeps ties by name:
  // DATE 1, EMAIL 3 and IBAN 3 come out as EMAIL, IBAN, DATE.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.items > b.second.items; });
  std::vector<std::string> out;
  for (const auto& [type, g] : sorted) out.push_back(fmt::format("{} {} ({} occurrences)", type, g.items, g.occurrences));
  return out;
}

// Sorted first because unique removes only neighbouring duplicates. Entities without a string type
// are skipped here although type_groups lists them, so entities can be found and still give no
// type to mark.
std::vector<std::string> types_to_mark(const Json& detection) {
  std::vector<std::string> types;
  if (const Json* entities = find_member(detection, "entities"); entities && entities->is_array())
    for (const auto& e : *entities)
      if (const Json* type = find_member(e, "type"); type && type->is_string()) types.push_back(type->get<std::string>());
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

}  // namespace

// The request is taken by value because its input may be redirected to the OCR copy. The holder of
// that copy comes from the caller, so the file is still there when this function returns.
ToolOutcome anonymize_pipeline(McpServer& server, ToolCall& call, const RequestContext& ctx, AnonymizeRequest req,
                               OcrWorkingFile& ocr_file) {
  const Json& args = req.args;
  std::vector<std::string> notes;
  // Reads req by reference at each call, so once req.input becomes "ocr" the later steps get the
  // OCR copy without further changes.
  auto base = [&]() {
    Json a = Json::object();
    a["input"] = req.input;
    a["password"] = req.password;
    return a;
  };

  // Scan check and OCR.
  const Json* ocr_flag = find_member(args, "ocr");
  // Only a literal false skips the scan check; an absent, null or non-boolean value leaves it on.
  if (!(ocr_flag && ocr_flag->is_boolean() && !ocr_flag->get<bool>())) {
    auto info = run_editor(server, call, ctx, "info", base());
    if (!info) return std::unexpected(info.error());
    if (scanned_pages(info->result) > 0) {
      Json a = base();
      a["language"] = req.language;
      a["pages"] = nullptr;
      auto ocr = run_editor(server, call, ctx, "ocr", std::move(a));
      if (!ocr) return std::unexpected(ocr.error());
      const Json* pages = find_member(ocr->result, "pages");
      notes.push_back(fmt::format("OCR done on {} scanned pages.", pages && pages->is_array() ? pages->size() : 0));
      // A notice in the reply takes the place of the low-confidence note; the two are not given
      // together.
      if (auto notice = notice_text(ocr->result))
        notes.push_back(std::move(*notice));
      else if (pages)
        push_if_some(notes, low_confidence_note(*pages));
      // A desktop window's document now carries the text itself: no file.
      if (!ocr->change) {
        auto pdf = no_output_error(ocr->outputs, "pdf");
        if (!pdf) return std::unexpected(pdf.error());
        auto kept = ocr_file.keep(*pdf);
        if (!kept) return std::unexpected(kept.error());
        // Our own file in the private temporary folder, read through its descriptor like any input.
        auto file = std::make_shared<util::Fd>(::open(kept->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!*file)
          return std::unexpected(fmt::format("Cannot read the OCR copy \"{}\": {}", server::path_display(*kept),
                                             util::os_error_text(errno)));
        // Later steps name their input by key, so the path and the open descriptor are registered
        // under "ocr" before that key becomes the input.
        call.input_files["ocr"] = InputFile{*kept, std::move(file), nullptr};
        req.input = "ocr";
      }
    }
  }

  // Detection.
  Json d = base();
  d["pages"] = nullptr;
  d["thresholdShift"] = 0;
  d["types"] = clone_optional_value(args, "types").value_or(nullptr);
  d["useModel"] = flag_argument(args, "use_model");
  auto detection = run_editor(server, call, ctx, "detectEntities", std::move(d));
  if (!detection) return std::unexpected(detection.error());
  const Json& found_answer = detection->result;
  std::uint64_t found = count_member(found_answer, "count");
  // The total comes from the reply's own count, the breakdown from its entity list: "3 entities
  // found: EMAIL 2 (5 occurrences), IBAN 1 (1 occurrences)."
  if (found != 0)
    notes.push_back(fmt::format("{} entities found: {}.", found, join_texts(type_groups(found_answer), ", ")));
  else
    notes.push_back(fmt::format("No sensitive data found{}.", flag_member(found_answer, "model")
                                                                  ? " with the rules and the local AI model"
                                                                  : " with the rules (use_model: true adds names and "
                                                                    "free text)"));
  if (const Json* empty = find_member(found_answer, "emptyPages"))
    if (auto pages = json_page_list(*empty); !pages.empty())
      notes.push_back(fmt::format("Pages {} have no text and were not analysed.", format_page_list(pages)));

  // Marking.
  Json summary = nullptr;
  // Marks by "types" or by "texts", depending on the key. Each call overwrites the shared summary,
  // so the decision below rests on the last one made.
  auto mark = [&](const char* key, const std::vector<std::string>& items) -> Outcome<Json> {
    Json a = base();
    a["action"] = "mark";
    a[key] = items;
    auto r = run_editor(server, call, ctx, "markEntities", std::move(a));
    if (!r) return std::unexpected(r.error());
    const Json* s = find_member(r->result, "summary");
    // Copied before the result is moved out, since s points into that result.
    summary = s ? *s : Json(nullptr);
    return std::move(r->result);
  };
  if (auto types = types_to_mark(found_answer); !types.empty())
    if (auto r = mark("types", types); !r) return std::unexpected(r.error());
  if (auto texts = json_string_list(args, "texts"); !texts.empty()) {
    auto r = mark("texts", texts);
    if (!r) return std::unexpected(r.error());
    if (auto added = entry_labels(*r, "added"); !added.empty())
      notes.push_back(fmt::format("Added as manual choices: {}.", join_texts(added, ", ")));
    if (auto missing = json_string_list(*r, "notFound"); !missing.empty())
      notes.push_back(fmt::format("Not found in the document: {}.", join_texts(missing, ", ")));
  }

  // Decision.
  const Json* entries = find_member(summary, "entries");
  // Without a positive integer entry count the pipeline stops here, before applyRedaction, and
  // answers with a normal result saying that nothing was produced, not with an error.
  bool marked = entries && entries->is_number_integer() && count_member(summary, "entries") > 0;
  if (!marked) {
    notes.push_back("Nothing to anonymize: no file was produced and the document is unchanged.");
    return tool_result(notes, Json{{"anonymized", false}, {"found", found}});
  }

  // Redaction.
  auto redaction = run_editor(server, call, ctx, "applyRedaction", base());
  if (!redaction) return std::unexpected(redaction.error());
  auto lines = notes;
  auto summary_lines = apply_redaction_summary(redaction->result);
  lines.insert(lines.end(), summary_lines.begin(), summary_lines.end());
  // The notes come before the redaction summary; change_answer puts the created-file line or the
  // live change report ahead of both.
  return change_answer(call, *redaction, req.output, std::move(lines));
}

}  // namespace zanfo::mcp::tools
