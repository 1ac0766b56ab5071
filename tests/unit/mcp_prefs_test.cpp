/*
 * Exercises loading, saving and updating the MCP settings through a real settings.json beneath a
 * temporary home. The fixture can put raw text in the file or read its bytes back, so parsing and
 * output are checked separately from each other. Later tests update the same file from several
 * threads and from a forked process, then look at the final contents to show that no
 * read-modify-write step was lost.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "mcp/prefs.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using mcp::prefs::Settings;

namespace {

class PrefsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  std::filesystem::path file() const { return home.data_dir() / "mcp" / "settings.json"; }
  // Creates the folder first, since an ofstream makes no directories. The temporary stream closes
  // at the end of its statement, so the text is on disk before the next load.
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Dereferences the result unchecked, so the file must exist when this is called.
  std::string read() const { return *util::read_file(file()); }
};

TEST_F(PrefsTest, LocationsAndMissingFile) {
  EXPECT_EQ(mcp::mcp_dir(), home.data_dir() / "mcp");
  EXPECT_EQ(mcp::prefs::mcp_settings_path(), file());
  EXPECT_EQ(mcp::load_mcp_settings(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "mcp"));  // reading creates nothing
}

TEST_F(PrefsTest, ReadingTable) {
  struct Case {
    const char* text;
    Settings expected;
  };
  // Unknown keys are ignored even when repeated, out of range or holding a lone surrogate. A bad
  // known field discards everything: folders ["/a", 3] loses enabled as well and gives the default
  // Settings.
  const Case cases[] = {
      {R"({"folders": ["/a"]})", {false, {"/a"}}},
      {R"({"enabled": true})", {true, {}}},
      {R"({"enabled": true, "extra": 1})", {true, {}}},
      {R"({"enabled": true, "folders": ["/a"], "x": 1e999, "y": "\ud800", "x": -1e999})", {true, {"/a"}}},
      {R"({"enabled": true, "folders": ["/a", "/b\ud800"]})", {}},
      {"\xEF\xBB\xBF{\"enabled\": true}", {}},
      {" \n{\"enabled\": true, \"folders\": [\"/a\", \"/b\"]}\n ", {true, {"/a", "/b"}}},
      {R"({"enabled": "yes"})", {}},
      {R"({"enabled": true, "folders": null})", {}},
      {R"({"enabled": true, "folders": ["/a", 3]})", {}},
      {R"({"enabled": true, "enabled": true})", {}},
      {R"({"enabled": true} trailing)", {}},
      {R"([true])", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(mcp::load_mcp_settings(), c.expected) << c.text;
  }
}

// Each read sees the file as it is now: replaced, rewritten in place with the
// same size, removed.
TEST_F(PrefsTest, EveryChangeIsSeen) {
  ASSERT_TRUE(mcp::save_mcp_settings({true, {"/a"}}));
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{true, {"/a"}}));
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{true, {"/a"}}));
  ASSERT_TRUE(mcp::save_mcp_settings({true, {"/b"}}));
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{true, {"/b"}}));
  write(R"({"enabled": true, "folders": ["/c"]})");
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{true, {"/c"}}));
  // This text has the same length as the one before it, so a cache that compared only file sizes
  // would still return /c.
  write(R"({"enabled": true, "folders": ["/d"]})");
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{true, {"/d"}}));
  std::filesystem::remove(file());
  EXPECT_EQ(mcp::load_mcp_settings(), Settings{});
}

TEST_F(PrefsTest, SavedLayout) {
  ASSERT_TRUE(mcp::save_mcp_settings({false, {}}));
  EXPECT_EQ(read(), "{\n  \"enabled\": false,\n  \"folders\": []\n}");
  ASSERT_TRUE(mcp::save_mcp_settings({true, {"/Users/a/Documents", "/tmp/x y"}}));
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"folders\": [\n    \"/Users/a/Documents\",\n    \"/tmp/x y\"\n  ]\n}");
  // Settings has no place for unknown keys, so a load followed by a save drops them.
  write(R"({"enabled": true, "extra": 1})");
  ASSERT_TRUE(mcp::save_mcp_settings(mcp::load_mcp_settings()));
  EXPECT_EQ(read().find("extra"), std::string::npos);
}

TEST_F(PrefsTest, InvalidUtf8FolderIsNotWritten) {
  // A good save comes first, to show that the refused one leaves the earlier contents intact.
  ASSERT_TRUE(mcp::save_mcp_settings({true, {"/ok"}}));
  auto r = mcp::save_mcp_settings({true, {"/bad\xff"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{true, {"/ok"}}));
}

TEST_F(PrefsTest, AFolderThatCannotBeCreatedGivesTheSystemText) {
  // The data folder is a file: the mcp folder cannot be made.
  std::filesystem::create_directories(home.data_dir().parent_path());
  std::ofstream(home.data_dir()) << "x";
  auto r = mcp::save_mcp_settings({true, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(PrefsTest, SamePath) {
  EXPECT_TRUE(mcp::prefs::same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(mcp::prefs::same_path("/a//b", "/a/./b"));
  EXPECT_FALSE(mcp::prefs::same_path("/a/b", "/a/c"));
  EXPECT_FALSE(mcp::prefs::same_path("/a/b", "a/b"));
  // Dot segments and extra slashes are dropped but ".." is kept: if /a is a symbolic link, /a/../b
  // need not be /b.
  EXPECT_FALSE(mcp::prefs::same_path("/a/../b", "/b"));
}

TEST_F(PrefsTest, AddFolderKeepsOneEntryAndRewrites) {
  ASSERT_TRUE(mcp::prefs::add_mcp_folder("/data/pdf"));
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{false, {"/data/pdf"}}));
  std::filesystem::remove(file());
  write("{\"folders\": [\"/data/pdf\"], \"extra\": true}");
  // The trailing slash makes no new entry, and the spelling already stored is kept.
  ASSERT_TRUE(mcp::prefs::add_mcp_folder("/data/pdf/"));
  EXPECT_EQ(mcp::load_mcp_settings(), (Settings{false, {"/data/pdf"}}));
  EXPECT_EQ(read().find("extra"), std::string::npos);  // rewritten
}

TEST_F(PrefsTest, ConcurrentUpdatesLoseNothing) {
  ASSERT_TRUE(mcp::save_mcp_settings({true, {}}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // t * 10 + i gives each call its own number from 0 to 79, so no two folders merge and a
      // count below 80 means a lost update.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(mcp::prefs::add_mcp_folder("/f/" + std::to_string(t * 10 + i)));
    });
  for (auto& t : threads) t.join();
  auto s = mcp::load_mcp_settings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.folders.size(), 80u);
}

TEST_F(PrefsTest, AnotherProcessAndThisOneLoseNothing) {
  ASSERT_TRUE(mcp::save_mcp_settings({false, {"/start"}}));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // Results reach the parent only through the exit status, and _exit keeps the child from
    // returning into the test runner.
    for (int i = 0; i < 20; ++i) ok = ok && mcp::prefs::add_mcp_folder("/child/" + std::to_string(i)).has_value();
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < 20; ++i) {
    // The parent flips enabled while the child adds folders, so a save based on a stale read would
    // undo the other side's change. /start plus 20 additions makes 21.
    auto r = mcp::update_mcp_settings([](Settings& s) {
      s.enabled = !s.enabled;
      return true;
    });
    ASSERT_TRUE(r);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto s = mcp::load_mcp_settings();
  EXPECT_FALSE(s.enabled);  // toggled an even number of times
  EXPECT_EQ(s.folders.size(), 21u);
}

TEST_F(PrefsTest, ReadersNeverSeeAHalfWrittenFile) {
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("/folder/number/" + std::to_string(i));
  ASSERT_TRUE(mcp::save_mcp_settings({true, many}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    // Every save here has enabled true. A partly written file would fail to parse and load as the
    // defaults, so a false value reveals it.
    while (!stop)
      if (!mcp::load_mcp_settings().enabled) ++bad;
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mcp::save_mcp_settings({true, many}));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(PrefsTest, UpdateThatSkipsDoesNotWrite) {
  // Returning false from the callback skips the save, yet the update still counts as successful.
  auto r = mcp::update_mcp_settings([](Settings&) { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
