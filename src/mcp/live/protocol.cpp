/*
 * Turns live-channel requests and events into single JSON lines and reads such lines back, and
 * works out where the channel's socket lies. Reading goes from the strict parser through a map of
 * members that refuses repeats, then field by field into a typed request or event; the first fault
 * found ends the reading with its text. Writing builds an ordered JSON object and ends it with a
 * newline. The two directions must agree: what a writer leaves out or writes as null has to be
 * something the matching reader takes as absent. The functions keep no state between calls.
 */
#include "mcp/live/protocol.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "platform/system.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace zanfo::mcp::live {

namespace strict = util::strict;

namespace {

// A variable that is unset or not valid UTF-8 gives nothing, so the caller can try the next one. A
// variable set to an empty text still counts as found.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A member that occurs once, or none; a repeated one is an error.
using Members = std::map<std::string, const strict::Value*>;

// The map points into obj, so obj must outlive it. Names no reader asks for stay in the map
// unread, which is why unknown fields are tolerated while repeated ones are not.
std::expected<Members, std::string> members_of(const strict::Value& obj) {
  Members m;
  for (const auto& member : obj.members)
    if (!m.emplace(member.name, &member.value).second) return std::unexpected(fmt::format("duplicate field `{}`", member.name));
  return m;
}

// Null means the member is missing. A member written as JSON null gives a real pointer, so callers
// that treat both alike must also ask is_null().
const strict::Value* find(const Members& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// Describes the value that was found for an error text; a number or string is quoted with its
// content, an array or object only by kind.
std::string type_name(const strict::Value& v) {
  switch (v.type) {
    case strict::Value::Type::Null: return "null";
    case strict::Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case strict::Value::Type::Number: return fmt::format("number {}", v.text);
    case strict::Value::Type::String: return fmt::format("string \"{}\"", v.text);
    case strict::Value::Type::Array: return "a sequence";
    case strict::Value::Type::Object: return "a map";
  }
  // Reached only if the type holds none of the listed kinds.
  return "a value";
}

std::string wrong_type(const char* key, const strict::Value& v, const char* expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(v), expected);
}

std::expected<std::string, std::string> required_string(const Members& m, const char* key) {
  const strict::Value* v = find(m, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  auto s = v->as_string();
  if (!v->is_string() || !s) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::string(*s);
}

// Missing and null both give an empty optional, while an empty string stays a present value.
// Anything else that is not a string is an error rather than absent.
std::expected<std::optional<std::string>, std::string> optional_string(const Members& m, const char* key) {
  const strict::Value* v = find(m, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = v->as_string();
  if (!v->is_string() || !s) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(std::string(*s));
}

std::expected<Json, std::string> any_value(const strict::Value& v) {
  auto j = strict::to_json(v);
  if (!j) return std::unexpected(j.error());
  return std::move(*j);
}

// An object of texts, each name once.
std::expected<std::map<std::string, std::string>, std::string> text_map(const char* key, const strict::Value& v) {
  // Null is refused here: a caller's field may be left out, but if it is there it must be an
  // object.
  if (!v.is_object()) return std::unexpected(wrong_type(key, v, "a map of texts"));
  auto m = members_of(v);
  if (!m) return std::unexpected(m.error());
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *m) {
    auto s = value->as_string();
    // The message names the outer field, not the entry: inputs of {"a": true} gives "invalid type
    // for `inputs`: boolean `true`, expected a string".
    if (!value->is_string() || !s) return std::unexpected(wrong_type(key, *value, "a string"));
    out.emplace(name, std::string(*s));
  }
  return out;
}

std::expected<double, std::string> number_of(const char* key, const strict::Value& v) {
  if (!v.is_number()) return std::unexpected(wrong_type(key, v, "a number"));
  // A literal too large for a double becomes infinity here, not an error.
  return std::strtod(v.text.c_str(), nullptr);
}

std::expected<bool, std::string> optional_flag(const Members& m, const char* key) {
  const strict::Value* v = find(m, key);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return v->boolean;
}

std::expected<Request, std::string> read_show(const Members& m) {
  ShowRequest r;
  auto path = required_string(m, "path");
  if (!path) return std::unexpected(path.error());
  r.path = std::move(*path);
  if (const strict::Value* p = find(m, "page"); p && !p->is_null()) {
    auto n = p->as_u64();
    if (!n) return std::unexpected(wrong_type("page", *p, "a page number of 0 or more"));
    r.page = *n;
  }
  return r;
}

// Path and window may both be absent; that is not judged here. Args must be present but may be any
// value, even null, since only a missing member fails. Inputs may be left out but not null, and a
// null basedOn counts as none.
std::expected<Request, std::string> read_run(const Members& m) {
  RunRequest r;
  auto path = optional_string(m, "path");
  if (!path) return std::unexpected(path.error());
  r.path = std::move(*path);
  auto window = optional_string(m, "window");
  if (!window) return std::unexpected(window.error());
  r.window = std::move(*window);
  auto operation = required_string(m, "operation");
  if (!operation) return std::unexpected(operation.error());
  r.operation = std::move(*operation);
  const strict::Value* args = find(m, "args");
  if (!args) return std::unexpected(std::string("missing field `args`"));
  auto a = any_value(*args);
  if (!a) return std::unexpected(a.error());
  r.args = std::move(*a);
  if (const strict::Value* in = find(m, "inputs")) {
    auto inputs = text_map("inputs", *in);
    if (!inputs) return std::unexpected(inputs.error());
    r.inputs = std::move(*inputs);
  }
  if (const strict::Value* b = find(m, "basedOn"); b && !b->is_null()) {
    auto j = any_value(*b);
    if (!j) return std::unexpected(j.error());
    r.based_on = std::move(*j);
  }
  auto raw = optional_flag(m, "rawOutputs");
  if (!raw) return std::unexpected(raw.error());
  r.raw_outputs = *raw;
  return r;
}


OrderedJson opt_text(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

OrderedJson opt_number(const std::optional<double>& d) {
  // JSON has no form for infinity or NaN, so both are written as null, which read_event takes as
  // no total.
  return d && std::isfinite(*d) ? OrderedJson(*d) : OrderedJson(nullptr);
}

// Goes through text to get from one JSON type to the other, so the whole value is written out and
// parsed again; the cost grows with its size.
OrderedJson to_ordered(const Json& j) { return OrderedJson::parse(j.dump()); }

}  // namespace

// USERNAME is asked first and USER only if that gives nothing; an empty USERNAME is taken as it
// is. Characters outside ASCII letters, digits, underscore and hyphen are dropped, not replaced:
// "dev.user 1" becomes "devuser1". Different names can therefore end up the same, and the result
// may be empty.
std::string live_socket_user_part() {
  std::string source = env_text("USERNAME").or_else([] { return env_text("USER"); }).value_or("");
  std::string kept;
  for (char c : source) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // A Unix socket address holds only about a hundred bytes of path. With this cap the file name
    // built in live_socket_path is at most 10 + 18 + 5 = 33 bytes.
    if (ok && kept.size() < 18) kept.push_back(c);
  }
  return kept;
}

std::expected<std::string, std::string> live_socket_folder() {
  // The session's folder, as the desktop program finds it: never a shared one.
  auto dir = platform::runtime_dir();
  // Without a runtime folder the error goes up to the caller; no other folder is tried.
  if (!dir) return std::unexpected(dir.error());
  return dir->string();
}

// Computed afresh from the environment on each call, so two processes meet at the same socket only
// if they see the same user name and runtime folder.
std::expected<std::string, std::string> live_socket_path() {
  auto folder = live_socket_folder();
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path p = std::filesystem::path(*folder) / fmt::format("zanfo-mcp-{}.sock", live_socket_user_part());
  return util::to_utf8_lossy(p.lexically_normal().string());
}

// Removes at most one line end, newline first and then carriage return: "a\r\n" becomes "a", but
// "a\n\r" keeps its newline. The result is a view into the caller's buffer.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::expected<Request, std::string> read_request(std::string_view line) {
  auto v = strict::parse(line, {.accept_lone_surrogates = false});
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a request object", type_name(*v)));
  auto m = members_of(*v);
  // Repeated fields are refused before op is looked at, so this holds even for operations that
  // read no other field.
  if (!m) return std::unexpected(m.error());
  const strict::Value* op = find(*m, "op");
  if (!op) return std::unexpected(std::string("missing field `op`"));
  auto name = op->as_string();
  if (!op->is_string() || !name) return std::unexpected(wrong_type("op", *op, "a string"));
  if (*name == "show") return read_show(*m);
  if (*name == "current") return CurrentRequest{};
  if (*name == "export") {
    auto window = required_string(*m, "window");
    if (!window) return std::unexpected(window.error());
    auto raw = optional_flag(*m, "rawOutputs");
    if (!raw) return std::unexpected(raw.error());
    return ExportRequest{std::move(*window), *raw};
  }
  if (*name == "run") return read_run(*m);
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `show`, `current`, `export`, `run`", *name));
}

