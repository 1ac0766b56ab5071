// The desktop commands, played as the page through the headless backend, on
// real files in a temporary HOME.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <csignal>
#include <functional>
#include <thread>

#include "commands/documents.h"
#include "commands/invoke_handler.h"
#include "commands/reports.h"
#include "commands/shell_prefs.h"
#include "commands/states.h"
#include "commands/thumbnails.h"
#include "commands/view_prefs.h"
#include "lib/documents.h"
#include "lib/hooks.h"
#include "lib/launch_args.h"
#include "lib/page_loads.h"
#include "lib/setup.h"
#include "lib/windows.h"
#include "mcp/live/host.h"
#include "menu/menu_dialogs.h"
#include "util/text.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "menu/states.h"
#include "platform/dialogs.h"
#include "platform/headless/headless.h"
#include "platform/opener.h"
#include "platform/system.h"
#include "platform/thumbnails.h"
#include "rete/connectivity.h"
#include "rete/downloads.h"
#include "support/desktop_commands.h"
#include "support/files.h"
#include "support/test_env.h"
#include "rete/editor_address.h"
#include "updates/states.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/log.h"
#include "util/png.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using platform::HeadlessApplication;
using platform::WindowEvent;
using platform::WindowEventKind;

const std::string EDITOR = "http://127.0.0.1:9/editor";

using test::put;
using test::shown;
using test::slurp;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serve_desktop_commands(app);
    install_window_event_handler(app);
    previous_opener = platform::set_opener_hook([this](const std::string& target) -> std::expected<void, platform::OpenError> {
      opened.push_back(target);
      return {};
    });
    window("editor-1");
    EDITOR_LANGUAGE.store(2);  // English, unless ZANFO_LANG says otherwise
  }
  void TearDown() override {
    platform::set_opener_hook(previous_opener);
    EDITOR_LANGUAGE.store(0);
  }

  std::shared_ptr<platform::HeadlessWindow> window(const std::string& label) {
    if (auto w = app.window(label)) return w;
    platform::WindowOptions o;
    o.label = label;
    EXPECT_TRUE(app.create_window(o));
    return app.window(label);
  }
  std::string call(const std::string& name, Json args = Json::object(), const std::string& label = "editor-1") {
    // File commands answer off the main thread: the wait only bounds a hang.
    return shown(app.call_command(label, EDITOR, name, std::move(args), test::HANG));
  }
  // What queue_pdf records, for a file of any kind.
  void queue(const std::string& label, const std::string& path) {
    hand_over(path);
    auto d = app.state<Documents>();
    std::lock_guard l(d->mu);
    d->windows[label].open_path = path;
  }
  // As a launch, a drop or a dialog does.
  void hand_over(const fs::path& path) { record_handed_over(app, path.string()); }
  fs::path data() const { return home.data_dir(); }

  test::TempHome home;
  HeadlessApplication app;
  std::vector<std::string> opened;
  platform::OpenerHook previous_opener;
};

std::string b64(const std::string& bytes) { return util::base64_encode(bytes); }

// ---------------------------------------------------------------- dispatch

TEST_F(Desktop, NamesMatchExactlyAndArgumentsBindWithTheFrameworkTexts) {
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  const std::string inv = "error: invalid args ";
  const std::vector<Case> cases = {
      {"debug_lo", Json::object(), "error: Command debug_lo not found"},
      {"Debug_log", {{"message", "x"}}, "error: Command Debug_log not found"},
      {"debug_log ", {{"message", "x"}}, "error: Command debug_log  not found"},
      {"debug-log", {{"message", "x"}}, "error: Command debug-log not found"},
      {"take_pending_open_paths", Json::object(), "error: Command take_pending_open_paths not found"},
      {"set_close_guard", Json::object(),
       inv + "`enabled` for command `set_close_guard`: command set_close_guard missing required key enabled"},
      {"set_close_guard", {{"enabled", "yes"}},
       inv + "`enabled` for command `set_close_guard`: invalid type: a string, expected a boolean"},
      {"set_close_guard", Json::array({true}),
       inv + "`enabled` for command `set_close_guard`: command set_close_guard missing required key enabled"},
      {"is_veverid_shell", Json::array({1}), ""},
      {"report_panels", {{"left", true}},
       inv + "`save` for command `report_panels`: command report_panels missing required key save"},
      {"report_panels", {{"left", nullptr}, {"save", false}}, "null"},
      {"update_menu", {{"hasDoc", nullptr}, {"isDirty", false}, {"canUndo", false}, {"canRedo", false}},
       inv + "`hasDoc` for command `update_menu`: invalid type: null, expected a boolean"},
      {"update_menu", {{"hasDoc", true}, {"isDirty", false}, {"canRedo", false}},
       inv + "`canUndo` for command `update_menu`: command update_menu missing required key canUndo"},
      {"update_menu", {{"hasDoc", true}, {"isDirty", false}, {"canUndo", false}, {"canRedo", false}, {"canCut", nullptr}},
       "null"},
      {"get_file_icon", {{"path", "/nope"}, {"size", 4294967296ull}},
       inv + "`size` for command `get_file_icon`: invalid value: integer `4294967296`, expected u32"},
      {"get_file_icon", {{"path", "/nope"}, {"size", -1}},
       inv + "`size` for command `get_file_icon`: invalid value: integer `-1`, expected u32"},
      {"get_file_icon", {{"path", "/nope"}, {"size", 1.5}},
       inv + "`size` for command `get_file_icon`: invalid type: a floating point number, expected u32"},
      {"get_file_icon", {{"path", "/nope"}, {"size", 4294967295ull}}, "error: file not found: /nope"},
      {"get_file_icon", {{"path", "/nope"}, {"size", nullptr}}, "error: file not found: /nope"},
      {"set_handled_commands", {{"ids", {"a", 1}}},
       inv + "`ids` for command `set_handled_commands`: invalid type: an integer, expected a string"},
      {"set_menu_state", {{"update", {{"hasDoc", true}, {"isDirty", false}}}},
       inv + "`update` for command `set_menu_state`: missing field `has_doc`"},
      {"set_menu_state", {{"update", {{"has_doc", true}, {"is_dirty", 1}}}},
       inv + "`update` for command `set_menu_state`: invalid type: an integer, expected a boolean"},
  };
  for (const auto& c : cases) {
    std::string got = call(c.name, c.args);
    if (c.want.empty())
      EXPECT_EQ(got.rfind("{", 0), 0u) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name << " " << c.args.dump();
  }
  // A raw byte body has no arguments; a command without any ignores it.
  auto raw = app.call_command_raw("editor-1", EDITOR, "set_close_guard", "\x01\x02", {});
  EXPECT_EQ(shown(raw), inv + "`enabled` for command `set_close_guard`: command set_close_guard expected a value "
                              "for key enabled but the IPC call used a bytes payload");
  EXPECT_EQ(shown(app.call_command_raw("editor-1", EDITOR, "get_thumbnail_logging", "x", {})),
            R"({"supported":false,"enabled":false,"log_path":null})");
}

// ---------------------------------------------------------------- documents

TEST(SavePaths, CheckedPathsAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/docs/report", "/docs/report.pdf"},
      {"/docs/report.PDF", "/docs/report.PDF"},
      {"/docs/.pdf", "/docs/.pdf.pdf"},
      {"/docs/dir/", "/docs/dir.pdf"},
      {"/docs/a.b/report", "/docs/a.b/report.pdf"},
      {"/", "/"},
      {"/docs/..", "/docs/.."},
      {"/docs/report.", "error: only PDF files can be saved"},
      {"/docs/report.pdfx", "error: only PDF files can be saved"},
      {"/docs/report.txt", "error: only PDF files can be saved"},
      {"", "error: empty save path"},
  };
  for (const auto& [path, want] : cases) {
    auto got = commands::check_save_path(path);
    EXPECT_EQ(got ? *got : "error: " + got.error(), want) << path;
  }
}

TEST(SavePaths, Base64IsStrictAndSizeIsChecked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"JVBERg==", "%PDF"},
      {"JVBER", "error: Invalid input length: 5"},
      {"JVBERg", "error: Invalid padding"},
      {"JVBERg=", "error: Invalid padding"},
      {"JVB*Rg==", "error: Invalid symbol 42, offset 3."},
      {"JVBER h=", "error: Invalid symbol 32, offset 5."},
      {"JVBERh==", "error: Invalid last symbol 104, offset 5."},
  };
  for (const auto& [text, want] : cases) {
    auto got = commands::decode_pdf_data(text);
    EXPECT_EQ(got ? *got : "error: " + got.error(), want) << text;
  }
  std::string exact(commands::MAX_SAVE_BYTES, 'a');
  EXPECT_TRUE(commands::decode_pdf_data(b64(exact)));
  EXPECT_EQ(commands::decode_pdf_data(b64(exact + "a")).error(), "file too large to save in the desktop shell");
}

TEST_F(Desktop, OpenLimitIsExactAndOnlyTheQueuedFileIsRead) {
  test::TempDir dir;
  fs::path at_limit = dir.path() / "limit.pdf", over = dir.path() / "over.pdf";
  put(at_limit, "");
  put(over, "");
  fs::resize_file(at_limit, commands::MAX_OPEN_BYTES);  // sparse
  fs::resize_file(over, commands::MAX_OPEN_BYTES + 1);
  EXPECT_EQ(call("load_open_file", {{"path", at_limit.string()}}), "error: file is not in the desktop open queue");
  queue("editor-1", at_limit.string());
  auto r = app.call_command("editor-1", EDITOR, "load_open_file", {{"path", (dir.path() / "." / "limit.pdf").string()}},
                            test::HANG);
  ASSERT_EQ(r.kind, CommandResult::Kind::Bytes) << r.error;
  EXPECT_EQ(r.bytes.size(), commands::MAX_OPEN_BYTES);
  queue("editor-1", over.string());
  EXPECT_EQ(call("load_open_file", {{"path", over.string()}}), "error: file too large to open in the desktop shell");
  // The delivered document stays the one read.
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-1").current_path, (dir.path() / "." / "limit.pdf").string());
}

