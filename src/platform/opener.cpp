#include "platform/opener.h"
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/files.h"

extern char** environ;

namespace zanfo::platform {

namespace {

std::mutex hook_mu;
OpenerHook hook;

std::expected<void, OpenError> spawn_opener(const std::string& target) {
  std::string program = "xdg-open";
  if (!spawnable({program, target})) return std::unexpected(OpenError{util::os_error_text(EINVAL)});
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  // The child starts with no blocked signals and default dispositions,
  // whatever the toolkit did to ours, and with our descriptors closed.
  posix_spawnattr_t attr;
  child_spawn_attributes(attr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  close_other_descriptors(actions);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(OpenError{util::os_error_text(err)});
  // Without a thread to reap it the open still happened.
  reap_in_background(pid);
  return {};
}

}  // namespace

std::expected<void, OpenError> open_with_system(const std::string& target) {
  OpenerHook h;
  {
    std::lock_guard l(hook_mu);
    h = hook;
  }
  if (h) return h(target);
  return spawn_opener(target);
}

OpenerHook set_opener_hook(OpenerHook h) {
  std::lock_guard l(hook_mu);
  std::swap(hook, h);
  return h;
}

}  // namespace zanfo::platform
