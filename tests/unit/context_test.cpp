/*
 * Tests which commands a window may call, given its label and the address of the page it shows,
 * and checks the data that decision rests on. Most tests build a Context with generate_context()
 * under a temporary home and a chosen development origin, then compare check() and admits() with
 * tables of expected answers. Smaller tests exercise the parsers and matchers by themselves:
 * versions, URLs, globs, file paths and external links. The structure tests near the end compare
 * permissions, capabilities and the resolved access table with the handlers' real command names,
 * so a grant added, moved or lost shows up as a changed count or entry.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/invoke_handler.h"
#include "mcp/bridge_commands.h"
#include "rete/editor_address.h"
#include "support/test_env.h"
#include "util/text.h"

namespace zanfo::context {
namespace {

using test::ScopedEnv;
using test::TempHome;

// A loopback stand-in for the development editor, as the fixture editor uses.
const char* DEV = "http://127.0.0.1:43117";
// Pages under this scheme and host are the program's own. Some commands are limited to them, which
// is a narrower group than the local pages, since those also include the production editor origin.
const char* APP = "zanfo://localhost";

std::string prod() { return rete::production_editor_origin(); }

// Gives each test a freshly built context whose development origin is DEV, so URLs on port 43117
// match the remote patterns.
class ContextTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body, which is why ctx() can
  // dereference the optional without checking it.
  void SetUp() override {
    auto built = generate_context();
    ASSERT_TRUE(built.has_value()) << built.error();
    ctx_.emplace(std::move(*built));
  }
  const Context& ctx() const { return *ctx_; }

  // Members are constructed before SetUp runs, so the temporary home and the environment variable
  // are already in place when generate_context() reads them. They are destroyed in reverse order,
  // the context first.
  TempHome home_;
  ScopedEnv dev_{"ZANFO_EDITOR_DEV_ORIGIN", DEV};
  std::optional<Context> ctx_;
};

// One question to the access table: may the window called label, showing url, run the command key?
// All three must fit the same entry for the answer to be yes.
struct Case {
  std::string key, label, url;
  bool admitted;
};

// The expected answers, one row per question. Two kinds of entry explain most rows: a local entry
// covers the app scheme and the production origin, while a remote entry covers one origin pattern.
// So support_send from editor-1 passes on P, which is local, but fails on dev, because only the
// default capability grants it and that has no remote patterns.
std::vector<Case> access_cases() {
  const std::string P = prod();
  const std::string P_host = P.substr(std::string("https://").size());
  const std::string app = APP;
  const std::string dev = DEV;
  // An upper-case copy of scheme and host, used in a retry_editor row. That command has only a
  // local entry, so the row passes only if the local comparison ignores case.
  std::string upper = P;
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::vector<Case> cases = {
      // Document commands belong to editor windows on either editor origin.
      {"save_file_path", "about", app + "/about", false},
      {"save_file_path", "preferences", app + "/preferenze", false},
      {"save_file_path", "mcp-console", app + "/mcp-console", false},
      {"save_file_path", "about", P + "/editor", false},
      {"save_file_path", "editor-1", P + "/editor?shell=zanfo-desktop&v=110", true},
      {"save_file_path", "editor-1", dev + "/editor?shell=zanfo-desktop&v=110", true},
      {"save_file_path", "editor-12", app + "/avvio", true},
      // Commands only the default capability grants: local pages only.
      {"support_send", "support", app + "/supporto", true},
      {"support_send", "editor-1", app + "/non-raggiungibile", true},
      {"support_send", "editor-1", P + "/editor", true},
      {"support_send", "editor-1", dev + "/editor", false},
      {"retry_editor", "editor-1", app + "/non-raggiungibile", true},
      {"retry_editor", "editor-1", P + "/editor", true},
      {"retry_editor", "editor-1", dev + "/editor", false},
      {"retry_editor", "preferences", app + "/preferenze", true},
      {"retry_editor", "tutorials", app + "/x", false},
      // Closing: the own command for editors and tutorials, the window
      // module's close for the default windows.
      {"close_window", "preferences", app + "/preferenze", false},
      {"plugin:window|close", "preferences", app + "/preferenze", true},
      {"plugin:window|close", "editor-1", app + "/avvio", true},
      {"plugin:window|close", "editor-1", dev + "/editor", false},
      {"plugin:window|close", "tutorials", P + "/tutorial", false},
      {"close_window", "tutorials", P + "/tutorial", true},
      {"close_window", "tutorials", dev + "/tutorial", true},
      {"close_window", "tutorials", app + "/x", true},
      {"close_window", "editor-3", dev + "/editor", true},
      {"close_window", "about", app + "/about", false},
      // open_external: every default window and editors on both origins.
      {"open_external", "about", app + "/about", true},
      {"open_external", "mcp-console", app + "/mcp-console", true},
      {"open_external", "pdf-preview", app + "/anteprima", true},
      {"open_external", "pdf-received", app + "/pdf-ricevuto", true},
      {"open_external", "preferences", app + "/preferenze", true},
      {"open_external", "support", app + "/supporto", true},
      {"open_external", "editor-1", P + "/editor", true},
      {"open_external", "editor-1", dev + "/editor", true},
      {"open_external", "tutorials", P + "/tutorial", false},
      {"open_external", "support", dev + "/x", false},
      // MCP bridge commands: the hidden window only.
      {"mcp_ready", "mcp-editor", P + "/editor?shell=zanfo-mcp&v=110", true},
      {"mcp_ready", "mcp-editor", dev + "/editor?shell=zanfo-mcp&v=110", true},
      {"mcp_reply", "mcp-editor", app + "/x", true},
      {"mcp_write_output", "mcp-editor", P + "/editor", true},
      {"mcp_ready", "editor-1", P + "/editor", false},
      {"mcp_ready", "editor-1", app + "/avvio", false},
      {"mcp_read_input", "about", app + "/about", false},
      {"mcp_progress", "tutorials", P + "/tutorial", false},
      {"mcp_ready", "mcp-editor", "https://evil.example/editor", false},
      {"mcp_live_ready", "mcp-editor", P + "/editor", false},
      {"mcp_live_ready", "editor-2", dev + "/editor", true},
      {"mcp_live_write_output", "editor-2", P + "/editor", true},
      // The shell query of the page.
      {"is_veverid_shell", "editor-1", P + "/editor", true},
      {"is_veverid_shell", "editor-1", dev + "/editor", true},
      {"is_veverid_shell", "preferences", app + "/preferenze", false},
      {"is_desktop_shell", "editor-1", P + "/editor", false},
      // A label no glob matches admits nothing.
      {"save_file_path", "editor", P + "/editor", false},
      {"open_external", "editor", app + "/avvio", false},
      {"retry_editor", "editor", app + "/non-raggiungibile", false},
      {"plugin:window|close", "editor", app + "/avvio", false},
      {"save_file_path", "Editor-1", P + "/editor", false},
      {"save_file_path", "xeditor-1", P + "/editor", false},
      // Other origins.
      {"save_file_path", "editor-1", "https://evil.example/editor", false},
      {"save_file_path", "editor-1", "https://" + P_host + ".evil.example/editor", false},
      {"save_file_path", "editor-1", "https://" + P_host + "@evil.example/editor", false},
      {"save_file_path", "editor-1", "http://" + P_host + "/editor", false},
      {"save_file_path", "editor-1", P + ":8443/editor", false},
      {"save_file_path", "editor-1", P + ":443/editor", true},
      {"retry_editor", "editor-1", upper + "/editor", true},
      {"save_file_path", "editor-1", "https://127.0.0.1:43117/editor", false},
      {"save_file_path", "editor-1", "http://127.0.0.1:43118/editor", false},
      {"save_file_path", "editor-1", "http://localhost:43117/editor", false},
      {"save_file_path", "editor-1", "http://127.0.0.1/editor", false},
      {"save_file_path", "editor-1", "file:///tmp/a.pdf", false},
      {"retry_editor", "editor-1", "file:///tmp/non-raggiungibile", false},
      {"plugin:window|close", "preferences", "file:///tmp/x.html", false},
      // URLs that do not parse.
      {"retry_editor", "editor-1", "", false},
      {"retry_editor", "editor-1", "not a url", false},
      {"retry_editor", "editor-1", "https://", false},
      {"retry_editor", "editor-1", "https://exa mple.com/", false},
      {"retry_editor", "editor-1", P + ":99999/editor", false},
      {"retry_editor", "editor-1", P + ":44x/editor", false},
      {"retry_editor", "editor-1", " " + P + "/editor", false},
      {"retry_editor", "editor-1", "https:\\\\" + P_host + "/editor", false},
      {"retry_editor", "editor-1", "about:blank", false},
      {"retry_editor", "editor-1", "data:text/html,x", false},
      {"retry_editor", "editor-1", "javascript:alert(1)", false},
      {"retry_editor", "editor-1", std::string("zanfo://localhost/\xff"), false},
      // Unknown keys and an empty label.
      {"unknown_command", "editor-1", P + "/editor", false},
      {"Save_file_path", "editor-1", P + "/editor", false},
      {"save_file_path ", "editor-1", P + "/editor", false},
      {"save-file-path", "editor-1", P + "/editor", false},
      {"", "editor-1", P + "/editor", false},
      {"allow-save-file-path", "editor-1", P + "/editor", false},
      {"plugin:window", "preferences", app + "/preferenze", false},
      {"save_file_path", "", P + "/editor", false},
      {"retry_editor", "", app + "/non-raggiungibile", false},
      // Framework and plugin commands.
      {"plugin:dialog|open", "editor-1", dev + "/editor", true},
      {"plugin:dialog|save", "editor-1", P + "/editor", true},
      {"plugin:dialog|message", "preferences", app + "/preferenze", true},
      {"plugin:dialog|open", "tutorials", app + "/x", false},
      {"plugin:fs|read_file", "preferences", app + "/preferenze", true},
      {"plugin:fs|read_file", "editor-1", dev + "/editor", false},
      {"plugin:fs|scope-app-index", "about", app + "/about", true},
      {"plugin:shell|open", "about", app + "/about", true},
      {"plugin:shell|open", "editor-1", dev + "/editor", false},
      {"plugin:app|version", "editor-1", dev + "/editor", true},
      {"plugin:window|title", "editor-1", dev + "/editor", true},
      {"plugin:app|version", "tutorials", app + "/x", false},
      {"plugin:app|version", "mcp-editor", P + "/editor", false},
  };
  // What changes what an assistant may reach, reads what it did, or resets
  // everything: the program's own pages, in any of their windows, and never
  // a page of an editor origin, local or not, nor the app scheme on another host.
  for (const char* key : {"mcp_set_enabled", "mcp_add_folder", "mcp_remove_folder", "mcp_connect_client",
                          "mcp_disconnect_client", "mcp_console_read", "mcp_console_clear", "request_reset"}) {
    // Crosses eight keys with eleven pages, giving 88 rows. The production origin is refused here
    // although it counts as local elsewhere, because these entries are marked app_pages_only. A
    // different host, a port or a user name in the address also stops a zanfo URL from counting as
    // an app page, while upper case does not.
    for (const auto& [label, url, admitted] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"preferences", app + "/preferenze", true},
             {"mcp-console", app + "/mcp-console", true},
             {"editor-1", app + "/avvio", true},
             {"editor-1", "ZANFO://LOCALHOST/avvio", true},
             {"editor-1", P + "/editor?shell=zanfo-desktop&v=110", false},
             {"preferences", P + "/preferenze", false},
             {"editor-1", dev + "/editor", false},
             {"preferences", "zanfo://evil/preferenze", false},
             {"preferences", "zanfo://localhost:1/preferenze", false},
             {"preferences", "zanfo://u@localhost/preferenze", false},
             {"tutorials", app + "/x", false},
         })
      cases.push_back({key, label, url, admitted});
  }
  // The rest of the assistant's commands stay with the local pages.
  cases.push_back({"mcp_console_status", "editor-1", P + "/editor", true});
  // Compare with mcp_console_read above: the same window on the same production page is refused
  // there and admitted here, since this command comes from the default capability, whose entries
  // accept any local page.
  cases.push_back({"mcp_config_snippet", "editor-1", P + "/editor", true});
  // The development origin is not local, and no remote entry exists for this command, so the
  // answer changes with the origin alone.
  cases.push_back({"mcp_open_preferences", "editor-1", dev + "/editor", false});
  return cases;
}

// Asks both forms of the question for each row, so check() and admits() cannot drift apart.
TEST_F(ContextTest, AccessCheckTable) {
  // Must come before access_cases(), which cuts the scheme off by length.
  ASSERT_TRUE(util::starts_with(prod(), "https://"));
  for (const auto& c : access_cases()) {
    // check() returns an empty optional when the command is admitted and the refusal text
    // otherwise, so a value means no.
    auto refused = ctx().check(c.key, c.label, c.url);
    SCOPED_TRACE(c.key + " | " + c.label + " | " + c.url);
    if (c.admitted) {
      // The streamed *refused is evaluated only when the expectation fails, which is exactly when
      // the optional holds a text.
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
      // ends the test, so later rows are not tried.
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(*refused, "Command " + c.key + " not allowed by ACL");
    }
    EXPECT_EQ(ctx().admits(c.key, c.label, c.url), c.admitted);
  }
}

// Every prefix of some page URLs, and each with one byte replaced: the
// answer is an admission or the refusal text, never a crash.
TEST_F(ContextTest, DamagedUrlsAreHandled) {
  // The explicit length of 20 is needed because the first byte is NUL: built from the pointer
  // alone, the string would be empty. The set mixes URL delimiters, white space, control and
  // non-ASCII bytes with a few ordinary characters. Keep the length in step when adding a byte.
  const std::string bytes = std::string("\0 \t:/?#@[]%.\\\x7f\x80\xff*aZ9", 20);
  for (const std::string& url : {prod() + "/editor?shell=zanfo-desktop&v=110", std::string(DEV) + "/editor",
                                 std::string("zanfo://localhost/non-raggiungibile"), std::string("http://[::1]:80/x")}) {
    std::vector<std::string> variants;
    for (std::size_t i = 0; i <= url.size(); ++i) variants.push_back(url.substr(0, i));
    for (std::size_t i = 0; i < url.size(); ++i)
      for (char b : bytes) {
        // Starts from a fresh copy each time, so a variant differs from the original in one byte
        // at most. It can equal the original when the replacement is the byte already there.
        std::string v = url;
        v[i] = b;
        variants.push_back(v);
      }
    for (const auto& v : variants) {
      // The three keys reach different entries for editor-1: save_file_path has local and remote
      // ones, the other two have local ones only.
      for (const char* key : {"save_file_path", "retry_editor", "plugin:window|close"}) {
        auto refused = ctx().check(key, "editor-1", v);
        // Being admitted is not an error here. A cut inside the path, for instance, leaves the
        // origin whole and still matches, so only the wording of a refusal is checked.
        if (refused) {
          EXPECT_EQ(*refused, not_allowed_text(key));
        }
      }
    }
  }
  // A cut of the development origin's host or port never stays admitted.
  EXPECT_TRUE(ctx().check("save_file_path", "editor-1", "http://127.0.0.1:4311/editor"));
  // One digit too many gives 431170, above the highest port 65535, so this address does not parse.
  // The case before it has a valid port that is simply a different one.
  EXPECT_TRUE(ctx().check("save_file_path", "editor-1", "http://127.0.0.1:431170/editor"));
  // An empty port means the scheme's default, which for http is 80 and not 43117.
  EXPECT_TRUE(ctx().check("save_file_path", "editor-1", "http://127.0.0.1:/editor"));
}

TEST_F(ContextTest, RefusalAndNotFoundTexts) {
  EXPECT_EQ(not_allowed_text("save_file_path"), "Command save_file_path not allowed by ACL");
  // Not found and not allowed are separate texts, so a caller can tell an unserved command from a
  // refused one.
  EXPECT_EQ(not_found_text("mcp_ready"), "Command mcp_ready not found");
  // A key that is not UTF-8 is still reported, lossily.
  auto refused = ctx().check(std::string("a\xff"), "editor-1", prod() + "/editor");
  ASSERT_TRUE(refused);
  // Checks only that the result is valid UTF-8, leaving the replacement for the bad byte open.
  EXPECT_TRUE(util::is_valid_utf8(*refused));
}

TEST_F(ContextTest, LocalPages) {
  // An address that does not parse counts as not local; the && also keeps the empty optional from
  // being dereferenced.
  auto local = [&](const std::string& url) {
    auto v = parse_url_view(url);
    return v && ctx().is_local(*v);
  };
  EXPECT_TRUE(local("zanfo://localhost/avvio"));
  // The production origin is local for any path, although it is a web address. Default-only
  // commands such as support_send depend on this when an editor window shows the production page.
  EXPECT_TRUE(local(prod() + "/editor?shell=zanfo-desktop&v=110"));
  EXPECT_TRUE(local(prod() + "/"));
  // The development origin gets its rights from remote patterns only, so commands without such an
  // entry stay closed to it.
  EXPECT_FALSE(local(std::string(DEV) + "/editor"));
  EXPECT_FALSE(local("https://evil.example/"));
  EXPECT_FALSE(local("file:///tmp/a.html"));
}

// The development origin is read when the context is built.
TEST(ContextBuild, DevelopmentOriginFromEnvironment) {
  TempHome home;
  {
    // The override lasts until the end of the block, so the context has to be built inside it.
    ScopedEnv dev("ZANFO_EDITOR_DEV_ORIGIN", "http://127.0.0.1:50001");
    auto ctx = generate_context();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_FALSE(ctx->check("save_file_path", "editor-1", "http://127.0.0.1:50001/editor"));
    // The configured origin replaces the usual one instead of joining it: with 50001 set, port
    // 43117 is refused.
    EXPECT_TRUE(ctx->check("save_file_path", "editor-1", "http://127.0.0.1:43117/editor"));
    // Naming an origin in the variable does not make it local, so a default-only command is still
    // refused there.
    EXPECT_TRUE(ctx->check("support_send", "editor-1", "http://127.0.0.1:50001/editor"));
  }
  {
    // With no value given, the origin falls back to rete::development_editor_origin(), and the
    // port from the previous block is no longer admitted.
    ScopedEnv dev("ZANFO_EDITOR_DEV_ORIGIN", std::nullopt);
    auto ctx = generate_context();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_FALSE(ctx->check("save_file_path", "editor-1", rete::development_editor_origin() + "/editor"));
    EXPECT_TRUE(ctx->check("save_file_path", "editor-1", "http://127.0.0.1:50001/editor"));
  }
}

// A development origin that cannot become a pattern fails the whole context instead of being
// dropped. The values cover a missing scheme, a missing host, a space in the host and port 70000,
// which is above 65535.
TEST(ContextBuild, UnparsableOriginIsAnError) {
  TempHome home;
  for (const char* bad : {"not a url", "http://", "http://exa mple", "http://host:70000"}) {
    ScopedEnv dev("ZANFO_EDITOR_DEV_ORIGIN", bad);
    auto ctx = generate_context();
    EXPECT_FALSE(ctx.has_value()) << bad;
  }
}

// Pins the built-in configuration, package data and icon. A version change has to be made in two
// places here, once as text and once as a Semver.
TEST_F(ContextTest, ConfigurationAndPackage) {
  const auto& c = ctx().config();
  EXPECT_EQ(c.product_name, "Zanfo PDF");
  EXPECT_EQ(c.version, "1.1.56");
  EXPECT_EQ(c.identifier, ZANFO_BUNDLE_ID);
  // The order matters as well as the names: CapabilitiesInOrder expects the built capabilities in
  // this same sequence.
  EXPECT_EQ(c.capabilities,
            (std::vector<std::string>{"default", "app-pages", "remote-editor", "mcp-editor", "tutorials"}));
  // The same address is checked whole and then in parts. The query is stored without its question
  // mark.
  EXPECT_EQ(c.frontend_address.text, rete::production_editor_url());
  EXPECT_EQ(c.frontend_address.scheme, "https");
  EXPECT_EQ(c.frontend_address.path, "/editor");
  EXPECT_EQ(c.frontend_address.query, "shell=zanfo-desktop&v=110");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.linux_rpm_release, "1");
  EXPECT_EQ(c.minimum_macos_version, "10.13");
  EXPECT_EQ(c.minimum_ios_version, "14.0");
  EXPECT_TRUE(c.global_page_api);
  EXPECT_FALSE(c.content_security_policy);

  const auto& p = ctx().package();
  EXPECT_EQ(p.name, "Zanfo PDF");
  // The two empty strings are the pre-release and build parts, which a plain release number lacks.
  EXPECT_EQ(p.version, (Semver{1, 1, 56, "", ""}));
  EXPECT_EQ(p.authors, "Zanfo");
  EXPECT_TRUE(util::ends_with(p.description, "con icone e anteprime native"));
  EXPECT_EQ(p.package_name, "zanfo-desktop");

  const auto& icon = ctx().default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels at four bytes each make 4096, which also keeps the indexing below in range.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // Opaque in the middle, transparent in the corners.
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(icon.rgba[(y * 32 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(16, 16), 0xff);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
}

// Accepts exactly three numbers with optional pre-release and build parts. The first hyphen or
// plus decides the split, so 10.20.30-rc-1 has pre-release rc-1, and a hyphen after the plus
// belongs to the build. Leading zeros are refused in the numbers and in numeric pre-release parts,
// yet allowed in the build, as in build.05. A number too large for 64 bits is refused, not
// wrapped.
TEST(Semver, Parse) {
  struct S {
    const char* text;
    std::optional<Semver> want;
  };
  std::vector<S> cases = {
      {"1.1.56", Semver{1, 1, 56, "", ""}},
      {"0.0.0", Semver{0, 0, 0, "", ""}},
      {"1.2.3-alpha.1+build.05", Semver{1, 2, 3, "alpha.1", "build.05"}},
      {"1.2.3+exp-sha.5114f85", Semver{1, 2, 3, "", "exp-sha.5114f85"}},
      {"10.20.30-rc-1", Semver{10, 20, 30, "rc-1", ""}},
      {"1.1", std::nullopt},
      {"1.1.1.1", std::nullopt},
      {"01.1.1", std::nullopt},
      {"1.1.1-", std::nullopt},
      {"1.1.1+", std::nullopt},
      {"1.1.1-01", std::nullopt},
      {"1.1.1-a..b", std::nullopt},
      {"1.1.1-a_b", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
      {" 1.1.56", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_semver(c.text);
    SCOPED_TRACE(c.text);
    // Stops the test when only one side has a value, so the comparison below can dereference both.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(UrlParsing, Views) {
  // The user part is left out of the host, and the host keeps its letter case, so ignoring case is
  // the job of whoever compares hosts. Query and fragment come without their leading mark.
  auto v = parse_url_view("https://user:pw@Editor.Example:8443/a/b?q=1#frag");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->scheme, "https");
  EXPECT_EQ(v->host, "Editor.Example");
  EXPECT_EQ(v->port, 8443);
  EXPECT_EQ(v->path, "/a/b");
  EXPECT_EQ(v->query, "q=1");
  EXPECT_EQ(v->fragment, "frag");

  // An IPv6 host keeps its brackets, so the colons inside it are not taken for the port separator.
  // The question mark ends the host part here, and the missing path becomes "/".
  auto w = parse_url_view("http://[::1]:43117?x");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->host, "[::1]");
  EXPECT_EQ(w->port, 43117);
  EXPECT_EQ(w->path, "/");
  EXPECT_EQ(w->query, "x");

  EXPECT_EQ(parse_url_view("https://h/")->port, 443);
  // A colon with nothing after it counts as no port, giving the https default.
  EXPECT_EQ(parse_url_view("https://h:/")->port, 443);
  // A scheme with no known default port yields 0, so an explicit port in a zanfo address is
  // distinguishable from none.
  EXPECT_EQ(parse_url_view("zanfo://localhost/avvio")->port, 0);
  // Refused in turn: an empty string, no scheme, missing slashes, a port one above the maximum, an
  // unclosed bracket, a tab in the host, a scheme starting with a digit, and percent encoding in
  // the host.
  for (const char* bad : {"", "x", "https:h/", "https://h:65536/", "https://[::1/", "https://h\t/", "1ab://h/",
                          "https://ex%41mple/"})
    EXPECT_FALSE(parse_url_view(bad)) << bad;
}

TEST(UrlParsing, GlobsAndPatterns) {
  EXPECT_TRUE(wildcard_match("editor-*", "editor-1"));
  // A star may match nothing, so "editor-" fits. The hyphen itself is required, which is why a
  // window labelled plain "editor" gets no commands in the access table.
  EXPECT_TRUE(wildcard_match("editor-*", "editor-"));
  EXPECT_FALSE(wildcard_match("editor-*", "editor"));
  EXPECT_TRUE(wildcard_match("/*", "/"));
  // The first star takes "xx" and the second "yy". Without the final "c" in the next case the
  // match fails, because text after the last star must end the input.
  EXPECT_TRUE(wildcard_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(wildcard_match("a*b*c", "axxbyy"));
  // Globs for window labels are validated when parsed: empty text and a space are refused.
  EXPECT_FALSE(WindowGlob::parse(""));
  EXPECT_FALSE(WindowGlob::parse("editor 1"));
  EXPECT_TRUE(WindowGlob::parse("editor-*"));

  auto p = UrlPattern::parse("https://editor.example/*");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->matches(*parse_url_view("https://editor.example/editor?x#y")));
  // Matches because a URL without a path is parsed as having "/", and the star may be empty.
  EXPECT_TRUE(p->matches(*parse_url_view("https://editor.example")));
  // A pattern without a port stands for the scheme's default port, here 443, not for any port.
  EXPECT_FALSE(p->matches(*parse_url_view("https://editor.example:444/")));
  auto q = UrlPattern::parse("https://editor.example/app/*");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->matches(*parse_url_view("https://editor.example/other")));
  // A pattern needs a scheme, a literal host and a path. A query, a user part or a star in the
  // host is refused at parsing, so a pattern cannot spread over several hosts.
  for (const char* bad : {"https://editor.example", "https://editor.example/*?x", "https://u@editor.example/*",
                          "editor.example/*", "https://*.example/*"})
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
}

// The access table admits file commands such as plugin:fs|read_file for the default windows, but
// paths are a separate question: with an empty allow list no path passes.
TEST_F(ContextTest, FileAccessScopeAllowsNothing) {
  const auto& scope = ctx().fs_scope();
  EXPECT_TRUE(scope.allow.empty());
  EXPECT_TRUE(scope.deny.empty());
  for (const char* path : {"/", "/etc/passwd", "/home/user/Documents/a.pdf", "relative.pdf", ""})
    EXPECT_FALSE(scope.allows(path)) << path;
  // The check itself, were an allowed path ever added.
  FsScope some{{"/data/*"}, {"/data/secret*"}};
  EXPECT_TRUE(some.allows("/data/a.pdf"));
  // This path matches both lists, and the deny entry wins.
  EXPECT_FALSE(some.allows("/data/secret.pdf"));
  EXPECT_FALSE(some.allows("/data/../etc/passwd"));
  EXPECT_FALSE(some.allows("/other/a.pdf"));
}

// A second condition besides the access table, which decides who may call plugin:shell|open and
// not what is opened. The scheme is compared without regard to case. Something must follow it, a
// mail address may not start with a hyphen, and white space or a line break spoils an otherwise
// good link.
TEST(ShellOpen, OnlyWebMailAndPhone) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"https://zanfo.example/help", true},
      {"http://zanfo.example", true},
      {"HTTPS://zanfo.example/", true},
      {"mailto:support@zanfo.example", true},
      {"tel:+390212345678", true},
      {"tel:0212345678", true},
      {"file:///etc/passwd", false},
      {"zanfo://localhost/avvio", false},
      {"javascript:alert(1)", false},
      {"ftp://zanfo.example/", false},
      {"smb://host/share", false},
      {"https://", false},
      {"https://a b/", false},
      {"mailto:", false},
      {"mailto:-x", false},
      {"tel:", false},
      {"--help", false},
      {"/usr/bin/xterm", false},
      {"https://zanfo.example/\n--x", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(shell_open_allowed(url), want) << url;
}

// ---- structure ----

const std::vector<std::string> DESKTOP_COMMANDS = [] {
  // Taken from the handler table itself, during static initialization, so the structure tests
  // compare permissions with what is really served.
  std::vector<std::string> names;
  for (auto n : commands::desktop_command_table().names()) names.emplace_back(n);
  return names;
}();
const std::vector<std::string> MCP_COMMANDS = [] {
  // These are the hidden window's bridge commands. Other names starting with mcp_ belong to the
  // desktop table, so the prefix does not tell the groups apart.
  std::vector<std::string> names;
  for (auto n : mcp::mcp_command_table().names()) names.emplace_back(n);
  return names;
}();

// Own commands granted by the default capability and no other. AccessGroups expects a single entry
// for each, so granting one of them elsewhere as well fails that test until the name leaves this
// list.
const std::vector<std::string> DEFAULT_ONLY = {
    "about_open", "check_app_update_now", "clear_recent_documents", "get_default_pdf_status",
    "mcp_config_snippet", "mcp_console_status", "mcp_open_console", "mcp_open_preferences",
    "open_received_pdf", "open_tutorials_window", "received_add_folder", "received_remove_folder",
    "request_default_pdf", "reset_layout", "retry_editor", "set_about_auto_open",
    "set_check_updates", "set_editor_language", "set_open_zoom", "set_received_background",
    "set_received_pdf_notify", "set_remember_layout", "support_account", "support_manifest", "support_send",
    "tutorials_notice_reset"};
// Own commands limited to the program's own pages. They are the same eight keys that
// access_cases() tries against other origins.
const std::vector<std::string> APP_PAGES_ONLY = {"mcp_add_folder",        "mcp_connect_client", "mcp_console_clear",
                                                 "mcp_console_read",      "mcp_disconnect_client",
                                                 "mcp_remove_folder",     "mcp_set_enabled",    "request_reset"};

TEST(Structure, OwnCommandsAreTheHandlersCommands) {
  // Every desktop key of the access table is served, and the table serves no
  // name the access table lacks.
  EXPECT_EQ(DESKTOP_COMMANDS.size(), 79u);
  EXPECT_EQ(MCP_COMMANDS.size(), 5u);
  // Joins both tables and sorts them, since own_command_names() is expected in byte order.
  std::vector<std::string> want = DESKTOP_COMMANDS;
  want.insert(want.end(), MCP_COMMANDS.begin(), MCP_COMMANDS.end());
  std::sort(want.begin(), want.end());
  // In a sorted list equal names are neighbours, so finding no adjacent pair proves that no
  // command is served twice, whether within one table or across both.
  EXPECT_EQ(std::adjacent_find(want.begin(), want.end()), want.end());
  EXPECT_EQ(own_command_names(), want);
  EXPECT_TRUE(std::is_sorted(own_command_names().begin(), own_command_names().end()));
}

// Checks the permissions that cover the program's own commands: 63 permissions spread over 84
// commands, because some grant several.
TEST(Structure, PermissionManifest) {
  auto m = app_permission_manifest();
  EXPECT_EQ(m.permissions.size(), 63u);
  std::map<std::string, int> named;
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(id, p.identifier);
    EXPECT_TRUE(util::starts_with(id, "allow-")) << id;
    // Has to stop the test on an empty list, since commands[0] is read below.
    ASSERT_FALSE(p.commands.empty()) << id;
    for (const auto& c : p.commands) ++named[c];
    // A permission with one command is named after it: support_send belongs to allow-support-send.
    // The two exceptions have names that differ from their command and are pinned separately
    // below.
    if (p.commands.size() == 1 && id != "allow-clear-recents" && id != "allow-is-desktop-shell") {
      EXPECT_EQ(id, "allow-" + util::replace_all(p.commands[0], "_", "-"));
    }
  }
  EXPECT_EQ(m.permissions.at("allow-clear-recents").commands, std::vector<std::string>{"clear_recent_documents"});
  // The identifier does not follow the command: a page has to call is_veverid_shell, and the
  // access table refuses is_desktop_shell.
  EXPECT_EQ(m.permissions.at("allow-is-desktop-shell").commands, std::vector<std::string>{"is_veverid_shell"});
  EXPECT_EQ(m.permissions.at("allow-mcp-bridge").commands,
            (std::vector<std::string>{"mcp_ready", "mcp_read_input", "mcp_write_output", "mcp_progress", "mcp_reply"}));
  EXPECT_EQ(m.permissions.at("allow-assistant-trace").commands,
            (std::vector<std::string>{"mcp_console_read", "mcp_console_clear"}));
  EXPECT_EQ(m.permissions.at("allow-update-settings").commands,
            (std::vector<std::string>{"set_check_updates", "check_app_update_now"}));
  // 84 is 79 desktop commands plus 5 bridge commands. Together with the count of one for each
  // name, this means no command is granted by two permissions.
  EXPECT_EQ(named.size(), 84u);
  for (const auto& [c, n] : named) EXPECT_EQ(n, 1) << c;
}

TEST_F(ContextTest, CapabilitiesInOrder) {
  const auto& caps = ctx().capabilities();
  // Guards the fixed indexes used below.
  ASSERT_EQ(caps.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& c : caps) ids.push_back(c.identifier);
  EXPECT_EQ(ids, ctx().config().capabilities);
  // A permission reference with a colon names a framework or plugin module, as in
  // framework:default; one without belongs to the program, and only those are counted.
  auto own_count = [](const Capability& c) {
    return std::count_if(c.permissions.begin(), c.permissions.end(),
                         [](const std::string& p) { return p.find(':') == std::string::npos; });
  };
  EXPECT_EQ(own_count(caps[0]), 20);
  EXPECT_EQ(own_count(caps[1]), 3);
  EXPECT_EQ(own_count(caps[2]), 40);
  EXPECT_TRUE(caps[0].remote_urls.empty());
  EXPECT_TRUE(caps[1].remote_urls.empty());
  EXPECT_FALSE(caps[0].app_pages_only);
  EXPECT_TRUE(caps[1].app_pages_only);
  // The last three capabilities each carry two origin patterns, production first and development
  // second. Entries in the access table follow that order, and AccessGroups depends on it.
  for (int i = 2; i < 5; ++i) {
    ASSERT_EQ(caps[i].remote_urls.size(), 2u);
    EXPECT_EQ(caps[i].remote_urls[0].text(), prod() + "/*");
    EXPECT_EQ(caps[i].remote_urls[1].text(), std::string(DEV) + "/*");
  }
  ASSERT_EQ(caps[0].windows.size(), 7u);
  EXPECT_EQ(caps[0].windows[1].text(), "editor-*");
  ASSERT_EQ(caps[1].windows.size(), 7u);
}

// Capability and context ("local", or the pattern) of each entry of a key.
std::vector<std::string> shape(const Context& ctx, const std::string& key) {
  // Turns the entries of one key into short lines that can be compared as a whole, including their
  // order. An unknown key gives an empty list, which equals none of the expected shapes.
  std::vector<std::string> out;
  const auto* entries = ctx.access_table().entries(key);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string windows;
    // Puts a comma before each label except the first.
    for (const auto& w : e.windows) windows += (windows.empty() ? "" : ",") + w.text();
    // The pattern is read only for entries that are not local, because a local entry has no remote
    // URL to show.
    std::string context = e.local() ? (e.app_pages_only ? "app" : "local") : e.remote_url->text();
    out.push_back(e.capability + " " + context + " " + windows);
  }
  return out;
}

// Sorts each own command into one group and compares its full list of entries, so an extra grant
// fails just as a missing one does.
TEST_F(ContextTest, AccessGroups) {
  const std::string P = prod() + "/*", D = std::string(DEV) + "/*";
  const std::string def = "default local about,editor-*,mcp-console,pdf-preview,pdf-received,preferences,support";
  const std::string app_pages = "app-pages app about,editor-*,mcp-console,pdf-preview,pdf-received,preferences,support";
  // One capability with remote patterns expands to three entries: local, production and
  // development. The local one lets editor-12 save a file while it still shows an app page.
  const std::vector<std::string> remote = {"remote-editor local editor-*", "remote-editor " + P + " editor-*",
                                           "remote-editor " + D + " editor-*"};
  const std::vector<std::string> tutorials = {"tutorials local tutorials", "tutorials " + P + " tutorials",
                                              "tutorials " + D + " tutorials"};
  const std::vector<std::string> mcp = {"mcp-editor local mcp-editor", "mcp-editor " + P + " mcp-editor",
                                        "mcp-editor " + D + " mcp-editor"};
  // Where two capabilities grant the same command, entries follow capability order, so default
  // comes before remote-editor.
  std::vector<std::string> def_and_remote = {def};
  def_and_remote.insert(def_and_remote.end(), remote.begin(), remote.end());
  std::vector<std::string> remote_and_tutorials = remote;
  remote_and_tutorials.insert(remote_and_tutorials.end(), tutorials.begin(), tutorials.end());

  std::set<std::string> default_only(DEFAULT_ONLY.begin(), DEFAULT_ONLY.end());
  std::set<std::string> app_only(APP_PAGES_ONLY.begin(), APP_PAGES_ONLY.end());
  std::set<std::string> mcp_set(MCP_COMMANDS.begin(), MCP_COMMANDS.end());
  EXPECT_EQ(default_only.size(), 26u);
  EXPECT_EQ(app_only.size(), 8u);
  int list_b = 0;
  // The named groups are tested first and the last branch takes what remains. A new own command
  // therefore lands there unless it is listed, and must then have exactly the remote-editor shape.
  for (const auto& c : own_command_names()) {
    SCOPED_TRACE(c);
    if (default_only.count(c)) {
      EXPECT_EQ(shape(ctx(), c), std::vector<std::string>{def});
    } else if (app_only.count(c)) {
      EXPECT_EQ(shape(ctx(), c), std::vector<std::string>{app_pages});
    } else if (mcp_set.count(c)) {
      EXPECT_EQ(shape(ctx(), c), mcp);
    } else if (c == "open_external") {
      EXPECT_EQ(shape(ctx(), c), def_and_remote);
    } else if (c == "close_window") {
      EXPECT_EQ(shape(ctx(), c), remote_and_tutorials);
    } else {
      EXPECT_EQ(shape(ctx(), c), remote);
      ++list_b;
    }
  }
  // The remainder of 84 own commands after 26 default-only, 8 app-page and 5 bridge commands,
  // open_external and close_window.
  EXPECT_EQ(list_b, 43);

  // Closing through the window module stays with the default capability, while is_maximized and
  // the rest of the framework's default set also reach remote editors.
  EXPECT_EQ(shape(ctx(), "plugin:window|close"), std::vector<std::string>{def});
  EXPECT_EQ(shape(ctx(), "plugin:window|is_maximized"), def_and_remote);
  EXPECT_EQ(shape(ctx(), "plugin:app|framework_version"), def_and_remote);
  EXPECT_EQ(shape(ctx(), "plugin:menu|set_as_windows_menu_for_nsapp"), def_and_remote);
  EXPECT_EQ(shape(ctx(), "plugin:dialog|open"), def_and_remote);
  EXPECT_EQ(shape(ctx(), "plugin:shell|open"), std::vector<std::string>{def});
  for (const char* k : {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                        "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"})
    EXPECT_EQ(shape(ctx(), std::string("plugin:fs|") + k), std::vector<std::string>{def}) << k;

  // Every key is an own command or a module/plugin command; keys are in byte order.
  std::set<std::string> own(own_command_names().begin(), own_command_names().end());
  // The two counters split the table by key form, so the totals below catch an extra key even if
  // it has a valid name.
  std::size_t plugin_keys = 0, own_keys = 0;
  std::string previous;
  for (const auto& [key, entries] : ctx().access_table().map()) {
    // Starting from an empty string, this strict comparison proves the ascending order and also
    // fails on an empty key.
    EXPECT_LT(previous, key);
    previous = key;
    EXPECT_FALSE(entries.empty()) << key;
    if (util::starts_with(key, "plugin:")) {
      ++plugin_keys;
      auto bar = key.find('|');
      ASSERT_NE(bar, std::string::npos) << key;
      static const std::set<std::string> modules = {"app",  "event",   "image",  "menu",   "path", "resources",
                                                    "tray", "webview", "window", "dialog", "fs",   "shell"};
      // The module name sits between "plugin:", seven characters long, and the bar. In
      // plugin:window|close the bar is at 13, so substr(7, 6) gives "window". The assertion above
      // keeps a missing bar from reaching this arithmetic.
      EXPECT_TRUE(modules.count(key.substr(7, bar - 7))) << key;
    } else {
      ++own_keys;
      EXPECT_TRUE(own.count(key)) << key;
    }
  }
  EXPECT_EQ(own_keys, 84u);
  // 92 in the framework's default set, the window close, 3 dialog, 9 file access, 1 shell.
  EXPECT_EQ(plugin_keys, 106u);
}

TEST(Structure, UnknownPermissionReferenceFailsTheBuild) {
  auto manifests = framework_and_plugin_manifests();
  // Adds the program's own permissions under their own key, so one map serves both bare references
  // and those with a module prefix.
  manifests.emplace(std::string(APP_ACL_KEY), app_permission_manifest());
  // Three ways to miss: an unknown bare name, an unknown permission in a known module, and an
  // unknown module.
  EXPECT_FALSE(resolve_permission(manifests, "allow-nothing"));
  EXPECT_FALSE(resolve_permission(manifests, "window:allow-fly"));
  EXPECT_FALSE(resolve_permission(manifests, "nope:default"));
  auto framework = resolve_permission(manifests, "framework:default");
  ASSERT_TRUE(framework);
  EXPECT_EQ(framework->size(), 92u);
  // The framework's default set does not include closing a window, so the default capability has
  // to grant that separately. It is the extra window key in the total of AccessGroups.
  EXPECT_EQ(std::count(framework->begin(), framework->end(), "plugin:window|close"), 0);

  auto caps = make_capabilities("https://a.example", "https://b.example");
  ASSERT_TRUE(caps);
  // Index 4 is the last capability, tutorials. One reference that cannot be resolved is enough to
  // fail the whole table, so a misspelt permission shows up at build time instead of silently
  // granting nothing.
  caps->at(4).permissions.push_back("allow-nothing");
  EXPECT_FALSE(AccessTable::build(*caps, manifests));
}

}  // namespace
}  // namespace zanfo::context
