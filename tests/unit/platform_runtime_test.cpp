/*
 * Checks that each blocking pool keeps to its thread limit, takes waiting jobs in order, starts
 * threads only on demand and is not held up by another pool. Jobs report to a shared Record and
 * may stop at its gate, so a test decides when a pool thread becomes free. The test waits for a
 * state of the Record, changes the gate under the mutex and then notifies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"

using namespace zanfo::platform;
using namespace std::chrono_literals;

namespace {

// What the pool's jobs did, and a gate they wait at until it opens.
struct Record {
  // Guards all the other fields; jobs write them from the pool's threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::set<std::thread::id> threads;
  int finished = 0;
  int open = 0;  // jobs let through the gate

  std::function<void()> job(std::string name, bool gated) {
    return [this, name, gated] {
      std::unique_lock lock(mu);
      started.push_back(name);
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      if (gated) {
        // Each job passing the gate uses up one unit of `open`, so open = 1 frees one job and not
        // all that wait.
        cv.wait(lock, [&] { return open > 0; });
        --open;
      }
      ++finished;
      cv.notify_all();
    };
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    // The condition is called with `mu` held, so it reads the fields directly and must not lock
    // again.
    return cv.wait_for(lock, 10s, done);
  }
};

Runtime::Sizes pools_of(std::size_t n) { return {.workers = 1, .render = n, .files = n, .network = n}; }

}  // namespace

TEST(BlockingPool, RunsNoMoreJobsAtOnceThanItsBoundAndTheRestInOrder) {
  // Declared before the Runtime and so destroyed after it, because the jobs keep a pointer to it.
  Record rec;
  Runtime rt(pools_of(2));
  for (const char* name : {"a", "b", "c", "d"}) rt.spawn_blocking(Pool::Files, rec.job(name, true));
  ASSERT_TRUE(rec.wait_for([&] { return rec.started.size() == 2; }));
  // A third thread started by mistake would show up in this time.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.started.size(), 2u);
    rec.open = 1;
  }
  rec.cv.notify_all();
  ASSERT_TRUE(rec.wait_for([&] { return rec.started.size() == 3; }));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.started[2], "c");
    // One of the four jobs has already passed, so three units let the rest finish.
    rec.open = 3;
  }
  rec.cv.notify_all();
  ASSERT_TRUE(rec.wait_for([&] { return rec.finished == 4; }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.started.back(), "d");
  // Four jobs ran on two threads: a thread takes the next job instead of ending.
  EXPECT_EQ(rec.threads.size(), 2u);
}

TEST(BlockingPool, StartsAThreadOnlyForAJobAndPoolsDoNotWaitForEachOther) {
  // Linux lists one entry in this folder for each thread of the process.
  auto threads_now = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  Record rec;
  std::size_t before = threads_now();
  Runtime rt(pools_of(1));
  EXPECT_EQ(threads_now(), before + 1);  // its one worker, no pool thread yet
  rt.spawn_blocking(Pool::Network, rec.job("held", true));
  ASSERT_TRUE(rec.wait_for([&] { return rec.started.size() == 1; }));
  EXPECT_EQ(threads_now(), before + 2);
  // The network pool's one thread is held: a render job runs all the same.
  rt.spawn_blocking(Pool::Render, rec.job("free", false));
  ASSERT_TRUE(rec.wait_for([&] { return rec.finished == 1; }));
  {
    std::lock_guard lock(rec.mu);
    rec.open = 1;
  }
  rec.cv.notify_all();
  ASSERT_TRUE(rec.wait_for([&] { return rec.finished == 2; }));
}
