#pragma once
// The files the editor webviews downloaded in this run.
#include <mutex>
#include <set>
#include <string>

namespace zanfo::rete {

struct SessionDownloads {
  std::mutex mu;
  std::set<std::string> paths;
};
extern SessionDownloads SESSION_DOWNLOADS;

void record_session_download(const std::string& path);

}  // namespace zanfo::rete
