/*
 * Links the pending scopes of each thread into a list, newest first, which the static functions
 * walk from the innermost outwards.
 */
#include "mcp/before_wait.h"

namespace zanfo::mcp {

namespace {
thread_local BeforeWait* INNERMOST = nullptr;
}

BeforeWait::BeforeWait() : outer_(INNERMOST) { INNERMOST = this; }

BeforeWait::~BeforeWait() {
  // Scopes end in the reverse order of their start.
  if (INNERMOST == this) INNERMOST = outer_;
}

void BeforeWait::run() {
  for (BeforeWait* w = INNERMOST; w; w = w->outer_)
    if (!w->done_) {
      // Marked before the call, so a hand_on that itself reaches run() is not started twice.
      w->done_ = true;
      w->hand_on();
    }
}

bool BeforeWait::pending() {
  for (BeforeWait* w = INNERMOST; w; w = w->outer_)
    if (!w->done_) return true;
  return false;
}

bool BeforeWait::watched(std::vector<int>& fds) {
  for (BeforeWait* w = INNERMOST; w; w = w->outer_)
    if (!w->done_ && !w->watch(fds)) return false;
  return true;
}

}  // namespace zanfo::mcp
