// The private per-user folder: made 0700, taken only when it is ours, and
// never a folder or a link another user planted in a shared folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "lib/run_events.h"
#include "mcp/live/protocol.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "support/files.h"
#include "support/test_env.h"
#include "util/fd.h"
#include "util/files.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {

struct Owner {
  uid_t uid;
  unsigned mode;
};

Owner owner(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_mode & 07777};
}

// A shared folder as /tmp is (sticky, everyone writes), with no runtime folder.
struct SharedTmp {
  test::TempHome home;
  test::TempDir tmp;
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  // The names a shared folder held before: never used now.
  fs::path old = tmp.path() / fmt::format("zanfo-pdf-{}", ::geteuid());
  // The folder of the user's own that takes the runtime folder's place.
  fs::path own = home.path() / ".local/state" / platform::RUNTIME_FALLBACK_NAME;
  SharedTmp() { ::chmod(tmp.path().c_str(), 01777); }
};

// Runs the shell text as user 65534; false when that cannot be done.
bool as_nobody(const std::string& script) {
  std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(PrivateFolder, TheRuntimeFolderElseOneOfTheUsersOwnStateFolder) {
  test::TempHome home;
  auto in_runtime = platform::private_temp_dir();
  ASSERT_TRUE(in_runtime) << in_runtime.error();
  EXPECT_EQ(*in_runtime, home.path() / "run" / "zanfo-pdf");
  EXPECT_EQ(owner(*in_runtime).mode, 0700u);

  SharedTmp shared;
  mode_t old = ::umask(0);  // the mode is 0700 whatever the umask
  auto dir = platform::private_temp_dir();
  ::umask(old);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, shared.own / "zanfo-pdf");
  EXPECT_EQ(owner(shared.own).mode, 0700u);
  EXPECT_EQ(owner(*dir).mode, 0700u);
  EXPECT_EQ(owner(shared.own.parent_path()).mode, 0700u) << "a state folder made here is 0700 too";
  EXPECT_EQ(platform::private_temp_dir().value(), *dir);  // found again
  // Both run modes find the one folder: the live channel's socket is there.
  EXPECT_EQ(platform::runtime_dir().value(), shared.own);
  EXPECT_EQ(mcp::live::live_socket_folder().value(), shared.own.string());
  EXPECT_EQ(preview_temp_dir(), *dir / fmt::format("zanfo-desktop-{}", ::getpid()));
  EXPECT_TRUE(fs::is_empty(shared.tmp.path())) << "nothing in the shared folder";
  // XDG_STATE_HOME says where the state folder is.
  test::TempDir state;
  test::ScopedEnv state_home("XDG_STATE_HOME", state.path().string());
  EXPECT_EQ(platform::runtime_dir().value(), state.path() / platform::RUNTIME_FALLBACK_NAME);
}

// A runtime folder that is not the user's alone is not used: the user's own
// state folder stands in for it.
TEST(PrivateFolder, ARuntimeFolderOthersMayWriteOrALinkIsNotUsed) {
  test::TempHome home;
  test::TempDir elsewhere;
  const fs::path runtime = home.path() / "run";
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: cannot be made here
  };
  const std::vector<Case> cases = {
      {"written by everyone", [&] { return ::chmod(runtime.c_str(), 0777) == 0; }},
      // A group of others (a group of the user alone would do).
      {"written by a group of others",
       [&] { return ::chown(runtime.c_str(), static_cast<uid_t>(-1), 65534) == 0 && ::chmod(runtime.c_str(), 0770) == 0; }},
      {"a link", [&] {
         fs::remove_all(runtime);
         fs::create_directory_symlink(elsewhere.path(), runtime);
         return true;
       }},
  };
  for (const auto& c : cases) {
    if (!c.make()) continue;
    auto dir = platform::runtime_dir();
    ASSERT_TRUE(dir) << c.what << ": " << dir.error();
    EXPECT_EQ(*dir, home.path() / ".local/state" / platform::RUNTIME_FALLBACK_NAME) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Others may look into it, not write: it is used.
  fs::remove(runtime);
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0755);
  EXPECT_EQ(platform::runtime_dir().value(), runtime);
}

