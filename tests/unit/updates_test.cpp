// The update check against a release file served on 127.0.0.1, and the
// installation's download into a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/invoke_handler.h"
#include "lib/states.h"
#include "platform/headless/headless.h"
#include "platform/opener.h"
#include "support/desktop_commands.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/test_env.h"
#include "updates/check.h"
#include "updates/install.h"
#include "updates/states.h"
#include "util/files.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using platform::HeadlessApplication;
using test::shown;
using updates::parse_release_file;

// The page address that call() hands over with every command; no test here fetches it.
const std::string EDITOR = "http://127.0.0.1:9/editor";

// ------------------------------------------------------------ release file

TEST(ReleaseFile, LinesKeysAndOverrides) {
  // version and url are set together: a row without a version expects no release at all, and the
  // loop then never reads its url.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> version, url;
    std::optional<std::uint32_t> build;
  };
  const std::vector<Case> cases = {
      {"bom, crlf, comments, upper-case key, spaces around =",
       "\xEF\xBB\xBF# release\r\n\r\nVERSION = 1.2.0\r\nurl=https://h/a=b.dmg\r\n", "1.2.0", "https://h/a=b.dmg", {}},
      {"an invalid version keeps the earlier one", "version=1.2.0\nversion=1.x\nurl=u", "1.2.0", "u", {}},
      {"two valid versions keep the later", "version=1.2.0\nversion=1.3\nurl=u", "1.3", "u", {}},
      {"an empty url keeps the earlier one", "version=2\nurl=first\nurl=\n", "2", "first", {}},
      {"a bad build clears an earlier one", "version=2\nurl=u\nbuild=12\nbuild=x", "2", "u", {}},
      {"a build beyond 32 bits is none", "version=2\nurl=u\nbuild=4294967296", "2", "u", {}},
      {"a build with a plus", "version=2\nurl=u\nBuild=+7", "2", "u", 7u},
      {"a line without = and an unknown key", "hello\nversion=2\nurl=u\nchannel=beta", "2", "u", {}},
      {"a byte-order mark before a later line", "version=2\n\xEF\xBB\xBFurl=u", "2", "u", {}},
      {"only a version", "version=1.2.0\n", {}, {}, {}},
      {"only a url", "url=https://h/x.dmg", {}, {}, {}},
      {"empty", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_release_file(c.text);
    ASSERT_EQ(got.has_value(), c.version.has_value()) << c.name;
    // A row that expects nothing ends here; the lines below dereference got.
    if (!got) continue;
    EXPECT_EQ(got->version, *c.version) << c.name;
    EXPECT_EQ(got->url, *c.url) << c.name;
    EXPECT_EQ(got->build, c.build) << c.name;
  }
}

