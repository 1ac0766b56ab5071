#include "mcp/live/host.h"

#include <vector>

namespace zanfo::mcp::live {

void Host::window_reloaded(const std::string& label) {
  {
    std::lock_guard l(ready_mu);
    ready.erase(label);
  }
  std::vector<std::function<void(LiveOutcome)>> failed;
  {
    std::lock_guard l(pending_mu);
    for (auto it = pending.begin(); it != pending.end();) {
      // The entry stays; removing it is the live channel's business.
      if (it->second.label == label && it->second.reply) {
        failed.push_back(std::move(it->second.reply));
        it->second.reply = nullptr;
      }
      ++it;
    }
  }
  for (auto& f : failed) f(EditorError{"UNAVAILABLE", "The Zanfo window reloaded during the operation."});
}

}  // namespace zanfo::mcp::live