TEST(PrivateFolder, AFolderOrLinkThatIsNotPrivatelyOursIsNeverTaken) {
  for (int planted = 0; planted < 3; ++planted) {
    SharedTmp shared;
    test::TempDir elsewhere;
    fs::create_directories(shared.own.parent_path());
    if (planted == 0) {
      fs::create_directory_symlink(elsewhere.path(), shared.own);
    } else if (planted == 1) {
      fs::create_directory(shared.own);
      ::chmod(shared.own.c_str(), 0755);  // ours, but others may look in
    } else {
      // The folder that holds it may be written by everyone, and is not sticky.
      ::chmod(shared.own.parent_path().c_str(), 0777);
    }
    auto runtime = platform::runtime_dir();
    ASSERT_FALSE(runtime) << planted;
    EXPECT_NE(runtime.error().find(shared.own.string()), std::string::npos) << runtime.error();
    EXPECT_FALSE(mcp::live::live_socket_path()) << "no socket where another user could reach it";
    // Temporary files still have a folder: one of this process's own.
    auto dir = platform::private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->parent_path(), shared.tmp.path());
    EXPECT_EQ(owner(*dir).mode, 0700u);
    EXPECT_EQ(platform::private_temp_dir().value(), *dir) << "the same fresh folder for the process";
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    fs::remove_all(*dir);
    ::chmod(shared.own.parent_path().c_str(), 0700);
  }
}

TEST(PrivateFolder, FilesAreNewAndNeverGoThroughAPlantedLink) {
  test::TempHome home;
  auto dir = platform::private_temp_dir().value();
  test::TempDir elsewhere;
  test::put(elsewhere.path() / "victim", "keep");
  // Every name of the first tries is taken by a link: the next free one is used.
  for (int n = 0; n < 50; ++n)
    fs::create_symlink(elsewhere.path() / "victim", dir / fmt::format("zanfo-tray-{}.png", n));
  auto file = platform::create_private_file("zanfo-tray-{}.png");
  ASSERT_TRUE(file) << file.error();
  util::Fd fd(file->fd);
  EXPECT_EQ(file->path.parent_path(), dir);
  EXPECT_FALSE(fs::is_symlink(file->path));
  EXPECT_EQ(owner(file->path).mode, 0600u);
  EXPECT_EQ(test::slurp(elsewhere.path() / "victim"), "keep");
  // A fixed name that is taken fails instead.
  EXPECT_FALSE(platform::create_private_file("zanfo-tray-0.png"));
}

// Another account of the machine prepares the shared folder before the user
// starts the program.
TEST(PrivateFolder, WhatAnotherUserPlantedInTheSharedFolderGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (setpriv --reuid=65534)";
  SharedTmp shared;
  test::TempDir secret_dir;
  test::put(secret_dir.path() / "root-only", "secret");
  ::chmod((secret_dir.path() / "root-only").c_str(), 0600);
  const std::string old = shared.old.string(), tmp = shared.tmp.path().string();
  const std::string old_socket = fmt::format("{}/zanfo-{}", tmp, ::geteuid());
  const std::string old_instance = fmt::format("{}/com.zanfo.pdf-{}", tmp, ::geteuid());
  // Their own 0700 folder under the names a shared folder held once, a link
  // inside it at a tray name, and the old socket folders.
  if (!as_nobody("mkdir -m 700 " + old + " && ln -s " + (secret_dir.path() / "root-only").string() + " " + old +
                 "/zanfo-tray-0.png && mkdir -m 777 " + old_socket + " " + old_instance))
    GTEST_SKIP() << "setpriv cannot run as 65534 here";
  ASSERT_EQ(owner(shared.old).uid, 65534u);

  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, shared.own / "zanfo-pdf");
  EXPECT_EQ(owner(*dir).uid, ::geteuid());
  auto file = platform::create_private_file("zanfo-tray-{}.png");
  ASSERT_TRUE(file);
  EXPECT_TRUE(util::write_all(file->fd, "PNG"));
  ::close(file->fd);
  EXPECT_EQ(preview_temp_dir().parent_path(), *dir);
  EXPECT_EQ(mcp::live::live_socket_folder().value(), shared.own.string());
  EXPECT_EQ(platform::instance_socket_path("com.zanfo.pdf").value(), shared.own / "com.zanfo.pdf.sock");
  // Nothing of ours is in what they made, and their link's target is whole.
  std::vector<std::string> theirs;
  for (const auto& e : fs::directory_iterator(shared.old)) theirs.push_back(e.path().filename().string());
  EXPECT_EQ(theirs, std::vector<std::string>{"zanfo-tray-0.png"});
  EXPECT_TRUE(fs::is_empty(old_socket));
  EXPECT_TRUE(fs::is_empty(old_instance));
  EXPECT_EQ(test::slurp(secret_dir.path() / "root-only"), "secret");
}