TEST(ReleaseFile, VersionsAndTheirOrder) {
  // A version has one to four parts, each plain digits that fit 64 bits. 18446744073709551616 is
  // 2^64, one too many, and "1.2.3.4.5" has a fifth part.
  for (std::string_view bad : {"", "1.", ".1", "1..2", "1.2.3.4.5", "1.-2", "1. 2", "v1", "18446744073709551616"})
    EXPECT_FALSE(updates::parse_version(bad)) << bad;
  // Spaces around the whole version are dropped, while the one inside "1. 2" above makes it
  // invalid.
  EXPECT_EQ(updates::parse_version(" 1.2.3.4 "), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // A leading plus is accepted, and a part may reach the largest 64-bit value.
  EXPECT_EQ(updates::parse_version("+1.18446744073709551615"), (std::vector<std::uint64_t>{1, UINT64_MAX}));
  struct Case {
    const char* candidate;
    bool newer;
  };
  for (auto [candidate, newer] : std::vector<Case>{{"1.1.56.0", false}, {"01.1.56", false}, {"1.1.57", true},
                                                   {"1.1.56.1", true}, {"1.1.55.99", false}, {"2", true},
                                                   {"1.10", true}, {"1.1.56.4.5", false}})
    EXPECT_EQ(updates::is_newer_version(candidate, "1.1.56"), newer) << candidate;
  // 10 > 9 as numbers; a comparison as text would put "1.10" first.
  EXPECT_TRUE(updates::is_newer_version("1.10", "1.9"));
  EXPECT_FALSE(updates::is_newer_version("1.2", "1.2.0"));
  EXPECT_TRUE(updates::is_newer_version("2", "1.99.99.99"));
}

TEST(ReleaseFile, AllowedPackageAddresses) {
  // A std::string copy, so that the addresses below can be joined with +.
  const std::string host(updates::UPDATE_HOST);
  struct Case {
    std::string url;
    bool allowed;
  };
  // Scheme, folder and file type match in any case, and a port, query or fragment does not matter.
  // The host has to match to its end, so the name with ".evil.example" behind it fails.
  // "/a/../setup-packages/a.deb" passes because the folder is compared after the dots are
  // resolved.
  const std::vector<Case> cases = {
      {"https://" + host + "/setup-packages/zanfo/zanfo-pdf_1.2_amd64.deb", true},
      {"https://" + host + "/Setup-Packages/x/ZANFO.DEB", true},
      {"HTTPS://" + host + ":8443/setup-packages/a.deb?x=1#f", true},
      {"https://" + host + "/a/../setup-packages/a.deb", true},
      {"http://" + host + "/setup-packages/a.deb", false},
      {"https://other.example/setup-packages/a.deb", false},
      {"https://" + host + ".evil.example/setup-packages/a.deb", false},
      {"https://" + host + "/downloads/a.deb", false},
      {"https://" + host + "/setup-packages/a.dmg", false},
      {"https://" + host + "/setup-packages/a.deb/", false},
      // Dot segments go before the rule, also written with %2e; a separator
      // or a dot segment that only decoding shows is refused.
      {"https://" + host + "/setup-packages/../evil/Z.deb", false},
      {"https://" + host + "/setup-packages/%2e%2e/evil/Z.deb", false},
      {"https://" + host + "/setup-packages/.%2E/evil/Z.deb", false},
      {"https://" + host + "/setup-packages/..%2fevil/Z.deb", false},
      {"https://" + host + "/setup-packages/x%5c..%5c..%5cevil/Z.deb", false},
      {"https://" + host + "/setup-packages/a%00.deb", false},
      // A "%" left after one decoding would be decoded again by a server
      // that decodes twice.
      {"https://" + host + "/setup-packages/%252e%252e/evil/Z.deb", false},
      {"https://" + host + "/setup-packages/a%25.deb", false},
      {"https://" + host + "/setup-packages/a%2520b.deb", false},
      {"https://" + host + "/setup-packages/a%20b.deb", true},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::is_allowed_update_url(c.url), c.allowed) << c.url;
  // Pins the path as a literal: a change of the constant has to be repeated here.
  EXPECT_EQ(updates::RELEASE_FILE_PATH, "/setup-packages/zanfo-veverid/last_linux.txt");
}

TEST(ReleaseFile, EveryRedirectOfThePackageIsCheckedAgain) {
  const std::string host(updates::UPDATE_HOST);
  // Serves both as the first address and as the current one, so each row below is the first hop of
  // a download.
  const std::string first = "https://" + host + "/setup-packages/a.deb";
  // No next address means that the hop is refused.
  struct Case {
    std::string location;
    std::optional<std::string> next;
  };
  // A location is resolved against the current address before the package rule is applied.
  // "b.deb?k=1" replaces the last segment and keeps its query; "../evil/Z.deb" climbs out of
  // /setup-packages/ and is refused.
  const std::vector<Case> production = {
      {"/setup-packages/b/Z.deb", "https://" + host + "/setup-packages/b/Z.deb"},
      {"b.deb?k=1", "https://" + host + "/setup-packages/b.deb?k=1"},
      {"http://" + host + "/setup-packages/a.deb", std::nullopt},
      {"https://cdn.example/setup-packages/a.deb", std::nullopt},
      {"../evil/Z.deb", std::nullopt},
      {"/setup-packages/%2e%2e/evil/Z.deb", std::nullopt},
      {"/setup-packages/a.sh", std::nullopt},
  };
  for (const auto& c : production)
    EXPECT_EQ(updates::next_package_address(first, first, c.location, false), c.next) << c.location;

  // In test mode the hop keeps the first address's host and port and never
  // goes from https to http.
  const std::string loop = "http://127.0.0.1:4000/setup-packages/a.deb";
  // Hosts are compared as names, not by where they lead: localhost is refused although it is the
  // same machine as 127.0.0.1. The folder rule holds here as well, so "/pkg/b.deb" on the right
  // host and port still fails.
  const std::vector<Case> tests = {
      {"/setup-packages/b.deb", "http://127.0.0.1:4000/setup-packages/b.deb"},
      {"http://localhost:4000/setup-packages/b.deb", std::nullopt},
      {"http://127.0.0.1:4001/setup-packages/b.deb", std::nullopt},
      {"/setup-packages/../evil/Z.deb", std::nullopt},
      {"/pkg/b.deb", std::nullopt},
  };
  for (const auto& c : tests) EXPECT_EQ(updates::next_package_address(loop, loop, c.location, true), c.next) << c.location;
  const std::string secure = "https://127.0.0.1:4000/setup-packages/a.deb";
  // The first address is http here, so only the current one, which is https, can be the ground for
  // refusing the step down.
  EXPECT_EQ(updates::next_package_address(loop, secure, "http://127.0.0.1:4000/setup-packages/b.deb", true),
            std::nullopt);
  // The step up from http to https is taken when host and port stay the same.
  EXPECT_EQ(updates::next_package_address(loop, loop, "https://127.0.0.1:4000/setup-packages/b.deb", true),
            "https://127.0.0.1:4000/setup-packages/b.deb");
}

TEST(ReleaseFile, AddressAndCacheBuster) {
  EXPECT_EQ(updates::with_cache_buster("https://h/last.txt", 17), "https://h/last.txt?t=17");
  // The address already has a query, so the time joins it with "&" and the earlier parameter
  // stays.
  EXPECT_EQ(updates::with_cache_buster("https://h/last.txt?a=1", 17), "https://h/last.txt?a=1&t=17");
  const std::string builtin = "https://" + std::string(updates::UPDATE_HOST) + std::string(updates::RELEASE_FILE_PATH);
  {
    test::ScopedEnv url("ZANFO_UPDATE_URL", "http://127.0.0.1:1/x.txt");
    // ZANFO_UPDATE_URL alone changes nothing: while ZANFO_UPDATE_TEST is not set, the built-in
    // address is used.
    test::ScopedEnv mode("ZANFO_UPDATE_TEST", std::nullopt);
    EXPECT_EQ(updates::release_file_url(), builtin);
  }
  test::ScopedEnv url("ZANFO_UPDATE_URL", "http://127.0.0.1:1/x.txt");
  test::ScopedEnv mode("ZANFO_UPDATE_TEST", "");
  // With both variables set, the address comes from the environment.
  EXPECT_EQ(updates::release_file_url(), "http://127.0.0.1:1/x.txt");
}

// ------------------------------------------------------------ the check

class UpdateHost : public ::testing::Test {
 protected:
  // Prepares what a check needs: the commands, a release file whose content each test chooses, and
  // a fixed language for the texts compared below.
  void SetUp() override {
    test::serve_desktop_commands(app);
    // Records the request, then answers with what serve() stored last, so a test can change the
    // release between two checks without a new route.
    server.svr.Get("/last.txt", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread reads and writes the same
      // members.
      std::lock_guard l(mu);
      ++requests;
      cache_control = req.get_header_value("Cache-Control");
      t = req.get_param_value("t");
      res.status = status;
      res.set_content(release, "text/plain");
    });
    // A redirect to plain http.
    server.svr.Get("/moved.txt", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      // A value here proves that the first address was asked, even when the redirect is not
      // followed.
      moved_t = req.get_param_value("t");
      res.set_redirect("/last.txt");
    });
    server.start();
    EDITOR_LANGUAGE.store(2);  // English
  }
  // The language is shared by the whole process; left at English it would change the texts that
  // later tests see.
  void TearDown() override { EDITOR_LANGUAGE.store(0); }

  // Body and status change under one lock, so a request never gets the new text with the old
  // status.
  void serve(std::string text, int code = 200) {
    std::lock_guard l(mu);
    release = std::move(text);
    status = code;
  }
  // The path lies under /setup-packages/, as the package rule wants. This fixture has no route for
  // it, because a check only reads the address; Install adds the route.
  std::string package(const std::string& name = "ZanfoPDF-9.deb") {
    return server.origin() + "/setup-packages/pkg/" + name;
  }
  // Opens a window and returns it, so that a test can read the scripts evaluated in it. The label
  // matters: the push goes to the editor windows and not to "preferences".
  std::shared_ptr<platform::HeadlessWindow> window(const std::string& label) {
    platform::WindowOptions o;
    o.label = label;
    EXPECT_TRUE(app.create_window(o));
    return app.window(label);
  }
  // Runs a command as if the page in "editor-1" had sent it and gives the outcome as text: the
  // JSON of the result, such as "null" or a quoted string, or "error: " and the message.
  std::string call(const std::string& name, Json args = Json::object()) {
    return shown(app.call_command("editor-1", EDITOR, name, std::move(args)));
  }
  int request_count() {
    std::lock_guard l(mu);
    return requests;
  }

  // Members are built in this order and destroyed in reverse, so the temporary HOME and both
  // variables are in place before app exists and outlast it.
  test::TempHome home;
  test::LoopbackServer server;
  // Clears a value inherited from the outside; the tests set their own address once the server is
  // running.
  test::ScopedEnv url_env{"ZANFO_UPDATE_URL", std::nullopt};
  // Test mode is on for the whole fixture. A test that needs the production rules removes the
  // variable in an inner scope.
  test::ScopedEnv test_env{"ZANFO_UPDATE_TEST", ""};
  HeadlessApplication app;
  // Guards the members below, which are shared with the server's threads.
  std::mutex mu;
  int requests = 0, status = 200;
  std::string release, cache_control, t, moved_t;
};

