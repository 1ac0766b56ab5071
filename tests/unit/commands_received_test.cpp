// Received PDFs: ricevuti.json, the commands that change it, the login agent,
// the poller's scans and its notice, and the default PDF application through
// a fake xdg-mime. Real files in a temporary HOME, the headless backend.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/default_pdf.h"
#include "commands/documents.h"
#include "commands/invoke_handler.h"
#include "commands/received.h"
#include "commands/received_watcher.h"
#include "commands/states.h"
#include "lib/documents.h"
#include "lib/states.h"
#include "platform/desktop_entry.h"
#include "platform/dialogs.h"
#include "platform/headless/headless.h"
#include "platform/system.h"
#include "support/desktop_commands.h"
#include "support/files.h"
#include "support/test_env.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using commands::ReceivedCandidate;
using platform::CommandResult;
using platform::HeadlessApplication;
using test::put;
using test::shown;
using test::slurp;

// The page address call() sends with each command, whatever window label it is given.
const std::string PAGE = "zanfo://localhost/preferenze";

// Keeps an absent list apart from an empty one, which mean different things here: no list gives
// "null", an empty list "[]", and /a with /b c gives "[/a;/b c;]".
std::string folders_text(const ReceivedPrefs& p) {
  if (!p.folders) return "null";
  std::string out = "[";
  for (const auto& f : *p.folders) out += f + ";";
  return out + "]";
}

// Runs the desktop commands on a headless application under a temporary HOME. The "preferences"
// window made in SetUp is part of the window counts that later tests check.
class Received : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serve_desktop_commands(app);
    // Hands the path answered by a save dialog to the command side, together with the label of the
    // window that asked. The save_file_as test at the end depends on this link.
    app.add_plugin(platform::dialog_plugin(app, [this](const std::string& label, const std::string& path) {
      commands::record_save_choice(app, label, path);
    }));
    platform::WindowOptions o;
    o.label = "preferences";
    EXPECT_TRUE(app.create_window(o));
  }
  // Waits while home and app still exist: gtest calls TearDown before it destroys the fixture's
  // members, and a job left running could touch the HOME folder after that.
  void TearDown() override { commands::wait_login_agent_jobs(); }

  // Gives the reply as text, so one comparison covers both outcomes: a success is its JSON, such
  // as null or true, and a failure is "error: " followed by the message.
  std::string call(const std::string& name, Json args = Json::object(), const std::string& label = "preferences") {
    return shown(app.call_command(label, PAGE, name, std::move(args)));
  }
  fs::path prefs_file() const { return home.data_dir() / "ricevuti.json"; }
  std::string downloads() const { return platform::downloads_dir()->string(); }
  // The returned copy is made before the lock is released, so the caller can compare it without
  // holding folders_mu.
  std::vector<std::string> state_folders() {
    auto r = app.state<ReceivedPdfs>();
    std::lock_guard l(r->folders_mu);
    return r->folders;
  }

  // Declared before app, so the application is built with the temporary HOME in place and is
  // destroyed before that folder goes.
  test::TempHome home;
  HeadlessApplication app;
};

// ---------------------------------------------------------------- the file

TEST(ReceivedPrefsFile, ReaderTakesTheDefaultsForAnythingItRefuses) {
  struct Case {
    std::string text;
    bool notify, background;
    std::string folders;
  };
  // An array is read by position as notify, background, folders, and positions left out keep their
  // defaults: [false] gives notify false, background true and no list. An object may carry unknown
  // keys, but one wrong value discards the whole text, including the fields that were valid.
  const std::vector<Case> cases = {
      {R"({"notify":false})", false, true, "null"},
      {R"({"folders":[]})", true, true, "[]"},
      {R"({"folders":null,"background":false})", true, false, "null"},
      {R"({"notify":false,"background":false,"folders":["/a","/b c"],"other":1})", false, false, "[/a;/b c;]"},
      {R"([false])", false, true, "null"},
      {R"([true,false,["/x"]])", true, false, "[/x;]"},
      // Refused whole: duplicate key, trailing text, wrong types, too long an array, not JSON.
      {R"({"notify":false,"notify":false})", true, true, "null"},
      {R"({"notify":false} x)", true, true, "null"},
      {R"({"notify":false}{})", true, true, "null"},
      {R"({"notify":"no"})", true, true, "null"},
      {R"({"notify":false,"folders":["/a",3]})", true, true, "null"},
      {R"({"notify":false,"folders":"/a"})", true, true, "null"},
      {R"([false,true,null,1])", true, true, "null"},
      {"{\"notify\":false,\"folders\":[\"/\xff\"]}", true, true, "null"},
      {"", true, true, "null"},
      {"  {\"notify\": false}\n\n", false, true, "null"},
  };
  for (const auto& c : cases) {
    auto p = commands::parse_received_prefs(c.text);
    EXPECT_EQ(p.notify, c.notify) << c.text;
    EXPECT_EQ(p.background, c.background) << c.text;
    EXPECT_EQ(folders_text(p), c.folders) << c.text;
  }
  test::TempDir dir;
  // A file that does not exist gives the same defaults as a refused one, without an error.
  auto missing = commands::load_received_prefs(dir.path() / "ricevuti.json");
  EXPECT_TRUE(missing.notify && missing.background && !missing.folders);
}

