#pragma once
// The MCP mode's editor bridge (its only managed state): the hidden window
// "mcp-editor", its editor state, and the calls that run operations there.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

#include "mcp/cancel.h"
#include "mcp/input_file.h"
#include "mcp/records.h"
#include "util/fd.h"
#include "util/json.h"

namespace zanfo::platform {
class Application;
struct PageLoadEvent;
}  // namespace zanfo::platform

namespace zanfo::mcp::bridge {

inline constexpr const char* MCP_EDITOR_LABEL = "mcp-editor";

struct ReplyChannel;

// Where the hidden editor's page runs: the window "mcp-editor" of this
// process, or of the engine process the session started.
class EditorPage {
 public:
  virtual ~EditorPage() = default;
  // Evaluates a script in the page; false when there is no page to run it.
  // `done`, when given, hears how the evaluation went: nothing, or the
  // failure's text.
  virtual bool eval(const std::string& script, std::function<void(std::optional<std::string>)> done = {}) = 0;
  // Evaluates the script of call `id`, whose inputs the page may read; a
  // page that serves the reads itself is handed them. Gives whether it did
  // (then call_ended() hears of the end of a call that got no reply).
  virtual bool eval_call(std::uint64_t id, const std::string& script, const std::map<std::string, InputFile>& inputs,
                         std::function<void(std::optional<std::string>)> done, bool& handed) {
    (void)id;
    (void)inputs;
    handed = false;
    return eval(script, std::move(done));
  }
  // The call ended without the page's reply (a cancellation, the time limit).
  virtual void call_ended(std::uint64_t id) { (void)id; }
  // The call was cancelled or stopped at its limit while the page ran it.
  virtual void call_cancelled(std::uint64_t id) { (void)id; }
  // Waits until the channel has its outcome, the deadline or the
  // cancellation; `keep` holds the channel meanwhile. A page whose answers
  // come through a reader may read them itself here.
  virtual void wait_reply(ReplyChannel& ch, std::chrono::steady_clock::time_point deadline,
                          const std::shared_ptr<CancelSignal>& cancel, const std::shared_ptr<ReplyChannel>& keep);
  // True on the thread through which the page's answers arrive: a call
  // waiting there would never end.
  virtual bool is_answer_thread() const = 0;
};

// The window of this process's application.
class AppEditorPage : public EditorPage {
 public:
  explicit AppEditorPage(platform::Application& app) : app_(app) {}
  bool eval(const std::string& script, std::function<void(std::optional<std::string>)> done = {}) override;
  bool is_answer_thread() const override;

 private:
  platform::Application& app_;
};

// Every wait of the hidden-editor channel, with the program's values. Only
// unit tests shrink them.
struct Timeouts {
  // editor_call waits this long for the editor to offer its tools.
  std::chrono::milliseconds editor_ready = std::chrono::seconds(120);
  // One operation, counted from the evaluation of its call script.
  std::chrono::milliseconds operation = std::chrono::seconds(1800);
  // tools/list waits this long for the editor's operations.
  std::chrono::milliseconds tools_list = std::chrono::seconds(20);
  // A page whose load failed is loaded again at most this often while
  // calls wait for it.
  std::chrono::milliseconds reload_every = std::chrono::seconds(1);
};

// What the hidden window offers.
struct EditorState {
  enum class Kind { Loading, Ready, LeftEditor, GaveUp };
  Kind kind = Kind::Loading;
  EditorReady ready;         // Ready: the record the page reported
  std::string address;       // LeftEditor: the full address of the page
  bool load_failed = false;  // Loading: the last load of the page failed

  static EditorState loading() { return {}; }
  static EditorState make_ready(EditorReady r) { return {Kind::Ready, std::move(r), {}}; }
  static EditorState left_editor(std::string a) { return {Kind::LeftEditor, {}, std::move(a)}; }
  static EditorState gave_up() { return {Kind::GaveUp, {}, {}}; }
  bool is_ready() const { return kind == Kind::Ready; }
};

// A latest-value channel: each write replaces the value, bumps its version
// and wakes every reader. Readers remember the version they saw ("mark seen")
// and wait for a later one.
class StateWatch {
 public:
  struct Snapshot {
    EditorState value;
    std::uint64_t version = 0;
    bool closed = false;  // no writer is left: the value will not change again
  };

  Snapshot current() const;
  void set(EditorState value);
  // Changes the value in place when fn returns true (one atomic step).
  void modify(const std::function<bool(EditorState&)>& fn);
  // No more writes: every waiter wakes and sees closed.
  void close();

