#include "mcp/server/session.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "mcp/before_wait.h"
#include "mcp/server/handler.h"
#include "mcp/server/identity.h"
#include "mcp/server/jsonrpc.h"
#include "mcp/server/outputs.h"
#include "mcp/server/paths.h"
#include "mcp/server/pool.h"
#include "mcp/server/results.h"
#include "mcp/server/strings.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "util/log.h"

namespace zanfo::mcp::server {

std::string start_failure_line(std::string_view reason) { return fmt::format("Zanfo MCP: avvio non riuscito: {}", reason); }

namespace {

std::string id_key(const Json& id) { return util::dump_json(id); }

constexpr std::chrono::milliseconds END_GRACE{1000};
// Threads of the lanes, at most.
constexpr std::size_t EDITOR_LANE_THREADS = 16;
constexpr std::size_t LIVE_LANE_THREADS = 8;
constexpr std::size_t OTHER_LANE_THREADS = 4;
constexpr std::chrono::milliseconds CANCEL_GRACE{2000};
// Calls cut short by the end get this long to answer.
constexpr std::chrono::milliseconds ANSWER_GRACE{5000};
// After a failure that ends the session, requests are still answered (with
// it) this long.
constexpr std::chrono::milliseconds FAILURE_GRACE{1000};

// A request of ours to the client, waiting for its answer.
struct PendingReply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<Json, std::string>> value;

  void fulfil(std::expected<Json, std::string> v) {
    std::lock_guard l(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
};

// The lanes of the requests: calls that run in the hidden editor wait for it
// as entries of their queue, in order; calls for the desktop program's
// windows and the other requests have lanes of their own, so a burst of the
// ones never holds up the others.
enum class Lane { Editor, Live, Other };

Lane lane_of(const Message& m) {
  if (m.method != "tools/call") return Lane::Other;
  auto name = util::get_string(m.params, "name").value_or("");
  if (name == "pdf_show" || name == "pdf_current_document" || name == "pdf_duplicate_current") return Lane::Live;
  if (auto args = m.params.find("arguments"); args != m.params.end() && args->is_object()) {
    if (auto show = args->find("show"); show != args->end() && show->is_boolean() && show->get<bool>())
      return Lane::Live;
    if (util::get_string(*args, "path") == std::optional<std::string>("current")) return Lane::Live;
  }
  return Lane::Editor;
}

// Requests answered at once, without a wait: on the reading thread.
bool is_quick(const Message& m) {
  return m.method != "tools/call" && m.method != "tools/list";
}

class Session : public ClientConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<McpServer> server, std::unique_ptr<LineTransport> transport)
      : server_(std::move(server)),
        transport_(std::move(transport)),
        editor_lane_(EDITOR_LANE_THREADS),
        live_lane_(LIVE_LANE_THREADS),
        other_lane_(OTHER_LANE_THREADS) {}

  void run();

  // ClientConnection
  std::expected<void, std::string> notify(std::string_view method, std::optional<OrderedJson> params) override {
    if (ended_) return std::unexpected(std::string("the session is over"));
    return send(notification_line(method, params));
  }
  std::expected<Json, std::string> request(std::string_view method, std::optional<OrderedJson> params,
                                           std::chrono::milliseconds timeout,
                                           const std::shared_ptr<CancelSignal>& cancel) override;
  std::optional<PeerInfo> peer() const override {
    std::lock_guard l(peer_mu_);
    return peer_;
  }
  void set_peer(PeerInfo peer) override {
    std::lock_guard l(peer_mu_);
    peer_ = std::move(peer);
  }
  bool per_request_mode() const override { return per_request_; }

  // Ends the session from outside: at once, or, with a failure, once the
  // requests that come meanwhile had their answers.
  void request_end(std::optional<std::string> failure);

