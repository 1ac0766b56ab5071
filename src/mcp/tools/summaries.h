#pragma once
// The result lines of the document tools, each defined in its tool's family
// file. They read the operation's result leniently: a missing member or one
// of another type gives 0, an empty list or no line; none of them fails.

#include <cstdint>
#include <string>
#include <vector>

#include "mcp/server/outputs.h"
#include "mcp/server/tool_call.h"
#include "util/json.h"

namespace zanfo::mcp::tools {

// Annotation, watermark and text replacement tools.
std::vector<std::string> annotate_summary(const Json& result);
std::vector<std::string> watermark_summary(const Json& result);
std::vector<std::string> edit_text_summary(const Json& result);

// Page and file tools.
std::vector<std::string> merge_summary(const Json& result);
std::vector<std::string> edit_pages_summary(const Json& result);
std::vector<std::string> images_to_pdf_summary(const Json& result);
std::vector<std::string> compress_summary(const Json& result);

// Conversion tools.
std::vector<std::string> ocr_summary(const Json& result);
// A failed check of the Markdown file beside the PDF, worded as such; a
// passed check unchanged.
server::Outcome<server::CheckedOutput> markdown_too_long_error(server::Outcome<server::CheckedOutput> checked);

// Comment tools.
std::vector<std::string> reply_comment_summary(const Json& result);

// Reading tools: the blocks of all "pages" items together.
std::uint64_t count_text_blocks(const Json& result);

// Form tools: the items of an array, a string as its text and anything else
// as compact JSON; no array gives none.
std::vector<std::string> json_item_texts(const Json& member);

}  // namespace zanfo::mcp::tools
