/*
 * Reads whole files, and writes them by preparing the new content apart from the target name and
 * then putting it there with one link or rename. A write first tries an unnamed file in the
 * target's folder; where such a file cannot be made or linked, a temporary with a name takes over.
 * Content is synced before it gets its final name, and the folder after. The settings functions
 * build on this: they follow links, keep the mode of an existing file and, in one case, rewrite it
 * in place when its folder takes no new file.
 */
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/paths.h"

namespace zanfo::util {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  // In these two categories the value is an errno number; in another one strerror would describe
  // an unrelated error.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {
// The pieces of at most four parts that lie past `offset` of their bytes
// taken one after the other; gives how many.
std::size_t parts_past(std::initializer_list<std::string_view> parts, std::size_t offset, iovec (&v)[4]) {
  // With parts "abc" and "de" and offset 4, the first part is passed over and the second gives "e"
  // (skip 1). The count is 0 once the offset reaches the total length, which is how the callers'
  // loops end.
  std::size_t count = 0, at = 0;
  for (auto part : parts) {
    if (offset < at + part.size()) {
      std::size_t skip = offset > at ? offset - at : 0;
      v[count++] = {const_cast<char*>(part.data() + skip), part.size() - skip};
    }
    at += part.size();
  }
  return count;
}
}  // namespace

bool write_all(int fd, std::string_view bytes) { return write_all(fd, {bytes}); }

