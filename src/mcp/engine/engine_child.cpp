#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/args.h"
#include "context/context.h"
#include "context/url.h"
#include "mcp/bridge.h"
#include "mcp/bridge_commands.h"
#include "mcp/engine/engine.h"
#include "mcp/run_mode.h"
#include "platform/application.h"
#include "platform/window.h"
#include "util/log.h"

namespace zanfo::mcp::engine {

namespace {

// Frames to the session. The main thread writes a frame itself when the
// socket takes it whole at once; what the socket cannot take yet, and every
// frame after it, goes out from a thread of its own: the main thread never
// waits for the socket, whatever the size of a body.
class Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Outbox() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits until what was queued is written (at most the limit).
  void flush(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return queue_.empty() && !writing_; });
  }
  // An evaluation that ran: the session hears of it with the next frame,
  // not with a frame of its own.
  void note_evaled(const Json& id) {
    std::string text = util::dump_json(id);
    std::lock_guard l(mu_);
    if (!evaled_.empty()) evaled_ += ',';
    evaled_ += text;
  }
  // False when the frame is over a limit: nothing goes, and the
  // acknowledgements wait for the next frame.
  bool send(const Json& header, std::string body = {}) { return send_text(util::dump_json(header), std::move(body)); }
  // The same with the header written as the text of a JSON object.
  bool send_text(std::string header, std::string body = {}) {
    std::lock_guard l(mu_);
    if (!evaled_.empty() && header.size() > 2 && header.back() == '}')
      header.insert(header.size() - 1, ",\"evaled\":[" + evaled_ + "]");
    auto head = frame_head(std::string_view(header), body.size());
    if (!head) return false;
    evaled_.clear();
    // A session that is gone ends this process through its reader.
    if (closed_ || failed_) return true;
    std::size_t sent = 0;
    if (queue_.empty() && !writing_) {
      auto r = send_frame_bytes(fd_, *head, body, 0, false);
      if (!r) {
        failed_ = true;
        return true;
      }
      sent = *r;
      if (sent == head->size() + body.size()) return true;
    }
    queue_.push_back(Pending{std::move(*head), std::move(body), sent});
    cv_.notify_all();
    return true;
  }

 private:
  struct Pending {
    std::string head, body;
    std::size_t sent = 0;
  };
  void run() {
    for (;;) {
      Pending item;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
      }
      bool ok = send_frame_bytes(fd_, item.head, item.body, item.sent, true).has_value();
      {
        std::lock_guard l(mu_);
        writing_ = false;
        if (!ok) failed_ = true;
      }
      cv_.notify_all();
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool closed_ = false;
  bool writing_ = false;
  bool failed_ = false;
  std::string evaled_;  // the ids, as JSON texts between commas
  std::thread thread_;
};

// Page commands waiting for the session's answer.
class Pending {
 public:
  std::uint64_t add(platform::Responder r) {
    std::lock_guard l(mu_);
    std::uint64_t id = next_++;
    map_.emplace(id, std::move(r));
    return id;
  }
  std::optional<platform::Responder> take(std::uint64_t id) {
    std::lock_guard l(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    auto r = std::move(it->second);
    map_.erase(it);
    return r;
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, platform::Responder> map_;
};

// The inputs of the calls under way that the session handed over: the page
// reads them here, through the descriptors the session opened and checked.
// A call's inputs go at its reply, at the session's word, or with the page.
class HandedInputs {
 public:
  HandedInputs() : bridge_(bridge::Bridge::create()) {}

  void add(std::uint64_t call, const Json& listed, std::vector<util::Fd>& fds) {
    if (!listed.is_array() || listed.size() != fds.size()) return;
    bridge::PendingCall entry;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const Json& row = listed[i];
      if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_string() ||
          !row[2].is_number_unsigned())
        return;
      InputFile input;
      input.path = row[1].get<std::string>();
      input.size = row[2].get<std::uint64_t>();
      input.file = std::make_shared<util::Fd>(std::move(fds[i]));
      entry.inputs.emplace(row[0].get<std::string>(), std::move(input));
    }
    std::lock_guard l(bridge_->pending_mu);
    bridge_->pending_calls.insert_or_assign(call, std::move(entry));
  }
  void drop(std::uint64_t call) {
    std::lock_guard l(bridge_->pending_mu);
    bridge_->pending_calls.erase(call);
  }
  void clear() {
    std::lock_guard l(bridge_->pending_mu);
    bridge_->pending_calls.clear();
  }
  // Runs a command of the session's on this side's calls alone: for the
  // checks of the ones that answer null whatever becomes of their call.
  void check(const platform::CommandRequest& req, const platform::Responder& r) { serve_bridge_command(bridge_, req, r); }
  // Serves mcp_read_input of a call handed over; false for another call.
  // `began` is set when this read is the page's first step on the call.
  bool serve_read(const platform::CommandRequest& req, const platform::Responder& r, bool& began) {
    began = false;
    auto call = commands::u64_arg(req, "call");
    if (!call) return false;
    {
      std::lock_guard l(bridge_->pending_mu);
      auto it = bridge_->pending_calls.find(*call);
      if (it == bridge_->pending_calls.end()) return false;
      began = !it->second.touched;
    }
    serve_bridge_command(bridge_, req, r);
    std::lock_guard l(bridge_->pending_mu);
    auto it = bridge_->pending_calls.find(*call);
    began = began && it != bridge_->pending_calls.end() && it->second.touched;
    return true;
  }