// Checks the paths first, because a file name on Linux can be any bytes while JSON text must be
// UTF-8. An error therefore comes before any part of the line is built.
std::expected<std::string, std::string> write_request(const Request& request) {
  static const std::string BAD_PATH = "path contains invalid UTF-8 characters";
  OrderedJson o;
  if (auto* s = std::get_if<ShowRequest>(&request)) {
    if (!util::is_valid_utf8(s->path)) return std::unexpected(BAD_PATH);
    o["op"] = "show";
    o["path"] = s->path;
    o["page"] = s->page ? OrderedJson(*s->page) : OrderedJson(nullptr);
  } else if (std::holds_alternative<CurrentRequest>(request)) {
    o["op"] = "current";
  } else if (auto* e = std::get_if<ExportRequest>(&request)) {
    o["op"] = "export";
    o["window"] = e->window;
    if (e->raw_outputs) o["rawOutputs"] = true;
  } else {
    // The last kind is assumed, not tested: a new kind of request without its own branch would
    // make std::get throw.
    const auto& r = std::get<RunRequest>(request);
    if (r.path && !util::is_valid_utf8(*r.path)) return std::unexpected(BAD_PATH);
    for (const auto& [token, path] : r.inputs)
      if (!util::is_valid_utf8(path)) return std::unexpected(BAD_PATH);
    o["op"] = "run";
    // An absent path or window is written as null, which read_run's optional_string turns back
    // into nothing.
    o["path"] = opt_text(r.path);
    o["window"] = opt_text(r.window);
    o["operation"] = r.operation;
    o["args"] = to_ordered(r.args);
    // Starts as an object so that an empty map is written as {}; a null would be refused by
    // text_map on reading.
    OrderedJson inputs = OrderedJson::object();
    for (const auto& [token, path] : r.inputs) inputs[token] = path;
    o["inputs"] = std::move(inputs);
    o["basedOn"] = r.based_on ? to_ordered(*r.based_on) : OrderedJson(nullptr);
    if (r.raw_outputs) o["rawOutputs"] = true;
  }
  std::string line;
  line.reserve(128);
  line += util::dump_json(o);
  line += '\n';
  return line;
}