// Follows an update from the check to the page: the check stores it and runs a script in each
// editor window, and the page then fetches the details with app_update_offer. The script itself
// carries no data.
TEST_F(UpdateHost, FindsANewerVersionStoresItAndPushesItToEveryEditorPage) {
  test::ScopedEnv url("ZANFO_UPDATE_URL", server.origin() + "/last.txt");
  auto one = window("editor-1"), two = window("editor-2"), prefs = window("preferences");
  serve("version=1.2.0\nurl=" + package() + "\nbuild=42\n");
  auto found = updates::check_for_update(app);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>("1.2.0"));
  EXPECT_EQ(cache_control, "no-cache");
  EXPECT_FALSE(t.empty());
  // The cache buster is made of digits only.
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
  // The "&&" makes the script do nothing in a page that has not defined the function yet, where a
  // bare call would throw.
  const std::string push = "window.__zanfoAppUpdateCheck && window.__zanfoAppUpdateCheck();";
  EXPECT_EQ(one->evaluated(), std::vector<std::string>{push});
  EXPECT_EQ(two->evaluated(), std::vector<std::string>{push});
  EXPECT_TRUE(prefs->evaluated().empty());

  Json offer = Json::parse(call("app_update_offer"));
  EXPECT_EQ(offer["version"], "1.2.0");
  EXPECT_EQ(offer["build"], 42);
  EXPECT_EQ(offer["texts"]["title"], "Zanfo PDF Editor 1.2.0 is available");
  // An offer is handed out once: the second question gets null until another check finds the
  // version.
  EXPECT_EQ(call("app_update_offer"), "null");
  // The same version found again is offered once more.
  EXPECT_EQ(call("check_app_update_now"), "\"Version 1.2.0 is available: the offer is in the Zanfo window, now in front.\"");
  EXPECT_NE(call("app_update_offer"), "null");
}

