#pragma once
// Running a system program and waiting for it, with a time limit.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace zanfo::platform {

struct ChildExit {
  bool timed_out = false;  // killed at the time limit
  bool exited = false;     // ended normally
  int status = 0;          // its exit status when it did
};

// Waits at most `limit` for the child `pid` to end; past it the child is
// killed and reaped. `error` is waitpid's errno when the wait failed.
struct Reaped {
  int status = 0;
  bool timed_out = false;
  int error = 0;
};
Reaped wait_child(pid_t pid, std::chrono::milliseconds limit);

// The processes below `pid` (children, theirs, ...), as /proc lists them now.
std::vector<pid_t> descendants_of(pid_t pid);

// Starts argv[0] (looked up on PATH) without a shell, standard input on the
// null device, the other streams inherited and nothing else open, and waits
// at most `limit`;
// past it the child is killed. A failure to start gives the system's text.
// The attributes every child gets: no blocked signal and default signal
// dispositions, whatever the toolkit did to ours; `extra_flags` added.
// Destroy them with posix_spawnattr_destroy.
void child_spawn_attributes(posix_spawnattr_t& attr, short extra_flags = 0);

// Every descriptor above standard error closed in the child, whatever it was
// opened with (added after the caller's own actions).
void close_other_descriptors(posix_spawn_file_actions_t& actions);

// An argument list that can reach exec: not empty and no NUL inside an
// argument (exec would cut it there).
bool spawnable(const std::vector<std::string>& argv);

// Reaps the child once it ends, on a thread of its own, so that it does not
// stay a zombie; nobody looks at how it ended. Without a thread to spare it
// is reaped by nobody.
void reap_in_background(pid_t pid);

// Starts the program at an absolute path in a session of its own, its standard
// streams on the null device; nobody waits for it (a thread reaps it).
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv);

// Starts the program at the absolute path `file` with the arguments `argv`
// (argv[0] included), `in_fd` as its standard input and `out_fd` as its
// standard output (standard error is ours), in our process group (a signal
// to the group reaches it too); the caller waits for it. The descriptors may be close-on-exec: the child
// gets its own copies as 0 and 1.
std::expected<pid_t, std::string> spawn_with_streams(const std::string& file, const std::vector<std::string>& argv,
                                                     int in_fd, int out_fd);

// `input`: a descriptor the child reads as standard input instead.
std::expected<ChildExit, std::string> run_child(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit, int input = -1);

// The same, with standard output and standard error kept (what the child
// wrote before it ended or was killed).
struct ChildOutput {
  ChildExit exit;
  std::string out, err;
};
std::expected<ChildOutput, std::string> run_child_output(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds limit);

}  // namespace zanfo::platform
