#include "util/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace zanfo::util {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd f{fd, POLLOUT, 0};
        ::poll(&f, 1, -1);
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
std::expected<std::string, std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return read_fd(fd);
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error_text(EINVAL));
  }
  return read_fd(fd);
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

std::string temp_file_name(std::string_view name) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // 255 bytes per name: room for the dot and the suffix.
  constexpr std::size_t KEEP = 180;
  if (name.size() > KEEP) {
    std::size_t cut = KEEP;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    name = name.substr(0, cut);
  }
  return fmt::format(".{}.{}.{}.{:x}.tmp", name, ::getpid(), counter.fetch_add(1), rng());
}

namespace {

int rename_noreplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  long r = ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */);
  if (r == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
  // No renameat2 here: link() never replaces an existing name.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

namespace {

// A failed atomic write: the error number, and whether it came before any
// temporary file existed.
struct AtomicFailure {
  int err;
  bool no_temporary;
};

std::expected<void, AtomicFailure> atomic_write(const fs::path& path, std::string_view bytes,
                                                const AtomicWriteOptions& opts) {
  fs::path dir = path.parent_path();
  std::string tmp = (dir / temp_file_name(path.filename().native())).string();
  unsigned mode = opts.mode.value_or(0666);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(AtomicFailure{errno, true});
  if (opts.mode) ::fchmod(fd, *opts.mode);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFailure{e, false});
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFailure{e, false});
  }
  int r = opts.replace ? ::rename(tmp.c_str(), path.c_str()) : rename_noreplace(tmp.c_str(), path.c_str());
  if (r != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFailure{e, false});
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file a settings path names: the final target of a symbolic link (a
// relative link read from the link's folder), else the path itself.
std::expected<fs::path, int> settings_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(ec.value());
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return std::unexpected(ELOOP);
}

// Rewrites an existing file through its own descriptor; false when it cannot
// be opened for writing.
std::expected<bool, int> write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return std::unexpected(e);
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   AtomicWriteOptions opts) {
  auto r = atomic_write(path, bytes, opts);
  if (!r) return std::unexpected(os_error_text(r.error().err));
  return {};
}

namespace {

std::expected<void, std::string> replace_through_link(const fs::path& path, std::string_view text, bool in_place) {
  auto target = settings_target(path);
  if (!target) return std::unexpected(os_error_text(target.error()));
  struct stat st;
  bool regular = ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  AtomicWriteOptions opts;
  if (regular) opts.mode = st.st_mode & 07777;
  auto r = atomic_write(*target, text, opts);
  if (r) return {};
  if (in_place && r.error().no_temporary && regular) {
    auto in_place = write_in_place(*target, text);
    if (!in_place) return std::unexpected(os_error_text(in_place.error()));
    if (*in_place) return {};
  }
  return std::unexpected(os_error_text(r.error().err));
}

}  // namespace

std::expected<void, std::string> replace_settings_file(const fs::path& path, std::string_view text) {
  return replace_through_link(path, text, true);
}

std::expected<void, std::string> replace_file_strictly(const fs::path& path, std::string_view bytes) {
  return replace_through_link(path, bytes, false);
}

std::expected<void, std::string> write_settings_text(const fs::path& path, std::string_view word,
                                                     std::string_view text) {
  if (auto r = create_dirs(path.parent_path()); !r) return r;
  auto w = replace_settings_file(path, text);
  if (!w) return std::unexpected(fmt::format("scrittura {}: {}", word, w.error()));
  return {};
}

std::expected<void, std::string> write_settings_json(const fs::path& path, std::string_view word,
                                                     const Json& value) {
  return write_settings_text(path, word, dump_json(value, 2));
}

std::expected<void, std::string> write_settings_json(const fs::path& path, std::string_view word,
                                                     const OrderedJson& value) {
  return write_settings_text(path, word, dump_json(value, 2));
}

}  // namespace zanfo::util