 private:
  std::expected<void, std::string> send(const std::string& line);
  // The start phase: how the session started, or why it failed.
  struct Started {
    bool ok = false;
    bool per_request = false;
    std::string failure;
  };
  Started start_phase();
  void serve(Message m);
  // A request for the editor lane, to run.
  struct EditorJob {
    WorkPool::Job run;
    std::string id_text;
  };
  // Takes up one request: answered here, queued in its lane, or given back
  // for the editor lane (see WorkPool::start_reader).
  std::optional<EditorJob> take(Message m);
  // Reads the client's messages up to the next request for the editor lane;
  // nothing at the end of the input.
  std::optional<EditorJob> read_next();
  // Queues an editor request, or answers that it cannot run.
  void submit_editor(EditorJob job);
  void answer(const Message& m, const std::shared_ptr<CancelSignal>& cancel);
  void on_notification(const Message& m);
  void on_response(const Message& m);
  void end();

  std::shared_ptr<McpServer> server_;
  std::unique_ptr<LineTransport> transport_;

  std::mutex write_mu_;
  std::atomic<bool> write_failed_{false};

  mutable std::mutex peer_mu_;
  std::optional<PeerInfo> peer_;
  std::atomic<bool> per_request_{false};
  std::atomic<bool> ended_{false};
  std::mutex end_mu_;
  std::optional<std::string> failure_;  // under end_mu_: why the session ends
  std::optional<Message> pending_first_;  // per-request mode: the request that started it

  std::mutex pending_mu_;
  std::map<std::int64_t, std::shared_ptr<PendingReply>> pending_;
  std::int64_t next_request_id_ = 1;

  std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;
  std::multimap<std::string, std::shared_ptr<CancelSignal>> inflight_;
  // Calls the end of the session cut short: they still answer.
  std::set<const CancelSignal*> cut_by_end_;