TEST(ReceivedPrefsFile, WriterIsByteExactAndRefusesAFolderThatIsNotUtf8) {
  // The text has two-space indentation and no newline at the end. An absent list is written as
  // null and an empty one as [], so the difference survives a save and a load.
  EXPECT_EQ(*commands::received_prefs_text({}), "{\n  \"notify\": true,\n  \"background\": true,\n  \"folders\": null\n}");
  EXPECT_EQ(*commands::received_prefs_text({.notify = false, .background = true, .folders = std::vector<std::string>{}}),
            "{\n  \"notify\": false,\n  \"background\": true,\n  \"folders\": []\n}");
  EXPECT_EQ(*commands::received_prefs_text(
                {.notify = true, .background = false, .folders = std::vector<std::string>{"/a \"q\"", "/b\\c"}}),
            "{\n  \"notify\": true,\n  \"background\": false,\n  \"folders\": [\n    \"/a \\\"q\\\"\",\n"
            "    \"/b\\\\c\"\n  ]\n}");

  test::TempDir dir;
  // Neither parent folder exists yet, so the successful save further down also shows that missing
  // parents are created.
  const fs::path file = dir.path() / "deep/er/ricevuti.json";
  // One bad folder refuses the whole save, although /ok before it is valid, and the file is not
  // created.
  EXPECT_EQ(commands::save_received_prefs(file, {.folders = std::vector<std::string>{"/ok", "/bad\xff"}}).error(),
            "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(commands::save_received_prefs(file, {.notify = false}));
  EXPECT_FALSE(commands::load_received_prefs(file).notify);
  // A folder standing under the file's own name makes the write itself fail, and that error
  // carries the prefix.
  fs::create_directories(dir.path() / "taken.json");
  EXPECT_TRUE(commands::save_received_prefs(dir.path() / "taken.json", {}).error().starts_with("scrittura ricevuti: "));
  put(dir.path() / "file", "x");
  // Here a regular file stands where the parent folder should be, so the failure comes before the
  // write and its message has no "scrittura ricevuti" prefix.
  auto blocked = commands::save_received_prefs(dir.path() / "file/ricevuti.json", {});
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().starts_with("scrittura ricevuti")) << blocked.error();
}

// ---------------------------------------------------------------- commands

TEST_F(Received, FlagCommandsWriteTheFileAndPutItInEffect) {
  EXPECT_EQ(call("set_received_pdf_notify", {{"enabled", false}}), "null");
  EXPECT_EQ(slurp(prefs_file()), "{\n  \"notify\": false,\n  \"background\": true,\n  \"folders\": null\n}");
  EXPECT_FALSE(app.state<ReceivedPdfs>()->notify.load());
  // The file keeps null for the folders while the running state holds the list that null stands
  // for, which is the Downloads folder alone.
  EXPECT_EQ(state_folders(), std::vector<std::string>{downloads()});
  EXPECT_EQ(call("set_received_background", {{"enabled", false}}), "null");
  EXPECT_EQ(slurp(prefs_file()), "{\n  \"notify\": false,\n  \"background\": false,\n  \"folders\": null\n}");
  EXPECT_FALSE(app.state<ReceivedPdfs>()->background.load());
  // An invalid file is replaced by the defaults plus the change.
  put(prefs_file(), R"({"notify":false,"notify":false,"folders":["/kept"]})");
  // The duplicate key makes the stored text unreadable as a whole, so notify goes back to true and
  // /kept is lost.
  EXPECT_EQ(call("set_received_background", {{"enabled", true}}), "null");
  EXPECT_EQ(slurp(prefs_file()), "{\n  \"notify\": true,\n  \"background\": true,\n  \"folders\": null\n}");
  // A bad argument changes nothing.
  EXPECT_TRUE(call("set_received_pdf_notify", {{"enabled", "no"}}).starts_with("error: invalid args `enabled`"));
  EXPECT_TRUE(app.state<ReceivedPdfs>()->notify.load());
  // A write that fails is the command's error, and nothing is applied.
  fs::remove(prefs_file());
  // A folder under the file's name makes the write fail. The flag in memory must then stay true,
  // so that state and disk do not drift apart.
  fs::create_directories(prefs_file());
  EXPECT_TRUE(call("set_received_pdf_notify", {{"enabled", false}}).starts_with("error: scrittura ricevuti: "));
  EXPECT_TRUE(app.state<ReceivedPdfs>()->notify.load());
}

