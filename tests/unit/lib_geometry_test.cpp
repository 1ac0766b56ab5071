/*
 * Exercises how editor window geometry is parsed, written, clamped, captured and saved, then
 * checks that a settings write survives SIGKILL. Capture tests change a headless window, let
 * capture_window_geometry store it in WindowPlacements under geometry_mu, and read it back through
 * recorded under the same lock. Save tests put entries into that map directly and compare the file
 * with window_geometry_text. The kill test runs this same binary again as a writer child, chosen
 * by a gtest filter and switched on by an environment variable.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib/geometry.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "platform/headless/headless.h"
#include "support/files.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using platform::HeadlessApplication;

using test::slurp;

namespace {

std::shared_ptr<platform::HeadlessWindow> make(HeadlessApplication& app, const std::string& label) {
  platform::WindowOptions o;
  o.label = label;
  EXPECT_TRUE(app.create_window(o));
  return app.window(label);
}

// Copies the entry while geometry_mu is held, so the result stays valid after the lock is
// released. An empty result means the label was never recorded, which differs from a recorded
// rectangle.
std::optional<WindowGeometry> recorded(HeadlessApplication& app, const std::string& label) {
  auto p = app.state<WindowPlacements>();
  std::lock_guard l(p->geometry_mu);
  auto it = p->geometry.find(label);
  if (it == p->geometry.end()) return std::nullopt;
  return it->second;
}

// Captures stderr for the scope.
class StderrCapture {
 public:
  // gtest allows one stderr capture at a time and it lasts until take(), so take() has to run
  // before another capture is constructed.
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

}  // namespace

// The accepted rows fix the rules: the whole and the bounds may each be an object or an array, a
// missing maximized means false, and unknown keys are ignored even when repeated or out of number
// range. Known keys may not repeat. Numbers must be written as plain integers, so 14e2 is refused
// although it equals 1400. The range rows sit one past the limits: 2147483648 is 2^31 for a signed
// x, 4294967296 is 2^32 for an unsigned width.
TEST(WindowGeometryFile, ParseTable) {
  const WindowGeometry g{{-10, 20, 1400, 900}, false};
  const WindowGeometry gm{{-10, 20, 1400, 900}, true};
  struct Case {
    std::string text;
    std::optional<WindowGeometry> expected;
  } cases[] = {
      {R"({"bounds":{"x":-10,"y":20,"width":1400,"height":900},"maximized":false})", g},
      {" \n{\"bounds\":{\"height\":900,\"width\":1400,\"y\":20,\"x\":-10,\"z\":[1,{}]},\"maximized\":true,\"o\":1}\r\n", gm},
      {R"({"bounds":{"x":-10,"y":20,"width":1400,"height":900}})", g},
      {R"({"bounds":[-10,20,1400,900],"maximized":true})", gm},
      {R"([[-10,20,1400,900]])", g},
      {R"([{"x":-10,"y":20,"width":1400,"height":900},true])", gm},
      {R"({"bounds":{"x":-10,"y":20,"width":1400,"height":900},"junk":1,"junk":2})", g},
      {R"({"bounds":[-10,20,1400,900],"x":1e999,"y":"\ud800","z":-1e999})", g},
      {R"({"bounds":{"x":-10,"y":20,"width":1400,"height":900,"w":1e999}})", g},
      {R"({"bounds":[-10,20,1e999,900]})", std::nullopt},
      // Refused as a whole.
      {R"({"bounds":{"x":-10,"y":20,"width":1400}})", std::nullopt},
      {R"({"bounds":{"x":-10,"y":20,"width":1400.5,"height":900}})", std::nullopt},
      {R"({"bounds":{"x":-10,"y":20,"width":14e2,"height":900}})", std::nullopt},
      {R"({"bounds":{"x":-10,"y":20,"width":-1,"height":900}})", std::nullopt},
      {R"({"bounds":{"x":null,"y":20,"width":1,"height":900}})", std::nullopt},
      {R"({"bounds":{"x":2147483648,"y":20,"width":1,"height":900}})", std::nullopt},
      {R"({"bounds":{"x":1,"y":20,"width":4294967296,"height":900}})", std::nullopt},
      {R"({"bounds":{"x":1,"x":2,"y":20,"width":1,"height":900}})", std::nullopt},
      {R"({"bounds":[1,2,3,4],"bounds":[1,2,3,4]})", std::nullopt},
      {R"({"bounds":[1,2,3,4],"maximized":null})", std::nullopt},
      {R"({"bounds":[1,2,3,4],"maximized":1})", std::nullopt},
      {R"({"bounds":[1,2,3,4],"maximized":true,"maximized":true})", std::nullopt},
      {R"({"bounds":[1,2,3]})", std::nullopt},
      {R"({"bounds":[1,2,3,4,5]})", std::nullopt},
      {R"({"maximized":true})", std::nullopt},
      {R"([[1,2,3,4],true,1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"bounds":[1,2,3,4]} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"bounds\":[1,2,3,4]}", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {std::string(5000, '[') + std::string(5000, ']'), std::nullopt},
  };
  // The message is cut to 120 characters because the nesting row alone is 10000 brackets long.
  for (const auto& c : cases) EXPECT_EQ(parse_window_geometry(c.text), c.expected) << c.text.substr(0, 120);
}

TEST(WindowGeometryFile, WrittenFormRoundTrips) {
  WindowGeometry g{{-5, 30, 1000, 800}, true};
  std::string text = window_geometry_text(g);
  // Pins the exact bytes: two-space indent, x, y, width, height in that order, and no newline at
  // the end.
  EXPECT_EQ(text,
            "{\n  \"bounds\": {\n    \"x\": -5,\n    \"y\": 30,\n    \"width\": 1000,\n    \"height\": 800\n  },\n"
            "  \"maximized\": true\n}");
  EXPECT_EQ(parse_window_geometry(text), g);
}

TEST(WindowGeometryFile, ClampToMonitorsPicksTheLargestOverlapLaterOnTies) {
  // The two areas share the edge x = 1000, so a window across it overlaps both. The result is the
  // chosen area itself, not the window's rectangle moved into it.
  std::vector<Rect> areas{{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}};
  EXPECT_EQ(clamp_to_monitors({900, 0, 200, 100}, areas), areas[1]);  // tie: the later one
  // Spans x 800 to 1100: 200 x 100 lies in the first area and 100 x 100 in the second, so the
  // first wins even though it comes earlier.
  EXPECT_EQ(clamp_to_monitors({800, 0, 300, 100}, areas), areas[0]);
  EXPECT_EQ(clamp_to_monitors({1500, 0, 100, 100}, areas), areas[1]);
  EXPECT_EQ(clamp_to_monitors({3000, 0, 100, 100}, areas), std::nullopt);
  // A rectangle without width overlaps nothing, even inside an area, and gives the same empty
  // result as a window off every monitor or an empty monitor list.
  EXPECT_EQ(clamp_to_monitors({0, 0, 0, 100}, areas), std::nullopt);
  EXPECT_EQ(clamp_to_monitors({0, 0, 100, 100}, {}), std::nullopt);
}

TEST(WindowGeometryCapture, RecordsMovesButNotWhileMinimizedAndKeepsTheRestoredRectangle) {
  HeadlessApplication app;
  manage_desktop_states(app);
  auto w = make(app, "editor-1");
  w->set_position({100, 50});
  w->set_size({1000, 700});
  capture_window_geometry(app, *w);
  EXPECT_EQ(recorded(app, "editor-1"), (WindowGeometry{{100, 50, 1000, 700}, false}));

  w->set_minimized(true);
  // A position reported while minimized must not reach the record, or the window would later be
  // restored at 5000, 5000.
  w->set_position({5000, 5000});
  capture_window_geometry(app, *w);
  EXPECT_EQ(recorded(app, "editor-1"), (WindowGeometry{{100, 50, 1000, 700}, false}));
  w->set_minimized(false);

  // Recorded once more before maximizing, because this is the rectangle that has to be kept. The
  // 1920 x 1080 reported while maximized is then dropped and just the flag turns true.
  w->set_position({200, 60});
  capture_window_geometry(app, *w);
  w->maximize();
  w->set_position({0, 0});
  w->set_size({1920, 1080});
  capture_window_geometry(app, *w);
  EXPECT_EQ(recorded(app, "editor-1"), (WindowGeometry{{200, 60, 1000, 700}, true}));

  // A window maximized before it was ever recorded records what it reports.
  auto m = make(app, "editor-2");
  // With no earlier entry there is no restored rectangle to keep, so only the flag is checked
  // here.
  m->maximize();
  capture_window_geometry(app, *m);
  ASSERT_TRUE(recorded(app, "editor-2"));
  EXPECT_TRUE(recorded(app, "editor-2")->maximized);

  HeadlessApplication bare;  // no WindowPlacements: nothing recorded, nothing fails
  auto b = make(bare, "editor-1");
  capture_window_geometry(bare, *b);
}

TEST(WindowGeometrySave, WritesTheRecordedGeometryUnlessOffOrFrozen) {
  test::TempHome home;
  HeadlessApplication app;
  manage_desktop_states(app);
  auto placements = app.state<WindowPlacements>();
  {
    std::lock_guard l(placements->geometry_mu);
    placements->geometry["editor-1"] = WindowGeometry{{10, 20, 800, 600}, true};
  }
  fs::path file = home.data_dir() / "finestra.json";

  save_window_geometry(app, "editor-7");  // no entry: nothing
  EXPECT_FALSE(fs::exists(file));

  // The save reads the preference from disk on each call, so rewriting the settings file between
  // two calls is enough to switch it off and on.
  ASSERT_TRUE(save_shell_prefs(home.data_dir() / "impostazioni.json", true, false));
  save_window_geometry(app, "editor-1");  // rememberLayout off
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(save_shell_prefs(home.data_dir() / "impostazioni.json", true, true));
  save_window_geometry(app, "editor-1");
  EXPECT_EQ(slurp(file), window_geometry_text(WindowGeometry{{10, 20, 800, 600}, true}));

  // Once exit_frozen is set, the map may still change but the file must not: the 100 x 100 entry
  // below is ignored and the earlier 800 x 600 text stays.
  placements->exit_frozen.store(true);
  {
    std::lock_guard l(placements->geometry_mu);
    placements->geometry["editor-1"] = WindowGeometry{{0, 0, 100, 100}, false};
  }
  save_window_geometry(app, "editor-1");
  EXPECT_EQ(slurp(file), window_geometry_text(WindowGeometry{{10, 20, 800, 600}, true}));
}

TEST(WindowGeometrySave, FailuresAreLoggedWithTheirTexts) {
  test::TempHome home;
  HeadlessApplication app;
  manage_desktop_states(app);
  {
    auto p = app.state<WindowPlacements>();
    std::lock_guard l(p->geometry_mu);
    p->geometry["editor-1"] = WindowGeometry{{1, 2, 3, 4}, false};
  }
  // A regular file where the folder should be: the bare system text.
  fs::create_directories(home.data_dir().parent_path());
  { std::ofstream(home.data_dir()) << "x"; }
  StderrCapture cap;
  save_window_geometry(app, "editor-1");
  std::string err = cap.take();
  // rfind with position 0 can match only at index 0, so this is a starts-with test.
  EXPECT_EQ(err.rfind("[zanfo-desktop] voce di menu geometria finestra: ", 0), 0u) << err;
  // When the folder itself cannot be made, the log line lacks the "scrittura" prefix that a failed
  // file write carries further down.
  EXPECT_EQ(err.find("scrittura"), std::string::npos) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;

  // The regular file has to go first, or the folder of the same name could not be created.
  fs::remove(home.data_dir());
  if (::geteuid() == 0) return;  // root writes into read-only folders
  fs::create_directories(home.data_dir());
  // Read and execute without write lets the path be looked up but no file be created in it, which
  // moves the failure from the folder to the file write.
  fs::permissions(home.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  StderrCapture cap2;
  save_window_geometry(app, "editor-1");
  err = cap2.take();
  // Write permission comes back before the check, since a folder without it does not let its
  // entries be removed.
  fs::permissions(home.data_dir(), fs::perms::owner_all);
  EXPECT_EQ(err.rfind("[zanfo-desktop] voce di menu geometria finestra: scrittura finestra: ", 0), 0u) << err;
}

// --- A settings write killed at any moment leaves the old or the new file.

TEST(SettingsWriteChild, WriteForever) {
  // Without the variable an ordinary run of the whole binary would hang here, as the loop below
  // has no end and stops only when the process is killed.
  const char* target = std::getenv("ZANFO_TEST_WRITER_TARGET");
  if (!target) GTEST_SKIP() << "runs as the child of SettingsWrite.KillNeverLeavesATornFile";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // Even rounds write a and odd rounds write b, each 1 MiB, so a mixture of old and new content is
  // recognizable.
  for (unsigned long i = 0;; ++i) (void)util::write_settings_text(target, "finestra", i % 2 ? b : a);
}

TEST(SettingsWrite, KillNeverLeavesATornFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "sub" / "finestra.json";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // A complete file must exist before the first kill, otherwise an early kill could leave none to
  // read. Nothing here creates "sub", so the write has to.
  ASSERT_TRUE(util::write_settings_text(target, "finestra", a));
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child replaces itself with a fresh run of this binary that executes just the writer
    // test. _exit(127) is reached only if exec fails, and it keeps the forked copy from running on
    // into the parent's tests.
    if (pid == 0) {
      ::setenv("ZANFO_TEST_WRITER_TARGET", target.c_str(), 1);
      ::execl("/proc/self/exe", "writer", "--gtest_filter=SettingsWriteChild.WriteForever", nullptr);
      ::_exit(127);
    }
    // The delay grows from 40 ms to 40 + 23 * 7 = 201 ms, so the kills land at different points of
    // a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
    ::kill(pid, SIGKILL);
    // Waiting first guarantees that the writer is gone before the file is read. A skipped writer
    // or a failed exec would exit normally, so WIFSIGNALED keeps such a round from passing without
    // having tested anything.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    auto text = util::read_file(target);
    ASSERT_TRUE(text) << text.error();
    // Both texts have the same length, so the whole content is compared. Only the size is printed
    // on failure, not a megabyte of letters.
    EXPECT_TRUE(*text == a || *text == b) << "torn file of " << text->size() << " bytes in round " << round;
  }
}
