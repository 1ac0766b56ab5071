#include "mcp/server/pool.h"

#include <thread>

#include "platform/runtime.h"

namespace zanfo::mcp::server {

struct WorkPool::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t max = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::uint64_t next_seq = 0;
  bool closed = false;
};

namespace {

void work(std::shared_ptr<WorkPool::State> s) {
  for (;;) {
    WorkPool::Job job;
    std::uint64_t seq;
    {
      std::unique_lock l(s->mu);
      ++s->idle;
      s->cv.wait(l, [&] { return !s->queue.empty() || s->closed; });
      --s->idle;
      if (s->queue.empty()) {
        --s->threads;
        return;
      }
      job = std::move(s->queue.front());
      s->queue.pop_front();
      seq = s->next_seq++;
    }
    job(seq);
  }
}

}  // namespace

WorkPool::WorkPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max = max_threads > 0 ? max_threads : 1;
}

WorkPool::~WorkPool() { close(); }

bool WorkPool::submit(Job job) {
  bool start = false;
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(job));
    // A new thread only when none is idle for it.
    if (state_->idle < state_->queue.size() && state_->threads < state_->max) {
      ++state_->threads;
      start = true;
    }
  }
  if (start) {
    try {
      platform::spawn_detached([state = state_] { work(state); });
    } catch (...) {
      std::lock_guard l(state_->mu);
      --state_->threads;
      // The threads that run take the job in turn; with none, it is lost.
      if (state_->threads == 0) {
        state_->queue.pop_back();
        return false;
      }
    }
  }
  state_->cv.notify_one();
  return true;
}

void WorkPool::close() {
  {
    std::lock_guard l(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

std::size_t WorkPool::threads() const {
  std::lock_guard l(state_->mu);
  return state_->threads;
}

std::size_t WorkPool::queued() const {
  std::lock_guard l(state_->mu);
  return state_->queue.size();
}

}  // namespace zanfo::mcp::server
