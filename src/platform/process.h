#pragma once
// Running a system program and waiting for it, with a time limit.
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

// Starts argv[0] (looked up on PATH) without a shell, standard input on the
// null device and the other streams inherited, and waits at most `limit`;
// past it the child is killed. A failure to start gives the system's text.
std::expected<ChildExit, std::string> run_child(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit);

// The same, with standard output and standard error kept (what the child
// wrote before it ended or was killed).
struct ChildOutput {
  ChildExit exit;
  std::string out, err;
};
std::expected<ChildOutput, std::string> run_child_output(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds limit);

}  // namespace zanfo::platform
