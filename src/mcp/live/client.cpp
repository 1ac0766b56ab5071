/*
 * Sends one request to the desktop program over its local socket and waits for the final event,
 * starting the program first when the request may open a document. live_call connects, writes the
 * request line and reads event lines until a done or failed event comes; raw outputs follow the
 * done line as bare bytes, in the order it lists them. The wait is cut into short slices, so that
 * the cancellation and the deadline are looked at between reads.
 */
#include "mcp/live/client.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "context/config.h"
#include "mcp/live/socket.h"
#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "util/base64.h"
#include "util/text.h"

namespace zanfo::mcp::live {

namespace {

EditorError err(const char* code, std::string message) { return EditorError{code, std::move(message)}; }

// The clock that stops while the system sleeps (the time a person waited).
std::chrono::milliseconds uptime() {
  // Whole milliseconds, the rest cut off: 2 s and 1,999,999 ns give 2001.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::milliseconds(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A run qualifies only with a path and no window: a window label refers to one that is already
// open, which a program just started cannot have.
bool may_start(const Request& r) {
  if (std::holds_alternative<ShowRequest>(r)) return true;
  if (auto* run = std::get_if<RunRequest>(&r)) return run->path && !run->window;
  return false;
}

// The request as sent: outputs asked as raw bytes.
Request with_raw_outputs(Request r) {
  if (auto* e = std::get_if<ExportRequest>(&r)) e->raw_outputs = true;
  if (auto* run = std::get_if<RunRequest>(&r)) run->raw_outputs = true;
  return r;
}

// Export and run wait for an operation in the page and get the longer limit: by default 1,930,000
// ms, against 130,000 ms for show and current.
std::chrono::milliseconds answer_limit(const Request& r, const ClientOptions& options) {
  if (std::holds_alternative<ExportRequest>(r) || std::holds_alternative<RunRequest>(r))
    return options.run_answer_limit;
  return options.answer_limit;
}

std::optional<std::string> start_path(const Request& r) {
  if (auto* s = std::get_if<ShowRequest>(&r)) return s->path;
  if (auto* run = std::get_if<RunRequest>(&r)) return run->path;
  return std::nullopt;
}

// No fit folder for the channel's socket (another user's, or open to others).
std::string no_channel_text(const std::string& why) {
  return fmt::format("Zanfo's local channel cannot be used: {}.", why);
}

}  // namespace

std::expected<void, std::string> start_desktop_program(const std::optional<std::string>& path) {
  // After an update replaced this executable, the one now installed.
  auto exe = platform::command_executable(std::string(context::BUNDLE_IDENTIFIER) + ".desktop");
  if (!exe) return std::unexpected(std::string(std::strerror(ENOENT)));
  std::vector<std::string> argv{exe->string()};
  if (path) argv.push_back(*path);
  // Its own session: the desktop program outlives the MCP process.
  return platform::start_detached(argv);
}

std::expected<util::Fd, EditorError> connect_or_start_app(const std::optional<std::string>& path,
                                                          const ClientOptions& options) {
  auto where = live_socket_path();
  if (!where) return std::unexpected(err(codes::UNAVAILABLE, no_channel_text(where.error())));
  const std::string socket = *where;
  // Somebody already listens, so nothing is started. The path is not needed then: it only serves
  // as the new program's argument, and the request carries the document itself.
  if (auto fd = connect_live_socket(socket)) return std::move(*fd);
  auto started = options.start_app ? options.start_app(path) : start_desktop_program(path);
  if (!started) return std::unexpected(err(codes::UNAVAILABLE, fmt::format("Zanfo Veverid could not be started: {}", started.error())));
  auto since = uptime();
  for (;;) {
    // A program just started needs time to open its socket, so the pause comes before each
    // attempt. With the defaults it tries about every 250 ms and gives up at the first failed
    // attempt after more than 60,000 ms.
    std::this_thread::sleep_for(options.retry_every);
    if (auto fd = connect_live_socket(socket)) return std::move(*fd);
    if (uptime() - since > options.start_limit)
      return std::unexpected(
          err(codes::UNAVAILABLE, "Zanfo Veverid did not start within a minute. Open it, then try again."));
  }
}

std::expected<LiveResult, EditorError> live_call(const LiveProgress& progress, const Request& request,
                                                 const std::shared_ptr<CancelSignal>& cancel,
                                                 const ClientOptions& options) {
  // Owns the connection for the whole call; the reader below works on its number, so it has to
  // stay open until the last output is read.
  util::Fd fd;
  if (may_start(request)) {
    auto c = connect_or_start_app(start_path(request), options);
    if (!c) return std::unexpected(c.error());
    fd = std::move(*c);
  } else {
    auto where = live_socket_path();
    if (!where) return std::unexpected(err(codes::UNAVAILABLE, no_channel_text(where.error())));
    auto c = connect_live_socket(*where);
    if (!c)
      return std::unexpected(err(codes::NO_DOCUMENT, "Zanfo is not open, so there is no current document. Ask the "
                                                     "user to open the document in Zanfo."));
    fd = std::move(*c);
  }
  auto line = write_request(with_raw_outputs(request));
  if (!line) return std::unexpected(err(codes::INTERNAL, line.error()));
  auto lost = [](const std::string& why) {
    return std::unexpected(err(codes::UNAVAILABLE, fmt::format("Lost contact with Zanfo Veverid: {}", why)));
  };
  LineReader reader(fd.get());
  std::string text;
  if (auto w = write_all(fd.get(), *line); !w) {
    // A host that refused the connection (it serves too many) said why
    // before it closed: that answer counts.
    if (reader.next(text, std::chrono::milliseconds(1000)) == LineReader::Status::Line)
      if (auto event = read_event(text))
        if (auto* f = std::get_if<FailedEvent>(&*event)) return std::unexpected(EditorError{f->code, f->message});
    return lost(w.error());
  }

  // A host that stopped (or hangs) is given up on; closing the connection
  // then makes it drop the request once it runs again.
  const auto deadline = std::chrono::steady_clock::now() + answer_limit(request, options);
  // One deadline covers the events and the raw outputs after them. Progress does not move it: an
  // operation that keeps reporting is still given up on when the limit is reached.
  auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
  for (;;) {
    if (cancel && cancel->cancelled()) return std::unexpected(err(codes::CANCELLED, CANCELLED_TEXT));
    if (timed_out()) return std::unexpected(err(codes::UNAVAILABLE, NO_ANSWER_TEXT));
    // Idle after 100 ms only leads back to the two checks above, so a cancellation is noticed
    // within about that time even when the host sends nothing.
    auto status = reader.next(text, std::chrono::milliseconds(100));
    if (status == LineReader::Status::Idle) continue;
    if (status == LineReader::Status::Error) return lost(reader.error);
    if (status == LineReader::Status::TooLong) return lost("the answer is longer than the channel allows");
    if (status == LineReader::Status::End)
      return std::unexpected(err(codes::UNAVAILABLE, "Zanfo Veverid closed the connection (was it closed?)."));
    auto event = read_event(text);
    if (!event) return std::unexpected(err(codes::INTERNAL, fmt::format("Bad answer from Zanfo Veverid: {}", event.error())));
    if (auto* p = std::get_if<ProgressEvent>(&*event)) {
      if (progress) progress(*p);
      continue;
    }
    if (auto* f = std::get_if<FailedEvent>(&*event)) return std::unexpected(EditorError{f->code, f->message});
    // Progress and failure are dealt with above, which leaves the done event. Its parts are moved
    // out from here on.
    auto& done = std::get<DoneEvent>(*event);
    LiveResult out{std::move(done.result), {}, std::move(done.repeated)};
    for (auto& [name, b64] : done.outputs) {
      // Only a host that answers in Base64 fills this map. One bad output fails the whole call
      // instead of giving a result with a part left out.
      auto bytes = util::base64_decode_checked(b64);
      if (!bytes) return std::unexpected(err(codes::INTERNAL, bytes.error()));
      out.outputs.emplace(name, std::move(*bytes));
    }
    for (const auto& raw : done.raw) {
      // The length is what the other side claims, so it is checked before it is narrowed to size_t
      // and before any byte is waited for.
      if (raw.length > LIVE_LINE_LIMIT)
        return std::unexpected(err(codes::INTERNAL, fmt::format("Bad answer from Zanfo Veverid: output {} is "
                                                                "larger than the channel allows", raw.name)));
      std::string bytes;
      for (;;) {
        if (cancel && cancel->cancelled())
          return std::unexpected(err(codes::CANCELLED, CANCELLED_TEXT));
        if (timed_out()) return std::unexpected(err(codes::UNAVAILABLE, NO_ANSWER_TEXT));
        // The outputs come without separators, in the order of done.raw, so each must be taken to
        // its exact length before the next one starts.
        auto got = reader.read_exact(static_cast<std::size_t>(raw.length), bytes, std::chrono::milliseconds(100));
        if (got == LineReader::Status::Line) break;
        if (got == LineReader::Status::Error) return lost(reader.error);
        if (got == LineReader::Status::End)
          return std::unexpected(err(codes::UNAVAILABLE, "Zanfo Veverid closed the connection (was it closed?)."));
      }
      // Raw bytes replace a Base64 output of the same name, and a name listed twice keeps its last
      // bytes.
      out.outputs.insert_or_assign(raw.name, std::move(bytes));
    }
    return out;
  }
}

}  // namespace zanfo::mcp::live