TEST_F(Received, RemovingAndAddingFoldersKeepsTheDownloadsFolderExplicit) {
  const std::string dl = downloads();
  // Not in the list while folders is null: the file now lists the Downloads folder.
  EXPECT_EQ(call("received_remove_folder", {{"folder", "/elsewhere"}}), "null");
  // Removing a folder that was not listed still turns null into an explicit list. From here on an
  // empty list means that no folder is watched, not even Downloads.
  EXPECT_EQ(folders_text(commands::load_received_prefs(prefs_file())), "[" + dl + ";]");
  // Written with repeated separators and a trailing one, it is the same folder.
  EXPECT_EQ(call("received_remove_folder", {{"folder", dl + "//./"}}), "null");
  EXPECT_EQ(slurp(prefs_file()), "{\n  \"notify\": true,\n  \"background\": true,\n  \"folders\": []\n}");
  EXPECT_TRUE(state_folders().empty());

  // With the file gone the next command starts from the defaults again, so the Downloads folder is
  // written out ahead of the added one.
  fs::remove(prefs_file());
  auto& dialogs = app.headless_dialogs();
  // The answer has to be set before the command runs, because the headless dialog takes it from
  // here instead of asking anyone.
  dialogs.answer_file({"/srv/in"});
  EXPECT_EQ(call("received_add_folder"), "true");
  EXPECT_EQ(folders_text(commands::load_received_prefs(prefs_file())), "[" + dl + ";/srv/in;]");
  EXPECT_EQ(state_folders(), (std::vector<std::string>{dl, "/srv/in"}));
  auto picker = dialogs.shown().back();
  EXPECT_EQ(picker.file.mode, platform::FileDialogMode::PickFolder);
  EXPECT_EQ(picker.file.parent, "preferences");
  EXPECT_TRUE(picker.file.folder.empty());
  // The title follows the interface language, which this test does not fix, so a match with one of
  // the five is enough.
  const std::vector<std::string> titles = {"Cartella in cui arrivano i PDF", "Folder where PDFs arrive",
                                           "Dossier où arrivent les PDF", "Ordner, in dem PDFs eintreffen",
                                           "Carpeta donde llegan los PDF"};
  EXPECT_NE(std::ranges::find(titles, picker.file.title), titles.end()) << picker.file.title;

  // Already watched: the list stays, the reply is still true.
  dialogs.answer_file({"/srv/in/"});
  EXPECT_EQ(call("received_add_folder"), "true");
  EXPECT_EQ(folders_text(commands::load_received_prefs(prefs_file())), "[" + dl + ";/srv/in;]");
  // A folder path that is not UTF-8 cannot be stored.
  dialogs.answer_file({"/srv/\xff"});
  EXPECT_EQ(call("received_add_folder"), "error: path contains invalid UTF-8 characters");
  // Cancelled: false, and nothing is written.
  fs::remove(prefs_file());
  // An empty answer stands for a cancelled dialog.
  dialogs.answer_file({});
  EXPECT_EQ(call("received_add_folder"), "false");
  EXPECT_FALSE(fs::exists(prefs_file()));
}

// ---------------------------------------------------------------- login agent

TEST(LoginAgent, ExecLineQuotingFollowsTheDesktopEntryRules) {
  // Two layers of escaping add up. Inside quotes a backslash is put before a quote, backtick,
  // dollar sign or backslash, and the desktop file's own string rules then double each backslash:
  // one backslash in the path becomes four, and a dollar sign gets two in front. A percent sign is
  // doubled because it starts a field code, but it does not call for quotes by itself, as
  // /opt/100% shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/zanfo-pdf", "/usr/bin/zanfo-pdf"},
      {"/opt/my apps/50%/zanfo-pdf", "\"/opt/my apps/50%%/zanfo-pdf\""},
      {"/opt/a&b/z", "\"/opt/a&b/z\""},
      {"/opt/$HOME/`x`/\"q\"", "\"/opt/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%", "/opt/100%%"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(platform::desktop_exec_arg(arg), want) << arg;
}

TEST(LoginAgent, WrittenOnceWhenInstalledAndRemovedWhenDisabled) {
  test::TempHome home;
  auto file = commands::login_agent_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, home.path() / ".config/autostart" / (std::string(ZANFO_BUNDLE_ID) + ".avviso.desktop"));
  const fs::path exe = "/opt/my apps/50%/zanfo-pdf";

  // The arguments are the wanted state, the file, the executable and whether the program is
  // installed. Writing needs the last two as well as the wish; each is left out in turn here.
  commands::set_login_agent_at(true, *file, exe, false);
  EXPECT_FALSE(fs::exists(*file)) << "not installed";
  commands::set_login_agent_at(true, *file, std::nullopt, true);
  EXPECT_FALSE(fs::exists(*file)) << "no executable";

  commands::set_login_agent_at(true, *file, exe, true);
  const std::string text = slurp(*file);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/50%%/zanfo-pdf\" --background\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The same text again leaves the file alone.
  struct timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
  // The modification time is set far into the past, so a rewrite with identical text would show as
  // a newer time, which comparing the contents could not reveal.
  ASSERT_EQ(::utimensat(AT_FDCWD, file->c_str(), old_time, 0), 0);
  commands::set_login_agent_at(true, *file, exe, true);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // Another executable rewrites it.
  commands::set_login_agent_at(true, *file, fs::path("/usr/bin/zanfo-pdf"), true);
  EXPECT_NE(slurp(*file).find("\nExec=/usr/bin/zanfo-pdf --background\n"), std::string::npos);

  // Removal needs neither an executable nor an installed program, so the entry can still be taken
  // away after the program is gone.
  commands::set_login_agent_at(false, *file, std::nullopt, false);
  EXPECT_FALSE(fs::exists(*file));
  commands::set_login_agent_at(false, *file, std::nullopt, false);  // already gone: nothing to say

  // From the build tree the program is not installed, whatever is on disk.
  put(home.path() / ".local/share/applications" / (std::string(ZANFO_BUNDLE_ID) + ".desktop"), "[Desktop Entry]\n");
  EXPECT_FALSE(commands::running_installed());
  // The outer function finds the file, the executable and the installed state by itself. The last
  // is false here, so asking for the agent writes nothing.
  commands::set_login_agent(true);
  EXPECT_FALSE(fs::exists(*file));
}

