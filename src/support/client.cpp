/*
 * Builds the requests to the support service, sends them and turns failures into the error record.
 * A caller gets a client from support_client, which reads and checks the settings anew, then
 * passes it to support_request and send_support_request. Any answer that arrives counts as sent,
 * whatever its status, so the caller tests the status itself and hands a refusal to
 * support_error_from_response. to_json gives the resulting record its form for the page.
 */
#include "support/client.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>

#include "context/config.h"
#include "context/url.h"
#include "i18n/language.h"
#include "lib/settings.h"
#include "platform/system.h"
#include "util/environment.h"
#include "util/text.h"
#include "util/utf8.h"

#ifndef ZANFO_SUPPORT_ORIGIN
#define ZANFO_SUPPORT_ORIGIN "https://assistenza.zanfopdf.app"
#endif
#ifndef ZANFO_SUPPORT_API_KEY
#define ZANFO_SUPPORT_API_KEY "zpr0y2u9j83a90i97w5d0l8267r"
#endif

namespace zanfo::support {

namespace http = util::http;

namespace {

// A variable that is set but empty still wins over the fallback; support_client then reports the
// service as not configured.
std::string setting(const char* env, const char* fallback) {
  if (const char* v = std::getenv(env)) return v;
  return fallback;
}

// An address the requests can be appended to: http or https, a host, nothing
// after it but an optional "/".
std::optional<std::string> usable_address(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  // The trailing slashes are gone by now, because support_request appends "/api/inject/..."
  // directly and would otherwise produce a double slash.
  auto url = context::parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) return std::nullopt;
  // An "@" anywhere is refused, which keeps a user name or password out of the address.
  if (!url->query.empty() || !url->fragment.empty() || text.find('@') != std::string::npos) return std::nullopt;
  if (!url->path.empty() && url->path != "/") return std::nullopt;
  return text;
}

// support_request puts the key into the URL path without encoding it, so only characters that mean
// nothing special there are accepted.
bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Lower case for the quota needles, which are ASCII: only letters whose lower
// case holds ASCII letters matter (the dotted capital I gives "i" and a dot).
std::string needle_lower(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    // Moves i past the character, so the bytes from start to i are exactly that character and the
    // last branch can copy them unchanged.
    char32_t cp = util::next_code_point(s, i);
    if (cp == U'\u0130') out += "i\u0307";
    else if (cp == U'\u212A') out += 'k';
    else if (cp < 0x80) out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    else out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string support_service_address() { return setting("ZANFO_SUPPORT_URL", ZANFO_SUPPORT_ORIGIN); }
// Taken out of the environment at start: no child and no page sees it.
std::string support_api_key() { return util::secret_variable("ZANFO_SUPPORT_KEY").value_or(ZANFO_SUPPORT_API_KEY); }

std::string_view kind_name(SupportError::Kind kind) {
  // No default case, so that the compiler can warn when a new kind is left out; the return after
  // the switch only serves a value outside the enumeration.
  switch (kind) {
    case SupportError::Kind::NotConfigured: return "not_configured";
    case SupportError::Kind::Network: return "network";
    case SupportError::Kind::Quota: return "quota";
    case SupportError::Kind::Forbidden: return "forbidden";
    case SupportError::Kind::Invalid: return "invalid";
    case SupportError::Kind::Server: return "server";
  }
  return "server";
}

OrderedJson to_json(const SupportError& e) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind_name(e.kind);
  // The text can stem from the service's answer, so it is made valid UTF-8 before it goes into
  // JSON.
  if (e.kind != SupportError::Kind::NotConfigured && e.kind != SupportError::Kind::Network)
    out["message"] = util::to_utf8_lossy(e.message);
  return out;
}

SupportLanguage support_language() {
  auto lang = i18n::current_language();
  // Checked before it is used as an index: a value past the table falls back to the default
  // language.
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  return {context::VERSION, std::string(i18n::LANGUAGE_CODES[lang])};
}

fs::path support_dir() {
  if (auto dir = app_data_folder()) return *dir;
  // Never a shared folder: the sender's name and address are kept there.
  if (auto dir = platform::private_temp_dir()) return *dir;
  // An empty path means there is no folder to use; callers must test for it before appending a
  // file name, or the file would land in the working directory.
  return {};
}

std::string os_description() {
  struct utsname u {};
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";
  auto os = platform::read_os_release();
  // Some distributions give no version number; the name then stands alone, without a trailing
  // space.
  std::string system = os.version_id.empty() ? os.name : os.name + " " + os.version_id;
  return system + "; " + arch;
}

std::string support_user_agent(std::string_view version) {
  return fmt::format("ZanfoPDFEditor/{} ({})", version, os_description());
}

std::expected<SupportClient, SupportError> support_client(std::string_view version) {
  auto address = usable_address(support_service_address());
  std::string key = support_api_key();
  if (!address || !usable_key(key)) return std::unexpected(SupportError{SupportError::Kind::NotConfigured, {}});
  std::string agent = support_user_agent(version);
  // The agent holds text read from the system's release data, which may contain bytes no header
  // can carry.
  if (!http::is_field_value(agent)) return std::unexpected(SupportError::server("invalid user-agent header value"));
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto client = http::Client::create(opts);
  if (!client) return std::unexpected(SupportError::server(client.error()));
  return SupportClient{*client, std::move(agent), std::move(*address), std::move(key)};
}

http::Request support_request(const SupportClient& client, std::string_view method, std::string_view path,
                              std::string_view language) {
  http::Request req;
  req.method = std::string(method);
  // The path must start with "/" and be encoded already: "/manifest" gives
  // "{address}/api/inject/{key}/manifest".
  req.url = fmt::format("{}/api/inject/{}{}", client.address, client.key, path);
  req.headers = {{"user-agent", client.user_agent},
                 {"Origin", std::string(APP_ORIGIN)},
                 {"Accept", "application/json"},
                 {"Accept-Language", std::string(language)}};
  return req;
}

std::expected<Answer, SupportError> send_support_request(const SupportClient& client, const http::Request& req) {
  auto res = client.http->fetch(req, MAX_ANSWER_BYTES);
  if (!res) {
    if (res.error().kind == http::Failure::TooLarge) return std::unexpected(SupportError::server("risposta troppo grande"));
    return std::unexpected(SupportError::network());
  }
  // A 404 or 500 also ends here as a success; upload_attachment accepts everything below 300, the
  // manifest reader only 200.
  return Answer{res->head.status, std::move(res->body)};
}

SupportError support_error_from_response(std::uint16_t status, std::string_view body) {
  std::optional<std::string> message;
  if (auto parsed = util::parse_json(body); parsed && parsed->is_object()) {
    // The first of these members that is a string wins, and one of another type is passed over:
    // {"message": 5, "error": "x"} gives "x".
    for (const char* name : {"message", "error", "detail"}) {
      auto it = parsed->find(name);
      if (it != parsed->end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
  }
  // Without such a member the body itself becomes the message. It is made valid UTF-8 before the
  // cut, so that the 200 are counted in whole characters.
  if (!message) message = util::truncate_chars(util::to_utf8_lossy(util::trim_white_space(body)), 200);
  switch (status) {
    case 400: case 413: case 415: case 422:
      return {SupportError::Kind::Invalid, std::move(*message)};
    case 429:
      return {SupportError::Kind::Quota, std::move(*message)};
    // The status alone does not tell a used-up quota from a refusal, so the message decides:
    // "Limite raggiunto" contains "limit" once lowered and gives Quota. The message is handed on
    // in its own case.
    case 403: {
      std::string lower = needle_lower(*message);
      for (std::string_view needle : {"quota", "limit", "troppe", "rate"})
        if (lower.find(needle) != std::string::npos) return {SupportError::Kind::Quota, std::move(*message)};
      return {SupportError::Kind::Forbidden, std::move(*message)};
    }
    default:
      // The status is put in front, as in "503: text", because the kind alone no longer shows it.
      return SupportError::server(fmt::format("{}: {}", status, *message));
  }
}

bool is_safe_header_token(std::string_view value) {
  if (value.empty()) return false;
  // Starts at 0x21, so a space is refused as well as line breaks, which would end the header.
  for (unsigned char c : value)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string percent_encode_segment(std::string_view text) {
  // "." and ".." would be read as dot segments of the path.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return util::percent_encode(text);
}

}  // namespace zanfo::support