// The event's kind is the single key of the outer object and its fields lie in the body below it,
// the shape read_event demands.
std::string write_event(const Event& event) {
  OrderedJson body;
  const char* key;
  if (auto* p = std::get_if<ProgressEvent>(&event)) {
    key = "progress";
    body["done"] = std::isfinite(p->done) ? OrderedJson(p->done) : OrderedJson(nullptr);
    body["total"] = opt_number(p->total);
    body["message"] = opt_text(p->message);
  } else if (auto* d = std::get_if<DoneEvent>(&event)) {
    key = "done";
    body["result"] = to_ordered(d->result);
    OrderedJson outputs = OrderedJson::object();
    for (const auto& [name, b64] : d->outputs) outputs[name] = b64;
    body["outputs"] = std::move(outputs);
    // Written only when there are entries; the reader takes a missing list as empty. The entries
    // keep their order, and read_event appends them in that same order.
    if (!d->raw.empty()) {
      OrderedJson raw = OrderedJson::array();
      for (const auto& r : d->raw) raw.push_back(OrderedJson{{"name", r.name}, {"length", r.length}});
      body["raw"] = std::move(raw);
    }
  } else {
    const auto& f = std::get<FailedEvent>(event);
    key = "failed";
    body["code"] = f.code;
    body["message"] = f.message;
  }
  OrderedJson o;
  o[key] = std::move(body);
  std::string line;
  line.reserve(128);
  line += util::dump_json(o);
  line += '\n';
  return line;
}

