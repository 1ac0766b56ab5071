// Editor links, the launch arguments of the first and of later launches.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/states.h"
#include "context/url.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/hooks.h"
#include "lib/launch_args.h"
#include "lib/page_commands.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "menu/states.h"
#include "platform/headless/headless.h"
#include "platform/opener.h"
#include "rete/editor_address.h"
#include "support/test_env.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {
// Changes ASCII letters only and ignores the locale, which is enough for a host name.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

TEST(Links, TheLinkTable) {
  // The production host is the build's, the development host the one set here.
  test::ScopedEnv dev("ZANFO_EDITOR_DEV_ORIGIN", "https://dev.example.test");
  // Taking the host from the build's own origin keeps the table valid whichever production address
  // is compiled in.
  const std::string prod = context::parse_web_url(rete::production_editor_origin())->host.value();
  struct Case {
    std::string text;
    // Empty means the text is not an editor link at all, which is different from a link that falls
    // back to Prod.
    std::optional<LinkEnv> env;
  };
  // For the custom scheme the env value in the query chooses the environment, and only an exact
  // "dev" gives Dev. For https the host decides, so env=dev on the production host stays Prod. The
  // scheme is matched in any case, but the editor name and the path are case-sensitive. User names
  // or passwords and ports other than the default refuse the link. Dot segments and backslashes
  // are resolved before the path is compared.
  const std::vector<Case> cases = {
      {"zanfo-pdf://editor", LinkEnv::Prod},
      {"zanfo-pdf:editor", LinkEnv::Prod},
      {"zanfo-pdf:/editor/", LinkEnv::Prod},
      {"zanfo-pdf:///editor", LinkEnv::Prod},
      {"zanfo-pdf://editor/?env=dev", LinkEnv::Dev},
      {"zanfo-pdf://editor?x=1&env=dev", LinkEnv::Dev},
      {"zanfo-pdf://editor?env=%64ev", LinkEnv::Dev},  // percent escapes decoded
      {"zanfo-pdf://editor?env=dev+", LinkEnv::Prod},  // '+' is a space
      {"zanfo-pdf://editor?env=DEV", LinkEnv::Prod},
      {"ZANFO-PDF://editor", LinkEnv::Prod},
      {"zanfo-pdf://Editor", std::nullopt},
      {"zanfo-pdf://editor/open", std::nullopt},
      {"zanfo-pdf://user@editor", std::nullopt},
      {"zanfo-pdf://:secret@editor", std::nullopt},
      {"https://" + prod + "/editor?env=dev", LinkEnv::Prod},
      {"https://" + prod + "/editor/", LinkEnv::Prod},
      {"https://" + prod + ":443/editor", LinkEnv::Prod},
      {"HTTPS://" + upper(prod) + "/editor", LinkEnv::Prod},
      {"https://" + prod + "/a/../editor", LinkEnv::Prod},
      {"https://" + prod + "\\editor", LinkEnv::Prod},
      {"https://dev.example.test/editor", LinkEnv::Dev},
      {"https://" + prod + ":8443/editor", std::nullopt},
      {"https://user@" + prod + "/editor", std::nullopt},
      {"https://:pw@" + prod + "/editor", std::nullopt},
      {"https://" + prod + "/Editor", std::nullopt},
      {"https://" + prod + "/editor/x", std::nullopt},
      {"https://" + prod + "/%65ditor", std::nullopt},  // a path is not decoded
      {"http://" + prod + "/editor", std::nullopt},
      {"https://other.example/editor", std::nullopt},
      {"https://ex\xC3\xA4mple/editor", std::nullopt},
      {"/tmp/a.pdf", std::nullopt},
      {"mailto:x@example.test", std::nullopt},
      {"", std::nullopt},
      {" \t\xE2\x80\x83zanfo-pdf://editor\n ", LinkEnv::Prod},  // Unicode white space around it
  };
  for (const auto& c : cases) EXPECT_EQ(classify_deep_link(c.text), c.env) << c.text;

  std::string padded = "zanfo-pdf://editor?" + std::string(2048 - 19, 'a');
  ASSERT_EQ(padded.size(), 2048u);
  EXPECT_EQ(classify_deep_link(padded), LinkEnv::Prod);
  EXPECT_EQ(classify_deep_link(padded + "a"), std::nullopt);
  // Here the text is 2052 characters long and still accepted: surrounding white space is removed
  // before the length is measured.
  EXPECT_EQ(classify_deep_link("  " + padded + "  "), LinkEnv::Prod);
}

