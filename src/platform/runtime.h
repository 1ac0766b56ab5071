#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace zanfo::platform {

// The pools of blocking jobs, each bounded and of its own, so that no kind of
// work waits behind another: a hanging renderer holds no document read, and
// a slow server no thumbnail.
enum class Pool {
  Render,   // thumbnails, icons, previews: child programs with a time limit
  Files,    // document reads and writes, inputs of the assistant's calls
  Network,  // updates, support requests, the offline copy
};

// The async runtime: a few worker threads running an Asio io_context (tasks,
// timers, sockets) and the pools for blocking jobs.
class Runtime {
 public:
  struct Sizes {
    std::size_t workers = 4;
    std::size_t render = 4;
    std::size_t files = 4;
    std::size_t network = 8;
  };
  Runtime() : Runtime(Sizes{}) {}
  explicit Runtime(Sizes sizes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker thread.
  void spawn(std::function<void()> task);
  // Runs a job that may block for long on the pool of its kind.
  void spawn_blocking(Pool pool, std::function<void()> job);

  // Calls fn after the delay on a worker thread unless cancelled first.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
  };
  std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn);

  asio::io_context& io();

  // Stops the workers and joins them.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's runtime, created on first use.
Runtime& runtime();

// Starts fn on a detached thread. When the system gives no thread the
// failure is logged, fn is dropped unrun and false comes back: the caller
// does the work another way, later, or not at all.
bool spawn_detached(std::function<void()> fn);

// Ends the process with the code once the program is done: open output streams
// are flushed, then the process ends without exit handlers and static
// destructors. Detached threads (ours, the toolkit's and the webview's) may
// still run then, and those would tear down what they use under them.
[[noreturn]] void end_process_now(int code);

// Runs fn on a new thread with the given stack size and waits for it.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace zanfo::platform