TEST_F(UpdateHost, FailuresKeepThePendingUpdateAndSayWhy) {
  test::ScopedEnv url("ZANFO_UPDATE_URL", server.origin() + "/last.txt");
  serve("version=1.2.0\nurl=" + package());
  // Leaves 1.2.0 pending before the failing checks begin.
  ASSERT_TRUE(updates::check_for_update(app));
  struct Case {
    std::string body;
    int status;
    std::string want;  // a part of the error
  };
  // The second row has a version but no url, so it is no valid release file. The third is 5 MiB of
  // a byte that is not text; only the common start of its error is compared. The last tail is
  // built with its length, since its NUL byte would otherwise end the string early.
  const std::vector<Case> cases = {
      {"oops", 500, "controllo non riuscito (HTTP status 500"},
      {"version=1.3.0\n", 200, "controllo non riuscito (file di rilascio non valido)"},
      {std::string(5 << 20, '\x89'), 200, "controllo non riuscito ("},
      // A binary tail: read lossily, still valid.
      {"version=1.3\nurl=" + package() + "\n" + std::string("\xff\xfe\x00", 3), 200, ""},
  };
  for (const auto& c : cases) {
    serve(c.body, c.status);
    auto got = updates::check_for_update(app);
    // An empty want marks the row that has to succeed.
    if (c.want.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got) << c.want;
    // rfind with position 0 looks only at the start, so the error has to begin with the wanted
    // text.
    EXPECT_EQ(got.error().rfind(c.want, 0), 0u) << got.error();
  }
  auto state = app.state<AppUpdate>();
  std::lock_guard l(state->mu);
  ASSERT_TRUE(state->update.pending);
  // 1.3 comes from the last row, the only one of the table that succeeds.
  EXPECT_EQ(state->update.pending->version, "1.3");

  // Nothing listens on this port, so the check fails while connecting and not because of an
  // answer. The error has the same beginning as the others.
  test::ScopedEnv closed("ZANFO_UPDATE_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x.txt");
  auto unreachable = updates::check_for_update(app);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("controllo non riuscito (", 0), 0u);
}

