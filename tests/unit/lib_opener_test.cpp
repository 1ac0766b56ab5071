/*
 * Checks that platform::open_with_system passes its target intact, reaps its children, reports
 * start errors and leaks no descriptors. A shell script named xdg-open is put first on PATH and
 * writes what it sees to the file named by ZANFO_OPENER_RECORD. Because another process writes
 * that file, the tests poll for it with eventually and then inspect processes through /proc.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/opener.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {

// Children of this process: all of them, or the zombies.
int children(bool zombies_only) {
  int count = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Only all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // fields are read after the last one. A process that ended meanwhile gives an empty line and
    // is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && (!zombies_only || state == 'Z')) ++count;
  }
  ::closedir(d);
  return count;
}

// Polls every 10 ms, so a passing check costs little and the 120 seconds are spent only on
// failure. The last call covers a condition that came true during the final sleep.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

TEST(SystemOpener, HandsTheTargetToXdgOpenAsOneArgumentAndReapsIt) {
  test::TempDir dir;
  fs::path record = dir.path() / "args.txt";
  {
    // The inner scope closes the script before it is started, so its text is complete. The script
    // writes to a .tmp name and renames it, which means a record that exists is also finished.
    std::ofstream s(dir.path() / "xdg-open");
    s << "#!/bin/sh\n"
         "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$ZANFO_OPENER_RECORD.tmp\"\n"
         "mv \"$ZANFO_OPENER_RECORD.tmp\" \"$ZANFO_OPENER_RECORD\"\n";
  }
  fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The script's folder goes in front of the old PATH and does not replace it, because the script
  // still needs mv.
  test::ScopedEnv path("PATH", dir.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  test::ScopedEnv rec("ZANFO_OPENER_RECORD", record.string());

  for (int round = 0; round < 3; ++round) {
    // Without this the next round would find the record of the previous one and not wait for its
    // own.
    fs::remove(record);
    auto r = platform::open_with_system("/tmp/my file.pdf");
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    // The first line is the argument count: 1 shows that the space in the name did not split the
    // target.
    EXPECT_EQ(*util::read_file(record), "1\n/tmp/my file.pdf\n");
  }
  // Every child ends and is reaped: none stays, defunct or not.
  EXPECT_TRUE(eventually([] { return children(false) == 0; })) << children(true) << " defunct children";
}

TEST(SystemOpener, AFailedStartGivesTheSystemText) {
  test::TempDir empty;
  // PATH holds nothing but an empty folder, so no xdg-open can be found and the start fails with
  // ENOENT, which is error 2.
  test::ScopedEnv path("PATH", empty.path().string());
  auto r = platform::open_with_system("https://example.invalid/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(SystemOpener, TestsCanRecordTheCalls) {
  std::vector<std::string> calls;
  auto previous = platform::set_opener_hook([&](const std::string& t) -> std::expected<void, platform::OpenError> {
    calls.push_back(t);
    return {};
  });
  EXPECT_TRUE(platform::open_with_system("/a b/c.dmg"));
  // The hook refers to the local vector, so it is taken out before the vector goes out of scope.
  platform::set_opener_hook(previous);
  EXPECT_EQ(calls, std::vector<std::string>{"/a b/c.dmg"});
}

namespace {

// The descriptors a process holds, by number.
std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) out.push_back(std::stoi(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Descriptors opened without close-on-exec (as a library might) never reach
// a program we start.
TEST(SystemOpener, ChildrenStartWithTheStandardStreamsOnly) {
  test::TempDir dir;
  // Together with both ends of the plain pipe() below, this gives three descriptors that a child
  // would inherit if nothing closed them.
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(leaked, 0);
  // The opener's program hands its process to sleep, which keeps exactly what
  // it was started with.
  {
    // exec keeps the process id, so the number the shell records is also that of sleep.
    std::ofstream s(dir.path() / "xdg-open");
    s << "#!/bin/sh\necho $$ > \"$ZANFO_OPENER_RECORD.tmp\"\nmv \"$ZANFO_OPENER_RECORD.tmp\" \"$ZANFO_OPENER_RECORD\"\n"
         "exec sleep 20\n";
  }
  fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  test::ScopedEnv path("PATH", dir.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  fs::path record = dir.path() / "pid.txt";
  test::ScopedEnv rec("ZANFO_OPENER_RECORD", record.string());
  ASSERT_TRUE(platform::open_with_system("/tmp/x.pdf"));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  pid_t child = std::stoi(*util::read_file(record));
  // Asleep: exec and the loader's own opens are over (230 is clock_nanosleep).
  ASSERT_TRUE(eventually([&] {
    // A read that fails counts as not there yet. Checking earlier could catch files that the
    // loader still has open.
    return util::read_file("/proc/" + std::to_string(child) + "/syscall").value_or("").starts_with("230 ");
  }));
  EXPECT_EQ(open_descriptors(child), (std::vector<int>{0, 1, 2}));
  ::kill(child, SIGKILL);

  // A waited child sees the same; its listing is of the shell itself.
  auto listed = platform::run_child_output({"sh", "-c", "ls /proc/$$/fd; true"}, test::HANG);
  ASSERT_TRUE(listed) << listed.error();
  // $$ is the shell's own id, and the trailing "true" keeps the shell from turning into ls, whose
  // open folder would add a fourth entry.
  EXPECT_EQ(listed->out, "0\n1\n2\n");
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}