TEST_F(Desktop, SaveOverwritesOnlyTheDeliveredDocumentAndNeverHalfWrites) {
  test::TempDir dir;
  fs::path doc = dir.path() / "report.pdf";
  put(doc, "%PDF-original");
  fs::permissions(doc, fs::perms(0640));
  queue("editor-1", doc.string());
  ASSERT_EQ(call("load_open_file", {{"path", doc.string()}}), "bytes: %PDF-original");

  EXPECT_EQ(call("save_file_path", {{"path", (dir.path() / "other.pdf").string()}, {"base64", b64("x")}}),
            "error: file is not the current desktop document");
  EXPECT_EQ(call("save_file_path", {{"path", (dir.path() / "." / "report.pdf").string()}, {"base64", b64("x")}}),
            "error: file is not the current desktop document");
  EXPECT_EQ(call("save_file_path", {{"path", ""}, {"base64", "%%%"}}), "error: empty save path");
  EXPECT_EQ(call("save_file_path", {{"path", doc.string()}, {"base64", "%%%"}}), "error: Invalid symbol 37, offset 0.");
  EXPECT_EQ(slurp(doc), "%PDF-original");

  // The ".pdf" rule runs before the comparison.
  EXPECT_EQ(call("save_file_path", {{"path", (dir.path() / "report").string()}, {"base64", b64("%PDF-new")}}), "null");
  EXPECT_EQ(slurp(doc), "%PDF-new");
  EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all, fs::perms(0640));
  // Saved through a new file: a page loaded again still reads it.
  EXPECT_EQ(call("load_open_file", {{"path", doc.string()}}), "bytes: %PDF-new");

  // A write that fails midway (file size limit) leaves the old bytes whole.
  std::string big(64 * 1024, 'z');
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string failed = call("save_file_path", {{"path", doc.string()}, {"base64", b64(big)}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.rfind("error: ", 0), 0u) << failed;
  EXPECT_EQ(slurp(doc), "%PDF-new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Saving keeps what makes a file the user's: a file with another name (a hard
// link) or with attributes is written in place, any other is replaced by a
// new file with the old one's mode, group and attributes.
TEST_F(Desktop, SavingKeepsTheFilesIdentity) {
  test::TempDir dir;
  const fs::path plain = dir.path() / "plain.pdf", linked = dir.path() / "linked.pdf",
                 marked = dir.path() / "marked.pdf";
  for (const auto& p : {plain, linked, marked}) {
    put(p, "%PDF-original and longer");
    fs::permissions(p, fs::perms(0604));
  }
  fs::create_hard_link(linked, dir.path() / "other-name.pdf");
  const bool xattrs = ::setxattr(marked.c_str(), "user.zanfo", "kept", 4, 0) == 0;
  std::vector<std::pair<fs::path, bool>> cases = {{plain, false}, {linked, true}};
  if (xattrs) cases.emplace_back(marked, true);
  for (const auto& [path, in_place] : cases) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    queue("editor-1", path.string());
    ASSERT_EQ(call("load_open_file", {{"path", path.string()}}), "bytes: %PDF-original and longer");
    EXPECT_EQ(call("save_file_path", {{"path", path.string()}, {"base64", b64("%PDF-new")}}), "null") << path;
    EXPECT_EQ(slurp(path), "%PDF-new") << path;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, in_place) << path;
    EXPECT_EQ(after.st_mode & 07777, 0604u) << path;
    EXPECT_EQ(after.st_gid, before.st_gid) << path;
  }
  EXPECT_EQ(slurp(dir.path() / "other-name.pdf"), "%PDF-new");
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(marked.c_str(), "user.zanfo", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "kept");
  } else {
    std::cerr << "no user attributes on this file system: the attribute case is left out\n";
  }
  // Nothing left beside the files, nor in the private folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
  if (auto priv = platform::private_temp_dir(); priv && fs::exists(*priv)) {
    for (const auto& e : fs::directory_iterator(*priv)) {
      EXPECT_EQ(e.path().filename().string().rfind("saved-", 0), std::string::npos);
    }
  }
}

// The desktop of a child run as another user: one editor window holding `doc`.
struct ChildDesktop {
  HeadlessApplication app;
  bool opened = false;
  explicit ChildDesktop(const std::string& doc) {
    test::serve_desktop_commands(app);
    platform::WindowOptions o;
    o.label = "editor-1";
    opened = static_cast<bool>(app.create_window(o));
    record_handed_over(app, doc);
    auto d = app.state<Documents>();
    std::lock_guard l(d->mu);
    d->windows["editor-1"].open_path = doc;
  }
  std::string call(const std::string& name, Json args) {
    return shown(app.call_command("editor-1", EDITOR, name, std::move(args)));
  }
};

