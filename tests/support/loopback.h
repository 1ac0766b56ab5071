#pragma once
// Loopback servers (cpp-httplib on 127.0.0.1, a free port) and a stand-in for
// the main thread's queue, for the network tests.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zanfo::test {

class LoopbackServer {
 public:
  httplib::Server svr;
  int port = 0;

  void start() {
    port = svr.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    svr.stop();
    if (th_.joinable()) th_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  ~LoopbackServer() { stop(); }

 private:
  std::thread th_;
};

// A port nothing listens on (bound, then closed).
int closed_port();

// Jobs run one at a time, in order, on a thread of their own.
class MainQueueThread {
 public:
  MainQueueThread();
  ~MainQueueThread();
  bool post(std::function<void()> fn);
  // Waits until every job posted so far has run.
  void drain();
  std::function<bool(std::function<void()>)> queue() {
    return [this](std::function<void()> fn) { return post(std::move(fn)); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_job_ = false;
  bool stop_ = false;
  std::thread th_;
};

// Polls `pred` every 10 ms until it holds, for up to `ms`.
bool eventually(const std::function<bool()>& pred, int ms = 120000);

}  // namespace zanfo::test
