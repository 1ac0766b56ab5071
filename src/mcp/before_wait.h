#pragma once
// What a thread hands on before it waits for another party (the page, the
// client, the desktop program), so that nothing waits behind it: the
// session's reading of its input, a trace entry held back to be written with
// the next one.

#include <vector>

namespace zanfo::mcp {

class BeforeWait {
 public:
  // Pending on this thread for the object's life, or until it ran.
  BeforeWait();
  virtual ~BeforeWait();
  BeforeWait(const BeforeWait&) = delete;
  BeforeWait& operator=(const BeforeWait&) = delete;

  // Runs what is pending on this thread, the newest first, each once. A
  // thread calls it before a wait of unknown length.
  static void run();
  static bool pending();
  // The descriptors whose readiness calls for run() at once, added to `fds`;
  // false when it cannot wait at all. A waiter that polls may instead run it
  // once these are ready or LATEST_MS have passed.
  static bool watched(std::vector<int>& fds);
  static constexpr int LATEST_MS = 50;

 protected:
  virtual void hand_on() = 0;
  virtual bool watch(std::vector<int>&) { return true; }

 private:
  BeforeWait* outer_;
  bool done_ = false;
};

}  // namespace zanfo::mcp