// The release file follows redirects to https only: a hop to plain http is
// never taken.
TEST_F(UpdateHost, TheReleaseFileIsNotFollowedToPlainHttp) {
  test::ScopedEnv url("ZANFO_UPDATE_URL", server.origin() + "/moved.txt");
  // The redirect leads to this valid release, so a check that followed it would succeed and the
  // assertions below would fail.
  serve("version=1.2.0\nurl=" + package());
  auto moved = updates::check_for_update(app);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().rfind("controllo non riuscito (", 0), 0u) << moved.error();
  EXPECT_FALSE(moved_t.empty()) << "the first address was asked";
  EXPECT_EQ(request_count(), 0) << "the http hop was not";
}

// The test mode takes a package from the tests' own hosts, over http too,
// but still only a package: its path and its file type.
TEST_F(UpdateHost, TestModeStillWantsAPackagePathAndType) {
  test::ScopedEnv url("ZANFO_UPDATE_URL", server.origin() + "/last.txt");
  struct Case {
    std::string address;
    bool taken;
  };
  // The rows break one condition at a time: the folder, the file type, a "%" left after decoding,
  // and the scheme. The file: and ftp: rows have a proper path and type, so only their scheme can
  // refuse them.
  const std::vector<Case> cases = {
      {package(), true},
      {server.origin() + "/setup-packages/Z.DEB", true},
      {server.origin() + "/pkg/Z.deb", false},
      {server.origin() + "/setup-packages/evil.desktop", false},
      {server.origin() + "/setup-packages/%252e%252e/evil/Z.deb", false},
      {"file:///setup-packages/Z.deb", false},
      {"ftp://127.0.0.1/setup-packages/Z.deb", false},
  };
  for (const auto& c : cases) {
    // The rule is asked directly, then through a release file that names the same address, to show
    // that the check applies it and repeats the address in its error.
    EXPECT_EQ(updates::is_package_url(c.address), c.taken) << c.address;
    serve("version=1.2.0\nurl=" + c.address);
    auto got = updates::check_for_update(app);
    if (c.taken) {
      EXPECT_TRUE(got) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error(), "url non ammesso " + c.address);
    }
  }
  {
    test::ScopedEnv mode("ZANFO_UPDATE_TEST", std::nullopt);
    // Without test mode the production rule applies, and an http address on the loopback host
    // meets neither its scheme nor its host.
    EXPECT_FALSE(updates::is_package_url(package()));
  }
}

TEST_F(UpdateHost, OutsideTestModeTheBuiltInAddressAndTheAllowRuleHold) {
  // Without ZANFO_UPDATE_TEST the loopback address is not used at all; with
  // it, a package address is taken as it is.
  test::ScopedEnv url("ZANFO_UPDATE_URL", server.origin() + "/last.txt");
  serve("version=1.2.0\nurl=" + package());
  {
    // This check goes to the built-in address and its outcome depends on the network, so the
    // result is dropped and only the local server's counter is compared.
    test::ScopedEnv mode("ZANFO_UPDATE_TEST", std::nullopt);
    (void)updates::check_for_update(app);
    EXPECT_EQ(request_count(), 0);
  }
  EXPECT_TRUE(updates::check_for_update(app));
  EXPECT_EQ(request_count(), 1);
}

