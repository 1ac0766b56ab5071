// Assistant access from the desktop program: the MCP settings commands, the
// assistant clients' configuration files and the console's reading of the
// trace, played as the page through the headless backend on real files in a
// temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "commands/invoke_handler.h"
#include "context/context.h"
#include "lib/hooks.h"
#include "lib/states.h"
#include "mcp/client_config.h"
#include "mcp/console.h"
#include "mcp/prefs.h"
#include "platform/headless/headless.h"
#include "rete/editor_address.h"
#include "support/desktop_commands.h"
#include "support/files.h"
#include "support/test_env.h"
#include "util/files.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using test::put;
using test::shown;
using test::slurp;
namespace clients = mcp::clients;

// Permission bits with the set-id and sticky ones, or 0 when the file cannot be read. stat follows
// links, so a link answers with the mode of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary home is built before the application and outlives it, so settings, trace and
// client folders all lie inside it. Most tests call the commands as the Preferences window does;
// those on the clients' files mostly call the functions directly, to choose the command that is
// written.
class Assistant : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serve_desktop_commands(app);
    platform::WindowOptions o;
    o.label = "preferenze";
    EXPECT_TRUE(app.create_window(o));
  }
  // Same rendering as the page would get: JSON text on success, "error: " and the message on
  // failure.
  std::string call(const std::string& name, Json args = Json::object()) {
    return shown(app.call_command("preferenze", "zanfo://localhost/preferenze", name, std::move(args)));
  }
  fs::path settings_file() const { return home.data_dir() / "mcp" / "settings.json"; }
  fs::path documents_folder() const { return home.path() / "Documents" / "Zanfo MCP"; }
  fs::path trace_file() const { return home.data_dir() / "mcp" / "trace.jsonl"; }
  void settings(const std::string& text) { put(settings_file(), text); }
  // The folder of a client, made so that the client counts as installed.
  fs::path client_dir(const std::string& id) {
    // Claude's folder is .config/Claude under the home; the others use a dot and their id, such as
    // .codex.
    fs::path dir = id == "claude" ? home.path() / ".config" / "Claude" : home.path() / ("." + id);
    fs::create_directories(dir);
    return dir;
  }

  test::TempHome home;
  platform::HeadlessApplication app;
};

// ---------------------------------------------------------------- settings

TEST_F(Assistant, SwitchingAccessOnAMissingFileListsTheDocumentsFolder) {
  EXPECT_EQ(call("mcp_console_status"), "false");
  EXPECT_EQ(call("mcp_set_enabled", {{"enabled", true}}), "null");
  EXPECT_TRUE(fs::is_directory(documents_folder()));
  // The exact text matters: two spaces of indentation and no line feed at the end.
  EXPECT_EQ(slurp(settings_file()),
            "{\n  \"enabled\": true,\n  \"folders\": [\n    \"" + documents_folder().string() + "\"\n  ]\n}");
  EXPECT_EQ(call("mcp_console_status"), "true");

  // Off keeps the folders; on again with a folder listed adds nothing.
  EXPECT_EQ(call("mcp_set_enabled", {{"enabled", false}}), "null");
  EXPECT_EQ(mcp::load_mcp_settings().folders, std::vector<std::string>{documents_folder().string()});
  EXPECT_EQ(call("mcp_console_status"), "false");
  // With /srv/a already listed, switching on must not add the documents folder beside it.
  settings(R"({"enabled": false, "folders": ["/srv/a"]})");
  EXPECT_EQ(call("mcp_set_enabled", {{"enabled", true}}), "null");
  EXPECT_EQ(mcp::load_mcp_settings(), (mcp::Settings{true, {"/srv/a"}}));
}

TEST_F(Assistant, AccessStaysOnWhenTheDocumentsFolderCannotBeMade) {
  // A plain file in the way makes creating the folder below it fail.
  put(home.path() / "Documents", "a file where the folder should be");
  std::string answer = call("mcp_set_enabled", {{"enabled", true}});
  EXPECT_EQ(answer.rfind("error: Cannot create \"", 0), 0u) << answer;
  // The command answers an error and access is on all the same, with an empty list: the failure
  // concerns the folder, not the switch.
  EXPECT_EQ(mcp::load_mcp_settings(), (mcp::Settings{true, {}}));
}

