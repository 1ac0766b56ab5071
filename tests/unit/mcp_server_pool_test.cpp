#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mcp/before_wait.h"
#include "mcp/server/pool.h"

using namespace zanfo::mcp::server;
using namespace std::chrono_literals;

namespace {

// Jobs handed to the pool's reader one by one, as a client's lines would be.
struct Feed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WorkPool::Job> jobs;
  std::size_t next = 0;
  bool closed = false;
  std::vector<std::thread::id> readers;

  std::optional<WorkPool::Job> read() {
    std::unique_lock l(mu);
    readers.push_back(std::this_thread::get_id());
    cv.wait(l, [&] { return next < jobs.size() || closed; });
    if (next == jobs.size()) return std::nullopt;
    cv.notify_all();
    return jobs[next++];
  }
  void push(WorkPool::Job job) {
    std::lock_guard l(mu);
    jobs.push_back(std::move(job));
    cv.notify_all();
  }
  void close() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
};

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, std::thread::id>> runs;
  bool ended = false;
  bool wait(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return runs.size() >= n; });
  }
  void record(std::uint64_t seq) {
    std::lock_guard l(mu);
    runs.emplace_back(seq, std::this_thread::get_id());
    cv.notify_all();
  }
  // The pool's word that the reading is over; told once.
  void end() {
    std::lock_guard l(mu);
    EXPECT_FALSE(ended);
    ended = true;
    cv.notify_all();
  }
  bool wait_ended() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return ended; });
  }
};

// The thread that read a job runs it while another reads on: a job that
// waits for the next one to have run does not hold the reading up. Jobs get
// their numbers in the order they were read; the end is told once.
TEST(WorkPoolReader, RunsWhatItReadsWhileAnotherReadsOn) {
  WorkPool pool(4);
  Feed feed;
  Seen seen;
  auto job = [&](bool wait_next) {
    return [&, wait_next](std::uint64_t seq) {
      if (wait_next) {
        std::unique_lock l(seen.mu);
        seen.cv.wait_for(l, 10s, [&] { return !seen.runs.empty(); });
      }
      seen.record(seq);
    };
  };
  ASSERT_TRUE(pool.start_reader([&] { return feed.read(); },
                                [&] { seen.end(); }));
  feed.push(job(true));
  feed.push(job(false));
  ASSERT_TRUE(seen.wait(2));
  feed.push(job(false));
  ASSERT_TRUE(seen.wait(3));
  feed.close();
  ASSERT_TRUE(seen.wait_ended());
  {
    std::lock_guard l(seen.mu);
    // The second job ran before the first, which waited for it.
    EXPECT_EQ(seen.runs[0].first, 1u);
    EXPECT_EQ(seen.runs[1].first, 0u);
    EXPECT_EQ(seen.runs[2].first, 2u);
  }
  std::lock_guard l(feed.mu);
  // Each job ran on the thread that had read it.
  for (const auto& [seq, thread] : seen.runs) EXPECT_EQ(thread, feed.readers[seq]);
}

// With every thread busy the reader queues what it reads and reads on; the
// queued jobs run, in order, once a thread is free.
TEST(WorkPoolReader, QueuesWhenNoThreadIsFree) {
  WorkPool pool(2);
  Feed feed;
  Seen seen;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto job = [&](bool hold) {
    return [&, hold](std::uint64_t seq) {
      if (hold) {
        std::unique_lock l(gate_mu);
        gate_cv.wait_for(l, 10s, [&] { return open; });
      }
      seen.record(seq);
    };
  };
  ASSERT_TRUE(pool.start_reader([&] { return feed.read(); }, [&] { seen.end(); }));
  feed.push(job(true));  // runs on the first thread, a second one reads on
  for (int i = 0; i < 3; ++i) feed.push(job(false));
  // The two threads are the holder and the reader: the three wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard l(seen.mu);
    EXPECT_TRUE(seen.runs.empty());
  }
  {
    std::lock_guard l(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  ASSERT_TRUE(seen.wait(4));
  feed.close();
  // The reader leaves the feed before the feed goes.
  ASSERT_TRUE(seen.wait_ended());
  std::lock_guard l(seen.mu);
  std::vector<std::uint64_t> order;
  for (const auto& r : seen.runs) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// With a watch, the thread that read a job while none ran runs it and reads
// on after it; it hands the reading on only once the job is about to wait,
// and the job read meanwhile runs on the thread that took the reading over.
TEST(WorkPoolReader, WithAWatchTheReaderKeepsTheReadingUntilItsJobWaits) {
  WorkPool pool(4);
  Feed feed;
  Seen seen;
  auto job = [&](bool waits) {
    return [&, waits](std::uint64_t seq) {
      if (waits) {
        zanfo::mcp::BeforeWait::run();
        std::unique_lock l(seen.mu);
        seen.cv.wait_for(l, 10s, [&] { return seen.runs.size() >= 2; });
      }
      seen.record(seq);
    };
  };
  ASSERT_TRUE(pool.start_reader([&] { return feed.read(); },
                                [&] { seen.end(); },
                                [](std::vector<int>&) { return true; }));
  feed.push(job(false));
  ASSERT_TRUE(seen.wait(1));
  feed.push(job(true));
  feed.push(job(false));
  ASSERT_TRUE(seen.wait(3));
  feed.close();
  ASSERT_TRUE(seen.wait_ended());
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.runs[0].first, 0u);
    EXPECT_EQ(seen.runs[1].first, 2u);
    EXPECT_EQ(seen.runs[2].first, 1u);
  }
  std::lock_guard l(feed.mu);
  ASSERT_GE(feed.readers.size(), 3u);
  // The first two were read and run by one thread; the third by another.
  EXPECT_EQ(feed.readers[1], feed.readers[0]);
  EXPECT_EQ(seen.runs[0].second, feed.readers[0]);
  EXPECT_EQ(seen.runs[2].second, feed.readers[0]);
  EXPECT_NE(feed.readers[2], feed.readers[0]);
  EXPECT_EQ(seen.runs[1].second, feed.readers[2]);
}

}  // namespace