TEST(Links, TheUrlReaderFollowsTheStandardWhereLinksMeetIt) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    // Stays empty when the URL names its scheme's default port, so https with :443 compares equal
    // to https without a port.
    std::optional<std::uint16_t> port;
    const char* path;
    // True when no slash follows the scheme of a non-web URL; the path is then one plain text
    // without segments.
    bool opaque;
    std::optional<std::string> query;
  };
  // In the first row %41 decodes to A and the host is lowercased to example.test, while
  // /a/./b/../c shrinks to /a/c and the fragment is dropped. A custom scheme keeps the case of its
  // host, as in Editor. The encoded %2e%2E counts as "..", so it removes "/a b". A tab inside the
  // text disappears, which turns ed, tab, itor into editor.
  const Case cases[] = {
      {"HTTPS://Ex%41mple.TEST:443/a/./b/../c?q=1#f", "https", "example.test", std::nullopt, "/a/c", false, "q=1"},
      {"https:example.test", "https", "example.test", std::nullopt, "/", false, std::nullopt},
      {"http://h:8080", "http", "h", 8080, "/", false, std::nullopt},
      {"https://h/a b/%2e%2E/c\"", "https", "h", std::nullopt, "/c%22", false, std::nullopt},
      {"https://h/x/..", "https", "h", std::nullopt, "/", false, std::nullopt},
      {"file:///tmp/my%20file.pdf", "file", "", std::nullopt, "/tmp/my%20file.pdf", false, std::nullopt},
      {"file://localhost/tmp/a.pdf", "file", "", std::nullopt, "/tmp/a.pdf", false, std::nullopt},
      {"file://server/share/a.pdf", "file", "server", std::nullopt, "/share/a.pdf", false, std::nullopt},
      {"mailto:someone@example.test", "mailto", std::nullopt, std::nullopt, "someone@example.test", true,
       std::nullopt},
      {"zanfo-pdf://Editor:7/x", "zanfo-pdf", "Editor", 7, "/x", false, std::nullopt},
      {"  zanfo-pdf:ed\titor  ", "zanfo-pdf", std::nullopt, std::nullopt, "editor", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = context::parse_web_url(c.text);
    // Stops the test on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->opaque_path, c.opaque) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
  }
  // Each text breaks one rule: for example 99999 exceeds the largest port 65535, a scheme may not
  // start with a digit, %20 decodes to a space that a host may not contain, and "u@" leaves the
  // host empty.
  for (const char* bad : {"", "no scheme", "1http://h/", "https://", "https://h:99999/", "https://h:8x/",
                          "https://a%20b/", "https://u@/", "zanfo-pdf://a b/", "https://[zz]/"})
    EXPECT_FALSE(context::parse_web_url(bad)) << bad;
}

