/*
 * Checks where editor windows are placed and what opening one sets up. The geometry functions are
 * tested on their own with plain rectangles; the fixture then opens windows through
 * open_editor_window on a headless application and reads back their options, placements, documents
 * and hook calls. The window counter and WHATS_NEW_PENDING are shared by the whole process, so
 * labels are worked out from the counter and never written as fixed numbers. Placement depends on
 * what came before: the recorded geometry and last focused label of open windows, or finestra.json
 * when there are none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/geometry.h"
#include "lib/hooks.h"
#include "lib/page_scripts.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "lib/user_agent.h"
#include "lib/windows.h"
#include "platform/headless/headless.h"
#include "rete/editor_address.h"
#include "support/test_env.h"

using namespace zanfo;
using platform::HeadlessApplication;

namespace {

// The work area equals the full display, so no menu bar or dock strip is modelled.
platform::Monitor monitor(Rect work, double scale = 1.0) {
  platform::Monitor m;
  m.position = {work.x, work.y};
  m.size = {work.width, work.height};
  m.work_position = {work.x, work.y};
  m.work_size = {work.width, work.height};
  m.scale = scale;
  return m;
}

// Gives a window's placement in the form the records use. The headless window keeps reporting its
// restored rectangle while maximized, so the result can be compared with a record directly.
WindowGeometry outer(const platform::HeadlessWindow& w) {
  auto p = w.outer_position();
  auto s = w.outer_size();
  return WindowGeometry{{p.x, p.y, s.width, s.height}, w.is_maximized()};
}

// Names the source for the next cascade directly, without going through focus events. The label
// has its own mutex, separate from the one that guards the geometry records.
void set_last_focused(HeadlessApplication& app, const std::string& label) {
  auto p = app.state<WindowPlacements>();
  std::lock_guard l(p->last_focused_mu);
  p->last_focused = label;
}

}  // namespace

// The step is 28 pixels times the scale, rounded: 1.25 gives 35.
TEST(CascadeGeometry, StepFollowsTheScale) {
  EXPECT_EQ(cascade_step(1.0), 28);
  EXPECT_EQ(cascade_step(2.0), 56);
  EXPECT_EQ(cascade_step(1.25), 35);
  EXPECT_EQ(cascade_step(0.5 / 28), 1);  // halves away from zero
  EXPECT_EQ(cascade_step(-0.5 / 28), -1);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
  // must be caught before the cast: NaN becomes 0 and huge values stop at the limits.
  EXPECT_EQ(cascade_step(std::nan("")), 0);
  EXPECT_EQ(cascade_step(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(cascade_step(-1e12), std::numeric_limits<std::int32_t>::min());
}

// The candidate is the source moved by the step both ways, and its size is capped at the area less
// two steps: with step 56 on the 2880 by 1750 area, at most 2768 by 1638. If it then crosses the
// right or bottom edge, it goes to the area's corner plus one step, here 0 + 56 and 50 + 56, which
// is (56, 106).
TEST(CascadeGeometry, Table) {
  const std::vector<Rect> hidpi{{0, 50, 2880, 1750}};
  struct Case {
    WindowGeometry source;
    std::int32_t step;
    // With two areas, the larger visible share picks one. A 1000 wide candidate at x 1528 shows
    // 392 pixels on the first display and 608 on the second, where it fits and stays. At 1028 it
    // shows 892 on the first, crosses that display's right edge and moves to its corner.
    std::vector<Rect> areas;
    WindowGeometry expected;
  } cases[] = {
      {{{100, 100, 1000, 800}, false}, 56, hidpi, {{156, 156, 1000, 800}, false}},
      {{{100, 100, 1000, 800}, false}, 28, hidpi, {{128, 128, 1000, 800}, false}},
      // Crossing the right edge: into the corner.
      {{{2000, 1000, 1000, 800}, false}, 56, hidpi, {{56, 106, 1000, 800}, false}},
      // Crossing the bottom edge only.
      {{{100, 1000, 1000, 800}, false}, 56, hidpi, {{56, 106, 1000, 800}, false}},
      // Larger than the area less two steps: shrunk, never grown.
      {{{100, 100, 2800, 1700}, false}, 56, hidpi, {{56, 106, 2768, 1638}, false}},
      {{{100, 100, 2800, 100}, false}, 56, hidpi, {{56, 106, 2768, 100}, false}},
      // A maximized source gives a maximized window with its restored rectangle.
      {{{100, 100, 1000, 800}, true}, 56, hidpi, {{156, 156, 1000, 800}, true}},
      // No work area: the candidate unchanged.
      {{{5000, 5000, 1000, 800}, false}, 28, {}, {{5028, 5028, 1000, 800}, false}},
      // Off every area: the candidate unchanged.
      {{{9000, 9000, 100, 100}, false}, 28, hidpi, {{9028, 9028, 100, 100}, false}},
      // An area smaller than two steps shrinks to zero.
      {{{0, 0, 100, 100}, false}, 56, {{0, 0, 100, 100}}, {{56, 56, 0, 0}, false}},
      // Two displays: the one showing most of the candidate decides.
      {{{1500, 100, 1000, 800}, false}, 28, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
       {{1528, 128, 1000, 800}, false}},
      {{{1000, 100, 1000, 800}, false}, 28, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
       {{28, 28, 1000, 800}, false}},
  };
  for (const auto& c : cases) {
    auto g = cascade_geometry(c.source, c.step, c.areas);
    EXPECT_EQ(g, c.expected) << c.source.bounds.x << "," << c.source.bounds.y << " -> " << g.bounds.x << ","
                             << g.bounds.y << " " << g.bounds.width << "x" << g.bounds.height;
  }
}

// The strip is the top 32 pixels of the window. Its full height and at least 120 pixels of its
// width must lie in a work area: y 1048 just passes because 1048 + 32 = 1080, and x -880 just
// passes because 120 of the 1000 pixels remain on screen. A rectangle that passes keeps its
// position even if its lower or right part runs off the screen.
TEST(RememberedGeometry, TitleStripMustBeReachable) {
  const std::vector<Rect> screen{{0, 0, 1920, 1080}};
  struct Case {
    WindowGeometry stored;
    std::vector<Rect> areas;
    // Empty means the stored rectangle is refused as a whole; it is not moved back into view.
    std::optional<WindowGeometry> expected;
  } cases[] = {
      {{{100, 100, 1000, 800}, false}, screen, WindowGeometry{{100, 100, 1000, 800}, false}},
      {{{100, 100, 1000, 800}, true}, screen, WindowGeometry{{100, 100, 1000, 800}, true}},
      {{{100, 100, 0, 800}, false}, screen, std::nullopt},
      {{{100, 100, 1000, 0}, false}, screen, std::nullopt},
      {{{100, -40, 1000, 800}, false}, screen, std::nullopt},   // strip above the area
      {{{100, -1, 1000, 800}, false}, screen, std::nullopt},    // 31 pixels of strip
      {{{100, 1048, 1000, 800}, false}, screen, WindowGeometry{{100, 1048, 1000, 800}, false}},
      {{{100, 1049, 1000, 800}, false}, screen, std::nullopt},
      {{{1820, 100, 1000, 800}, false}, screen, std::nullopt},  // 100 pixels across
      {{{1800, 100, 1000, 800}, false}, screen, WindowGeometry{{1800, 100, 1000, 800}, false}},
      {{{-880, 100, 1000, 800}, false}, screen, WindowGeometry{{-880, 100, 1000, 800}, false}},
      {{{-881, 100, 1000, 800}, false}, screen, std::nullopt},
      // Larger than the area: shrunk at the stored position.
      {{{10, 10, 3000, 2000}, false}, screen, WindowGeometry{{10, 10, 1920, 1080}, false}},
      {{{100, 100, 1000, 800}, false}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = remembered_geometry(c.stored, c.areas);
    EXPECT_EQ(g, c.expected) << c.stored.bounds.x << "," << c.stored.bounds.y;
  }
}

// Gives each test a fresh application and home directory. Members are destroyed in reverse order,
// so the application goes away while the home and the environment settings are still in place.
class OpenEditorWindow : public ::testing::Test {
 protected:
  // The states must be registered before a test installs hooks or reads placements, and the
  // display supplies the work area that placement is checked against.
  void SetUp() override {
    manage_desktop_states(app);
    app.set_monitors({monitor({0, 0, 1920, 1080})});
  }
  // The counter holds the number the next window will get, so this must be read before the window
  // is opened.
  std::string next_label(std::uint64_t ahead = 0) {
    return "editor-" + std::to_string(EDITOR_WINDOW_COUNTER.load() + ahead);
  }
  // Returns null on failure, which is why tests check the result before using it. The streamed
  // error() is evaluated only when the check fails, so it is not read on success.
  std::shared_ptr<platform::HeadlessWindow> open(const std::optional<std::string>& path = std::nullopt) {
    auto label = open_editor_window(app, path);
    EXPECT_TRUE(label) << label.error();
    return label ? app.window(*label) : nullptr;
  }
  fs::path finestra() const { return home.data_dir() / "finestra.json"; }

  test::TempHome home;
  test::ScopedEnv no_cache{"ZANFO_NO_CACHE", std::nullopt};
  test::ScopedEnv https_log{"ZANFO_HTTPS_LOG", std::nullopt};
  HeadlessApplication app;
};

TEST_F(OpenEditorWindow, BuildsTheWindowOnTheStartPage) {
  // The hook may run on another thread, so the label comes back through a promise. A second call
  // would throw, since a promise can be set only once.
  std::promise<std::string> started;
  auto done = started.get_future();
  std::mutex mu;
  app.state<Hooks>()->choose_start_page = [&](platform::Application&, const std::string& label) {
    std::lock_guard l(mu);
    started.set_value(label);
  };
  int rebuilt = 0;
  app.state<Hooks>()->rebuild_app_menu = [&](platform::Application&) { ++rebuilt; };
  // Starts from Accessory so that the later Regular proves that opening a window changed the
  // policy.
  app.set_activation_policy(platform::ActivationPolicy::Accessory);

  std::string expected = next_label();
  auto w = open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->label(), expected);
  const auto& o = w->options();
  EXPECT_EQ(o.url, "zanfo://localhost/avvio");
  EXPECT_EQ(o.title, "Zanfo PDF");
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "ZanfoVeverid/1.1.56 (macOS; x64; dev)");
  ASSERT_TRUE(o.inner_size && o.min_size);
  EXPECT_EQ(o.inner_size->width, 1400);
  EXPECT_EQ(o.inner_size->height, 900);
  EXPECT_EQ(o.min_size->width, 640);
  EXPECT_EQ(o.min_size->height, 480);
  EXPECT_TRUE(o.zoom_hotkeys);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.centered);
  EXPECT_TRUE(o.intercept);
  EXPECT_TRUE(o.downloads);
  EXPECT_EQ(o.init_scripts, (std::vector<std::string>{std::string(editor_init_script()), std::string(live_host_script())}));
  EXPECT_TRUE(w->is_focused());
  EXPECT_EQ(app.activation_policy(), platform::ActivationPolicy::Regular);
  EXPECT_EQ(rebuilt, 1);
  // Waiting with a limit turns a missing call into a failure instead of a hang.
  ASSERT_EQ(done.wait_for(test::HANG), std::future_status::ready);
  EXPECT_EQ(done.get(), expected);
  // The centred placement is recorded at once.
  auto p = app.state<WindowPlacements>();
  std::lock_guard l(p->geometry_mu);
  EXPECT_EQ(p->geometry.at(expected), outer(*w));
}

TEST_F(OpenEditorWindow, WithoutAThreadForTheStartPageChoiceTheWindowGoesStraightToTheEditor) {
  // Opened with no choice to make (and no thread that would leave its stack
  // for the next one to take): it stays on the start page.
  auto w = open();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->navigations().empty());
  std::atomic<int> chosen = 0;
  app.state<Hooks>()->choose_start_page = [&](platform::Application&, const std::string&) { ++chosen; };
  // The result is the child's exit code in the parent and empty in the child, so the code after
  // this block runs only in the process that cannot start threads.
  auto child = test::starved_of_threads();
  if (child) {
    EXPECT_EQ(*child, test::STARVED_CHILD_PASSED);
    return;
  }
  bool chose = leave_start_page(app, w->label());
  // Leaves time for a hook call that should not happen to show up in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto went = w->navigations();
  // Reports through the exit status and ends the child at once, without running destructors or the
  // remaining tests. Passing needs all three: leave_start_page returned true, the hook never ran,
  // and the window made exactly one navigation, to the editor.
  std::_Exit(chose && chosen == 0 && went == std::vector<std::string>{rete::EDITOR_URL()} ? test::STARVED_CHILD_PASSED
                                                                                          : 1);
}

TEST_F(OpenEditorWindow, EnvironmentSwitches) {
  // Overrides the values the fixture cleared, until this test ends. Both are set together, so the
  // test does not tell which one turns interception off and which adds the third script.
  test::ScopedEnv log("ZANFO_HTTPS_LOG", ""), cache("ZANFO_NO_CACHE", "");
  auto w = open();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->options().intercept);
  ASSERT_EQ(w->options().init_scripts.size(), 3u);
  EXPECT_EQ(w->options().init_scripts[2], page_error_logger_script());
}

// A number is used up even when the window cannot be built, so a label never refers to two
// windows. The next window gets the failed one's number plus one.
TEST_F(OpenEditorWindow, NumbersAreNeverReusedAfterAFailedBuild) {
  auto first = open();
  std::string skipped = next_label();
  app.fail_window_creation("the toolkit said no");
  auto r = open_editor_window(app, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the toolkit said no");
  app.fail_window_creation(std::nullopt);
  std::string expected = next_label();
  EXPECT_NE(expected, skipped);
  auto w = open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->label(), expected);
  EXPECT_EQ(editor_window_number(expected), editor_window_number(skipped) + 1);
}

TEST_F(OpenEditorWindow, SecondWindowCascadesFromTheLastFocusedOne) {
  app.set_monitors({monitor({0, 50, 2880, 1750}, 2.0)});
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  // The source moves; its recorded geometry is what counts.
  a->set_position({100, 100});
  a->set_size({1000, 800});
  capture_window_geometry(app, *a);
  // Without this the highest numbered window, b, would be the source. It stays in force for the
  // later opens too, whose expected places are all worked out from a.
  set_last_focused(app, a->label());
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(outer(*c), (WindowGeometry{{156, 156, 1000, 800}, false}));
  EXPECT_FALSE(c->options().centered);

  // At the right edge: into the corner.
  a->set_position({2000, 1000});
  capture_window_geometry(app, *a);
  auto d = open();
  EXPECT_EQ(outer(*d), (WindowGeometry{{56, 106, 1000, 800}, false}));

  // A maximized source: a maximized new window, restored rectangle plus the step.
  a->set_position({100, 100});
  // Captured before maximizing so that the record holds the restored rectangle; the second capture
  // then sets the maximized flag and keeps those bounds.
  capture_window_geometry(app, *a);
  a->maximize();
  capture_window_geometry(app, *a);
  auto e = open();
  EXPECT_TRUE(e->is_maximized());
  auto p = app.state<WindowPlacements>();
  std::lock_guard l(p->geometry_mu);
  EXPECT_EQ(p->geometry.at(e->label()), (WindowGeometry{{156, 156, 1000, 800}, true}));
}

TEST_F(OpenEditorWindow, CascadeWithoutARecordReadsTheSourceWindow) {
  auto a = open();
  {
    // The lock is released before the next open, which records the new window's geometry under the
    // same mutex and would otherwise block.
    auto p = app.state<WindowPlacements>();
    std::lock_guard l(p->geometry_mu);
    p->geometry.clear();
  }
  a->set_position({300, 200});
  a->set_size({900, 700});
  a->maximize();  // read from the window: never maximized
  auto b = open();  // no last-focused window: the highest number is the source
  // The display's scale is 1, so the step is 28: 300 + 28 and 200 + 28.
  EXPECT_EQ(outer(*b), (WindowGeometry{{328, 228, 900, 700}, false}));
}

TEST_F(OpenEditorWindow, RememberedGeometryOnlyWithNoEditorWindowAndRememberLayoutOn) {
  fs::create_directories(home.data_dir());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // window is opened.
  std::ofstream(finestra()) << window_geometry_text({{200, 100, 1200, 800}, true});
  auto a = open();
  EXPECT_EQ(outer(*a), (WindowGeometry{{200, 100, 1200, 800}, true}));
  EXPECT_FALSE(a->options().centered);
  a->destroy();
  // Lets the destruction take effect, because the remembered geometry is used only when no editor
  // window is left.
  app.pump();

  // The last argument is the remember-layout setting; with it off, the new window is centred.
  ASSERT_TRUE(save_shell_prefs(home.data_dir() / "impostazioni.json", true, false));
  auto b = open();
  EXPECT_TRUE(b->options().centered);
  b->destroy();
  app.pump();

  ASSERT_TRUE(save_shell_prefs(home.data_dir() / "impostazioni.json", true, true));
  // Each text fails for its own reason: zero width, a fractional coordinate, text after the JSON,
  // and a place above the screen. All of them lead to a centred window, not to an error.
  for (std::string bad : {R"({"bounds":{"x":1,"y":2,"width":0,"height":800}})",
                          R"({"bounds":{"x":1.5,"y":2,"width":10,"height":800}})",
                          R"({"bounds":[1,2,300,400]} trailing)", R"({"bounds":[100,-500,300,400]})"}) {
    std::ofstream(finestra()) << bad;
    auto w = open();
    EXPECT_TRUE(w->options().centered) << bad;
    w->destroy();
    app.pump();
  }

  std::ofstream(finestra()) << window_geometry_text({{10, 10, 4000, 3000}, false});
  auto big = open();
  EXPECT_EQ(outer(*big), (WindowGeometry{{10, 10, 1920, 1080}, false}));
}

TEST_F(OpenEditorWindow, APathAlreadyShownFocusesItsWindow) {
  test::TempDir dir;
  std::string pdf = (dir.path() / "a.pdf").string();
  std::ofstream(pdf) << "%PDF-";
  int recents = 0;
  app.state<Hooks>()->add_recent = [&](platform::Application&, const RecentDocument&) { ++recents; };
  auto a = open(pdf);
  ASSERT_TRUE(a);
  EXPECT_EQ(window_doc(*app.state<Documents>(), a->label()).open_path, pdf);
  EXPECT_EQ(recents, 1);
  auto b = open();
  b->set_focus();
  a->hide();
  std::size_t windows = app.windows().size();
  // The doubled slash shows that documents are compared as paths, not as strings. The first
  // window's page never took the file, so it matches as a queued document.
  auto again = open_editor_window(app, dir.path().string() + "//a.pdf");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, a->label());
  EXPECT_EQ(app.windows().size(), windows);
  EXPECT_TRUE(a->is_visible());
  EXPECT_EQ(recents, 1);

  // A path that is not a PDF still opens a window; the error is dropped.
  auto c = open((dir.path() / "notes.txt").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(window_doc(*app.state<Documents>(), c->label()).open_path, std::nullopt);
}

TEST_F(OpenEditorWindow, WhatsNewOnlyForTheFirstWindowAfterAVersionChange) {
  std::mutex mu;
  std::vector<std::string> shown;
  std::promise<void> once;
  app.state<Hooks>()->show_whats_new = [&](platform::Application&, const std::string& label) {
    std::lock_guard l(mu);
    shown.push_back(label);
    once.set_value();
  };
  // The first open uses up this flag, so the second window must not trigger the hook again.
  WHATS_NEW_PENDING.store(true);
  auto a = open();
  auto b = open();
  ASSERT_EQ(once.get_future().wait_for(test::HANG), std::future_status::ready);
  // Leaves time for an unwanted second call to arrive; the lock below is needed because the hook
  // may write the list from another thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard l(mu);
  EXPECT_EQ(shown, std::vector<std::string>{a->label()});
  EXPECT_FALSE(WHATS_NEW_PENDING.load());
}