bool write_all(int fd, std::initializer_list<std::string_view> parts) {
  // The iovec array has four places, so a longer list is refused before anything is written.
  if (parts.size() > 4) {
    errno = EINVAL;
    return false;
  }
  // A short write is normal for pipes and sockets: each round rebuilds the list from the bytes
  // done so far.
  std::size_t done = 0;
  for (;;) {
    iovec v[4];
    int count = static_cast<int>(parts_past(parts, done, v));
    if (count == 0) return true;
    ssize_t n = ::writev(fd, v, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is non-blocking and full: wait until it takes more, so that the caller sees
      // one complete write.
      if (errno == EAGAIN) {
        pollfd f{fd, POLLOUT, 0};
        ::poll(&f, 1, -1);
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::expected<std::size_t, int> send_parts(int fd, std::initializer_list<std::string_view> parts, std::size_t offset,
                                           int flags) {
  // The result is the new offset, counted over all parts together. A caller that gets less than
  // the total passes it back in with the same parts to go on from there.
  if (parts.size() > 4) return std::unexpected(EINVAL);
  for (;;) {
    iovec v[4];
    std::size_t count = parts_past(parts, offset, v);
    if (count == 0) return offset;
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = count;
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process; this way it is an EPIPE error.
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return offset;
      return std::unexpected(errno);
    }
    // No progress counts as a broken connection, since going round again could loop forever.
    if (n == 0) return std::unexpected(EPIPE);
    offset += static_cast<std::size_t>(n);
  }
}

namespace {
// `to_end` false: a regular file ends at its size when opened.
std::expected<std::string, std::string> read_fd(int fd, bool to_end = true) {
  // The descriptor belongs to this function from here on and is closed on each way out.
  std::string out;
  // A regular file is read into a buffer of its size first, then to its
  // end as any other (it may have grown meanwhile).
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) {
    int err = 0;
    // The buffer is not zeroed first, and the count returned from the lambda becomes the string's
    // length, so a file that shrank meanwhile leaves no unset bytes at the end. The lambda can
    // return only that length, so an error travels out through err.
    out.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* p, std::size_t size) {
      std::size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    if (err) {
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
  }
  if (regular && !to_end) {
    ::close(fd);
    return out;
  }
  // Files whose size says nothing, such as pipes or entries of /proc that report 0, are read
  // entirely by this loop.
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

std::expected<std::string, std::string> read_path(const fs::path& path, bool to_end) {
  // The system call would stop at an embedded NUL and open a different, shorter path.
  if (holds_nul(path.native())) return std::unexpected(os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return read_fd(fd, to_end);
}
}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) { return read_path(path, true); }

std::expected<std::string, std::string> read_file_to_open_size(const fs::path& path) {
  return read_path(path, false);
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  if (holds_nul(path.native())) return std::unexpected(os_error_text(EINVAL));
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error_text(EINVAL));
  }
  return read_fd(fd);
}

std::expected<Fd, int> open_regular_file(const fs::path& path) {
  if (holds_nul(path.native())) return std::unexpected(ENOENT);
  struct stat st;
  // Looked at before opening, because merely opening a device can have effects. The path may name
  // something else by the time of the open, so the descriptor itself is checked again below.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return std::unexpected(errno);
  if (!S_ISREG(now.st_mode)) return std::unexpected(EINVAL);
  // Reads of a regular file block as usual.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, std::string> read_open_file(int fd) {
  std::string out;
  char buf[65536];
  // Reading by offset starts at the first byte wherever the descriptor stands, and leaves its
  // position alone. The descriptor stays open and the caller's.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::expected<std::string, std::string> read_settings_file(const fs::path& path) {
  // Links are followed (a settings file may be one).
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // Tested before reading, so that an oversized file is not loaded into memory first.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_SETTINGS_BYTES) return std::unexpected(os_error_text(EFBIG));
  auto text = read_open_file(fd->get());
  // Grown while read: damaged all the same.
  if (text && text->size() > MAX_SETTINGS_BYTES) return std::unexpected(os_error_text(EFBIG));
  return text;
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
  if (holds_nul(dir.native())) return std::unexpected(os_error_text(EINVAL));
  // The parent of a bare file name is empty and means the current folder, which needs no creating.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

namespace {

// 255 bytes per name: room for the dot and the suffix.
std::string_view temp_stem(std::string_view name) {
  constexpr std::size_t KEEP = 180;
  if (name.size() > KEEP) {
    // In a longer name, if byte 180 is the middle of a character, the cut moves back to that
    // character's first byte and leaves it out whole.
    std::size_t cut = KEEP;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    name = name.substr(0, cut);
  }
  return name;
}

}  // namespace

std::string temp_file_name(std::string_view name) {
  // The process number lets a later write tell whether the maker still runs; the counter separates
  // names within the process. A name looks like ".a.txt.4321.0.9f3c.tmp", and
  // remove_stale_temporaries depends on this layout.
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{}.{}.{:x}.tmp", temp_stem(name), ::getpid(), counter.fetch_add(1), rng());
}

namespace {

// Also the most that is written between two questions about cancelling.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;

int rename_noreplace_at(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
  // ENOSYS means the kernel lacks the call, EINVAL that the file system lacks the flag; both go on
  // to the link. Other errors, such as EEXIST for a taken name, are final.
  long r = ::syscall(SYS_renameat2, dir, from, dir, to, 1u /* RENAME_NOREPLACE */);
  if (r == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
  // No renameat2 here: link() never replaces an existing name.
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

// Gives an unnamed file a name in the folder; -1 with errno on failure.
int link_unnamed(int fd, int dir, const char* name) {
  // The /proc entry is a link to the open file, so linkat must follow it to name the file and not
  // the entry.
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  // Without /proc: the empty-path form (it needs a privilege).
  if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  // The second error replaces the first only when it says more: ENOENT then EEXIST gives EEXIST,
  // while ENOENT then EPERM stays ENOENT, on which name_unnamed changes roads.
  if (errno != ENOENT && errno != EPERM) err = errno;
  errno = err;
  return -1;
}

// The bytes in chunks, asking between them whether to stop.
int write_chunks(int fd, std::string_view bytes, const FolderWrite& opts) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (opts.cancelled && opts.cancelled()) return ECANCELED;
    ssize_t n = ::write(fd, bytes.data() + at, std::min(WRITE_CHUNK, bytes.size() - at));
    if (n < 0) {
      if (errno != EINTR) return errno;
      continue;
    }
    at += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes the content and syncs; 0 or the error number.
int fill(Fd& fd, const FileContent& content) {
  int err = content(fd.get());
  // Synced while the target is still untouched, so that a crash after the rename does not leave
  // the new name with missing content.
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  return err;
}

int last_checks(const FolderWrite& opts) {
  // Runs with the content complete and the target unchanged; an error here gives up the write at
  // no cost to the old file.
  if (opts.cancelled && opts.cancelled()) return ECANCELED;
  if (opts.before_commit)
    if (int e = opts.before_commit()) return e;
  return 0;
}

void sync_folder(int dir) {
  // The folder may be held by an O_PATH descriptor, as in atomic_write, and fsync refuses those,
  // so it is opened again for reading. A failure is ignored: the file is already in place.
  if (Fd sync(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync) ::fsync(sync.get());
}

// Names a written unnamed file: the last checks, then the link (never over a
// file without replace); `named` tells the caller to take the named road.
int name_unnamed(int fd, int dir, const std::string& name, const FolderWrite& opts, bool& named) {
  named = false;
  if (int e = last_checks(opts)) return e;
  if (!opts.replace) {
    if (link_unnamed(fd, dir, name.c_str()) != 0) {
      int e = errno;
      // No link through /proc and no privilege: the named road.
      named = e == ENOENT || e == EPERM || e == EOPNOTSUPP;
      return e;
    }
    return 0;
  }
  // Replacing: a private name first, then one rename over the target.
  for (int attempt = 0;; ++attempt) {
    // linkat cannot replace an existing name, but a rename can, in one step.
    std::string temp = temp_file_name(name);
    if (link_unnamed(fd, dir, temp.c_str()) != 0) {
      int e = errno;
      // A clash with an existing temporary draws a new name, up to nine tries in all.
      if (e == EEXIST && attempt < 8) continue;
      named = e == ENOENT || e == EPERM || e == EOPNOTSUPP;
      return e;
    }
    // The callback hears the name once it exists and an empty string once it is gone, whether
    // renamed or removed.
    if (opts.temporary) opts.temporary(temp);
    int r = ::renameat(dir, temp.c_str(), dir, name.c_str());
    int e = r == 0 ? 0 : errno;
    if (r != 0) ::unlinkat(dir, temp.c_str(), 0);
    if (opts.temporary) opts.temporary("");
    return e;
  }
}

// The unnamed road; ENOTSUP-like errors tell the caller to take the named one.
int write_unnamed(int dir, const std::string& name, const FileContent& content, const FolderWrite& opts, bool& named) {
  named = false;
  // Nothing shows in the folder until the file is linked, and the system discards it if the
  // process dies before that.
  Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, opts.mode.value_or(0666)));
  if (!fd) {
    int e = errno;
    // These errors mean that unnamed files are not supported here; EISDIR comes from kernels that
    // do not know the flag. Others, such as EACCES or ENOSPC, would stop the named road too and
    // are final.
    named = e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOENT;
    return e;
  }
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (opts.mode) ::fchmod(fd.get(), *opts.mode);
  // A failure of the content leaves named false, so the content function is not run a second time.
  if (int e = fill(fd, content)) return e;
  return name_unnamed(fd.get(), dir, name, opts, named);
}

int write_named(int dir, const std::string& name, const FileContent& content, const FolderWrite& opts) {
  std::string temp = temp_file_name(name);
  // Announced before the file exists, so that there is no moment when a temporary lies in the
  // folder unknown to the caller.
  if (opts.temporary) opts.temporary(temp);
  auto gone = [&] {
    ::unlinkat(dir, temp.c_str(), 0);
    if (opts.temporary) opts.temporary("");
  };
  // O_EXCL makes the open fail on a name already present, so another file is never written over.
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode.value_or(0666)));
  if (!fd) {
    int e = errno;
    if (opts.temporary) opts.temporary("");
    return e;
  }
  if (opts.mode) ::fchmod(fd.get(), *opts.mode);
  int err = fill(fd, content);
  if (!err && ::close(fd.get()) != 0) err = errno;
  fd = Fd();  // closed (or to be closed) here
  if (!err) err = last_checks(opts);
  if (!err) {
    // Both names are in the same folder, so the rename stays within one file system and copies
    // nothing.
    int r = opts.replace ? ::renameat(dir, temp.c_str(), dir, name.c_str())
                         : rename_noreplace_at(dir, temp.c_str(), name.c_str());
    if (r != 0) err = errno;
  }
  if (err) {
    gone();
  } else if (opts.temporary) {
    opts.temporary("");
  }
  return err;
}

// A process killed between naming its temporary and the rename leaves the
// temporary: the next write of the same name removes those of ended processes.
void remove_stale_temporaries(int dir, const std::string& name) {
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // On success the stream owns the descriptor, and closedir closes it too.
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  const std::string prefix = fmt::format(".{}.", temp_stem(name));
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry.size() <= prefix.size() + 4 || entry.substr(0, prefix.size()) != prefix ||
        entry.substr(entry.size() - 4) != ".tmp")
      continue;
    // For "a.txt", the rest of ".a.txt.4321.0.9f3c.tmp" begins with 4321. For "a" the same entry
    // also has the right prefix, but its rest begins with "txt", has no digits and is left alone.
    std::string_view rest = entry.substr(prefix.size());
    long pid = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
      pid = pid * 10 + (rest[digits++] - '0');
    // Ten digits at most fit a 64-bit long, and a longer number has no dot after the tenth, so it
    // is skipped. This process's own temporaries may belong to a write under way in another
    // thread.
    if (digits == 0 || digits >= rest.size() || rest[digits] != '.' || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only tests for the process. EPERM means that it exists under
    // another user, so only ESRCH allows the removal.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

int write_in_folder(int dir, const std::string& name, const FileContent& content, const FolderWrite& opts) {
  // The name must be a single entry of the folder; a slash would lead the write elsewhere.
  if (holds_nul(name) || name.empty() || name.find('/') != std::string::npos) return EINVAL;
  bool named = false;
  int err = write_unnamed(dir, name, content, opts, named);
  // The content function may be called a second time here, with a new empty file, so it must be
  // able to produce everything again.
  if (named) err = write_named(dir, name, content, opts);
  if (err == 0) {
    // Cleaning up and syncing come after success only, and their failures do not change the
    // result.
    remove_stale_temporaries(dir, name);
    sync_folder(dir);
  }
  return err;
}

int write_in_folder(int dir, const std::string& name, std::string_view bytes, const FolderWrite& opts) {
  return write_in_folder(dir, name, [&](int fd) { return write_chunks(fd, bytes, opts); }, opts);
}

Fd open_unnamed(int dir, std::optional<unsigned> mode) {
  // Opened for reading as well, since write_filled may have to copy the content out again. Without
  // support for unnamed files the result is an empty Fd; there is no other road here.
  Fd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode.value_or(0666)));
  if (fd && mode) ::fchmod(fd.get(), *mode);
  return fd;
}

namespace {
// Copies a file's bytes (read by offset, from the start) to the end of
// another; 0 or the error number.
int copy_file_bytes(int in, int out) {
  char buf[1 << 16];
  // Offsets count from the start of the source because its own position is normally at the end
  // after filling.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(in, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    at += n;
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return errno;
  }
}
}  // namespace

int write_filled(int dir, const std::string& name, int fd, const FolderWrite& opts) {
  if (holds_nul(name) || name.empty() || name.find('/') != std::string::npos) return EINVAL;
  bool named = false;
  // The content was written by the caller, so it is synced here before it gets a name. The
  // descriptor is not closed and stays the caller's.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (!err) err = name_unnamed(fd, dir, name, opts, named);
  if (named) err = write_named(dir, name, [fd](int out) { return copy_file_bytes(fd, out); }, opts);
  if (err == 0) {
    remove_stale_temporaries(dir, name);
    sync_folder(dir);
  }
  return err;
}

namespace {

// A failed atomic write: the error number, and whether it came before any
// temporary file existed.
struct AtomicFailure {
  int err;
  bool no_temporary;
};

std::expected<void, AtomicFailure> atomic_write(const fs::path& path, std::string_view bytes,
                                                const AtomicWriteOptions& opts) {
  if (holds_nul(path.native())) return std::unexpected(AtomicFailure{EINVAL, true});
  fs::path dir = path.parent_path();
  // O_PATH asks for no read permission on the folder, and the descriptor keeps meaning the same
  // folder even if its path is renamed during the write.
  Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(AtomicFailure{errno, true});
  // A folder that takes no new file (read-only, full) fails before anything
  // exists there: the caller may write in place.
  FolderWrite w;
  w.replace = opts.replace;
  w.mode = opts.mode;
  bool made = false;
  // Once set, it stays set: the empty name that reports a temporary gone does not clear it.
  w.temporary = [&](const std::string& temp) { made = made || !temp.empty(); };
  int err = write_in_folder(folder.get(), path.filename().native(), bytes, w);
  // Only refusals by permission or a read-only file system count, and only if no temporary was
  // announced.
  if (err) return std::unexpected(AtomicFailure{err, !made && (err == EACCES || err == EROFS || err == EPERM)});
  return {};
}

// The file a settings path names: the final target of a symbolic link (a
// relative link read from the link's folder), else the path itself.
std::expected<fs::path, int> settings_target(const fs::path& path) {
  fs::path p = path;
  // The limit ends a circle of links with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that does not exist is a valid answer too, so writing through a dangling link creates
    // the file it points to.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(ec.value());
    // A link /a/conf holding "../b/c" gives /a/../b/c, whatever the current folder is.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return std::unexpected(ELOOP);
}

// Rewrites an existing file through its own descriptor; false when it cannot
// be opened for writing.
std::expected<bool, int> write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes over the old bytes from the start and the cut follows: 10 bytes over a file of
  // 25 leave 15 old ones for ftruncate to drop.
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
  // The replacement is a new file and would otherwise get default permissions, perhaps wider than
  // those of the old one.
  if (regular) opts.mode = st.st_mode & 07777;
  auto r = atomic_write(*target, text, opts);
  if (r) return {};
  // Rewriting in place is the last resort, for an existing regular file in a folder that refuses
  // new ones.
  if (in_place && r.error().no_temporary && regular) {
    auto in_place = write_in_place(*target, text);
    if (!in_place) return std::unexpected(os_error_text(in_place.error()));
    // If the file cannot be opened for writing either, the error of the first attempt is the one
    // reported.
    if (*in_place) return {};
  }
  return std::unexpected(os_error_text(r.error().err));
}

}  // namespace

std::expected<void, std::string> replace_settings_file(const fs::path& path, std::string_view text) {
  return replace_through_link(path, text, true);
}

std::expected<void, std::string> replace_file_strictly(const fs::path& path, std::string_view bytes) {
  // No rewriting in place here: when the swap fails, the old content remains as it was.
  return replace_through_link(path, bytes, false);
}

std::expected<void, std::string> write_settings_text(const fs::path& path, std::string_view word,
                                                     std::string_view text) {
  if (auto r = create_dirs(path.parent_path()); !r) return r;
  auto w = replace_settings_file(path, text);
  // The word names the file's role in the message; an error from creating the folder is passed on
  // without it.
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
