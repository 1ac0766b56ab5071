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
#include <optional>
#include <vector>

namespace zanfo::mcp::server {

class WorkPool {
 public:
  // A job gets the pool's sequence number of its start: 0, 1, 2... in the
  // order the jobs were taken up, which is the order they were submitted.
  using Job = std::function<void(std::uint64_t seq)>;
  // Reads the pool's jobs from the client: blocks until the next one, or
  // gives nothing at the end.
  using Reader = std::function<std::optional<Job>()>;
  // The reading's descriptors (see BeforeWait::watched): false when input
  // is there already.
  using Watch = std::function<bool(std::vector<int>& fds)>;
  struct State;

  explicit WorkPool(std::size_t max_threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the pool is closed or no thread could start for it.
  bool submit(Job job);
  // Reads on a thread of the pool until `read` gives nothing, then calls
  // `ended`. The thread that read a job runs it itself, without waking
  // another, when no job waits and a thread can take over the reading (an
  // idle one, or a new one within the limit); else the job is queued as by
  // submit and the thread reads on.
  //
  // With `watch`, a job read while no other job runs or waits is run by the
  // reading thread without handing the reading on; the thread hands it on
  // only before the job waits (BeforeWait), and else reads on after it.
  bool start_reader(Reader read, std::function<void()> ended, Watch watch = nullptr);
  // No more jobs; the threads end once the queue is empty.
  void close();
  std::size_t threads() const;
  std::size_t queued() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zanfo::mcp::server
