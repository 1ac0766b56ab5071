#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "mcp/before_wait.h"
#include "mcp/bridge_commands.h"
#include "mcp/engine/engine.h"
#include "mcp/page_call_args.h"
#include "platform/commands.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "util/files.h"
#include "util/log.h"

namespace zanfo::mcp::engine {

namespace {

using Clock = std::chrono::steady_clock;

// How an engine process ended, for the log line.
std::string end_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("segnale {}", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("codice {}", WEXITSTATUS(status));
  return "fine sconosciuta";
}

// How long after a waiting call left the supervisor reads again.
constexpr std::chrono::milliseconds WAITER_LOOK{20};
// How often it looks at the engine's watch.
constexpr int WATCH_LOOK_MS = 250;

// A limit in seconds, for the texts.
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

EditorError unavailable(std::string text) { return EditorError{codes::UNAVAILABLE, std::move(text)}; }

void wake_eventfd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drain_eventfd(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

// Sets a timer descriptor to go off once, `after` from now.
void set_timer(int fd, std::chrono::milliseconds after) {
  itimerspec when{};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  [[maybe_unused]] int r = ::timerfd_settime(fd, 0, &when, nullptr);
}

Json command_answer(std::uint64_t req, const platform::CommandResult& r) {
  Json h{{"t", "answer"}, {"req", req}};
  switch (r.kind) {
    case platform::CommandResult::Kind::Value: h["value"] = r.value; break;
    case platform::CommandResult::Kind::Bytes: h["bytes"] = true; break;
    case platform::CommandResult::Kind::Error: h["error"] = r.error; break;
    case platform::CommandResult::Kind::ErrorValue: h["errorValue"] = r.value; break;
  }
  return h;
}

// A command frame's request as its header tells it: a raw one with its
// headers and, until the body is put in, an empty body.
platform::CommandRequest command_request(const Json& h) {
  platform::CommandRequest request;
  request.name = util::get_string(h, "name").value_or("");
  request.window_label = util::get_string(h, "label").value_or("");
  request.page_url = util::get_string(h, "url").value_or("");
  if (h.value("raw", false)) {
    request.raw_body = std::string();
    if (auto hs = h.find("headers"); hs != h.end() && hs->is_object())
      for (auto& [k, v] : hs->items())
        if (v.is_string()) request.headers.emplace(k, v.get<std::string>());
  }
  return request;
}

// The unnamed file an output's body is written to as it comes: for the
// page's mcp_write_output of an output its call writes into a folder.
std::shared_ptr<util::Fd> output_spool(bridge::Bridge& bridge, const Json& h) {
  if (h.value("t", "") != "command" || h.value("name", "") != "mcp_write_output") return nullptr;
  auto out = read_call_output(command_request(h));
  if (!out) return nullptr;
  auto folder = bridge::bridge_output_folder(bridge, out->call, out->name);
  if (!folder || !*folder) return nullptr;
  auto file = std::make_shared<util::Fd>(util::open_unnamed(folder->get()));
  return *file ? file : nullptr;
}

}  // namespace

EngineHost::EngineHost(std::shared_ptr<bridge::Bridge> bridge, Options options)
    : bridge_(std::move(bridge)), options_(std::move(options)) {}

EngineHost::~EngineHost() { stop(); }

std::shared_ptr<EngineHost> EngineHost::start(std::shared_ptr<bridge::Bridge> bridge, Options options) {
  std::shared_ptr<EngineHost> host(new EngineHost(std::move(bridge), std::move(options)));
  std::weak_ptr<EngineHost> weak = host;
  host->bridge_->set_page_loader([weak] {
    if (auto h = weak.lock()) h->load_page();
  });
  // The engine's parent-death signal follows this thread: it lives as long
  // as the host. Without it there is no engine: start-up ends.
  if (!platform::spawn_detached([host] { host->supervise(); })) std::abort();
  return host;
}

void EngineHost::call_cancelled(std::uint64_t) {
  std::lock_guard l(mu_);
  if (pid_ > 0) watch_.cancelled_at = Clock::now();
}

void EngineHost::check_watch(const Link& link) {
  auto now = Clock::now();
  std::optional<EditorError> why;
  pid_t pid = 0;
  {
    std::lock_guard l(mu_);
    Watch& w = watch_;
    if (w.replaced || pid_ <= 0) return;
    if (auto bytes = link.stream.received(); bytes != w.bytes) {
      w.bytes = bytes;
      w.heard = now;
    }
    auto silent = w.answered ? options_.silent : options_.silent_at_start;
    if (now - w.heard > silent) {
      why = unavailable(fmt::format(
          "The Zanfo editor's process stopped answering for more than {} seconds, so it was stopped and is being "
          "started again. Try the call again.",
          seconds_text(silent)));
    } else if (w.loop_since && now - *w.loop_since > options_.loop_stuck) {
      why = unavailable(fmt::format(
          "The Zanfo editor's process was stuck for more than {} seconds, so it was stopped and is being started "
          "again. Try the call again.",
          seconds_text(options_.loop_stuck)));
    } else if (w.busy_since && now - *w.busy_since > options_.page_busy) {
      why = unavailable(fmt::format(
          "The Zanfo editor page ran no script for more than {} seconds (a script kept it busy), so it was stopped "
          "and is being started again. Try the call again with less at a time: fewer pages or a smaller file.",
          seconds_text(options_.page_busy)));
    } else if (w.cancelled_at && w.busy_since && *w.busy_since <= *w.cancelled_at + HEARTBEAT_EVERY &&
               now - *w.cancelled_at > options_.cancel_grace) {
      // The page cannot hear the cancellation: the calls after it go to a new one.
      why = unavailable("The Zanfo editor page stayed busy after a call was cancelled, so it was stopped and is being "
                        "started again. Try the call again.");
      w.resend = true;
    }
    if (!why) return;
    w.replaced = why;
    pid = pid_;
  }
  util::logf("Zanfo MCP: {}", why->message);
  // Its web processes go with it: a stopped one would never notice.
  auto tree = platform::descendants_of(pid);
  ::kill(pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

bool EngineHost::send(const Json& header, std::string_view body, const std::vector<int>& fds) {
  std::shared_ptr<FrameSink> sink;
  {
    std::lock_guard l(mu_);
    sink = sink_;
  }
  return sink && sink->send(header, body, fds).has_value();
}

bool EngineHost::send_eval(Json h, std::function<void(std::optional<std::string>)> done, const std::vector<int>& fds) {
  std::shared_ptr<FrameSink> sink;
  {
    std::lock_guard l(mu_);
    if (!sink_) return false;
    sink = sink_;
    if (done) {
      std::uint64_t id = next_eval_++;
      evals_.emplace(id, std::move(done));
      h["id"] = id;
    }
  }
  // The engine is going when this fails: its end fails what waits.
  (void)sink->send(h, {}, fds);
  return true;
}

bool EngineHost::eval(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  return send_eval(Json{{"t", "eval"}, {"script", script}}, std::move(done), {});
}

bool EngineHost::eval_call(std::uint64_t id, const std::string& script, const std::map<std::string, InputFile>& inputs,
                           std::function<void(std::optional<std::string>)> done, bool& handed) {
  handed = false;
  std::vector<int> fds;
  Json listed = Json::array();
  for (const auto& [token, input] : inputs) {
    if (!input.file || !*input.file || fds.size() == MAX_FRAME_FDS) {
      fds.clear();
      break;
    }
    fds.push_back(input.file->get());
    listed.push_back(Json::array({token, input.path.native(), input.size}));
  }
  // Without inputs to hand over, the reads (of none) stay here.
  if (fds.empty()) return eval(script, std::move(done));
  Json h{{"t", "eval"}, {"script", script}, {"call", id}, {"inputs", std::move(listed)}};
  if (!send_eval(std::move(h), std::move(done), fds)) return false;
  handed = true;
  return true;
}

void EngineHost::call_ended(std::uint64_t id) { send(Json{{"t", "ended"}, {"call", id}}); }

bool EngineHost::is_answer_thread() const {
  std::lock_guard l(mu_);
  return reader_ == std::this_thread::get_id();
}

void EngineHost::load_page() { send(Json{{"t", "load"}}); }

pid_t EngineHost::pid() const {
  std::lock_guard l(mu_);
  return pid_;
}

void EngineHost::stop() {
  if (stopping_.exchange(true)) return;
  int fd = -1;
  pid_t pid = 0;
  {
    std::lock_guard l(mu_);
    fd = socket_fd_;
    pid = pid_;
  }
  // The engine ends at the end of its input; the reader then reaps it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (pid > 0) {
    auto until = Clock::now() + std::chrono::seconds(2);
    std::unique_lock l(mu_);
    cv_.wait_until(l, until, [&] { return pid_ == 0; });
    if (pid_ != 0) ::kill(pid_, SIGKILL);
  }
}

void EngineHost::drop_evals() {
  // The calls they belong to hear of the engine's end from the bridge.
  std::lock_guard l(mu_);
  evals_.clear();
}

void EngineHost::supervise() {
  int quick_ends = 0;
  while (!stopping_) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      util::logf("Zanfo MCP: processo dell'editor non avviato: {}", util::os_error_text(errno));
      std::this_thread::sleep_for(options_.restart_longest);
      continue;
    }
    util::Fd ours(pair[0]), theirs(pair[1]);
    // Its standard output is our standard error: a stray print of the
    // toolkit never reaches the frames.
    auto pid = platform::spawn_with_streams(options_.file, options_.argv, theirs.get(), STDERR_FILENO);
    theirs.reset();
    if (!pid) {
      util::logf("Zanfo MCP: processo dell'editor non avviato: {}", pid.error());
      std::this_thread::sleep_for(options_.restart_longest);
      continue;
    }
    auto started = Clock::now();
    ++starts_;
    {
      std::lock_guard l(mu_);
      sink_ = std::make_shared<FrameSink>(ours.get());
      socket_fd_ = ours.get();
      pid_ = *pid;
      watch_ = Watch{};
      watch_.heard = started;
      cannot_start_.clear();
    }
    if (stopping_) ::shutdown(ours.get(), SHUT_RDWR);
    auto link = std::make_shared<Link>(ours.get());
    // Both readers look at the socket before they read (read_frames).
    link->stream.again_after_short_read = true;
    link->stream.spool = [bridge = bridge_](const Json& header, std::size_t) { return output_spool(*bridge, header); };
    link->wake_supervisor.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    link->wake_waiter.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    link->take_back.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    {
      std::lock_guard l(mu_);
      reader_ = std::this_thread::get_id();
      if (link->wake_supervisor && link->wake_waiter && link->take_back) link_ = link;
    }
    for (;;) {
      check_watch(*link);
      int away_ms = -1;
      {
        // A waiting call reads meanwhile. It leaves without a wake-up (the
        // wake-up would come before its answer goes out) but sets the timer
        // for WAITER_LOOK after it, which the next call to wait pushes on:
        // this thread reads again only once no call has waited for a while,
        // so that calls in a row need not take it out of its poll one by
        // one, and it looks at the watch meanwhile.
        std::lock_guard l(mu_);
        auto now = Clock::now();
        if (waiter_reads_)
          away_ms = WATCH_LOOK_MS;
        else if (now - waiter_left_ < WAITER_LOOK)
          away_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(waiter_left_ + WAITER_LOOK - now).count());
        else
          supervisor_polls_ = true;
      }
      if (away_ms >= 0) {
        pollfd a[2] = {{link->take_back.get(), POLLIN, 0}, {link->wake_supervisor.get(), POLLIN, 0}};
        if (::poll(a, 2, away_ms) < 0 && errno != EINTR) break;
        if (a[0].revents & POLLIN) drain_eventfd(link->take_back.get());
        if (a[1].revents & POLLIN) drain_eventfd(link->wake_supervisor.get());
        continue;
      }
      pollfd p[2] = {{link->fd, POLLIN, 0}, {link->wake_supervisor.get(), POLLIN, 0}};
      int polled = ::poll(p, link->wake_supervisor ? 2 : 1, WATCH_LOOK_MS);
      {
        std::lock_guard l(mu_);
        supervisor_polls_ = false;
      }
      if (polled < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) drain_eventfd(link->wake_supervisor.get());
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_frames(*link)) break;
    }
    bool closed_window = false;
    {
      std::lock_guard r(link->read_mu);
      closed_window = link->closed_window;
    }
    std::optional<EditorError> replaced;
    bool resend = false;
    std::string cause;
    {
      std::lock_guard l(mu_);
      replaced = watch_.replaced;
      resend = watch_.resend;
      cause = cannot_start_;
    }
    {
      std::lock_guard l(mu_);
      sink_.reset();
      link_.reset();
      socket_fd_ = -1;
      reader_ = {};
    }
    ::shutdown(ours.get(), SHUT_RDWR);
    int status = platform::wait_child(*pid, std::chrono::seconds(2)).status;
    ours.reset();
    {
      std::lock_guard l(mu_);
      pid_ = 0;
    }
    cv_.notify_all();
    drop_evals();
    if (stopping_) return;

