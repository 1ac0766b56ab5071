/*
 * Gives tests temporary folders and environment changes that are undone by destructors, and reruns
 * a test in a child process short of address space. The environment is shared by the whole
 * process, so overlapping scopes on one variable must end in reverse order to restore it properly.
 * The rerun tells parent from child by a marker variable that only the child is given.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

extern char** environ;

namespace zanfo::test {

namespace {
std::optional<std::string> getenv_opt(const std::string& n) {
  const char* v = std::getenv(n.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void setenv_opt(const std::string& n, const std::optional<std::string>& v) {
  if (v)
    ::setenv(n.c_str(), v->c_str(), 1);
  else
    ::unsetenv(n.c_str());
}
fs::path make_temp(const char* prefix) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* p = ::mkdtemp(tmpl.data());
  return p ? fs::path(p) : fs::path();
}
}  // namespace

TempHome::TempHome() : root_(make_temp("zanfo-home-")) {
  // XDG_STATE_HOME is saved as well, although it is only unset below, so that the destructor can
  // bring it back.
  for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
    saved_[n] = getenv_opt(n);
  fs::create_directories(root_ / ".local/share");
  fs::create_directories(root_ / ".config");
  fs::create_directories(root_ / ".cache");
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
}

TempHome::~TempHome() {
  for (const auto& [n, v] : saved_) setenv_opt(n, v);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const { return root_ / ".local/share" / ZANFO_BUNDLE_ID; }

// old_ is read in the initializer list, before the body changes the variable.
ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name), old_(getenv_opt(name)) {
  setenv_opt(name, value);
}
ScopedEnv::~ScopedEnv() { setenv_opt(name_, old_); }

TempDir::TempDir() : path_(make_temp("zanfo-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<int> starved_of_threads() {
  constexpr const char* MARK = "ZANFO_TEST_STARVED_OF_THREADS";
  if (std::getenv(MARK)) {
    // A new process has no stacks of ended threads to reuse: a thread needs
    // a fresh mapping of its stack, which does not fit in 2 MiB more.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The first statm field is the total mapped size in pages: 10000 pages of 4096 bytes give
    // 40960000 + 2097152 = 43057152 bytes.
    rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    rlimit lim{room, room};
    // Status 3 differs from STARVED_CHILD_PASSED, so a limit that was not set cannot count as a
    // pass.
    if (!statm || ::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
    return std::nullopt;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite and test name together select just the running test in the child.
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  std::string mark = std::string(MARK) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  // The marker sends the child into the branch above instead of spawning again.
  envp.push_back(mark.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // An exit with 77 gives 77; death by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zanfo::test