// Run as another user (the child below): a folder of root's, the document of
// the user's own, with a hard link in another folder and an attribute.
TEST(SaveInPlace, AUserSavesTheirFileInAFolderTheyCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "saving as another user needs root to start it (setpriv)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  constexpr uid_t NOBODY = 65534;
  test::TempDir base;
  fs::permissions(base.path(), fs::perms(0755));
  const fs::path folder = base.path() / "read-only", links = base.path() / "links", home = base.path() / "home",
                 runtime = base.path() / "run";
  for (const auto& d : {folder, links, home, runtime}) fs::create_directory(d);
  for (const auto& d : {home, links, runtime}) ASSERT_EQ(::chown(d.c_str(), NOBODY, NOBODY), 0);
  fs::permissions(runtime, fs::perms(0700));
  const fs::path doc = folder / "report.pdf";
  put(doc, "%PDF-original and longer");
  ASSERT_EQ(::chown(doc.c_str(), NOBODY, NOBODY), 0);
  fs::permissions(doc, fs::perms(0640));
  fs::create_hard_link(doc, links / "same.pdf");
  bool xattrs = ::setxattr(doc.c_str(), "user.zanfo", "kept", 4, 0) == 0;
  struct stat before {};
  ASSERT_EQ(::stat(doc.c_str(), &before), 0);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string command = "ZANFO_SAVE_CHILD_DOC='" + doc.string() + "' HOME='" + home.string() +
                        "' XDG_CACHE_HOME='" + (home / ".cache").string() + "' XDG_DATA_HOME='" +
                        (home / ".local/share").string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() + "' XDG_RUNTIME_DIR='" + runtime.string() +
                        "' TMPDIR='" + runtime.string() + "' /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                        "' --gtest_filter='SaveInPlaceChild.SavesTheDeliveredDocument' >'" + (base.path() / "child.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(base.path() / "child.log");
  ASSERT_NE(slurp(base.path() / "child.log").find("[  PASSED  ] 1 test"), std::string::npos)
      << slurp(base.path() / "child.log");

  EXPECT_EQ(slurp(doc), "%PDF-new");
  EXPECT_EQ(slurp(links / "same.pdf"), "%PDF-new");
  struct stat after {};
  ASSERT_EQ(::stat(doc.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_uid, NOBODY);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(doc.c_str(), "user.zanfo", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "kept");
  }
  // The private copy is gone once the file holds the bytes.
  EXPECT_TRUE(fs::is_empty(runtime / "zanfo-pdf"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(SaveInPlaceChild, SavesTheDeliveredDocument) {
  const char* doc = std::getenv("ZANFO_SAVE_CHILD_DOC");
  if (!doc) GTEST_SKIP() << "run by SaveInPlace as another user";
  ASSERT_NE(::geteuid(), 0u);
  ChildDesktop desktop(doc);
  ASSERT_TRUE(desktop.opened);
  auto call = [&](const std::string& name, Json args) { return desktop.call(name, std::move(args)); };
  ASSERT_EQ(call("load_open_file", {{"path", doc}}), "bytes: %PDF-original and longer");
  EXPECT_EQ(call("save_file_path", {{"path", doc}, {"base64", b64("%PDF-new")}}), "null");
}

// Run as another user (the child below), in a folder the user may write: a
// file the user may not write is refused with the system's text; one of
// another owner is written in place and keeps its owner; the user's own is
// replaced and keeps its group.
TEST(SaveIdentity, AnotherUsersFilesKeepTheirOwnerAndAReadOnlyFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "saving as another user needs root to start it (setpriv)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  constexpr uid_t NOBODY = 65534;
  constexpr gid_t GROUP = 100;  // the user's other group
  test::TempDir base;
  fs::permissions(base.path(), fs::perms(0755));
  const fs::path folder = base.path() / "docs", home = base.path() / "home", runtime = base.path() / "run";
  for (const auto& d : {folder, home, runtime}) {
    fs::create_directory(d);
    ASSERT_EQ(::chown(d.c_str(), NOBODY, NOBODY), 0);
  }
  fs::permissions(runtime, fs::perms(0700));
  struct File {
    std::string name;
    uid_t uid;
    gid_t gid;
    unsigned mode;
  };
  const std::vector<File> files = {{"read-only.pdf", NOBODY, NOBODY, 0444},
                                   {"others.pdf", 0, 0, 0666},
                                   {"grouped.pdf", NOBODY, GROUP, 0640}};
  std::map<std::string, struct stat> before;
  for (const auto& f : files) {
    fs::path p = folder / f.name;
    put(p, "%PDF-original");
    ASSERT_EQ(::chown(p.c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), f.mode), 0);
    ASSERT_EQ(::stat(p.c_str(), &before[f.name]), 0);
  }

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string command = "ZANFO_SAVE_IDENTITY_DIR='" + folder.string() + "' HOME='" + home.string() +
                        "' XDG_CACHE_HOME='" + (home / ".cache").string() + "' XDG_DATA_HOME='" +
                        (home / ".local/share").string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                        "' XDG_RUNTIME_DIR='" + runtime.string() + "' TMPDIR='" + runtime.string() +
                        "' /usr/bin/setpriv --reuid=65534 --regid=65534 --groups=100 '" + self +
                        "' --gtest_filter='SaveIdentityChild.*' >'" + (base.path() / "child.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(base.path() / "child.log");
  ASSERT_NE(slurp(base.path() / "child.log").find("[  PASSED  ] 1 test"), std::string::npos)
      << slurp(base.path() / "child.log");

  auto now = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
    return st;
  };
  EXPECT_EQ(slurp(folder / "read-only.pdf"), "%PDF-original");
  EXPECT_EQ(now("read-only.pdf").st_mtim.tv_nsec, before["read-only.pdf"].st_mtim.tv_nsec);
  EXPECT_EQ(slurp(folder / "others.pdf"), "%PDF-new");
  EXPECT_EQ(now("others.pdf").st_ino, before["others.pdf"].st_ino);
  EXPECT_EQ(now("others.pdf").st_uid, 0u);
  EXPECT_EQ(slurp(folder / "grouped.pdf"), "%PDF-new");
  EXPECT_NE(now("grouped.pdf").st_ino, before["grouped.pdf"].st_ino);
  EXPECT_EQ(now("grouped.pdf").st_uid, NOBODY);
  EXPECT_EQ(now("grouped.pdf").st_gid, GROUP);
  EXPECT_EQ(now("grouped.pdf").st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST(SaveIdentityChild, SavesEachFile) {
  const char* dir = std::getenv("ZANFO_SAVE_IDENTITY_DIR");
  if (!dir) GTEST_SKIP() << "run by SaveIdentity as another user";
  ASSERT_NE(::geteuid(), 0u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read-only.pdf", "error: Permission denied (os error 13)"}, {"others.pdf", "null"}, {"grouped.pdf", "null"}};
  for (const auto& [name, want] : cases) {
    std::string doc = (fs::path(dir) / name).string();
    ChildDesktop desktop(doc);
    ASSERT_TRUE(desktop.opened);
    ASSERT_EQ(desktop.call("load_open_file", {{"path", doc}}), "bytes: %PDF-original") << name;
    EXPECT_EQ(desktop.call("save_file_path", {{"path", doc}, {"base64", b64("%PDF-new")}}), want) << name;
  }
}

// The same user's save where the file's own filesystem fills up halfway
// through: a small tmpfs in a mount namespace of its own holds the folder.
TEST(SaveInPlace, AWriteThatFailsMidwayNamesThePrivateCopyThatHoldsTheNewBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "saving as another user needs root to start it (setpriv)";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  test::TempDir base;
  fs::permissions(base.path(), fs::perms(0755));
  const fs::path small = base.path() / "small", home = base.path() / "home", runtime = base.path() / "run";
  for (const auto& d : {small, home, runtime}) fs::create_directory(d);
  for (const auto& d : {home, runtime}) ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  fs::permissions(runtime, fs::perms(0700));
  const fs::path doc = small / "report.pdf";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // 64 KiB of room, 48 KiB taken: the 64 KiB document cannot fit.
  std::string command = "/usr/bin/unshare --mount --propagation private /bin/sh -c '"
                        "mount -t tmpfs -o size=64k,mode=0755 zanfo-small \"$0\" && printf %s \"%PDF-old\" > \"$0/report.pdf\" && "
                        "chown 65534:65534 \"$0/report.pdf\" && head -c 49152 /dev/zero > \"$0/filler\" && "
                        "exec \"$@\"' '" + small.string() + "' env ZANFO_SAVE_FULL_CHILD_DOC='" + doc.string() + "' HOME='" +
                        home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() + "' XDG_CACHE_HOME='" +
                        (home / ".cache").string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "' TMPDIR='" +
                        runtime.string() + "' /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                        "' --gtest_filter='SaveInPlaceChild.NamesTheCopy*' >'" + (base.path() / "child.log").string() +
                        "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(base.path() / "child.log");
  ASSERT_NE(slurp(base.path() / "child.log").find("[  PASSED  ] 1 test"), std::string::npos)
      << slurp(base.path() / "child.log");
  // The copy named in the error is the user's to take; nothing else is left.
  std::vector<fs::path> kept(fs::directory_iterator(runtime / "zanfo-pdf"), fs::directory_iterator());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), std::string(64 * 1024, 'n'));
}

TEST(SaveInPlaceChild, NamesTheCopyWhenTheFileCannotTakeTheBytes) {
  const char* doc = std::getenv("ZANFO_SAVE_FULL_CHILD_DOC");
  if (!doc) GTEST_SKIP() << "run by SaveInPlace as another user";
  ASSERT_NE(::geteuid(), 0u);
  ChildDesktop desktop(doc);
  ASSERT_TRUE(desktop.opened);
  auto call = [&](const std::string& name, Json args) { return desktop.call(name, std::move(args)); };
  ASSERT_EQ(call("load_open_file", {{"path", doc}}), "bytes: %PDF-old");
  const std::string bytes(64 * 1024, 'n');
  std::string answer = call("save_file_path", {{"path", doc}, {"base64", b64(bytes)}});
  const std::string lead = "error: No space left on device (os error 28); the new document is kept in ";
  ASSERT_EQ(answer.substr(0, lead.size()), lead) << answer;
  EXPECT_EQ(slurp(answer.substr(lead.size())), bytes);
}

TEST_F(Desktop, SaveAsWritesOnlyWhatTheSaveDialogAnsweredToThatWindow) {
  test::TempDir dir;
  std::string target = (dir.path() / "copy").string();
  std::string written = target + ".pdf";
  put(written, "precious");
  Json args = {{"path", target}, {"base64", b64("%PDF-copy")}};
  EXPECT_EQ(call("save_file_as", args), "error: file not chosen in the save dialog");
  commands::record_save_choice(app, "editor-2", target);
  EXPECT_EQ(call("save_file_as", args), "error: file not chosen in the save dialog");
  EXPECT_EQ(slurp(written), "precious");

  commands::record_save_choice(app, "editor-1", target);
  EXPECT_EQ(call("save_file_as", args), "null");
  EXPECT_EQ(slurp(written), "%PDF-copy");
  WindowDoc doc = window_doc(*app.state<Documents>(), "editor-1");
  EXPECT_EQ(doc.open_path, written);
  EXPECT_EQ(doc.current_path, written);
  EXPECT_TRUE(app.state<ReceivedPdfs>()->downloads.contains(written));
  // The new name is the window's document now: saving and loading it pass.
  EXPECT_EQ(call("save_file_path", {{"path", written}, {"base64", b64("%PDF-2")}}), "null");
  EXPECT_EQ(call("load_open_file", {{"path", written}}), "bytes: %PDF-2");
  EXPECT_EQ(slurp(data() / "recenti.json"),
            "[\n  {\n    \"kind\": \"local\",\n    \"id\": \"" + written + "\",\n    \"name\": \"copy.pdf\"\n  }\n]");
}

// Every file and its bytes under a folder, links as their targets.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else
      out[rel] = e.is_directory() ? "/" : slurp(e.path());
  }
  return out;
}

TEST_F(Desktop, PathsWithANulAreRefusedBeforeAnyFileIsTouched) {
  test::TempDir dir;
  put(dir.path() / "notes.txt", "secret");
  put(dir.path() / "sub" / "a.pdf", "%PDF-a");
  fs::create_directories(data());
  const std::string nul(1, '\0');
  // The text up to the NUL names a real file or folder: what a system call
  // would act on.
  const std::vector<std::string> paths = {
      (dir.path() / "notes.txt").string() + nul + ".pdf",
      (dir.path() / "sub").string() + nul + "x/a.pdf",
  };
  auto before = tree(dir.path());
  auto data_before = tree(data());
  for (const auto& path : paths) {
    // What earlier steps might have recorded for the window.
    queue("editor-1", path);
    {
      auto d = app.state<Documents>();
      std::lock_guard l(d->mu);
      d->windows["editor-1"].current_path = path;
    }
    commands::record_save_choice(app, "editor-1", path);
    rete::record_session_download(path);
    const std::string not_found = "error: file not found: " + path;
    const std::vector<std::pair<std::string, Json>> cases = {
        {not_found, {{"cmd", "open_file_path"}}},
        {"error: file is not in the desktop open queue", {{"cmd", "load_open_file"}}},
        {"error: file is not the current desktop document", {{"cmd", "save_file_path"}, {"base64", b64("x")}}},
        {"error: file not chosen in the save dialog", {{"cmd", "save_file_as"}, {"base64", b64("x")}}},
        {"error: file non scaricato in questa sessione", {{"cmd", "open_download"}}},
        {"error: file non scaricato in questa sessione", {{"cmd", "reveal_download"}}},
        {not_found, {{"cmd", "get_file_thumbnail"}}},
        {not_found, {{"cmd", "get_file_icon"}}},
        {not_found, {{"cmd", "preview_file"}}},
    };
    for (auto [want, args] : cases) {
      std::string name = args["cmd"];
      args.erase("cmd");
      args["path"] = path;
      EXPECT_EQ(call(name, args), want) << name;
    }
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(tree(data()), data_before);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(app.window("pdf-preview"));
  EXPECT_TRUE(app.window("editor-1")->evaluated().empty());
}

TEST_F(Desktop, APageReachesOnlyTheFilesTheProgramHandedOver) {
  test::TempDir dir;
  const std::string fixture = std::string(ZANFO_SOURCE_DIR) + "/tests/fixtures/pdf/wide-page.pdf";
  auto pdf = [&](const std::string& name) {
    fs::copy_file(fixture, dir.path() / name);
    return (dir.path() / name).string();
  };
  put(dir.path() / "notes.txt", "secret text");
  const std::string nobody = pdf("nobody.pdf"), link = (dir.path() / "secretlink.pdf").string();
  fs::create_symlink(dir.path() / "notes.txt", link);
  fs::create_directories(data());
  auto data_before = tree(data());
  auto dir_before = tree(dir.path());
  {
    // A renderer started for them would leave its mark.
    test::TempDir bin;
    const fs::path mark = bin.path() / "ran";
    put(bin.path() / "pdftoppm", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
    fs::permissions(bin.path() / "pdftoppm", fs::perms(0755));
    test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    for (const auto& given : {nobody, link}) {
      const std::string not_found = "error: file not found: " + given;
      const std::vector<std::pair<std::string, Json>> cases = {
          {not_found, {{"cmd", "open_file_path"}, {"path", given}}},
          {"error: file is not in the desktop open queue", {{"cmd", "load_open_file"}, {"path", given}}},
          {not_found, {{"cmd", "get_file_thumbnail"}, {"path", given}}},
          {not_found, {{"cmd", "get_file_icon"}, {"path", given}}},
          {not_found, {{"cmd", "preview_file"}, {"path", given}}},
          {not_found, {{"cmd", "add_recent_document"}, {"id", given}, {"name", "x.pdf"}}},
      };
      for (auto [want, args] : cases) {
        std::string name = args["cmd"];
        args.erase("cmd");
        EXPECT_EQ(call(name, args), want) << name << " " << given;
      }
    }
    EXPECT_FALSE(fs::exists(mark));
  }
  EXPECT_EQ(tree(data()), data_before) << "no recent entry written";
  EXPECT_EQ(tree(dir.path()), dir_before);
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_TRUE(app.window("editor-1")->evaluated().empty());
  EXPECT_EQ(call("add_recent_document", {{"id", "cloud-7"}, {"name", "Cloud.pdf"}}), "null");

  // Each way the program hands a file over opens it to the page, which then
  // reads it, pictures it and may name it again.
  const std::string launched = pdf("launched.pdf"), dropped = pdf("dropped.pdf"), chosen = pdf("chosen.pdf"),
                    picked = pdf("picked.pdf"), recent = pdf("recent.pdf"), downloaded = pdf("downloaded.pdf");
  const std::string whole = "bytes: " + slurp(fixture);
  auto readable = [&](const std::string& label, const std::string& path) {
    EXPECT_EQ(call("load_open_file", {{"path", path}}, label), whole) << path;
    EXPECT_EQ(call("open_file_path", {{"path", path}}, label), "null") << path;
    EXPECT_EQ(Json::parse(call("get_file_thumbnail", {{"path", path}}))["width"], 256) << path;
    EXPECT_EQ(Json::parse(call("get_file_icon", {{"path", path}, {"size", 64}}))["width"], 64) << path;
  };
  ASSERT_TRUE(handle_launch_args(app, {"zanfo-pdf", launched}));
  std::string launch_window;
  {
    auto d = app.state<Documents>();
    std::lock_guard l(d->mu);
    for (const auto& [label, doc] : d->windows)
      if (doc.open_path == launched) launch_window = label;
  }
  ASSERT_FALSE(launch_window.empty());
  readable(launch_window, launched);

  WindowEvent drop{.kind = WindowEventKind::FilesDropped, .label = "editor-1", .paths = {dropped}};
  app.raise_window_event(drop);
  readable("editor-1", dropped);

  app.headless_dialogs().answer_file({chosen});
  menu::show_open_pdf_dialog(app, std::string("editor-1"));
  // The document opens on a thread of its own.
  app.pump_until([&] { return window_doc(*app.state<Documents>(), "editor-1").open_path == chosen; }, test::HANG);
  readable("editor-1", chosen);

  // The page's own open dialog, wired as the desktop mode wires it.
  app.add_plugin(platform::dialog_plugin(
      app, nullptr, [this](const std::string&, const std::string& path) { record_handed_over(app, path); }));
  app.headless_dialogs().answer_file({picked});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", false}}}}), Json(picked).dump());
  EXPECT_EQ(call("open_file_path", {{"path", picked}}), "null");
  readable("editor-1", picked);

  // A recent document of an earlier run, as the start-up read it.
  app.state<Recents>()->list = parse_recents(R"([{"kind": "local", "id": ")" + recent + R"(", "name": "recent.pdf"}])");
  EXPECT_EQ(call("open_file_path", {{"path", recent}}), "null");
  readable("editor-1", recent);

  platform::DownloadEvent done{.phase = platform::DownloadPhase::Finished, .label = "editor-1",
                               .url = "https://x.invalid/d", .path = downloaded, .success = true};
  rete::handle_download(app, done);
  EXPECT_EQ(call("add_recent_document", {{"id", downloaded}, {"name", "downloaded.pdf"}}), "null");
  EXPECT_EQ(call("open_file_path", {{"path", downloaded}}), "null");
  readable("editor-1", downloaded);

  // A handed-over link stands for the file it named then: turned to another
  // file, it reads, pictures and overwrites nothing.
  const std::string handed = (dir.path() / "handed.pdf").string();
  fs::create_symlink(launched, handed);
  WindowEvent again{.kind = WindowEventKind::FilesDropped, .label = "editor-1", .paths = {handed}};
  app.raise_window_event(again);
  EXPECT_EQ(call("load_open_file", {{"path", handed}}), whole);
  fs::remove(handed);
  fs::create_symlink(dir.path() / "notes.txt", handed);
  EXPECT_EQ(call("load_open_file", {{"path", handed}}), "error: file is not in the desktop open queue");
  EXPECT_EQ(call("open_file_path", {{"path", handed}}), "error: file not found: " + handed);
  EXPECT_EQ(call("get_file_thumbnail", {{"path", handed}}), "error: file not found: " + handed);
  EXPECT_EQ(call("preview_file", {{"path", handed}}), "error: file not found: " + handed);
  EXPECT_EQ(call("save_file_path", {{"path", handed}, {"base64", b64("%PDF-x")}}),
            "error: file is not the current desktop document");
  EXPECT_EQ(slurp(dir.path() / "notes.txt"), "secret text");
  EXPECT_FALSE(app.window("pdf-preview"));
}

TEST_F(Desktop, DownloadsOpenOnlyWhenThisRunMadeThemAndNeverAsPrograms) {
  test::TempDir dir;
  fs::path pdf = dir.path() / "x.pdf", launcher = dir.path() / "x.desktop", script = dir.path() / "run.pdf";
  put(pdf, "%PDF-1.4\n");
  put(launcher, "[Desktop Entry]\nExec=sh\n");
  put(script, "#!/bin/sh\n");
  fs::permissions(script, fs::perms(0755));
  for (const auto& p : {pdf, launcher, script}) rete::record_session_download(p.string());
  EXPECT_EQ(call("open_download", {{"path", (dir.path() / "y.pdf").string()}}),
            "error: file non scaricato in questa sessione");
  EXPECT_EQ(call("open_download", {{"path", dir.path().string() + "//x.pdf"}}), "null");
  EXPECT_EQ(call("open_download", {{"path", (dir.path() / ".." / dir.path().filename() / "x.pdf").string()}}),
            "error: file non scaricato in questa sessione");
  EXPECT_EQ(call("open_download", {{"path", launcher.string()}}), "error: file eseguibile: non lo apro");
  EXPECT_EQ(call("open_download", {{"path", script.string()}}), "error: file eseguibile: non lo apro");
  // Programs without an exec bit: scripts, archives a runtime starts, a
  // script under another name.
  for (const char* name : {"run.sh", "app.jar", "tool.py", "page.html", "notes"}) {
    fs::path p = dir.path() / name;
    put(p, std::string(name) == "notes" ? "#!/usr/bin/python3\n" : "x");
    rete::record_session_download(p.string());
    EXPECT_EQ(call("open_download", {{"path", p.string()}}), "error: file eseguibile: non lo apro") << name;
  }
  EXPECT_EQ(call("reveal_download", {{"path", script.string()}}), "null");
  // Opened by kind: what a viewer shows, named and made as that kind.
  const std::string png = "\x89PNG\r\n\x1a\n....", zip = std::string("PK\x03\x04", 4) + "....";
  const std::string elf = "\x7f" "ELF....";
  const std::vector<std::tuple<std::string, std::string, bool>> kinds = {
      {"notes.md", "# Notes\n\nText.\n", true},
      {"plain.txt", "some text\n", true},
      {"empty.txt", "", true},
      {"table.csv", "a,b\n1,2\n", true},
      {"page.png", png, true},
      {"PAGE.PNG", png, true},
      {"photo.jpg", "\xff\xd8\xff\xe0....", true},
      {"letter.docx", zip, true},
      {"sheet.xlsx", zip, true},
      {"tool.deb", "!<arch>\ndebian-binary", false},
      {"tool.rpm", "\xed\xab\xee\xdb....", false},
      {"setup.msi", "\xd0\xcf\x11\xe0....", false},
      {"disk.iso", "CD001....", false},
      {"macros.docm", zip, false},
      {"share.torrent", "d8:announce", false},
      {"page.svg", "<svg/>", false},
      {"fake.pdf", elf, false},
      {"script.txt", "#!/bin/sh\nrm -rf ~\n", false},
      {"text.png", "not a picture\n", false},
      {"program.docx", elf, false},
      {"page.md", "<html><script></script></html>", false},
  };
  for (const auto& [name, bytes, opens] : kinds) {
    fs::path p = dir.path() / name;
    put(p, bytes);
    rete::record_session_download(p.string());
    EXPECT_EQ(call("open_download", {{"path", p.string()}}), opens ? "null" : "error: file eseguibile: non lo apro")
        << name;
  }
  fs::remove(pdf);
  EXPECT_EQ(call("open_download", {{"path", pdf.string()}}), "error: file non scaricato in questa sessione");
  std::vector<std::string> want = {dir.path().string() + "//x.pdf", dir.path().string()};
  for (const auto& [name, bytes, opens] : kinds)
    if (opens) want.push_back((dir.path() / name).string());
  EXPECT_EQ(opened, want);
}

TEST_F(Desktop, SettingsFilesKeepTheirModeAndLink) {
  test::TempDir real;
  fs::create_directories(data());
  for (const char* name : {"recenti.json", "lingua-editor.txt", "informazioni.json"}) {
    put(real.path() / name, "old");
    fs::permissions(real.path() / name, fs::perms(0640));
    fs::create_symlink(real.path() / name, data() / name);
  }
  EXPECT_EQ(call("add_recent_document", {{"id", "abc"}, {"name", "x.pdf"}}), "null");
  EXPECT_EQ(call("set_editor_language", {{"value", "it"}}), "null");
  EXPECT_EQ(call("set_about_auto_open", {{"enabled", false}}), "null");
  for (const char* name : {"recenti.json", "lingua-editor.txt", "informazioni.json"}) {
    EXPECT_TRUE(fs::is_symlink(data() / name)) << name;
    EXPECT_NE(slurp(real.path() / name), "old") << name;
    EXPECT_EQ(fs::status(real.path() / name).permissions() & fs::perms::all, fs::perms(0640)) << name;
  }
  EXPECT_EQ(slurp(real.path() / "lingua-editor.txt"), "it");
}

TEST_F(Desktop, ExternalLinksOpenOnlyAllowedSchemesInSerialisedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  HTTPS://Example.COM/a?b=1#c  ", "https://example.com/a?b=1#c"},
      {"http://example.com:80", "http://example.com/"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"tel:+39 06", "tel:+39%2006"},
      {"https://it.wikipedia.org/wiki/Caffè", "https://it.wikipedia.org/wiki/Caff%C3%A8"},
      {"https://例え.jp/", "https://xn--r8jz45g.jp/"},
      {"https://Bücher.example/a?q=è é", "https://xn--bcher-kva.example/a?q=%C3%A8%20%C3%A9"},
      {"https://faß.de/", "https://xn--fa-hia.de/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"HTTPS:example.com", "https://example.com/"},
      {"https://user:secret@example.com/x", "https://example.com/x"},
      {"https://xn--zz.example/", "https://xn--zz.example/"},
      {"https://a\u00ADb\u200B.example/", "https://ab.example/"},
      {"https://\u2488.example/", ""},
      {"JavaScript:alert(1)", ""},
      {"FILE:/etc/passwd", ""},
      {"mailto:", ""},
      {"data:text/html,<b>x</b>", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https://", ""},
      {"-x", ""},
  };
  for (const auto& [url, want] : cases) {
    opened.clear();
    std::string got = call("open_external", {{"url", url}});
    if (want.empty()) {
      EXPECT_EQ(got, "error: schema non ammesso") << url;
      EXPECT_TRUE(opened.empty()) << url;
    } else {
      EXPECT_EQ(got, "null") << url;
      EXPECT_EQ(opened, std::vector<std::string>{want}) << url;
    }
  }
}

// ---------------------------------------------------------------- recents

TEST_F(Desktop, RecentsKeepTenNewestFirstByteExact) {
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(call("add_recent_document", {{"id", "doc-" + std::to_string(i)}, {"name", i == 10 ? "" : "N"}}), "null");
  EXPECT_EQ(call("add_recent_document", {{"id", "   "}, {"name", "x"}}), "error: id del documento vuoto");
  std::string want = "[";
  for (int i = 10; i >= 1; --i) {
    want += i == 10 ? "\n" : ",\n";
    want += "  {\n    \"kind\": \"zanfo\",\n    \"id\": \"doc-" + std::to_string(i) + "\",\n    \"name\": \"" +
            (i == 10 ? "document.pdf" : "N") + "\"\n  }";
  }
  want += "\n]";
  EXPECT_EQ(slurp(data() / "recenti.json"), want);
  // The same document moves to the front with its new name.
  call("add_recent_document", {{"id", "doc-5"}, {"name", "again"}});
  auto list = app.state<Recents>()->list;
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], (RecentDocument{"zanfo", "doc-5", "again"}));
  EXPECT_EQ(call("clear_recent_documents"), "null");
  EXPECT_EQ(slurp(data() / "recenti.json"), "[]");
}

// ---------------------------------------------------------------- menu state

TEST_F(Desktop, MenuStateDefaults) {
  struct Case {
    std::string name;
    Json args;
    std::array<bool, 5> flags;  // undo, redo, cut, copy, paste
  };
  const std::vector<Case> cases = {
      {"set_menu_state", {{"update", {{"has_doc", true}, {"is_dirty", false}}}}, {false, false, true, true, true}},
      {"set_menu_state", {{"update", {{"has_doc", false}, {"is_dirty", false}, {"can_cut", true}}}},
       {false, false, true, false, false}},
      {"set_menu_state",
       {{"update", {{"has_doc", true}, {"is_dirty", true}, {"can_undo", true}, {"can_paste", nullptr}, {"x", 1}}}},
       {true, false, true, true, true}},
      {"update_menu",
       {{"hasDoc", true}, {"isDirty", false}, {"canUndo", false}, {"canRedo", true}, {"canPaste", nullptr}, {"canCopy", false}},
       {false, true, true, false, true}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call(c.name, c.args), "null") << c.args.dump();
    auto menus = app.state<Menus>();
    const MenuEntry& e = menus->windows["editor-1"];
    EXPECT_EQ((std::array<bool, 5>{e.can_undo, e.can_redo, e.can_cut, e.can_copy, e.can_paste}), c.flags)
        << c.args.dump();
  }
}

TEST_F(Desktop, PrintOnLoadIsSentOnceWhenTheDocumentArrives) {
  app.state<Documents>()->windows["editor-1"].print_on_load = true;
  auto w = window("editor-1");
  auto prints = [&] {
    int n = 0;
    for (const auto& s : w->evaluated()) n += s.find("file.print") != std::string::npos;
    return n;
  };
  call("update_menu", {{"hasDoc", false}, {"isDirty", false}, {"canUndo", false}, {"canRedo", false}});
  EXPECT_EQ(prints(), 0);
  call("update_menu", {{"hasDoc", true}, {"isDirty", false}, {"canUndo", false}, {"canRedo", false}});
  call("set_menu_state", {{"update", {{"has_doc", true}, {"is_dirty", false}}}});
  EXPECT_EQ(prints(), 1);
}

TEST_F(Desktop, CloseGuardAndCloseWindow) {
  // The guard and unsaved changes hold for windows on the editor's page.
  auto w = window("editor-1");
  w->set_url(rete::EDITOR_URL());
  auto close_requested = [&](const std::string& label) {
    platform::WindowEvent ev{.kind = platform::WindowEventKind::CloseRequested, .label = label};
    app.raise_window_event(ev);
    return ev.prevent_close;
  };
  auto asked_to_close = [&] {
    auto s = w->evaluated();
    return std::count_if(s.begin(), s.end(), [](const std::string& x) { return x.find("window.close") != std::string::npos; });
  };
  call("set_menu_state", {{"update", {{"has_doc", true}, {"is_dirty", true}}}});
  EXPECT_TRUE(close_requested("editor-1"));
  EXPECT_EQ(asked_to_close(), 1);
  call("set_menu_state", {{"update", {{"has_doc", true}, {"is_dirty", false}}}});
  // The guard of any page holds for every editor window.
  window("editor-2");
  EXPECT_EQ(call("set_close_guard", {{"enabled", true}}, "editor-2"), "null");
  EXPECT_TRUE(close_requested("editor-1"));
  EXPECT_EQ(asked_to_close(), 2);
  // The page's own close passes once.
  EXPECT_EQ(call("close_window"), "null");
  EXPECT_TRUE(app.state<WindowCloseState>()->passing.empty());
  EXPECT_TRUE(w->destroyed());
  // The guard still holds for the next window.
  window("editor-3")->set_url(rete::EDITOR_URL());
  EXPECT_TRUE(close_requested("editor-3"));
}

TEST_F(Desktop, PageAnswersHandledIdsAndTitles) {
  EXPECT_EQ(call("report_to_shell", {{"key", "k"}, {"value", "1"}}), "null");
  EXPECT_EQ(call("report_to_shell", {{"key", "k"}, {"value", "2"}}), "null");
  EXPECT_EQ(call("report_to_shell", {{"key", "n"}}), "null");
  auto replies = app.state<PageReplies>()->replies;
  EXPECT_EQ((replies[{"editor-1", "k"}]), std::optional<std::string>("2"));
  EXPECT_EQ((replies[{"editor-1", "n"}]), std::nullopt);
  call("set_handled_commands", {{"ids", {"file.save", "file.save", "edit.find"}}});
  call("set_handled_commands", {{"ids", {"view.zoomIn"}}});
  EXPECT_EQ(app.state<HandledCommands>()->ids, (std::unordered_set<std::string>{"view.zoomIn"}));
  test::ScopedEnv lang("ZANFO_LANG", "en");
  app.state<mcp::live::Host>()->opened.insert("editor-1");
  call("set_window_title", {{"title", "a.pdf"}});
  EXPECT_EQ(window("editor-1")->title(), "a.pdf – Assistant");
  call("set_window_title", {{"title", "a.pdf – Assistant"}});
  EXPECT_EQ(window("editor-1")->title(), "a.pdf – Assistant");
}

// ---------------------------------------------------------------- view prefs

TEST_F(Desktop, ZoomIsRoundedAndClampedAndKeepsTheOtherKey) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"mode", "zoom"}, {"percent", 12}}, R"({"mode":"percent","percent":25})"},
      {{{"mode", "zoom"}, {"percent", 149.5}}, R"({"mode":"percent","percent":150})"},
      {{{"mode", "zoom"}, {"percent", 149.4}}, R"({"mode":"percent","percent":149})"},
      {{{"mode", "zoom"}, {"percent", 1000}}, R"({"mode":"percent","percent":400})"},
      {{{"mode", "zoom"}, {"percent", -3}}, R"({"mode":"percent","percent":25})"},
      {{{"mode", "fitPage"}, {"percent", 150}}, R"({"mode":"fitPage"})"},
      {{{"mode", "zoom"}, {"percent", nullptr}}, "error: scala non valida"},
      {{{"mode", "percent"}, {"percent", 100}}, "error: scala non valida"},
  };
  for (const auto& [args, want] : cases) {
    std::string got = call("report_zoom", args);
    if (got == "null") got = call("zoom_on_open");
    EXPECT_EQ(got, want) << args.dump();
  }
  EXPECT_EQ(call("set_open_zoom", {{"value", "Last"}}), "error: valore non valido");
  EXPECT_EQ(call("set_open_zoom", {{"value", "fitWidth"}}), "null");
  EXPECT_EQ(call("zoom_on_open"), R"({"mode":"fitWidth"})");
  EXPECT_EQ(slurp(data() / "vista.json"), "{\n  \"openZoom\": \"fitWidth\",\n  \"lastZoom\": {\n    \"mode\": \"fitPage\"\n  }\n}");
  put(data() / "vista.json", "{not json");
  EXPECT_EQ(call("zoom_on_open"), R"({"mode":"fitPage"})");
}

