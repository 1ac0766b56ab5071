/*
 * Finds an unused loopback port, runs posted jobs on one worker thread guarded by a mutex and a
 * condition variable, and polls conditions up to a deadline.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanfo::test {

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

MainQueueThread::MainQueueThread() {
  th_ = std::thread([this] {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      // With jobs still queued, a stop does not end the loop: they run first.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      running_job_ = true;
      l.unlock();
      job();
      // Destroys the job's captures outside the lock and before running_job_ clears, so drain
      // waits for their destructors too.
      job = nullptr;
      l.lock();
      running_job_ = false;
      cv_.notify_all();
    }
  });
}

MainQueueThread::~MainQueueThread() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  th_.join();
}

bool MainQueueThread::post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (stop_) return false;
    jobs_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

void MainQueueThread::drain() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return jobs_.empty() && !running_job_; });
}

bool eventually(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the deadline, so pred runs even with ms = 0.
  return pred();
}

}  // namespace zanfo::test
