#pragma once
// The downloads of the editor webviews: a free name in the Downloads folder,
// the files downloaded in this run, and the notice pushed to the page.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "i18n/language.h"
#include "platform/application.h"

namespace zanfo::rete {

struct SessionDownloads {
  std::mutex mu;
  std::set<std::string> paths;
};
extern SessionDownloads SESSION_DOWNLOADS;

// Download URL → the destination chosen for it, while under way.
struct PendingDownloads {
  std::mutex mu;
  std::map<std::string, std::string> destinations;
};
extern PendingDownloads PENDING_DOWNLOADS;

void record_session_download(const std::string& path);

// Records the path among the downloads of this run (ReceivedPdfs), dropping
// entries 600 s old or older.
void record_recent_download(platform::Application& app, const std::string& path);

// The proposed destination made absolute in `downloads` (none: unchanged),
// then the first free "stem (n).ext" when it is taken.
std::string download_destination(const std::string& proposed, const std::optional<std::filesystem::path>& downloads);

// The notice's JSON text (keys in byte order, no whitespace).
std::string download_notice(const std::optional<std::string>& path, bool ok, i18n::UiLanguage lang);

// The webview's download events of an editor window; always lets it go on.
bool handle_download(platform::Application& app, platform::DownloadEvent& ev);

}  // namespace zanfo::rete