TEST_F(Desktop, EditorLanguageWords) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"en\n", "\"en\""}, {"EN", "null"}, {"auto", "\"auto\""}, {"pt", "null"}};
  for (const auto& [text, want] : files) {
    put(data() / "lingua-editor.txt", text);
    EXPECT_EQ(call("editor_language"), want) << text;
  }
  fs::remove(data() / "lingua-editor.txt");
  EXPECT_EQ(call("editor_language"), "null");
  EXPECT_EQ(call("set_editor_language", {{"value", "pt"}}), "error: lingua non valida");
  EXPECT_EQ(call("set_editor_language", {{"value", " fr"}}), "error: lingua non valida");
  EXPECT_FALSE(fs::exists(data() / "lingua-editor.txt"));
  EXPECT_EQ(call("set_editor_language", {{"value", "fr"}}), "null");
  EXPECT_EQ(slurp(data() / "lingua-editor.txt"), "fr");
  EXPECT_EQ(EDITOR_LANGUAGE.load(), 3);
  EXPECT_EQ(window("editor-1")->evaluated().back(), "window.__zanfoEditorLanguage && window.__zanfoEditorLanguage('fr');");
  EXPECT_EQ(call("set_editor_language", {{"value", "auto"}}), "null");
  EXPECT_EQ(EDITOR_LANGUAGE.load(), 0);
}

