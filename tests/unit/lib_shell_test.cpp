#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "commands/states.h"
#include "lib/editor_windows.h"
#include "lib/geometry.h"
#include "lib/page_commands.h"
#include "lib/run_events.h"
#include "lib/settings.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "lib/windows.h"
#include "menu/states.h"
#include "platform/headless/headless.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using platform::HeadlessApplication;
using platform::WindowEvent;
using platform::WindowEventKind;

namespace {

// A desktop application as run builds it, driven by the test.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    QUITTING.store(false);
    manage_desktop_states(app);
    app.set_run_event_handler([this](platform::RunEvent& ev) { on_run_event(app, ev); });
    install_window_event_handler(app);
  }
  void TearDown() override { QUITTING.store(false); }

  std::shared_ptr<platform::HeadlessWindow> open() {
    auto label = open_editor_window(app, std::nullopt);
    EXPECT_TRUE(label) << label.error();
    return app.window(*label);
  }
  void move(platform::HeadlessWindow& w, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    w.set_position({x, y});
    w.set_size({width, height});
    WindowEvent moved{.kind = WindowEventKind::Moved, .label = w.label()};
    app.raise_window_event(moved);
    WindowEvent resized{.kind = WindowEventKind::Resized, .label = w.label()};
    app.raise_window_event(resized);
  }
  void focus(platform::HeadlessWindow& w) {
    WindowEvent ev{.kind = WindowEventKind::Focused, .label = w.label()};
    app.raise_window_event(ev);
  }
  std::optional<WindowGeometry> saved() {
    auto text = util::read_file(home.data_dir() / "finestra.json");
    if (!text) return std::nullopt;
    return parse_window_geometry(*text);
  }
  bool ask_exit() {
    platform::RunEvent ev{.kind = platform::RunEventKind::ExitRequested};
    app.raise_run_event(ev);
    app.pump();
    return !ev.prevent_exit;
  }

  test::TempHome home;
  HeadlessApplication app;
};

}  // namespace

TEST_F(Shell, SetupOpensOneEditorWindowOnTheStartPage) {
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "lingua-editor.txt") << "de\n";
  ASSERT_TRUE(setup_app(app, false));
  auto list = editor_windows(app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Zanfo PDF");
  EXPECT_EQ(app.window(list[0].label)->url(), "zanfo://localhost/avvio");
  EXPECT_EQ(EDITOR_LANGUAGE.load(), 4);

  std::ofstream(home.data_dir() / "lingua-editor.txt") << "auto";
  HeadlessApplication other;
  ASSERT_TRUE(setup_app(other, true));  // background start: no window
  EXPECT_TRUE(other.windows().empty());
  EXPECT_EQ(other.activation_policy(), platform::ActivationPolicy::Accessory);
  EXPECT_EQ(EDITOR_LANGUAGE.load(), 0);
}