  // Waits for a version other than `seen`, the close, the deadline or the
  // cancellation, whichever comes first. Gives the snapshot then current; its
  // version equals `seen` (and closed is false) when the wait ran out.
  Snapshot wait_changed(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                        const std::shared_ptr<CancelSignal>& cancel = nullptr) const;

  // Calls fn after every change and at the close, on the writer's thread;
  // for waiters that do not hold a thread. Keep fn short.
  std::uint64_t subscribe(std::function<void()> fn);
  void unsubscribe(std::uint64_t id);

 private:
  void wake_readers();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  EditorState value_;
  std::uint64_t version_ = 1;
  bool closed_ = false;
  std::uint64_t next_sub_ = 1;
  std::map<std::uint64_t, std::function<void()>> subs_;
};

// An asynchronous lock with one holder, handed out in the order asked. The
// holder hands it straight to the next waiter and wakes that one alone.
//
// Turns keep the order of calls that started in a known order (the server's
// call pool numbers them 0, 1, 2...): a thread holding a turn (TurnScope)
// asks for the lock only after every earlier turn asked for it or passed,
// so checks that end in another order than they began change nothing.
class FairLock {
 public:
  // Waits for the lock; false (and not held) when the signal was cancelled first.
  bool lock(const std::shared_ptr<CancelSignal>& cancel = nullptr);
  void unlock();
  bool held() const;
  std::size_t waiting() const;
  // The turn will not ask for the lock (or asks no more in turn).
  void pass_turn(std::uint64_t turn);

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  void advance_turns();
  mutable std::mutex mu_;
  std::deque<Waiter*> queue_;
  bool held_ = false;
  std::condition_variable turn_cv_;
  std::uint64_t next_turn_ = 0;
  std::set<std::uint64_t> passed_;
};

// Waits for a FairLock and holds it for the scope; not held when the signal
// was cancelled first.
class FairLockHold {
 public:
  explicit FairLockHold(FairLock& lock, const std::shared_ptr<CancelSignal>& cancel = nullptr)
      : lock_(lock), held_(lock.lock(cancel)) {}
  ~FairLockHold() {
    if (held_) lock_.unlock();
  }
  FairLockHold(const FairLockHold&) = delete;
  FairLockHold& operator=(const FairLockHold&) = delete;
  bool held() const { return held_; }

 private:
  FairLock& lock_;
  bool held_;
};

// The turn of the calling thread's call at a lock, for the scope's life; its
// end passes the turn when the call did not use it.
class TurnScope {
 public:
  TurnScope(FairLock& lock, std::uint64_t turn);
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
};
// The calling thread's call is about to wait for something else than the
// editor (the client, the desktop program): later calls go first.
void pass_current_turn();

// One progress report of a call, as the page sent it.
struct ProgressUpdate {
  double done = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};
// Receives the progress reports of one call, on the main thread: it must not
// block (queue the report and return).
using ProgressSink = std::function<void(const ProgressUpdate&)>;

// The answer of the page to one call: its result, or its failure.
using Reply = std::expected<Json, EditorError>;

// One-shot reply channel: the first send counts; a sender dropped without a
// send is seen by the receiver as "dropped".
struct ReplyChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> value;
  bool sender_gone = false;
  // The page went away before it did anything with the call: send it again.
  bool resend = false;
  // Under mu: an outcome is there.
  bool settled() const { return value || resend || sender_gone; }
};
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void send(Reply reply);
  // No answer will come, but the call may be sent to the next page.
  void resend();

 private:
  void release();
  std::shared_ptr<ReplyChannel> ch_;
};

// An output written as it came into an unnamed file of its output's folder
// (util::open_unnamed, in the call's output_folders), not yet named.
struct SpooledOutput {
  std::shared_ptr<util::Fd> file;
  std::uint64_t size = 0;
  int error = 0;  // the first write that failed, or 0
};

// A call sent to the page and not finished.
struct PendingCall {
  std::optional<ReplySender> reply;                       // taken by the first mcp_reply
  std::map<std::string, InputFile> inputs;                // token -> file
  std::map<std::string, std::string> outputs;             // name -> bytes
  std::map<std::string, std::shared_ptr<util::Fd>> output_folders;  // name -> the folder it may be spooled in
  std::map<std::string, SpooledOutput> spooled;           // name -> its file
  ProgressSink progress;                                  // empty without a progress token
  // The page read an input, wrote an output or reported progress for it.
  bool touched = false;
  // Its first mcp_reply came.
  bool replied = false;
};

// The bridge, shared by the set-up, the page-load hook, the bridge commands,
// the MCP server and every editor_call.
struct Bridge {
  explicit Bridge(Timeouts t = {}) : timeouts(t) {}
  static std::shared_ptr<Bridge> create(Timeouts t = {}) { return std::make_shared<Bridge>(t); }