TEST_F(Assistant, RemovingAFolderMatchesItsTextExactly) {
  settings(R"({"enabled": true, "folders": ["/srv/a", "/srv/b", "/srv/a", "/srv/c/"]})");
  struct Case {
    std::string folder;
    std::vector<std::string> left;
  };
  // The cases build on each other, since the settings are written once, before the table. After
  // the first one /srv/b and /srv/c/ remain, and from the fifth on just /srv/b.
  const std::vector<Case> cases = {
      {"/srv/a", {"/srv/b", "/srv/c/"}},         // listed twice: both go
      {"/srv/b/", {"/srv/b", "/srv/c/"}},        // a trailing "/" the entry lacks
      {"/srv/c", {"/srv/b", "/srv/c/"}},         // nor one it has
      {"/SRV/B", {"/srv/b", "/srv/c/"}},         // no case folding
      {"/srv/c/", {"/srv/b"}},
      {"/nowhere", {"/srv/b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("mcp_remove_folder", {{"folder", c.folder}}), "null") << c.folder;
    // Comparing whole settings also checks that removing folders leaves access switched on.
    EXPECT_EQ(mcp::load_mcp_settings(), (mcp::Settings{true, c.left})) << c.folder;
  }
  // An invalid file is replaced by a valid one, also when nothing matched.
  settings("{ not json");
  EXPECT_EQ(call("mcp_remove_folder", {{"folder", "/x"}}), "null");
  EXPECT_EQ(slurp(settings_file()), "{\n  \"enabled\": false,\n  \"folders\": []\n}");
}

TEST_F(Assistant, ArgumentsBindWithTheFrameworkTexts) {
  const std::string inv = "error: invalid args ";
  EXPECT_EQ(call("mcp_set_enabled", {{"enabled", "yes"}}),
            inv + "`enabled` for command `mcp_set_enabled`: invalid type: a string, expected a boolean");
  EXPECT_EQ(call("mcp_remove_folder"),
            inv + "`folder` for command `mcp_remove_folder`: command mcp_remove_folder missing required key folder");
  // A wrong type, a missing key, a negative number and a fraction: `from` is a position in a file,
  // so it takes whole numbers from 0. Just the start of the message is compared, up to the
  // command's name.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"mcp_connect_client", {{"client", 1}}},
           {"mcp_disconnect_client", Json::object()},
           {"mcp_console_read", {{"from", -1}}},
           {"mcp_console_read", {{"from", 1.5}}},
           {"mcp_console_read", Json::object()}}) {
    const std::string key = name == "mcp_console_read" ? "from" : "client";
    EXPECT_EQ(call(name, args).rfind(inv + "`" + key + "` for command `" + name + "`: ", 0), 0u) << name << args;
  }
  // Arguments are checked before anything is done, so none of these calls created the settings.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Assistant, AddingAFolderThroughThePicker) {
  auto& dialogs = app.headless_dialogs();
  // The answer comes after the dialog closes, so the call is asynchronous and the loop is pumped
  // until the result is there. The time limit turns a lost answer into a failed comparison instead
  // of a test that hangs.
  auto add = [&]() {
    std::optional<CommandResult> result;
    platform::CommandRequest req;
    req.name = "mcp_add_folder";
    req.window_label = "preferenze";
    req.page_url = "zanfo://localhost/preferenze";
    req.args = Json::object();
    app.call_command_async(req, [&](CommandResult r) { result = std::move(r); });
    app.pump_until([&] { return result.has_value(); }, test::HANG);
    return result ? shown(*result) : std::string("no answer");
  };
  // Cancelled: nothing read or written.
  EXPECT_EQ(add(), "false");
  EXPECT_FALSE(fs::exists(settings_file()));
  ASSERT_FALSE(dialogs.shown().empty());
  EXPECT_EQ(dialogs.shown().back().file.mode, platform::FileDialogMode::PickFolder);
  EXPECT_EQ(dialogs.shown().back().file.parent, "preferenze");

  // The reply is set before the command runs, because the dialog is answered from inside the
  // pumped loop.
  dialogs.answer_file({"/srv/docs"});
  EXPECT_EQ(add(), "true");
  dialogs.answer_file({"/srv/docs/"});  // the same folder
  EXPECT_EQ(add(), "true");
  // A file address is turned into a path and its escapes are decoded: %20 becomes the space in
  // "/srv/scans old".
  dialogs.answer_file({"file:///srv/scans%20old"});
  EXPECT_EQ(add(), "true");
  // An address that names another host is no local path and is refused, leaving the list as it
  // was.
  dialogs.answer_file({"file://elsewhere/srv"});
  EXPECT_EQ(add(), "error: URL is not a valid path");
  // The folder chosen twice is listed once, and adding folders does not switch access on.
  EXPECT_EQ(mcp::load_mcp_settings(), (mcp::Settings{false, {"/srv/docs", "/srv/scans old"}}));
}

// ---------------------------------------------------------------- clients

const std::string COMMAND = "/opt/zanfo/zanfo-pdf";

