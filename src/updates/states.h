#pragma once
// The managed states of the update services: the editor builds seen and the
// pending application update.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zanfo {

struct BuildRecord {
  std::optional<std::string> build;
  std::unordered_map<std::string, std::string> loaded;    // window label -> build it loaded
  std::unordered_map<std::string, std::string> notified;  // window label -> build it was told of
};

struct Updates {
  std::mutex mu;
  BuildRecord builds;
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

}  // namespace zanfo
