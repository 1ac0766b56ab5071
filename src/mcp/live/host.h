#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "mcp/records.h"
#include "util/json.h"

namespace zanfo::mcp::live {

// Outcome of a live call: a result or an editor error.
using LiveOutcome = std::variant<Json, EditorError>;

struct PendingLiveCall {
  std::string label;
  // One-shot: taken when the call completes.
  std::function<void(LiveOutcome)> reply;
  std::map<std::string, std::string> inputs;   // token -> bytes
  std::map<std::string, std::string> outputs;  // name -> bytes
  std::function<void(const Json&)> progress;
};

// The live channel's desktop side (a managed state of the desktop mode).
struct Host {
  std::mutex ready_mu;
  std::unordered_map<std::string, EditorReady> ready;
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, PendingLiveCall> pending;
  std::mutex opened_mu;
  std::unordered_set<std::string> opened;
  // Reserved for the live channel's own use.
  std::mutex extra_mu;
  Json extra;
  std::optional<std::string> extra_value;
  std::atomic<std::uint64_t> next_call_id{1};

  // Drops the window's ready editor and fails its pending calls.
  void window_reloaded(const std::string& label);
};

}  // namespace zanfo::mcp::live
