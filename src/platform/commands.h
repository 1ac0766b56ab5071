#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.h"

namespace zanfo::platform {

// One page-to-native call. The label and URL come from the webview, never
// from the page's message.
struct CommandRequest {
  std::string name;
  std::string window_label;
  std::string page_url;
  // JSON arguments (an object, or null when none were given).
  Json args;
  // A raw byte body, with the string headers the page sent along. The
  // handler that serves the call may take the body instead of copying it.
  mutable std::optional<std::string> raw_body;
  std::map<std::string, std::string> headers;

  bool is_raw() const { return raw_body.has_value(); }
  std::string take_raw_body() const {
    std::string out = raw_body ? std::move(*raw_body) : std::string();
    raw_body = std::string();
    return out;
  }
};

// A value keeps the order of its object keys: a record's fields in their
// order, a map's keys (a Json) in byte order.
struct CommandResult {
  enum class Kind { Value, Bytes, Error, ErrorValue };
  Kind kind = Kind::Value;
  OrderedJson value;   // Value / ErrorValue
  std::string bytes;   // Bytes
  std::string error;   // Error

  static CommandResult ok(OrderedJson v) { return {Kind::Value, std::move(v), {}, {}}; }
  static CommandResult ok_bytes(std::string b) { return {Kind::Bytes, nullptr, std::move(b), {}}; }
  static CommandResult fail(std::string e) { return {Kind::Error, nullptr, {}, std::move(e)}; }
  static CommandResult fail_value(OrderedJson v) { return {Kind::ErrorValue, std::move(v), {}, {}}; }
  bool is_error() const { return kind == Kind::Error || kind == Kind::ErrorValue; }
};

// A value for a reply: a record keeps its field order, a map (Json) its
// keys in byte order.
template <typename T>
OrderedJson as_ordered(T&& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, OrderedJson>)
    return std::forward<T>(value);
  else
    return OrderedJson(Json(std::forward<T>(value)));
}

// Answers one call, once, now or later, from any thread. Later answers are
// ignored. A responder dropped without an answer rejects the call.
class Responder {
 public:
  using Sink = std::function<void(CommandResult)>;
  Responder() = default;
  explicit Responder(Sink sink);

  // A record (OrderedJson) as it is; any other value as a Json.
  template <typename T>
  void resolve(T&& value) const {
    send(CommandResult::ok(as_ordered(std::forward<T>(value))));
  }
  void resolve(const Json& value) const { send(CommandResult::ok(as_ordered(value))); }
  void resolve_bytes(std::string bytes) const { send(CommandResult::ok_bytes(std::move(bytes))); }
  void reject(std::string error) const { send(CommandResult::fail(std::move(error))); }
  template <typename T>
  void reject_value(T&& error) const {
    send(CommandResult::fail_value(as_ordered(std::forward<T>(error))));
  }
  void reject_value(const Json& error) const { send(CommandResult::fail_value(as_ordered(error))); }
  void send(CommandResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The program's command handler: answers through the responder and returns
// true, or returns false when it does not serve the name (the layer then
// answers "Command {name} not found"). Called on the main thread.
using CommandHandler = std::function<bool(const CommandRequest&, const Responder&)>;

// The access check run before any handler: nullopt admits the call, a text
// refuses it with that text.
using AccessCheck =
    std::function<std::optional<std::string>(std::string_view key, std::string_view label, std::string_view url)>;

// Whether the page of a window may call any command at all: only such a
// document gets the page call object and a channel secret.
using PageTrust = std::function<bool(std::string_view label, std::string_view url)>;

std::string command_not_found_text(std::string_view name);

}  // namespace zanfo::platform
