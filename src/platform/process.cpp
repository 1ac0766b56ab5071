/*
 * Starts child processes with posix_spawn, waits for them under a time limit and lists a process's
 * descendants. Each start checks its arguments with spawnable, then lays out the standard streams,
 * closes the other descriptors and resets signals through the two shared helpers. What differs is
 * who reaps the child: start_detached leaves it to a background thread, spawn_with_streams to its
 * caller, and run_child and run_child_output wait themselves through spawn_and_wait and
 * wait_child.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/runtime.h"
#include "platform/system.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"

extern char** environ;

namespace zanfo::platform {

// Initialises attr, which the caller must destroy after the spawn. The signal mask and default
// dispositions take effect only because their flags are set too; setting the flags replaces
// earlier ones, so further flags have to come in through extra_flags.
void child_spawn_attributes(posix_spawnattr_t& attr, short extra_flags) {
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// File actions run in the order they were added, so this must be added after the dup2 actions:
// earlier, it would close their source descriptors before they were copied.
void close_other_descriptors(posix_spawn_file_actions_t& actions) {
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

// The system takes arguments as C strings, so one holding a NUL would reach the child cut short:
// "a\0b" would arrive as "a". An empty list has no program to start.
bool spawnable(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  for (const auto& a : argv)
    if (util::holds_nul(a)) return false;
  return true;
}

// An ended child stays a zombie until someone waits for it. The blocking wait sits on its own
// thread, and is repeated when a signal interrupts it. Nobody else may wait for this pid.
void reap_in_background(pid_t pid) {
  spawn_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

// Success means only that the child started; its exit status is discarded. The child gets its own
// session and the null device for all three streams. argv[0] must be a path, since posix_spawn
// does not search PATH.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  if (!spawnable(argv)) return std::unexpected(util::os_error_text(EINVAL));
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn call; the cast only satisfies
  // the signature, as posix_spawn does not write to them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    ::posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  close_other_descriptors(files);
  posix_spawnattr_t attr;
  child_spawn_attributes(attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, args[0], &files, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself instead of setting errno.
  if (err != 0) return std::unexpected(util::os_error_text(err));
  reap_in_background(pid);
  return {};
}

// The caller owns the returned pid and has to reap it, for example with wait_child. Both
// descriptors stay open on our side, and the child keeps our standard error. file is the path that
// is run, while argv[0] is just the name the child sees.
std::expected<pid_t, std::string> spawn_with_streams(const std::string& file, const std::vector<std::string>& argv,
                                                     int in_fd, int out_fd) {
  if (!spawnable(argv) || util::holds_nul(file)) return std::unexpected(util::os_error_text(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_adddup2(&files, in_fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&files, out_fd, STDOUT_FILENO);
  close_other_descriptors(files);
  posix_spawnattr_t attr;
  child_spawn_attributes(attr);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, file.c_str(), &files, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&files);
  if (err != 0) return std::unexpected(util::os_error_text(err));
  return pid;
}

// Polls about every 5 ms, and checks at least once even with a zero limit. Whoever calls this must
// be the only one waiting for pid; if it was reaped elsewhere, waitpid fails and r.error is set.
// r.status describes the child's own end only when there is neither an error nor a timeout.
Reaped wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Reaped r;
  for (;;) {
    pid_t done = ::waitpid(pid, &r.status, WNOHANG);
    if (done == pid) return r;
    if (done < 0 && errno != EINTR) {
      r.error = errno;
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  // The pid is still unreaped here, so it cannot have been reused for another process. This second
  // wait collects the killed child, which would otherwise remain a zombie.
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  r.timed_out = true;
  return r;
}

// Works on one snapshot of /proc, without pid itself in the result. With 11 and 12 under 10, and
// 13 under 12, asking for 10 gives 11, 12, 13. A process whose parent has already ended has been
// given a new parent and is not found through the old one.
std::vector<pid_t> descendants_of(pid_t pid) {
  // Parent of every process, from /proc/N/stat ("N (comm) S PPID ...").
  std::vector<std::pair<pid_t, pid_t>> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto read = util::read_file(entry.path() / "stat");
    // A process may end between the listing and this read; it is simply skipped.
    if (!read) continue;
    const std::string& stat = *read;
    // The command name may itself contain ')', so the last one is the end of the name. In "12 (a)
    // b) S 7" the parent's number starts four characters after it, past the space, the state
    // letter and another space.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    table.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), parent);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> parents{pid};
  while (!parents.empty()) {
    pid_t p = parents.back();
    parents.pop_back();
    for (const auto& [child, parent] : table)
      if (parent == p) {
        out.push_back(child);
        parents.push_back(child);
      }
  }
  return out;
}

namespace {

// in_fd: the child's standard input, -1 the null device; out_fd / err_fd:
// where its standard output and error go, -1 keeps ours.
std::expected<ChildExit, std::string> spawn_and_wait(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds limit, int in_fd, int out_fd,
                                                     int err_fd) {
  if (!spawnable(argv)) return std::unexpected(util::os_error_text(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0)
    ::posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  else
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  close_other_descriptors(actions);
  posix_spawnattr_t attr;
  child_spawn_attributes(attr);
  pid_t pid = 0;
  // Unlike the two spawns above, this one looks up a program name without a slash on PATH.
  int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(util::os_error_text(err));
  Reaped r = wait_child(pid, limit);
  if (r.error != 0) return std::unexpected(util::os_error_text(r.error));
  ChildExit out;
  out.timed_out = r.timed_out;
  // After a timeout the status reflects our own kill, so it is not reported.
  if (r.timed_out) return out;
  out.exited = WIFEXITED(r.status);
  // A child ended by a signal gives exited false and status 0, so status 0 means success only
  // together with exited.
  out.status = out.exited ? WEXITSTATUS(r.status) : 0;
  return out;
}


// A file in memory only, read back from its start: nothing in a shared folder.
int unnamed_temp_file() { return ::memfd_create("zanfo-child", MFD_CLOEXEC); }

// The child wrote through a copy of this descriptor that shares its file offset, which therefore
// stands at the end of the output; without the seek nothing would be read. A read error returns
// the text gathered so far.
std::string read_back(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::expected<ChildExit, std::string> run_child(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit, int input) {
  return spawn_and_wait(argv, limit, input, -1, -1);
}

// Files let the child write any amount while we only poll for its end; a full pipe that nobody
// reads would block it until the limit. After a timeout, the output written before the kill is
// still returned.
std::expected<ChildOutput, std::string> run_child_output(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds limit) {
  util::Fd out(unnamed_temp_file());
  if (!out) return std::unexpected(util::os_error_text(errno));
  util::Fd err(unnamed_temp_file());
  if (!err) return std::unexpected(util::os_error_text(errno));
  auto done = spawn_and_wait(argv, limit, -1, out.get(), err.get());
  if (!done) return std::unexpected(done.error());
  return ChildOutput{*done, read_back(out.get()), read_back(err.get())};
}

}  // namespace zanfo::platform