TEST_F(Shell, SetupFailsWithTheWindowError) {
  app.fail_window_creation("no display");
  auto r = setup_app(app, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no display");
}

TEST_F(Shell, QuitWritesTheLastFocusedWindowsBounds) {
  auto a = open();
  auto b = open();
  move(*a, 40, 30, 1000, 700);
  move(*b, 300, 200, 1100, 750);
  focus(*b);
  focus(*a);
  move(*a, 50, 60, 1001, 701);
  quit_app(app);
  app.pump();
  EXPECT_TRUE(app.windows().empty());
  EXPECT_TRUE(app.exit_requested());
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(saved(), (WindowGeometry{{50, 60, 1001, 701}, false}));
  // Per-window state went with the windows.
  auto p = app.state<WindowPlacements>();
  std::lock_guard l(p->geometry_mu);
  EXPECT_TRUE(p->geometry.empty());
}

TEST_F(Shell, MaximizedAfterAMoveIsSavedWithTheMovedRectangle) {
  auto a = open();
  move(*a, 70, 80, 900, 600);
  a->maximize();
  move(*a, 0, 0, 1920, 1080);
  quit_app(app);
  app.pump();
  EXPECT_EQ(saved(), (WindowGeometry{{70, 80, 900, 600}, true}));
}

TEST_F(Shell, ExitRequestFreezesTheGeometryBeforeWindowsClose) {
  auto a = open();
  auto b = open();
  move(*a, 10, 20, 800, 600);
  move(*b, 500, 400, 820, 620);  // highest number; nothing focused
  EXPECT_TRUE(ask_exit());
  EXPECT_EQ(saved(), (WindowGeometry{{500, 400, 820, 620}, false}));
  EXPECT_TRUE(app.state<WindowPlacements>()->exit_frozen.load());
  move(*b, 0, 0, 100, 100);
  b->destroy();
  a->destroy();
  app.pump();
  EXPECT_EQ(saved(), (WindowGeometry{{500, 400, 820, 620}, false}));
}

TEST_F(Shell, ExitWithRememberLayoutOffWritesNothingButFreezes) {
  ASSERT_TRUE(save_shell_prefs(home.data_dir() / "impostazioni.json", true, false));
  auto a = open();
  EXPECT_TRUE(ask_exit());
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_TRUE(app.state<WindowPlacements>()->exit_frozen.load());
}

TEST_F(Shell, UnsavedChangesPreventTheExitAndAskEveryWindowToClose) {
  auto a = open();
  auto b = open();
  auto c = open();
  {
    auto m = app.state<Menus>();
    std::lock_guard l(m->mu);
    m->windows[b->label()].is_dirty = true;
  }
  EXPECT_FALSE(ask_exit());
  EXPECT_TRUE(a->destroyed());
  EXPECT_FALSE(b->destroyed());
  EXPECT_TRUE(c->destroyed());
  EXPECT_EQ(b->evaluated().back(), page_command_script("window.close"));
  EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(Shell, NoEditorWindowInBackgroundModeStaysUnlessQuitting) {
  app.set_activation_policy(platform::ActivationPolicy::Regular);
  EXPECT_FALSE(ask_exit());
  EXPECT_EQ(app.activation_policy(), platform::ActivationPolicy::Accessory);
  QUITTING.store(true);
  EXPECT_TRUE(ask_exit());
}

TEST_F(Shell, CloseGuardSendsTheCloseToThePageUntilAPass) {
  auto a = open();
  {
    auto s = app.state<WindowCloseState>();
    std::lock_guard l(s->guard_mu);
    s->guard = true;
  }
  a->close();
  app.pump();
  EXPECT_FALSE(a->destroyed());
  EXPECT_EQ(a->evaluated().back(), page_command_script("window.close"));
  {
    auto s = app.state<WindowCloseState>();
    std::lock_guard l(s->passing_mu);
    s->passing.insert(a->label());
  }
  a->close();
  app.pump();
  EXPECT_TRUE(a->destroyed());
  auto s = app.state<WindowCloseState>();
  std::lock_guard l(s->passing_mu);
  EXPECT_TRUE(s->passing.empty());
}

TEST_F(Shell, ClosingTheLastEditorWindowClosesAuxiliaryWindowsUnlessStayingInBackground) {
  platform::WindowOptions about;
  about.label = "about";
  ASSERT_TRUE(app.create_window(about));
  auto a = open();
  auto b = open();
  a->close();
  app.pump();
  EXPECT_EQ(saved(), std::nullopt);  // one of two: nothing written
  b->close();
  app.pump();
  EXPECT_TRUE(saved());
  EXPECT_FALSE(app.window("about")->destroyed());  // notify and background on

  app.state<ReceivedPdfs>()->background.store(false);
  auto c = open();
  c->close();
  app.pump();
  EXPECT_EQ(app.window("about"), nullptr);
}

TEST_F(Shell, ExitRemovesThePerProcessTemporaryFolder) {
  EXPECT_EQ(preview_temp_dir().filename(), "zanfo-desktop-" + std::to_string(::getpid()));
  fs::create_directories(preview_temp_dir() / "x");
  std::ofstream(preview_temp_dir() / "x" / "p.png") << "png";
  platform::RunEvent ev{.kind = platform::RunEventKind::Exit};
  app.raise_run_event(ev);
  EXPECT_FALSE(fs::exists(preview_temp_dir()));
  app.raise_run_event(ev);  // never made: nothing fails
}

TEST_F(Shell, AnEditorWindowWhosePageProcessEndedLoadsItAgain) {
  auto w = open();
  auto other = app.create_window({.label = "anteprima"});
  ASSERT_TRUE(other);
  for (const std::string& label : {w->label(), std::string("anteprima")}) {
    WindowEvent ev{.kind = WindowEventKind::WebProcessEnded, .label = label};
    app.raise_window_event(ev);
  }
  EXPECT_EQ(w->reloads(), 1);
  EXPECT_EQ(app.window("anteprima")->reloads(), 0);
}
