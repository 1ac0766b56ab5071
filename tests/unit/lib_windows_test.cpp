/*
 * Checks the editor window helpers against a headless application, so no real desktop is needed.
 * Tests open windows by label, call a helper, and then inspect the window objects or the
 * application. Closing is followed by `pump()` before results are read. The last-focused label
 * lives in managed state, so tests that set it call `manage_desktop_states` first. `QUITTING` is
 * shared by the whole process, so tests that touch it set it to false before use and again at the
 * end.
 */
#include <gtest/gtest.h>

#include "commands/states.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "platform/headless/headless.h"

using namespace zanfo;
using platform::HeadlessApplication;

namespace {

// A failed creation is recorded by EXPECT_TRUE but doesn't stop the test; the lookup by label
// still runs.
std::shared_ptr<platform::HeadlessWindow> make(HeadlessApplication& app, const std::string& label,
                                               const std::string& title = "Zanfo PDF") {
  platform::WindowOptions o;
  o.label = label;
  o.title = title;
  EXPECT_TRUE(app.create_window(o));
  return app.window(label);
}

std::vector<std::string> labels(const std::vector<EditorWindowEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.label);
  return out;
}

// Needs `manage_desktop_states` to have run on `app`, because the state pointer is used unchecked.
// Passing `std::nullopt` clears the label.
void set_last_focused(HeadlessApplication& app, std::optional<std::string> label) {
  auto p = app.state<WindowPlacements>();
  std::lock_guard l(p->last_focused_mu);
  p->last_focused = std::move(label);
}

}  // namespace

// UINT64_MAX doubles as the result for a suffix that is empty, malformed or too large, so the
// largest valid number can't be told apart from a bad one. A leading plus is accepted, but a
// minus, a space or trailing letters are not.
TEST(EditorWindows, WindowNumbers) {
  struct Case {
    const char* label;
    std::uint64_t number;
  } cases[] = {
      {"editor-0", 0},
      {"editor-10", 10},
      {"editor-+7", 7},
      {"editor-18446744073709551615", UINT64_MAX},
      {"editor-18446744073709551616", UINT64_MAX},
      {"editor-", UINT64_MAX},
      {"editor-x", UINT64_MAX},
      {"editor--1", UINT64_MAX},
      {"editor- 1", UINT64_MAX},
      {"editor-1a", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_window_number(c.label), c.number) << c.label;
  // Numeric order puts 2 before 10, where plain text order would put "editor-10" first.
  EXPECT_TRUE(compare_editor_labels("editor-2", "editor-10"));
  EXPECT_FALSE(compare_editor_labels("editor-x", "editor-10"));
}

TEST(EditorWindows, ListedByNumberOthersLeftOut) {
  HeadlessApplication app;
  for (const char* l : {"editor-10", "about", "editor-x", "editor-2", "pdf-preview", "editor-", "editor-1", "Editor-3"})
    make(app, l, std::string("t:") + l);
  auto list = editor_windows(app);
  // "editor-x" and "editor-" tie at UINT64_MAX, so they come last, in the order they were created.
  // "Editor-3" is dropped because the prefix match is case-sensitive.
  EXPECT_EQ(labels(list), (std::vector<std::string>{"editor-1", "editor-2", "editor-10", "editor-x", "editor-"}));
  EXPECT_EQ(list[0].title, "t:editor-1");
}

TEST(EditorWindows, LastFocusedOnlyWhileOpen) {
  HeadlessApplication app;
  manage_desktop_states(app);
  EXPECT_EQ(last_focused_editor_window(app), std::nullopt);
  auto w = make(app, "editor-4");
  make(app, "about");
  set_last_focused(app, "editor-4");
  EXPECT_EQ(last_focused_editor_window(app), "editor-4");
  // An open window isn't enough: the remembered label must also belong to an editor.
  set_last_focused(app, "about");
  EXPECT_EQ(last_focused_editor_window(app), std::nullopt);
  set_last_focused(app, "editor-4");
  w->destroy();
  app.pump();
  EXPECT_EQ(last_focused_editor_window(app), std::nullopt);

  HeadlessApplication bare;  // no states (MCP mode)
  EXPECT_EQ(last_focused_editor_window(bare), std::nullopt);
  EXPECT_FALSE(stay_in_background(bare));
}

TEST(EditorWindows, FocusWindowUnminimizesShowsAndFocuses) {
  HeadlessApplication app;
  auto w = make(app, "editor-1");
  w->set_minimized(true);
  w->hide();
  focus_window(app, "editor-1");
  EXPECT_FALSE(w->is_minimized());
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(w->is_focused());
  focus_window(app, "editor-9");  // not open: nothing
}

TEST(EditorWindows, QuitClosesTheLastFocusedWindowLast) {
  HeadlessApplication app;
  manage_desktop_states(app);
  for (const char* l : {"editor-3", "editor-1", "editor-2", "about"}) make(app, l);
  set_last_focused(app, "editor-2");
  std::vector<std::string> order;
  app.set_window_event_handler([&order](platform::WindowEvent& ev) {
    if (ev.kind == platform::WindowEventKind::CloseRequested) order.push_back(ev.label);
  });
  QUITTING.store(false);
  quit_app(app);
  app.pump();
  EXPECT_TRUE(QUITTING.load());
  // Auxiliary windows go first, then editors by number, with the last-focused editor-2 held back
  // to the end.
  EXPECT_EQ(order, (std::vector<std::string>{"about", "editor-1", "editor-3", "editor-2"}));
  EXPECT_TRUE(app.windows().empty());
  QUITTING.store(false);
}

TEST(EditorWindows, QuitWithOnlyAuxiliaryWindowsExitsWithZero) {
  HeadlessApplication app;
  manage_desktop_states(app);
  auto about = make(app, "about");
  QUITTING.store(false);
  // With no editor window open, quitting must still request the exit.
  quit_app(app);
  app.pump();
  EXPECT_TRUE(about->destroyed());
  EXPECT_TRUE(app.exit_requested());
  EXPECT_EQ(app.exit_code(), 0);
  QUITTING.store(false);
}

TEST(EditorWindows, StayInBackgroundNeedsBothFlagsAndNoQuit) {
  HeadlessApplication app;
  manage_desktop_states(app);
  auto received = app.state<ReceivedPdfs>();
  QUITTING.store(false);
  EXPECT_TRUE(stay_in_background(app));  // both on at start
  received->background.store(false);
  EXPECT_FALSE(stay_in_background(app));
  // Turned back on so that `QUITTING` alone accounts for the next false result.
  received->background.store(true);
  QUITTING.store(true);
  EXPECT_FALSE(stay_in_background(app));
  QUITTING.store(false);
}

TEST(EditorWindows, CloseAuxiliaryWindowsLeavesEditorWindows) {
  HeadlessApplication app;
  auto e = make(app, "editor-1");
  auto a = make(app, "about");
  auto p = make(app, "pdf-preview");
  close_auxiliary_windows(app);
  app.pump();
  EXPECT_FALSE(e->destroyed());
  EXPECT_TRUE(a->destroyed());
  EXPECT_TRUE(p->destroyed());
}
