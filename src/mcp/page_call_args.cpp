/*
 * Turns the arguments of a page's commands into checked values, one reader per command. A reader
 * takes its fields in a fixed order and returns at the first that fails, so the caller gets one
 * error text and never a half-filled record. Four readers work on the request's JSON arguments;
 * the one for output files works on headers and leaves the raw body in the request. No state is
 * kept between calls.
 */
#include "mcp/page_call_args.h"

#include "commands/args.h"
#include "mcp/bridge.h"

namespace zanfo::mcp {

using platform::CommandRequest;

std::expected<const Json*, std::string> read_ready_info(const CommandRequest& req) {
  const Json* info = commands::member(req, "info");
  if (!info) return std::unexpected(commands::missing_key(req, "info"));
  return info;
}

std::expected<CallReply, std::string> read_call_reply(const CommandRequest& req) {
  CallReply r;
  auto call = commands::u64_arg(req, "call");
  if (!call) return std::unexpected(call.error());
  auto ok = commands::bool_arg(req, "ok");
  if (!ok) return std::unexpected(ok.error());
  r.call = *call;
  r.ok = *ok;
  // Points into req rather than copying, so the reply must not be used after req is gone.
  r.result = commands::member(req, "result");
  // A null error counts as none. It is read independently of ok, so ok false without an error
  // still succeeds, with r.error empty.
  if (const Json* e = commands::member(req, "error"); e && !e->is_null()) {
    auto read = editor_error_from_json(*e);
    if (!read) return std::unexpected(commands::invalid_args(req, "error", read.error()));
    r.error = std::move(*read);
  }
  return r;
}

std::expected<CallProgress, std::string> read_call_progress(const CommandRequest& req) {
  auto call = commands::u64_arg(req, "call");
  if (!call) return std::unexpected(call.error());
  auto done = commands::number_arg(req, "done");
  if (!done) return std::unexpected(done.error());
  // Two layers: the outer one carries the error, while *total may itself be empty and goes into
  // the record that way.
  auto total = commands::opt_number_arg(req, "total");
  if (!total) return std::unexpected(total.error());
  auto message = commands::opt_string_arg(req, "message");
  if (!message) return std::unexpected(message.error());
  return CallProgress{*call, *done, *total, std::move(*message)};
}

std::expected<CallInput, std::string> read_call_input(const CommandRequest& req) {
  auto call = commands::u64_arg(req, "call");
  if (!call) return std::unexpected(call.error());
  auto token = commands::string_arg(req, "token");
  if (!token) return std::unexpected(token.error());
  return CallInput{*call, std::move(*token)};
}

std::expected<CallOutput, std::string> read_call_output(const CommandRequest& req) {
  // The body first: the layer carries request headers with raw bodies only,
  // so a JSON body never has them and would otherwise hear of the header.
  if (!req.is_raw()) return std::unexpected(std::string("il file va inviato come Uint8Array"));
  auto call_text = commands::header(req, "x-zanfo-call");
  // A header that is absent and one that does not parse both end as nullopt, hence in the same
  // error text.
  auto call = call_text ? bridge::parse_call_header(*call_text) : std::nullopt;
  if (!call) return std::unexpected(std::string("x-zanfo-call mancante"));
  // The name as sent.
  auto name = commands::header(req, "x-zanfo-output");
  if (!name || !bridge::is_plain_header_text(*name)) return std::unexpected(std::string("x-zanfo-output mancante"));
  return CallOutput{*call, std::move(*name)};
}

}  // namespace zanfo::mcp
