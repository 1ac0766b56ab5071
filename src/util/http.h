#pragma once
// The program's HTTP client, on libcurl: one request at a time per call, any
// number of calls at once from any threads, connections, DNS answers and TLS
// sessions shared between calls. No cookie engine. Redirects are not followed
// unless the client is built to follow them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanfo::util::http {

// Header fields as (name, value) pairs, in order, repeated names kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // 0: redirects are answered as they are; otherwise followed up to this many
  // times, and only to http and https.
  int max_redirects = 0;
  // Followed redirects go to https only.
  bool https_redirects_only = false;
  std::chrono::milliseconds connect_timeout{30'000};
  // Whole-transfer limit; zero for none (a streamed body may take its time).
  std::chrono::milliseconds timeout{0};
  // Extra certificate authorities (PEM file) besides the system's; tests only.
  std::string ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

// The head of the final response. Names in lower case, values as sent.
struct Head {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string url;  // the URL that answered (after followed redirects)

  // Values of every field with that (lower-case) name.
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> first(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

enum class Failure {
  Refused,   // the request was never sent: bad method, URL, header or body
  Network,   // no answer: connection, name resolution, TLS, time limit
  Body,      // the head came but the body broke off
  Stopped,   // the caller's stop check or a handler said stop
  TooLarge,  // the body passed the caller's limit
};

struct Error {
  Failure kind;
  std::string text;
};

// Streaming handlers. `on_head` runs once, before any body chunk; `on_data`
// once per chunk as it arrives. Either may return false to stop. `stop` is
// asked before each chunk is handed over and while the transfer waits.
struct Handlers {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
  std::function<bool()> stop;
};

// Loads and starts libcurl (and its TLS library), which the first call does
// otherwise; the failure of every call when it cannot. Any thread.
std::expected<void, std::string> init_library();

// A token per RFC 9110: what a method or a header name may be.
bool is_token(std::string_view s);
// A header value the client sends: no control characters but TAB.
bool is_field_value(std::string_view s);
// Every byte TAB or 0x20 to 0x7E.
bool is_visible_ascii(std::string_view s);

class Client {
 public:
  static std::expected<std::shared_ptr<Client>, std::string> create(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return opts_; }

  // Sends the request and streams the answer to the handlers. Bodies arrive
  // decoded (the client asks for any encoding it can undo).
  std::expected<void, Error> send(const Request& req, const Handlers& handlers) const;

  // The whole answer, with the body cut off past `limit` bytes (TooLarge).
  std::expected<Response, Error> fetch(const Request& req, std::size_t limit = 256u << 20,
                                       std::function<bool()> stop = {}) const;

 private:
  explicit Client(ClientOptions opts);
  struct Shared;
  ClientOptions opts_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace zanfo::util::http
