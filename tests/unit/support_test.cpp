// Support requests against a recording support service on 127.0.0.1: the
// client's errors and headers, the manifest and its copy, page queries
// answered by a fake editor page, the attachments and the whole sending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "commands/invoke_handler.h"
#include "commands/states.h"
#include "lib/documents.h"
#include "lib/states.h"
#include "mcp/trace.h"
#include "pages/app_scheme.h"
#include "pages/support_page.h"
#include "platform/headless/headless.h"
#include "platform/system.h"
#include "support/desktop_commands.h"
#include "support/attachments.h"
#include "support/client.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/manifest.h"
#include "support/page_query.h"
#include "support/send.h"
#include "support/test_env.h"
#include "util/text.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using namespace support;
using platform::CommandResult;
using test::put;
using test::shown;
using test::slurp;

const std::string FORM = "zanfo://localhost/assistenza?tipo=tecnica&da=editor-1";

std::string json_of(const SupportError& e) { return util::dump_json(to_json(e)); }

// ------------------------------------------------------------ the service

struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// A support service that records every request and answers from settable
// handlers (the manifest, the ticket, the attachments).
class Service {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The handlers read the member replies when a request comes in, so a test can replace
  // `manifest`, `ticket` or `attachment` after construction and the next request uses the new one.
  // The key in the first two routes is read once, here.
  Service() {
    const std::string base = "/api/inject/" + api_key();
    server.svr.Get(base + "/manifest", [this](const auto& req, auto& res) { handle(manifest, req, res); });
    server.svr.Post(base + "/tickets", [this](const auto& req, auto& res) { handle(ticket, req, res); });
    // The key and the ticket are matched as one segment each. httplib matches the decoded path, so
    // an encoded `..` or `?` in the ticket still arrives here and is recorded decoded.
    server.svr.Post(R"(/api/inject/[^/]+/tickets/([^/]+)/attachments)",
                    [this](const auto& req, auto& res) { handle(attachment, req, res); });
    // Catches requests that no route took, which would otherwise go unrecorded. httplib also comes
    // here for error statuses set by a reply, such as 413 or 503; `handle` has recorded those
    // already, hence the test for 404.
    server.svr.set_error_handler([this](const auto& req, auto& res) {
      if (res.status == 404) record(req);
    });
    server.start();
    env.emplace("ZANFO_SUPPORT_URL", server.origin());
  }
  static std::string api_key() { return support_api_key(); }

  std::vector<Seen> seen() {
    std::lock_guard l(mu);
    return requests;
  }
  std::vector<Seen> seen(const std::string& method) {
    std::vector<Seen> out;
    // Calls the locking overload and filters its copy. Holding `mu` here as well would deadlock,
    // as std::mutex is not recursive.
    for (auto& s : seen())
      if (s.method == method) out.push_back(s);
    return out;
  }

  // The defaults let a request succeed from end to end, so a test replaces just the answer it is
  // about. ZP-1 and tok-1 come back in the path and the header of the uploads.
  Reply manifest = json_reply(200, R"({"name":"Zanfo","types":[{"id":"tecnica","label":"Tecnica"}]})");
  Reply ticket = json_reply(201, R"({"reference":"ZP-1","uploadToken":"tok-1","confirmationSent":true})");
  Reply attachment = json_reply(201, "{}");
  test::LoopbackServer server;

  static Reply json_reply(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard l(mu);
    requests.push_back({req.method, req.path, req.body, req.headers});
  }
  // Records first, so a request counts whatever its reply does. The reply is copied under the lock
  // and run outside it, which keeps `seen` and other requests from waiting on a slow reply. The
  // tests change a reply between requests, not during one.
  void handle(const Reply& reply, const httplib::Request& req, httplib::Response& res) {
    record(req);
    Reply r;
    {
      std::lock_guard l(mu);
      r = reply;
    }
    r(req, res);
  }
  std::mutex mu;
  std::vector<Seen> requests;
  std::optional<test::ScopedEnv> env;
};

// ------------------------------------------------------------ the client

TEST(SupportClient, ErrorsFromFailingAnswers) {
  // Server messages are cut to 200 characters: here the six of <html> and 194 of the x's remain.
  const std::string html = "<html>" + std::string(5000, 'x') + "</html>";
  // The limit counts characters, not bytes: 199 a's and one é are kept, 201 bytes in UTF-8, and
  // the cut does not split the é.
  const std::string accented = std::string(199, 'a') + "éèêë" + std::string(97, 'b');
  struct Case {
    std::uint16_t status;
    std::string body, want;
  };
  // A string `message` wins over `error`; where it is no string, `detail` is used, and a body that
  // is no object is taken as it stands, trimmed. Statuses 400, 413, 415 and 422 give invalid, 429
  // gives quota, and 302, 404, 500 and 503 carry their number in the message. A 403 depends on its
  // words: a rate limit, Troppe richieste or a quota, even in capitals, mean quota, while Too many
  // requests stays forbidden.
  const std::vector<Case> cases = {
      {422, R"({"message":"oggetto vuoto","error":"bad"})", R"({"kind":"invalid","message":"oggetto vuoto"})"},
      {400, R"({"message":3,"detail":"dettaglio"})", R"({"kind":"invalid","message":"dettaglio"})"},
      {413, R"({"error":"too big"})", R"({"kind":"invalid","message":"too big"})"},
      {415, R"(["message"])", R"({"kind":"invalid","message":"[\"message\"]"})"},
      {429, "  slow down \n", R"({"kind":"quota","message":"slow down"})"},
      {403, "Too many requests today", R"({"kind":"forbidden","message":"Too many requests today"})"},
      {403, "Rate limit exceeded", R"({"kind":"quota","message":"Rate limit exceeded"})"},
      {403, "Troppe richieste", R"({"kind":"quota","message":"Troppe richieste"})"},
      {403, R"({"message":"QUOTA reached"})", R"({"kind":"quota","message":"QUOTA reached"})"},
      {404, "Not Found", R"({"kind":"server","message":"404: Not Found"})"},
      {503, R"({"detail":"Service Unavailable"})", R"({"kind":"server","message":"503: Service Unavailable"})"},
      {500, html, R"({"kind":"server","message":"500: )" + html.substr(0, 200) + "\"}"},
      {500, accented, R"({"kind":"server","message":"500: )" + std::string(199, 'a') + "é\"}"},
      {302, "", R"({"kind":"server","message":"302: "})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_of(support_error_from_response(c.status, c.body)), c.want) << c.status << " " << c.body.substr(0, 40);
  EXPECT_EQ(json_of(SupportError::network()), R"({"kind":"network"})");
  EXPECT_EQ(json_of({SupportError::Kind::NotConfigured, "x"}), R"({"kind":"not_configured"})");
}

