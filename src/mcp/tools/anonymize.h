#pragma once
// The one-step anonymization: scan check, OCR into a private working file,
// detection, marking and redaction, answered with counts only.

#include <optional>
#include <string>

#include "mcp/server/outputs.h"
#include "mcp/server/results.h"
#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"
#include "util/json.h"

namespace zanfo::mcp::tools {

// The OCR result of one call: a file of its own, made exclusively with mode
// 0600 in the user's private folder of the temporary directory, removed when
// the holder goes (success, failure or cancellation alike).
class OcrWorkingFile {
 public:
  OcrWorkingFile() = default;
  OcrWorkingFile(const OcrWorkingFile&) = delete;
  OcrWorkingFile& operator=(const OcrWorkingFile&) = delete;
  ~OcrWorkingFile();

  // Makes the file with the bytes; "Cannot keep the OCR result: {}" on failure.
  server::Outcome<server::fs::path> keep(std::string_view bytes);
  const std::optional<server::fs::path>& path() const { return path_; }

 private:
  std::optional<server::fs::path> path_;
};

struct AnonymizeRequest {
  const Json& args;
  std::optional<server::CheckedOutput> output;
  Json password;
  std::string language;
  std::string input;
};

server::ToolOutcome anonymize_pipeline(server::McpServer& server, server::ToolCall& call,
                                       const server::RequestContext& ctx, AnonymizeRequest request,
                                       OcrWorkingFile& ocr_file);

}  // namespace zanfo::mcp::tools