TEST(LoginAgent, NothingHappensWithoutHome) {
  test::TempHome home;
  // The path is taken while HOME is still set, because login_agent_file() gives none afterwards.
  auto file = *commands::login_agent_file();
  put(file, "kept");
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(commands::login_agent_file());
  // Disabling would normally delete the file. Without HOME there is no path to act on, so the
  // contents stay.
  commands::set_login_agent(false);
  EXPECT_EQ(slurp(file), "kept");
}

// ---------------------------------------------------------------- scans

struct FakeFolders {
  // What each folder holds at the moment, as path and size. Tests change it between scans to play
  // files arriving, growing and disappearing.
  std::map<std::string, std::vector<ReceivedCandidate>> listing;
  commands::FolderListing fn() {
    // Captures this object by pointer, so a later change to listing is seen by functions handed
    // out before it, and the object must outlive them. A folder without an entry gives an empty
    // list, which is how a folder that cannot be listed is played.
    return [this](const std::string& folder) {
      auto it = listing.find(folder);
      return it == listing.end() ? std::vector<ReceivedCandidate>{} : it->second;
    };
  }
};

TEST(ReceivedScan, APdfIsReceivedOnceItsSizeHoldsOverTwoScans) {
  FakeFolders f;
  commands::ReceivedMemory mem;
  const std::vector<std::string> folders = {"/in"};
  // The memory is carried from one scan to the next; the result of a scan depends on it as much as
  // on the listing.
  auto scan = [&] { return commands::scan_received_step(mem, folders, f.fn()); };
  using V = std::vector<std::string>;

  f.listing["/in"] = {{"/in/old.pdf", 10}};
  EXPECT_EQ(scan(), V{}) << "the first scan primes";
  EXPECT_EQ(scan(), V{}) << "what was there stays known";

  f.listing["/in"] = {{"/in/old.pdf", 10}, {"/in/new.pdf", 5}, {"/in/empty.pdf", 0}};
  EXPECT_EQ(scan(), V{});
  // The size goes 5, 9, 9 over three scans. The second differs from the first, so the wait starts
  // over, and the third confirms 9 and reports the file.
  f.listing["/in"] = {{"/in/old.pdf", 10}, {"/in/new.pdf", 9}, {"/in/empty.pdf", 0}};
  EXPECT_EQ(scan(), V{}) << "still growing";
  EXPECT_EQ(scan(), V{"/in/new.pdf"});
  EXPECT_EQ(scan(), V{}) << "reported once";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scan(), V{}) << "zero bytes never";

  // Deleted and written again: new again.
  f.listing["/in"] = {{"/in/old.pdf", 10}};
  // This scan without new.pdf is what makes the memory forget it. Had the file been replaced
  // between two scans with no gap, it would still count as known.
  EXPECT_EQ(scan(), V{});
  f.listing["/in"] = {{"/in/old.pdf", 10}, {"/in/new.pdf", 9}};
  EXPECT_EQ(scan(), V{});
  EXPECT_EQ(scan(), V{"/in/new.pdf"});

  // Two in one scan come sorted by path.
  f.listing["/in"].push_back({"/in/b.pdf", 1});
  f.listing["/in"].push_back({"/in/a.pdf", 1});
  f.listing["/in"].push_back({"/in/B.pdf", 1});
  EXPECT_EQ(scan(), V{});
  // The order is by byte value, so the capital B comes before the small a.
  EXPECT_EQ(scan(), (V{"/in/B.pdf", "/in/a.pdf", "/in/b.pdf"}));
}