TEST(SupportClient, HeadersTheServiceSeesAndADeadPort) {
  test::TempHome home;
  Service service;
  auto lang = support_language();
  auto client = support_client(lang.version);
  ASSERT_TRUE(client);
  auto answer = send_support_request(*client, support_request(*client, "GET", "/manifest", lang.language));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/inject/" + Service::api_key() + "/manifest");
  EXPECT_EQ(seen[0].header("Origin"), APP_ORIGIN);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Accept-Language"), lang.language);
  EXPECT_EQ(seen[0].header("User-Agent"), "ZanfoPDFEditor/1.1.56 (" + os_description() + ")");
  // The distribution by name and version, as os-release gives them.
  auto os = platform::read_os_release();
  EXPECT_EQ(os_description().substr(0, os_description().find(';')),
            os.version_id.empty() ? os.name : os.name + " " + os.version_id);
  EXPECT_TRUE(std::regex_match(os_description(), std::regex(R"([^;]+; \S+)"))) << os_description();

  // Nothing listens on this port, so the connection fails and there is no status to report: the
  // error is `network`. A new client is made because the first one was built while the address was
  // the live service's.
  test::ScopedEnv dead("ZANFO_SUPPORT_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
  auto refused = support_client(lang.version);
  ASSERT_TRUE(refused);
  auto failed = send_support_request(*refused, support_request(*refused, "GET", "/manifest", lang.language));
  ASSERT_FALSE(failed);
  EXPECT_EQ(json_of(failed.error()), R"({"kind":"network"})");
}

TEST(SupportClient, TheSystemIsNamedAsItsOsReleaseNamesIt) {
  struct Case {
    std::string text, name, version;
  };
  // Double, single and no quotes are accepted, and an escaped quote or dollar sign loses its
  // backslash. The line with blanks around NAME is not read as an assignment, so the name falls
  // back to Linux, as it does for an empty text. A missing version stays empty.
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux", "12"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora", "40"},
      {"# a comment\nNAME='Arch Linux'\nBUILD_ID=rolling\n", "Arch Linux", ""},
      {"NAME=\"Say \\\"hi\\\" \\$HOME\"\nVERSION_ID=\"1.0\"", "Say \"hi\" $HOME", "1.0"},
      {"  NAME = \"Spaced\"  \nVERSION_ID=\"\"\n", "Linux", ""},
      {"", "Linux", ""},
  };
  for (const auto& c : cases) {
    auto os = platform::parse_os_release(c.text);
    EXPECT_EQ(os.name, c.name) << c.text;
    EXPECT_EQ(os.version_id, c.version) << c.text;
  }
}

TEST(SupportClient, UnusableSettingsAreNotConfigured) {
  // The address must be a bare http or https origin: another scheme, a path, a user name or a text
  // that is no URL makes support_client fail before a request exists. The error is not_configured,
  // not network.
  for (const std::string url : {"", "ftp://127.0.0.1", "http://127.0.0.1/path", "http://u@127.0.0.1", "nope"}) {
    test::ScopedEnv env("ZANFO_SUPPORT_URL", url);
    auto c = support_client("1.1.56");
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(json_of(c.error()), R"({"kind":"not_configured"})") << url;
  }
  for (const std::string key : {"", "zpk/../x", "zpk 1"}) {
    test::ScopedEnv env("ZANFO_SUPPORT_KEY", key);
    EXPECT_FALSE(support_client("1.1.56")) << key;
  }
  // A single trailing slash is allowed and is not doubled when the path is appended.
  test::ScopedEnv env("ZANFO_SUPPORT_URL", "https://127.0.0.1/");
  auto c = support_client("1.1.56");
  ASSERT_TRUE(c);
  EXPECT_EQ(support_request(*c, "GET", "/manifest", "it").url, "https://127.0.0.1/api/inject/" + support_api_key() + "/manifest");
  EXPECT_TRUE(std::regex_match(support_api_key(), std::regex("[a-z]{3}[0-9a-f]{24}")));
}

TEST(SupportClient, ValuesFromTheServiceAreEncodedForAPath) {
  // `.` and `..` consist of characters that need no escape, yet are encoded, since a URL would
  // read them as path steps. A dot inside a longer name, as in ZP-2026_1.a~, stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ZP-2026_1.a~", "ZP-2026_1.a~"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {".", "%2E"},
      {"x?y#z", "x%3Fy%23z"}, {"é", "%C3%A9"}, {"a\r\nb", "a%0D%0Ab"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode_segment(in), want) << in;
  // A header value with a line break could add a header of its own, so tokens with blanks, control
  // characters or bytes outside ASCII are refused rather than encoded.
  for (const std::string bad : {"", "a b", "a\r\nX-Evil: 1", "tab\t", "é"}) EXPECT_FALSE(is_safe_header_token(bad)) << bad;
  EXPECT_TRUE(is_safe_header_token("tok-1.AZ_~"));
}

// ------------------------------------------------------------ the manifest

TEST(SupportManifest, ReadingAndWritingRules) {
  struct Case {
    std::string text, want;  // want: the compact form, or "invalid"
  };
  // A manifest may be an object with its members in another order or an array read by position,
  // and is written back in one order: name, types, and per type id, label, icon. Unknown members
  // and a null icon are dropped. A repeated or missing member, a wrong type or trailing text makes
  // the whole text invalid. An empty type list parses, though support_manifest does not fall back
  // on such a copy.
  const std::vector<Case> cases = {
      {R"({"types":[{"label":"T","id":"t","icon":null,"x":1}],"name":"N","extra":[]})",
       R"({"name":"N","types":[{"id":"t","label":"T"}]})"},
      {R"({"name":"N","types":[{"id":"t","label":"T","icon":"bug"}]})",
       R"({"name":"N","types":[{"id":"t","label":"T","icon":"bug"}]})"},
      {R"(["N",[["t","T"],["u","U","i"]]])", R"({"name":"N","types":[{"id":"t","label":"T"},{"id":"u","label":"U","icon":"i"}]})"},
      {R"({"name":"N","types":[]}  )", R"({"name":"N","types":[]})"},
      {R"({"name":"N","types":[{"id":"t"}]})", "invalid"},
      {R"({"name":"N","name":"M","types":[]})", "invalid"},
      {R"({"name":"N","types":[{"id":1,"label":"T"}]})", "invalid"},
      {R"({"name":"N","types":{}})", "invalid"},
      {R"({"types":[]})", "invalid"},
      {R"({"name":"N","types":[]} x)", "invalid"},
      {R"(["N"])", "invalid"},
      {"[1,2,3]", "invalid"},
      {"null", "invalid"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    EXPECT_EQ(m ? manifest_json(*m) : "invalid", c.want) << c.text;
  }
}

// The desktop states and commands on the headless backend, in a fresh HOME.
class SupportApp : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serve_desktop_commands(app);
  }
  void open_editor() {
    platform::WindowOptions o;
    o.label = "editor-1";
    ASSERT_TRUE(app.create_window(o));
  }
  // Runs a command as if the support page had called it. `shown` gives one text to compare: the
  // result's JSON on success, `rejected:` and the error record on a refusal, or `error:` and a
  // message for bad arguments.
  std::string call(const std::string& name, Json args) {
    return shown(app.call_command("support", FORM, name, std::move(args)));
  }
  // Declared before `app`, so it is built first and destroyed last: the application does not
  // outlive the folder its commands write to.
  test::TempHome home;
  platform::HeadlessApplication app;
};