    if (closed_window) {
      // The window was closed: the session ends, as it does in one process.
      bridge::mcp_editor_destroyed(*bridge_);
      if (options_.end_process) options_.end_process(0);
      return;
    }
    if (!replaced && WIFEXITED(status) && WEXITSTATUS(status) == ENGINE_CANNOT_START) {
      // Calls under way and to come fail with the reason; the session ends.
      std::string why = fmt::format("Zanfo PDF cannot start its editor: {}. The MCP server ends.",
                                    cause.empty() ? end_text(status) : cause);
      bridge::mcp_editor_destroyed(*bridge_, why);
      if (options_.cannot_start)
        options_.cannot_start(why);
      else if (options_.end_process)
        options_.end_process(1);
      return;
    }
    if (replaced) {
      // Calls it held fail with the reason (or, after a cancellation, go to
      // the next one when it had not begun on them).
      bridge::mcp_editor_process_ended(*bridge_, false, resend ? nullptr : &*replaced);
    } else {
      util::logf("Zanfo MCP: il processo dell'editor è terminato ({}): ne parte un altro", end_text(status));
      // Calls under way fail; the next ones wait for the new page.
      bridge::mcp_editor_process_ended(*bridge_, false);
    }
    quick_ends = Clock::now() - started < options_.settled ? quick_ends + 1 : 0;
    if (quick_ends > 1) {
      auto wait = options_.restart_first * (1 << std::min(quick_ends - 2, 5));
      std::this_thread::sleep_for(std::min(wait, options_.restart_longest));
    }
  }
}