TEST(ReceivedScan, FoldersThatLeaveOrCannotBeListed) {
  FakeFolders f;
  commands::ReceivedMemory mem;
  using V = std::vector<std::string>;
  f.listing["/a"] = {{"/a/x.pdf", 3}};
  f.listing["/b"] = {};
  // The first scan primes both folders, so x.pdf counts as already there, and the empty /b is
  // primed too.
  EXPECT_EQ(commands::scan_received_step(mem, {"/a", "/b"}, f.fn()), V{});
  // A folder that cannot be listed counts as empty, and stays primed: what
  // shows when it comes back is new.
  auto gone = f.listing["/a"];
  f.listing.erase("/a");
  // Seeing /a empty drops x.pdf from the memory while the folder itself stays in it.
  EXPECT_EQ(commands::scan_received_step(mem, {"/a", "/b"}, f.fn()), V{});
  f.listing["/a"] = gone;
  f.listing["/b"] = {{"/b/y.pdf", 4}};
  EXPECT_EQ(commands::scan_received_step(mem, {"/a", "/b"}, f.fn()), V{});
  // x.pdf and y.pdf were both seen at the same size in the scan before, so the two folders report
  // together in one sorted list.
  EXPECT_EQ(commands::scan_received_step(mem, {"/a", "/b"}, f.fn()), (V{"/a/x.pdf", "/b/y.pdf"}));
  // A folder dropped from the list and added again starts unprimed.
  f.listing["/b"].push_back({"/b/z.pdf", 4});
  // Leaving /b out of the list erases its memory, and with it the fact that it was primed.
  EXPECT_EQ(commands::scan_received_step(mem, {"/a"}, f.fn()), V{});
  EXPECT_FALSE(mem.contains("/b"));
  EXPECT_EQ(commands::scan_received_step(mem, {"/a", "/b/"}, f.fn()), V{});
  EXPECT_EQ(commands::scan_received_step(mem, {"/a", "/b/"}, f.fn()), V{});
}

TEST(ReceivedScan, OnlyVisibleRegularPdfFilesAreCandidates) {
  test::TempDir dir;
  const fs::path d = dir.path();
  put(d / "plain.pdf", "12345");
  put(d / "CAPS.PDF", "1");
  put(d / ".hidden.pdf", "1");
  put(d / "~$lock.pdf", "1");
  put(d / "notes.txt", "1");
  put(d / "noext", "1");
  // A folder and a symbolic link whose names end in .pdf: the name alone is not enough, and a link
  // is left out even when it leads to a regular PDF.
  fs::create_directories(d / "folder.pdf");
  fs::create_symlink(d / "plain.pdf", d / "link.pdf");
  auto list = commands::list_received_candidates(d.string());
  std::map<std::string, std::uint64_t> got;
  // Collected into a map because the order in which a folder is listed is not fixed.
  for (const auto& c : list) got[fs::path(c.path).filename().string()] = c.size;
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{{"CAPS.PDF", 1}, {"plain.pdf", 5}}));
  EXPECT_TRUE(commands::list_received_candidates((d / "missing").string()).empty());
  // The path of a file in place of a folder gives an empty list, like a missing folder.
  EXPECT_TRUE(commands::list_received_candidates((d / "plain.pdf").string()).empty());
}

TEST(ReceivedScan, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
  test::TempDir dir;
  const fs::path d = dir.path();
  put(d / "a.pdf", "1");
  put(d / "b.pdf", "22");
  using Entry = std::optional<std::expected<std::string, int>>;
  auto script = [](std::vector<Entry> entries) {
    // The position is shared through a pointer because the lambda's captures are constant inside
    // it, and because copies of the function must go on from the same entry. An empty optional
    // marks the end of the listing, an unexpected value is the errno of one failed entry.
    auto at = std::make_shared<std::size_t>(0);
    return [entries, at]() -> Entry { return *at < entries.size() ? entries[(*at)++] : Entry{}; };
  };
  auto names = [](const std::vector<commands::ReceivedCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(fs::path(c.path).filename().string());
    return out;
  };
  auto got = commands::collect_received_candidates(
      d.string(), script({Entry{"a.pdf"}, Entry{std::unexpected(EIO)}, Entry{"b.pdf"}}));
  EXPECT_EQ(names(got), (std::vector<std::string>{"a.pdf", "b.pdf"}));

  // A listing that fails for ever ends.
  std::vector<Entry> failing(commands::MAX_ENTRY_FAILURES, Entry{std::unexpected(EIO)});
  failing.push_back(Entry{"b.pdf"});
  EXPECT_TRUE(commands::collect_received_candidates(d.string(), script(failing)).empty());
}