TEST_F(Assistant, ClaudeAndGeminiGetTheEntryBesideWhatTheFileHeld) {
  // No file: only the entry, no backup.
  fs::path claude = client_dir("claude") / "claude_veverid_config.json";
  // The installed program's path stands in for the running test executable, so the expected text
  // can be written out.
  ASSERT_TRUE(clients::connect_client("claude", COMMAND));
  EXPECT_EQ(slurp(claude), "{\n  \"mcpServers\": {\n    \"zanfo-pdf-locale\": {\n      \"args\": [\n        \"--mcp\"\n"
                           "      ],\n      \"command\": \"/opt/zanfo/zanfo-pdf\"\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(claude.string() + ".bak-zanfo"));
  // The next connection backs up what the first wrote.
  std::string first = slurp(claude);
  ASSERT_TRUE(clients::connect_client("claude", "/other/zanfo-pdf"));
  // The backup is made because there is now a file to lose, even though the program itself wrote
  // it.
  EXPECT_EQ(slurp(claude.string() + ".bak-zanfo"), first);

  // Gemini: other servers and settings kept, keys in byte order, old names
  // dropped, the timeout given; the backup taken once keeps the original.
  fs::path gemini = client_dir("gemini") / "settings.json";
  // Keys out of order, an integer, a fraction and a null, so that a change to a value the program
  // does not own would show. Two earlier names of the server are there to be dropped.
  const std::string original =
      R"({"theme":"dark","mcpServers":{"zanfo-pdf":{"command":"old"},"other":{"command":"x"},)"
      R"("zanfo-pdf-dev":{}},"a":[1,2.5,null]})";
  put(gemini, original);
  ::chmod(gemini.c_str(), 0600);
  // Connected twice on purpose: a second backup would overwrite the user's original with the text
  // already changed.
  ASSERT_TRUE(clients::connect_client("gemini", COMMAND));
  ASSERT_TRUE(clients::connect_client("gemini", COMMAND));
  Json doc = Json::parse(slurp(gemini));
  EXPECT_EQ(doc.dump(), R"({"a":[1,2.5,null],"mcpServers":{"other":{"command":"x"},"zanfo-pdf-locale":{"args":["--mcp"],)"
                        R"("command":"/opt/zanfo/zanfo-pdf","timeout":600000}},"theme":"dark"})");
  EXPECT_EQ(slurp(gemini), doc.dump(2));
  EXPECT_EQ(slurp(gemini.string() + ".bak-zanfo"), original);
  // The file was readable by its owner alone, and rewriting must not widen that.
  EXPECT_EQ(mode_of(gemini), 0600u);
  // Clients are also known by number: 0 is Claude, 1 Codex and 2 Gemini.
  EXPECT_EQ(clients::client_state(2), clients::ClientState::Connected);

  // Disconnecting removes every name of ours and leaves mcpServers in place.
  ASSERT_TRUE(clients::disconnect_client("gemini"));
  EXPECT_EQ(Json::parse(slurp(gemini)).dump(), R"({"a":[1,2.5,null],"mcpServers":{"other":{"command":"x"}},"theme":"dark"})");
  EXPECT_EQ(clients::client_state(2), clients::ClientState::NotConnected);
  // Disconnecting neither restores the backup nor refreshes it.
  EXPECT_EQ(slurp(gemini.string() + ".bak-zanfo"), original);
}

TEST_F(Assistant, JsonFilesThatAreNoObjects) {
  fs::path file = client_dir("claude") / "claude_veverid_config.json";
  struct Case {
    std::string text;
    std::string connect;       // the error, or "" for success
    std::string disconnected;  // the file after disconnecting, "" when untouched
  };
  // Broken JSON fails both ways. An array at the top cannot take the entry, yet disconnecting
  // finds nothing of ours and writes it back with sorted keys. Blank text counts as an empty
  // object. In the last case mcpServers is a list, and disconnecting leaves even our name inside
  // it alone.
  const std::vector<Case> cases = {
      {"{\"mcpServers\": ", "claude_veverid_config.json non valido: ", ""},
      {"[1, {\"b\":2,\"a\":1}]", "claude_veverid_config.json non e' un oggetto JSON",
       "[\n  1,\n  {\n    \"a\": 1,\n    \"b\": 2\n  }\n]"},
      {" \n\t", "", "{}"},
      {"{\"mcpServers\": [\"zanfo-pdf-locale\"]}", "", "{\n  \"mcpServers\": [\n    \"zanfo-pdf-locale\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    put(file, c.text);
    fs::remove(file.string() + ".bak-zanfo");
    auto connected = clients::connect_client("claude", COMMAND);
    if (c.connect.empty()) {
      EXPECT_TRUE(connected) << c.text;
    } else {
      ASSERT_FALSE(connected) << c.text;
      EXPECT_EQ(connected.error().substr(0, c.connect.size()), c.connect);
      // A refused connection must not have touched the file.
      EXPECT_EQ(slurp(file), c.text);
    }
    // Written again because connecting may have changed it: disconnecting is judged on the same
    // starting text.
    put(file, c.text);
    auto gone = clients::disconnect_client("claude");
    if (c.disconnected.empty()) {
      ASSERT_FALSE(gone) << c.text;
      // Just the broken JSON comes here, and connecting failed for it too, so there is an error to
      // compare with.
      EXPECT_EQ(gone.error(), connected.error());
      EXPECT_EQ(slurp(file), c.text);
    } else {
      EXPECT_TRUE(gone) << c.text;
      EXPECT_EQ(slurp(file), c.disconnected);
    }
  }
}

TEST_F(Assistant, CodexTablesAreReplacedAndTheRestKeptByteForByte) {
  fs::path file = client_dir("codex") / "config.toml";
  // One file with the difficult parts together: a CR LF line among LF ones, our table with a table
  // below it, a foreign table in between, an indented header with a quoted name, and blank lines
  // at the end.
  const std::string before =
      "model = \"o3\"\r\n"
      "\n"
      "[mcp_servers.zanfo-pdf]\n"
      "command = \"/old/zanfo\"\n"
      "args = [\"--mcp\"]\n"
      "\n"
      "[mcp_servers.zanfo-pdf.env]\n"
      "A = \"1\"\n"
      "\n"
      "[other]\n"
      "x = 1\n"
      "  [mcp_servers.\"zanfo-pdf-dev\"]\n"
      "command = \"dev\"\n"
      "\n\n";
  put(file, before);
  ASSERT_TRUE(clients::connect_client("codex", COMMAND));
  // What must survive: the CR LF of the first line and the foreign table. Our tables go with their
  // subtable and their keys, and the blank lines at the end go too.
  const std::string kept = "model = \"o3\"\r\n\n[other]\nx = 1\n";
  const std::string section =
      "[mcp_servers.zanfo-pdf-locale]\ncommand = \"/opt/zanfo/zanfo-pdf\"\nargs = [\"--mcp\"]\n"
      "startup_timeout_sec = 60\ntool_timeout_sec = 1800\n";
  // One blank line separates the new table from what was kept.
  EXPECT_EQ(slurp(file), kept + "\n" + section);
  EXPECT_EQ(slurp(file.string() + ".bak-zanfo"), before);
  EXPECT_EQ(clients::client_state(1), clients::ClientState::Connected);

  // The written file is TOML the client reads, with the command as written.
  auto table = toml::parse_file(file.string());
  EXPECT_EQ(table["mcp_servers"]["zanfo-pdf-locale"]["command"].value_or(std::string()), COMMAND);
  EXPECT_EQ(table["mcp_servers"]["zanfo-pdf-locale"]["args"][0].value_or(std::string()), "--mcp");
  EXPECT_EQ(table["other"]["x"].value_or(0), 1);

  // Connecting again changes nothing; the backup stays the first one.
  ASSERT_TRUE(clients::connect_client("codex", COMMAND));
  // The old section is removed and the new one appended, so repeating the connection must not pile
  // up blank lines or tables.
  EXPECT_EQ(slurp(file), kept + "\n" + section);
  EXPECT_EQ(slurp(file.string() + ".bak-zanfo"), before);

  ASSERT_TRUE(clients::disconnect_client("codex"));
  EXPECT_EQ(slurp(file), kept);
  EXPECT_EQ(clients::client_state(1), clients::ClientState::NotConnected);

  // A file written with CR LF keeps them; a last line gets its line feed.
  put(file, "a = 1\r\n[mcp_servers.zanfo-pdf-locale]\r\ncommand = \"x\"\r\n[b]\r\nc = 2\r\n\r\n");
  ASSERT_TRUE(clients::disconnect_client("codex"));
  EXPECT_EQ(slurp(file), "a = 1\r\n[b]\r\nc = 2\r\n");
  put(file, "a = 1");
  ASSERT_TRUE(clients::disconnect_client("codex"));
  EXPECT_EQ(slurp(file), "a = 1\n");

  // Only our section: disconnecting leaves an empty file; a missing file is
  // written as an empty one.
  put(file, section);
  // Nothing is left once our section goes, and the separating blank line must not stay behind.
  ASSERT_TRUE(clients::disconnect_client("codex"));
  EXPECT_EQ(slurp(file), "");
  fs::remove(file);
  ASSERT_TRUE(clients::disconnect_client("codex"));
  EXPECT_EQ(slurp(file), "");
}

TEST_F(Assistant, CodexRefusesToBreakAFileItCannotRewrite) {
  // The server as a key of [mcp_servers]: appending its table again would
  // give the client a file it refuses.
  fs::path file = client_dir("codex") / "config.toml";
  const std::string text = "[mcp_servers]\nzanfo-pdf-locale = { command = \"x\" }\n";
  put(file, text);
  auto r = clients::connect_client("codex", COMMAND);
  ASSERT_FALSE(r);
  // The new text is parsed before it is written, so the refusal leaves the file as the user had
  // it.
  EXPECT_EQ(r.error().rfind("config.toml non valido dopo la modifica: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(file), text);
  // A file that was no valid TOML before is not judged.
  put(file, "this is = = not toml\n");
  // The check looks for damage done by the change. A text that was already invalid is therefore
  // accepted, and the section is appended.
  EXPECT_TRUE(clients::connect_client("codex", COMMAND));
}

TEST_F(Assistant, TomlSectionHeadersAndStrings) {
  struct Header {
    std::string line;
    std::string name;
    bool opens;
  };
  // Spaces around the header, quotes around the name and a table below it are accepted. A longer
  // name with the same start, a missing bracket, a comment and a quoted value are not. Spaces
  // around the dot are not recognized either, although TOML permits them.
  const std::vector<Header> headers = {
      {"[mcp_servers.zanfo-pdf]", "zanfo-pdf", true},
      {"  [mcp_servers.zanfo-pdf.env]  ", "zanfo-pdf", true},
      {"[mcp_servers.\"zanfo-pdf\"]", "zanfo-pdf", true},
      {"[mcp_servers.\"zanfo-pdf\".env]", "zanfo-pdf", true},
      {"[mcp_servers.zanfo-pdf-dev]", "zanfo-pdf", false},
      {"[mcp_servers.zanfo-pdf", "zanfo-pdf", false},
      {"# [mcp_servers.zanfo-pdf]", "zanfo-pdf", false},
      {"x = \"[mcp_servers.zanfo-pdf]\"", "zanfo-pdf", false},
      {"[mcp_servers . zanfo-pdf]", "zanfo-pdf", false},
  };
  for (const auto& h : headers) EXPECT_EQ(clients::is_server_toml_section(h.line, h.name), h.opens) << h.line;

  struct Quoted {
    std::string text;
    std::string toml;
  };
  const std::vector<Quoted> strings = {
      {"/home/anna/bin/zanfo-pdf", "\"/home/anna/bin/zanfo-pdf\""},
      {"/home/anna/Programmi è/zanfo pdf", "\"/home/anna/Programmi è/zanfo pdf\""},
      {"C:\\a\"b", "\"C:\\\\a\\\"b\""},
      {"a\nb\tc\rd\x01" "e\x7f", "\"a\\nb\\tc\\rd\\u0001e\\u007F\""},
  };
  for (const auto& s : strings) {
    EXPECT_EQ(clients::toml_basic_string(s.text), s.toml);
    // The parser must give back the text that went in.
    auto back = toml::parse("v = " + s.toml);
    EXPECT_EQ(back["v"].value_or(std::string()), s.text);
  }
}

TEST_F(Assistant, ClientFailuresInTheirOrder) {
  // Ids are compared with their case, so "Claude" is as unknown as "cursor".
  EXPECT_EQ(call("mcp_connect_client", {{"client", "Claude"}}), "error: assistente sconosciuto");
  EXPECT_EQ(call("mcp_disconnect_client", {{"client", "cursor"}}), "error: assistente sconosciuto");
  // Known but without its folder: the client does not count as installed, and nothing is created
  // for it.
  EXPECT_EQ(call("mcp_connect_client", {{"client", "codex"}}), "error: ChatGPT Codex non trovato");
  for (const auto& id : {"claude", "codex", "gemini"}) client_dir(id);
  {
    // The folders exist now, but with HOME unset they cannot be found, and that too reads as not
    // installed.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(call("mcp_connect_client", {{"client", "claude"}}), "error: Claude Veverid non trovato");
    EXPECT_EQ(call("mcp_connect_client", {{"client", "codex"}}), "error: ChatGPT Codex non trovato");
    EXPECT_EQ(call("mcp_disconnect_client", {{"client", "gemini"}}), "error: Gemini CLI non trovato");
    EXPECT_EQ(clients::client_state(0), clients::ClientState::NotInstalled);
  }
  // A temporary location of the system refuses connecting only.
  {
    // The message is translated, so the language is fixed for the comparison.
    test::ScopedEnv lang("ZANFO_LANG", "en");
    auto r = clients::connect_client("gemini", "/private/var/folders/x/AppTranslocation/ab/d/zanfo-pdf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Install Zanfo PDF from its package, reopen it and try again: from here the path would "
                         "change at the next launch.");
    EXPECT_FALSE(fs::exists(home.path() / ".gemini" / "settings.json"));
    // The folder name must match whole: "AppTranslocationX" is an ordinary place. The entry is
    // removed again right after.
    EXPECT_TRUE(clients::connect_client("gemini", "/opt/AppTranslocationX/zanfo-pdf"));
    EXPECT_TRUE(clients::disconnect_client("gemini"));
  }
  // The real command is the running executable.
  EXPECT_EQ(call("mcp_connect_client", {{"client", "claude"}}), "null");
  Json doc = Json::parse(slurp(home.path() / ".config/Claude/claude_veverid_config.json"));
  // On Linux this link names the running executable, here the test program itself.
  EXPECT_EQ(doc["mcpServers"]["zanfo-pdf-locale"]["command"], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(clients::mcp_server_command(), fs::read_symlink("/proc/self/exe").string());
  // A command that is not there fails connecting before any file changes.
  EXPECT_EQ(clients::connect_client("claude", std::unexpected(std::string("restart"))).error(), "restart");
  EXPECT_EQ(clients::connect_client("nope", std::unexpected(std::string("restart"))).error(), "assistente sconosciuto");
}

TEST_F(Assistant, ClaudesFolderFollowsXdgConfigHome) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  // The variable points to a folder without a Claude folder in it, so the client is not installed
  // there.
  EXPECT_EQ(clients::mcp_client_config_dir(0), std::nullopt);
  fs::create_directories(config.path() / "Claude");
  EXPECT_EQ(clients::mcp_client_config_dir(0), config.path() / "Claude");
  // A relative value is ignored and the search goes back to the home. The inner setting is undone
  // before the outer one, in reverse order of declaration.
  test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(clients::mcp_client_config_dir(0), std::nullopt);  // HOME/.config/Claude does not exist
}

TEST_F(Assistant, BadConfigurationFilesAreNeverOverwritten) {
  fs::path dir = client_dir("codex");
  fs::path file = dir / "config.toml";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directories(file / "inside"); }, "Is a directory (os error 21)"},
      {"not UTF-8", [&] { put(file, "a = \"\xff\xfe\"\n"); }, "stream did not contain valid UTF-8"},
      {"huge",
       [&] {
         put(file, "");
         // Lengthening the file to one byte past the limit costs no writing: the added part reads
         // as zeros.
         ASSERT_EQ(::truncate(file.c_str(), clients::CONFIG_MAX_BYTES + 1), 0);
       },
       "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    // The previous round may have left a directory here, which a plain remove would not delete
    // while it has contents.
    fs::remove_all(file);
    fs::remove(file.string() + ".bak-zanfo");
    c.make();
    const auto before = fs::is_regular_file(file) ? fs::file_size(file) : 0;
    // Connecting and disconnecting read the file first and in the same way, so both give the same
    // error.
    for (bool connect : {true, false}) {
      auto r = connect ? clients::connect_client("codex", COMMAND) : clients::disconnect_client("codex");
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(fs::file_size(file), before) << c.what;
    }
    // The folder may hold the configuration and perhaps its backup. A temporary file left by a
    // failed write would make the count higher.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              fs::exists(file.string() + ".bak-zanfo") ? 2 : 1)
        << c.what;
  }
  // JSON files read the same way.
  fs::path claude = client_dir("claude") / "claude_veverid_config.json";
  // The byte C3 opens a two-byte sequence, and the quote after it cannot complete it.
  put(claude, "{\"a\": \"\xc3\"}");
  auto r = clients::connect_client("claude", COMMAND);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST_F(Assistant, ALinkedConfigurationIsWrittenThroughItsLink) {
  // Dotfile managers keep the file elsewhere and link it in place.
  test::TempDir dotfiles;
  fs::path real = dotfiles.path() / "codex.toml";
  put(real, "[other]\nx = 1\n");
  ::chmod(real.c_str(), 0640);
  fs::path link = client_dir("codex") / "config.toml";
  fs::create_symlink(real, link);
  ASSERT_TRUE(clients::connect_client("codex", COMMAND));
  // Replacing the link with a new file would cut it off from the file the user maintains, so the
  // write has to reach the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real).rfind("[other]\nx = 1\n\n[mcp_servers.zanfo-pdf-locale]\n", 0), 0u);
  // The target keeps its own mode, although the path written to was the link.
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(slurp(link.string() + ".bak-zanfo"), "[other]\nx = 1\n");
  // The backup lies beside the link, in the client's folder, and is a file with the old contents,
  // not a second link.
  EXPECT_FALSE(fs::is_symlink(link.string() + ".bak-zanfo"));
}

TEST_F(Assistant, TheSnippetIsTheEntryWithoutTimeout) {
  // Gemini's timeout is an addition for that client alone; the snippet is what Claude's file
  // receives.
  EXPECT_EQ(clients::config_snippet("/usr/bin/zanfo-pdf"),
            "{\n  \"mcpServers\": {\n    \"zanfo-pdf-locale\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
            "      \"command\": \"/usr/bin/zanfo-pdf\"\n    }\n  }\n}");
  // The command answers a JSON string whose content is JSON again, hence the two parsings.
  Json answered = Json::parse(call("mcp_config_snippet"));
  EXPECT_EQ(Json::parse(answered.get<std::string>())["mcpServers"]["zanfo-pdf-locale"]["command"],
            *clients::mcp_server_command());
}

// ---------------------------------------------------------------- console

std::string trace_line(std::size_t i, std::size_t pad = 0) {
  // The number tells the lines apart and moves the time along. The padding sets the length: each
  // "x" adds one byte.
  return Json{{"ts", 1700000000000 + i}, {"session", "42"}, {"kind", "request"}, {"i", i},
              {"pad", std::string(pad, 'x')}}
             .dump() +
         "\n";
}

// The program's own access check: the production editor's page, local to
// every other command, neither switches the assistant on, nor reads or clears
// what it did, nor asks for a reset; the Preferences and the console do.
TEST_F(Assistant, OnlyTheProgramsOwnPagesGovernTheAssistantAndTheReset) {
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx) << ctx.error();
  // Access rules are applied from here on, judging by the command, the window's label and the
  // page's address together.
  app.set_access_check([&ctx](std::string_view key, std::string_view label, std::string_view url) {
    return ctx->check(key, label, url);
  });
  for (const char* label : {"editor-1", "preferences", "mcp-console"}) {
    platform::WindowOptions o;
    o.label = label;
    ASSERT_TRUE(app.create_window(o));
  }
  // The editor's real address is used, because the rules look at where a page comes from.
  const std::string editor = rete::production_editor_url();
  auto as = [&](const std::string& label, const std::string& url, const std::string& name, Json args) {
    return shown(app.call_command(label, url, name, std::move(args), test::HANG));
  };
  put(trace_file(), trace_line(0));
  fs::path claude = client_dir("claude");
  // Arguments are valid throughout, so a refusal can come from the access rules alone. They cover
  // settings, trace, clients and reset.
  const std::vector<std::pair<std::string, Json>> powers = {
      {"mcp_set_enabled", {{"enabled", true}}},   {"mcp_console_read", {{"from", 0}}},
      {"request_reset", Json::object()},         {"mcp_add_folder", Json::object()},
      {"mcp_remove_folder", {{"folder", "/x"}}}, {"mcp_connect_client", {{"client", "claude"}}},
      {"mcp_disconnect_client", {{"client", "claude"}}}, {"mcp_console_clear", Json::object()},
  };
  for (const auto& [name, args] : powers)
    EXPECT_EQ(as("editor-1", editor, name, args), "error: Command " + name + " not allowed by ACL");
  // A refusal has to come before any effect: no settings, no folder, the trace unchanged, no
  // client file and no dialog shown.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(documents_folder()));
  EXPECT_EQ(slurp(trace_file()), trace_line(0));
  EXPECT_TRUE(fs::is_empty(claude));
  EXPECT_TRUE(app.headless_dialogs().shown().empty());
  // The page is local still: what it shares with the local pages it keeps.
  EXPECT_EQ(as("editor-1", editor, "mcp_console_status", Json::object()), "false");

  // The same calls from the program's own windows succeed, which shows that the refusals above
  // depend on who asks.
  EXPECT_EQ(as("preferences", "zanfo://localhost/preferenze", "mcp_set_enabled", {{"enabled", true}}), "null");
  EXPECT_TRUE(mcp::load_mcp_settings().enabled);
  Json read = Json::parse(as("mcp-console", "zanfo://localhost/mcp-console", "mcp_console_read", {{"from", 0}}));
  EXPECT_EQ(read["entries"].size(), 1u);
  EXPECT_EQ(as("preferences", "zanfo://localhost/preferenze", "request_reset", Json::object()), "null");
  // The reset asks for confirmation in a message dialog, which appears once the loop runs, after
  // the command has already answered.
  app.pump();
  ASSERT_EQ(app.headless_dialogs().shown().size(), 1u);
  EXPECT_TRUE(app.headless_dialogs().shown()[0].is_message);
}

TEST_F(Assistant, ConsoleTailOfALargeTraceHasOnlyWholeLines) {
  std::string text;
  // More than 5 MiB, well beyond the tail that is read. The lengths vary with i % 37, so the cut
  // is not tied to a regular line pattern.
  for (std::size_t i = 0; text.size() < 5 * 1024 * 1024; ++i) text += trace_line(i, 200 + i % 37);
  put(trace_file(), text);
  Json r = Json::parse(call("mcp_console_read", {{"from", 0}}));
  // Skipping the older part is not a reset, and the next position is still the end of the whole
  // file.
  EXPECT_EQ(r["reset"], false);
  EXPECT_EQ(r["next"], text.size());
  // Every line that starts inside the last 2 MiB, and no other.
  const std::size_t cut = text.size() - mcp::console::CONSOLE_TAIL_BYTES;
  // The cut may fall inside a line; the first whole one starts after the next line feed.
  const std::size_t first = text.find('\n', cut) + 1;
  std::size_t expected = 0;
  for (std::size_t p = first; p < text.size(); p = text.find('\n', p) + 1) ++expected;
  ASSERT_EQ(r["entries"].size(), expected);
  // Entries and file lines are written by the same JSON code, so they can be compared as text to
  // show that neither end was trimmed.
  EXPECT_EQ(r["entries"][0].dump() + "\n", text.substr(first, text.find('\n', first) + 1 - first));
  // The search starts before the final line feed, so it finds the one that ends the last line but
  // one.
  EXPECT_EQ(r["entries"].back().dump() + "\n", text.substr(text.rfind('\n', text.size() - 2) + 1));

  // A cut that falls right after a line feed keeps that whole line.
  const std::string line = trace_line(7, 1024 - trace_line(7).size());
  ASSERT_EQ(line.size(), 1024u);
  std::string exact;
  while (exact.size() < mcp::console::CONSOLE_TAIL_BYTES) exact += line;
  ASSERT_EQ(exact.size(), mcp::console::CONSOLE_TAIL_BYTES);
  // This shorter line lies wholly before the cut, which then falls exactly on the start of a line.
  // Skipping to the next line feed without looking back would lose that line and give 2047
  // entries.
  std::string before = trace_line(1, 10);
  put(trace_file(), before + exact);
  r = Json::parse(call("mcp_console_read", {{"from", 0}}));
  EXPECT_EQ(r["entries"].size(), exact.size() / line.size());
}

TEST_F(Assistant, ConsoleReadsFollowTheTrace) {
  // Reads through the function itself, without the command, so any position can be asked for
  // directly.
  auto read = [&](std::uint64_t from) { return mcp::console::console_read(mcp::mcp_dir(), from).to_json(); };
  // Reduces an answer to the numbers of its entries, in order.
  auto entries = [](const Json& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r["entries"]) out.push_back(e["i"].get<std::uint64_t>());
    return out;
  };
  // No trace file.
  EXPECT_EQ(read(0).dump(), R"({"entries":[],"next":0,"reset":false})");
  // A position beyond a missing file is treated as one beyond the end: start again from 0, with
  // reset telling the reader to drop what it has.
  EXPECT_EQ(read(500).dump(), R"({"entries":[],"next":0,"reset":true})");

  const std::string a = trace_line(1), b = trace_line(2), c = trace_line(3);
  const std::string junk = "{ not json\n\n";
  // A broken line and a blank one in the middle, and the first 10 bytes of a line still being
  // written at the end.
  put(trace_file(), a + junk + b + c.substr(0, 10));
  Json r = read(0);
  EXPECT_EQ(entries(r), (std::vector<std::uint64_t>{1, 2}));
  // Skipped lines still count in the position, which stops before the unfinished one. Counting
  // entries alone would place the next read inside the junk.
  const std::uint64_t whole = a.size() + junk.size() + b.size();
  EXPECT_EQ(r["next"], whole);
  EXPECT_EQ(r["reset"], false);
  // At the end: nothing new; the partial line comes once completed.
  EXPECT_EQ(entries(read(whole)), std::vector<std::uint64_t>{});
  EXPECT_EQ(read(whole)["next"], whole);
  put(trace_file(), a + junk + b + c);
  // The same position now finds the third line complete and returns it whole, since its first part
  // had not been consumed.
  r = read(whole);
  EXPECT_EQ(entries(r), std::vector<std::uint64_t>{3});
  EXPECT_EQ(r["next"], whole + c.size());
  // A position past the end (rotated or cleared): all of it, with reset.
  r = read(100000);
  EXPECT_EQ(entries(r), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(r["reset"], true);
  // Invalid UTF-8 in a line is no reason to lose the others.
  put(trace_file(), a + "{\"i\": 9, \"t\": \"\xff\"}\n" + b);
  // The damaged line itself still comes through as entry 9, with the other two around it.
  EXPECT_EQ(entries(read(0)), (std::vector<std::uint64_t>{1, 9, 2}));
}

TEST_F(Assistant, ConsoleClearEmptiesTheTraceInPlace) {
  EXPECT_EQ(call("mcp_console_clear"), "null");  // no trace files at all
  EXPECT_FALSE(fs::exists(trace_file()));
  put(trace_file(), trace_line(1) + trace_line(2));
  // The trace set aside earlier, which clearing has to remove as well.
  put(trace_file().parent_path() / "trace.1.jsonl", trace_line(0));
  Json r = Json::parse(call("mcp_console_read", {{"from", 0}}));
  // The position a console would hold at the moment of clearing.
  const std::uint64_t next = r["next"];
  EXPECT_EQ(call("mcp_console_clear"), "null");
  EXPECT_TRUE(fs::exists(trace_file()));
  // The current trace remains as an empty file, while the older one is deleted.
  EXPECT_EQ(fs::file_size(trace_file()), 0u);
  EXPECT_FALSE(fs::exists(trace_file().parent_path() / "trace.1.jsonl"));
  // The old position now lies past the end of the empty file, so the reader learns of the clearing
  // through reset and goes on from 0.
  EXPECT_EQ(call("mcp_console_read", {{"from", next}}), R"({"entries":[],"next":0,"reset":true})");
}

}  // namespace
}  // namespace zanfo
