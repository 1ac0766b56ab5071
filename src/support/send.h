#pragma once
// Sending a support request: the form's fields checked, the account's e-mail
// taken from the editor window, the ticket opened, the sender remembered and
// the attachments of a technical request uploaded.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "support/client.h"

namespace zanfo::support {

inline constexpr std::string_view SENDER_FILE = "support-sender.json";
inline constexpr std::string_view WIDGET = "zanfo-desktop-support/0.1.0";

struct NewRequest {
  std::string requestType, subject, message, email;
  std::optional<std::string> name;
  bool includeDiagnostics = false, includePdf = false, includeLogs = false, includeMcpTrace = false;
};

struct FieldError {
  std::string field, code;
  std::uint32_t limit = 0;
  bool operator==(const FieldError&) const = default;
};

// The argument, or the framework's argument error text.
std::expected<NewRequest, std::string> read_new_request(const platform::CommandRequest& req);
// The checks in their order; empty when every field passes.
std::vector<FieldError> validate_request(const NewRequest& r);

struct Created {
  std::string reference, uploadToken;
  bool confirmationSent = false;
};
// Nothing when the body is no usable answer (no text reference or token, an
// empty reference).
std::optional<Created> parse_created(std::string_view body);

// The ticket body (keys in byte order).
Json ticket_json(const NewRequest& r, std::string_view email, const SupportLanguage& lang);

// The name of the remembered sender; "" when the file is missing or invalid.
std::string remembered_sender_name();

// support_send {request, source}.
void support_send(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace zanfo::support