TEST_F(Desktop, PanelsFollowRememberLayout) {
  EXPECT_EQ(call("panel_preferences"), R"({"left":null,"right":null})");
  EXPECT_EQ(call("report_panels", {{"left", true}, {"save", true}}), "null");
  EXPECT_EQ(call("report_panels", {{"right", false}, {"save", true}}), "null");
  EXPECT_EQ(slurp(data() / "pannelli.json"), "{\n  \"left\": true,\n  \"right\": false\n}");
  EXPECT_EQ(call("panel_preferences"), R"({"left":true,"right":false})");
  EXPECT_EQ(call("set_remember_layout", {{"enabled", false}}), "null");
  EXPECT_EQ(slurp(data() / "impostazioni.json"), "{\n  \"checkUpdates\": true,\n  \"rememberLayout\": false\n}");
  EXPECT_EQ(call("panel_preferences"), R"({"left":null,"right":null})");
}

// ---------------------------------------------------------------- reports

TEST(BuildIds, FoundByTheirMarkers) {
  const std::string esc = "\\\"b\\\":\\\"build-v-";
  const std::string plain = "\"b\":\"build-v-";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<!--build_v_A1.b-c_d-->", "A1.b-c_d"},
      {"<!--build_v_ abc -->", "abc"},
      {"<!--build_v_-->" + plain + "XYZ\"", "XYZ"},
      {esc + "bad/id\\\"" + plain + "good\"", std::nullopt},
      {plain + "no-end", std::nullopt},
      {"<!--build_v_" + std::string(41, 'a') + "-->", std::nullopt},
      {"<!--build_v_" + std::string(40, 'a') + "-->", std::string(40, 'a')},
      {"<!--build_v_a+b-->", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(commands::extract_build_id(html), want) << html;
}

TEST_F(Desktop, BuildReportsAnnounceANewerBuildOnce) {
  window("editor-2");
  window("editor-3");
  auto updates_seen = [&](const std::string& label) {
    std::vector<std::string> out;
    for (const auto& s : window(label)->evaluated())
      if (s.find("zanfo-desktop-update-available") != std::string::npos) out.push_back(s);
    return out;
  };
  EXPECT_EQ(call("report_build", {{"loadedHtml", "<!--build_v_A-->"}}, "editor-1"),
            R"({"loaded":"A","available":"A","updateAvailable":false})");
  EXPECT_EQ(call("report_build", {{"loadedHtml", "<!--build_v_B-->"}}, "editor-2"),
            R"({"loaded":"B","available":"B","updateAvailable":false})");
  EXPECT_EQ(updates_seen("editor-1"),
            std::vector<std::string>{"window.dispatchEvent(new CustomEvent(\"zanfo-desktop-update-available\", { "
                                     "detail: {\"available\":\"B\",\"loaded\":\"A\"} }));"});
  call("report_build", {{"loadedHtml", "<!--build_v_B-->"}}, "editor-3");
  EXPECT_EQ(updates_seen("editor-1").size(), 1u);
  EXPECT_EQ(call("report_build", {{"loadedHtml", "none"}}, "editor-3"),
            R"({"loaded":"B","available":"B","updateAvailable":false})");
  EXPECT_TRUE(updates_seen("editor-2").empty());
}

TEST_F(Desktop, EditorVersionKeepsWhatPassesItsRule) {
  EXPECT_EQ(call("report_editor_version", {{"version", "2.4 beta"}}), "error: versione non valida");
  EXPECT_EQ(call("report_editor_version",
                 {{"version", " 2.4.1 "}, {"radaee", "3.1"}, {"buildId", std::string(40, 'a')}}),
            "null");
  EXPECT_EQ(call("report_editor_version",
                 {{"version", "2.4.2"}, {"radaee", nullptr}, {"buildTime", "x y"}, {"buildId", std::string(39, 'a') + "g"}}),
            "null");
  auto v = app.state<EditorVersion>()->version;
  EXPECT_EQ(v.version, "2.4.2");
  EXPECT_EQ(v.radaee, "3.1");
  EXPECT_EQ(v.buildTime, std::nullopt);
  EXPECT_EQ(v.buildId, std::string(39, 'a') + "g");
}

TEST_F(Desktop, UpdateOfferIsGivenOnceAndShellInfoIsFixed) {
  test::ScopedEnv lang("ZANFO_LANG", "en");
  EXPECT_EQ(call("app_update_offer"), "null");
  app.state<AppUpdate>()->update.pending = PendingUpdate{"1.2.0", "https://127.0.0.1/x.dmg", 7};
  Json offer = Json::parse(call("app_update_offer"));
  EXPECT_EQ(offer["version"], "1.2.0");
  EXPECT_EQ(offer["build"], 7);
  EXPECT_EQ(offer["texts"]["title"], "Zanfo PDF Editor 1.2.0 is available");
  EXPECT_EQ(offer["texts"]["failed"], "Update failed: {}");
  EXPECT_EQ(offer["texts"].size(), 8u);
  EXPECT_EQ(call("app_update_offer"), "null");
  Json info = Json::parse(call("is_veverid_shell"));
  EXPECT_EQ(info["shell"], "zanfo-desktop");
  EXPECT_EQ(info["platform"], "linux");
}

// While a window has unsaved changes the session is asked to hold a logout,
// with the documents named; released once none is left.
TEST_F(Desktop, UnsavedWorkHoldsTheLogoutUntilNoneIsLeft) {
  install_page_load_handler(app);
  window("editor-2");
  queue("editor-1", "/docs/report.pdf");
  queue("editor-2", "/docs/other.pdf");
  auto dirty = [&](const std::string& label, bool on) {
    EXPECT_EQ(call("update_menu", {{"hasDoc", true}, {"isDirty", on}, {"canUndo", on}, {"canRedo", false}}, label),
              "null");
    auto held = app.logout_inhibit();
    return held ? held->reason : std::string("-");
  };
  EXPECT_EQ(app.logout_inhibit(), std::nullopt);
  EXPECT_EQ(dirty("editor-2", true), "Unsaved changes in other.pdf");
  EXPECT_EQ(app.logout_inhibit()->app_id, ZANFO_BUNDLE_ID);
  EXPECT_EQ(dirty("editor-1", true), "Unsaved changes in report.pdf, other.pdf");
  EXPECT_EQ(dirty("editor-1", false), "Unsaved changes in other.pdf");
  // A new page in the window starts clean; so does a window that is gone.
  EXPECT_EQ(dirty("editor-1", true), "Unsaved changes in report.pdf, other.pdf");
  app.load_page("editor-1", EDITOR);
  EXPECT_EQ(app.logout_inhibit()->reason, "Unsaved changes in other.pdf");
  app.window("editor-2")->destroy();
  app.pump();
  EXPECT_EQ(app.logout_inhibit(), std::nullopt);
}

// Records answer their fields in their own order, as the page reads them.
TEST_F(Desktop, RecordsKeepTheirFieldOrder) {
  test::TempDir dir;
  const std::string doc = (dir.path() / "report.pdf").string();
  put(doc, "%PDF-1.7");
  queue("editor-1", doc);
  app.state<AppUpdate>()->update.pending = PendingUpdate{"1.2.0", "https://127.0.0.1/x.dmg", 7};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"take_pending_open_path", R"({"path":")" + doc + R"(","name":"report.pdf","mime":"application/pdf","size":8})"},
      {"report_build", R"({"loaded":null,"available":null,"updateAvailable":false})"},
      {"get_thumbnail_logging", R"({"supported":false,"enabled":false,"log_path":null})"},
      {"is_veverid_shell", R"({"shell":"zanfo-desktop","platform":"linux","editor_url":)" +
                               util::json_quote(rete::EDITOR_URL()) +
                               R"(,"settings":{"thumbnail_logging":{"supported":false,"enabled":false,"log_path":null}}})"},
      {"app_update_offer", R"({"version":"1.2.0","build":7,"texts":{)"},
  };
  for (const auto& [name, want] : cases) {
    Json args = name == "report_build" ? Json{{"loadedHtml", ""}} : Json::object();
    std::string got = call(name, args);
    EXPECT_EQ(got.substr(0, want.size()), want) << name;
  }
}

