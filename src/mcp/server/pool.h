#pragma once
// A bounded pool of threads for the session's requests: jobs wait in a FIFO
// as entries, not as threads; threads start when jobs come, up to the limit.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zanfo::mcp::server {

class WorkPool {
 public:
  // A job gets the pool's sequence number of its start: 0, 1, 2... in the
  // order the jobs were taken up, which is the order they were submitted.
  using Job = std::function<void(std::uint64_t seq)>;
  struct State;

  explicit WorkPool(std::size_t max_threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the pool is closed or no thread could start for it.
  bool submit(Job job);
  // No more jobs; the threads end once the queue is empty.
  void close();
  std::size_t threads() const;
  std::size_t queued() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zanfo::mcp::server
