/*
 * Checks the small settings files from raw text to saved file, and then the folder that holds
 * them. The parse tables show one common rule: a problem in a known member refuses the whole text
 * and gives the defaults, so good neighbours are lost with it. The file tests work under a
 * temporary home, where a path function names the file, a save writes it and a load reads it back.
 * Saving panel settings passes through the marks in Menus, the apply_menu_state hook and the
 * rememberLayout switch before the file is touched. The folder tests change real permissions and
 * links, and expect an unfit folder to be replaced for the whole run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "lib/hooks.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "menu/states.h"
#include "platform/headless/headless.h"
#include "platform/system.h"
#include "support/files.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using platform::HeadlessApplication;

using test::slurp;
using test::put;

namespace {

// Arrays nested 1000 deep: balanced brackets, yet a text holding them is refused. The tables place
// it in an unknown member, whose value is otherwise skipped, so depth alone causes the refusal.
const std::string DEEP = std::string(1000, '[') + std::string(1000, ']');

}  // namespace

TEST(ShellPrefs, ParseTable) {
  // Both switches are on by default. Many refused texts carry checkUpdates false, so getting this
  // value back shows that nothing was taken from them.
  const ShellPrefs on{true, true};
  struct Case {
    std::string text;
    ShellPrefs expected;
  } cases[] = {
      {"", on},
      {"null", on},
      {"{}", on},
      {"[]", on},
      {R"({"checkUpdates": false})", {false, true}},
      {R"({"checkUpdates": false, "rememberLayout": "no"})", on},
      {R"({"checkUpdates": false, "checkUpdates": false})", on},
      {R"({"CheckUpdates": false})", on},
      {R"({"checkUpdates": false, "x": {"a": [[1], {"b": null}]}, "x": 2})", {false, true}},
      {R"({"check\u0055pdates": false})", {false, true}},
      {R"({"rememberLayout": null})", on},
      {R"([false])", {false, true}},
      {R"([false, false])", {false, false}},
      {R"([false, false, true])", on},
      {R"([0])", on},
      {"\xEF\xBB\xBF{\"checkUpdates\": false}", on},
      {R"({"checkUpdates": false} {})", on},
      {"{\"checkUpdates\": false, \"x\": \"\xFF\"}", on},
      {"{\"checkUpdates\": false, \"x\": " + DEEP + "}", on},
      {R"({"checkUpdates": false, "x": 123456789012345678901234567890})", {false, true}},
      // Unknown members with values no reader can use are skipped; known ones refuse the file.
      {R"({"checkUpdates": false, "x": 1e999999})", {false, true}},
      {R"({"checkUpdates": false, "x": -1e999, "y": "\ud800", "z": {"\udc00": [1e999]}})", {false, true}},
      {R"({"checkUpdates": 1e999})", on},
      {R"({"checkUpdates": false, "rememberLayout": "\ud800"})", on},
      {"\"x\"", on},
  };
  for (const auto& c : cases) {
    auto p = parse_shell_prefs_text(c.text);
    // The cut to 100 characters keeps the 2000 brackets of DEEP out of a failure message.
    EXPECT_EQ(p, c.expected) << c.text.substr(0, 100) << " -> " << p.checkUpdates << p.rememberLayout;
  }
}

TEST(ShellPrefs, FileReadingAndWriting) {
  test::TempHome home;
  HeadlessApplication app;
  auto path = shell_prefs_path(app);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.data_dir() / "impostazioni.json");
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{true, true}));  // no file, no folder

  ASSERT_TRUE(save_shell_prefs(*path, true, false));  // creates the folder
  // The comparison covers each byte: two spaces of indentation, members in this order and no line
  // break at the end.
  EXPECT_EQ(slurp(*path), "{\n  \"checkUpdates\": true,\n  \"rememberLayout\": false\n}");
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{true, false}));

  // A file that is not UTF-8 gives the defaults.
  put(*path, "{\"checkUpdates\": false}\xFF");
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{true, true}));
  // Over 1 MiB a settings file is damaged, valid JSON or not: never read whole.
  std::string padded = "{\"checkUpdates\": false" + std::string(2 << 20, ' ') + "}";
  // 2 << 20 is 2,097,152 spaces, twice the limit. The text stays valid JSON, so only its size can
  // be the cause of the defaults.
  put(*path, padded);
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{true, true}));
  // The same shape with 1000 spaces is read, which shows that the padding itself does no harm.
  put(*path, "{\"checkUpdates\": false" + std::string(1000, ' ') + "}");
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{false, true}));
  // Unreadable: a folder where the file should be.
  fs::remove(*path);
  fs::create_directories(*path);
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{true, true}));
}

TEST(ShellPrefs, WriteErrors) {
  test::TempDir dir;
  // A regular file where the folder should be: the bare system error text.
  put(dir.path() / "blocked", "x");
  // The folder has to exist before the file can be written, and "blocked" cannot become one. This
  // earlier step reports the error without the prefix that the write errors below carry.
  auto r = save_shell_prefs(dir.path() / "blocked" / "impostazioni.json", true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // A folder where the file should be: the write fails with the word.
  fs::create_directories(dir.path() / "d" / "impostazioni.json");
  r = save_shell_prefs(dir.path() / "d" / "impostazioni.json", true, true);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(r.error().rfind("scrittura impostazioni: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
  // Permission bits do not stop the superuser, who would write into the folder without an error.
  if (::geteuid() != 0) {
    fs::create_directories(dir.path() / "ro");
    // Read and execute let the folder be entered and listed; without write no file can be made in
    // it.
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    r = save_shell_prefs(dir.path() / "ro" / "impostazioni.json", true, true);
    // The permissions come back before the assertion, because a failed ASSERT leaves the test at
    // once and the temporary folder could then not be emptied.
    fs::permissions(dir.path() / "ro", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "scrittura impostazioni: Permission denied (os error 13)");
  }
  // A failed write leaves the previous file in place.
  ASSERT_TRUE(save_shell_prefs(dir.path() / "ok.json", false, false));
  EXPECT_TRUE(fs::exists(dir.path() / "ok.json"));
}

// A zoom word may stand alone or as the one key of an object whose value is null: {"fitWidth":
// null} equals "fitWidth", but with 1 in place of null it is refused. The same values may come as
// an array by position, so ["fitWidth", ["percent", 90]] sets both members.
TEST(ViewPrefs, ParseTable) {
  using M = Zoom::Mode;
  // The defaults are to reopen at the last zoom, with fit to page as that zoom. Refused texts
  // often say fitPage for openZoom, so that a half-read file would differ from this value.
  const ViewPrefs def{};
  // Modes other than percent carry 0 as their number, which the default argument supplies.
  auto v = [](OpenZoom o, M m, std::uint32_t p = 0) { return ViewPrefs{o, Zoom{m, p}}; };
  // The percentage must be a whole number of 32 unsigned bits: 0 and 4294967295 pass; 4294967296,
  // -5 and 150.0 do not. It counts only for the percent mode. With fitWidth a number, or even two
  // entries of the wrong type, is skipped, but as an array ["fitPage", 1] is one element too long.
  // The members may come in either order, so the number can precede the mode that gives it
  // meaning.
  struct Case {
    std::string text;
    ViewPrefs expected;
  } cases[] = {
      {"", def},
      {"{}", def},
      {"[]", def},
      {R"({"openZoom": "fitWidth"})", v(OpenZoom::FitWidth, M::FitPage)},
      {R"({"lastZoom": {"mode": "percent", "percent": 150}})", v(OpenZoom::Last, M::Percent, 150)},
      {R"({"openZoom": "FitWidth"})", def},
      {R"({"openZoom": null})", def},
      {R"({"openZoom": {"fitWidth": null}})", v(OpenZoom::FitWidth, M::FitPage)},
      {R"({"openZoom": {"fitWidth": 1}})", def},
      {R"({"openZoom": {"fitWidth": null, "last": null}})", def},
      {R"({"openZoom": {"zoom": null}})", def},
      {R"({"openZoom": ["last"]})", def},
      {R"({"openZoom": "last", "openZoom": "last"})", def},
      {R"({"openZoom": "fitWidth", "x": 1e999, "y": "\ud800"})", v(OpenZoom::FitWidth, M::FitPage)},
      {R"({"openZoom": "fitWidth", "lastZoom": {"mode": "percent", "percent": 1e999}})", def},
      {R"({"openZoom": "\ud800"})", def},
      {R"({"openZoom": "fitPage", "lastZoom": {"mode": "percent", "percent": 150.0}})", def},
      {R"({"openZoom": "fitPage", "lastZoom": {"mode": "percent", "percent": -5}})", def},
      {R"({"openZoom": "fitPage", "lastZoom": {"mode": "percent", "percent": 4294967296}})", def},
      {R"({"openZoom": "fitPage", "lastZoom": {"mode": "percent"}})", def},
      {R"({"openZoom": "fitPage", "lastZoom": {"mode": "percent", "percent": 1, "percent": 2}})", def},
      {R"({"lastZoom": {"mode": "percent", "percent": 0}})", v(OpenZoom::Last, M::Percent, 0)},
      {R"({"lastZoom": {"mode": "percent", "percent": 4294967295}})", v(OpenZoom::Last, M::Percent, 4294967295u)},
      {R"({"lastZoom": {"percent": 150, "x": [1], "mode": "percent"}})", v(OpenZoom::Last, M::Percent, 150)},
      {R"({"lastZoom": {"mode": "fitWidth", "percent": 150, "x": null, "percent": "a"}})",
       v(OpenZoom::Last, M::FitWidth)},
      {R"({"lastZoom": {"mode": "fitWidth", "mode": "fitWidth"}})", def},
      {R"({"lastZoom": {"mode": "zoom"}})", def},
      {R"({"lastZoom": {"percent": 10}})", def},
      {R"({"lastZoom": "fitPage"})", def},
      {R"({"lastZoom": ["percent", 120]})", v(OpenZoom::Last, M::Percent, 120)},
      {R"({"lastZoom": ["fitPage"]})", v(OpenZoom::Last, M::FitPage)},
      {R"({"lastZoom": ["fitPage", 1]})", def},
      {R"({"lastZoom": ["percent"]})", def},
      {R"({"lastZoom": ["percent", 1, 2]})", def},
      {R"({"lastZoom": []})", def},
      {R"(["fitWidth", ["percent", 90]])", v(OpenZoom::FitWidth, M::Percent, 90)},
      {R"(["fitWidth"])", v(OpenZoom::FitWidth, M::FitPage)},
      {R"(["fitWidth", ["fitPage"], 3])", def},
      {R"({"openZoom": "fitWidth", "other": {"deep": [true, {"x": 1}]}})", v(OpenZoom::FitWidth, M::FitPage)},
      {"{\"openZoom\": \"fitWidth\", \"x\": " + DEEP + "}", def},
      {"\xEF\xBB\xBF{}", def},
  };
  for (const auto& c : cases) {
    auto p = parse_view_prefs_text(c.text);
    EXPECT_EQ(p, c.expected) << c.text.substr(0, 100);
  }
}

TEST(ViewPrefs, WrittenForm) {
  test::TempDir dir;
  // The folder "a" does not exist yet; the save has to make it.
  auto path = dir.path() / "a" / "vista.json";
  ASSERT_TRUE(save_view_prefs(path, ViewPrefs{OpenZoom::Last, Zoom{Zoom::Mode::Percent, 150}}));
  EXPECT_EQ(slurp(path),
            "{\n  \"openZoom\": \"last\",\n  \"lastZoom\": {\n    \"mode\": \"percent\",\n    \"percent\": 150\n  }\n}");
  EXPECT_EQ(parse_view_prefs(path), (ViewPrefs{OpenZoom::Last, Zoom{Zoom::Mode::Percent, 150}}));
  // The 7 is held by the value but is not written, since the mode is not percent.
  ASSERT_TRUE(save_view_prefs(path, ViewPrefs{OpenZoom::FitWidth, Zoom{Zoom::Mode::FitWidth, 7}}));
  EXPECT_EQ(slurp(path), "{\n  \"openZoom\": \"fitWidth\",\n  \"lastZoom\": {\n    \"mode\": \"fitWidth\"\n  }\n}");
  EXPECT_EQ(zoom_json(Zoom{Zoom::Mode::Percent, 120}), R"({"mode":"percent","percent":120})");
  EXPECT_EQ(zoom_json(Zoom{}), R"({"mode":"fitPage"})");

  // A folder under the file's own name makes the write fail for the superuser as well, so this
  // case needs no check of the user.
  fs::create_directories(dir.path() / "v" / "vista.json");
  auto r = save_view_prefs(dir.path() / "v" / "vista.json", ViewPrefs{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("scrittura vista: ", 0), 0u) << r.error();
}

// null means the same as a missing side: not known. One side of the wrong type refuses both, so
// {"left": 1, "right": false} loses the false as well. The array form needs exactly two elements;
// [true] is refused, unlike the one-element array of the shell settings.
TEST(PanelPrefs, ParseTable) {
  const PanelPrefs none{};
  struct Case {
    std::string text;
    PanelPrefs expected;
  } cases[] = {
      {"", none},
      {"{}", none},
      {R"({"left": true})", {true, std::nullopt}},
      {R"({"left": null, "right": false})", {std::nullopt, false}},
      {R"({"left": 1, "right": false})", none},
      {R"({"left": true, "left": true})", none},
      {R"({"Left": true, "x": [1, 2]})", none},
      {R"({"left": true, "x": 1e999, "y": "\ud800"})", {true, std::nullopt}},
      {R"({"left": 1e999})", none},
      {R"([true, false])", {true, false}},
      {R"([null, true])", {std::nullopt, true}},
      {R"([true])", none},
      {R"([])", none},
      {R"([true, false, true])", none},
      {R"("left")", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_panel_prefs_text(c.text), c.expected) << c.text;
}

// A save sets the marks of the window, calls the menu hook, and writes the file only when both the
// save argument and rememberLayout are on. A side reported as not known is filled from the file.
// The steps build on one another: each checks the file as the previous step left it.
TEST(PanelPrefs, SaveMergesStoresTheMarksAndHonoursTheSwitches) {
  test::TempHome home;
  HeadlessApplication app;
  manage_desktop_states(app);
  auto menus = app.state<Menus>();
  auto path = *panel_prefs_path(app);
  int applied = 0;
  // Counts the calls, so that the test can tell that the menu was updated even when no file was
  // written.
  app.state<Hooks>()->apply_menu_state = [&](const std::string& label, MenuEntry& e) -> std::expected<void, std::string> {
    ++applied;
    EXPECT_EQ(label, "editor-1");
    return {};
  };

  // No file: the reported values, a side not known as null.
  ASSERT_TRUE(save_panel_prefs(app, "editor-1", *menus, true, std::nullopt, true));
  // With no file to fall back on, the unknown side is written as null and not left out.
  EXPECT_EQ(slurp(path), "{\n  \"left\": true,\n  \"right\": null\n}");
  EXPECT_EQ(menus->windows["editor-1"].left, PaneMark::On);
  EXPECT_EQ(menus->windows["editor-1"].right, PaneMark::Unknown);

  // A side not known keeps the saved value.
  put(path, R"({"left": false, "right": true})");
  ASSERT_TRUE(save_panel_prefs(app, "editor-1", *menus, true, std::nullopt, true));
  // The reported true replaces the saved false on the left; the right keeps its saved true.
  EXPECT_EQ(parse_panel_prefs(path), (PanelPrefs{true, true}));

  // save false: marks change, the file does not.
  ASSERT_TRUE(save_panel_prefs(app, "editor-1", *menus, false, false, false));
  EXPECT_EQ(parse_panel_prefs(path), (PanelPrefs{true, true}));
  // The mark follows the report although the file still says true.
  EXPECT_EQ(menus->windows["editor-1"].left, PaneMark::Off);

  // rememberLayout off: nothing written.
  ASSERT_TRUE(save_shell_prefs(*shell_prefs_path(app), true, false));
  ASSERT_TRUE(save_panel_prefs(app, "editor-1", *menus, false, false, true));
  // Both sides were reported as false with save on, and neither reached the file.
  EXPECT_EQ(parse_panel_prefs(path), (PanelPrefs{true, true}));
  // One call for each of the four saves above, including the two that wrote nothing.
  EXPECT_EQ(applied, 4);

  // A failing menu update ends before the file.
  ASSERT_TRUE(save_shell_prefs(*shell_prefs_path(app), true, true));
  // rememberLayout is on again and save is true below, so the failing hook is the only thing left
  // that can keep the file unchanged.
  app.state<Hooks>()->apply_menu_state = [](const std::string&, MenuEntry&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("menu gone"));
  };
  auto r = save_panel_prefs(app, "editor-1", *menus, false, false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu gone");
  EXPECT_EQ(parse_panel_prefs(path), (PanelPrefs{true, true}));
  // With no hook set, the next save goes past the menu step and reaches the file, where its error
  // is expected.
  app.state<Hooks>()->apply_menu_state = nullptr;

  fs::remove(path);
  // The folder in place of the file makes the write fail, this time with the prefix for panels.
  fs::create_directories(path);
  r = save_panel_prefs(app, "editor-1", *menus, true, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("scrittura pannelli: ", 0), 0u) << r.error();
}

TEST(PanelPrefs, CompactAnswer) {
  JsonObjectWriter w;
  write_optional_bool_entry(w, "left", true);
  // An empty value gives the member null, so a reader finds both names in the answer.
  write_optional_bool_entry(w, "right", std::nullopt);
  EXPECT_EQ(w.finish(), R"({"left":true,"right":null})");
}

// Blanks at both ends are cut, among them the em space and the no-break space of the "es" case,
// but a byte order mark is no blank and refuses the text. The word must then match exactly, in
// lower case. The literal before "es" is closed early because e is a hex digit and would be read
// into the escape.
TEST(EditorLanguageFile, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"de\n", "de"},     {"DE", std::nullopt}, {" auto ", "auto"},        {"pt", std::nullopt},
      {"\xE2\x80\x83" "es\xC2\xA0", "es"}, {"\xEF\xBB\xBF" "it", std::nullopt}, {"", std::nullopt},
      {"en fr", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_editor_language_text(c.text), c.expected) << c.text;

  test::TempHome home;
  HeadlessApplication app;
  EXPECT_EQ(read_editor_language(app), std::nullopt);
  put(home.data_dir() / "lingua-editor.txt", "fr\r\n");
  EXPECT_EQ(read_editor_language(app), "fr");
  put(home.data_dir() / "lingua-editor.txt", "fr\xFF");
  // One byte that is not UTF-8 refuses the file; it is not dropped to save the "fr" before it.
  EXPECT_EQ(read_editor_language(app), std::nullopt);
}

// Off needs a text that is accepted and says false once. Doubling the member refuses the text, so
// even false given twice turns the setting back on; a 0 is no boolean and does the same. Unknown
// members with unusable values change nothing.
TEST(AboutPrefs, AutoOpenDefaultsOn) {
  test::TempHome home;
  HeadlessApplication app;
  auto path = *about_prefs_path(app);
  EXPECT_EQ(path, home.data_dir() / "informazioni.json");
  EXPECT_TRUE(parse_about_prefs(path).autoOpen);
  put(path, R"({"autoOpen": false})");
  EXPECT_FALSE(parse_about_prefs(path).autoOpen);
  put(path, R"({"autoOpen": false, "autoOpen": false})");
  EXPECT_TRUE(parse_about_prefs(path).autoOpen);
  put(path, R"({"autoOpen": 0})");
  EXPECT_TRUE(parse_about_prefs(path).autoOpen);
  put(path, R"({"autoOpen": false, "x": 1e999, "y": "\ud800"})");
  EXPECT_FALSE(parse_about_prefs(path).autoOpen);
}

TEST(TextsMap, CompactJsonWithEscapes) {
  TextsMap m;
  std::string out;
  write_texts_json(out, m);
  EXPECT_EQ(out, "{}");
  insert_text(m, "title", "old");
  // The same name again replaces the text; the output below holds one title, not two.
  insert_text(m, "title", "Un \"titolo\"\nnuovo \x01 \xC3\xA8");
  // Emptied before each write, so that each check sees exactly one JSON object.
  out.clear();
  write_texts_json(out, m);
  EXPECT_EQ(out, "{\"title\":\"Un \\\"titolo\\\"\\nnuovo \\u0001 \xC3\xA8\"}");
  insert_text(m, "later", "Non ora");
  out.clear();
  write_texts_json(out, m);
  // With two entries the text is parsed instead of compared, which leaves their order open.
  auto j = Json::parse(out);
  EXPECT_EQ(j["later"], "Non ora");
  EXPECT_EQ(j.size(), 2u);
}

// ---- the settings folder


// A folder is fit for the user's settings when it is theirs alone: no link
// in its place, nobody else may write it or move it away.
TEST(SettingsFolder, WhatMakesAFolderUnfit) {
  // The cases form a chain: each starts from the folder the one before it left, so they can't be
  // reordered or run singly. What is judged is the folder's owner, its write permissions, a link
  // in its place, and then the folder that holds it.
  test::TempDir base;
  const fs::path dir = base.path() / "data";
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: cannot be made here
    bool fit;
  };
  // Only the superuser can give a folder to another owner or group. Without that right the && ends
  // at root before anything is changed, the case is skipped, and the chain goes on from the same
  // state.
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"missing", [] { return true; }, true},
      {"the user's, 0700", [&] { return fs::create_directory(dir) && ::chmod(dir.c_str(), 0700) == 0; }, true},
      {"the user's, others may look in", [&] { return ::chmod(dir.c_str(), 0755) == 0; }, true},
      {"everyone may write", [&] { return ::chmod(dir.c_str(), 0777) == 0; }, false},
      {"the user's again", [&] { return ::chmod(dir.c_str(), 0700) == 0; }, true},
      {"moved away, a folder everyone may write in its place",
       [&] {
         // The good folder is set aside and not deleted, because the next case moves it back. Its
         // path has not changed, so the check has to look at what stands there now.
         fs::rename(dir, base.path() / "away");
         return fs::create_directory(dir) && ::chmod(dir.c_str(), 0777) == 0;
       },
       false},
      {"the user's folder back in its place",
       [&] {
         // The replacement must go first; it is empty, so remove is enough.
         fs::remove(dir);
         fs::rename(base.path() / "away", dir);
         return true;
       },
       true},
      {"a group of others may write",
       [&] { return root && ::chown(dir.c_str(), static_cast<uid_t>(-1), 65534) == 0 && ::chmod(dir.c_str(), 0770) == 0; },
       false},
      {"another user's", [&] { return root && ::chown(dir.c_str(), 65534, 0) == 0 && ::chmod(dir.c_str(), 0700) == 0; }, false},
      {"a link to a folder of the user's",
       [&] {
         // The target belongs to the user and would be fit by itself. It is the link that makes
         // the path unfit.
         fs::remove_all(dir);
         fs::create_directory(base.path() / "real");
         fs::create_directory_symlink(base.path() / "real", dir);
         return true;
       },
       false},
      // Nothing goes through a file: writes there fail with the system's text.
      {"a file", [&] { fs::remove(dir); put(dir, "x"); return true; }, true},
      {"in a folder everyone may write, not sticky",
       [&] { fs::remove(dir); return fs::create_directory(dir) && ::chmod(base.path().c_str(), 0777) == 0; }, false},
      {"missing, in a folder everyone may write, not sticky", [&] { fs::remove(dir); return true; }, false},
      {"in a sticky folder everyone may write, as /tmp is",
       [&] { return fs::create_directory(dir) && ::chmod(base.path().c_str(), 01777) == 0; }, true},
  };
  for (const auto& c : cases) {
    if (!c.make()) continue;
    auto problem = platform::shared_folder_problem(dir);
    // A problem text means unfit and no value means fit, hence the negation.
    EXPECT_EQ(!problem, c.fit) << c.what << ": " << problem.value_or("fit");
  }
  // A holder reached through a link counts where the link leads.
  const fs::path open = base.path() / "open";
  ASSERT_TRUE(fs::create_directory(open));
  ::chmod(open.c_str(), 0777);
  fs::create_directory_symlink(open, base.path() / "via");
  ASSERT_TRUE(fs::create_directory(open / "data"));
  // The new data folder inside is not opened to others, and base is sticky by now. What remains is
  // its holder, reached here through the link "via".
  auto problem = platform::shared_folder_problem(base.path() / "via" / "data");
  ASSERT_TRUE(problem);
  // The message names the real folder "open", not the link in the path that was asked about.
  EXPECT_EQ(*problem, open.string() + " è scrivibile da altri utenti");
  ::chmod(base.path().c_str(), 0700);
}

// An unfit settings folder is said once, never read nor written through:
// the run keeps its settings in a folder of its own, removed at the end.
TEST(SettingsFolder, AnUnfitFolderIsNotUsedAndTheRunKeepsItsSettings) {
  test::TempHome home;
  HeadlessApplication app;
  test::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  // Lies outside the settings folder and is the target of both links below. A write that followed
  // either link would change the word in it.
  put(victim, "keep");
  const fs::path data = home.data_dir();
  fs::create_directories(data);
  ::chmod(data.c_str(), 0777);
  fs::create_symlink(victim, data / "impostazioni.json");
  fs::create_symlink(victim, data / "recenti.json");
  put(elsewhere.path() / "planted.json", R"({"checkUpdates": false})");

  std::optional<fs::path> path;
  // Three lookups run inside one capture, the last through settings_file_path, which takes no
  // application. The single line counted below shows that the warning is shared by both ways in.
  std::string said = test::stderr_of([&] {
    path = shell_prefs_path(app);
    (void)shell_prefs_path(app);
    (void)settings_file_path("recenti.json");
  });
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("cartella delle impostazioni " + data.string() + " non usata (è accessibile ad altri utenti)"),
            std::string::npos)
      << said;
  ASSERT_TRUE(path);
  EXPECT_NE(path->parent_path(), data);
  // The folder's problem is still reported on request; only the warning is limited to once.
  EXPECT_TRUE(platform::app_data_dir_problem(ZANFO_BUNDLE_ID));

  // The run reads what it wrote, and nothing reaches the planted links.
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{true, true}));
  ASSERT_TRUE(save_shell_prefs(*path, false, true));
  EXPECT_EQ(load_shell_prefs(app), (ShellPrefs{false, true}));
  EXPECT_EQ(slurp(victim), "keep");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Still the two links and nothing else, so no temporary or finished file was put into the unfit
  // folder.
  EXPECT_EQ(names, (std::vector<std::string>{"impostazioni.json", "recenti.json"}));

  // Made fit again, it stays unused for this run.
  ::chmod(data.c_str(), 0700);
  // The choice is made once for this folder. Switching back in the middle of a run would leave
  // what was saved above behind.
  EXPECT_EQ(shell_prefs_path(app), path);
  platform::remove_run_settings();
  // The whole folder goes, with the settings file written above still in it.
  EXPECT_FALSE(fs::exists(path->parent_path()));

  // Another folder, fit, is used.
  test::TempHome other;
  // The choice belongs to the unfit folder and not to the process: with a new home the regular
  // path is used again, by the same application.
  EXPECT_EQ(shell_prefs_path(app), other.data_dir() / "impostazioni.json");
}