bool EngineHost::read_frames(Link& link, const std::function<bool()>& done) {
  std::lock_guard r(link.read_mu);
  if (link.over) return false;
  {
    // The supervisor leaves the frames to a waiting call that took them.
    std::lock_guard l(mu_);
    if (waiter_reads_ && reader_ == std::this_thread::get_id()) return true;
  }
  link.stream.readable();
  Frame frame;
  for (;;) {
    switch (link.stream.next(frame)) {
      case FrameStream::Status::Frame:
        if (frame_type(frame) == "destroyed") link.closed_window = true;
        on_frame(frame);
        if (done && !link.stream.holds_bytes() && done()) return true;
        continue;
      case FrameStream::Status::Again: return true;
      case FrameStream::Status::End:
      case FrameStream::Status::Error: link.over = true; return false;
    }
  }
}

void EngineHost::wait_reply(bridge::ReplyChannel& ch, Clock::time_point deadline,
                            const std::shared_ptr<CancelSignal>& cancel,
                            const std::shared_ptr<bridge::ReplyChannel>& keep) {
  std::shared_ptr<Link> link;
  bool supervisor_polls = false;
  {
    std::lock_guard l(mu_);
    if (!waiter_reads_ && link_ && !stopping_) {
      waiter_reads_ = true;
      link = link_;
      supervisor_polls = supervisor_polls_;
    }
  }
  // Another call reads already, or no engine runs: the reply comes through it.
  if (!link) return EditorPage::wait_reply(ch, deadline, cancel, keep);
  // The supervisor leaves its poll: the frames are this thread's now.
  if (supervisor_polls) wake_eventfd(link->wake_supervisor.get());
  CancelSubscription sub(cancel, [link] { wake_eventfd(link->wake_waiter.get()); });
  // What this thread hands on before it waits (the session's reading) waits
  // for the descriptors it watches, or a moment: a quick reply needs none.
  pollfd p[4];
  std::vector<int> watched;
  bool hand_on = BeforeWait::pending();
  if (hand_on && (!BeforeWait::watched(watched) || watched.size() > 2)) {
    BeforeWait::run();
    hand_on = false;
  }
  auto hand_on_at = Clock::now() + std::chrono::milliseconds(BeforeWait::LATEST_MS);
  bool over = false;
  for (;;) {
    {
      // What the supervisor served before it let go is seen here first.
      std::lock_guard r(link->read_mu);
      std::lock_guard c(ch.mu);
      if (ch.settled()) break;
    }
    if (cancel && cancel->cancelled()) break;
    auto now = Clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    auto timeout = std::min<decltype(left)>(left, 60000);
    nfds_t n = 2;
    p[0] = {link->fd, POLLIN, 0};
    p[1] = {link->wake_waiter.get(), POLLIN, 0};
    if (hand_on) {
      timeout = std::clamp<decltype(left)>(
          std::chrono::ceil<std::chrono::milliseconds>(hand_on_at - now).count(), 0, timeout);
      for (int fd : watched) p[n++] = {fd, POLLIN, 0};
    }
    if (::poll(p, n, static_cast<int>(timeout)) < 0 && errno != EINTR) break;
    if (hand_on) {
      bool ready = false;
      for (nfds_t i = 2; i < n; ++i) ready = ready || p[i].revents != 0;
      if (ready || Clock::now() >= hand_on_at) {
        BeforeWait::run();
        hand_on = false;
      }
    }
    if (p[1].revents & POLLIN) drain_eventfd(link->wake_waiter.get());
    // Once its reply is served the call leaves, without a last read that
    // would find nothing.
    auto settled = [&ch] {
      std::lock_guard c(ch.mu);
      return ch.settled();
    };
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_frames(*link, settled)) {
      over = true;
      break;
    }
  }
  {
    std::lock_guard l(mu_);
    waiter_reads_ = false;
    // After the engine's end the supervisor reads at once.
    waiter_left_ = over ? Clock::time_point{} : Clock::now();
  }
  if (!over) {
    set_timer(link->take_back.get(), WAITER_LOOK);
    return;
  }
  // The engine ended: the supervisor hears of it at once and fails the calls.
  wake_eventfd(link->wake_supervisor.get());
  EditorPage::wait_reply(ch, deadline, cancel, keep);
}