  WorkPool editor_lane_, live_lane_, other_lane_;
};

std::expected<void, std::string> Session::send(const std::string& line) {
  // A thread that still reads the input hands the reading on before a write
  // that may wait for the client, which may be writing to us meanwhile.
  std::unique_lock l(write_mu_, std::try_to_lock);
  if (!l.owns_lock()) {
    BeforeWait::run();
    l.lock();
  }
  if (write_failed_) return std::unexpected(std::string("the output is closed"));
  auto r = BeforeWait::pending() ? transport_->write_line_or_wait(line, BeforeWait::run) : transport_->write_line(line);
  if (!r) {
    // The client is gone: the reader stops too.
    write_failed_ = true;
    transport_->close();
  }
  return r;
}

std::expected<Json, std::string> Session::request(std::string_view method, std::optional<OrderedJson> params,
                                                  std::chrono::milliseconds timeout,
                                                  const std::shared_ptr<CancelSignal>& cancel) {
  if (ended_) return std::unexpected(std::string("the session is over"));
  // The client may take its time: later calls need not wait behind this one,
  // and its answer must be read.
  BeforeWait::run();
  bridge::pass_current_turn();
  auto pending = std::make_shared<PendingReply>();
  std::int64_t id;
  {
    std::lock_guard l(pending_mu_);
    id = next_request_id_++;
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard l(pending_mu_);
    pending_.erase(id);
  };
  if (auto sent = send(request_line(id, method, params)); !sent) {
    forget();
    return std::unexpected(sent.error());
  }
  CancelSubscription sub(cancel, [pending] { pending->fulfil(std::unexpected(std::string("cancelled"))); });
  std::unique_lock l(pending->mu);
  bool answered = pending->cv.wait_for(l, timeout, [&] { return pending->value.has_value(); });
  if (!answered) {
    l.unlock();
    forget();
    OrderedJson p = OrderedJson::object();
    p["requestId"] = id;
    p["reason"] = "timeout";
    (void)notify("notifications/cancelled", std::move(p));
    return std::unexpected(fmt::format("no answer to {} within {} ms", method, timeout.count()));
  }
  auto value = std::move(*pending->value);
  l.unlock();
  forget();
  return value;
}

Session::Started Session::start_phase() {
  using S = LineTransport::Read::Status;
  auto fail = [](std::string why) { return Started{false, false, std::move(why)}; };
  for (;;) {
    auto read = transport_->read_line();
    if (read.status == S::End) return fail("l'ingresso si è chiuso prima della richiesta initialize");
    if (read.status == S::Failed) return fail(fmt::format("lettura dell'ingresso non riuscita: {}", read.text));
    if (read.status == S::TooLong) {
      RpcError e{rpc::PARSE_ERROR, "Parse error: the message is longer than 16 MiB", std::nullopt};
      if (auto s = send(error_line("null", e)); !s)
        return fail(fmt::format("invio di una risposta non riuscito: {}", s.error()));
      continue;
    }
    if (is_blank(read.text)) continue;
    Message m = parse_message(read.text);
    auto reply = [&](const std::expected<OrderedJson, RpcError>& a) -> std::optional<std::string> {
      auto s = send(a ? response_line(m.id_text, *a) : error_line(m.id_text, a.error()));
      if (!s) return fmt::format("invio della risposta a {} non riuscito: {}", m.method, s.error());
      return std::nullopt;
    };
    switch (m.kind) {
      case Message::Kind::Invalid:
        if (auto s = send(error_line(m.id_text, m.invalid)); !s)
          return fail(fmt::format("invio di una risposta non riuscito: {}", s.error()));
        continue;
      case Message::Kind::Notification:
        return fail(fmt::format("è arrivata la notifica {} prima della richiesta initialize", m.method));
      case Message::Kind::Response:
      case Message::Kind::ErrorReply:
        // One with id null answers nothing of ours: it is dropped.
        if (m.id.is_null()) continue;
        return fail("è arrivata una risposta prima della richiesta initialize");
      case Message::Kind::Request:
        break;
    }

    RequestContext ctx{m.id, request_meta(m.params), shared_from_this(), CancelSignal::create()};
    if (m.method == "initialize") {
      auto a = handle_request(*server_, m.method, m.params, ctx);
      if (auto failed = reply(a)) return fail(*failed);
      if (a) return Started{true, false, {}};
      continue;
    }
    if (m.method == "ping") {
      if (auto failed = reply(OrderedJson::object())) return fail(*failed);
      continue;
    }
    auto missing = missing_meta_keys(ctx.meta);
    if (!missing.empty()) {
      if (auto failed = reply(std::unexpected(missing_meta_error(missing)))) return fail(*failed);
      continue;
    }
    if (m.method == "server/discover") {
      if (auto failed = reply(handle_request(*server_, m.method, m.params, ctx))) return fail(*failed);
      continue;
    }
    auto revision = inline_revision(ctx.meta).value_or("");
    if (is_supported_version(revision)) {
      // This request is the first one the running session serves.
      per_request_ = true;
      pending_first_ = std::move(m);
      return Started{true, true, {}};
    }
    if (auto failed = reply(std::unexpected(unsupported_version_error(revision)))) return fail(*failed);
  }
}

void Session::serve(Message m) {
  if (auto job = take(std::move(m))) submit_editor(std::move(*job));
}

void Session::submit_editor(EditorJob job) {
  if (!editor_lane_.submit(std::move(job.run)))
    (void)send(error_line(job.id_text, RpcError{rpc::INTERNAL_ERROR, "Internal error: no task for the request", std::nullopt}));
}

std::optional<Session::EditorJob> Session::take(Message m) {
  auto cancel = CancelSignal::create();
  const std::string id_text = m.id_text;
  auto key = id_key(m.id);
  {
    std::lock_guard l(inflight_mu_);
    inflight_.emplace(key, cancel);
  }
  if (is_quick(m)) {
    answer(m, cancel);
    return std::nullopt;
  }
  bool queued = false;
  switch (lane_of(m)) {
    case Lane::Editor:
      return EditorJob{[self = shared_from_this(), m = std::move(m), cancel](std::uint64_t seq) {
                         // The order the calls came in is the order they ask for the editor.
                         std::optional<bridge::TurnScope> turn;
                         if (self->server_->bridge) turn.emplace(self->server_->bridge->operation_lock, seq);
                         self->answer(m, cancel);
                       },
                       id_text};
    case Lane::Live:
      queued = live_lane_.submit([self = shared_from_this(), m = std::move(m), cancel](std::uint64_t) {
        self->answer(m, cancel);
      });
      break;
    case Lane::Other:
      queued = other_lane_.submit([self = shared_from_this(), m = std::move(m), cancel](std::uint64_t) {
        self->answer(m, cancel);
      });
      break;
  }
  if (!queued) {
    {
      std::lock_guard l(inflight_mu_);
      for (auto it = inflight_.find(key); it != inflight_.end() && it->first == key; ++it)
        if (it->second == cancel) {
          inflight_.erase(it);
          break;
        }
    }
    (void)send(error_line(id_text, RpcError{rpc::INTERNAL_ERROR, "Internal error: no task for the request", std::nullopt}));
  }
  return std::nullopt;
}

void Session::answer(const Message& m, const std::shared_ptr<CancelSignal>& cancel) {
  RequestContext ctx{m.id, request_meta(m.params), shared_from_this(), cancel};
  Answer a = [&]() -> Answer {
    // Cancelled while it waited in its lane: nothing to do, nothing to answer.
    if (cancel->cancelled()) return OrderedJson::object();
    try {
      return handle_request(*server_, m.method, m.params, ctx);
    } catch (const std::exception& e) {
      return std::unexpected(RpcError{rpc::INTERNAL_ERROR, fmt::format("Internal error: {}", e.what()), std::nullopt});
    }
  }();
  bool cut = false;
  {
    std::lock_guard l(inflight_mu_);
    cut = cut_by_end_.count(cancel.get()) > 0;
  }
  // A request the client cancelled gets no answer.
  if (!cancel->cancelled() || cut) {
    std::string line = a ? response_line(m.id_text, *a) : error_line(m.id_text, a.error());
    // The client's reader could not take a longer line.
    if (line.size() > MAX_ANSWER_LINE_BYTES)
      line = error_line(m.id_text, RpcError{rpc::INTERNAL_ERROR,
                                            fmt::format("Internal error: the answer would be {}.",
                                                        answer_size_text(line.size())),
                                            std::nullopt});
    (void)send(line);
  }
  auto key = id_key(m.id);
  std::lock_guard l(inflight_mu_);
  for (auto it = inflight_.find(key); it != inflight_.end() && it->first == key; ++it)
    if (it->second == cancel) {
      inflight_.erase(it);
      break;
    }
  cut_by_end_.erase(cancel.get());
  inflight_cv_.notify_all();
}

void Session::request_end(std::optional<std::string> failure) {
  if (!failure) {
    transport_->close();
    return;
  }
  {
    std::lock_guard l(end_mu_);
    if (failure_) return;
    failure_ = *failure;
  }
  util::log_line(fmt::format("Zanfo MCP: {}", *failure));
  platform::spawn_detached([self = shared_from_this()] {
    std::this_thread::sleep_for(FAILURE_GRACE);
    self->transport_->close();
  });
}

void Session::on_notification(const Message& m) {
  if (m.method == "notifications/cancelled") {
    auto id = m.params.find("requestId");
    if (id == m.params.end() || !is_valid_id(*id)) return;
    std::vector<std::shared_ptr<CancelSignal>> hit;
    {
      std::lock_guard l(inflight_mu_);
      auto key = id_key(*id);
      for (auto it = inflight_.find(key); it != inflight_.end() && it->first == key; ++it) hit.push_back(it->second);
    }
    for (auto& c : hit) c->cancel();
  }
  // notifications/initialized, roots/list_changed and the rest need nothing:
  // the folders are gathered afresh for every call.
}

void Session::on_response(const Message& m) {
  std::optional<std::int64_t> id;
  if (m.id.is_number_integer()) id = m.id.get<std::int64_t>();
  if (!id) return;
  std::shared_ptr<PendingReply> pending;
  {
    std::lock_guard l(pending_mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    pending = it->second;
  }
  if (m.kind == Message::Kind::Response) {
    pending->fulfil(m.result);
  } else {
    std::string message = "error";
    if (m.error.is_object())
      if (auto msg = util::get_string(m.error, "message")) message = *msg;
    pending->fulfil(std::unexpected(fmt::format("the client answered an error: {}", message)));
  }
}

void Session::end() {
  auto settle = [&](std::chrono::milliseconds limit) {
    std::unique_lock l(inflight_mu_);
    inflight_cv_.wait_for(l, limit, [&] { return inflight_.empty(); });
  };
  // Requests under way get a moment to answer (a ping sent just before the
  // end of input); the others are cancelled and answer what became of them
  // (a file written, or nothing), so that their trace records come before
  // the end record and no file is left that no answer tells of.
  settle(END_GRACE);
  ended_ = true;
  server_->ending = true;
  {
    std::lock_guard l(pending_mu_);
    for (auto& [id, p] : pending_) p->fulfil(std::unexpected(std::string("the session is over")));
  }
  std::vector<std::shared_ptr<CancelSignal>> cut;
  {
    std::lock_guard l(inflight_mu_);
    for (auto& [key, c] : inflight_) {
      cut_by_end_.insert(c.get());
      cut.push_back(c);
    }
  }
  for (auto& c : cut) c->cancel();
  // No output is left half-written in the user's folders.
  end_output_writes(CANCEL_GRACE);
  settle(ANSWER_GRACE);
}

std::optional<Session::EditorJob> Session::read_next() {
  using S = LineTransport::Read::Status;
  while (!write_failed_) {
    auto read = transport_->read_line();
    if (read.status == S::End || read.status == S::Failed) break;
    if (read.status == S::TooLong) {
      (void)send(error_line("null", RpcError{rpc::PARSE_ERROR, "Parse error: the message is longer than 16 MiB",
                                              std::nullopt}));
      continue;
    }
    if (is_blank(read.text)) continue;
    Message m = parse_message(read.text);
    switch (m.kind) {
      case Message::Kind::Invalid:
        (void)send(error_line(m.id_text, m.invalid));
        break;
      case Message::Kind::Request:
        if (auto job = take(std::move(m))) return job;
        break;
      case Message::Kind::Notification:
        on_notification(m);
        break;
      case Message::Kind::Response:
      case Message::Kind::ErrorReply:
        on_response(m);
        break;
    }
  }
  return std::nullopt;
}

void Session::run() {
  std::weak_ptr<Session> weak = shared_from_this();
  server_->stop.attach([weak](std::optional<std::string> failure) {
    if (auto self = weak.lock()) self->request_end(std::move(failure));
  });
  auto failure = [this] {
    std::lock_guard l(end_mu_);
    return failure_;
  };
  auto started = start_phase();
  if (!started.ok) {
    auto why = failure();
    util::log_line(start_failure_line(why.value_or(started.failure)));
    ended_ = true;
    server_->stop.detach();
    if (server_->end_process) server_->end_process(why ? 1 : 0);
    return;
  }
  auto p = peer();
  std::string client = p ? p->client_name + " " + p->client_version : std::string();
  trace::trace_event(server_->trace, "session",
                     Json{{"event", "start"}, {"client", client}, {"version", SERVER_VERSION},
                          {"roots", server_->root_texts}});
  if (pending_first_) {
    serve(std::move(*pending_first_));
    pending_first_.reset();
  }

  // The reading goes on from thread to thread of the editor lane: the one
  // that reads a call for the editor runs it while another reads on.
  auto reading = std::make_shared<std::promise<void>>();
  auto read_over = reading->get_future();
  auto over = [reading] { reading->set_value(); };
  auto read = [self = shared_from_this()]() -> std::optional<WorkPool::Job> {
    auto job = self->read_next();
    if (!job) return std::nullopt;
    return std::move(job->run);
  };
  // With an editor whose waits hand the reading on, a call runs on the
  // thread that read it while no other one runs.
  WorkPool::Watch watch;
  if (server_->waits_hand_on)
    watch = [self = shared_from_this()](std::vector<int>& fds) { return self->transport_->watch(fds); };
  if (!editor_lane_.start_reader(read, over, watch)) {
    // No thread for it: this one reads, and the calls wait in their lane.
    while (auto job = read_next()) submit_editor(std::move(*job));
    over();
  }
  read_over.wait();
  end();
  editor_lane_.close();
  live_lane_.close();
  other_lane_.close();
  trace::trace_event(server_->trace, "session", Json{{"event", "end"}});
  server_->stop.detach();
  if (server_->end_process) server_->end_process(failure() ? 1 : 0);
}

}  // namespace

void SessionStop::attach(Handler handler) {
  std::optional<std::optional<std::string>> pending;
  {
    std::lock_guard l(mu_);
    handler_ = handler;
    pending = std::exchange(pending_, std::nullopt);
  }
  if (pending && handler) handler(std::move(*pending));
}

void SessionStop::detach() {
  std::lock_guard l(mu_);
  handler_ = nullptr;
}

bool SessionStop::request(std::optional<std::string> failure) {
  Handler handler;
  {
    std::lock_guard l(mu_);
    if (!handler_) {
      if (!pending_) pending_ = std::move(failure);
      return false;
    }
    handler = handler_;
  }
  handler(std::move(failure));
  return true;
}

std::optional<int> AppSlot::attach(platform::Application& app) {
  std::lock_guard l(mu_);
  if (ended_) return ended_;
  app_ = &app;
  cv_.notify_all();
  return std::nullopt;
}

platform::Application* AppSlot::wait(const std::shared_ptr<CancelSignal>& cancel) const {
  CancelSubscription sub(cancel, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return app_ || ended_ || (cancel && cancel->cancelled()); });
  return app_;
}

