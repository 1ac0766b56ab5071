#pragma once
// The system's default application for PDF documents: which one it is, and
// making it this program (xdg-mime on Linux).
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/table.h"

namespace zanfo::commands {

struct DefaultPdfStatus {
  bool supported = false;
  bool is_default = false;
  std::optional<std::string> current;
};
Json default_pdf_status_json(const DefaultPdfStatus& status);

// A display name with every trailing ".app" removed.
std::string strip_app_suffix(std::string_view name);

DefaultPdfStatus default_pdf_app_status();
// true, or the error text; a change that does not end within the time limit
// counts as done.
std::expected<bool, std::string> set_default_pdf_handler();

// 30 s; tests shorten it.
std::chrono::milliseconds default_pdf_time_limit();
void set_default_pdf_time_limit(std::chrono::milliseconds limit);

void get_default_pdf_status(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void request_default_pdf(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
