#pragma once
// The monotonic clock the program reads for its short waits and repeat
// rules; tests move it instead of sleeping.
#include <chrono>
#include <functional>

namespace zanfo::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime steady_now();
// Replaces the clock; an empty function puts the real one back.
void set_steady_clock(std::function<SteadyTime()> clock);

}  // namespace zanfo::platform