void AppSlot::end_process(int code) {
  platform::Application* app;
  {
    std::lock_guard l(mu_);
    if (!app_) {
      // run() ends the process with the code once the backend is built.
      ended_ = code;
      cv_.notify_all();
      return;
    }
    app = app_;
  }
  app->exit(code);
  // Should the loop be gone already, the process still ends with the code.
  platform::spawn_detached([code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    platform::end_process_now(code);
  });
}

void install_live_client(McpServer& server, LiveCall raw) {
  // A call that waits for the desktop program lets later calls go to the
  // hidden editor before it.
  LiveCall call = [raw](const live::Request& request, const live::LiveProgress& progress,
                        const std::shared_ptr<CancelSignal>& cancel) {
    BeforeWait::run();
    bridge::pass_current_turn();
    return raw(request, progress, cancel);
  };
  server.live_call = call;
  server.live_run = [call](const bridge::LiveRun& run, const bridge::ProgressSink& sink,
                           const std::shared_ptr<CancelSignal>& cancel) -> std::expected<bridge::LiveAnswer, EditorError> {
    live::RunRequest r{run.path, run.window, run.operation, run.args, run.inputs, std::nullopt};
    if (!run.based_on.is_null()) r.based_on = run.based_on;
    live::LiveProgress progress;
    if (sink)
      progress = [sink](const live::ProgressEvent& p) { sink(bridge::ProgressUpdate{p.done, p.total, p.message}); };
    auto answer = call(r, progress, cancel);
    if (!answer) return std::unexpected(answer.error());
    return bridge::LiveAnswer{std::move(answer->result), std::move(answer->outputs)};
  };
  server.live_current = [call](const std::shared_ptr<CancelSignal>& cancel) -> std::expected<Json, EditorError> {
    auto answer = call(live::CurrentRequest{}, {}, cancel);
    if (!answer) return std::unexpected(answer.error());
    // The record's members are read once each: a repeated one is a bad answer.
    for (const char* member : {"label", "name", "path"})
      if (std::find(answer->repeated_members.begin(), answer->repeated_members.end(), member) !=
          answer->repeated_members.end())
        return std::unexpected(
            EditorError{codes::INTERNAL, fmt::format("Bad answer from Zanfo: duplicate field `{}`", member)});
    return std::move(answer->result);
  };
}

