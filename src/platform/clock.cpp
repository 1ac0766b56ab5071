/*
 * Hands out steady time points from a replaceable clock function; one mutex guards it and stays
 * held while it runs, so it must not call back here.
 */
#include "platform/clock.h"

#include <mutex>

namespace zanfo::platform {

namespace {
std::mutex clock_mu;
std::function<SteadyTime()>& clock_fn() {
  static std::function<SteadyTime()> fn;
  return fn;
}
}  // namespace

SteadyTime steady_now() {
  std::lock_guard l(clock_mu);
  if (auto& fn = clock_fn()) return fn();
  return std::chrono::steady_clock::now();
}

void set_steady_clock(std::function<SteadyTime()> clock) {
  std::lock_guard l(clock_mu);
  clock_fn() = std::move(clock);
}

}  // namespace zanfo::platform
