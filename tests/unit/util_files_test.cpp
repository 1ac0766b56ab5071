#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {
void write_raw(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
std::string read_raw(const fs::path& p) { return *util::read_file(p); }
}  // namespace

TEST(SettingsFile, UnusableFilesGiveNothing) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt}, {"empty", ""}, {"truncated", "{\"a\": [1, 2"},
      {"not json", "hello"},     {"trailing", "{} x"},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / c.name;
    if (c.content) write_raw(p, *c.content);
    EXPECT_FALSE(util::read_settings_json(p).has_value()) << c.name;
  }
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(util::read_settings_json(dir.path() / "folder").has_value());
}

TEST(SettingsFile, WritesPrettyWithParentsAndNoFinalLineFeed) {
  test::TempDir dir;
  fs::path p = dir.path() / "a" / "b" / "x.json";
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(AtomicWrite, NoReplaceKeepsAnExistingFile) {
  test::TempDir dir;
  fs::path p = dir.path() / "out.pdf";
  write_raw(p, "first");
  auto r = util::write_file_atomic(p, "second", {.replace = false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error 17"), std::string::npos) << r.error();
  EXPECT_EQ(read_raw(p), "first");
  ASSERT_TRUE(util::write_file_atomic(p, "third"));
  EXPECT_EQ(read_raw(p), "third");
}

TEST(AtomicWrite, DoesNotWriteThroughASymlinkAtTheTarget) {
  test::TempDir dir;
  write_raw(dir.path() / "victim", "keep");
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  ASSERT_TRUE(util::write_file_atomic(dir.path() / "link", "new"));
  EXPECT_EQ(read_raw(dir.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
}

TEST(AtomicWrite, KillDuringWritesNeverTearsTheFile) {
  test::TempDir dir;
  fs::path p = dir.path() / "settings.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(util::write_file_atomic(p, a));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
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
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(util::read_regular_file(dir.path() / "doc.pdf"), "%PDF-1.7");
  for (const char* name : {"link.pdf", "folder", "fifo", "missing"})
    EXPECT_FALSE(util::read_regular_file(dir.path() / name)) << name;
}
