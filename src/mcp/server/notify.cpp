/*
 * Sends progress and readiness notifications to the client from background threads. Progress
 * passes through a one-slot mailbox: the sink overwrites the slot under a mutex, and a forwarding
 * thread empties it and sends at a limited rate, outside the lock. Finishing marks the mailbox
 * closed and joins that thread, so a last pending report still goes out first. Readiness is
 * watched by a separate detached task that loops over editor state snapshots.
 */
#include "mcp/server/notify.h"
#include "platform/runtime.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace zanfo::mcp::server {

std::optional<Json> progress_token(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find("progressToken");
  if (it == meta.end()) return std::nullopt;
  if (it->is_string()) return *it;
  // Unsigned values are tested first because is_number_integer also accepts them:
  // 9223372036854775807 passes, 9223372036854775808 is refused. A float such as 1.0 matches no
  // branch and is refused too.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return *it;
  }
  if (it->is_number_integer()) return *it;
  return std::nullopt;
}

// At most one report per PROGRESS_EVERY goes out: the latest, so that a page
// that floods its reports cannot hold up the answers.
constexpr std::chrono::milliseconds PROGRESS_EVERY{50};

struct ProgressForwarder::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bridge::ProgressUpdate> latest;
  bool closed = false;
  std::thread task;
};

namespace {

void forward_progress(std::shared_ptr<ProgressForwarder::State> state, Json token,
                      std::shared_ptr<ClientConnection> client) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    bridge::ProgressUpdate update;
    {
      std::unique_lock l(state->mu);
      state->cv.wait(l, [&] { return state->latest || state->closed; });
      // An empty slot after the wait means closed, so the thread ends here. A report still queued
      // at closing is sent first, and the next round returns.
      if (!state->latest) return;
      // The wait releases the lock, so newer reports can replace the slot meanwhile. With reports
      // at 0, 10 and 30 ms, the first goes at once and the third at about 50 ms; the second is
      // never sent. Closing cuts the wait short.
      if (!state->closed) state->cv.wait_until(l, next, [&] { return state->closed; });
      update = std::move(*state->latest);
      state->latest.reset();
    }
    next = std::chrono::steady_clock::now() + PROGRESS_EVERY;
    OrderedJson params = OrderedJson::object();
    params["progressToken"] = OrderedJson(token);
    params["progress"] = update.done;
    if (update.total) params["total"] = *update.total;
    if (update.message) params["message"] = *update.message;
    // A failure to send is dropped; the next report is tried all the same.
    (void)client->notify("notifications/progress", std::move(params));
  }
}

}  // namespace

ProgressForwarder::ProgressForwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProgressForwarder::~ProgressForwarder() { finish(); }

bridge::ProgressSink ProgressForwarder::sink() const {
  // A weak reference lets the sink outlive the forwarder: a late report then finds no state, or a
  // closed one, and is dropped.
  std::weak_ptr<State> weak = state_;
  return [weak](const bridge::ProgressUpdate& update) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard l(state->mu);
    if (state->closed) return;
    state->latest = update;
    state->cv.notify_one();
  };
}

void ProgressForwarder::finish() {
  if (!state_) return;
  {
    std::lock_guard l(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  // The join must come after the lock is released, since the thread needs the mutex to see the
  // closing. A repeated call finds nothing left to join.
  if (state_->task.joinable() && state_->task.get_id() != std::this_thread::get_id()) state_->task.join();
}

std::unique_ptr<ProgressForwarder> spawn_progress_forwarder(const RequestContext& ctx) {
  auto token = progress_token(ctx.meta);
  if (!token || !ctx.client) return nullptr;
  auto state = std::make_shared<ProgressForwarder::State>();
  try {
    state->task = std::thread(forward_progress, state, std::move(*token), ctx.client);
  } catch (...) {
    // A thread that cannot start costs only the progress reports: the caller gets null, as it does
    // without a token.
    return nullptr;
  }
  return std::make_unique<ProgressForwarder>(std::move(state));
}

void notify_tools_when_ready(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ClientConnection> client) {
  if (!bridge || !client) return;
  for (;;) {
    auto snap = bridge->editor_state.current();
    // Readiness is tested before closing, so a snapshot that is both still notifies.
    if (snap.value.is_ready()) {
      (void)client->notify("notifications/tools/list_changed", std::nullopt);
      return;
    }
    if (snap.closed) return;
    // The 24-hour deadline does not end the watch; when it passes, the loop reads the state again.
    bridge->editor_state.wait_changed(snap.version, std::chrono::steady_clock::now() + std::chrono::hours(24));
  }
}

void spawn_ready_notifier(McpServer& server, std::shared_ptr<ClientConnection> client) {
  // The exchange is atomic, so of several concurrent callers just one starts the task.
  if (server.notifier_started.exchange(true)) return;
  platform::spawn_detached(
      [bridge = server.bridge, client = std::move(client)] { notify_tools_when_ready(bridge, client); });
}

}  // namespace zanfo::mcp::server