  StateWatch editor_state;
  std::atomic<std::uint64_t> next_call_id{1};
  std::mutex pending_mu;
  std::map<std::uint64_t, PendingCall> pending_calls;
  FairLock operation_lock;
  std::atomic<bool> page_loaded{false};
  // Counts the ends of the page's web process (under pending_mu): a call
  // that saw the editor ready before an end is never sent to the new page.
  std::uint64_t page_epoch = 0;
  // Set before the bridge is used.
  Timeouts timeouts;

  // The editor's ready record when it has reported one, else nothing.
  std::optional<EditorReady> ready() const;

  // How the page is loaded again (set by the set-up).
  void set_page_loader(std::function<void()> load);
  // Loads the page again when its last load failed, unless that was done
  // less than timeouts.reload_every ago: then gives when it may be done.
  std::optional<std::chrono::steady_clock::time_point> reload_if_failed();
  // Loads the page again now.
  void reload_page();

  // Why the page can no longer answer, once it cannot (none: it was closed).
  std::optional<std::string> closed_reason() const;
  void set_closed_reason(std::string why);

 private:
  mutable std::mutex reason_mu_;
  std::optional<std::string> closed_reason_;
  std::mutex loader_mu_;
  std::function<void()> loader_;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
};

// ---------------------------------------------------------------- page side

// The page-load hook of "mcp-editor": acts on finished loads only.
void mcp_editor_on_page_load(Bridge& bridge, EditorPage& page, const platform::PageLoadEvent& ev);
void mcp_editor_on_page_load(Bridge& bridge, platform::Application& app, const platform::PageLoadEvent& ev);

// The end of the hidden window's web process (a crash, the memory limit) or
// of the engine process that holds it: the running call fails at once when
// the page had begun on it (else it is sent once more, to the next page),
// and the page is loaded again for the next calls (with `reload`; a new
// engine process loads it by itself). With `failure` (an engine stopped for
// not answering) every call sent fails with it.
void mcp_editor_process_ended(Bridge& bridge, bool reload = true, const EditorError* failure = nullptr);

// The destruction of the hidden window: nothing can answer any more, so
// every waiter wakes and every call sent fails with the page closed, or with
// `why` when the page could not be had at all.
void mcp_editor_destroyed(Bridge& bridge, std::optional<std::string> why = std::nullopt);

// The bridge host script (also the window's initialization script).
std::string_view mcp_bridge_host_script();

// "window.__zanfoMcpCall && window.__zanfoMcpCall(id, "op", args);"
std::string call_script(std::uint64_t id, std::string_view operation, const Json& args);
// "window.__zanfoMcpCancel && window.__zanfoMcpCancel(id);"
std::string cancel_script(std::uint64_t id);

// ----------------------------------------------------------- bridge commands

// mcp_ready: the state becomes ready with the record read from info (a record
// that cannot be read gives ready with no operations; protocol 0 becomes 1).
void bridge_ready(Bridge& bridge, const Json& info);
// mcp_reply: delivers the first reply of a pending call; anything else is dropped.
void bridge_reply(Bridge& bridge, std::uint64_t call, bool ok, const Json& result,
                  const std::optional<EditorError>& error);
// mcp_progress: forwards to the call's progress sink, if any.
void bridge_progress(Bridge& bridge, std::uint64_t call, double done, std::optional<double> total,
                     std::optional<std::string> message);
// mcp_read_input in two steps: the call's input file (the page has begun
// on the call), or the refusal text; then its bytes, read through the
// descriptor opened when it was registered.
std::expected<InputFile, std::string> bridge_find_input(Bridge& bridge, std::uint64_t call, std::string_view token);
// The page began on a call by reading an input that the page's side served.
void bridge_touched(Bridge& bridge, std::uint64_t call);
std::expected<std::string, std::string> bridge_read_found(const InputFile& input);
// The most one answer of the page may be: one output's bytes, or its reply's
// JSON text. Past it the call fails at once.
inline constexpr std::uint64_t MAX_PAGE_ANSWER_BYTES = 512u * 1024 * 1024;
// "The editor's {what} is N bytes, more than the 536,870,912 bytes (512 MiB) ..."
std::string answer_too_large_text(std::string_view what, std::uint64_t size);
// The page's answer for a call could not be carried: the call fails at once
// with the text (a later reply is ignored).
void bridge_refuse(Bridge& bridge, std::uint64_t call, std::string text);
// mcp_write_output: stores bytes under the name for a pending call; an
// output over MAX_PAGE_ANSWER_BYTES fails the call.
std::expected<void, std::string> bridge_write_output(Bridge& bridge, std::uint64_t call, std::string name,
                                                     std::string bytes);