TEST_F(Received, AScanStoresTheLastReceivedPdfAndOpensTheNoticeOnce) {
  FakeFolders f;
  commands::ReceivedMemory mem;
  auto received = app.state<ReceivedPdfs>();
  {
    std::lock_guard l(received->folders_mu);
    // Replaces the Downloads folder with one that exists just in the fake listing. The block
    // releases the lock before a scan runs, since the scan needs the same list.
    received->folders = {"/in"};
  }
  // The work area starts 25 units below the top of the screen, so the position checked later tells
  // the work area from the full monitor.
  app.set_monitors({platform::Monitor{.name = "main",
                                      .position = {0, 0},
                                      .size = {1440, 900},
                                      .work_position = {0, 25},
                                      .work_size = {1440, 875},
                                      .scale = 1.0}});
  // Pumping after the scan lets work left for the application's main loop finish before anything
  // is checked.
  auto scan = [&] {
    commands::scan_received_folders(app, mem, f.fn());
    app.pump();
  };
  auto last = [&] {
    std::lock_guard l(received->last_mu);
    return received->last_received;
  };
  // Primes /in while it is empty; without this the files added next would count as already there.
  scan();
  // One of this run's own downloads is never reported.
  {
    std::lock_guard l(received->downloads_mu);
    // The key is spelled with a double separator and the listing with a single one, so the match
    // has to be made on the path and not on the raw text.
    received->downloads["/in//mine.pdf"] = std::chrono::steady_clock::now();
  }
  f.listing["/in"] = {{"/in/mine.pdf", 7}, {"/in/a.pdf", 7}, {"/in/z.pdf", 7}};
  scan();
  scan();
  // a.pdf and z.pdf are confirmed in the same scan, and the last in sorted order is the one kept.
  EXPECT_EQ(last(), "/in/z.pdf");
  auto w = app.window("pdf-received");
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.url, "zanfo://localhost/ricevuto");
  EXPECT_EQ(o.title, "Zanfo PDF");
  EXPECT_EQ(o.inner_size->width, 380);
  EXPECT_EQ(o.inner_size->height, 148);
  EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable || o.decorations || o.focused || o.visible);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(w->is_visible());
  // With a width of 380 and a margin of 12, x is 0 + 1440 - 380 - 12 = 1048 and y is 25 + 12 = 37.
  EXPECT_EQ(w->outer_position(), (platform::PhysicalPosition{1048, 37}));

  // A later arrival reloads the open notice instead of building another.
  w->clear_evaluated();
  f.listing["/in"].push_back({"/in/b.pdf", 2});
  scan();
  scan();
  EXPECT_EQ(last(), "/in/b.pdf");
  EXPECT_EQ(w->evaluated(), std::vector<std::string>{"window.location.reload();"});
  // The preferences window and the single notice.
  EXPECT_EQ(app.windows().size(), 2u);

  // With notify off nothing is stored, and the file is not reported later.
  received->notify.store(false);
  // Scans go on while notify is off and still mark files as known. That is why quiet.pdf stays
  // unreported once the flag is on again.
  f.listing["/in"].push_back({"/in/quiet.pdf", 2});
  scan();
  scan();
  received->notify.store(true);
  scan();
  EXPECT_EQ(last(), "/in/b.pdf");
}

TEST(ReceivedNotice, PositionStandsTwelveUnitsInsideTheWorkAreasTopRight) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t w;
    double scale;
    platform::PhysicalPosition want;
  };
  // Width 380 and margin 12 are multiplied by the scale and taken from the right edge of the work
  // area. At scale 2 that is 1920 + 2880 - 760 - 24 = 4016, with y at 30 + 24 = 54. In the last
  // case the sum passes the 32-bit range, and the result stops at INT32_MAX instead of wrapping to
  // a negative position.
  const std::vector<Case> cases = {
      {0, 0, 1440, 1.0, {1048, 12}},
      {1920, 30, 2880, 2.0, {1920 + 2880 - 760 - 24, 54}},
      {0, 0, 1000, 1.5, {1000 - 570 - 18, 18}},
      {0, 0, 1000, 1.25, {1000 - 475 - 15, 15}},
      {2147483000, 0, 4000000000u, 1.0, {INT32_MAX, 12}},
  };
  for (const auto& c : cases) {
    platform::Monitor m{.work_position = {c.x, c.y}, .work_size = {c.w, 800}, .scale = c.scale};
    EXPECT_EQ(commands::received_notice_position(m), c.want) << c.x << " " << c.w << " " << c.scale;
  }
}

TEST_F(Received, OpenReceivedPdfOpensTheStoredFileEachTime) {
  EXPECT_EQ(call("open_received_pdf", Json::object(), "pdf-received"), "error: nessun PDF ricevuto");
  const fs::path pdf = home.path() / "Downloads/arrived.pdf";
  put(pdf, "%PDF-1.4\n");
  {
    auto received = app.state<ReceivedPdfs>();
    std::lock_guard l(received->last_mu);
    // The path is put straight into the state, with no scan involved. The lock ends with the
    // block, before the command reads the stored path.
    received->last_received = pdf.string();
  }
  std::optional<std::string> first;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("open_received_pdf", Json::object(), "pdf-received"), "null");
    app.pump();
    auto label = window_for_path(app, pdf.string());
    ASSERT_TRUE(label) << i;
    // The label of the first round is kept and compared in the second, so opening the file again
    // must lead to the same window.
    if (!first) first = label;
    EXPECT_EQ(label, first) << "the same window is brought forward";
  }
  // The preferences window and one window for the document, after two openings.
  EXPECT_EQ(app.windows().size(), 2u);
}

// The scans of a folder, seen as the folder's openings for reading (inotify).
class Scans {
 public:
  explicit Scans(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // Listing a folder opens it read-only, and closing it afterwards raises IN_CLOSE_NOWRITE, so
    // one such event marks the end of one scan.
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE), 0);
  }
  ~Scans() { ::close(fd_); }
  // Not copyable: two objects owning one descriptor would close it twice.
  Scans(const Scans&) = delete;
  Scans& operator=(const Scans&) = delete;

  // The scans ended since the watch began, as far as seen now.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so a result of zero or less means that nothing more is
      // waiting. The total is kept in count_ because events that have been read are gone from the
      // queue.
      if (n <= 0) return count_;
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        // An event about the watched folder itself has no name. One about an entry inside it
        // carries the entry's name, so files that are opened and closed are not taken for scans.
        if ((ev->mask & IN_ISDIR) && ev->len == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  // Waits until `n` scans ended since the watch began.
  bool reach(int n) {
    auto end = std::chrono::steady_clock::now() + test::HANG;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Waits at most 100 ms at a time, so the deadline is looked at again even if no event comes.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return true;
  }

 private:
  int fd_;
  int count_ = 0;
};

