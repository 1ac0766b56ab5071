#pragma once
// The MCP mode in two processes. The session process (started by the
// client with --mcp) holds standard input and output, the requests, the
// trace, the files and the bridge's state, and never loads the toolkit. The
// engine process it starts holds the toolkit, the web engine and the hidden
// window "mcp-editor"; it carries the window's events and the page's
// commands to the session and the session's scripts and answers back, as
// frames over one socket (its standard input). When the engine process ends
// in any way but the window's closing, the session starts another one.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/engine/frames.h"

namespace zanfo::context {
class Context;
}
namespace zanfo::mcp {
struct McpSetupCapture;
}

namespace zanfo::mcp::engine {

// argv[1] of the engine process.
inline constexpr const char* ENGINE_FLAG = "--mcp-engine";
// The engine process's exit status when it cannot build or set up its
// window: starting it again would not help.
inline constexpr int ENGINE_CANNOT_START = 3;
// How often the engine tells the session it is there.
inline constexpr std::chrono::milliseconds HEARTBEAT_EVERY{1000};

// Whether this process was started as an engine: the flag as argv[1] and a
// socket as standard input.
bool is_engine_start(const std::vector<std::string>& args);

// The engine process: runs the platform application with the hidden window
// and gives its exit status.
int run_engine(const context::Context& ctx, const McpSetupCapture& capture);

// The session's side: starts the engine process, watches it and starts it
// again; the page of the bridge is in it.
class EngineHost : public bridge::EditorPage, public std::enable_shared_from_this<EngineHost> {
 public:
  struct Options {
    std::string file;               // the program to start
    std::vector<std::string> argv;  // its command line
    // Waits before a restart after quick ends in a row: the first restart is
    // at once, then twice as long each time, up to the longest.
    std::chrono::milliseconds restart_first{250};
    std::chrono::milliseconds restart_longest{5000};
    // An engine that ran this long counts as a fresh start.
    std::chrono::milliseconds settled{10000};
    // The watch on the engine, whose heartbeat tells how long its main loop
    // and its page's main thread have not run. An engine silent for
    // `silent` (before its first beat: `silent_at_start`) is replaced, and
    // so is one whose loop has not run for `loop_stuck`, whose page runs no
    // script for `page_busy`, or for `cancel_grace` after a call it ran was
    // cancelled.
    std::chrono::milliseconds silent{10000};
    std::chrono::milliseconds silent_at_start{60000};
    std::chrono::milliseconds loop_stuck{60000};
    std::chrono::milliseconds page_busy{120000};
    std::chrono::milliseconds cancel_grace{3000};
    // The session ends: the window closed (0).
    std::function<void(int code)> end_process;
    // No engine can start, for the reason given (a text for the client);
    // without it the session ends with code 1.
    std::function<void(std::string why)> cannot_start;
  };

  static std::shared_ptr<EngineHost> start(std::shared_ptr<bridge::Bridge> bridge, Options options);
  ~EngineHost() override;

  bool eval(const std::string& script, std::function<void(std::optional<std::string>)> done = {}) override;
  // The engine reads the inputs itself, through copies of their descriptors.
  bool eval_call(std::uint64_t id, const std::string& script, const std::map<std::string, InputFile>& inputs,
                 std::function<void(std::optional<std::string>)> done, bool& handed) override;
  void call_ended(std::uint64_t id) override;
  void call_cancelled(std::uint64_t id) override;
  // The first call waiting for its reply reads the engine's frames itself
  // meanwhile: its reply then needs no hand-over from another thread.
  void wait_reply(bridge::ReplyChannel& ch, std::chrono::steady_clock::time_point deadline,
                  const std::shared_ptr<CancelSignal>& cancel, const std::shared_ptr<bridge::ReplyChannel>& keep) override;
  bool is_answer_thread() const override;

  // Loads the editor's page again in the running engine.
  void load_page();
  // Ends the engine for good (the end of the process), waiting a little for it.
  void stop();
  // The running engine's pid, 0 between two.
  pid_t pid() const;
  // How many engine processes were started.
  std::uint64_t starts() const { return starts_.load(); }

 private:
  EngineHost(std::shared_ptr<bridge::Bridge> bridge, Options options);
  // The running engine's frames, read in turn by the supervising thread and
  // by a waiting call (see wait_reply).
  struct Link {
    explicit Link(int fd) : fd(fd), stream(fd) {}
    int fd;
    std::mutex read_mu;  // the stream, and the order in which frames are served
    FrameStream stream;
    bool over = false;            // under read_mu: the stream ended
    bool closed_window = false;   // under read_mu: the window was destroyed
    util::Fd wake_supervisor;     // eventfds that end a poll
    util::Fd wake_waiter;
    util::Fd take_back;           // timerfd: the supervisor reads again
  };
  // Serves the frames that are there; false once the stream is over. With
  // `done`, it stops once that holds and no byte read is left to serve (the
  // rest is read when the socket is next readable).
  bool read_frames(Link& link, const std::function<bool()>& done = {});
  void supervise();
  void serve(util::Fd socket);
  void on_frame(Frame& frame);
  void on_command(Frame& frame);
  // The completion of evaluation `id`: nothing, or its failure.
  void evaluated(const Json& id, std::optional<std::string> failure);
  bool send(const Json& header, std::string_view body = {}, const std::vector<int>& fds = {});
  // The eval frame of a script, its completion waiting under a new id.
  bool send_eval(Json header, std::function<void(std::optional<std::string>)> done, const std::vector<int>& fds);
  // Forgets the evaluations waiting for a completion.
  void drop_evals();
  // Replaces the running engine when the watch says so.
  void check_watch(const Link& link);

  std::shared_ptr<bridge::Bridge> bridge_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> starts_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<FrameSink> sink_;  // the running engine's socket
  std::shared_ptr<Link> link_;       // its frames
  bool waiter_reads_ = false;        // a waiting call reads them
  std::chrono::steady_clock::time_point waiter_left_;  // when the last one stopped
  bool supervisor_polls_ = false;    // the supervisor is in its poll of them
  int socket_fd_ = -1;
  pid_t pid_ = 0;
  std::thread::id reader_;
  std::uint64_t next_eval_ = 1;
  std::map<std::uint64_t, std::function<void(std::optional<std::string>)>> evals_;
  // The running engine's watch (under mu_).
  struct Watch {
    std::chrono::steady_clock::time_point heard;  // its last bytes
    std::uint64_t bytes = 0;                      // the stream's count then
    bool answered = false;                        // a heartbeat came
    std::optional<std::chrono::steady_clock::time_point> loop_since;    // its main loop has not run since
    std::optional<std::chrono::steady_clock::time_point> busy_since;    // its page runs no script since
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;  // a call it ran was cancelled
    std::optional<EditorError> replaced;  // why it is being replaced
    bool resend = false;                  // calls it had not begun go to the next one
  } watch_;
  std::string cannot_start_;  // under mu_: what the engine said before it ended
};

}  // namespace zanfo::mcp::engine