namespace {

std::shared_ptr<McpServer> base_server(std::shared_ptr<bridge::Bridge> bridge, std::vector<std::string> roots) {
  auto server = std::make_shared<McpServer>();
  server->bridge = bridge;
  for (const auto& r : roots) server->root_texts.push_back(path_display(r));
  server->roots = std::move(roots);
  server->trace = trace::make_trace();
  install_live_client(*server, [](const live::Request& request, const live::LiveProgress& progress,
                                  const std::shared_ptr<CancelSignal>& cancel) {
    return live::live_call(progress, request, cancel);
  });
  return server;
}

}  // namespace

std::shared_ptr<McpServer> make_mcp_server(std::shared_ptr<AppSlot> app, std::shared_ptr<bridge::Bridge> bridge,
                                           std::vector<std::string> roots) {
  auto server = base_server(bridge, std::move(roots));
  server->app = app;
  server->editor = [app, weak = std::weak_ptr<bridge::Bridge>(bridge),
                    srv = std::weak_ptr<McpServer>(server)](const bridge::EditorCall& call)
      -> std::expected<bridge::EditorCallResult, EditorError> {
    auto b = weak.lock();
    if (!b) return std::unexpected(EditorError{codes::UNAVAILABLE, "The Zanfo editor page is not open."});
    // The session may have started before the backend: the editor cannot be
    // there before the application.
    platform::Application* a = app->wait(call.cancel);
    if (!a) {
      if (call.cancel && call.cancel->cancelled())
        return std::unexpected(EditorError{codes::CANCELLED, CANCELLED_TEXT});
      return std::unexpected(EditorError{codes::UNAVAILABLE, "The Zanfo editor page is not open."});
    }
    bridge::LiveRunner live;
    if (auto s = srv.lock()) live = s->live_run;
    return bridge::editor_call(*a, *b, call, live);
  };
  server->end_process = [app](int code) { app->end_process(code); };
  return server;
}

std::shared_ptr<McpServer> make_mcp_server(std::shared_ptr<bridge::EditorPage> page,
                                           std::shared_ptr<bridge::Bridge> bridge, std::vector<std::string> roots,
                                           std::function<void(int)> end_process) {
  auto server = base_server(bridge, std::move(roots));
  server->editor = [page, bridge, srv = std::weak_ptr<McpServer>(server)](const bridge::EditorCall& call) {
    bridge::LiveRunner live;
    if (auto s = srv.lock()) live = s->live_run;
    return bridge::editor_call(*page, *bridge, call, live);
  };
  server->waits_hand_on = true;
  server->end_process = std::move(end_process);
  return server;
}

void run_mcp_session(std::shared_ptr<McpServer> server, std::unique_ptr<LineTransport> transport) {
  auto session = std::make_shared<Session>(std::move(server), std::move(transport));
  session->run();
}

void start_mcp_session(std::shared_ptr<McpServer> server) {
  // A client that closes its end must not kill the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Without its thread there is no session: start-up ends.
  if (!platform::spawn_detached([server = std::move(server)]() mutable { run_mcp_session(std::move(server)); }))
    std::abort();
}

}  // namespace zanfo::mcp::server
