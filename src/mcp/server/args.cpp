/*
 * Turns the loosely typed JSON arguments of a tool call into checked values, and each refusal into
 * a message for the caller. Page texts run from pages_argument through parse_page_ranges to
 * page_ranges_json, which gives the form the editor receives. path_argument does more than read:
 * it records the live window, document name, working copy and based_on in the ToolCall.
 * show_or_output_path and output_base_name decide by that record, so path_argument has to run
 * before them.
 */
#include "mcp/server/args.h"

#include <charconv>

#include <fmt/format.h>

#include "mcp/server/paths.h"
#include "mcp/server/strings.h"
#include "util/json.h"
#include "util/text.h"

namespace zanfo::mcp::server {

using util::find_member;

std::optional<std::string> string_argument(const Json& args, std::string_view name) {
  return util::get_string(args, name);
}

Outcome<std::string> missing_argument(const Json& args, std::string_view name) {
  auto text = string_argument(args, name);
  // White space is trimmed for the test only. An absent member, a number and a string of spaces
  // all end in the same message, so the caller is told the name but not which case it was.
  if (!text || is_blank(*text)) return std::unexpected(missing_argument_text(name));
  return *text;
}

std::string missing_argument_text(std::string_view name) { return fmt::format("Missing argument \"{}\".", name); }

// Null rather than no member at all, so the editor's arguments have a "password" key in every
// case. A value of another type is dropped without an error.
Json password_argument(const Json& args) {
  const Json* v = find_member(args, "password");
  if (v && v->is_string()) return *v;
  return nullptr;
}

std::optional<Json> clone_optional_value(const Json& args, std::string_view name) {
  const Json* v = find_member(args, name);
  if (!v) return std::nullopt;
  return *v;
}

// The number 1 and the string "true" count as false, so options such as overwrite and show take
// effect only when they are written as a JSON boolean.
bool flag_argument(const Json& args, std::string_view name) {
  const Json* v = find_member(args, name);
  return v && v->is_boolean() && v->get<bool>();
}

Outcome<std::uint64_t> page_argument(const Json& args, std::string_view name) {
  const Json* v = find_member(args, name);
  // Zero, a negative number, a string and an absent member are refused alike. There is no upper
  // bound here, because the page count of the document is not known at this point.
  if (auto n = v ? util::non_negative_integer(*v) : std::nullopt; n && *n >= 1) return *n;
  return std::unexpected(fmt::format("\"{}\" must be a page number, 1-based.", name));
}

namespace {

// One optional "+", digits only, fits 32 bits, at least 1.
std::optional<std::uint32_t> page_number(std::string_view s) {
  // std::from_chars does not accept a plus sign, so it is taken off first. Only one is: "+3" is
  // page 3, while "++3" fails the digit test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The digit test has left two cases to catch: a number too large for 32 bits, such as
  // 4294967296, which sets ec, and zero, which is below the first page.
  if (ec != std::errc() || p != s.data() + s.size() || n < 1) return std::nullopt;
  return n;
}

}  // namespace

// Splits the text at commas and each piece at its first dash: "1-3,5,8-" gives {1,3}, {5,5} and
// {8,none}. Ranges stay in the order written, and duplicates or overlaps are not merged. One bad
// piece refuses the whole text.
Outcome<std::vector<PageRange>> parse_page_ranges(std::string_view text) {
  std::string_view whole = trim_white_space(text);
  if (whole.empty())
    return std::unexpected(
        std::string("empty page range: omit `pages` to use every page, or write e.g. \"1-3,5,8-\""));
  std::vector<PageRange> ranges;
  std::size_t i = 0;
  for (;;) {
    auto comma = whole.find(',', i);
    std::string_view piece = trim_white_space(whole.substr(i, comma == std::string_view::npos ? whole.npos : comma - i));
    auto not_valid = [&] {
      return std::unexpected(fmt::format(
          "invalid page range \"{}\": \"{}\" is not valid. Pages are 1-based, e.g. \"1-3,5,8-\"", quoted_argument(whole),
          quoted_argument(piece)));
    };
    // With the first dash as the split, "-3" has an empty start and "1-2-3" has the end "2-3".
    // Neither is a page number, so both are refused.
    auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
      auto n = page_number(piece);
      if (!n) return not_valid();
      ranges.push_back({*n, *n});
    } else {
      auto start = page_number(trim_white_space(piece.substr(0, dash)));
      if (!start) return not_valid();
      std::string_view end_text = trim_white_space(piece.substr(dash + 1));
      if (end_text.empty()) {
        ranges.push_back({*start, std::nullopt});
      } else {
        auto end = page_number(end_text);
        if (!end) return not_valid();
        // Equal ends are allowed: "4-4" is the single page 4.
        if (*end < *start)
          return std::unexpected(fmt::format("invalid page range \"{}\": \"{}\" goes backwards", quoted_argument(whole),
                                             quoted_argument(piece)));
        ranges.push_back({*start, *end});
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma this is the length of the text, where substr is still valid and gives
    // an empty piece. That piece is no page number, so "1," is refused.
    i = comma + 1;
  }
  return ranges;
}

Json page_ranges_json(const std::vector<PageRange>& ranges) {
  Json out = Json::array();
  for (const auto& r : ranges) {
    Json pair = Json::array();
    pair.push_back(r.start);
    // An open end is written as null, so that every pair has two elements: "8-" becomes [8, null].
    if (r.end)
      pair.push_back(*r.end);
    else
      pair.push_back(nullptr);
    out.push_back(std::move(pair));
  }
  return out;
}

Outcome<Json> pages_argument(const std::optional<std::string>& text) {
  // Null stands for every page. An empty string is a different case: it goes to the parser and is
  // refused there.
  if (!text) return Json(nullptr);
  auto ranges = parse_page_ranges(*text);
  if (!ranges) return std::unexpected(ranges.error());
  return page_ranges_json(*ranges);
}

Outcome<std::optional<CheckedOutput>> show_or_output_path(const Json& args, const ToolCall& call) {
  if (!call.live_target()) {
    auto text = missing_argument(args, "output_path");
    if (!text) return std::unexpected(text.error());
    auto checked = check_output_path(call, *text, flag_argument(args, "overwrite"));
    if (!checked) return std::unexpected(checked.error());
    return std::optional<CheckedOutput>(std::move(*checked));
  }
  if (string_argument(args, "output_path"))
    return std::unexpected(std::string(
        "With show: true the change is made in the Zanfo window and saved to the working copy itself: omit "
        "output_path, or drop show to write a new file."));
  // This is a success without a value. Callers must test the outcome for an error first and the
  // optional inside it afterwards.
  return std::optional<CheckedOutput>{};
}

// Elements of another shape are skipped, so [1, {"page": 4}, "x"] gives 1 and 4. A value that is
// no array gives an empty list.
std::vector<std::uint32_t> json_page_list(const Json& value) {
  std::vector<std::uint32_t> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (auto n = util::non_negative_integer(item)) {
      out.push_back(static_cast<std::uint32_t>(*n));
    } else if (item.is_object()) {
      if (auto p = item.find("page"); p != item.end())
        if (auto n = util::non_negative_integer(*p)) out.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  return out;
}

std::string output_base_name(const ToolCall& call) {
  // The input registered as "in0" comes first, then the document name that path_argument records
  // for an open window, then a fixed word, so the result never depends on a name being known.
  if (auto it = call.input_files.find("in0"); it != call.input_files.end()) return file_stem(it->second.path);
  if (call.document_name) return file_stem(fs::path(*call.document_name));
  return "document";
}

Outcome<std::string> path_argument(McpServer& server, const Json& args, ToolCall& call, const RequestContext& ctx) {
  auto text = missing_argument(args, "path");
  if (!text) return std::unexpected(text.error());
  // Only an object counts as based_on; other types are treated as if the member were absent.
  auto based_on = [&]() -> std::optional<Json> {
    if (auto v = clone_optional_value(args, "based_on"); v && v->is_object()) return v;
    return std::nullopt;
  };
  // Case and surrounding white space are ignored, so " Current " also means the document open in
  // the window.
  if (util::ascii_lower(trim_white_space(*text)) == "current") {
    if (string_argument(args, "output_path"))
      return std::unexpected(std::string(
          "The current document is edited in its Zanfo window: omit output_path, or duplicate it first with "
          "pdf_duplicate_current and work on that file."));
    auto doc = current_document(server, ctx);
    if (!doc) return std::unexpected(doc.error());
    call.live_window = doc->label;
    call.document_name = doc->name;
    call.based_on = based_on();
    return std::string("current");
  }
  bool show = flag_argument(args, "show");
  // A call that writes a new file without show reads the named file itself, and no working copy is
  // looked up for it.
  if (string_argument(args, "output_path") && !show) return input_file_argument(call, *text);
  auto canonical = check_input_file(call.authorized_folders, *text);
  if (!canonical) return std::unexpected(canonical.error());
  // There are three results: an error, no copy, or a copy to use in place of the file that was
  // named.
  auto copy = working_copy_path(server.working_copies, *canonical, show);
  if (!copy) return std::unexpected(copy.error());
  // The file checked is the one the call reads.
  if (!*copy) return input_file_argument(call, std::move(*canonical));
  // From here on the working copy is the input: the token returned below is made from its path,
  // not from the path in the arguments.
  call.working_copy = (*copy)->path;
  call.based_on = based_on();
  return input_file_argument(call, path_display((*copy)->path));
}

}  // namespace zanfo::mcp::server
