// The program's place on the desktop: the program an entry's Exec line
// starts, and this program's command after an update replaced or removed the
// running file (a real process's exe link).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/desktop_entry.h"
#include "support/test_env.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A copy of sleep under the name, executable.
void install_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
}

// The program, running until the end of the scope.
class Running {
 public:
  explicit Running(const fs::path& program) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Running() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  fs::path exe_link() const { return fs::path("/proc") / std::to_string(pid_) / "exe"; }
  // Once the exec happened, the link names the program.
  bool started(const fs::path& program) const {
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::read_symlink(exe_link(), ec) == program) return true;
      ::usleep(5000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(DesktopEntry, TheProgramOfAnExecLineReadsBackWhatWasWritten) {
  test::TempHome home;
  for (const std::string program : {"/usr/bin/zanfo-pdf", "/opt/my apps/50%/zanfo-pdf", "/opt/back\\slash/\"q\"/$x`y`",
                                    "/opt/tab\there"}) {
    fs::path file = home.path() / "entry.desktop";
    put(file, "[Other]\nExec=/wrong\n[Desktop Entry]\nName=Zanfo PDF\nExec=" + platform::desktop_exec_arg(program) +
                  " %F\n");
    auto read = platform::desktop_entry_program(file);
    ASSERT_TRUE(read) << program;
    EXPECT_EQ(read->string(), program);
  }
  fs::path file = home.path() / "bare.desktop";
  put(file, "[Desktop Entry]\nExec = /usr/bin/plain --background\n");
  EXPECT_EQ(platform::desktop_entry_program(file), fs::path("/usr/bin/plain"));
  put(file, "[Desktop Entry]\nExec=\"/unterminated %F\n");
  EXPECT_EQ(platform::desktop_entry_program(file), std::nullopt);
}

TEST(DesktopEntry, TheCommandNamesAFileThatIsThereAfterAnUpdate) {
  test::TempHome home;
  test::ScopedEnv dirs("XDG_DATA_DIRS", (home.path() / "system").string());
  const std::string id = "com.zanfo.test.desktop";
  fs::path program = home.path() / "lib" / "zanfo-pdf";
  install_program(program);
  Running running(program);
  ASSERT_TRUE(running.started(program));
  EXPECT_EQ(platform::command_executable(id, running.exe_link()), program);

  // The update writes the new file beside it and renames it over the old one:
  // the link then reads "… (deleted)", and the file at the path is the new one.
  install_program(home.path() / "lib" / "zanfo-pdf.new");
  fs::rename(home.path() / "lib" / "zanfo-pdf.new", program);
  EXPECT_EQ(fs::read_symlink(running.exe_link()).string(), program.string() + " (deleted)");
  EXPECT_EQ(platform::command_executable(id, running.exe_link()), program);

  // Removed: the installed desktop entry's program, when it is there.
  fs::remove(program);
  EXPECT_EQ(platform::command_executable(id, running.exe_link()), std::nullopt);
  fs::path installed = home.path() / "opt" / "zanfo pdf" / "zanfo-pdf";
  put(home.path() / ".local/share/applications" / id,
      "[Desktop Entry]\nExec=" + platform::desktop_exec_arg(installed.string()) + " %F\n");
  EXPECT_EQ(platform::command_executable(id, running.exe_link()), std::nullopt);  // not installed there
  install_program(installed);
  EXPECT_EQ(platform::command_executable(id, running.exe_link()), installed);
}

TEST(DesktopEntry, AProgramWhoseOwnNameEndsLikeARemovedOneKeepsIt) {
  test::TempHome home;
  fs::path program = home.path() / "zanfo-pdf (deleted)";
  install_program(program);
  install_program(home.path() / "zanfo-pdf");
  Running running(program);
  ASSERT_TRUE(running.started(program));
  EXPECT_EQ(platform::command_executable("com.zanfo.test.desktop", running.exe_link()), program);
}
