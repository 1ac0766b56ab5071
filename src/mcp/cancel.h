#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zanfo::mcp {

// The cancellation signal of one MCP request. Shared by the request task and
// whatever waits on its behalf; cancel() may be called from any thread, once
// or more (only the first counts).
class CancelSignal {
 public:
  static std::shared_ptr<CancelSignal> create() { return std::make_shared<CancelSignal>(); }

  void cancel();
  bool cancelled() const;

  // Runs fn once when the signal is cancelled: at once (on this thread) when
  // it already is, else on the cancelling thread. Keep fn short.
  std::uint64_t on_cancel(std::function<void()> fn);
  void remove(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// Removes a callback of a signal at the end of a scope. A null signal
// subscribes nothing.
class CancelSubscription {
 public:
  CancelSubscription() = default;
  CancelSubscription(std::shared_ptr<CancelSignal> signal, std::function<void()> fn);
  ~CancelSubscription();
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;

 private:
  std::shared_ptr<CancelSignal> signal_;
  std::uint64_t id_ = 0;
};

}  // namespace zanfo::mcp
