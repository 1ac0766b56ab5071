// The private per-user folder: made 0700, taken only when it is ours, and
// never a folder or a link another user planted in a shared folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "lib/run_events.h"
#include "mcp/live/protocol.h"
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
  fs::path own = tmp.path() / fmt::format("zanfo-pdf-{}", ::geteuid());
  SharedTmp() { ::chmod(tmp.path().c_str(), 01777); }
};

// Runs the shell text as user 65534; false when that cannot be done.
bool as_nobody(const std::string& script) {
  std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(PrivateFolder, TheRuntimeFolderElseOneOfOurOwnUnderTmpdir) {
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
  EXPECT_EQ(*dir, shared.own);
  EXPECT_EQ(owner(*dir).mode, 0700u);
  EXPECT_EQ(platform::private_temp_dir().value(), *dir);  // found again
  EXPECT_EQ(mcp::live::live_socket_folder(), dir->string());
  EXPECT_EQ(preview_temp_dir(), *dir / fmt::format("zanfo-desktop-{}", ::getpid()));
}

TEST(PrivateFolder, AFolderOrLinkThatIsNotPrivatelyOursIsNeverTaken) {
  for (int planted = 0; planted < 2; ++planted) {
    SharedTmp shared;
    test::TempDir elsewhere;
    if (planted == 0) {
      fs::create_directory_symlink(elsewhere.path(), shared.own);
    } else {
      fs::create_directory(shared.own);
      ::chmod(shared.own.c_str(), 0755);  // ours, but others may look in
    }
    auto dir = platform::private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_NE(*dir, shared.own);
    EXPECT_EQ(dir->parent_path(), shared.tmp.path());
    EXPECT_EQ(owner(*dir).mode, 0700u);
    EXPECT_EQ(platform::private_temp_dir().value(), *dir) << "the same fresh folder for the process";
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    fs::remove_all(*dir);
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
  const std::string own = shared.own.string(), tmp = shared.tmp.path().string();
  const std::string old_socket = fmt::format("{}/zanfo-{}", tmp, ::geteuid());
  // Their own 0700 folder under our name, a link inside it at a tray name, and
  // the old socket folder of the live channel.
  if (!as_nobody("mkdir -m 700 " + own + " && ln -s " + (secret_dir.path() / "root-only").string() + " " + own +
                 "/zanfo-tray-0.png && mkdir -m 777 " + old_socket))
    GTEST_SKIP() << "setpriv cannot run as 65534 here";
  ASSERT_EQ(owner(shared.own).uid, 65534u);

  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_NE(*dir, shared.own);
  EXPECT_EQ(owner(*dir).uid, ::geteuid());
  auto file = platform::create_private_file("zanfo-tray-{}.png");
  ASSERT_TRUE(file);
  EXPECT_TRUE(util::write_all(file->fd, "PNG"));
  ::close(file->fd);
  EXPECT_NE(preview_temp_dir().parent_path(), shared.own);
  EXPECT_NE(mcp::live::live_socket_folder(), own);
  EXPECT_NE(mcp::live::live_socket_folder(), old_socket);
  // Nothing of ours is in what they made, and their link's target is whole.
  std::vector<std::string> theirs;
  for (const auto& e : fs::directory_iterator(shared.own)) theirs.push_back(e.path().filename().string());
  EXPECT_EQ(theirs, std::vector<std::string>{"zanfo-tray-0.png"});
  EXPECT_TRUE(fs::is_empty(old_socket));
  EXPECT_EQ(test::slurp(secret_dir.path() / "root-only"), "secret");
  fs::remove_all(*dir);
}
