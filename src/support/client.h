#pragma once
// The support service's client: its address and key, the HTTP client with the
// program's user agent, the request builder with the common headers, and the
// error record every support command answers with.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.h"
#include "util/json.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace support {

namespace fs = std::filesystem;

// Build settings; ZANFO_SUPPORT_URL and ZANFO_SUPPORT_KEY override them at
// run time (tests point the address at a loopback server).
std::string support_service_address();
std::string support_api_key();
inline constexpr std::string_view APP_ORIGIN = "app://zanfo-pdf";

// The most of an answer's body the support commands read.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4u << 20;

struct SupportError {
  enum class Kind { NotConfigured, Network, Quota, Forbidden, Invalid, Server };
  Kind kind = Kind::Server;
  std::string message;  // not for NotConfigured and Network

  static SupportError network() { return {Kind::Network, {}}; }
  static SupportError server(std::string m) { return {Kind::Server, std::move(m)}; }
  bool operator==(const SupportError&) const = default;
};

std::string_view kind_name(SupportError::Kind kind);
// {"kind": ..., "message": ...}, "message" only for the last four kinds.
OrderedJson to_json(const SupportError& e);

struct SupportLanguage {
  std::string version;
  std::string language;  // "it", "en", "fr", "de", "es"
};
SupportLanguage support_language();

// The application data folder, else the temporary folder. Not created here.
fs::path support_dir();

// "{NAME} {VERSION_ID}; {machine}" from os-release ("Debian GNU/Linux 12;
// x86_64"): the distribution and its version stand where macOS gives its
// product version.
std::string os_description();
std::string support_user_agent(std::string_view version);

struct SupportClient {
  std::shared_ptr<util::http::Client> http;
  std::string user_agent;
  std::string address;  // scheme and host, no trailing "/"
  std::string key;
};

// A new client per command call. Fails with "not_configured" when the address
// or the key setting is empty or unusable, "server" when the user agent is no
// valid header value or the HTTP client cannot be built.
std::expected<SupportClient, SupportError> support_client(std::string_view version);

// A request on "{address}/api/inject/{key}{path}" with the common headers.
util::http::Request support_request(const SupportClient& client, std::string_view method, std::string_view path,
                                    std::string_view language);

// The answer of a sent request: status and body, or "network" when it could
// not be sent or its body could not be read; a body past MAX_ANSWER_BYTES is
// "server".
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};
std::expected<Answer, SupportError> send_support_request(const SupportClient& client,
                                                         const util::http::Request& req);

SupportError support_error_from_response(std::uint16_t status, std::string_view body);

// Every byte of a value received from the service that goes into a header:
// visible ASCII only, never empty.
bool is_safe_header_token(std::string_view value);
// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_", "~"
// (the dots too when the whole text is "." or "..").
std::string percent_encode_segment(std::string_view text);

}  // namespace support
}  // namespace zanfo
