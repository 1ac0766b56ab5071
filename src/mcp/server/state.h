#pragma once
// The MCP server state shared by the session, the requests and the tool
// calls, and the per-request context.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/cancel.h"
#include "mcp/live/client.h"
#include "mcp/records.h"
#include "mcp/trace.h"
#include "util/json.h"

namespace zanfo::platform {
class Application;
}

namespace zanfo::mcp::server {

namespace fs = std::filesystem;

// What the client said in its initialize request; the revision is the
// negotiated one.
struct PeerInfo {
  std::string client_name;
  std::string client_version;
  Json capabilities = Json::object();
  std::string protocol_version;
};

// The session's connection to the client, as requests and tasks hold it.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual std::expected<void, std::string> notify(std::string_view method, std::optional<OrderedJson> params) = 0;
  // Sends a request to the client and waits for the answer: its result, or
  // a text when the client answered an error, the time ran out, the request
  // was cancelled or the session ended.
  virtual std::expected<Json, std::string> request(std::string_view method, std::optional<OrderedJson> params,
                                                   std::chrono::milliseconds timeout,
                                                   const std::shared_ptr<CancelSignal>& cancel) = 0;
  // None before initialize and in per-request mode.
  virtual std::optional<PeerInfo> peer() const = 0;
  virtual void set_peer(PeerInfo peer) = 0;
  virtual bool per_request_mode() const = 0;
};

// One request as handle_request sees it.
struct RequestContext {
  Json id;                      // the JSON-RPC id
  Json meta = Json::object();   // the request's "_meta" object ({} when absent or not an object)
  std::shared_ptr<ClientConnection> client;
  std::shared_ptr<CancelSignal> cancel;
};

// Working copies made or recognised in this process.
struct WorkingCopies {
  std::mutex mu;
  std::map<std::string, fs::path> copies;  // source (canonical, as text) -> working copy
  std::set<std::string> known;             // paths that are working copies
};

// Runs one editor operation (the bridge's editor_call, or a test's stand-in).
using EditorChannel =
    std::function<std::expected<bridge::EditorCallResult, EditorError>(const bridge::EditorCall& call)>;
// The live channel's request "current": the desktop program's answer as JSON.
using LiveCurrent = std::function<std::expected<Json, EditorError>(const std::shared_ptr<CancelSignal>& cancel)>;
// One request of the live channel (live_call, or a test's stand-in).
using LiveCall = std::function<std::expected<live::LiveResult, EditorError>(
    const live::Request& request, const live::LiveProgress& progress, const std::shared_ptr<CancelSignal>& cancel)>;

// The application of an MCP process as the server sees it. The session starts
// before the backend is built (so that initialize does not wait for the
// toolkit); the application is attached once it exists.
class AppSlot {
 public:
  // Hands the application over. When the session ended before, nothing is
  // attached and the answer is the exit code the session asked for.
  std::optional<int> attach(platform::Application& app);
  // The application, waited for; null when cancelled or when the session
  // ended before it came.
  platform::Application* wait(const std::shared_ptr<CancelSignal>& cancel) const;
  // The end of the session: the application's exit with the code, or, while
  // there is none, the code kept for attach().
  void end_process(int code);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  platform::Application* app_ = nullptr;
  std::optional<int> ended_;
};

// The end of the running session asked from outside: a termination signal,
// or an engine that cannot start (its reason, for the client).
class SessionStop {
 public:
  using Handler = std::function<void(std::optional<std::string> failure)>;
  // The session's handler; an end asked before it is handed over at once.
  void attach(Handler handler);
  void detach();
  // False when no session has attached (the end is kept for one that does).
  bool request(std::optional<std::string> failure);

 private:
  std::mutex mu_;
  Handler handler_;
  std::optional<std::optional<std::string>> pending_;
};

struct McpServer {
  std::shared_ptr<AppSlot> app;
  std::shared_ptr<bridge::Bridge> bridge;
  // Folders from --root and ZANFO_MCP_ROOTS, as given, and their display texts.
  std::vector<std::string> roots;
  std::vector<std::string> root_texts;
  trace::Trace trace;
  WorkingCopies working_copies;
  // Set once the tools-ready notifier was started.
  std::atomic<bool> notifier_started{false};

  // Editor operations; make_mcp_server sets the bridge's editor_call.
  EditorChannel editor;
  // The editor's and the live channel's waits run BeforeWait first: a call
  // may then run on the thread that read it.
  bool waits_hand_on = false;
  // The live channel's client; empty while this build has none.
  bridge::LiveRunner live_run;
  LiveCurrent live_current;
  LiveCall live_call;

  // Ends the process at the end of the session (make_mcp_server: the
  // application's exit with the code).
  std::function<void(int)> end_process;
  // Ends the running session.
  SessionStop stop;
  // Set once the session's end cuts the calls under way short.
  std::atomic<bool> ending{false};
  // The longest wait for the client's roots/list answer.
  std::chrono::milliseconds roots_timeout = std::chrono::seconds(30);
  // The longest wait of tools/list for the editor (none: the bridge's).
  std::optional<std::chrono::milliseconds> tools_list_wait;
};

}  // namespace zanfo::mcp::server