TEST_F(UpdateHost, NowCommandTextsAndTheStartUpTaskSwitch) {
  test::ScopedEnv url("ZANFO_UPDATE_URL", server.origin() + "/last.txt");
  window("editor-1");
  serve("version=1.1.56.0\nurl=" + package());
  EXPECT_EQ(call("check_app_update_now"), "\"You already have the latest version (1.1.56).\"");
  serve("", 404);
  // The command shows one general text for a failure, without the HTTP status that
  // check_for_update puts in its own error.
  EXPECT_EQ(call("check_app_update_now"), "error: Check failed: check your connection and try again.");
  EXPECT_EQ(call("app_update_offer"), "null");

  // Two requests so far, one for each command above; the task is measured from here.
  int before = request_count();
  ASSERT_TRUE(util::create_dirs(home.data_dir()));
  test::put(home.data_dir() / "impostazioni.json", R"({"checkUpdates": false})");
  // No delay before the check. The counter is read right after the call, so the task has to do its
  // work before it returns.
  updates::update_check_task(app, std::chrono::milliseconds(0));
  EXPECT_EQ(request_count(), before);
  test::put(home.data_dir() / "impostazioni.json", R"({"checkUpdates": true})");
  serve("version=1.1.57\nurl=" + package());
  updates::update_check_task(app, std::chrono::milliseconds(0));
  // Exactly one request more: the same task with the setting turned on.
  EXPECT_EQ(request_count(), before + 1);
  EXPECT_NE(call("app_update_offer"), "null");
}

// ------------------------------------------------------------ installation