// One real watcher thread with its 2 s period: a PDF written in two steps
// opens the notice once, at the second scan after its last change.
TEST_F(Received, TheWatcherThreadReportsAPdfWrittenInTwoSteps) {
  test::TempDir dir;
  put(dir.path() / "there-before.pdf", "old");
  {
    auto received = app.state<ReceivedPdfs>();
    std::lock_guard l(received->folders_mu);
    // Set before the thread starts, so that its first scan already reads this folder.
    received->folders = {dir.path().string()};
  }
  // Created before the watcher so that the first scan is not missed, and after there-before.pdf
  // was written. It is also declared ahead of the thread, which is therefore joined before the
  // descriptor is closed. If an assertion returns early, the jthread's destructor requests the
  // stop and joins.
  Scans scans(dir.path());
  std::jthread watcher(
      [this](std::stop_token stop) { commands::poll_received_folders(app, commands::RECEIVED_POLL_PERIOD, stop); });
  // The first scan sees the folder as it is.
  ASSERT_TRUE(scans.reach(1));
  const fs::path pdf = dir.path() / "arriving.pdf";
  {
    // The stream lives in its own block, so the bytes are flushed and the file is closed before
    // the wait for the next scan.
    std::ofstream out(pdf, std::ios::binary);
    out << "%PDF-1.4\n";
  }
  // A scan sees it at this size, which then changes.
  ASSERT_TRUE(scans.reach(scans.count() + 1));
  {
    std::ofstream out(pdf, std::ios::binary | std::ios::app);
    out << "1 0 obj\n<<>>\nendobj\n";
  }
  // Taken after the append is closed. From there one scan sees the new size and the next confirms
  // it, so the notice may take no more than two.
  int changed = scans.count();
  EXPECT_TRUE(app.pump_until([this] { return app.window("pdf-received") != nullptr; }, test::HANG));
  EXPECT_LE(scans.count() - changed, 2) << "the size held over two scans";
  // The thread is stopped and joined before the final check, so no later scan can change the
  // stored path.
  watcher.request_stop();
  watcher.join();
  auto received = app.state<ReceivedPdfs>();
  std::lock_guard l(received->last_mu);
  EXPECT_EQ(received->last_received, pdf.string());
}

// ---------------------------------------------------------------- default app

class DefaultPdf : public Received {
 protected:
  void SetUp() override {
    Received::SetUp();
    bin = home.path() / "bin";
    fs::create_directories(bin);
    // The fake xdg-mime is found first because its folder leads the list. The system folders stay
    // in it so that the script can still run programs such as sleep.
    path_env.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    // Points to a folder that does not exist, so applications installed on the machine running the
    // tests cannot supply a desktop file.
    data_dirs.emplace("XDG_DATA_DIRS", (home.path() / "none").string());
    commands::set_default_pdf_time_limit(std::chrono::milliseconds(30000));
  }
  void TearDown() override {
    // The limit is set through a free function and not on the application, so it would outlast the
    // test that lowers it to 300 ms.
    commands::set_default_pdf_time_limit(std::chrono::milliseconds(30000));
    Received::TearDown();
  }
  // A fake xdg-mime: records its argv, answers `query` with `answer`.
  void fake_xdg_mime(const std::string& answer, const std::string& set_body = "exit 0") {
    const fs::path script = bin / "xdg-mime";
    // The arguments are written one to a line, and each run overwrites the file, so it shows the
    // last call. The answer is used as a printf format inside single quotes: the \n passed by the
    // callers becomes a newline there, and a quote or percent sign could not be passed as it is.
    put(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (home.path() / "argv").string() +
                    "\"\nif [ \"$1\" = query ]; then printf '" + answer + "'; exit 0; fi\n" + set_body + "\n");
    // Without the execute permission the script could not be started as a command.
    fs::permissions(script, fs::perms::owner_all);
  }
  void desktop_file(const std::string& id, const std::string& text) {
    put(home.path() / ".local/share/applications" / id, text);
  }
  std::string own_id() const { return std::string(ZANFO_BUNDLE_ID) + ".desktop"; }

  fs::path bin;
  // Optional because the values depend on the temporary HOME and are set in SetUp. They are
  // destroyed before the base class, so the variables are restored while home still exists.
  std::optional<test::ScopedEnv> path_env, data_dirs;
};

