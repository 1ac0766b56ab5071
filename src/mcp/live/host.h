#pragma once
// The live channel's desktop side: the managed state the host and the live
// page commands share, the requests a connection hands on, and the listener.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "mcp/bridge.h"
#include "mcp/cancel.h"
#include "mcp/live/protocol.h"
#include "mcp/records.h"
#include "util/fd.h"
#include "util/json.h"

namespace zanfo::platform {
class Application;
}

namespace zanfo::mcp::live {

// Outcome of a live call: a result or an editor error.
using LiveOutcome = std::variant<Json, EditorError>;
using ProgressSender = std::function<void(const ProgressEvent&)>;

struct PendingLiveCall {
  std::string label;
  // One-shot: taken when the call completes.
  std::function<void(LiveOutcome)> reply;
  std::map<std::string, std::string> inputs;   // token -> path
  std::map<std::string, std::string> outputs;  // name -> bytes
  ProgressSender progress;
};

// The live channel's desktop side (a managed state of the desktop mode).
struct Host {
  std::mutex ready_mu;
  std::unordered_map<std::string, EditorReady> ready;
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, PendingLiveCall> pending;
  // Windows opened or used for the assistant; a label is never removed.
  std::mutex opened_mu;
  std::unordered_set<std::string> opened;
  // One live operation at a time in the whole program.
  bridge::FairLock run_lock;
  std::atomic<std::uint64_t> next_call_id{1};

  // The windows the host opened for assistants, least recently used first.
  struct OpenedWindow {
    std::string label;
    // The user focused it (a focus the host did not ask for): it is theirs
    // now and never closed for room.
    bool taken = false;
    std::chrono::steady_clock::time_point focused_by_host{};
    int in_use = 0;  // shows waiting for its editor, runs in it
  };
  std::mutex windows_mu;
  std::vector<OpenedWindow> windows;
  // Focus moves the host causes by closing a window are not the user's.
  std::chrono::steady_clock::time_point quiet_until{};
  // A focus this soon after the host's own is the host's.
  std::chrono::milliseconds own_focus{2000};
  // One find-or-open of a document's window at a time.
  std::mutex show_mu;

  // Drops the window's ready editor and fails its pending calls.
  void window_reloaded(const std::string& label);
  std::optional<EditorReady> ready_editor(const std::string& label);
  // From the window events: a window got the focus; a window is gone.
  void window_focused(const std::string& label);
  void window_gone(const std::string& label);
};

// Why opening a window on the main thread gave no window.
struct WindowOpenFailure {
  enum class Kind { NotPosted, Failed, NoAnswer };
  Kind kind = Kind::Failed;
  // NotPosted: the framework's text; Failed: the opener's.
  std::string text;
};

// The desktop operations the host works with, handed over at set-up.
struct LiveServices {
  std::function<std::optional<CurrentDoc>(platform::Application&)> current_document;
  std::function<std::optional<std::string>(platform::Application&, const std::string& path)> window_for_path;
  // Opens an editor window on the main thread, whose page then reads `file`
  // (the file checked at `path`); its label.
  std::function<std::expected<std::string, WindowOpenFailure>(platform::Application&, const std::string& path,
                                                               std::shared_ptr<util::Fd> file)>
      open_window;
  std::function<bool(platform::Application&, const std::string& label)> window_has_document;
  std::function<void(platform::Application&, const std::string& label)> focus_window;
};
// The shell's own operations.
LiveServices desktop_live_services();

// Waits of the requests (changed by tests only).
struct LiveLimits {
  std::chrono::milliseconds editor_wait{120000};
  std::chrono::milliseconds editor_poll{200};
  std::chrono::milliseconds operation{1800000};
  std::chrono::milliseconds window_check{1000};
  // Connections served at once; more get the busy answer and are closed.
  std::size_t max_connections = 32;
  // The longest wait for a whole request line; a connection silent longer is closed.
  std::chrono::milliseconds request_wait{5000};
  // At most one progress event per call this often: the latest report.
  std::chrono::milliseconds progress_every{50};
  // Windows opened for assistants open at once. Past it the least recently
  // used one the user did not take, idle and without unsaved changes, is
  // closed before another opens; with none such the show is refused.
  std::size_t max_assistant_windows = 8;
};

struct LiveRunOutcome {
  Json result;
  std::map<std::string, std::string> outputs;  // name -> bytes
};
using DispatchOutcome = std::expected<LiveRunOutcome, EditorError>;

void mark_assistant_window(platform::Application& app, Host& host, const std::string& label);
bool is_pdf_extension(std::string_view extension);

std::expected<std::string, EditorError> live_show(platform::Application& app, const LiveServices& services,
                                                  const std::string& path, bool reveal, const LiveLimits& limits);
DispatchOutcome live_run(platform::Application& app, const std::string& window, const std::string& operation,
                         const Json& args, const std::map<std::string, std::string>& inputs,
                         const std::optional<Json>& based_on, const ProgressSender& progress,
                         const std::shared_ptr<CancelSignal>& cancel, const LiveLimits& limits);

DispatchOutcome dispatch_live_request(platform::Application& app, const LiveServices& services,
                                      const Request& request, const ProgressSender& progress,
                                      const std::shared_ptr<CancelSignal>& cancel, const LiveLimits& limits = {});

// The answer of a connection past the limit.
inline constexpr const char* BUSY_TEXT = "Zanfo PDF is busy with other assistants' requests; try again.";

// One connection, served until it closes (blocks the calling thread). Its
// requests are answered one after another, each in its turn: lines that come
// while one runs wait (a few are read ahead, the rest stay in the socket).
void handle_live_connection(int fd, platform::Application& app, const LiveServices& services,
                            const LiveLimits& limits = {});
// Binds the socket and accepts connections on a thread of their own; each
// connection gets a thread. A failure is the standard-error line.
void spawn_live_host(platform::Application& app, LiveServices services, LiveLimits limits = {});

}  // namespace zanfo::mcp::live