 private:
  std::shared_ptr<bridge::Bridge> bridge_;
};

static_assert(MAX_BODY_BYTES == bridge::MAX_PAGE_ANSWER_BYTES);

// The call a page command names: mcp_write_output in its header, the others
// in their arguments.
std::optional<std::uint64_t> call_of(const platform::CommandRequest& req) {
  if (req.is_raw()) {
    auto text = commands::header(req, "x-zanfo-call");
    return text ? bridge::parse_call_header(*text) : std::nullopt;
  }
  auto call = commands::u64_arg(req, "call");
  return call ? std::optional<std::uint64_t>(*call) : std::nullopt;
}

// What a command carries, for the text of a refusal.
std::string answer_name(const platform::CommandRequest& req) {
  if (req.name == "mcp_write_output") {
    auto name = commands::header(req, "x-zanfo-output");
    if (name && bridge::is_plain_header_text(*name)) return "output \"" + *name + "\"";
    return "output";
  }
  if (req.name == "mcp_reply") return "result";
  return "answer";
}

// Whether the page's main thread runs scripts: once a page has loaded, a
// trivial one is evaluated at each tick of the heartbeat while none is under
// way; age() is how long the one under way has waited.
class PageProbe : public std::enable_shared_from_this<PageProbe> {
 public:
  // On the main thread.
  void look(platform::Application& app) {
    std::uint64_t gen = 0;
    {
      std::lock_guard l(mu_);
      if (since_ || !loaded_) return;
    }
    auto w = app.get_window(bridge::MCP_EDITOR_LABEL);
    if (!w) return;
    {
      std::lock_guard l(mu_);
      since_ = std::chrono::steady_clock::now();
      gen = ++gen_;
    }
    // The answer may come on any thread.
    w->evaluate("0", [weak = weak_from_this(), gen](std::expected<void, std::string>) {
      if (auto self = weak.lock()) self->answered(gen);
    });
  }
  // Milliseconds, or null when none is under way.
  Json age() {
    std::lock_guard l(mu_);
    if (!since_) return nullptr;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since_).count();
  }
  // A new document (`loaded`) or web process: the probe under way tells nothing.
  void reset(bool loaded) {
    std::lock_guard l(mu_);
    ++gen_;
    since_.reset();
    loaded_ = loaded;
  }

 private:
  void answered(std::uint64_t gen) {
    std::lock_guard l(mu_);
    if (gen == gen_) since_.reset();
  }
  std::mutex mu_;
  std::uint64_t gen_ = 0;
  bool loaded_ = false;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// The heartbeat to the session, from a thread of its own, so that a main
// loop held up (a long body from the page) is told apart from a process
// that stopped: every beat says how long the main loop has not run (it is
// posted a tick) and how long the page's probe has waited.
class Heartbeat {
 public:
  Heartbeat(platform::Application& app, Outbox& out, std::shared_ptr<PageProbe> probe)
      : state_(std::make_shared<State>()), thread_([this, &app, &out, probe] { run(app, out, probe); }) {}
  ~Heartbeat() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    std::atomic<Clock::rep> tick{Clock::now().time_since_epoch().count()};
    std::atomic<bool> posted{false};
  };
  void run(platform::Application& app, Outbox& out, const std::shared_ptr<PageProbe>& probe) {
    std::unique_lock l(mu_);
    // The first beat goes at once: the session knows the engine runs before
    // its page has loaded.
    do {
      if (!state_->posted.exchange(true))
        app.post([state = state_, &app, probe] {
          state->tick = Clock::now().time_since_epoch().count();
          state->posted = false;
          probe->look(app);
        });
      auto loop = std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now() - Clock::time_point(Clock::duration(state_->tick.load())));
      out.send(Json{{"t", "beat"}, {"loop", loop.count()}, {"busy", probe->age()}});
    } while (!cv_.wait_for(l, HEARTBEAT_EVERY, [&] { return stopped_; }));
  }
  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