class Install : public UpdateHost {
 protected:
  // Adds the package route and an opener that only records. The base goes first, since the server
  // and the app have to be ready.
  void SetUp() override {
    UpdateHost::SetUp();
    // Counts each request, then picks one behaviour in a fixed order: an error status, a download
    // held back, one cut short, or the whole body.
    server.svr.Get("/setup-packages/pkg/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu);
      ++downloads;
      if (package_status != 200) {
        res.status = package_status;
        return;
      }
      if (held) {
        // The provider runs after the handler has returned, so mu is free while it waits and the
        // test can go on using the fixture. That is also why held is atomic.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   while (held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                   sink.write(body.data() + offset, body.size() - offset);
                                   return true;
                                 });
        return;
      }
      if (broken) {
        // Promises more than it sends, then the connection ends.
        res.set_content_provider(body.size() * 2, "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // With the 16 bytes of the default body the response announces
                                   // 32. The first call sends 16, the second arrives with offset
                                   // 16 and ends the transfer there.
                                   if (offset >= body.size()) return false;
                                   sink.write(body.data(), body.size());
                                   return true;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    // Keeps the path instead of starting a program, and reports success so that the installation
    // completes.
    previous_opener = platform::set_opener_hook([this](const std::string& target) -> std::expected<void, platform::OpenError> {
      std::lock_guard l(mu);
      opened.push_back(target);
      return {};
    });
  }
  // The hook holds a pointer to this fixture, so the previous one has to return before the fixture
  // is destroyed.
  void TearDown() override {
    platform::set_opener_hook(previous_opener);
    UpdateHost::TearDown();
  }
  // Puts an update straight into the shared state, past the check and its address rule. The
  // installation therefore has to judge the address by itself.
  void pending(const std::string& url) {
    auto state = app.state<AppUpdate>();
    std::lock_guard l(state->mu);
    state->update.pending = PendingUpdate{"9.0", url, std::nullopt};
  }
  // The download folder when TMPDIR is not set, inside the temporary HOME.
  fs::path folder() const { return home.path() / ".cache/ZanfoPDF-update"; }

  // Without this an inherited TMPDIR would win and the files would not be in folder().
  test::ScopedEnv tmpdir{"TMPDIR", std::nullopt};
  int downloads = 0, package_status = 200;
  bool broken = false;
  std::atomic<bool> held{false};
  std::string body = "disk image bytes";
  std::vector<std::string> opened;
  platform::OpenerHook previous_opener;
};

TEST_F(Install, DownloadsIntoTheUsersFolderAndOpensThePackage) {
  // Nothing is pending yet, so the command ends before any request.
  EXPECT_EQ(call("install_app_update"), "error: nessun aggiornamento disponibile");
  EXPECT_EQ(downloads, 0);

  pending(package("ZanfoPDF%201.2.deb"));
  EXPECT_EQ(call("install_app_update"), "null");
  // The "%" is dropped and not decoded: "ZanfoPDF%201.2.deb" becomes "ZanfoPDF201.2.deb".
  const fs::path file = folder() / "ZanfoPDF201.2.deb";
  EXPECT_EQ(test::slurp(file), body);
  // The data first goes to a ".part" file, which takes the final name once it is complete.
  EXPECT_FALSE(fs::exists(folder() / "ZanfoPDF201.2.deb.part"));
  EXPECT_EQ(opened, std::vector<std::string>{file.string()});
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The folder is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second installation replaces the first file; TMPDIR wins when set.
  body = "newer bytes";
  // pending() is not called again: an installation leaves the update pending, so it can be
  // repeated.
  EXPECT_EQ(call("install_app_update"), "null");
  EXPECT_EQ(test::slurp(file), "newer bytes");
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  EXPECT_EQ(updates::update_download_dir(), tmp.path() / "ZanfoPDF-update");
}

TEST_F(Install, RefusalsAndBrokenDownloads) {
  {
    test::ScopedEnv mode("ZANFO_UPDATE_TEST", std::nullopt);
    // The address is good in test mode only, and the refusal comes before the package is
    // requested.
    pending(package());
    EXPECT_EQ(call("install_app_update"), "error: indirizzo del pacchetto non ammesso");
    EXPECT_EQ(downloads, 0);
  }
  package_status = 404;
  EXPECT_EQ(call("install_app_update").rfind("error: HTTP status 404", 0), 0u);
  // An error status ends the installation before the folder is created.
  EXPECT_FALSE(fs::exists(folder()));

  package_status = 200;
  broken = true;
  EXPECT_EQ(call("install_app_update").rfind("error: ", 0), 0u);
  // A cut connection leaves the partial file, but never under the package's own name.
  EXPECT_TRUE(fs::exists(folder() / "ZanfoPDF-9.deb.part"));
  EXPECT_FALSE(fs::exists(folder() / "ZanfoPDF-9.deb"));
  broken = false;
  // The leftover ".part" does not block the next attempt, which uses the same name and finishes
  // normally.
  EXPECT_EQ(call("install_app_update"), "null");
  EXPECT_FALSE(fs::exists(folder() / "ZanfoPDF-9.deb.part"));
  // Only the completed download reached the opener.
  EXPECT_TRUE(opened.size() == 1);
}

TEST_F(Install, SizeLimitAtAndPastTheBoundary) {
  body = std::string(3000, 'x');
  pending(package());
  // The second argument is the limit in bytes, and a package of exactly that size is accepted.
  EXPECT_TRUE(updates::install_pending_update(app, 3000));
  EXPECT_EQ(fs::file_size(folder() / "ZanfoPDF-9.deb"), 3000u);
  // The same 3000 bytes are one too many for 2999.
  auto over = updates::install_pending_update(app, 2999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "pacchetto troppo grande");
  // Unlike a broken connection, a package that is too large leaves no partial file.
  EXPECT_FALSE(fs::exists(folder() / "ZanfoPDF-9.deb.part"));
}

TEST_F(Install, AFolderOrPartialFileAnotherCouldPlantIsRefused) {
  pending(package());
  test::TempDir elsewhere;
  fs::create_directories(folder().parent_path());
  // The folder's own name is a link to another place; following it would write the package there.
  fs::create_directory_symlink(elsewhere.path(), folder());
  auto linked = updates::install_pending_update(app);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().rfind("cartella di download non sicura", 0), 0u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Removes the link itself, not the folder it points to.
  fs::remove(folder());
  fs::create_directory(folder());
  // Now the folder is real, but the partial file's name is a link to a file that does not exist
  // yet. Opening it the plain way would create "victim" outside the folder.
  fs::create_symlink(elsewhere.path() / "victim", folder() / "ZanfoPDF-9.deb.part");
  EXPECT_FALSE(updates::install_pending_update(app));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "victim"));
}

