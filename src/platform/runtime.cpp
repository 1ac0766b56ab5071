/*
 * Runs the process's background work: tasks and timers on worker threads that share one Asio
 * io_context, and jobs that may block on three pools, each with its own lock, queue and threads.
 * Tasks and timers are queued for the workers, while a blocking job goes to the pool its kind
 * picks. Shutdown stops the workers first and the pools after, waiting for what is running and
 * leaving queued work unrun. The remaining functions work outside all this: a detached thread, a
 * thread with a chosen stack size, the end of the process.
 */
#include "platform/runtime.h"

#include <pthread.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/files.h"
#include "util/log.h"

namespace zanfo::platform {

// A pool of blocking jobs whose threads start as its jobs come, up to its
// bound, and then stay: a program that renders nothing starts no renderer
// thread. Jobs run in the order given.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t bound) : bound_(bound) {}
  ~BlockingPool() { stop_and_join(); }

  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    // A thread is started only when the queue outgrows the waiting threads. With a bound of 4 and
    // one idle thread, a first job gives 1 <= 1 and wakes it; a second one posted before it has
    // woken gives 2 > 1 and starts another thread, so it does not wait behind the first.
    if (jobs_.size() <= idle_ || threads_.size() >= bound_) {
      ready_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The job waits for a thread of the pool, or for the next start.
      util::logf("failed to spawn thread: {}", e.what());
      ready_.notify_one();
    }
  }

  // Unstarted jobs are dropped; the running ones are waited for.
  void stop_and_join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      jobs_.clear();
      // Swapped out so that the joins below run without mu_, which a pool thread needs to leave
      // its wait.
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (stopped_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys what the job captured before the lock is taken again: a destructor there may be
      // slow, or may call post, which locks mu_.
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopped_ = false;
};

struct Runtime::Impl {
  asio::io_context io;
  // Keeps run() from returning while no task is queued; shutdown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool render, files, network;
  std::vector<std::thread> workers;
  bool stopped = false;
  explicit Impl(const Sizes& s) : render(s.render), files(s.files), network(s.network) {}
  BlockingPool& pool(Pool p) {
    switch (p) {
      case Pool::Render: return render;
      case Pool::Files: return files;
      case Pool::Network: break;
    }
    return network;
  }
};

Runtime::Runtime(Sizes sizes) : impl_(std::make_unique<Impl>(sizes)) {
  for (std::size_t i = 0; i < sizes.workers; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(Pool pool, std::function<void()> job) { impl_->pool(pool).post(std::move(job)); }

namespace {
class AsioTimer : public Runtime::Timer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer(io) {}
  void cancel() override {
    // The flag covers a wait that has already expired, whose handler is queued without an error.
    // An Asio timer object must not be used by several threads at once, so its own cancel is
    // posted to a worker, with self keeping it alive until then.
    cancelled = true;
    asio::post(timer.get_executor(), [self = this->weak.lock()] {
      if (self) self->timer.cancel();
    });
  }
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::weak_ptr<AsioTimer> weak;
};
}  // namespace

std::shared_ptr<Runtime::Timer> Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<AsioTimer>(impl_->io);
  t->weak = t;
  t->timer.expires_after(delay);
  // The handler holds t, so the timer runs on when the caller drops the returned pointer.
  t->timer.async_wait([t, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec && !t->cancelled) fn();
  });
  return t;
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::shutdown() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  // Makes run() return once the handlers in progress end. A worker must not call shutdown, as it
  // would join itself.
  impl_->io.stop();
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  for (auto* p : {&impl_->render, &impl_->files, &impl_->network}) p->stop_and_join();
}

Runtime& runtime() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

bool spawn_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    util::logf("failed to spawn thread: {}", e.what());
    return false;
  }
}

void end_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

namespace {
void* thread_main(void* arg) {
  auto* fn = static_cast<std::function<void()>*>(arg);
  (*fn)();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  // fn is passed by address, which the join below allows: it outlives the thread. The pthread
  // calls return their error number instead of setting errno, hence rc.
  if (rc == 0) rc = pthread_create(&th, &attr, thread_main, &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(util::os_error_text(rc));
  pthread_join(th, nullptr);
  return {};
}

}  // namespace zanfo::platform
