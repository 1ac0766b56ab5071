#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace zanfo::util {

// An exclusive advisory lock (flock) on a lock file, held for the object's
// life. It serialises threads as well as processes: every holder opens the
// file anew. Not reentrant: one thread must not take it twice.
class FileLock {
 public:
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zanfo::util