namespace {

// A desktop application as set-up leaves it, driven by the test.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is shared by the whole process, so a value left by an earlier test would carry over
    // into this one.
    QUITTING.store(false);
    manage_desktop_states(app);
    auto hooks = app.state<Hooks>();
    // Replaces the about window with a recorder. Each call adds one entry, with "|parent" appended
    // when a parent label was passed, so tests count calls without a real window.
    hooks->open_about_window = [this](platform::Application&, std::optional<std::string>, const EditorVersionInfo& v,
                                      std::optional<std::string> parent) -> std::expected<void, std::string> {
      about_opened.push_back(v.version.value_or("") + (parent ? "|parent" : ""));
      return {};
    };
    // The opener hook is global and this one captures the fixture, so the earlier hook is kept and
    // has to be put back before the fixture goes away.
    opener_before = platform::set_opener_hook([this](const std::string& t) -> std::expected<void, platform::OpenError> {
      opened_urls.push_back(t);
      return {};
    });
    pdf = write(dir.path() / "a.pdf", "%PDF-1.7\n");
    pdf2 = write(dir.path() / "b.pdf", "%PDF-1.7\n");
    // An existing file that is no PDF, for checking that it is passed over for its type and not
    // because it is missing.
    text = write(dir.path() / "notes.txt", "hello");
  }
  void TearDown() override {
    platform::set_opener_hook(opener_before);
    // A drain hop still on its way must not outlive the application.
    EXPECT_TRUE(app.pump_until([] { return !LAUNCH_ARGS.worker_active.load(); }, test::HANG));
  }

  // The temporary stream closes at the end of its statement, so the content is in the file before
  // the path is returned.
  static std::string write(const fs::path& p, const std::string& body) {
    std::ofstream(p) << body;
    return p.string();
  }
  // Lists one entry per editor window in the order of editor_windows, with "-" for a window that
  // has no document, so a single comparison checks both count and order.
  std::vector<std::string> open_paths() {
    std::vector<std::string> out;
    auto docs = app.state<Documents>();
    for (const auto& e : editor_windows(app)) out.push_back(window_doc(*docs, e.label).open_path.value_or("-"));
    return out;
  }
  // Plays the part of a page that has finished loading: the current path becomes the requested one
  // and the menu state says there is a document. The two mutexes are taken one after the other and
  // never held together.
  void report_document(const std::string& label) {
    auto docs = app.state<Documents>();
    {
      std::lock_guard l(docs->mu);
      auto& d = docs->windows[label];
      d.current_path = d.open_path;
    }
    auto menus = app.state<Menus>();
    std::lock_guard l(menus->mu);
    menus->windows[label].has_doc = true;
  }
  bool print_pending(const std::string& label) { return window_doc(*app.state<Documents>(), label).print_on_load; }
  // Counts the evaluated scripts equal to the print command. Zero together with print_pending true
  // means the print is still waiting for the document.
  std::size_t prints(const std::string& label) {
    std::size_t n = 0;
    for (const auto& s : app.window(label)->evaluated()) n += s == page_command_script("file.print");
    return n;
  }

  // Members are destroyed in reverse order, so app goes before the temporary folders declared
  // above it.
  test::TempHome home;
  test::TempDir dir;
  platform::HeadlessApplication app;
  std::vector<std::string> about_opened, opened_urls;
  platform::OpenerHook opener_before;
  std::string pdf, pdf2, text;
};

}  // namespace

TEST_F(Launch, TheFirstArgumentHandlingThatAppliesWins) {
  // "-x.pdf" exists in the working folder and is still an option.
  write(dir.path() / "-x.pdf", "%PDF-1.7");
  // The working folder belongs to the process. It is changed so that "-x.pdf" would resolve to a
  // real file, and is put back at the end.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::size_t windows;
    std::vector<std::string> open_paths;
    std::size_t about;
    std::size_t urls;
  };
  // The rows follow the precedence. About and online open no editor window even with a PDF
  // present, a link opens a blank window and ignores the PDF, and documents come next. In the
  // fourth row the missing file, the text file and the option drop out, leaving pdf2 and pdf in
  // the order given. With nothing left, even with no program name at all, one blank window opens.
  const std::vector<Case> cases = {
      {{"zanfo-pdf", pdf, "--ABOUT"}, 0, {}, 1, 0},
      {{"zanfo-pdf", "--online", pdf}, 0, {}, 0, 1},
      {{"zanfo-pdf", "zanfo-pdf://editor", pdf}, 1, {"-"}, 0, 0},
      {{"zanfo-pdf", (dir.path() / "missing.pdf").string(), text, "-x.pdf", pdf2, pdf}, 2, {pdf2, pdf}, 0, 0},
      {{"zanfo-pdf"}, 1, {"-"}, 0, 0},
      {{"zanfo-pdf", "--background"}, 1, {"-"}, 0, 0},
      {{}, 1, {"-"}, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new application per row keeps windows of earlier rows out of the count. The recording
    // vectors belong to the fixture and are shared, so they are cleared as well.
    platform::HeadlessApplication fresh;
    manage_desktop_states(fresh);
    fresh.state<Hooks>()->open_about_window = app.state<Hooks>()->open_about_window;
    about_opened.clear();
    opened_urls.clear();
    const auto& c = cases[i];
    ASSERT_TRUE(handle_launch_args(fresh, c.args)) << i;
    auto list = editor_windows(fresh);
    EXPECT_EQ(list.size(), c.windows) << i;
    std::vector<std::string> paths;
    for (const auto& e : list) paths.push_back(window_doc(*fresh.state<Documents>(), e.label).open_path.value_or("-"));
    EXPECT_EQ(paths, c.open_paths) << i;
    EXPECT_EQ(about_opened.size(), c.about) << i;
    EXPECT_EQ(opened_urls.size(), c.urls) << i;
  }
  fs::current_path(cwd);
}