TEST(LogText, ControlCharactersAreEscapedAndLinesCapped) {
  EXPECT_EQ(util::log_text("a\nb\r\tc\x1b[2J\x7f"), "a\\nb\\r\\tc\\x1b[2J\\x7f");
  EXPECT_EQ(util::log_text("\xff"), "\xEF\xBF\xBD");
  std::string long_text(10000, 'x');
  EXPECT_EQ(util::log_text(long_text), std::string(util::LOG_TEXT_MAX, 'x') + "…");
  EXPECT_EQ(util::log_text("é", 1), "…");
  // C1 controls (U+009B is CSI) are escaped as the C0 ones; U+00A0 is text.
  EXPECT_EQ(util::log_text("a\xC2\x9B" "2Jb\xC2\x80\xC2\xA0"), "a\\x9b2Jb\\x80\xC2\xA0");
}

// The characters that reorder or break a line without being seen are
// escaped as the controls are: U+2028 and U+2029, the bidirectional
// embeddings and overrides (U+202A to U+202E) and isolates (U+2066 to U+2069).
TEST(LogText, LineSeparatorsAndBidirectionalControlsAreEscaped) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u202agpj.exe\u202e", "\\u202agpj.exe\\u202e"},
      {"\u202b\u202c\u202d", "\\u202b\\u202c\\u202d"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      // Their neighbours are text.
      {"\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::log_text(c.text), c.logged) << c.logged;
  // An escape is never cut: it goes whole or not at all.
  EXPECT_EQ(util::log_text("ab\u2028", 6), "ab…");
  EXPECT_EQ(util::log_text("ab\x01", 5), "ab…");
}

TEST(LogText, APageMessageIsCutAt64KiBWithItsWholeSize) {
  EXPECT_EQ(util::LOG_MESSAGE_MAX, 65536u);
  EXPECT_EQ(util::log_message(std::string(65536, 'x')), std::string(65536, 'x'));
  EXPECT_EQ(util::log_message(std::string(65537, 'x')), std::string(65536, 'x') + "… (65537 bytes)");
  EXPECT_EQ(util::log_message(std::string(4u << 20, 'y')), std::string(65536, 'y') + "… (4194304 bytes)");
  EXPECT_EQ(util::log_message("a\nb\u2029"), "a\\nb\\u2029");
}


TEST(LogText, EveryLineHasItsC1ControlsEscaped) {
  std::string got = test::stderr_of([] { util::log_line("x\xC2\x9B" "31m \xC2\x85 \x9B\n[WEBVIEW] \xC3\xA9 \u202e"); });
  // A lone 0x9B byte is no character: it becomes U+FFFD.
  EXPECT_EQ(got, "x\\x9b31m \\x85 \xEF\xBF\xBD\n[WEBVIEW] \xC3\xA9 \\u202e\n");
}

TEST_F(Desktop, DebugLogWritesOneEscapedLineOfAtMost64KiB) {
  std::string message = "start\u2028\u202e" + std::string(200000, 'z');
  std::string got = test::stderr_of([&] { EXPECT_EQ(call("debug_log", {{"message", message}}), "null"); });
  std::string want = "\n[WEBVIEW] start\\u2028\\u202e" + std::string(65536 - 17, 'z') + "… (200011 bytes)\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------- thumbnails

class Thumbnails : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    tmp_env.emplace("TMPDIR", tmp.path().string());
  }
  // Work folders go into the private folder, never straight into TMPDIR.
  bool work_folder_left() const {
    for (const auto& dir : {tmp.path(), platform::private_temp_dir().value()})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("zanfo-ql-")) return true;
    return false;
  }
  test::TempDir tmp;
  std::optional<test::ScopedEnv> tmp_env;
  const std::string fixture = std::string(ZANFO_SOURCE_DIR) + "/tests/fixtures/pdf/wide-page.pdf";
};