std::expected<Event, std::string> read_event(std::string_view line) {
  auto v = strict::parse(line, {.accept_lone_surrogates = false});
  if (!v) return std::unexpected(v.error());
  // Counts the members as parsed, so two kinds in one object, or the same kind twice, are both
  // refused.
  if (!v->is_object() || v->members.size() != 1)
    return std::unexpected(std::string("expected an object with one of `progress`, `done`, `failed`"));
  // These names refer into the parsed value, as does the member map made from it; what goes into
  // the event is copied out before the parsed value ends with the function.
  const auto& [kind, value] = v->members.front();
  if (!value.is_object()) return std::unexpected(wrong_type(kind.c_str(), value, "an object"));
  auto m = members_of(value);
  if (!m) return std::unexpected(m.error());
  if (kind == "progress") {
    ProgressEvent p;
    const strict::Value* done = find(*m, "done");
    if (!done) return std::unexpected(std::string("missing field `done`"));
    auto d = number_of("done", *done);
    if (!d) return std::unexpected(d.error());
    p.done = *d;
    if (const strict::Value* t = find(*m, "total"); t && !t->is_null()) {
      auto n = number_of("total", *t);
      if (!n) return std::unexpected(n.error());
      p.total = *n;
    }
    auto message = optional_string(*m, "message");
    if (!message) return std::unexpected(message.error());
    p.message = std::move(*message);
    return p;
  }
  if (kind == "done") {
    DoneEvent d;
    const strict::Value* result = find(*m, "result");
    if (!result) return std::unexpected(std::string("missing field `result`"));
    auto r = any_value(*result);
    if (!r) return std::unexpected(r.error());
    d.result = std::move(*r);
    // Unlike elsewhere, repeated names in the result are noted, not refused, and only at its top
    // level. Each is listed once: for names a, b, a, a the second a fails to enter seen but enters
    // told and is listed, and the third fails in both, giving just a.
    if (result->is_object()) {
      std::set<std::string_view> seen, told;
      for (const auto& member : result->members)
        if (!seen.insert(member.name).second && told.insert(member.name).second) d.repeated.push_back(member.name);
    }
    if (const strict::Value* out = find(*m, "outputs")) {
      auto outputs = text_map("outputs", *out);
      if (!outputs) return std::unexpected(outputs.error());
      d.outputs = std::move(*outputs);
    }
    if (const strict::Value* raw = find(*m, "raw"); raw && !raw->is_null()) {
      if (!raw->is_array()) return std::unexpected(wrong_type("raw", *raw, "a sequence"));
      for (const auto& item : raw->items) {
        if (!item.is_object()) return std::unexpected(wrong_type("raw", item, "a map"));
        auto im = members_of(item);
        if (!im) return std::unexpected(im.error());
        auto name = required_string(*im, "name");
        if (!name) return std::unexpected(name.error());
        const strict::Value* length = find(*im, "length");
        // A missing length and one that is not an unsigned whole number both end up as nothing
        // here and share one error.
        auto n = length ? length->as_u64() : std::nullopt;
        if (!n) return std::unexpected(std::string("invalid or missing field `length`, expected a byte count"));
        d.raw.push_back(RawOutput{std::move(*name), *n});
      }
    }
    return d;
  }
  if (kind == "failed") {
    auto code = required_string(*m, "code");
    if (!code) return std::unexpected(code.error());
    auto message = required_string(*m, "message");
    if (!message) return std::unexpected(message.error());
    return FailedEvent{std::move(*code), std::move(*message)};
  }
  // Only an unknown kind whose value is an object gets this far; with any other value the type
  // error above comes first.
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `progress`, `done`, `failed`", kind));
}

}  // namespace zanfo::mcp::live