TEST_F(Launch, ALinkBringsTheLastFocusedWindowForward) {
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf"}));
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", pdf}));
  auto list = editor_windows(app);
  ASSERT_EQ(list.size(), 2u);
  app.window(list[0].label)->set_minimized(true);
  {
    // Sets the focus record by hand to the older window. Otherwise the test could not tell the
    // last focused window from the newest one.
    auto p = app.state<WindowPlacements>();
    std::lock_guard l(p->last_focused_mu);
    p->last_focused = list[0].label;
  }
  testing::internal::CaptureStderr();
  // The link wins over pdf2, which is not opened: the count stays at two. The Dev link is only
  // logged as a mismatch and still brings the window forward.
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", "zanfo-pdf://editor?env=dev", pdf2}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zanfo-desktop] link Dev in una build per l'altro ambiente: apro l'editor della build\n");
  EXPECT_EQ(editor_windows(app).size(), 2u);
  EXPECT_FALSE(app.window(list[0].label)->is_minimized());
  EXPECT_TRUE(app.window(list[0].label)->is_focused());
}

TEST_F(Launch, PrintWaitsForTheDocumentOrGoesAtOnce) {
  // The flag is accepted in any letter case and before the document as well as after it.
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", "--Print", pdf}));
  std::string label = editor_windows(app).at(0).label;
  EXPECT_TRUE(print_pending(label));
  EXPECT_EQ(prints(label), 0u);

  // Shown and loaded already: that window is focused and prints at once.
  report_document(label);
  {
    // Clears the pending print as if the first load had used it up, so that the next launch is the
    // sole source of the print counted below.
    std::lock_guard l(app.state<Documents>()->mu);
    app.state<Documents>()->windows[label].print_on_load = false;
  }
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", pdf, "--print"}));
  EXPECT_EQ(editor_windows(app).size(), 1u);
  EXPECT_EQ(prints(label), 1u);
  EXPECT_FALSE(print_pending(label));

  // Without a document the flag asks nothing.
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", "--print"}));
  // back() is the window just made, because new windows are listed last.
  std::string blank = editor_windows(app).back().label;
  EXPECT_FALSE(print_pending(blank));
}

TEST_F(Launch, EveryDocumentOfALaunchOpensInAWindowOfItsOwnInOrder) {
  std::string c = write(dir.path() / "c.pdf", "%PDF-1.7\n");
  // The text file is skipped without leaving a gap, and the print flag applies to each document of
  // the launch, not just the first.
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", "--print", pdf, text, pdf2}));
  EXPECT_EQ(open_paths(), (std::vector<std::string>{pdf, pdf2}));
  for (const auto& e : editor_windows(app)) EXPECT_TRUE(print_pending(e.label)) << e.label;

  // A later launch with one document already open: that window comes to the
  // front and the new one opens after the others.
  std::string first = editor_windows(app).at(0).label;
  app.window(first)->set_minimized(true);
  // The names are relative and resolve against the folder passed with the launch. c.pdf is new and
  // a.pdf is already open, so the window of a.pdf must end up focused although a new one is
  // created in the same launch.
  on_second_instance(app, {"zanfo-pdf", "c.pdf", "a.pdf"}, dir.path().string());
  // Waits for the worker too: the third window can exist while the hop that delivered the launch
  // is still finishing.
  ASSERT_TRUE(app.pump_until([&] { return editor_windows(app).size() == 3 && !LAUNCH_ARGS.worker_active.load(); },
                             test::HANG));
  EXPECT_EQ(open_paths(), (std::vector<std::string>{pdf, pdf2, c}));
  EXPECT_FALSE(app.window(first)->is_minimized());
  EXPECT_TRUE(app.window(first)->is_focused());
}

