#pragma once
// The managed states of the desktop mode and the process-wide values of the
// shell core. Every collection or optional part sits behind its own lock,
// held for one lookup or update; flags and counters are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/records.h"
#include "util/once_cell.h"

namespace zanfo {

namespace platform {
class Application;
}

struct WindowDoc {
  std::optional<std::string> open_path;
  std::optional<std::string> current_path;
  bool print_on_load = false;
};

struct Documents {
  std::mutex mu;
  std::unordered_map<std::string, WindowDoc> windows;
};

struct PageReply {
  std::string text;
  std::optional<std::string> value;
};

struct PageReplies {
  std::mutex mu;
  std::unordered_map<std::string, PageReply> replies;
};

enum class PaneMark { Unknown, On, Off };
enum class SignIn { Unknown, SignedIn, SignedOut };

struct MenuEntry {
  // The window's menu handles (owned by the native menu).
  std::shared_ptr<void> menu;
  PaneMark left = PaneMark::Unknown;
  PaneMark right = PaneMark::Unknown;
  SignIn sign_in = SignIn::Unknown;
  bool can_undo = false, can_redo = false, can_cut = false, can_copy = false, can_paste = false;
  bool has_doc = false, is_dirty = false;
  bool text_focus = false;
};

struct Menus {
  std::mutex mu;
  std::unordered_map<std::string, MenuEntry> windows;
};

struct Recents {
  std::mutex mu;
  std::vector<RecentDocument> list;
};

struct HandledCommands {
  std::mutex mu;
  std::unordered_set<std::string> ids;
};

struct BuildRecord {
  std::optional<std::string> build;
  std::unordered_map<std::string, std::string> loaded;    // window label -> build it loaded
  std::unordered_map<std::string, std::string> notified;  // window label -> build it was told of
};

struct Updates {
  std::mutex mu;
  BuildRecord builds;
};

struct EditorVersionInfo {
  std::optional<std::string> version, radaee, buildTime, buildId;
};

struct EditorVersion {
  std::mutex mu;
  EditorVersionInfo version;
};

struct PreviewTemp {
  std::mutex mu;
  std::optional<std::string> file;
};

struct WindowCloseState {
  std::mutex passing_mu;
  std::unordered_set<std::string> passing;
  std::mutex guard_mu;
  bool guard = false;
};

struct WindowPlacements {
  std::mutex geometry_mu;
  std::unordered_map<std::string, WindowGeometry> geometry;
  std::mutex last_focused_mu;
  std::optional<std::string> last_focused;
  std::atomic<bool> exit_frozen{false};
};

struct PendingUpdate {
  std::string version;
  std::string url;
  std::optional<std::uint64_t> build;
};

struct AppUpdateRecord {
  std::optional<PendingUpdate> pending;
  bool offered = false;
};

struct AppUpdate {
  std::mutex mu;
  AppUpdateRecord update;
};

struct ReceivedPdfs {
  std::mutex downloads_mu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> downloads;
  std::mutex folders_mu;
  std::vector<std::string> folders;
  std::mutex last_mu;
  std::optional<std::string> last_received;
  std::atomic<bool> notify{true};
  std::atomic<bool> background{true};
};

// Puts the thirteen desktop states in place, empty, in their fixed order.
void manage_desktop_states(platform::Application& app);

// ---- Process-wide values of the shell core.

// 0 no choice, 1..5 the editor language it, en, fr, de, es.
extern std::atomic<std::uint8_t> EDITOR_LANGUAGE;
extern std::atomic<bool> QUITTING;
extern std::atomic<bool> WHATS_NEW_PENDING;
extern std::atomic<std::uint64_t> EDITOR_WINDOW_COUNTER;

struct LaunchArgsQueue {
  std::mutex mu;
  std::deque<std::vector<std::string>> queue;
  std::atomic<bool> worker_active{false};
};
extern LaunchArgsQueue LAUNCH_ARGS;

}  // namespace zanfo
