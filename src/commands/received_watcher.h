#pragma once
// The received-PDF poller: every period it lists the watched folders and
// reports a PDF that was not there when watching began, has kept the same
// non-zero size over two scans and is not one of this run's own downloads.
// The last such PDF of a scan opens the "pdf-received" notice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/states.h"
#include "commands/table.h"
#include "platform/types.h"

namespace zanfo::commands {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds RECEIVED_POLL_PERIOD{2000};

struct ReceivedCandidate {
  std::string path;
  std::uint64_t size = 0;
};

// Keys are paths in component form, so equal paths meet.
struct WatchedFolderState {
  std::set<std::string> announced;
  std::map<std::string, std::uint64_t> pending;
  bool primed = false;
};
using ReceivedMemory = std::map<std::string, WatchedFolderState>;

// The entry `name` of `folder` when it is a PDF to watch: a regular file (a
// link is not followed) with the pdf extension in any case, not hidden and
// not a "~$" lock file.
std::optional<ReceivedCandidate> received_candidate(const fs::path& folder, std::string_view name);
// The next name of a folder listing, an error number for an entry that could
// not be read, or nothing at the end.
using EntryReader = std::function<std::optional<std::expected<std::string, int>>()>;
inline constexpr int MAX_ENTRY_FAILURES = 16;
// The candidates among the names `next` gives, in order: an entry that cannot
// be read is skipped, until MAX_ENTRY_FAILURES fail one after another.
std::vector<ReceivedCandidate> collect_received_candidates(const std::string& folder, const EntryReader& next);
// A folder's candidates in listing order; none when it cannot be listed.
std::vector<ReceivedCandidate> list_received_candidates(const std::string& folder);

using FolderListing = std::function<std::vector<ReceivedCandidate>(const std::string& folder)>;
// The memory part of one scan: the PDFs it finds received, per folder in list
// order, each folder's sorted by path.
std::vector<std::string> scan_received_step(ReceivedMemory& memory, const std::vector<std::string>& folders,
                                            const FolderListing& list);
// The last path that is not an own download.
std::optional<std::string> pick_received_pdf(const std::vector<std::string>& fresh,
                                             const std::function<bool(const std::string&)>& own_download);
bool is_own_download(ReceivedPdfs& received, const std::string& path);

// One whole scan against the state: stores the received PDF and shows the
// notice when notify is on.
void scan_received_folders(platform::Application& app, ReceivedMemory& memory, const FolderListing& list);
// Scans, then sleeps a period, until the stop is asked.
void poll_received_folders(platform::Application& app, std::chrono::milliseconds period, std::stop_token stop);
// The watcher thread's body: runs for the life of the process.
void received_pdf_watcher(platform::Application& app);

// The notice's top-left corner: 12 units inside the work area's top right.
platform::PhysicalPosition received_notice_position(const platform::Monitor& monitor);
std::expected<void, std::string> show_received_notice(platform::Application& app);
void open_received_window(platform::Application& app);
void open_received_on_main(platform::Application& app, const std::string& path);

void open_received_pdf(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
