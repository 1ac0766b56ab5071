#pragma once
// Line transports of the MCP session: standard input and output, or memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::mcp::server {

// A longer line is skipped without being kept in memory.
inline constexpr std::size_t MAX_LINE_BYTES = 16u * 1024 * 1024;

class LineTransport {
 public:
  virtual ~LineTransport() = default;

  struct Read {
    enum class Status { Line, TooLong, End, Failed };
    Status status = Status::End;
    std::string text;  // Line: without "\n" and a final "\r"; Failed: the reason
  };
  // Blocks for the next line; one reader at a time.
  virtual Read read_line() = 0;
  // Writes the line and a line feed, whole. Callers serialise their writes.
  virtual std::expected<void, std::string> write_line(std::string_view line) = 0;
  // Makes a blocked read_line answer End; later reads answer End too.
  virtual void close() = 0;
  // On the reading thread between reads: the descriptors that become
  // readable when more input comes (added to `fds`); false when it may be
  // there already or cannot be watched.
  virtual bool watch(std::vector<int>& fds) { (void)fds; return false; }
  // Whether a line of `bytes` (its line feed included) goes out now, without
  // waiting for the client to read.
  virtual bool writes_at_once(std::size_t bytes) { (void)bytes; return true; }
  // write_line, with `before_wait` run first when the line cannot go out
  // whole without waiting for the client to read.
  virtual std::expected<void, std::string> write_line_or_wait(std::string_view line,
                                                              const std::function<void()>& before_wait) {
    if (!writes_at_once(line.size() + 1)) before_wait();
    return write_line(line);
  }
};

// Lines on file descriptors (the process's 0 and 1). The descriptors are not
// closed.
class FdTransport : public LineTransport {
 public:
  FdTransport(int in_fd, int out_fd, std::size_t max_line = MAX_LINE_BYTES);
  ~FdTransport() override;
  Read read_line() override;
  std::expected<void, std::string> write_line(std::string_view line) override;
  void close() override;
  bool watch(std::vector<int>& fds) override;
  bool writes_at_once(std::size_t bytes) override;
  std::expected<void, std::string> write_line_or_wait(std::string_view line,
                                                      const std::function<void()>& before_wait) override;

 private:
  int in_, out_;
  bool out_socket_ = false;
  std::size_t max_;
  int wake_[2] = {-1, -1};
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  bool discarding_ = false;
};

// Standard input and output.
std::unique_ptr<LineTransport> stdio_transport();

// Lines in memory, for tests: the test pushes input lines and reads what the
// session wrote.
class MemoryTransport : public LineTransport {
 public:
  Read read_line() override;
  std::expected<void, std::string> write_line(std::string_view line) override;
  void close() override;

  // Test side.
  void push(std::string line);
  void push_too_long();
  void end_input();
  void fail_writes(bool fail);
  std::vector<std::string> written() const;
  // Waits until pred holds for the written lines; true when it did.
  bool wait_written(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Read> input_;
  bool ended_ = false;
  bool fail_writes_ = false;
  std::vector<std::string> written_;
};

}  // namespace zanfo::mcp::server
