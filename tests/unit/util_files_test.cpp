/*
 * Checks that files are written whole or not at all, and that reads accept only the kinds of file
 * they are meant for. Each test works in a fresh temporary folder and compares bytes, modes and
 * the folder's listing, where a forgotten temporary would show. Some fork a child that writes as
 * another user or is killed midway, and the parent examines what remains. write_settings_text
 * follows links and can write in place, write_file_atomic replaces whatever has the name, and
 * write_in_folder works from an open folder and returns an errno value, 0 for success.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "support/test_env.h"
#include "util/files.h"
#include "util/paths.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {
// Writes without the functions under test. The stream is a temporary, so the file is flushed and
// closed when the statement ends.
void write_raw(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
// Dereferences the result unchecked: use it only for a file that has to exist.
std::string read_raw(const fs::path& p) { return *util::read_file(p); }
}  // namespace

TEST(SettingsFile, WritesPrettyWithParentsAndNoFinalLineFeed) {
  test::TempDir dir;
  fs::path p = dir.path() / "a" / "b" / "x.json";
  // "z" before "a" shows that the keys keep their given order and are not sorted.
  OrderedJson v = {{"z", 1}, {"a", {{"k", true}}}};
  ASSERT_TRUE(util::write_settings_json(p, "x", v));
  EXPECT_EQ(read_raw(p), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": true\n  }\n}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

TEST(SettingsFile, FailedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  // A parent that is a file: the folder cannot be created (root cannot override this).
  write_raw(dir.path() / "plain", "x");
  // "plain" is a file, so creating it as a parent folder fails for every user.
  auto r = util::write_settings_text(dir.path() / "plain" / "f.json", "finestra", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("scrittura"), std::string::npos) << "a folder failure is the bare system text";
  EXPECT_EQ(read_raw(dir.path() / "plain"), "x");

  // A target that is a folder: the rename fails and the folder stays as it was.
  fs::create_directories(dir.path() / "target" / "inner");
  write_raw(dir.path() / "target" / "inner" / "keep", "old");
  r = util::write_settings_text(dir.path() / "target", "finestra", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("scrittura finestra: ")) << r.error();
  EXPECT_EQ(read_raw(dir.path() / "target" / "inner" / "keep"), "old");
  // Only "plain" and "target" are there: the failed rename left no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Counts the direct entries, names with a leading dot included, so a hidden temporary raises the
// number.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SettingsFile, KeepsTheModeOfAnExistingFile) {
  test::TempDir dir;
  // A mask that would cut 0644 and 0660 to 0640. The existing modes can survive only if they are
  // put back on purpose. The mask belongs to the process and is restored at the end.
  mode_t old_mask = ::umask(027);
  fs::path p = dir.path() / "vista.json";
  for (unsigned mode : {0600u, 0644u, 0660u}) {
    write_raw(p, "{}");
    ::chmod(p.c_str(), mode);
    ASSERT_TRUE(util::write_settings_text(p, "vista", "{\"a\": 1}"));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_raw(p), "{\"a\": 1}");
  }
  // A new file takes the umask as before.
  fs::path fresh = dir.path() / "new.json";
  ASSERT_TRUE(util::write_settings_text(fresh, "vista", "{}"));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(old_mask);
}

TEST(SettingsFile, ALinkStaysAndItsTargetIsReplaced) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "real");
  write_raw(dir.path() / "real" / "pannelli.json", "old");
  ::chmod((dir.path() / "real" / "pannelli.json").c_str(), 0600);
  // A relative link, read from the link's own folder, through a second link.
  fs::create_symlink("real/pannelli.json", dir.path() / "hop.json");
  // The chain is pannelli.json, then hop.json, then real/pannelli.json; only the last is a regular
  // file.
  fs::create_symlink(dir.path() / "hop.json", dir.path() / "pannelli.json");
  ASSERT_TRUE(util::write_settings_text(dir.path() / "pannelli.json", "pannelli", "new"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "pannelli.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "hop.json"));
  EXPECT_EQ(read_raw(dir.path() / "real" / "pannelli.json"), "new");
  // The replacement took over the 0600 of the file it replaced.
  EXPECT_EQ(fs::status(dir.path() / "real" / "pannelli.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir.path() / "real"), 1u);
  // The folder "real" and the two links; a temporary beside a link would make four.
  EXPECT_EQ(entries(dir.path()), 3u);
  // A link whose target is missing: the target is created.
  fs::create_symlink("real/missing.json", dir.path() / "dangling.json");
  ASSERT_TRUE(util::write_settings_text(dir.path() / "dangling.json", "x", "made"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.json"));
  EXPECT_EQ(read_raw(dir.path() / "real" / "missing.json"), "made");
  // A loop of links fails without touching anything.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  // Each link points to the other, so following them never reaches a file.
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  auto r = util::write_settings_text(dir.path() / "loop-a", "x", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("scrittura x: ")) << r.error();
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop-a"));
}

// Root writes anywhere, so the read-only folder case runs as "nobody" then.
TEST(SettingsFile, AWritableFileInAReadOnlyFolderIsWrittenInPlace) {
  test::TempDir dir;
  fs::path ro = dir.path() / "ro";
  fs::create_directories(ro);
  fs::path p = ro / "finestra.json";
  // 100 bytes, longer than the 24 written later: an in-place write that did not shorten the file
  // would leave old bytes at the end.
  write_raw(p, std::string(100, 'o'));
  bool root = ::geteuid() == 0;
  // The other user needs to pass through the temporary folder and to write to a file it does not
  // own.
  if (root) {
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(p.c_str(), 0666);
  } else {
    ::chmod(p.c_str(), 0644);
  }
  ::chmod(ro.c_str(), 0555);
  // The change of user happens in a child, since it cannot be undone; the parent keeps its rights
  // for the clean-up. The child reports by exit code: 0 written, 1 not written, 2 a temporary was
  // possible after all, 3 no change of user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // The case holds only if no temporary can be made beside the file.
    if (util::write_file_atomic(ro / "probe", "x")) ::_exit(2);
    ::_exit(util::write_settings_text(p, "finestra", "{\"bounds\": [1, 2, 3, 4]}") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(ro.c_str(), 0755);
  // The folder is writable again by now, so a failure from here on does not hinder the removal of
  // the temporary folder.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become another user";
  ASSERT_NE(WEXITSTATUS(status), 2) << "the folder is writable for the test user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_raw(p), "{\"bounds\": [1, 2, 3, 4]}");
  EXPECT_EQ(entries(ro), 1u);
}

TEST(AtomicWrite, NoReplaceKeepsAnExistingFile) {
  test::TempDir dir;
  fs::path p = dir.path() / "out.pdf";
  write_raw(p, "first");
  auto r = util::write_file_atomic(p, "second", {.replace = false});
  ASSERT_FALSE(r);
  // 17 is EEXIST on Linux.
  EXPECT_NE(r.error().find("os error 17"), std::string::npos) << r.error();
  EXPECT_EQ(read_raw(p), "first");
  ASSERT_TRUE(util::write_file_atomic(p, "third"));
  EXPECT_EQ(read_raw(p), "third");
}

TEST(AtomicWrite, DoesNotWriteThroughASymlinkAtTheTarget) {
  test::TempDir dir;
  write_raw(dir.path() / "victim", "keep");
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  // The link itself is replaced by the new file, where write_settings_text would have written to
  // its target.
  ASSERT_TRUE(util::write_file_atomic(dir.path() / "link", "new"));
  EXPECT_EQ(read_raw(dir.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
}

TEST(AtomicWrite, KillDuringWritesNeverTearsTheFile) {
  test::TempDir dir;
  fs::path p = dir.path() / "settings.json";
  // Different letters and lengths, so a mixed or shortened file equals neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(util::write_file_atomic(p, a));
  // The kill comes after 20 ms in the first round and 48 ms in the last, to hit different moments
  // of the write.
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child never leaves this loop; only the signal ends it.
      for (int i = 0;; ++i) (void)util::write_file_atomic(p, i % 2 ? a : b);
    }
    ::usleep(20000 + round * 7000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string got = read_raw(p);
    EXPECT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes";
  }
}

TEST(ReadRegularFile, RefusesLinksFoldersAndFifos) {
  test::TempDir dir;
  write_raw(dir.path() / "doc.pdf", "%PDF-1.7");
  fs::create_symlink(dir.path() / "doc.pdf", dir.path() / "link.pdf");
  fs::create_directory(dir.path() / "folder");
  // Opening a FIFO for reading normally waits for a writer, and there is none: a reader that did
  // not guard against it would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(util::read_regular_file(dir.path() / "doc.pdf"), "%PDF-1.7");
  for (const char* name : {"link.pdf", "folder", "fifo", "missing"})
    EXPECT_FALSE(util::read_regular_file(dir.path() / name)) << name;
}

namespace {

// Asks the file system by trying, since not all of them support O_TMPFILE. The probe never gets a
// name, so closing it leaves nothing.
bool unnamed_files_here(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sorted, because a folder is listed in no fixed order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Writes that a kill stops midway leave no temporary behind: the file has no
// name until it is whole.
TEST(UnnamedWrites, AKillLeavesNoTemporaryBehind) {
  test::TempDir dir;
  if (!unnamed_files_here(dir.path())) GTEST_SKIP() << "no O_TMPFILE on this file system";
  // 8 MiB makes a write long enough for the kill to fall inside it.
  const std::string big(8 << 20, 'x');
  util::write_settings_text(dir.path() / "settings.json", "x", "{}").value();
  // Odd rounds use the settings writer, even ones the folder writer. The delay before the kill is
  // 2 ms plus a scattered part below 40 ms: round 0 waits 2 ms and round 1 about 9.9 ms.
  for (int round = 0; round < 40; ++round) {
    bool settings = round % 2 == 1;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (settings) {
          (void)util::write_settings_text(dir.path() / "settings.json", "x", big);
        } else {
          util::Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          // Switching replace on and off covers both ways of giving the finished file its name.
          util::FolderWrite w;
          w.replace = i % 2 == 0;
          (void)util::write_in_folder(folder.get(), "out.pdf", big, w);
        }
      }
    }
    ::usleep(2000 + (round * 7919) % 40000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A kill between naming a temporary and the rename can leave it: the next
    // write of that name removes it.
    if (settings) {
      util::write_settings_text(dir.path() / "settings.json", "x", "{}").value();
    } else {
      util::Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      util::FolderWrite w;
      ASSERT_EQ(util::write_in_folder(folder.get(), "out.pdf", "x", w), 0);
    }
    for (const auto& n : names(dir.path()))
      EXPECT_TRUE(n == "settings.json" || n == "out.pdf") << "left behind: " << n << " in round " << round;
  }
}

TEST(UnnamedWrites, TemporariesOfEndedProcessesGoWithTheNextWrite) {
  test::TempDir dir;
  // Gives a process number that has surely ended, because the parent waits for it.
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // A temporary carries its target's name and its writer's process number. This one matches
  // out.pdf and an ended process, so the next write of out.pdf may delete it.
  const std::string dead = ".out.pdf." + std::to_string(ended) + ".0.1f.tmp";
  const std::string living = ".out.pdf.1.0.2e.tmp";  // pid 1 stays
  // The writer has ended, but the target is another file, so a write of out.pdf leaves it.
  const std::string other = ".other.pdf." + std::to_string(ended) + ".0.3d.tmp";
  for (const auto& n : {dead, living, other}) write_raw(dir.path() / n, "half");
  util::Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(util::write_in_folder(folder.get(), "out.pdf", "x", util::FolderWrite{}), 0);
  auto left = names(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{other, living, "out.pdf"}));
}

TEST(UnnamedWrites, ReplaceOrKeepWithTheModeAndNothingOnFailure) {
  test::TempDir dir;
  util::Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  util::FolderWrite keep;
  keep.replace = false;
  keep.mode = 0640;
  EXPECT_EQ(util::write_in_folder(folder.get(), "a.pdf", "one", keep), 0);
  // The existing file stays and the caller gets the plain errno value.
  EXPECT_EQ(util::write_in_folder(folder.get(), "a.pdf", "two", keep), EEXIST);
  EXPECT_EQ(read_raw(dir.path() / "a.pdf"), "one");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  util::FolderWrite replace;
  EXPECT_EQ(util::write_in_folder(folder.get(), "a.pdf", "three", replace), 0);
  EXPECT_EQ(read_raw(dir.path() / "a.pdf"), "three");
  // A last check that fails, a cancel, a bad name: nothing is named.
  util::FolderWrite refused;
  // Runs when the data is written but not yet named; its errno value stops the write and is
  // returned unchanged.
  refused.before_commit = [] { return ESTALE; };
  EXPECT_EQ(util::write_in_folder(folder.get(), "b.pdf", "x", refused), ESTALE);
  util::FolderWrite cancelled;
  cancelled.cancelled = [] { return true; };
  EXPECT_EQ(util::write_in_folder(folder.get(), "b.pdf", "x", cancelled), ECANCELED);
  // The length of 6 keeps the NUL inside the name. Passed on as a C string it would be cut to "b".
  EXPECT_EQ(util::write_in_folder(folder.get(), std::string("b\0.pdf", 6), "x", replace), EINVAL);
  // A name has to be a single component; this one would leave the open folder.
  EXPECT_EQ(util::write_in_folder(folder.get(), "../b.pdf", "x", replace), EINVAL);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.pdf"});
}

// A file written before its name is known is named like the others, or not
// at all: an existing name kept, a failed last check, a file let go unnamed.
TEST(UnnamedWrites, AFilledFileIsNamedOnlyWhenItsChecksPass) {
  test::TempDir dir;
  if (!unnamed_files_here(dir.path())) GTEST_SKIP() << "no O_TMPFILE on this file system";
  util::Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Makes a complete file without a name. The descriptor is its only hold: closed before
  // write_filled names it, the file is gone.
  auto filled = [&](const std::string& bytes) {
    util::Fd fd = util::open_unnamed(folder.get());
    EXPECT_TRUE(fd && util::write_all(fd.get(), bytes));
    return fd;
  };
  util::FolderWrite keep;
  keep.replace = false;
  util::FolderWrite replace;
  util::FolderWrite refused;
  refused.before_commit = [] { return ESTALE; };
  util::FolderWrite cancelled;
  cancelled.cancelled = [] { return true; };
  // The order matters, since each row starts from the a.pdf left by the one before: the first
  // creates it, the second finds it taken, the third replaces it, and the rest have to leave "two"
  // alone.
  const struct {
    std::string name;
    const util::FolderWrite& opts;
    int expected;
    std::string after;  // a.pdf's bytes after it
  } cases[] = {
      {"a.pdf", keep, 0, "one"},
      {"a.pdf", keep, EEXIST, "one"},
      {"a.pdf", replace, 0, "two"},
      {"a.pdf", refused, ESTALE, "two"},
      {"b.pdf", cancelled, ECANCELED, "two"},
      {"../b.pdf", replace, EINVAL, "two"},
  };
  int i = 0;
  for (const auto& c : cases) {
    util::Fd fd = filled(i == 0 ? "one" : "two");
    EXPECT_EQ(util::write_filled(folder.get(), c.name, fd.get(), c.opts), c.expected) << i;
    EXPECT_EQ(read_raw(dir.path() / "a.pdf"), c.after) << i;
    ++i;
  }
  { util::Fd dropped = filled("three"); }
  // The file dropped above never had a name, and the refused rows named nothing, so a.pdf stands
  // alone.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.pdf"});
}

TEST(SettingsRead, OverOneMiBIsDamagedAndOnlyRegularFilesAreRead) {
  test::TempDir dir;
  write_raw(dir.path() / "limit.json", std::string(util::MAX_SETTINGS_BYTES, ' '));
  write_raw(dir.path() / "over.json", std::string(util::MAX_SETTINGS_BYTES + 1, ' '));
  // The limit itself is still accepted; one byte more is not.
  EXPECT_EQ(util::read_settings_file(dir.path() / "limit.json")->size(), util::MAX_SETTINGS_BYTES);
  EXPECT_FALSE(util::read_settings_file(dir.path() / "over.json"));
  // A link is followed; a FIFO, a folder or a text with a NUL is refused at once.
  fs::create_symlink(dir.path() / "limit.json", dir.path() / "link.json");
  EXPECT_TRUE(util::read_settings_file(dir.path() / "link.json"));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.json");
  // The last name has 12 characters with a NUL after "limit.json". Cut at the NUL it would name a
  // readable file, so the refusal shows that the whole name is examined.
  for (auto name : {std::string("fifo.json"), std::string("folder.json"), std::string("limit.json\0x", 12)})
    EXPECT_FALSE(util::read_settings_file(dir.path() / name)) << name;
  // A file of the wrong kind gives EINVAL, while a missing one keeps the system's own error.
  EXPECT_EQ(util::open_regular_file(dir.path() / "fifo.json").error(), EINVAL);
  EXPECT_EQ(util::open_regular_file(dir.path() / "missing").error(), ENOENT);
}

TEST(PathKey, OneKeyPerComponentForm) {
  // The key is made from the text alone: repeated slashes, inner "." parts and a final slash go,
  // while a leading "./" stays. ".." is kept, because "/a/.." need not be "/" when "a" is a link.
  struct Case {
    std::string path, key;
  } cases[] = {
      {"a//b/./c/", "a/b/c"}, {"/", "/"}, {"//a/", "/a"}, {"/./a/..", "/a/.."}, {"./a", "./a"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::path_key(c.path), c.key) << c.path;
}