platform::CommandResult answer_of(Frame& f) {
  const Json& h = f.header;
  if (auto v = h.find("value"); v != h.end()) return platform::CommandResult::ok(*v);
  if (h.value("bytes", false)) return platform::CommandResult::ok_bytes(std::move(f.body));
  if (auto e = h.find("errorValue"); e != h.end()) return platform::CommandResult::fail_value(*e);
  return platform::CommandResult::fail(util::get_string(h, "error").value_or("no answer"));
}

// Descriptor 0 is the socket; it moves to a close-on-exec descriptor so the
// web engine's own processes never hold it (its end must be seen at once),
// and 0 becomes the null device.
int take_session_socket() {
  int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return fd;
}

}  // namespace

bool is_engine_start(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != ENGINE_FLAG) return false;
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
}

int run_engine(const context::Context& ctx, const McpSetupCapture& capture) {
  pid_t parent = ::getppid();
  // The session's end ends this process too.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 0;
  int fd = take_session_socket();
  if (fd < 0) return ENGINE_CANNOT_START;
  util::Fd socket(fd);

  auto made = platform::make_application();
  if (!made) {
    util::logf("error while building Zanfo MCP: {}", made.error());
    // The session tells its client why.
    (void)write_frame(socket.get(), Json{{"t", "cannot_start"}, {"error", made.error()}});
    return ENGINE_CANNOT_START;
  }
  platform::Application& app = **made;
  Outbox out(socket.get());
  Pending pending;
  HandedInputs handed;

  app.set_access_check([&ctx](std::string_view key, std::string_view label, std::string_view url) {
    return ctx.check(key, label, url);
  });
  app.set_command_handler([&](const platform::CommandRequest& req, const platform::Responder& r) {
    if (req.name == "mcp_read_input") {
      bool began = false;
      if (handed.serve_read(req, r, began)) {
        // The session hears that the page began on the call before any
        // later news of the page.
        if (began) out.send_text(fmt::format("{{\"t\":\"touched\",\"call\":{}}}", *commands::u64_arg(req, "call")));
        return true;
      }
    }
    std::optional<platform::CommandResult> checked;
    if (req.name == "mcp_reply" || req.name == "mcp_progress") {
      // Reads after the reply find no call, as in the session.
      if (req.name == "mcp_reply")
        if (auto call = commands::u64_arg(req, "call")) handed.drop(*call);
      // These answer null once their arguments pass the session's checks,
      // whatever becomes of the call: the page hears it from here, once
      // the session has it.
      handed.check(req, platform::Responder([&checked](platform::CommandResult c) { checked = std::move(c); }));
      if (!checked) checked = platform::CommandResult::fail("no answer");
      if (checked->is_error()) {
        r.send(std::move(*checked));
        return true;
      }
    }
    // The arguments go as the body, as JSON text: a long text the page
    // answers is no header.
    std::string h = "{\"t\":\"command\",\"name\":";
    h += util::json_quote(req.name);
    h += ",\"label\":";
    h += util::json_quote(req.window_label);
    h += ",\"url\":";
    h += util::json_quote(req.page_url);
    std::string body;
    if (req.is_raw()) {
      h += ",\"raw\":true,\"headers\":{";
      bool first = true;
      for (const auto& [k, v] : req.headers) {
        if (!first) h += ',';
        first = false;
        h += util::json_quote(k);
        h += ':';
        h += util::json_quote(v);
      }
      h += '}';
      body = req.take_raw_body();
    } else {
      body = util::dump_json(req.args);
    }
    if (body.size() > MAX_BODY_BYTES) {
      // Too large to carry: the call it belongs to fails at once, and the
      // page hears why.
      std::string text = bridge::answer_too_large_text(answer_name(req), body.size());
      if (auto call = call_of(req)) out.send(Json{{"t", "refused"}, {"call", *call}, {"error", text}});
      r.send(platform::CommandResult::fail(std::move(text)));
      return true;
    }
    std::optional<std::uint64_t> req_id;
    if (checked)
      h += ",\"answered\":true}";
    else
      h += fmt::format(",\"req\":{}}}", *(req_id = pending.add(r)));
    if (!out.send_text(std::move(h), std::move(body))) {
      if (req_id) pending.take(*req_id);
      r.send(platform::CommandResult::fail("the answer cannot be carried to the MCP session"));
      return true;
    }
    if (checked) r.send(std::move(*checked));
    return true;
  });
  auto probe = std::make_shared<PageProbe>();
  app.set_page_load_handler([&](const platform::PageLoadEvent& ev) {
    if (ev.label == bridge::MCP_EDITOR_LABEL && ev.phase == platform::PageLoadPhase::Finished) probe->reset(true);
    out.send(Json{{"t", "page_load"},
                  {"label", ev.label},
                  {"url", ev.url},
                  {"finished", ev.phase == platform::PageLoadPhase::Finished},
                  {"failed", ev.failed}});
  });
  app.set_window_event_handler([&](platform::WindowEvent& ev) {
    if (ev.label != bridge::MCP_EDITOR_LABEL) return;
    if (ev.kind == platform::WindowEventKind::WebProcessEnded) {
      handed.clear();
      probe->reset(false);
      out.send(Json{{"t", "web_process_ended"}});
    }
    if (ev.kind == platform::WindowEventKind::Destroyed) {
      out.send(Json{{"t", "destroyed"}});
      app.exit(0);
    }
  });

  // The session's scripts and answers, read by the main loop as they come;
  // the session's end ends this process.
  auto on_frame = [&app, &pending, &out, &handed, address = capture.editor_address](Frame& f) {
    const std::string type = frame_type(f);
    if (type == "eval") {
      if (auto call = f.header.find("call"); call != f.header.end() && call->is_number_unsigned())
        handed.add(call->get<std::uint64_t>(), f.header["inputs"], f.fds);
      auto w = app.get_window(bridge::MCP_EDITOR_LABEL);
      std::string script = util::get_string(f.header, "script").value_or("");
      auto id = f.header.find("id");
      if (id == f.header.end()) {
        if (w) w->eval(script);
      } else if (!w) {
        out.send(Json{{"t", "evaled"}, {"id", *id}, {"error", "The Zanfo editor page is not open."}});
      } else {
        // Answered when the page has run it, with the engine's failure if it did not.
        w->evaluate(script, [&out, id = *id](std::expected<void, std::string> ran) {
          if (ran) return out.note_evaled(id);
          out.send(Json{{"t", "evaled"}, {"id", id}, {"error", ran.error()}});
        });
      }
    } else if (type == "ended") {
      if (auto call = f.header.find("call"); call != f.header.end() && call->is_number_unsigned())
        handed.drop(call->get<std::uint64_t>());
    } else if (type == "load") {
      if (auto w = app.get_window(bridge::MCP_EDITOR_LABEL)) w->navigate(address);
    } else if (type == "answer") {
      auto req = f.header.find("req");
      if (req == f.header.end() || !req->is_number_unsigned()) return;
      if (auto r = pending.take(req->get<std::uint64_t>())) r->send(answer_of(f));
    }
  };
  Heartbeat heartbeat(app, out, probe);
  auto frames = std::make_shared<FrameStream>(socket.get());
  auto read_frames = [frames, on_frame]() {
    Frame f;
    for (;;) {
      switch (frames->next(f)) {
        case FrameStream::Status::Frame: on_frame(f); continue;
        case FrameStream::Status::Again: return true;
        case FrameStream::Status::End:
        case FrameStream::Status::Error:
          // Nothing more to serve: the process ends without running its
          // exit handlers under the web engine's threads.
          std::_Exit(0);
      }
    }
  };

  auto code = app.run([&app, &capture, &read_frames, fd]() -> std::expected<void, std::string> {
    if (!app.watch_readable(fd, read_frames)) return std::unexpected(std::string("the session's socket cannot be watched"));
    app.set_activation_policy(platform::ActivationPolicy::Accessory);
    if (!context::parse_url(capture.editor_address)) return std::unexpected(std::string("url editor non valido"));
    if (auto w = app.create_window(mcp_editor_window_options(capture)); !w) return std::unexpected(w.error());
    return {};
  });
  if (!code) out.send(Json{{"t", "cannot_start"}, {"error", code.error()}});
  out.flush(std::chrono::seconds(2));
  if (!code) {
    util::logf("error while running Zanfo MCP: {}", code.error());
    std::_Exit(ENGINE_CANNOT_START);
  }
  std::_Exit(*code);
}

}  // namespace zanfo::mcp::engine