TEST_F(Thumbnails, FirstPageFitsTheRequestedSizeAndLeavesNoWorkFolder) {
  hand_over(fixture);
  const std::vector<std::pair<Json, std::array<std::uint32_t, 2>>> cases = {
      {{{"path", fixture}, {"width", 100}, {"height", 60}}, {100, 50}},
      {{{"path", fixture}, {"width", 10}, {"height", 10}}, {32, 16}},
      {{{"path", fixture}}, {256, 128}},
  };
  for (const auto& [args, size] : cases) {
    Json r = Json::parse(call("get_file_thumbnail", args));
    ASSERT_EQ(r["mime"], "image/png") << r.dump();
    auto png = util::base64_decode(r["base64"].get<std::string>());
    ASSERT_TRUE(png);
    auto dims = util::png_size(*png);
    ASSERT_TRUE(dims);
    EXPECT_EQ((std::array<std::uint32_t, 2>{dims->first, dims->second}), size) << args.dump();
    EXPECT_EQ(r["width"], dims->first);
    EXPECT_EQ(r["height"], dims->second);
  }
  EXPECT_FALSE(work_folder_left());
  EXPECT_EQ(call("get_file_thumbnail", {{"path", "/nope.pdf"}}), "error: file not found: /nope.pdf");
}