TEST_F(Launch, AWindowThatCannotBeMadeIsTheError) {
  app.fail_window_creation("no display");
  // The creation error comes back unchanged to the caller.
  auto r = handle_launch_args(app, {"zanfo-pdf", pdf, pdf2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no display");
  // show_editor_window logs it instead.
  testing::internal::CaptureStderr();
  // This call gives the test no result to inspect, so the log line is the only trace of the
  // failure.
  show_editor_window(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zanfo-desktop] voce di menu area di notifica: no display\n");
}

TEST_F(Launch, LaterLaunchesTakeTheirOwnFolderAndComeOnePerTurnInOrder) {
  // The program name, absolute paths, options and links pass through untouched. Relative names are
  // joined to the folder as plain text, so "../x.pdf" keeps its dots.
  EXPECT_EQ(resolve_launch_paths({"/opt/zanfo-pdf", "doc.pdf", "../x.pdf", "/abs.pdf", "--print", "zanfo-pdf:editor"},
                                 "/home/u/work"),
            (std::vector<std::string>{"/opt/zanfo-pdf", "/home/u/work/doc.pdf", "/home/u/work/../x.pdf", "/abs.pdf",
                                      "--print", "zanfo-pdf:editor"}));
  // Without a known folder a relative name is left as it is.
  EXPECT_EQ(resolve_launch_paths({"zanfo-pdf", "doc.pdf"}, ""), (std::vector<std::string>{"zanfo-pdf", "doc.pdf"}));

  std::string c = write(dir.path() / "c.pdf", "%PDF-1.4");
  // All three launches are queued before the loop turns once, so a drain that took the whole queue
  // in one go would show up in the counts.
  on_second_instance(app, {"zanfo-pdf", "a.pdf"}, dir.path().string());
  on_second_instance(app, {"zanfo-pdf", "b.pdf"}, dir.path().string());
  on_second_instance(app, {"zanfo-pdf", "c.pdf"}, dir.path().string());
  // Each hop goes through a worker thread and one main-loop turn; the loop is
  // turned one task at a time, as pump() also runs what is queued meanwhile.
  auto windows = [&] { return editor_windows(app).size(); };
  // Holds the window count after each turn, starting from zero, so neighbouring entries show what
  // a single turn added.
  std::vector<std::size_t> counts{0};
  auto turn_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      // No task within the time limit ends the wait with false, which fails the assertion instead
      // of hanging the test.
      if (!app.run_one(test::HANG)) return false;
      counts.push_back(windows());
    }
    return true;
  };
  ASSERT_TRUE(turn_until([&] { return windows() >= 1; }));
  // Exactly one document is open at this point although three launches were queued.
  EXPECT_EQ(open_paths(), (std::vector<std::string>{pdf}));
  ASSERT_TRUE(turn_until([&] { return windows() >= 2; }));
  // A fourth arrives while the third waits.
  std::string d = write(dir.path() / "d.pdf", "%PDF-1.4");
  // Arrives while the drain is under way, so it has to join the queue behind c.pdf and still be
  // picked up.
  on_second_instance(app, {"zanfo-pdf", "d.pdf"}, dir.path().string());
  ASSERT_TRUE(turn_until([&] { return windows() >= 4 && !LAUNCH_ARGS.worker_active.load(); }));
  EXPECT_EQ(open_paths(), (std::vector<std::string>{pdf, pdf2, c, d}));
  // The counts are unsigned, so a window that vanished between turns would wrap to a huge
  // difference and fail here too.
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i] - counts[i - 1], 1u) << "turn " << i;
  // The queue is guarded by this mutex, so the test takes it even for a look.
  std::lock_guard l(LAUNCH_ARGS.mu);
  EXPECT_TRUE(LAUNCH_ARGS.queue.empty());
}

TEST_F(Launch, ALaterLaunchThatFailsIsLoggedAndTheNextStillComes) {
  app.fail_window_creation("no display");
  testing::internal::CaptureStderr();
  on_second_instance(app, {"zanfo-pdf"}, "/");
  // The worker has to become idle after the failure; were it left marked active, later launches
  // would have nothing to start them.
  ASSERT_TRUE(app.pump_until([&] { return !LAUNCH_ARGS.worker_active.load(); }, test::HANG));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zanfo-desktop] voce di menu nuova finestra: no display\n");
  // Passing no text lifts the simulated failure, so the second launch can create its window.
  app.fail_window_creation(std::nullopt);
  on_second_instance(app, {"zanfo-pdf"}, "/");
  ASSERT_TRUE(app.pump_until([&] { return editor_windows(app).size() == 1; }, test::HANG));
}