TEST_F(Install, RedirectsArePassedOnlyToThePackagesOfTheSameHost) {
  // Each name stands for one kind of redirect; any other, such as real.deb, is answered with the
  // package and counted.
  server.svr.Get("/setup-packages/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (name == "to-package.deb") return res.set_redirect("/setup-packages/real.deb");
    if (name == "to-other-host.deb")
      return res.set_redirect("http://localhost:" + std::to_string(server.port) + "/setup-packages/real.deb");
    if (name == "to-dots.deb") return res.set_redirect("/setup-packages/%2e%2e/pkg/real.deb");
    if (name == "to-outside.deb") return res.set_redirect("/pkg/real.deb");
    if (name == "loop.deb") return res.set_redirect("/setup-packages/loop.deb");
    std::lock_guard l(mu);
    ++downloads;
    res.set_content(body, "application/octet-stream");
  });
  pending(server.origin() + "/setup-packages/to-package.deb");
  EXPECT_EQ(call("install_app_update"), "null");
  // The file is named after the pending address and not after real.deb, where the redirect led.
  EXPECT_EQ(test::slurp(folder() / "to-package.deb"), body);
  EXPECT_EQ(downloads, 1);
  // One row changes the host, one climbs out with encoded dots and one names another folder
  // outright. Each pending address is allowed, so the refusal comes from the hop.
  for (const std::string name : {"to-other-host.deb", "to-dots.deb", "to-outside.deb"}) {
    pending(server.origin() + "/setup-packages/" + name);
    EXPECT_EQ(call("install_app_update"), "error: indirizzo del pacchetto non ammesso") << name;
    EXPECT_FALSE(fs::exists(folder() / name)) << name;
  }
  pending(server.origin() + "/setup-packages/loop.deb");
  // Every hop of the loop is allowed by itself; only the count of hops ends it.
  EXPECT_EQ(call("install_app_update"), "error: troppi reindirizzamenti");
  // Still the one download from the first part: no refused or looping address got as far as the
  // package.
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Install, TheWholeDownloadHasATimeLimit) {
  // One byte a second: well past a limit of a second and a half.
  server.svr.Get("/setup-packages/slow/(.*)", [](const httplib::Request&, httplib::Response& res) {
    // 20 bytes at one a second would take about 20 s. Data keeps arriving, so it takes a limit on
    // the whole download to end it.
    res.set_content_provider(20, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return sink.write("x", 1) && offset < 20;
    });
  });
  pending(server.origin() + "/setup-packages/slow/Z.deb");
  auto started = std::chrono::steady_clock::now();
  auto slow = updates::install_pending_update(app, updates::UPDATE_SIZE_LIMIT, std::chrono::milliseconds(1500));
  ASSERT_FALSE(slow);
  // The message gives whole seconds: 1500 ms is shown as 1 s.
  EXPECT_EQ(slow.error(), "download non finito entro 1 s");
  // A wide margin for a busy machine, yet half of what the full transfer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(folder() / "Z.deb"));
  EXPECT_TRUE(opened.empty());
}

TEST_F(Install, ASecondInstallationWhileOneRunsIsRefusedAtOnce) {
  pending(package());
  // Set before the first request, or the download could finish before the second command is sent.
  held = true;
  std::optional<CommandResult> first;
  platform::CommandRequest req{.name = "install_app_update", .window_label = "editor-1", .page_url = EDITOR};
  // The callback writes to a local variable, so the test has to wait for it before returning.
  app.call_command_async(req, [&](CommandResult r) { first = r; });
  // The partial file shows that the first installation is inside its download, where the server
  // keeps it waiting.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder() / "ZanfoPDF-9.deb.part"); }));
  EXPECT_EQ(call("install_app_update"), "error: installazione già in corso");
  // Lets the server send the body; the first installation then ends normally, undisturbed by the
  // refused one.
  held = false;
  // The callback's result is awaited by running the app's loop.
  ASSERT_TRUE(app.pump_until([&] { return first.has_value(); }, test::HANG));
  EXPECT_EQ(shown(*first), "null");
}

TEST(UpdateFileName, CleanedFromTheAddress) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The name is the last path segment, without the query and with unsuitable characters removed:
  // "x;y$z.deb?q=1" gives "xyz.deb". When nothing is left before ".deb", or the address has no
  // file or does not parse, a fixed name is used.
  for (auto [url, name] : std::vector<Case>{{"https://h/a/ZanfoPDF%201.2.deb", "ZanfoPDF201.2.deb"},
                                            {"https://h/a/", "ZanfoPDF-update.deb"},
                                            {"https://h/a/.deb", "ZanfoPDF-update.deb"},
                                            {"https://h/../x;y$z.deb?q=1", "xyz.deb"},
                                            {"https://h", "ZanfoPDF-update.deb"},
                                            {"not a url", "ZanfoPDF-update.deb"}})
    EXPECT_EQ(updates::update_file_name(url), name) << url;
}

}  // namespace
}  // namespace zanfo