TEST_F(Thumbnails, AHangingRendererIsKilledAtTheTimeLimit) {
  test::TempDir bin;
  put(bin.path() / "pdftoppm", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(bin.path() / "pdftoppm", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto old = commands::thumbnail_time_limit();
  commands::set_thumbnail_time_limit(std::chrono::milliseconds(300));
  hand_over(fixture);
  auto start = std::chrono::steady_clock::now();
  std::string got = call("get_file_thumbnail", {{"path", fixture}});
  auto took = std::chrono::steady_clock::now() - start;
  commands::set_thumbnail_time_limit(old);
  EXPECT_EQ(got, "error: pdftoppm failed");
  EXPECT_LT(took, std::chrono::seconds(20)) << "the limit, not the child's 30 s";
  EXPECT_FALSE(work_folder_left());
}

TEST_F(Thumbnails, AFifoIsRefusedAtOnceAndNoCommandWaitsBehindARender) {
  test::TempDir dir;
  std::string fifo = (dir.path() / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Handed over, as a drop of it would: its type still keeps it unopened.
  hand_over(fifo);
  hand_over(fixture);
  const std::string not_file = "not a file: " + fifo;
  EXPECT_EQ(call("get_file_thumbnail", {{"path", fifo}}), "error: " + not_file);
  EXPECT_EQ(call("get_file_icon", {{"path", fifo}}), "error: " + not_file);
  EXPECT_EQ(call("preview_file", {{"path", fifo}}),
            "error: anteprima non riuscita (" + not_file + "); icona di riserva: " + not_file);
  queue("editor-1", fifo);
  EXPECT_EQ(call("load_open_file", {{"path", fifo}}), "error: " + not_file);
  EXPECT_EQ(window_doc(*app.state<Documents>(), "editor-1").current_path, std::nullopt);

  // A render that hangs holds no other command of the page.
  test::TempDir bin;
  put(bin.path() / "pdftoppm", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(bin.path() / "pdftoppm", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto old = commands::thumbnail_time_limit();
  commands::set_thumbnail_time_limit(std::chrono::seconds(5));
  std::atomic<bool> answered{false};
  platform::CommandRequest slow{.name = "get_file_thumbnail", .window_label = "editor-1", .page_url = EDITOR,
                                .args = {{"path", fixture}}};
  app.call_command_async(std::move(slow), [&](platform::CommandResult) { answered = true; });
  EXPECT_EQ(call("get_thumbnail_logging"), R"({"supported":false,"enabled":false,"log_path":null})");
  EXPECT_EQ(call("get_file_icon", {{"path", fifo}}), "error: " + not_file);
  EXPECT_FALSE(answered.load()) << "the render should still run";
  app.pump_until([&] { return answered.load(); }, test::HANG);
  commands::set_thumbnail_time_limit(old);
  EXPECT_TRUE(answered.load());
}

// Renders have a pool of their own: with every render worker held by a
// renderer that does not end, and more renders queued behind them, a
// document read is answered all the same.
TEST_F(Thumbnails, ADocumentReadNeverWaitsBehindHangingRenders) {
  test::TempDir bin;
  const fs::path release = bin.path() / "release";
  put(bin.path() / "pdftoppm", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nexit 1\n");
  fs::permissions(bin.path() / "pdftoppm", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto old = commands::thumbnail_time_limit();
  // Longer than any wait below: no render ends unless released.
  commands::set_thumbnail_time_limit(std::chrono::seconds(600));
  struct Release {
    fs::path file;
    ~Release() { put(file, ""); }
  } release_at_end{release};
  std::atomic<int> renders{0};
  hand_over(fixture);
  for (int i = 0; i < 12; ++i) {
    platform::CommandRequest thumb{.name = "get_file_thumbnail", .window_label = "editor-1", .page_url = EDITOR,
                                   .args = {{"path", fixture}}};
    app.call_command_async(std::move(thumb), [&](platform::CommandResult) { ++renders; });
  }
  queue("editor-1", fixture);
  std::optional<std::string> read;
  platform::CommandRequest load{.name = "load_open_file", .window_label = "editor-1", .page_url = EDITOR,
                                .args = {{"path", fixture}}};
  app.call_command_async(std::move(load), [&](platform::CommandResult r) { read = shown(r); });
  bool answered = app.pump_until([&] { return read.has_value(); }, test::HANG);
  int rendered_before = renders.load();
  put(release, "");
  app.pump_until([&] { return renders.load() == 12; }, test::HANG);
  commands::set_thumbnail_time_limit(old);
  ASSERT_TRUE(answered) << "the read waited behind the renders";
  EXPECT_EQ(*read, "bytes: " + slurp(fixture));
  EXPECT_EQ(rendered_before, 0) << "the read came while every render still hung";
  EXPECT_EQ(renders.load(), 12);
}

TEST_F(Thumbnails, IconsAreScaledToTheClampedSizeAndPdfsGetTheirPage) {
  test::TempDir dir;
  put(dir.path() / "notes.txt", "hello");
  hand_over(dir.path() / "notes.txt");
  for (auto [size, want] : std::vector<std::pair<int, std::uint32_t>>{{8, 16}, {1000, 512}, {48, 48}}) {
    Json r = Json::parse(call("get_file_icon", {{"path", (dir.path() / "notes.txt").string()}, {"size", size}}));
    auto png = util::decode_png(*util::base64_decode(r["base64"].get<std::string>()));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, want);
    EXPECT_EQ(png->height, want);
    EXPECT_EQ(r["width"], want);
  }
  fs::copy_file(fixture, dir.path() / "Wide.PDF");
  hand_over(dir.path() / "Wide.PDF");
  Json page = Json::parse(call("get_file_icon", {{"path", (dir.path() / "Wide.PDF").string()}, {"size", 64}}));
  EXPECT_EQ(page["width"], 64);
  EXPECT_EQ(page["height"], 32);
  put(dir.path() / "broken.pdf", "not a pdf");
  hand_over(dir.path() / "broken.pdf");
  Json icon = Json::parse(call("get_file_icon", {{"path", (dir.path() / "broken.pdf").string()}, {"size", 64}}));
  EXPECT_EQ(icon["height"], 64);
}

// A PNG file of `width` x `height` with tEXt chunks.
std::string png_with_texts(std::uint32_t width, std::uint32_t height,
                           const std::vector<std::pair<std::string, std::string>>& texts) {
  util::RgbaImage image{width, height, std::string(std::size_t{width} * height * 4, '\x80')};
  std::string png = *util::encode_png(image);
  auto crc32 = [](std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string chunks;
  for (const auto& [key, value] : texts) {
    std::string body = "tEXt" + key + std::string(1, '\0') + value;
    chunks += be32(static_cast<std::uint32_t>(body.size() - 4)) + body + be32(crc32(body));
  }
  // After the signature and the IHDR chunk (8 + 25 bytes).
  return png.substr(0, 33) + chunks + png.substr(33);
}

std::array<std::uint32_t, 2> reply_size(const std::string& reply) {
  Json r = Json::parse(reply);
  auto png = util::base64_decode(r["base64"].get<std::string>());
  auto dims = util::png_size(*png);
  EXPECT_EQ(r["width"], dims->first);
  EXPECT_EQ(r["height"], dims->second);
  return {dims->first, dims->second};
}

TEST_F(Thumbnails, FilesOtherThanPdfsGetTheDesktopsThumbnail) {
  test::TempDir dir;
  // A picture is its own thumbnail, scaled into the box.
  const fs::path picture = dir.path() / "photo.png";
  put(picture, png_with_texts(300, 150, {}));
  hand_over(picture);
  EXPECT_EQ(reply_size(call("get_file_thumbnail", {{"path", picture.string()}, {"width", 100}, {"height", 40}})),
            (std::array<std::uint32_t, 2>{100, 50}));
  EXPECT_EQ(reply_size(call("get_file_thumbnail", {{"path", picture.string()}})), (std::array<std::uint32_t, 2>{256, 128}));
  EXPECT_EQ(reply_size(call("get_file_thumbnail", {{"path", picture.string()}, {"width", 2000}})),
            (std::array<std::uint32_t, 2>{300, 150}));

  // Another file, with the thumbnail a file manager left in the cache; one
  // left for an older version of the file is not its picture.
  const fs::path notes = dir.path() / "my notes.txt";
  put(notes, "hello");
  hand_over(notes);
  EXPECT_EQ(call("get_file_thumbnail", {{"path", notes.string()}}), "error: no thumbnail for this kind of file");
  struct stat st {};
  ASSERT_EQ(::stat(notes.c_str(), &st), 0);
  const std::string uri = "file://" + util::replace_all(notes.string(), " ", "%20");
  EXPECT_EQ(platform::thumbnail_uri(notes.string()), uri);
  unsigned char digest[16];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(uri.data(), uri.size(), digest, &n, EVP_md5(), nullptr), 1);
  std::string md5;
  for (unsigned int i = 0; i < n; ++i) md5 += fmt::format("{:02x}", digest[i]);
  const fs::path cached = home.path() / ".cache/thumbnails/large" / (md5 + ".png");
  put(cached, png_with_texts(200, 256, {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(st.st_mtim.tv_sec - 1)}}));
  EXPECT_EQ(call("get_file_thumbnail", {{"path", notes.string()}}), "error: no thumbnail for this kind of file");
  put(cached, png_with_texts(200, 256, {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(st.st_mtim.tv_sec)}}));
  EXPECT_EQ(reply_size(call("get_file_thumbnail", {{"path", notes.string()}, {"width", 128}, {"height", 128}})),
            (std::array<std::uint32_t, 2>{100, 128}));
  // The preview shows that picture rather than the icon.
  EXPECT_EQ(call("preview_file", {{"path", notes.string()}}), "null");
  EXPECT_NE(slurp(*app.state<PreviewTemp>()->file).find("class=\"page\""), std::string::npos);
}

TEST_F(Thumbnails, AnInstalledThumbnailerIsRunForItsTypes) {
  test::TempDir dir;
  const fs::path picture = dir.path() / "made.png", seen = dir.path() / "seen.txt", file = dir.path() / "a b.x";
  put(picture, png_with_texts(40, 20, {}));
  put(file, "data");
  // It names what it was given and copies its picture.
  put(dir.path() / "thumb.sh", "#!/bin/sh\nprintf '%s|%s|%s|%s|' \"$1\" \"$2\" \"$3\" \"$4\" > '" + seen.string() +
                                   "'\ncat \"$3\" >> '" + seen.string() + "'\ncp '" + picture.string() + "' \"$4\"\n");
  fs::permissions(dir.path() / "thumb.sh", fs::perms(0755));
  put(home.path() / ".local/share/thumbnailers/zanfo-test.thumbnailer",
      "[Thumbnailer Entry]\nTryExec=" + (dir.path() / "thumb.sh").string() + "\nExec=" + (dir.path() / "thumb.sh").string() +
          " -s %s %i %o\nMimeType=application/x-zanfo-test;\n");
  put(home.path() / ".local/share/thumbnailers/missing.thumbnailer",
      "[Thumbnailer Entry]\nTryExec=/nonexistent/thumbnailer\nExec=/nonexistent/thumbnailer %i %o\n"
      "MimeType=application/x-zanfo-missing;\n");
  // The thumbnailer reads the open file as its standard input.
  auto opened = util::open_regular_file(file);
  ASSERT_TRUE(opened);
  auto made = platform::run_thumbnailer(opened->get(), "application/x-zanfo-test", 64, std::chrono::seconds(20));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, slurp(picture));
  std::string args = slurp(seen);
  const std::string lead = "-s|64|/dev/stdin|";
  ASSERT_EQ(args.substr(0, lead.size()), lead);
  // The output went into a private folder, removed with it.
  std::string rest = args.substr(lead.size());
  EXPECT_FALSE(fs::exists(rest.substr(0, rest.find('|'))));
  EXPECT_EQ(rest.substr(rest.find('|') + 1), "data");
  EXPECT_EQ(platform::run_thumbnailer(opened->get(), "application/x-zanfo-missing", 64, std::chrono::seconds(20)).error(),
            "no thumbnailer for application/x-zanfo-missing");
  EXPECT_EQ(platform::run_thumbnailer(opened->get(), "text/x-none", 64, std::chrono::seconds(20)).error(),
            "no thumbnailer for text/x-none");
}

TEST_F(Thumbnails, PreviewsOpenOneWindowAndKeepTheNewestPage) {
  test::TempDir dir;
  fs::path named = dir.path() / "a<b>&'\".pdf";
  fs::copy_file(fixture, named);
  hand_over(named);
  EXPECT_EQ(call("preview_file", {{"path", named.string()}}), "null");
  auto w = app.window("pdf-preview");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "a<b>&'\".pdf");
  fs::path first = *app.state<PreviewTemp>()->file;
  std::string page = slurp(first);
  EXPECT_NE(page.find("<title>a&lt;b&gt;&amp;&#39;&quot;.pdf</title>"), std::string::npos);
  EXPECT_NE(page.find("class=\"page\""), std::string::npos);
  put(dir.path() / "n.txt", "x");
  hand_over(dir.path() / "n.txt");
  EXPECT_EQ(call("preview_file", {{"path", (dir.path() / "n.txt").string()}}), "null");
  fs::path second = *app.state<PreviewTemp>()->file;
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_NE(slurp(second).find("Anteprima della prima pagina non disponibile<span>n.txt</span>"), std::string::npos);
  EXPECT_EQ(app.windows().size(), 2u);
  EXPECT_EQ(call("preview_file", {{"path", "/nope"}}), "error: file not found: /nope");
}

// ---------------------------------------------------------------- shell prefs

TEST_F(Desktop, AboutPreferenceIsWrittenByteExact) {
  EXPECT_EQ(call("set_about_auto_open", {{"enabled", false}}), "null");
  EXPECT_EQ(slurp(data() / "informazioni.json"), "{\n  \"autoOpen\": false\n}");
  EXPECT_EQ(call("set_about_auto_open", {{"enabled", true}}), "null");
  EXPECT_EQ(slurp(data() / "informazioni.json"), "{\n  \"autoOpen\": true\n}");
  EXPECT_EQ(call("set_check_updates", {{"enabled", false}}), "null");
  EXPECT_EQ(slurp(data() / "impostazioni.json"), "{\n  \"checkUpdates\": false,\n  \"rememberLayout\": true\n}");
}

TEST_F(Desktop, ResetsRemoveTheirFilesAndTheTutorialsAreOfferedOnce) {
  EXPECT_EQ(call("reset_layout"), "null");
  put(data() / "finestra.json", "{}");
  EXPECT_EQ(call("reset_layout"), "null");
  EXPECT_FALSE(fs::exists(data() / "finestra.json"));
  put(data() / "avviso-tutorial.txt", "");
  EXPECT_EQ(call("tutorials_offer"), "null");
  EXPECT_EQ(call("tutorials_notice_reset"), "null");
  EXPECT_EQ(call("tutorials_notice_reset"), "null");
  // Offline holds the offer back without using it up.
  {
    std::lock_guard l(rete::CONNECTIVITY.mu);
    rete::CONNECTIVITY.value = rete::Connectivity{false, true};
  }
  EXPECT_EQ(call("tutorials_offer"), "null");
  {
    std::lock_guard l(rete::CONNECTIVITY.mu);
    rete::CONNECTIVITY.value = rete::Connectivity{true, true};
  }
  EXPECT_EQ(call("connectivity_state"), R"({"online":true,"source":"probe"})");
  Json offer = Json::parse(call("tutorials_offer"));
  EXPECT_EQ(offer["text"], commands::tutorials_offer_text(i18n::current_language()));
  EXPECT_EQ(offer.size(), 5u);
  EXPECT_EQ(call("tutorials_offer"), "null");
  EXPECT_TRUE(util::ends_with(commands::tutorials_offer_text(i18n::DE), "im Menü Hilfe › Video-Tutorials."));
  EXPECT_TRUE(util::ends_with(commands::tutorials_offer_text(i18n::IT), "nel menu Aiuto › Video tutorial."));
  EXPECT_EQ(call("set_thumbnail_logging", {{"enabled", true}}), "error: platform not supported");
}

}  // namespace
}  // namespace zanfo