void EngineHost::on_frame(Frame& frame) {
  const std::string type = frame_type(frame);
  const Json& h = frame.header;
  // Evaluations that ran come with any frame; a failed one in a frame of its own.
  if (auto ran = h.find("evaled"); ran != h.end() && ran->is_array())
    for (const auto& id : *ran) evaluated(id, std::nullopt);
  if (type == "page_load") {
    platform::PageLoadEvent ev;
    ev.label = util::get_string(h, "label").value_or(bridge::MCP_EDITOR_LABEL);
    ev.url = util::get_string(h, "url").value_or("");
    ev.phase = h.value("finished", false) ? platform::PageLoadPhase::Finished : platform::PageLoadPhase::Started;
    ev.failed = h.value("failed", false);
    if (ev.label == bridge::MCP_EDITOR_LABEL) bridge::mcp_editor_on_page_load(*bridge_, *this, ev);
  } else if (type == "web_process_ended") {
    bridge::mcp_editor_process_ended(*bridge_, true);
  } else if (type == "evaled") {
    if (auto id = h.find("id"); id != h.end()) evaluated(*id, util::get_string(h, "error"));
  } else if (type == "command") {
    on_command(frame);
  } else if (type == "beat") {
    // "loop": how long the engine's main loop has not run; "busy": how long
    // the page's probe has waited, none when it ran.
    auto loop = util::non_negative_integer(h.value("loop", Json(0))).value_or(0);
    auto busy = util::non_negative_integer(h.value("busy", Json(nullptr)));
    auto now = Clock::now();
    std::lock_guard l(mu_);
    watch_.answered = true;
    watch_.heard = now;
    watch_.loop_since = now - std::chrono::milliseconds(loop);
    if (!busy) {
      watch_.busy_since.reset();
      watch_.cancelled_at.reset();
    } else {
      watch_.busy_since = now - std::chrono::milliseconds(*busy);
    }
  } else if (type == "cannot_start") {
    std::lock_guard l(mu_);
    cannot_start_ = util::get_string(h, "error").value_or("");
  } else if (type == "refused") {
    if (auto call = h.find("call"); call != h.end() && call->is_number_unsigned())
      bridge::bridge_refuse(*bridge_, call->get<std::uint64_t>(), util::get_string(h, "error").value_or(""));
  } else if (type == "touched") {
    if (auto call = h.find("call"); call != h.end() && call->is_number_unsigned())
      bridge::bridge_touched(*bridge_, call->get<std::uint64_t>());
  }
}

