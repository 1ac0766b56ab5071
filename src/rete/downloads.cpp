#include "rete/downloads.h"

namespace zanfo::rete {

SessionDownloads SESSION_DOWNLOADS;

void record_session_download(const std::string& path) {
  std::lock_guard l(SESSION_DOWNLOADS.mu);
  SESSION_DOWNLOADS.paths.insert(path);
}

}  // namespace zanfo::rete
