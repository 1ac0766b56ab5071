#include "mcp/server/pool.h"

#include <thread>

#include "mcp/before_wait.h"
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
  // The reading: the next idle thread takes it over when wanted.
  Reader reader;
  std::function<void()> reader_ended;
  bool reader_wanted = false;
  // Given: a job read while none runs runs on the reading thread.
  Watch watch;
  std::size_t running = 0;
};

namespace {

void work(std::shared_ptr<WorkPool::State> s);

// A thread for the pool, counted by the caller under the lock; false (and
// uncounted) when none could start.
bool start_thread(const std::shared_ptr<WorkPool::State>& s) {
  if (platform::spawn_detached([s] { work(s); })) return true;
  std::lock_guard l(s->mu);
  --s->threads;
  return false;
}

// Queues a job under the lock; true when a thread must start for it.
bool queue_job(WorkPool::State& s, WorkPool::Job job) {
  s.queue.push_back(std::move(job));
  // A new thread only when none is idle for it.
  if (s.idle < s.queue.size() && s.threads < s.max) {
    ++s.threads;
    return true;
  }
  return false;
}

// A job taken up by the reading thread: with `kept`, the thread still reads.
struct Taken {
  WorkPool::Job job;
  std::uint64_t seq = 0;
  bool kept = false;
};

// The reading, kept by the thread that runs a job it read until the job is
// about to wait: then an idle thread, or a new one, reads on.
class KeptReading : public BeforeWait {
 public:
  explicit KeptReading(std::shared_ptr<WorkPool::State> s) : s_(std::move(s)) {}
  bool handed = false;

 protected:
  void hand_on() override {
    bool start = false;
    {
      std::lock_guard l(s_->mu);
      handed = true;
      s_->reader_wanted = true;
      if (s_->idle == 0 && s_->threads < s_->max) {
        ++s_->threads;
        start = true;
      }
    }
    // Without a new thread, the next one idle reads (this one after its job).
    if (start) (void)start_thread(s_);
    s_->cv.notify_one();
  }
  bool watch(std::vector<int>& fds) override { return s_->watch && s_->watch(fds); }

 private:
  std::shared_ptr<WorkPool::State> s_;
};

// Reads on this thread until it takes up a job itself or the reading is over.
std::optional<Taken> read_jobs(const std::shared_ptr<WorkPool::State>& s) {
  WorkPool::Reader read;
  {
    std::lock_guard l(s->mu);
    read = s->reader;
  }
  for (;;) {
    std::optional<WorkPool::Job> job = read ? read() : std::nullopt;
    if (!job) {
      std::function<void()> ended;
      {
        std::lock_guard l(s->mu);
        s->reader = nullptr;
        ended = std::move(s->reader_ended);
      }
      if (ended) ended();
      return std::nullopt;
    }
    bool start = false;
    bool kept = false;
    std::optional<std::uint64_t> seq;
    {
      std::lock_guard l(s->mu);
      if (s->closed) continue;
      if (s->watch && s->queue.empty() && s->running == 0) {
        // Nothing else runs: this thread runs the job and reads on after it.
        seq = s->next_seq++;
        ++s->running;
        kept = true;
      } else if (s->queue.empty() && (s->idle > 0 || s->threads < s->max)) {
        // Another thread reads on; this one runs the job.
        seq = s->next_seq++;
        ++s->running;
        s->reader_wanted = true;
        if (s->idle == 0) {
          ++s->threads;
          start = true;
        }
      } else {
        start = queue_job(*s, std::move(*job));
      }
    }
    if (start && !start_thread(s) && !seq) {
      // No thread could start for the job: this one runs the first job
      // waiting and reads on after it.
      std::lock_guard l(s->mu);
      if (!s->queue.empty()) {
        job = std::move(s->queue.front());
        s->queue.pop_front();
        seq = s->next_seq++;
        ++s->running;
        s->reader_wanted = true;
      }
    }
    if (kept) return Taken{std::move(*job), *seq, true};
    // Without a new thread, the one that reads on is the next idle one, or
    // this one once its job is done.
    s->cv.notify_one();
    if (seq) return Taken{std::move(*job), *seq, false};
  }
}

void work(std::shared_ptr<WorkPool::State> s) {
  bool read = false;
  for (;;) {
    WorkPool::Job job;
    std::uint64_t seq = 0;
    bool kept = false;
    if (!read) {
      std::unique_lock l(s->mu);
      ++s->idle;
      s->cv.wait(l, [&] { return s->reader_wanted || !s->queue.empty() || s->closed; });
      --s->idle;
      if (s->reader_wanted) {
        s->reader_wanted = false;
        read = true;
      } else if (s->queue.empty()) {
        --s->threads;
        return;
      } else {
        job = std::move(s->queue.front());
        s->queue.pop_front();
        seq = s->next_seq++;
        ++s->running;
      }
    }
    if (read) {
      read = false;
      auto taken = read_jobs(s);
      if (!taken) continue;
      job = std::move(taken->job);
      seq = taken->seq;
      kept = taken->kept;
    }
    if (kept) {
      KeptReading reading(s);
      job(seq);
      // Not handed on: this thread reads on.
      read = !reading.handed;
    } else {
      job(seq);
    }
    job = nullptr;
    std::lock_guard l(s->mu);
    --s->running;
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
    start = queue_job(*state_, std::move(job));
  }
  if (start && !start_thread(state_)) {
    std::lock_guard l(state_->mu);
    // The threads that run take the job in turn; with none, it is lost.
    if (state_->threads == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  state_->cv.notify_one();
  return true;
}

bool WorkPool::start_reader(Reader read, std::function<void()> ended, Watch watch) {
  {
    std::lock_guard l(state_->mu);
    if (state_->closed || state_->reader) return false;
    state_->reader = std::move(read);
    state_->watch = std::move(watch);
    state_->reader_ended = std::move(ended);
    state_->reader_wanted = true;
    if (state_->idle > 0) {
      state_->cv.notify_one();
      return true;
    }
    ++state_->threads;
  }
  if (start_thread(state_)) return true;
  std::lock_guard l(state_->mu);
  state_->reader = nullptr;
  state_->reader_ended = nullptr;
  state_->reader_wanted = false;
  return false;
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