TEST_F(DefaultPdf, StatusReadsTheQueryAndTheDesktopFilesName) {
  // The name has to come from the [Desktop Entry] group and not from the action before it, the
  // localised Name[it] is passed over, spaces around the equals sign are allowed, and both .app
  // endings are cut, which leaves Viewer.
  desktop_file("viewer.desktop", "[Desktop Action x]\nName=Not this\n[Desktop Entry]\nName[it]=Visore\nName = Viewer.app.app\n");
  fake_xdg_mime("viewer.desktop\\n");
  EXPECT_EQ(call("get_default_pdf_status"), R"({"current":"Viewer","is_default":false,"supported":false})");
  EXPECT_EQ(slurp(home.path() / "argv"), "query\ndefault\napplication/pdf\n");
  // Supported is false and the request is refused as long as the program's own desktop file is not
  // there; the cases below add it and supported turns true.
  EXPECT_EQ(call("request_default_pdf"), "error: platform not supported");

  // An id without a desktop file has no name to show, so current is null, the same as for an empty
  // answer.
  fake_xdg_mime("missing.desktop\\n");
  EXPECT_EQ(call("get_default_pdf_status"), R"({"current":null,"is_default":false,"supported":false})");
  fake_xdg_mime("");
  EXPECT_EQ(call("get_default_pdf_status"), R"({"current":null,"is_default":false,"supported":false})");

  desktop_file(own_id(), "[Desktop Entry]\nName=Zanfo PDF\n");
  fake_xdg_mime(own_id() + "\\n");
  EXPECT_EQ(call("get_default_pdf_status"), R"({"current":"Zanfo PDF","is_default":true,"supported":true})");
  // Another application of the same name is not this one.
  desktop_file("other.desktop", "[Desktop Entry]\nName=Zanfo PDF\n");
  fake_xdg_mime("other.desktop\\n");
  // The default is decided by the id of the desktop file: the name is equal here and is_default is
  // still false.
  EXPECT_EQ(call("get_default_pdf_status"), R"({"current":"Zanfo PDF","is_default":false,"supported":true})");
}

TEST_F(DefaultPdf, RequestRunsTheSetCommandAndReportsItsFailure) {
  desktop_file(own_id(), "[Desktop Entry]\nName=Zanfo PDF\n");
  // The answer does not matter here, since the request calls the script with "default" and not
  // with "query", which leads to set_body.
  fake_xdg_mime("");
  EXPECT_EQ(call("request_default_pdf"), "true");
  EXPECT_EQ(slurp(home.path() / "argv"), "default\n" + own_id() + "\napplication/pdf\n");

  // The script writes to both streams and exits with 4. The error repeats the text from standard
  // error, and the noise on standard output stays out of it.
  fake_xdg_mime("", "echo 'xdg-mime: no writable mimeapps.list' >&2; echo noise; exit 4");
  EXPECT_EQ(call("request_default_pdf"), "error: xdg-mime: no writable mimeapps.list");

  // A change that hangs past the limit counts as done.
  fake_xdg_mime("", "exec sleep 30");
  commands::set_default_pdf_time_limit(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("request_default_pdf"), "true");
  // The limit is 300 ms. The bound of 20 s leaves room for a slow machine and is still clearly
  // below the 30 s of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the limit, not the child's 30 s";
}

// ---------------------------------------------------------------- save dialog

TEST_F(Received, APathTheSaveDialogAnsweredMayBeWrittenBySaveFileAs) {
  platform::WindowOptions o;
  o.label = "editor-1";
  ASSERT_TRUE(app.create_window(o));
  const fs::path target = home.path() / "Documents/chosen.pdf";
  fs::create_directories(target.parent_path());
  // The same arguments are sent before and after the dialog, so nothing but the dialog's answer
  // can turn the refusal into a write.
  const Json save_args = {{"path", target.string()}, {"base64", "JVBERi0xLjQK"}};
  EXPECT_EQ(shown(app.call_command("editor-1", "http://127.0.0.1:9/editor", "save_file_as", save_args)),
            "error: file not chosen in the save dialog");
  app.headless_dialogs().answer_file({target.string()});
  // Answering this dialog calls the function registered in SetUp, which records the path for
  // editor-1, the same window that then asks to save.
  EXPECT_EQ(shown(app.call_command("editor-1", "http://127.0.0.1:9/editor", "plugin:dialog|save",
                                   {{"options", {{"defaultPath", "chosen.pdf"}}}})),
            Json(target.string()).dump());
  EXPECT_TRUE(shown(app.call_command("editor-1", "http://127.0.0.1:9/editor", "save_file_as", save_args))
                  .find("error") == std::string::npos);
  EXPECT_EQ(slurp(target), "%PDF-1.4\n");
  // An open dialog's answer is not a save choice.
  const fs::path other = home.path() / "Documents/opened.pdf";
  // The answer reaches the page in the same way, but an open dialog records no save choice, so
  // writing to that path is still refused.
  app.headless_dialogs().answer_file({other.string()});
  app.call_command("editor-1", "http://127.0.0.1:9/editor", "plugin:dialog|open", Json::object());
  EXPECT_EQ(shown(app.call_command("editor-1", "http://127.0.0.1:9/editor", "save_file_as",
                                   {{"path", other.string()}, {"base64", "JVBERi0xLjQK"}})),
            "error: file not chosen in the save dialog");
}

}  // namespace
}  // namespace zanfo
