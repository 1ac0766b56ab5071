#pragma once
// The managed states the desktop commands own: page answers, recent
// documents, the menu ids the page handles, the editor's version, the
// preview file and the received PDFs.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/records.h"

namespace zanfo {

// Answers of page queries by (window label, query key); an answer may carry
// no value.
struct PageReplies {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> replies;
};

struct Recents {
  std::mutex mu;
  std::vector<RecentDocument> list;
};

struct HandledCommands {
  std::mutex mu;
  std::unordered_set<std::string> ids;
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

// The received-PDF preferences (ricevuti.json).
struct ReceivedPrefs {
  bool notify = true;
  bool background = true;
  std::optional<std::vector<std::string>> folders;  // none: the Downloads folder
};

}  // namespace zanfo
