/*
 * Sends file-system plugin commands to a headless application and checks that each one is answered
 * with an error and that the disk stays untouched. The fixture prepares the application and a
 * folder holding one PDF and one subfolder, and the tests send their commands through call(). The
 * inotify watch starts after the fixture has filled that folder, so its count covers what the
 * commands do and not the set-up.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "lib/run.h"
#include "platform/headless/headless.h"
#include "rete/editor_address.h"
#include "support/test_env.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;

// Events of a folder's inotify watch: opening, reading or creating anything in it.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS | IN_CREATE | IN_ATTRIB | IN_MODIFY);
  }
  ~FolderWatch() { close(fd_); }
  // Reading drains the queue, so a second call counts just the events that came after the first.
  // The descriptor is non-blocking: once the queue is empty read() returns -1 and the loop ends
  // instead of waiting.
  std::size_t pending() const {
    alignas(inotify_event) char buf[4096];
    std::size_t n = 0;
    ssize_t got;
    while ((got = read(fd_, buf, sizeof buf)) > 0) {
      // Each record is a fixed header followed by len bytes of name, so the step to the next one
      // varies.
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++n;
    }
    return n;
  }

 private:
  int fd_;
};

class FileAccessPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context is built by a member initialiser, before this runs. The assertion leaves SetUp
    // on a failure, so *ctx below is not reached without a value.
    ASSERT_TRUE(ctx) << ctx.error();
    setup = prepare_run(app, *ctx, {"zanfo-pdf"});
    std::ofstream(dir.path() / "a.pdf") << "%PDF-1.7";
    fs::create_directories(dir.path() / "sub");
  }
  platform::CommandResult call(const std::string& key, Json args, const std::string& label = "preferences",
                               const std::string& url = "zanfo://localhost/preferenze") {
    return app.call_command(label, url, key, std::move(args));
  }

  // Declared first, so the temporary HOME exists before the context and the application are built
  // and outlives them both.
  test::TempHome home;
  test::TempDir dir;
  std::expected<context::Context, std::string> ctx = context::generate_context();
  platform::HeadlessApplication app;
  platform::SetupFn setup;
};

TEST_F(FileAccessPlugin, EveryAdmittedPathCommandRefusesThePathWithoutTouchingTheDisk) {
  const std::vector<std::string> keys = {"plugin:fs|exists",    "plugin:fs|read_file",  "plugin:fs|read_dir",
                                         "plugin:fs|mkdir",     "plugin:fs|read_text_file",
                                         "plugin:fs|read_text_file_lines"};
  // An existing file, a missing one, a folder, a free name, a relative path and a file URL must
  // get the same wording, so the reply does not tell whether the path exists.
  const std::vector<std::string> paths = {
      (dir.path() / "a.pdf").string(), (dir.path() / "missing.pdf").string(), (dir.path() / "sub").string(),
      (dir.path() / "new").string(),   "relative/a.pdf",                      "file://" + (dir.path() / "a.pdf").string(),
  };
  FolderWatch watch(dir.path());
  for (const auto& key : keys) {
    for (const auto& path : paths) {
      auto r = call(key, {{"path", path}, {"options", {{"recursive", true}}}});
      ASSERT_TRUE(r.is_error()) << key << " " << path;
      EXPECT_EQ(r.error, "forbidden path: " + path + " is outside the allowed scope") << key;
    }
    // From editor windows on an app page and on the production editor, which counts as local.
    for (const std::string& url : {std::string("zanfo://localhost/avvio"), rete::production_editor_origin() + "/editor"}) {
      auto r = call(key, {{"path", paths[0]}}, "editor-1", url);
      EXPECT_EQ(r.error, "forbidden path: " + paths[0] + " is outside the allowed scope") << key << " " << url;
    }
  }
  EXPECT_EQ(watch.pending(), 0u) << "the plugin opened, read or created something";
  // The mkdir key was sent with this path and recursive set, so the folder would exist had the
  // command run.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST_F(FileAccessPlugin, OtherAnswers) {
  struct Case {
    std::string key;
    Json args;
    std::string label, url, error;
  } cases[] = {
      {"plugin:fs|read_file", Json::object(), "preferences", "zanfo://localhost/preferenze",
       "invalid args `path` for command `plugin:fs|read_file`: command plugin:fs|read_file missing required key path"},
      {"plugin:fs|exists", {{"path", 7}}, "about", "zanfo://localhost/informazioni",
       "invalid args `path` for command `plugin:fs|exists`: invalid type: an integer, expected a string"},
      // No file is ever opened, so no id is valid.
      {"plugin:fs|read_text_file_lines_next", {{"rid", 3}}, "preferences", "zanfo://localhost/preferenze",
       "no file is open with id 3"},
      // Keys of the plugin's set that name no command.
      {"plugin:fs|scope-app-index", Json::object(), "preferences", "zanfo://localhost/preferenze",
       "Command plugin:fs|scope-app-index not found"},
      // Remote pages get the access table's refusal first.
      {"plugin:fs|exists", {{"path", "/etc/passwd"}}, "editor-1", "http://127.0.0.1:9/editor",
       "Command plugin:fs|exists not allowed by ACL"},
  };
  // The whole message is compared. The last case has a well-formed path, so getting the ACL
  // message and not "forbidden path" shows which check answers first.
  for (const auto& c : cases) EXPECT_EQ(call(c.key, c.args, c.label, c.url).error, c.error) << c.key;
}

}  // namespace
}  // namespace zanfo
