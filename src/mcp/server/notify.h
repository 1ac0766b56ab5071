#pragma once
// Notifications the server sends on its own: progress of an editor
// operation, and the tool list's change once the editor is ready.

#include <memory>
#include <optional>

#include "mcp/bridge.h"
#include "mcp/server/state.h"

namespace zanfo::mcp::server {

// The request's progress token: a text, or an integer that fits 64 signed bits.
std::optional<Json> progress_token(const Json& meta);

// Forwards the progress reports of one editor operation, in order: the
// latest one, once per 50 ms at most.
class ProgressForwarder {
 public:
  struct State;
  explicit ProgressForwarder(std::shared_ptr<State> state);
  ~ProgressForwarder();
  ProgressForwarder(const ProgressForwarder&) = delete;
  ProgressForwarder& operator=(const ProgressForwarder&) = delete;

  // Keeps each report without blocking (it replaces the one not yet sent);
  // reports after finish are dropped.
  bridge::ProgressSink sink() const;
  // Sends what is queued, then ends the task: nothing is sent afterwards.
  void finish();

 private:
  std::shared_ptr<State> state_;
};

// None when the request carries no usable progress token.
std::unique_ptr<ProgressForwarder> spawn_progress_forwarder(const RequestContext& ctx);

// Starts the tools-ready notifier once per process.
void spawn_ready_notifier(McpServer& server, std::shared_ptr<ClientConnection> client);
// The notifier's body: one notifications/tools/list_changed when the
// editor is ready; nothing when the watch closes first.
void notify_tools_when_ready(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ClientConnection> client);

}  // namespace zanfo::mcp::server