class ManifestCommand : public SupportApp {
 protected:
  std::string call() { return SupportApp::call("support_manifest", Json::object()); }
  fs::path copy() const { return home.data_dir() / MANIFEST_FILE; }
};

TEST_F(ManifestCommand, AGoodAnswerIsSavedAndAnswered) {
  Service service;
  service.manifest = Service::json_reply(
      200, R"({"types":[{"id":"tecnica","label":"Tecnica","icon":null},{"id":"commerciale","label":"Vendite","icon":"cart"}],"name":"Zanfo"})");
  const std::string want =
      R"({"name":"Zanfo","types":[{"id":"tecnica","label":"Tecnica"},{"id":"commerciale","label":"Vendite","icon":"cart"}]})";
  auto got = call();
  // The record's own order, as the service and the saved copy have it.
  EXPECT_EQ(got, want);
  EXPECT_EQ(slurp(copy()), want);
}

TEST_F(ManifestCommand, TheSavedCopyStandsInWhenTheServiceFails) {
  const std::string two = R"({"name":"Zanfo","types":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})";
  struct Case {
    std::string name;
    std::optional<std::string> saved;
    std::function<void(Service&)> service;  // none: the service is down
    std::string want;
  };
  // A 200 with a readable manifest is the good answer; a 201 with a readable body counts as a
  // failure. After a failure the saved copy answers, if it parses and has a type in it. Without
  // such a copy the caller sees the service's error, not the copy's: a damaged file under a dead
  // service still gives `network`.
  const std::vector<Case> cases = {
      {"down with a copy", two, nullptr, Json::parse(two).dump()},
      {"down without a copy", std::nullopt, nullptr, R"(rejected: {"kind":"network"})"},
      {"503 with an empty copy", R"({"name":"Z","types":[]})",
       [](Service& s) { s.manifest = Service::json_reply(503, R"({"message":"Service Unavailable"})"); },
       R"(rejected: {"kind":"server","message":"503: Service Unavailable"})"},
      {"a type without label, copy used", two,
       [](Service& s) { s.manifest = Service::json_reply(200, R"({"name":"Z","types":[{"id":"x"}]})"); },
       Json::parse(two).dump()},
      {"201 is a failure", std::nullopt,
       [](Service& s) { s.manifest = Service::json_reply(201, R"({"name":"Z","types":[]})"); },
       R"(rejected: {"kind":"server","message":"201: {\"name\":\"Z\",\"types\":[]}"})"},
      {"a damaged copy", "{\"name\":\"Z\",\"ty", nullptr, R"(rejected: {"kind":"network"})"},
      {"a huge answer", std::nullopt,
       [](Service& s) { s.manifest = Service::json_reply(200, std::string(MAX_ANSWER_BYTES + 10, ' ')); },
       R"(rejected: {"kind":"server","message":"risposta troppo grande"})"},
  };
  for (const auto& c : cases) {
    fs::remove(copy());
    if (c.saved) put(copy(), *c.saved);
    // Both are held outside the `if`, so the server or the dead address stays in force until the
    // call below has run.
    std::optional<Service> service;
    std::optional<test::ScopedEnv> dead;
    if (c.service) {
      service.emplace();
      c.service(*service);
    } else {
      dead.emplace("ZANFO_SUPPORT_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    }
    EXPECT_EQ(call(), c.want) << c.name;
    if (c.saved) {
      EXPECT_EQ(slurp(copy()), *c.saved) << c.name << ": the copy is only replaced by a good answer";
    }
  }
}

// ------------------------------------------------------------ page queries

// Plays the editor page of a window: answers each page query script with the
// value set for its key (an absent key: the page never answers).
class FakeEditor {
 public:
  // The page runs on its own thread, because a command that asks it blocks the test's thread until
  // the answer is there. `app` is kept by reference and must outlive this object.
  FakeEditor(platform::HeadlessApplication& app, std::string label) : app_(app), label_(std::move(label)) {
    th_ = std::thread([this] {
      // Counts the scripts handled so far. evaluated() gives the whole list each time, so this
      // index keeps a query from being answered twice; it relies on the list not being cleared
      // while the thread runs.
      std::size_t done = 0;
      while (!stop_) {
        auto w = app_.window(label_);
        auto scripts = w ? w->evaluated() : std::vector<std::string>{};
        for (; done < scripts.size(); ++done) answer(scripts[done]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~FakeEditor() {
    stop_ = true;
    th_.join();
  }
  // A key has three states: unset means silence, and the query runs into its own time limit;
  // nullopt means a page that answers null; a string is the answer itself.
  void set(const std::string& key, std::optional<std::string> value) {
    std::lock_guard l(mu_);
    answers_[key] = std::move(value);
  }
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  void answer(const std::string& script) {
    // Takes the key out of the script's report_to_shell call, in the exact spelling
    // page_query_script writes. Scripts without such a call do not match and are skipped.
    static const std::regex KEY(R"re(report_to_shell', \{ key: "([^"]+)")re");
    std::smatch m;
    if (!std::regex_search(script, m, KEY)) return;
    std::string key = m[1];
    // The outer optional says whether the page answers, the inner one what: a key set to nullopt
    // gives an engaged outer value holding an empty one.
    std::optional<std::optional<std::string>> value;
    {
      std::lock_guard l(mu_);
      asked_.push_back(key);
      if (auto it = answers_.find(key); it != answers_.end()) value = it->second;
    }
    if (!value) return;
    auto replies = app_.state<PageReplies>();
    // `mu_` was released with the block above, so the two locks are not held together. The reply
    // goes straight into the store ask_page reads, under window label and key, without passing
    // through the report_to_shell command.
    std::lock_guard l(replies->mu);
    replies->replies[{label_, key}] = *value;
  }
  platform::HeadlessApplication& app_;
  std::string label_;
  std::mutex mu_;
  std::map<std::string, std::optional<std::string>> answers_;
  std::vector<std::string> asked_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class PageQueries : public SupportApp {
 protected:
  void SetUp() override {
    SupportApp::SetUp();
    open_editor();
  }
};

TEST_F(PageQueries, TheScriptAndAnAnswerThroughReportToShell) {
  EXPECT_EQ(page_query_script("console", CONSOLE_EXPR),
            "(() => { let v = null; try { v = window.__zanfoConsoleText && window.__zanfoConsoleText(); } catch (e) { v = "
            "null; } window.__zanfoInvoke('report_to_shell', { key: \"console\", value: v == null ? null : String(v) "
            "}).catch(() => {}); })();");
  std::optional<std::string> got;
  std::atomic<bool> finished{false};
  // ask_page does not return before the answer or its time limit, so it runs on a thread of its
  // own while this one pumps the application and plays the page.
  std::thread asker([&] {
    got = ask_page(app, "editor-1", "console", CONSOLE_EXPR);
    finished = true;
  });
  // The answer waits until the script has reached the window. ask_page clears an old reply before
  // it asks, so an answer sent too early could be lost.
  ASSERT_TRUE(app.pump_until([&] { return !app.window("editor-1")->evaluated().empty(); }, test::HANG));
  EXPECT_EQ(shown(app.call_command("editor-1", "https://editor.test/editor", "report_to_shell",
                                   {{"key", "console"}, {"value", "line 1\nline 2"}})),
            "null");
  asker.join();
  EXPECT_EQ(got, "line 1\nline 2");
}

TEST_F(PageQueries, NoWindowIsQuickAndALateAnswerIsClearedFirst) {
  // A window that does not exist must end the query at once, not after the time limit of a silent
  // page; the 2 s bound covers the direct query and the command together.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask_page(app, "editor-9", "account", ACCOUNT_EMAIL_EXPR), std::nullopt);
  EXPECT_EQ(call("support_account", {{"source", "editor-9"}}), R"({"signedIn":false,"email":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // An answer left by a query that gave up is not read as the next one's.
  {
    auto replies = app.state<PageReplies>();
    std::lock_guard l(replies->mu);
    // Same window and key as the query below, so it would be taken for the answer if ask_page did
    // not clear it first.
    replies->replies[{"editor-1", "account"}] = "late@old.example";
  }
  FakeEditor page(app, "editor-1");
  page.set("account", "new@mail.example");
  EXPECT_EQ(ask_page(app, "editor-1", "account", ACCOUNT_EMAIL_EXPR), "new@mail.example");
  page.set("account", std::nullopt);
  EXPECT_EQ(ask_page(app, "editor-1", "account", ACCOUNT_EMAIL_EXPR), std::nullopt) << "a null answer";
}

TEST_F(PageQueries, AccountInformation) {
  FakeEditor page(app, "editor-1");
  // The fields fall back one by one: `signedIn` must be the JSON boolean true, a string does not
  // count, and an address that is no string or fails the email check becomes null without touching
  // `signedIn`. A text that is no JSON object gives the signed-out record.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {R"({"signedIn":true,"email":"  anna@example.it  "})", R"({"signedIn":true,"email":"anna@example.it"})"},
      {R"({"signedIn":"true","email":"anna@example.it"})", R"({"signedIn":false,"email":"anna@example.it"})"},
      {R"({"signedIn":true,"email":"anna@"})", R"({"signedIn":true,"email":null})"},
      {R"({"signedIn":true,"email":7})", R"({"signedIn":true,"email":null})"},
      {"[object Object]", R"({"signedIn":false,"email":null})"},
      {"[1]", R"({"signedIn":false,"email":null})"},
      {std::nullopt, R"({"signedIn":false,"email":null})"},
  };
  for (const auto& [answer, want] : cases) {
    page.set("account-info", answer);
    EXPECT_EQ(call("support_account", {{"source", "editor-1"}}), want) << answer.value_or("null");
  }
  EXPECT_EQ(call("support_account", Json::object()).rfind("error: invalid args `source`", 0), 0u);
}

TEST(SupportEmail, TheCheck) {
  // The text is trimmed, then needs one @ with something before it and a domain with an inner dot
  // and no empty labels. White space inside is refused, the no-break space U+00A0 included, while
  // other characters outside ASCII are accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a@b.c", true},          {"  anna@example.it \n", true}, {"anna@example", false},
      {"anna@.example.it", false}, {"anna@example.it.", false},  {"anna@example..it", false},
      {"@example.it", false},   {"anna@ex@ample.it", false},     {"an na@example.it", false},
      {"anna@exa\tmple.it", false}, {"anna@exa\u00a0mple.it", false}, {"anna.example.it", false},
      {"", false},              {"é@ü.de", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_valid_email(text), want) << text;
}

// ------------------------------------------------------------ attachments

TEST(SupportZip, OneStoredEntryAReaderExtracts) {
  const std::string zip = single_entry_zip("console.txt", "abc");
  // A local header of 30 bytes, the name's 11 and 3 of data make 44; the directory entry is 46 +
  // 11 = 57 and the end record 22, so 44 + 57 + 22 = 123.
  ASSERT_EQ(zip.size(), 123u);
  auto u32 = [&](std::size_t at) {
    // Zip fields are little-endian. The chars go through uint8_t first, because a signed one above
    // 0x7F would fill the upper bits when widened.
    return std::uint32_t(std::uint8_t(zip[at])) | std::uint32_t(std::uint8_t(zip[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(zip[at + 2])) << 16 | std::uint32_t(std::uint8_t(zip[at + 3])) << 24;
  };
  EXPECT_EQ(u32(14), 0x352441C2u);
  EXPECT_EQ(u32(44), 0x02014b50u) << "the central directory starts at 44";
  // The end record starts at 123 - 22 = 101; its bytes 12 to 15 hold the directory's size and 16
  // to 19 its offset.
  EXPECT_EQ(u32(123 - 22 + 12), 57u) << "and is 57 bytes long";
  EXPECT_EQ(u32(123 - 22 + 16), 44u);
  EXPECT_EQ(crc32_of(""), 0u);
  const std::string empty = single_entry_zip("e", "");
  EXPECT_EQ(empty.size(), 100u);
  EXPECT_EQ(empty.substr(14, 12), std::string(12, '\0')) << "CRC and both sizes 0";

  test::TempDir dir;
  put(dir.path() / "a.zip", zip);
  put(dir.path() / "b.zip", single_entry_zip("mcp-trace.jsonl", "{\"x\":\"città\"}\n"));
  // Python's zipfile is an independent reader and checks the CRC as it extracts, so the archive is
  // not judged by the project's own code alone. The test needs python3 on the path.
  const std::string cmd = "cd '" + dir.path().string() + "' && python3 -m zipfile -e a.zip out && python3 -m zipfile -e b.zip out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(dir.path() / "out/console.txt"), "abc");
  EXPECT_EQ(slurp(dir.path() / "out/mcp-trace.jsonl"), "{\"x\":\"città\"}\n");
}

TEST(SupportScrub, UserNamesAreMasked) {
  // The component after /Users/, in any case and with either kind of slash, or after /home/
  // becomes an ellipsis, up to the next slash, quote or line end. /homes/ is no match. Between
  // doubled backslashes the component is empty, so the mark lands there; trace_attachment_text
  // halves such pairs before the trace is masked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/name/Library/x", "/Users/…/Library/x"},
      {R"(C:\Users\name\Documents)", R"(C:\Users\…\Documents)"},
      {"/USERS/name", "/USERS/…"},
      {"/users//x", "/users/…/x"},
      {"/home/anna/doc.pdf and /home/bob", "/home/…/doc.pdf and /home/…"},
      {"\"/Users/anna\" '/home/bob' /Users/c\nnext", "\"/Users/…\" '/home/…' /Users/…\nnext"},
      {R"(C:\\Users\\anna)", R"(C:\\Users\…\anna)"},
      {"/usr/share and /homes/x", "/usr/share and /homes/x"},
      {"città /Users/zoë/x", "città /Users/…/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(scrub_user_paths(in), want) << in;
  const std::string small(MAX_SCRUBBED_BYTES, 'a');
  EXPECT_EQ(scrub_user_paths(small), small);
  // Past 2 MiB only the tail stays, from a whole line.
  const std::string tail = std::string(MAX_SCRUBBED_BYTES - 20, 'b') + "\nend";
  // The tail is MAX_SCRUBBED_BYTES - 16 bytes and `first line` with its newline 11, together 5
  // below the limit. The last MAX_SCRUBBED_BYTES bytes thus begin with four x's and a newline, and
  // that broken line is dropped.
  std::string kept = scrub_user_paths(std::string(100, 'x') + "\nfirst line\n" + tail);
  EXPECT_EQ(kept, "first line\n" + tail);
  std::string multibyte;
  while (multibyte.size() < MAX_SCRUBBED_BYTES + 1) multibyte += "é";
  kept = scrub_user_paths(multibyte);
  EXPECT_TRUE(util::is_valid_utf8(kept));
  EXPECT_LE(kept.size(), MAX_SCRUBBED_BYTES);
}

TEST(SupportAttachments, FileNamesForTheHeader) {
  // Plain ASCII goes out as it is, blanks and brackets included. A character outside it, or a
  // control character, has the whole name percent-encoded, so the blanks and brackets of the
  // second name are encoded too. An encoded line break cannot end the header.
  EXPECT_EQ(filename_header_value("My report (final).pdf"), "My report (final).pdf");
  EXPECT_EQ(filename_header_value("Città (1) a.pdf"), "Citt%C3%A0%20%281%29%20a.pdf");
  EXPECT_EQ(filename_header_value("a\r\nb.pdf"), "a%0D%0Ab.pdf");
}

TEST(SupportAttachments, AttachableFiles) {
  test::TempDir dir;
  put(dir.path() / "a.PDF", "%PDF");
  put(dir.path() / "n.txt", "x");
  put(dir.path() / "noext", "x");
  fs::create_directory(dir.path() / "folder.pdf");
  // The size limit is inclusive: MAX_ATTACHMENT_BYTES passes, one byte more does not.
  put(dir.path() / "exact.pdf", std::string(MAX_ATTACHMENT_BYTES, 'a'));
  put(dir.path() / "big.pdf", std::string(MAX_ATTACHMENT_BYTES + 1, 'a'));
  fs::create_symlink(dir.path() / "a.PDF", dir.path() / "link.pdf");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.PDF", true},   {"n.txt", false},       {"noext", false},   {"folder.pdf", false},
      {"exact.pdf", true}, {"big.pdf", false},   {"link.pdf", true}, {"missing.pdf", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_attachable_extension(dir.path() / name), want) << name;
}

TEST(SupportAttachments, TheTraceText) {
  test::TempDir dir;
  EXPECT_EQ(trace_attachment_text(dir.path()), std::nullopt);
  put(dir.path() / "trace.1.jsonl", "old\n");
  EXPECT_EQ(trace_attachment_text(dir.path()), std::nullopt) << "no trace.jsonl: nothing, not even the older file";
  // The raw string holds four backslashes and then two. Each pair comes back as one, so two and
  // one are left, and the older file's lines come first.
  put(dir.path() / "trace.jsonl", R"({"p":"C:\\\\Users\\anna"})" "\n");
  EXPECT_EQ(trace_attachment_text(dir.path()), "old\n" R"({"p":"C:\\Users\anna"})" "\n");
  fs::remove(dir.path() / "trace.1.jsonl");
  put(dir.path() / "trace.jsonl", " \n\t");
  EXPECT_EQ(trace_attachment_text(dir.path()), std::nullopt);

  // What the MCP process writes: no PDF password and, once masked, no user name.
  fs::remove(dir.path() / "trace.jsonl");
  // Writes with the real trace writer into the folder trace_attachment_text reads, which ties the
  // two together. The user name goes in the separate masking step below, as the text itself is
  // returned unmasked.
  mcp::trace_event(mcp::Trace{"7", dir.path()}, "request",
                   Json{{"args", {{"path", "/home/anna/a.pdf"}, {"password", "segreta"}}}, {"tool", "pdf_info"}});
  auto text = trace_attachment_text(dir.path());
  ASSERT_TRUE(text);
  const std::string masked = scrub_user_paths(*text);
  EXPECT_EQ(masked.find("segreta"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("anna"), std::string::npos) << masked;
  EXPECT_NE(masked.find("/home/…/a.pdf"), std::string::npos) << masked;
}

// ------------------------------------------------------------ sending

class Sending : public SupportApp {
 protected:
  void SetUp() override {
    SupportApp::SetUp();
    open_editor();
    page.emplace(app, "editor-1");
    // An account key left unset would keep a send waiting for the query's time limit; null answers
    // at once and leaves the typed address in use.
    page->set("account", std::nullopt);
    page->set("console", "log of /home/anna/x.pdf");
  }
  // The base request passes the field checks; `update` then replaces or adds the given members. A
  // change to nullptr sends null, it does not remove the member.
  Json request(Json changes = Json::object()) {
    Json r = {{"requestType", "tecnica"},
              {"subject", "Non salva"},
              {"message", "Il salvataggio non riesce mai."},
              {"email", "anna@example.it"},
              {"name", "Anna"},
              {"includeDiagnostics", true}};
    r.update(changes);
    return r;
  }
  std::string send(Json req, std::string source = "editor-1") {
    return call("support_send", {{"request", std::move(req)}, {"source", source}});
  }
  void open_document(const fs::path& path) {
    record_handed_over(app, path.string());
    auto d = app.state<Documents>();
    std::lock_guard l(d->mu);
    d->windows["editor-1"].current_path = path.string();
  }
  fs::path sender_file() const { return home.data_dir() / SENDER_FILE; }

  // A member of the derived fixture, so it is destroyed, and its thread joined, before `app` in
  // the base goes.
  std::optional<FakeEditor> page;
};

TEST_F(Sending, FieldsAreCheckedInOrderAndNothingIsSent) {
  Service service;
  const std::string s160(160, 's'), m20000(20000, 'm');
  // 188 + 12 characters, exactly the limit of 200, so one more letter in front is too long.
  const std::string email200 = std::string(188, 'a') + "@example.com";
  struct Case {
    Json changes;
    std::string want;  // the fields, or "ok"
  };
  auto f = [](const char* field, const char* code, int limit) {
    return Json{{"field", field}, {"code", code}, {"limit", limit}};
  };
  // Lengths are counted after trimming and in characters: àè is four bytes but two characters,
  // below 3. The last case breaks five fields at once and fixes the order of the report, type,
  // email, name, subject, message, whatever the order in the request; blank text counts as
  // missing. Codes that concern no length carry the limit 0.
  const std::vector<Case> cases = {
      {{{"subject", "ab"}}, Json::array({f("subject", "too_short", 3)}).dump()},
      {{{"subject", "  abc  "}}, "ok"},
      {{{"subject", "àè"}}, Json::array({f("subject", "too_short", 3)}).dump()},
      {{{"subject", s160}}, "ok"},
      {{{"subject", s160 + "s"}}, Json::array({f("subject", "too_long", 160)}).dump()},
      {{{"message", "123456789"}}, Json::array({f("message", "too_short", 10)}).dump()},
      {{{"message", m20000}}, "ok"},
      {{{"message", m20000 + "m"}}, Json::array({f("message", "too_long", 20000)}).dump()},
      {{{"email", email200}}, "ok"},
      {{{"email", "a" + email200}}, Json::array({f("email", "too_long", 200)}).dump()},
      {{{"email", "anna@example"}}, Json::array({f("email", "email", 0)}).dump()},
      {{{"requestType", " "}, {"email", ""}, {"name", std::string(201, 'n')}, {"subject", ""}, {"message", " "}},
       Json::array({f("type", "required", 0), f("email", "required", 0), f("name", "too_long", 200),
                    f("subject", "required", 0), f("message", "required", 0)})
           .dump()},
  };
  int sent = 0;
  for (const auto& c : cases) {
    std::string got = send(request(c.changes));
    if (c.want == "ok") {
      ++sent;
      EXPECT_EQ(got.rfind("{", 0), 0u) << c.changes.dump().substr(0, 80) << ": " << got.substr(0, 200);
    } else {
      // A refusal on fields has a null `error`; a failure of the service has the reverse, an error
      // record and empty `fields`.
      const Json fail = {{"error", nullptr}, {"fields", Json::parse(c.want)}};
      EXPECT_EQ(got, "rejected: " + fail.dump())
          << c.changes.dump().substr(0, 80);
    }
  }
  EXPECT_EQ(service.seen("POST").size(), std::size_t(sent)) << "a ticket for each accepted one, nothing else";
}

TEST_F(Sending, ArgumentErrors) {
  // Arguments of the wrong shape end as an `error:` text naming the argument, apart from the
  // `rejected:` record for the user's input. Of several missing fields one is named, requestType.
  EXPECT_EQ(send(Json("x")),
            "error: invalid args `request` for command `support_send`: invalid type: a string, expected struct NewRequest");
  EXPECT_EQ(send(Json{{"subject", "a"}}),
            "error: invalid args `request` for command `support_send`: missing field `requestType`");
  EXPECT_EQ(send(request({{"includePdf", "yes"}})),
            "error: invalid args `request` for command `support_send`: invalid type: a string, expected a boolean");
  EXPECT_EQ(shown(app.call_command("support", FORM, "support_send", {{"request", request()}})),
            "error: invalid args `source` for command `support_send`: command support_send missing required key source");
}

TEST_F(Sending, TheTicketTheSenderAndTheReceipt) {
  Service service;
  // The address reported by the editor page, once trimmed, wins over the typed one in the ticket,
  // the receipt and the remembered sender.
  page->set("account", " konto@zanfo.example ");
  std::string got = send(request({{"email", "typed@example.it"}, {"name", "  Anna  "}, {"subject", " Non salva "}}));
  EXPECT_EQ(got, R"({"reference":"ZP-1","confirmationSent":true,"email":"konto@zanfo.example","rejected":[]})");
  auto posts = service.seen("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/inject/" + Service::api_key() + "/tickets");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  auto lang = support_language();
  Json want = {{"type", "tecnica"},
               {"subject", "Non salva"},
               {"message", "Il salvataggio non riesce mai."},
               {"priority", "MEDIUM"},
               {"user", {{"email", "konto@zanfo.example"}, {"name", "Anna"}}},
               {"context",
                {{"app", "Zanfo PDF Editor 1.1.56"},
                 {"locale", lang.language},
                 {"widget", std::string(WIDGET)},
                 {"userAgent", support_user_agent("1.1.56")}}},
               {"metadata",
                {{"Versione app", "1.1.56"}, {"Sistema", os_description()}, {"Lingua app", lang.language}, {"Editor", "127.0.0.1"}}}};
  auto body = Json::parse(posts[0].body);
  body["metadata"]["Editor"] = "127.0.0.1";  // the editor host depends on the run's editor address
  EXPECT_EQ(body, want);
  EXPECT_EQ(slurp(sender_file()), "{\n  \"email\": \"konto@zanfo.example\",\n  \"name\": \"Anna\"\n}");
  EXPECT_EQ(support::remembered_sender_name(), "Anna");

  // No account address, no name, no diagnostics: the typed address, no name
  // member, no metadata, an empty name remembered.
  page->set("account", "not an address");
  got = send(request({{"email", " typed@example.it "}, {"name", nullptr}, {"includeDiagnostics", false}}));
  EXPECT_EQ(Json::parse(got)["email"], "typed@example.it");
  body = Json::parse(service.seen("POST").back().body);
  EXPECT_EQ(body["user"], (Json{{"email", "typed@example.it"}}));
  EXPECT_FALSE(body.contains("metadata"));
  EXPECT_EQ(slurp(sender_file()), "{\n  \"email\": \"typed@example.it\",\n  \"name\": \"\"\n}");
  send(request({{"name", ""}}));
  EXPECT_FALSE(Json::parse(service.seen("POST").back().body)["user"].contains("name"));
}

TEST_F(Sending, UnusableTicketAnswersAreFailuresAndWriteNothing) {
  Service service;
  struct Case {
    int status;
    std::string body, want;
  };
  const std::string unexpected = R"({"kind":"server","message":"risposta inattesa"})";
  // A ticket needs status 200 or 201 and an object with a non-empty string `reference` and an
  // `uploadToken`; a 202 fails even with a usable body. Unlike the manifest, an array by position
  // is not accepted.
  const std::vector<Case> cases = {
      {201, R"({"reference":"ZP-1","confirmationSent":true})", unexpected},
      {201, R"({"reference":"","uploadToken":"t"})", unexpected},
      {200, R"({"reference":7,"uploadToken":"t"})", unexpected},
      {200, R"(["ZP-1","t"])", unexpected},
      {200, "<html>", unexpected},
      {202, R"({"reference":"ZP-1","uploadToken":"t"})", R"({"kind":"server","message":"202: {\"reference\":\"ZP-1\",\"uploadToken\":\"t\"}"})"},
      {422, R"({"message":"Oggetto non valido"})", R"({"kind":"invalid","message":"Oggetto non valido"})"},
      {429, "", R"({"kind":"quota","message":""})"},
      {200, std::string(MAX_ANSWER_BYTES + 1, '{'), R"({"kind":"server","message":"risposta troppo grande"})"},
  };
  for (const auto& c : cases) {
    service.ticket = Service::json_reply(c.status, c.body);
    // Logs are asked for, so an upload would show up in the count below if a failed ticket did not
    // stop the sending.
    EXPECT_EQ(send(request({{"includeLogs", true}})), "rejected: {\"error\":" + c.want + ",\"fields\":[]}") << c.body.substr(0, 60);
  }
  EXPECT_FALSE(fs::exists(sender_file()));
  EXPECT_EQ(service.seen("POST").size(), cases.size()) << "no attachment after a failed ticket";

  test::ScopedEnv dead("ZANFO_SUPPORT_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(send(request()), R"(rejected: {"error":{"kind":"network"},"fields":[]})");
  test::ScopedEnv none("ZANFO_SUPPORT_URL", "");
  EXPECT_EQ(send(request()), R"(rejected: {"error":{"kind":"not_configured"},"fields":[]})");
}

TEST_F(Sending, AttachmentsOfATechnicalRequest) {
  Service service;
  // The log archive is refused; the document and the trace pass.
  service.attachment = [](const httplib::Request& req, httplib::Response& res) {
    // The generated log name starts with zanfo-log-, so that upload gets 413 while the other two
    // are accepted with 201.
    res.status = req.get_header_value("X-Filename").starts_with("zanfo-log-") ? 413 : 201;
  };
  put(home.path() / "docs/Relazione finale.PDF", "%PDF-1.7 body");
  open_document(home.path() / "docs/Relazione finale.PDF");
  put(home.data_dir() / "mcp/trace.1.jsonl", R"({"kind":"request","path":"C:\\Users\\anna\\a.pdf"})" "\n");
  put(home.data_dir() / "mcp/trace.jsonl", R"({"kind":"response","path":"/home/anna/b.pdf"})" "\n");
  auto before = std::chrono::system_clock::now();
  std::string got = send(request({{"includePdf", true}, {"includeLogs", true}, {"includeMcpTrace", true}}));
  // A refusal is not JSON and would make parse throw; the empty object lets the assertion below
  // fail with the text in its message.
  auto receipt = Json::parse(got.rfind("{", 0) == 0 ? got : "{}");
  ASSERT_EQ(receipt["rejected"].size(), 1u) << got;
  std::string log_name = receipt["rejected"][0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log_name, m, std::regex(R"(zanfo-log-(\d+)\.zip)"))) << log_name;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(std::stoll(m[1]), secs, 5);

  auto uploads = service.seen("POST");
  // One ticket and three uploads, in the order document, log, trace; the ticket is entry 0, so the
  // loop starts at 1.
  ASSERT_EQ(uploads.size(), 4u);
  const std::string path = "/api/inject/" + Service::api_key() + "/tickets/ZP-1/attachments";
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(uploads[i].path, path);
    EXPECT_EQ(uploads[i].header("X-Upload-Token"), "tok-1");
    EXPECT_EQ(uploads[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(uploads[i].header("Origin"), APP_ORIGIN);
  }
  EXPECT_EQ(uploads[1].header("X-Filename"), "Relazione finale.PDF");
  EXPECT_EQ(uploads[1].body, "%PDF-1.7 body");
  EXPECT_EQ(uploads[2].header("X-Filename"), log_name);
  // Compared byte for byte, which works because the same name and text give the same archive.
  // Console text and trace are masked before they are packed; the document goes out unchanged.
  EXPECT_EQ(uploads[2].body, single_entry_zip("console.txt", "log of /home/…/x.pdf"));
  EXPECT_TRUE(std::regex_match(uploads[3].header("X-Filename"), std::regex(R"(zanfo-mcp-\d+\.zip)")));
  EXPECT_EQ(uploads[3].body, single_entry_zip("mcp-trace.jsonl", R"({"kind":"request","path":"C:\Users\…\a.pdf"})" "\n"
                                                                 R"({"kind":"response","path":"/home/…/b.pdf"})" "\n"));
}

TEST_F(Sending, AttachmentsLeftOutOrNotAskedFor) {
  Service service;
  // No document, a page without console, no trace: nothing to attach and
  // nothing rejected. A sales request ignores its flags.
  page->set("console", std::nullopt);
  const Json all = {{"includePdf", true}, {"includeLogs", true}, {"includeMcpTrace", true}};
  EXPECT_EQ(Json::parse(send(request(all)))["rejected"], Json::array());
  put(home.path() / "a.pdf", "%PDF");
  open_document(home.path() / "a.pdf");
  page->set("console", "");
  // The document and a console text are available now, so the missing uploads are due to the type
  // alone. commerciale takes no attachments, and tecnica with a leading blank passes the required
  // check but is not taken as the technical type.
  Json sales = request(all);
  sales["requestType"] = "commerciale";
  EXPECT_EQ(Json::parse(send(sales))["rejected"], Json::array());
  sales["requestType"] = " tecnica";
  EXPECT_EQ(Json::parse(send(sales))["rejected"], Json::array());
  EXPECT_EQ(service.seen("POST").size(), 3u) << "tickets only";
  // An empty console text is attached like any other.
  page->set("console", "");
  Json logs = request({{"includeLogs", true}});
  EXPECT_EQ(Json::parse(send(logs))["rejected"], Json::array());
  EXPECT_EQ(service.seen("POST").back().body, single_entry_zip("console.txt", ""));
}

TEST_F(Sending, HostileTicketAnswersShapeNoHeaderAndNoPath) {
  Service service;
  put(home.path() / "a.pdf", "%PDF");
  open_document(home.path() / "a.pdf");
  // The JSON escapes decode to a real carriage return and line feed, so the token would start a
  // second header. The document is listed as rejected without an upload, and the absent
  // `confirmationSent` reads as false.
  service.ticket = Service::json_reply(201, R"({"reference":"..","uploadToken":"tok\r\nX-Evil: 1"})");
  std::string got = send(request({{"includePdf", true}}));
  EXPECT_EQ(got, R"({"reference":"..","confirmationSent":false,"email":"anna@example.it","rejected":["a.pdf"]})");
  EXPECT_EQ(service.seen("POST").size(), 1u) << "a token that is no header value is never sent";

  service.ticket = Service::json_reply(201, R"({"reference":"..","uploadToken":"tok"})");
  EXPECT_EQ(Json::parse(send(request({{"includePdf", true}})))["rejected"], Json::array());
  EXPECT_EQ(service.seen("POST").back().path, "/api/inject/" + Service::api_key() + "/tickets/../attachments")
      << "the dots reach the service encoded, as one segment";
  // Sent plainly, `?` and `#` would start a query and a fragment and cut the path short; encoded,
  // the whole reference arrives in its segment.
  service.ticket = Service::json_reply(201, R"({"reference":"a?b#c","uploadToken":"tok"})");
  EXPECT_EQ(Json::parse(send(request({{"includePdf", true}})))["rejected"], Json::array());
  EXPECT_EQ(service.seen("POST").back().path, "/api/inject/" + Service::api_key() + "/tickets/a?b#c/attachments");
}

// ------------------------------------------------------------ the page's record

TEST_F(PageQueries, ThePageRecord) {
  struct Case {
    std::string url, tipo, source;
  };
  // `tipo` is compared exactly after decoding: a capital or a leading blank falls back to tecnica.
  // `da` is decoded and passed through, and a missing one gives an empty source.
  const std::vector<Case> cases = {
      {"zanfo://localhost/assistenza?tipo=commerciale&da=editor-1", "commerciale", "editor-1"},
      {"zanfo://localhost/assistenza?tipo=Commerciale&da=editor-1", "tecnica", "editor-1"},
      {"zanfo://localhost/assistenza?tipo=%20commerciale", "tecnica", ""},
      {"zanfo://localhost/assistenza?tipo=altro&da=x%3Cy", "tecnica", "x<y"},
      {"zanfo://localhost/assistenza", "tecnica", ""},
  };
  for (const auto& c : cases) {
    Json d = pages::support_page_data(&app, c.url, i18n::EN);
    EXPECT_EQ(d["tipo"], c.tipo) << c.url;
    EXPECT_EQ(d["source"], c.source) << c.url;
  }
  Json d = pages::support_page_data(&app, FORM, i18n::DE);
  EXPECT_EQ(d["pdfName"], nullptr);
  EXPECT_EQ(d["mcpTrace"], false);
  EXPECT_EQ(d["senderName"], "");
  EXPECT_EQ(d["privacyUrl"], "https://zanfopdf.app/de/zanfo-privacy/");
  EXPECT_EQ(d["texts"].size(), 41u);
  EXPECT_EQ(d["texts"]["heading"], "Support anfragen");
  EXPECT_EQ(d["types"], Json::parse(R"([{"id":"tecnica","label":"Technischer Support"},{"id":"commerciale","label":"Vertrieb"}])"));
  EXPECT_EQ(pages::support_page_data(&app, FORM, i18n::IT)["privacyUrl"], "https://zanfopdf.app/zanfo-privacy/");
  // Walks the languages by number, 0 to 4; an empty text here would be a label missing in that
  // language.
  for (i18n::UiLanguage lang = 0; lang < 5; ++lang) {
    const Json texts = pages::support_page_texts(lang);
    for (const auto& [key, text] : texts.items()) EXPECT_FALSE(text.get<std::string>().empty()) << key << " in " << int(lang);
  }

  put(home.path() / "Città.pdf", "%PDF");
  record_handed_over(app, (home.path() / "Città.pdf").string());
  {
    auto docs = app.state<Documents>();
    std::lock_guard l(docs->mu);
    docs->windows["editor-1"].current_path = (home.path() / "Città.pdf").string();
  }
  put(home.data_dir() / "mcp/trace.jsonl", "");
  put(home.data_dir() / SENDER_FILE, R"({"email":"a@b.c","name":"</script><b>Anna"})");
  d = pages::support_page_data(&app, FORM, i18n::EN);
  EXPECT_EQ(d["pdfName"], "Città.pdf");
  {
    // Another file in its place (here a link) is not the delivered one.
    test::TempDir other;
    put(other.path() / "secret.txt", "secret");
    // Renamed, not copied: the delivered file stays the same file while it is away, and can be put
    // back afterwards under its old path.
    fs::rename(home.path() / "Città.pdf", other.path() / "Città.pdf");
    fs::create_symlink(other.path() / "secret.txt", home.path() / "Città.pdf");
    // The path in the window's state is unchanged but now leads to another file, so the page shows
    // no document name. The record is read anew here; `d` still holds the state before the swap.
    EXPECT_EQ(pages::support_page_data(&app, FORM, i18n::EN)["pdfName"], nullptr);
    fs::remove(home.path() / "Città.pdf");
    fs::rename(other.path() / "Città.pdf", home.path() / "Città.pdf");
  }
  EXPECT_EQ(d["mcpTrace"], false) << "an empty trace";
  EXPECT_EQ(d["senderName"], "</script><b>Anna");
  put(home.data_dir() / "mcp/trace.jsonl", "{}\n");
  EXPECT_EQ(pages::support_page_data(&app, FORM, i18n::EN)["mcpTrace"], true);

  const std::string html = pages::support_page(&app, FORM, i18n::EN);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Request support</title>"), std::string::npos);
  // The record sits in a script element, where a closing script tag inside a string would end it.
  // With the slash escaped it is the same JSON string, since \/ stands for /, but no closing tag.
  EXPECT_NE(html.find(R"("senderName":"<\/script><b>Anna")"), std::string::npos);
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  // A repeated `name`, or a record without its `email`, makes the whole file unusable: the name is
  // then empty, not taken from one of the members.
  put(home.data_dir() / SENDER_FILE, R"({"email":"a@b.c","name":"A","name":"B"})");
  EXPECT_EQ(support::remembered_sender_name(), "");
  put(home.data_dir() / SENDER_FILE, R"({"name":"A"})");
  EXPECT_EQ(support::remembered_sender_name(), "");
}

}  // namespace
}  // namespace zanfo