void EngineHost::evaluated(const Json& id, std::optional<std::string> failure) {
  if (!id.is_number_unsigned()) return;
  std::function<void(std::optional<std::string>)> done;
  {
    std::lock_guard l(mu_);
    auto it = evals_.find(id.get<std::uint64_t>());
    if (it == evals_.end()) return;
    done = std::move(it->second);
    evals_.erase(it);
  }
  done(std::move(failure));
}

void EngineHost::on_command(Frame& frame) {
  const Json& h = frame.header;
  // A command the engine answered itself is only carried out here.
  bool answered = h.value("answered", false);
  auto req = h.find("req");
  if (!answered && (req == h.end() || !req->is_number_unsigned())) return;
  std::uint64_t id = answered ? 0 : req->get<std::uint64_t>();
  platform::CommandRequest request = command_request(h);
  if (!request.is_raw()) {
    // The arguments came as the body.
    auto args = util::parse_json(frame.body);
    if (args) request.args = std::move(*args);
    std::string().swap(frame.body);
  } else if (!frame.spool) {
    request.raw_body = std::move(frame.body);
  }
  std::weak_ptr<EngineHost> weak = weak_from_this();
  platform::Responder responder([weak, id, answered](platform::CommandResult r) {
    if (answered) return;
    if (auto host = weak.lock()) host->send(command_answer(id, r), r.kind == platform::CommandResult::Kind::Bytes
                                                                       ? std::string_view(r.bytes)
                                                                       : std::string_view());
  });
  if (frame.spool) {
    bridge::SpooledOutput out{std::move(frame.spool), frame.spooled, frame.spool_error};
    return serve_spooled_output(bridge_, request, std::move(out), responder);
  }
  if (!serve_bridge_command(bridge_, request, responder))
    responder.reject(platform::command_not_found_text(request.name));
}

}  // namespace zanfo::mcp::engine
