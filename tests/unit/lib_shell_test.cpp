/*
 * Drives the desktop shell as a running program would be driven: a test raises window, run or page
 * events, pumps the application so that queued work is done, and then reads windows, saved files
 * and recorded scripts. The Shell fixture puts the shared states and the run and window handlers
 * in place; handlers for page loads are added by the tests that need them. Reports from a page are
 * imitated by writing to Menus, Documents, WindowCloseState or Host under their locks, and Hooks
 * stand in for other modules. QUITTING, LAST_PROBE and the steady clock outlive one application,
 * so the fixture or the test sets them back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "commands/states.h"
#include "context/url.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/geometry.h"
#include "lib/hooks.h"
#include "lib/page_loads.h"
#include "lib/page_scripts.h"
#include "lib/page_commands.h"
#include "lib/run_events.h"
#include "lib/settings.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "lib/windows.h"
#include "menu/states.h"
#include "mcp/live/host.h"
#include "platform/clock.h"
#include "platform/headless/headless.h"
#include "util/text.h"
#include "rete/connectivity.h"
#include "rete/editor_address.h"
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
    // QUITTING is shared by the whole process. It is cleared here and again in TearDown, so that a
    // quit in one test does not let windows or exits pass in the next.
    QUITTING.store(false);
    manage_desktop_states(app);
    // The handler holds this fixture, which owns the application, so it cannot be called after the
    // fixture is gone.
    app.set_run_event_handler([this](platform::RunEvent& ev) { on_run_event(app, ev); });
    install_window_event_handler(app);
  }
  void TearDown() override { QUITTING.store(false); }

  std::shared_ptr<platform::HeadlessWindow> open() {
    auto label = open_editor_window(app, std::nullopt);
    EXPECT_TRUE(label) << label.error();
    return app.window(*label);
  }
  // Both values are set before the first event, so the handlers for Moved and Resized see the same
  // finished rectangle. The headless setters are followed by raised events because the shell
  // learns of a change through those.
  void move(platform::HeadlessWindow& w, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    w.set_position({x, y});
    w.set_size({width, height});
    WindowEvent moved{.kind = WindowEventKind::Moved, .label = w.label()};
    app.raise_window_event(moved);
    WindowEvent resized{.kind = WindowEventKind::Resized, .label = w.label()};
    app.raise_window_event(resized);
  }
  // The page of the window is the editor's, which may hold unsaved changes.
  std::shared_ptr<platform::HeadlessWindow> open_on_editor() {
    auto w = open();
    w->set_url(rete::EDITOR_URL());
    return w;
  }
  void focus(platform::HeadlessWindow& w) {
    WindowEvent ev{.kind = WindowEventKind::Focused, .label = w.label()};
    app.raise_window_event(ev);
  }
  // An empty result means that no file was written, which several tests rely on, or that its text
  // did not parse as a geometry.
  std::optional<WindowGeometry> saved() {
    auto text = util::read_file(home.data_dir() / "finestra.json");
    if (!text) return std::nullopt;
    return parse_window_geometry(*text);
  }
  // True when the exit may go ahead. The handler answers by changing the event in place, and the
  // pump carries out the closes it asked for, so callers can look at the windows straight away.
  bool ask_exit() {
    platform::RunEvent ev{.kind = platform::RunEventKind::ExitRequested};
    app.raise_run_event(ev);
    app.pump();
    return !ev.prevent_exit;
  }

  // Declared before the application, so the temporary home is set up first and removed last.
  test::TempHome home;
  HeadlessApplication app;
};

}  // namespace

TEST_F(Shell, SetupOpensOneEditorWindowOnTheStartPage) {
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "lingua-editor.txt") << "de\n";
  ASSERT_TRUE(setup_app(app, false, {"zanfo-pdf"}));
  auto list = editor_windows(app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Zanfo PDF");
  EXPECT_EQ(app.window(list[0].label)->url(), "zanfo://localhost/avvio");
  // The language word becomes a number kept for the whole process: "de" gives 4, and the second
  // set-up below, with "auto", brings it back to 0.
  EXPECT_EQ(EDITOR_LANGUAGE.load(), 4);

  std::ofstream(home.data_dir() / "lingua-editor.txt") << "auto";
  HeadlessApplication other;
  ASSERT_TRUE(setup_app(other, true, {"zanfo-pdf"}));  // background start: no window
  EXPECT_TRUE(other.windows().empty());
  // Accessory is the policy of a program that runs without a window of its own.
  EXPECT_EQ(other.activation_policy(), platform::ActivationPolicy::Accessory);
  EXPECT_EQ(EDITOR_LANGUAGE.load(), 0);
}

TEST_F(Shell, SetupFailsWithTheWindowError) {
  // Arranged before set-up, whose own first window then fails; the error text must come through
  // unchanged.
  app.fail_window_creation("no display");
  auto r = setup_app(app, false, {"zanfo-pdf"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no display");
}

TEST_F(Shell, QuitWritesTheLastFocusedWindowsBounds) {
  auto a = open();
  auto b = open();
  move(*a, 40, 30, 1000, 700);
  move(*b, 300, 200, 1100, 750);
  focus(*b);
  // Window a is focused last although b is newer and was also moved, so neither age nor order of
  // moving can explain the result.
  focus(*a);
  // This move comes after the focus and must still count: the saved 50, 60, 1001, 701 are its
  // numbers, not those of the first move.
  move(*a, 50, 60, 1001, 701);
  quit_app(app);
  // The quit only queues the closes; the windows are gone after the pump.
  app.pump();
  EXPECT_TRUE(app.windows().empty());
  EXPECT_TRUE(app.exit_requested());
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(saved(), (WindowGeometry{{50, 60, 1001, 701}, false}));
  // Per-window state went with the windows.
  auto p = app.state<WindowPlacements>();
  // The lock is held to the end of the test, which is harmless only because nothing after it calls
  // the shell.
  std::lock_guard l(p->geometry_mu);
  EXPECT_TRUE(p->geometry.empty());
}

TEST_F(Shell, MaximizedAfterAMoveIsSavedWithTheMovedRectangle) {
  auto a = open();
  move(*a, 70, 80, 900, 600);
  a->maximize();
  // This rectangle is reported while the window is maximized. It must not replace 70, 80, 900,
  // 600, the size to return to; only the flag changes.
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
  // With nothing focused, the window with the highest number supplies the bounds, here b.
  EXPECT_TRUE(ask_exit());
  EXPECT_EQ(saved(), (WindowGeometry{{500, 400, 820, 620}, false}));
  EXPECT_TRUE(app.state<WindowPlacements>()->exit_frozen.load());
  // The frozen state must hold against both a later move and the closes. Otherwise 0, 0, 100, 100
  // would take the place of the rectangle saved at the request.
  move(*b, 0, 0, 100, 100);
  b->destroy();
  a->destroy();
  app.pump();
  EXPECT_EQ(saved(), (WindowGeometry{{500, 400, 820, 620}, false}));
}

TEST_F(Shell, ExitWithRememberLayoutOffWritesNothingButFreezes) {
  // The last argument turns rememberLayout off, on disk, before the exit is asked for.
  ASSERT_TRUE(save_shell_prefs(home.data_dir() / "impostazioni.json", true, false));
  auto a = open();
  EXPECT_TRUE(ask_exit());
  EXPECT_EQ(saved(), std::nullopt);
  // The freeze does not depend on the setting; only the writing does.
  EXPECT_TRUE(app.state<WindowPlacements>()->exit_frozen.load());
}

TEST_F(Shell, UnsavedChangesPreventTheExitAndAskEveryWindowToClose) {
  auto a = open_on_editor();
  auto b = open_on_editor();
  auto c = open_on_editor();
  {
    auto m = app.state<Menus>();
    std::lock_guard l(m->mu);
    m->windows[b->label()].is_dirty = true;
  }
  // One window with changes is enough to hold the whole exit back. Each window is still asked to
  // close: a and c go at once, while b gets the close command in its page, where the user can
  // decide.
  EXPECT_FALSE(ask_exit());
  EXPECT_TRUE(a->destroyed());
  EXPECT_FALSE(b->destroyed());
  EXPECT_TRUE(c->destroyed());
  EXPECT_EQ(b->evaluated().back(), page_command_script("window.close"));
  // The exit did not go through, so no geometry is written yet.
  EXPECT_EQ(saved(), std::nullopt);
  // The user asked to quit: closing b later ends the program.
  EXPECT_TRUE(QUITTING.load());
}

// The guard passes a close to the page for an answer. The start page and the failure page are not
// the editor, so their windows close directly, and the start page's record stays empty.
TEST_F(Shell, WindowsOffTheEditorCloseWhateverTheGuardSays) {
  auto start = open();  // on the start page
  auto unreachable = open();
  unreachable->set_url("zanfo://localhost/non-raggiungibile");
  {
    auto s = app.state<WindowCloseState>();
    std::lock_guard l(s->guard_mu);
    s->guard = true;
  }
  start->close();
  unreachable->close();
  app.pump();
  EXPECT_TRUE(start->destroyed());
  EXPECT_TRUE(unreachable->destroyed());
  EXPECT_TRUE(start->evaluated().empty());
}

TEST_F(Shell, NoEditorWindowInBackgroundModeStaysUnlessQuitting) {
  // Set to Regular first, so that the change to Accessory can be seen as the work of the refused
  // exit.
  app.set_activation_policy(platform::ActivationPolicy::Regular);
  EXPECT_FALSE(ask_exit());
  EXPECT_EQ(app.activation_policy(), platform::ActivationPolicy::Accessory);
  // The same request, with no window open in either case, now passes: quitting outweighs staying
  // in the background.
  QUITTING.store(true);
  EXPECT_TRUE(ask_exit());
}

// With the guard on, a close becomes a script in the page and the window stays. A label in passing
// lets one close through and is used up by it, so a later window could not profit from an old
// pass.
TEST_F(Shell, CloseGuardSendsTheCloseToThePageUntilAPass) {
  auto a = open_on_editor();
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
    // This is the state after the page has agreed to close. The label must be there before close
    // is called.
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
  // A label that is not an editor's: the window does not count when the last editor window is
  // looked for.
  about.label = "about";
  ASSERT_TRUE(app.create_window(about));
  auto a = open();
  auto b = open();
  a->close();
  app.pump();
  EXPECT_EQ(saved(), std::nullopt);  // one of two: nothing written
  b->close();
  app.pump();
  // The second close is that of the last editor window, and it is the one that writes the bounds.
  EXPECT_TRUE(saved());
  EXPECT_FALSE(app.window("about")->destroyed());  // notify and background on

  // Now nothing keeps the program in the background. The about window, which stayed open the first
  // time, has to close together with c.
  app.state<ReceivedPdfs>()->background.store(false);
  auto c = open();
  c->close();
  app.pump();
  EXPECT_EQ(app.window("about"), nullptr);
}

TEST_F(Shell, ExitRemovesThePerProcessTemporaryFolder) {
  // The process number in the name keeps the folders of two running programs apart.
  EXPECT_EQ(preview_temp_dir().filename(), "zanfo-desktop-" + std::to_string(::getpid()));
  fs::create_directories(preview_temp_dir() / "x");
  std::ofstream(preview_temp_dir() / "x" / "p.png") << "png";
  // Exit is the final event, raised when leaving is settled; ExitRequested, used by ask_exit, can
  // still be refused.
  platform::RunEvent ev{.kind = platform::RunEventKind::Exit};
  app.raise_run_event(ev);
  EXPECT_FALSE(fs::exists(preview_temp_dir()));
  app.raise_run_event(ev);  // never made: nothing fails
}

// ---------------------------------------------------------------- set-up

namespace {

// The parts are joined without escaping, so a quote or backslash in an argument would break the
// JSON.
std::string recent(const std::string& kind, const std::string& id, const std::string& name) {
  return "{\"kind\":\"" + kind + "\",\"id\":\"" + id + "\",\"name\":\"" + name + "\"}";
}

}  // namespace

TEST_F(Shell, RecentsKeepTheFirstTenThenDropGoneFiles) {
  test::TempDir dir;
  std::vector<std::string> entries;
  for (int i = 1; i <= 12; ++i) {
    auto p = dir.path() / (std::to_string(i) + ".pdf");
    // File 2 is listed but never made. Entries 3, 6, 9 and 12 are cloud entries, which have no
    // file to look for.
    if (i != 2) std::ofstream(p) << "%PDF-";
    entries.push_back(i % 3 == 0 ? recent("zanfo", "cloud-" + std::to_string(i), "c") : recent("local", p.string(), "n"));
  }
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  // The blank and the line break after the list must not spoil it.
  text += "] \n";
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "recenti.json") << text;
  ASSERT_TRUE(setup_app(app, false, {"zanfo-pdf"}));
  auto r = app.state<Recents>();
  std::lock_guard l(r->mu);
  // The list is cut to entries 1 to 10 first, then the missing 2 is dropped, which leaves nine.
  // With the steps the other way round entry 11 would have moved up and there would be ten.
  ASSERT_EQ(r->list.size(), 9u);
  EXPECT_EQ(r->list[0].id, (dir.path() / "1.pdf").string());
  EXPECT_EQ(r->list[1].id, (dir.path() / "3.pdf").string() == r->list[1].id ? r->list[1].id : "cloud-3");
  EXPECT_EQ(r->list[1].id, "cloud-3");
  // Index 8 holds entry 10: the gap left by 2 closes and the order stays.
  EXPECT_EQ(r->list[8].id, (dir.path() / "10.pdf").string());
}

// An entry may be an object or an array in the order kind, id, name. Unknown members are skipped,
// but a missing, repeated or wrongly typed known member or an unknown kind gives no entry. Text
// after the list voids it, even when the entry inside is good, and a single object without the
// list around it is not accepted.
TEST(Recents, TheFileFormat) {
  struct Case {
    std::string text;
    std::size_t entries;
  };
  const Case cases[] = {
      {"[" + recent("zanfo", "a", "A") + "," + recent("zanfo", "b", "B") + "]", 2},
      {R"([["zanfo","a","A"]])", 1},
      {R"([{"kind":"zanfo","id":"a","name":"A","extra":1}])", 1},
      {R"({"kind":"zanfo","id":"a","name":"A"})", 0},
      {R"([{"kind":"cloud","id":"a","name":"A"}])", 0},
      {R"([{"kind":"zanfo","id":"a"}])", 0},
      {R"([{"kind":"zanfo","id":"a","name":"A","name":"B"}])", 0},
      {R"([["zanfo","a"]])", 0},
      {R"([{"kind":"zanfo","id":1,"name":"A"}])", 0},
      {"[" + recent("zanfo", "a", "A") + "] x", 0},
      {"", 0},
      {"\xEF\xBB\xBF[]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recents(c.text).size(), c.entries) << c.text;
}

// The version that runs here is 1.1.56. The same version on file means no news, and the file keeps
// its line break, so it was not written again. With an older version the result depends on
// autoOpen: off records the new version at once without news; on marks the news as pending and
// leaves the old version in the file. With no files at all, the news is pending and no file is
// made.
TEST_F(Shell, TheNewsOfANewVersion) {
  struct Case {
    std::optional<std::string> last;
    std::optional<std::string> about;
    bool pending;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"1.1.56\n", std::nullopt, false, "1.1.56\n"},
      {"1.1.55", R"({"autoOpen":false})", false, "1.1.56"},
      {"1.1.55", R"({"autoOpen":true})", true, "1.1.55"},
      {std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs an empty folder; a file left by the previous one would change its outcome.
    fs::remove_all(home.data_dir());
    fs::create_directories(home.data_dir());
    if (c.last) std::ofstream(home.data_dir() / "ultima-versione.txt") << *c.last;
    if (c.about) std::ofstream(home.data_dir() / "informazioni.json") << *c.about;
    // Cleared for each case, so that a true below was set by this set-up and not by the one
    // before.
    WHATS_NEW_PENDING.store(false);
    HeadlessApplication fresh;
    manage_desktop_states(fresh);
    ASSERT_TRUE(setup_app(fresh, true, {"zanfo-pdf", "--background"}));
    auto text = util::read_file(home.data_dir() / "ultima-versione.txt");
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.after) << c.last.value_or("none");
    EXPECT_EQ(WHATS_NEW_PENDING.load(), c.pending) << c.last.value_or("none");
  }
  // The flag is shared by the process and must not reach later tests as true.
  WHATS_NEW_PENDING.store(false);
}

// A background start never opens a window here, not even with a PDF among the arguments. When the
// background flag is off there would be nothing to stay for, so the program asks to exit with code
// 0.
TEST_F(Shell, ABackgroundStartStaysOnlyWhenBothReceivedFlagsAreOn) {
  for (bool background : {true, false}) {
    HeadlessApplication fresh;
    manage_desktop_states(fresh);
    // The hook supplies the settings in place of the file. notify is true in both rounds, so the
    // difference comes from background alone.
    fresh.state<Hooks>()->load_received_prefs = [background](platform::Application&) {
      return ReceivedPrefs{.notify = true, .background = background, .folders = std::nullopt};
    };
    ASSERT_TRUE(setup_app(fresh, true, {"zanfo-pdf", "--background", "/tmp/x.pdf"}));
    // The request to exit is looked at only after queued work has run.
    fresh.pump();
    EXPECT_TRUE(fresh.windows().empty());
    EXPECT_EQ(fresh.activation_policy(), platform::ActivationPolicy::Accessory);
    EXPECT_EQ(fresh.exit_requested(), !background);
    if (!background) {
      EXPECT_EQ(fresh.exit_code(), 0);
    }
    EXPECT_EQ(fresh.state<ReceivedPdfs>()->background.load(), background);
  }
  // Without a loader installed, ricevuti.json decides.
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "ricevuti.json") << R"({"notify": true, "background": false})";
  HeadlessApplication fresh;
  manage_desktop_states(fresh);
  ASSERT_TRUE(setup_app(fresh, true, {"zanfo-pdf", "--background"}));
  fresh.pump();
  EXPECT_TRUE(fresh.exit_requested());
  EXPECT_TRUE(fresh.windows().empty());
}

TEST_F(Shell, SetupRunsEveryStepInOrder) {
  std::vector<std::string> steps;
  auto hooks = app.state<Hooks>();
  // The returned function keeps the name as a pointer, which holds because the callers pass
  // literals, and refers to steps, which lives to the end of the test.
  auto step = [&](const char* name) { return [&steps, name](platform::Application&) { steps.push_back(name); }; };
  hooks->start_live_host = step("live host");
  hooks->init_offline_copy = step("offline copy");
  hooks->start_connectivity_watchdog = step("connectivity watchdog");
  // This hook must return settings, so it cannot be made by step; it records its name itself.
  hooks->load_received_prefs = [&](platform::Application&) {
    steps.push_back("received prefs");
    return ReceivedPrefs{};
  };
  hooks->apply_received_prefs = [&](platform::Application&, const ReceivedPrefs&) { steps.push_back("apply received"); };
  hooks->spawn_update_check = step("update check");
  std::string menu_seen;
  hooks->on_menu_event = [&](platform::Application&, const platform::MenuEvent& ev) { menu_seen = ev.id; };
  ASSERT_TRUE(setup_app(app, false, {"zanfo-pdf"}));
  // The whole list is compared, so a missing, repeated or moved step fails. Received settings have
  // to be loaded before they can be applied.
  EXPECT_EQ(steps, (std::vector<std::string>{"live host", "offline copy", "connectivity watchdog", "received prefs",
                                             "apply received", "update check"}));
  EXPECT_EQ(editor_windows(app).size(), 1u);
  // Raised after set-up, so its arrival in the hook shows that set-up connected the menu.
  app.raise_menu_event({.id = "file.save", .window_label = "editor-0"});
  EXPECT_EQ(menu_seen, "file.save");
}

// The window is chosen first and the document after that: the last focused window, or the one with
// the highest number when none was focused. If that window shows no document there is no answer,
// and the other windows are not searched.
TEST_F(Shell, TheDocumentTheUserLooksAt) {
  EXPECT_FALSE(current_veverid_document(app));
  auto a = open();
  auto b = open();
  // The menu lock is released at the end of its block before the lock of Documents is taken, so
  // the two are never held together.
  auto set = [&](platform::HeadlessWindow& w, bool has_doc, std::optional<std::string> path) {
    {
      auto m = app.state<Menus>();
      std::lock_guard l(m->mu);
      m->windows[w.label()].has_doc = has_doc;
    }
    auto d = app.state<Documents>();
    std::lock_guard l(d->mu);
    d->windows[w.label()].current_path = path;
  };
  set(*b, false, "/x/b.pdf");
  EXPECT_FALSE(current_veverid_document(app));  // the highest-numbered shows nothing
  set(*a, true, "/x/a.pdf");
  focus(*a);
  auto doc = current_veverid_document(app);
  ASSERT_TRUE(doc);
  // The name is the last part of the path; the full path and the label are given along with it.
  EXPECT_EQ(doc->name, "a.pdf");
  EXPECT_EQ(doc->path, std::optional<std::string>("/x/a.pdf"));
  EXPECT_EQ(doc->label, a->label());

  app.state<Hooks>()->assistant_title_suffix = [] { return std::string(" \xE2\x80\x93 Assistant"); };
  // Without a path the name comes from the window title. The leading "Zanfo PDF - " and the suffix
  // are removed, the suffix as often as it occurs, here twice. An empty title gives document.pdf.
  // A title that is only the prefix stays, less the blank at its end.
  struct Case {
    const char* title;
    const char* name;
  };
  const Case cases[] = {
      {"Zanfo PDF - report.pdf \xE2\x80\x93 Assistant \xE2\x80\x93 Assistant", "report.pdf"},
      {"", "document.pdf"},
      {"Zanfo PDF - ", "Zanfo PDF -"},
  };
  set(*a, true, std::nullopt);
  for (const auto& c : cases) {
    a->set_title(c.title);
    EXPECT_EQ(current_veverid_document(app)->name, c.name) << c.title;
  }
}

TEST_F(Shell, ANewerOfflineEditorIsAnnouncedInEveryEditorWindow) {
  auto a = open();
  auto b = open();
  notify_cache_update(app);
  // The second call is on purpose: nothing remembers that the news was given, so each window
  // records the script twice.
  notify_cache_update(app);
  const std::string script =
      "window.dispatchEvent(new CustomEvent(\"zanfo-desktop-update-available\", { detail: { source: 'cache' } }));";
  for (auto* w : {a.get(), b.get()}) {
    auto ev = w->evaluated();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), script), 2) << w->label();
  }
}

// ---------------------------------------------------------------- run events

TEST_F(Shell, OpenedFilesOpenWindowsAndLinksBringTheEditorForward) {
  // A host of localhost counts as this machine, and %20 is decoded. A plain absolute path is taken
  // as it is. Other schemes, relative words and a path with an encoded NUL give no file.
  EXPECT_EQ(opened_file_path("file://localhost/Users/a/my%20file.pdf"), "/Users/a/my file.pdf");
  EXPECT_EQ(opened_file_path("file:///tmp/a.pdf"), "/tmp/a.pdf");
  // With another host the path comes back without the host and without decoding, %20 and all.
  EXPECT_EQ(opened_file_path("file://server/Users/a/my%20file.pdf"), "/Users/a/my%20file.pdf");
  EXPECT_EQ(opened_file_path("/tmp/b.pdf"), "/tmp/b.pdf");
  for (const char* not_a_file :
       {"zanfo-pdf:/editor/", "https://localhost/editor", "zanfo-pdf://editor", "x", "file:///tmp/a%00.pdf"})
    EXPECT_EQ(opened_file_path(not_a_file), std::nullopt) << not_a_file;

  test::TempDir dir;
  auto one = dir.path() / "one.pdf", two = dir.path() / "two.pdf";
  std::ofstream(one) << "%PDF-";
  std::ofstream(two) << "%PDF-";
  // The first file is listed twice. It gets one window, so three addresses lead to two windows, in
  // the order of the list.
  platform::RunEvent ev{.kind = platform::RunEventKind::Opened,
                        .urls = {"file://" + one.string(), "file://" + two.string(), "file://" + one.string()}};
  app.raise_run_event(ev);
  auto list = editor_windows(app);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(window_doc(*app.state<Documents>(), list[0].label).open_path, one.string());
  EXPECT_EQ(window_doc(*app.state<Documents>(), list[1].label).open_path, two.string());

  testing::internal::CaptureStderr();
  // An address in the program's own scheme names no file.
  platform::RunEvent link{.kind = platform::RunEventKind::Opened, .urls = {"zanfo-pdf:/editor/?env=dev"}};
  app.raise_run_event(link);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // not logged here
  EXPECT_EQ(editor_windows(app).size(), 2u);              // brought forward, nothing opened
}

TEST_F(Shell, ReopenOpensAWindowOnlyWhenNoEditorWindowIsOpen) {
  platform::WindowOptions about;
  about.label = "about";
  // The about window must not count as an editor window, or the first reopen would open nothing.
  ASSERT_TRUE(app.create_window(about));
  platform::RunEvent reopen{.kind = platform::RunEventKind::Reopen};
  app.raise_run_event(reopen);
  ASSERT_EQ(editor_windows(app).size(), 1u);
  // A minimized window is still an open one: the second reopen must not add another beside it.
  app.window(editor_windows(app)[0].label)->set_minimized(true);
  app.raise_run_event(reopen);
  EXPECT_EQ(editor_windows(app).size(), 1u);
}

TEST_F(Shell, ExitRemovesALinkInPlaceOfThePreviewFolderNotItsTarget) {
  test::TempDir target;
  std::ofstream(target.path() / "keep.txt") << "x";
  // Whatever is at that path must go first, since a link cannot be made where something already
  // exists.
  fs::remove_all(preview_temp_dir());
  fs::create_directory_symlink(target.path(), preview_temp_dir());
  platform::RunEvent ev{.kind = platform::RunEventKind::Exit};
  app.raise_run_event(ev);
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(preview_temp_dir())));
  EXPECT_TRUE(fs::exists(target.path() / "keep.txt"));
}

// ---------------------------------------------------------------- drops

namespace {

// Replaces the process clock with a value that a test moves by hand, so that time limits are
// checked without waiting. The installed function keeps a pointer to this object, which must
// therefore stay where it is; the destructor takes the function out again.
struct FakeClock {
  platform::SteadyTime now = std::chrono::steady_clock::now();
  FakeClock() {
    platform::set_steady_clock([this] { return now; });
  }
  ~FakeClock() { platform::set_steady_clock(nullptr); }
};

}  // namespace

TEST_F(Shell, DroppedFiles) {
  FakeClock clock;
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& body) {
    auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  };
  // The header may begin late but must lie within the first 1024 bytes: at offset 300 it is found,
  // at offset 1024 it is not. The file must also be named as a PDF, so report.txt fails in spite
  // of its content, and "%PDF" without the dash is too short.
  std::string late = file("late.pdf", std::string(300, 'x') + "%PDF-1.4");
  std::string none = file("none.pdf", std::string(1024, 'x') + "%PDF-1.4");
  std::string txt = file("report.txt", "%PDF-1.4");
  std::string tiny = file("tiny.pdf", "%PDF");
  std::string first = file("first.pdf", "%PDF-1.7");
  std::string second = file("second.pdf", "%PDF-1.7");
  EXPECT_TRUE(is_pdf_file(late));
  EXPECT_FALSE(is_pdf_file(none));
  EXPECT_FALSE(is_pdf_file(txt));
  EXPECT_FALSE(is_pdf_file(tiny));
  EXPECT_FALSE(is_pdf_file((dir.path() / "missing.pdf").string()));
  EXPECT_FALSE(is_pdf_file(dir.path().string() + "/"));

  auto a = open();
  auto b = open();
  auto drop = [&](platform::HeadlessWindow& w, std::vector<std::string> paths) {
    // The paths are moved into the event, so each call has a list of its own.
    WindowEvent ev{.kind = WindowEventKind::FilesDropped, .label = w.label(), .paths = std::move(paths)};
    app.raise_window_event(ev);
  };
  auto& dialogs = app.headless_dialogs();

  drop(*a, {first, txt, second, none});
  auto shown = dialogs.shown();
  // Two files were refused but one message names both, by file name without folder.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message.title, "Zanfo PDF");
  EXPECT_EQ(shown[0].message.kind, platform::MessageKind::Warning);
  EXPECT_EQ(shown[0].message.parent, a->label());
  EXPECT_TRUE(shown[0].message.buttons.empty());
  EXPECT_EQ(shown[0].message.message,
            "Zanfo PDF opens PDF files only. These files were not opened:\n\nreport.txt\nnone.pdf");
  EXPECT_EQ(window_doc(*app.state<Documents>(), a->label()).open_path, first);  // the first PDF only

  // The same drop within 2 s, on any editor window, is ignored; later it counts.
  clock.now += std::chrono::milliseconds(1900);
  // The list equals the first one and 1.9 s have passed. It is ignored although it lands on
  // another window, so the memory is shared between windows.
  drop(*b, {first, txt, second, none});
  EXPECT_EQ(dialogs.shown().size(), 1u);
  // Now 3 s after the first drop but only 1.1 s after the ignored one. The message comes, so an
  // ignored drop does not start the 2 s again.
  clock.now += std::chrono::milliseconds(1100);
  drop(*b, {first, txt, second, none});
  EXPECT_EQ(dialogs.shown().size(), 2u);
  drop(*b, {txt});  // another list is always handled
  EXPECT_EQ(dialogs.shown().size(), 3u);

  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back(file("f" + std::to_string(i) + ".txt", "x"));
  // Exactly ten names fit without a mark. With twelve, f0 to f9 are listed and the rest is counted
  // as (+2).
  std::vector<std::string> ten(many.begin(), many.begin() + 10);
  EXPECT_EQ(drop_message(ten).find("\u2026"), std::string::npos);
  std::string text = drop_message(many);
  EXPECT_TRUE(text.ends_with("f9.txt\n\u2026 (+2)")) << text;
  EXPECT_EQ(text.find("f10.txt"), std::string::npos);
  // The position is taken from the other message, which works because both begin with the same
  // sentence. The byte that is not UTF-8 is shown as U+FFFD.
  EXPECT_EQ(drop_message({std::string("/tmp/caf\xFF.txt")}).substr(text.find("\n\n") + 2), "caf\xEF\xBF\xBD.txt");
}

// ---------------------------------------------------------------- page loads

TEST_F(Shell, PageStartsOfTheEditorCheckConnectivityUnlessAProbeIsRecent) {
  // Probe ages are measured against this clock, which stands still, so 9 s and 11 s are exact.
  FakeClock clock;
  install_page_load_handler(app);
  std::vector<std::string> rechecks;
  // Guards the list because a recheck may be recorded while the test waits, not only in the call
  // that raises the load.
  std::mutex mu;
  bool offline_copy = false;
  auto hooks = app.state<Hooks>();
  hooks->recheck_after_page_load = [&](platform::Application&, const std::string& label) {
    std::lock_guard l(mu);
    rechecks.push_back(label);
  };
  hooks->offline_copy_available = [&] { return offline_copy; };
  auto count = [&] {
    std::lock_guard l(mu);
    return rechecks.size();
  };
  auto w = open();
  auto editor = context::parse_url(rete::EDITOR_URL()).value();
  std::string same_origin = editor.origin() + "/editor/other?x=1";
  // The port is written out here, although it is the one the editor address uses anyway; it must
  // count as the same origin. One port higher must not.
  std::string with_port = editor.scheme + "://" + editor.host + ":" + std::to_string(editor.port) + "/x";
  std::string other_port = editor.scheme + "://" + editor.host + ":" + std::to_string(editor.port + 1) + "/editor";
  // A recheck needs three things: a page on the editor's origin, no stored offline copy, and no
  // recent probe. A probe 9 s old still holds it back and one of 11 s does not. The path on the
  // origin is of no importance.
  struct Case {
    std::string url;
    std::optional<std::chrono::seconds> probe_age;
    bool offline;
    bool recheck;
  };
  const std::vector<Case> cases = {
      {rete::EDITOR_URL(), std::nullopt, false, true},
      {same_origin, std::chrono::seconds(9), false, false},
      {same_origin, std::chrono::seconds(11), false, true},
      {with_port, std::nullopt, false, true},
      {other_port, std::nullopt, false, false},
      {rete::EDITOR_URL(), std::nullopt, true, false},
      {"zanfo://localhost/avvio", std::nullopt, false, false},
      {"https://elsewhere.example/editor", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(rete::LAST_PROBE.mu);
      // No age in the case means that no probe was ever made, which never holds a recheck back.
      rete::LAST_PROBE.at = c.probe_age ? std::optional(clock.now - *c.probe_age) : std::nullopt;
    }
    offline_copy = c.offline;
    std::size_t before = count();
    app.raise_page_load(w->label(), c.url, platform::PageLoadPhase::Started);
    // An expected recheck may arrive later, so the test pumps for up to 5 s. Where none is
    // expected the count is compared at once.
    if (c.recheck)
      EXPECT_TRUE(app.pump_until([&] { return count() == before + 1; }, std::chrono::seconds(5))) << c.url;
    else
      EXPECT_EQ(count(), before) << c.url;
  }
  std::lock_guard l(rete::LAST_PROBE.mu);
  // The time of the last probe is shared by the process and would hold back rechecks in later
  // tests.
  rete::LAST_PROBE.at.reset();
}

TEST_F(Shell, APageStartFailsTheWindowsLiveCallsAndResetsItsMenuState) {
  install_page_load_handler(app);
  auto a = open();
  auto b = open();
  auto host = app.state<mcp::live::Host>();
  std::vector<std::string> outcomes;
  auto pending = [&](std::uint64_t id, const std::string& label) {
    mcp::live::PendingLiveCall call;
    call.label = label;
    // Each reply adds one text with its call id: the code and message of an EditorError, or "ok"
    // for any other outcome. A call that is never answered adds nothing, which is how call 3 is
    // checked.
    call.reply = [&outcomes, id](mcp::live::LiveOutcome o) {
      auto* e = std::get_if<mcp::EditorError>(&o);
      outcomes.push_back(std::to_string(id) + (e ? " " + e->code + " " + e->message : " ok"));
    };
    std::lock_guard l(host->pending_mu);
    host->pending.emplace(id, std::move(call));
  };
  pending(1, a->label());
  pending(2, a->label());
  pending(3, b->label());
  {
    std::lock_guard l(host->ready_mu);
    host->ready[a->label()] = {};
    host->ready[b->label()] = {};
  }
  {
    auto m = app.state<Menus>();
    std::lock_guard l(m->mu);
    auto& e = m->windows[a->label()];
    // Everything is set to a value other than its reset value, so that each field shows whether
    // the page start cleared it.
    e.is_dirty = e.has_doc = e.can_undo = e.text_focus = true;
    e.left = PaneMark::On;
    e.sign_in = SignIn::SignedIn;
  }
  std::vector<std::string> applied;
  app.state<Hooks>()->apply_menu_state = [&](const std::string& label, MenuEntry&) -> std::expected<void, std::string> {
    applied.push_back(label);
    return {};
  };

  app.raise_page_load(a->label(), "zanfo://localhost/avvio", platform::PageLoadPhase::Started);
  // Sorted because the order in which the two calls are answered is not part of what is tested.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1 UNAVAILABLE The Zanfo window reloaded during the operation.",
                                                "2 UNAVAILABLE The Zanfo window reloaded during the operation."}));
  {
    std::lock_guard l(host->ready_mu);
    EXPECT_FALSE(host->ready.contains(a->label()));
    EXPECT_TRUE(host->ready.contains(b->label()));
  }
  {
    std::lock_guard l(host->pending_mu);
    EXPECT_EQ(host->pending.size(), 3u);  // the entries stay for the live channel
  }
  // Returns a copy made under the lock. at throws when the window has no entry, which the last
  // check of this test makes use of; operator[] would add one and hide the gap.
  auto entry = [&](const std::string& label) {
    auto m = app.state<Menus>();
    std::lock_guard l(m->mu);
    return m->windows.at(label);
  };
  MenuEntry e = entry(a->label());
  EXPECT_FALSE(e.is_dirty || e.has_doc || e.can_undo || e.text_focus);
  EXPECT_EQ(e.left, PaneMark::Unknown);
  // The start page cannot be signed in, so the state is known to be signed out, unlike an editor
  // page further down.
  EXPECT_EQ(e.sign_in, SignIn::SignedOut);
  // One menu update, for the window that loaded; b is left alone.
  EXPECT_EQ(applied, std::vector<std::string>{a->label()});

  // A second start sends nothing more; an editor path makes sign-in unknown.
  app.raise_page_load(a->label(), "https://elsewhere.example/editor-beta", platform::PageLoadPhase::Started);
  // Calls 1 and 2 are still in pending, yet a second start does not answer them again.
  EXPECT_EQ(outcomes.size(), 2u);
  // The path decides and not the host: /editor-beta begins like the editor's path and makes the
  // state unknown, while /edit is too short for that and gives signed out.
  EXPECT_EQ(entry(a->label()).sign_in, SignIn::Unknown);
  app.raise_page_load(a->label(), "https://elsewhere.example/edit", platform::PageLoadPhase::Started);
  EXPECT_EQ(entry(a->label()).sign_in, SignIn::SignedOut);
  // A window without an entry has one after its first start.
  auto c = open();
  app.raise_page_load(c->label(), "zanfo://localhost/avvio", platform::PageLoadPhase::Started);
  EXPECT_NO_THROW(entry(c->label()));
}

TEST_F(Shell, AFinishedLoadEvaluatesBothScriptsAgain) {
  install_page_load_handler(app);
  auto w = open();
  for (const char* url : {"zanfo://localhost/non-raggiungibile", "about:blank", "https://x.example/editor"}) {
    // Without this the scripts of the previous address would stay in the record and the exact
    // comparison would fail.
    w->clear_evaluated();
    app.raise_page_load(w->label(), url, platform::PageLoadPhase::Finished);
    // The order matters in this comparison: the init script first, then the live host script. The
    // address does not, as about:blank and a foreign page get both.
    EXPECT_EQ(w->evaluated(), (std::vector<std::string>{std::string(editor_init_script()), std::string(live_host_script())}))
        << url;
  }
  // Other windows are not the editor's.
  platform::WindowOptions about;
  about.label = "about";
  auto aux = app.create_window(about);
  app.raise_page_load("about", "zanfo://localhost/informazioni", platform::PageLoadPhase::Finished);
  EXPECT_TRUE(app.window("about")->evaluated().empty());
}

TEST_F(Shell, AnEditorWindowWhosePageProcessEndedLoadsItAgain) {
  auto w = open();
  // A window that is not an editor gets the same event, to show that its page is left as it is.
  auto other = app.create_window({.label = "anteprima"});
  ASSERT_TRUE(other);
  for (const std::string& label : {w->label(), std::string("anteprima")}) {
    WindowEvent ev{.kind = WindowEventKind::WebProcessEnded, .label = label};
    app.raise_window_event(ev);
  }
  EXPECT_EQ(w->reloads(), 1);
  EXPECT_EQ(app.window("anteprima")->reloads(), 0);
}

// Reloads are counted over the last minute. Three are allowed; a further end of the process leads
// to the failure page instead, which stops a page that crashes on loading from going round for
// ever. Older reloads drop out of the count one by one.
TEST_F(Shell, APageWhoseProcessKeepsEndingIsReloadedThreeTimesAMinuteThenShowsTheFailure) {
  FakeClock clock;
  auto w = open();
  auto end = [&](platform::WebProcessEnd why = platform::WebProcessEnd::Crashed) {
    WindowEvent ev{.kind = WindowEventKind::WebProcessEnded, .label = w->label()};
    ev.ended = why;
    app.raise_window_event(ev);
  };
  // Opening the window may already have navigated it, so later counts are compared with this
  // number.
  auto navigations = w->navigations().size();
  for (int i = 0; i < 3; ++i) {
    end();
    // The three reloads happen at 0, 10 and 20 s, and the clock then stands at 30 s.
    clock.now += std::chrono::seconds(10);
  }
  EXPECT_EQ(w->reloads(), 3);
  end();
  EXPECT_EQ(w->reloads(), 3);
  ASSERT_EQ(w->navigations().size(), navigations + 1);
  // The reason travels in the address, percent-encoded because the sentence holds blanks and
  // accents.
  EXPECT_EQ(w->navigations().back(),
            "zanfo://localhost/non-raggiungibile?errore=" +
                util::percent_encode(web_process_failure_text(platform::WebProcessEnd::Crashed, i18n::current_language())));

  // The first reload is a minute old: one more is allowed.
  clock.now += std::chrono::seconds(31);
  end(platform::WebProcessEnd::MemoryLimit);
  // At 61 s the reload at 0 s no longer counts, which leaves two and allows one more.
  EXPECT_EQ(w->reloads(), 4);
  // The reloads at 10, 20 and 61 s fill the minute again, so this end shows the failure page, now
  // with the memory limit as its reason.
  end(platform::WebProcessEnd::MemoryLimit);
  EXPECT_EQ(w->navigations().back(),
            "zanfo://localhost/non-raggiungibile?errore=" +
                util::percent_encode(
                    web_process_failure_text(platform::WebProcessEnd::MemoryLimit, i18n::current_language())));

  // Each language names the failure in its words.
  const std::vector<std::pair<i18n::UiLanguage, std::string>> texts = {
      {i18n::EN, "The editor page stopped several times (crash)."},
      {i18n::IT, "La pagina dell'editor si è interrotta più volte (arresto anomalo)."},
      {i18n::FR, "La page de l’éditeur s’est arrêtée plusieurs fois (plantage)."},
      {i18n::DE, "Die Editorseite wurde mehrmals beendet (Absturz)."},
      {i18n::ES, "La página del editor se detuvo varias veces (fallo)."},
  };
  for (const auto& [lang, text] : texts)
    EXPECT_EQ(web_process_failure_text(platform::WebProcessEnd::Crashed, lang), text);
  EXPECT_EQ(web_process_failure_text(platform::WebProcessEnd::Other, i18n::EN),
            "The editor page stopped several times (process ended).");
}
