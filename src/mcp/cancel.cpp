/*
 * Keeps callbacks under a mutex, runs them once at the first cancel, and hands out ids by which a
 * scope takes its own back.
 */
#include "mcp/cancel.h"

#include <vector>

namespace zanfo::mcp {

void CancelSignal::cancel() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Moved out here and run after the lock is gone, so that a callback may use the signal without
    // deadlock.
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  for (auto& fn : run)
    if (fn) fn();
}

bool CancelSignal::cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

std::uint64_t CancelSignal::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!cancelled_) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  if (fn) fn();
  // Ids start at 1: 0 tells the destructor there is nothing to remove.
  return 0;
}

void CancelSignal::remove(std::uint64_t id) {
  std::lock_guard l(mu_);
  callbacks_.erase(id);
}

CancelSubscription::CancelSubscription(std::shared_ptr<CancelSignal> signal, std::function<void()> fn)
    : signal_(std::move(signal)) {
  if (signal_) id_ = signal_->on_cancel(std::move(fn));
}

CancelSubscription::~CancelSubscription() {
  if (signal_ && id_) signal_->remove(id_);
}

}  // namespace zanfo::mcp
