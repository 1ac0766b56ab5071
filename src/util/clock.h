#pragma once
#include <chrono>
#include <cstdint>

namespace zanfo::util {

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before it.
inline std::uint64_t unix_seconds_now() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

}  // namespace zanfo::util
