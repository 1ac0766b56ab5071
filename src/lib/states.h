#pragma once
// The shell core's managed states (documents, close guard, window placements),
// the registration of all thirteen desktop states, and the process-wide values
// of the shell core. The other states live with the subsystems that own them.
// Every collection or optional part sits behind its own lock, held for one
// lookup or update; flags and counters are atomics.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/records.h"
#include "util/fd.h"

namespace zanfo {

namespace platform {
class Application;
}

struct WindowDoc {
  std::optional<std::string> open_path;
  std::optional<std::string> current_path;
  bool print_on_load = false;
  // The paths the save dialog answered to this window's page: the only new
  // names save_file_as writes.
  std::vector<std::string> save_choices;
  // The file open_path named when it was checked (a document the live channel
  // showed): load_open_file reads it, not what the path names by then.
  std::shared_ptr<util::Fd> open_file;
};

// A path the program handed to its pages, and the file it named then.
struct HandedOverPath {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

struct Documents {
  std::mutex mu;
  std::unordered_map<std::string, WindowDoc> windows;
  // Oldest first; the newest record of a path is the one that counts.
  std::deque<HandedOverPath> handed_over;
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

// Puts the thirteen desktop states in place, empty, in their fixed order, and
// the empty hooks the subsystems fill at set-up.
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