// The folder a pending call's output may be written into as it comes, or none.
std::shared_ptr<util::Fd> bridge_output_folder(Bridge& bridge, std::uint64_t call, std::string_view name);
// mcp_write_output whose bytes went to an unnamed file as they came.
std::expected<void, std::string> bridge_write_spooled(Bridge& bridge, std::uint64_t call, std::string name,
                                                      SpooledOutput output);

// The "x-zanfo-call" header: printable ASCII and tabs, an unsigned 64-bit
// decimal with an optional leading "+".
std::optional<std::uint64_t> parse_call_header(std::string_view value);
// Printable ASCII (space included) and tabs only.
bool is_plain_header_text(std::string_view value);

// ---------------------------------------------------------------- editor calls

// The 29 operations that may run in a desktop window.
const std::vector<std::string>& live_operations();
bool is_live_operation(std::string_view operation);

// One editor operation, with what the tool prepared.
struct EditorCall {
  std::string operation;
  Json args = Json::object();
  std::map<std::string, InputFile> inputs;  // token -> file, opened when registered
  ProgressSink progress;                    // empty: no progress token
  std::shared_ptr<CancelSignal> cancel;                 // the request's cancellation, may be null
  // Target: the working copy shown in a desktop window (show: true), the
  // desktop window of the current document (path "current"), and based_on.
  std::optional<std::filesystem::path> working_copy;
  std::optional<std::string> live_window;
  std::optional<Json> based_on;
  // Outputs written into an unnamed file of this folder as they come, by name.
  std::map<std::string, std::shared_ptr<util::Fd>> output_folders;
};

struct EditorCallResult {
  Json result;                                 // the operation's result
  std::optional<Json> change;                  // desktop-window runs only: the change report
  std::map<std::string, std::string> outputs;  // name -> bytes
  std::map<std::string, SpooledOutput> spooled;  // name -> its unnamed file
};

// A run request for a desktop window, handed to the live channel's client.
struct LiveRun {
  std::optional<std::string> path;    // the working copy, or none
  std::optional<std::string> window;  // the window of the current document, or none
  std::string operation;
  Json args;                                   // without "input" and "password"
  std::map<std::string, std::string> inputs;   // token -> path, the working copy left out
  Json based_on;                               // null when none
};
struct LiveAnswer {
  Json reply;                                  // the page's whole answer
  std::map<std::string, std::string> outputs;  // name -> bytes
};
// The live channel's client (live_call with a run request). It forwards
// progress to the sink and watches the cancellation itself.
using LiveRunner = std::function<std::expected<LiveAnswer, EditorError>(
    const LiveRun& run, const ProgressSink& progress, const std::shared_ptr<CancelSignal>& cancel)>;

// Code of the refusal of a non-live operation on the current document: none.
inline constexpr const char* NOT_LIVE_TEXT =
    "This tool cannot run on the document open in Zanfo. Duplicate it with pdf_duplicate_current, then use the "
    "file it creates.";

// Runs one editor operation: in a desktop window through `live` when the call
// aims at one and the operation may run there, else in the hidden editor.
// Blocks the calling thread until the outcome (up to the editor wait plus the
// operation's limit): call it from a thread that may block for that long, not
// from the main thread. A failure is the EditorError whose message the tool
// shows with error_code_hint; the refusal of a non-live operation on the
// current document has an empty code (no hint).
std::expected<EditorCallResult, EditorError> editor_call(EditorPage& page, Bridge& bridge, const EditorCall& call,
                                                         const LiveRunner& live = {});
std::expected<EditorCallResult, EditorError> editor_call(platform::Application& app, Bridge& bridge,
                                                         const EditorCall& call, const LiveRunner& live = {});

// The hidden-editor path alone.
std::expected<EditorCallResult, EditorError> hidden_editor_call(EditorPage& page, Bridge& bridge,
                                                                const EditorCall& call);

// The tools/list wait: the ready record when the editor is ready within the
// timeout (bridge.timeouts.tools_list when none is given); nothing when it
// left the editor, gave up, the watch closed or the time ran out.
std::optional<EditorReady> wait_for_ready(Bridge& bridge, std::optional<std::chrono::milliseconds> timeout = {},
                                          const std::shared_ptr<CancelSignal>& cancel = nullptr);

// Splits a desktop window's answer: an object with "value" gives that member
// as result and the rest as change report; anything else gives null and the
// whole answer.
EditorCallResult split_live_answer(LiveAnswer answer);

}  // namespace zanfo::mcp::bridge
