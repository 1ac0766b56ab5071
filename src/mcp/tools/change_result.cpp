/*
 * Builds the answers of tools that change or create documents, and holds the small argument and
 * JSON readers they share. change_answer splits on whether the call has a live target: a live
 * document gets a change report, otherwise created_line writes the reply's output to the checked
 * path and gives the line that opens the answer. The argument helpers return an error text or an
 * empty optional for unusable input, so callers can stop before doing any work.
 */
#include "mcp/tools/change_result.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mcp/server/args.h"
#include "mcp/server/paths.h"
#include "mcp/server/strings.h"

namespace zanfo::mcp::tools {

using namespace server;

// For a live target the output path is ignored and no file is created; otherwise a failure in
// created_line becomes the whole answer and the lines are dropped. The caller's lines follow the
// report or created-file line.
ToolOutcome change_answer(const ToolCall& call, bridge::EditorCallResult& reply,
                          const std::optional<CheckedOutput>& output, std::vector<std::string> lines) {
  std::vector<std::string> all;
  Json structured;
  if (call.live_target()) {
    // A live reply without a change is reported with a null report.
    const Json report = reply.change.value_or(Json(nullptr));
    std::string label = document_label(call);
    all = live_change_report(label, report);
    structured = live_change_structured(label, reply.result, report);
  } else {
    auto created = created_line(reply, "pdf", output);
    if (!created) return fail(created);
    all.push_back(std::move(*created));
    structured = reply.result;
  }
  for (auto& l : lines) all.push_back(std::move(l));
  return tool_result(all, std::move(structured));
}

// Unlike change_answer, this has no live case: the output is a must, and its created-file line
// goes in front of the caller's lines.
ToolOutcome file_answer(bridge::EditorCallResult& reply, std::string_view output_name, const CheckedOutput& output,
                        std::vector<std::string> lines) {
  auto created = created_line(reply, output_name, output);
  if (!created) return fail(created);
  lines.insert(lines.begin(), std::move(*created));
  return tool_result(lines, reply.result);
}

// An output can arrive as a spooled file or as bytes in the reply, and the spooled one wins. In
// the byte case a missing output is reported before a missing output_path.
Outcome<std::string> created_line(bridge::EditorCallResult& reply, std::string_view output_name,
                                  const std::optional<CheckedOutput>& output) {
  if (auto file = reply.spooled.find(std::string(output_name)); file != reply.spooled.end()) {
    if (!output) return std::unexpected(missing_argument_text("output_path"));
    return created_file_text(*output, file->second);
  }
  auto bytes = no_output_error(reply.outputs, output_name);
  if (!bytes) return std::unexpected(bytes.error());
  if (!output) return std::unexpected(missing_argument_text("output_path"));
  return created_file_text(*output, *bytes);
}

Outcome<std::string> ocr_language_argument(const Json& args) {
  static constexpr std::string_view CODES[] = {"ita", "eng", "deu", "fra", "spa", "por"};
  std::string language = string_argument(args, "language").value_or("ita");
  // Checks the codes one by one but returns the text whole. For "ita+eng" the plus is at 3, so
  // "ita" is checked, four characters are dropped and "eng" is checked last. "ita+" fails, because
  // the empty rest is not a code.
  for (std::string_view rest = language;;) {
    auto plus = rest.find('+');
    if (std::find(std::begin(CODES), std::end(CODES), rest.substr(0, plus)) == std::end(CODES)) {
      std::vector<std::string> codes(std::begin(CODES), std::end(CODES));
      return std::unexpected(fmt::format("Unknown OCR language \"{}\": use {} joined by +.", quoted_argument(language),
                                         join_texts(codes, ", ")));
    }
    if (plus == std::string_view::npos) return language;
    rest.remove_prefix(plus + 1);
  }
}

// Makes output_path mandatory at run time, which the schema no longer does for changing tools
// after the catalogue's first pass.
Outcome<CheckedOutput> required_output(const ToolCall& call, const Json& args) {
  auto text = missing_argument(args, "output_path");
  if (!text) return std::unexpected(text.error());
  return check_output_path(call, *text, flag_argument(args, "overwrite"));
}

Outcome<std::string> input_path_argument(ToolCall& call, const Json& args) {
  auto path = missing_argument(args, "path");
  if (!path) return std::unexpected(path.error());
  return input_file_argument(call, *path);
}

std::optional<double> number_member(const Json& obj, std::string_view key) {
  const Json* v = util::find_member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Without a precision, to_chars gives the shortest digits that read back as the same double, and
// fixed avoids an exponent: 0.1 gives "0.1" and 1e21 gives a 1 with 21 zeros. The largest finite
// double has 309 digits, so the buffer is ample.
std::string shortest_number(double value) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

std::string reason_text(const Json& item) {
  if (auto r = util::get_string(item, "reason")) return *r;
  return "unknown reason";
}

// A missing member prints the same as an explicit null.
std::string compact_member(const Json& obj, std::string_view key) {
  return util::dump_json(member_or_null(obj, key));
}

std::optional<std::string> fallback_chars_line(const Json& result) {
  auto chars = util::get_string(result, "fallbackChars");
  if (!chars || chars->empty()) return std::nullopt;
  return fmt::format("These characters are not in the page font and use a substitute font: {}", *chars);
}

// The reference points into obj or to a static null, so it must not outlive obj; for the same
// reason, do not pass a temporary.
const Json& member_or_null(const Json& obj, std::string_view key) {
  static const Json NONE;
  const Json* v = util::find_member(obj, key);
  return v ? *v : NONE;
}

// Absent, of another type and empty all give a null pointer, so callers need one test only.
const Json* non_empty_array(const Json& args, std::string_view key) {
  const Json* v = util::find_member(args, key);
  return v && v->is_array() && !v->empty() ? v : nullptr;
}

bool has_value(const Json& obj, std::string_view key) {
  const Json* v = util::find_member(obj, key);
  return v && !v->is_null();
}

// The first choice is the default when the argument is absent, so choices must not be empty. An
// unlisted text gives no value, which lets the caller tell a wrong choice from a missing one.
std::optional<std::string> choice_argument(const Json& args, std::string_view key,
                                           const std::vector<std::string_view>& choices) {
  auto text = string_argument(args, key);
  if (!text) return std::string(choices.front());
  for (auto c : choices)
    if (*text == c) return text;
  return std::nullopt;
}

}  // namespace zanfo::mcp::tools
