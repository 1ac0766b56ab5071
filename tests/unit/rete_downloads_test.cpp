// Webview downloads on the headless backend: free names in a temporary
// Downloads folder, the notice pushed to the window, the run's records.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/states.h"
#include "lib/states.h"
#include "platform/headless/headless.h"
#include "rete/downloads.h"
#include "support/test_env.h"

using namespace zanfo;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, closed by the end of the statement, so the one-byte file is on disk
// when the caller goes on. A missing folder would make the open fail without an error.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The notice of the last push script evaluated in the window.
nlohmann::json last_notice(platform::HeadlessWindow& w) {
  // Other scripts may be evaluated in the same window, so the list is searched from its newest
  // entry back. What lies between the call's head and the two closing characters is the JSON
  // argument.
  auto scripts = w.evaluated();
  const std::string head = "window.__zanfoDownloadNotice && window.__zanfoDownloadNotice(";
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
    if (it->starts_with(head) && it->ends_with(");"))
      return nlohmann::json::parse(it->substr(head.size(), it->size() - head.size() - 2));
  // Without a notice the caller gets JSON null. Indexing that gives null members, so a comparison
  // of `ok` with true or false fails instead of throwing.
  return nullptr;
}

bool in_session(const std::string& path) {
  std::lock_guard l(rete::SESSION_DOWNLOADS.mu);
  return rete::SESSION_DOWNLOADS.paths.contains(path);
}

}  // namespace

TEST(Downloads, FreeNames) {
  test::TempHome home;
  fs::path dl = home.path() / "Downloads", other = home.path() / "other";
  fs::create_directories(dl);
  fs::create_directories(other);
  // report.pdf and report (1).pdf exist, so the next free name is report (2).pdf. download exists
  // too, so even the fallback for an empty proposal needs a number.
  for (const char* taken : {"report.pdf", "report (1).pdf", "download", "notes", "archive.tar.gz"}) touch(dl / taken);
  touch(other / "a.pdf");
  // The extension is the part after the last dot, so archive.tar.gz gets its number before .gz. A
  // relative proposal loses its folders and lands in Downloads, an absolute one keeps its own
  // folder, and without a Downloads folder the proposal comes back unchanged.
  struct Case {
    std::string proposed;
    std::optional<fs::path> downloads;
    fs::path expected;
  } cases[] = {
      {"report.pdf", dl, dl / "report (2).pdf"},
      {"", dl, dl / "download (1)"},
      {"notes", dl, dl / "notes (1)"},
      {"archive.tar.gz", dl, dl / "archive.tar (1).gz"},
      {"fresh.pdf", dl, dl / "fresh.pdf"},
      {"sub/dir/fresh.pdf", dl, dl / "fresh.pdf"},
      {(other / "a.pdf").string(), dl, other / "a (1).pdf"},
      {(other / "b.pdf").string(), dl, other / "b.pdf"},
      {"kept.pdf", std::nullopt, "kept.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(rete::download_destination(c.proposed, c.downloads), c.expected) << c.proposed;
}

TEST(Downloads, NoticeRecords) {
  // Parsed and dumped again because nlohmann sorts object members by name: the comparison does not
  // depend on the order in which the notice writes them.
  auto n = nlohmann::json::parse(rete::download_notice(std::string("/d/report.pdf"), true, i18n::DE));
  EXPECT_EQ(n.dump(), R"({"name":"report.pdf","ok":true,"path":"/d/report.pdf","texts":{"close":"Schließen",)"
                      R"("done":"Download abgeschlossen","failed":"Download fehlgeschlagen",)"
                      R"("open":"Mit der Standard-App öffnen","reveal":"Im Ordner zeigen"}})");
  // A success without a path is reported as failed, as there is no file to name or open.
  auto none = nlohmann::json::parse(rete::download_notice(std::nullopt, true, i18n::EN));
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["name"], "");
  EXPECT_TRUE(none["path"].is_null());
  // 0xFF cannot occur in UTF-8, so the name is given with U+FFFD, bytes EF BF BD, and the notice
  // remains valid JSON.
  auto bad = nlohmann::json::parse(rete::download_notice(std::string("/d/\xff.pdf"), false, i18n::EN));
  EXPECT_EQ(bad["name"], "\xEF\xBF\xBD.pdf");
  EXPECT_EQ(bad["ok"], false);
}

TEST(Downloads, RequestedThenFinished) {
  test::TempHome home;
  test::ScopedEnv lang("ZANFO_LANG", "en");
  platform::HeadlessApplication app;
  manage_desktop_states(app);
  app.set_download_handler([&app](platform::DownloadEvent& ev) { return rete::handle_download(app, ev); });
  platform::WindowOptions o;
  o.label = "editor-0";
  ASSERT_TRUE(app.create_window(o));
  auto w = app.window("editor-0");
  fs::path dl = home.path() / "Downloads";

  platform::DownloadEvent req{.phase = platform::DownloadPhase::Requested, .label = "editor-0",
                              .url = "http://127.0.0.1/f", .destination = "report.pdf"};
  // The handler rewrites `destination` in the event itself, so the absolute path is read back from
  // `req` after the call.
  EXPECT_TRUE(app.raise_download(req));
  EXPECT_EQ(req.destination, (dl / "report.pdf").string());
  EXPECT_TRUE(fs::is_directory(dl)) << "the folder is made for the download";
  EXPECT_TRUE(app.state<ReceivedPdfs>()->downloads.contains(req.destination)) << "recorded before the file exists";

  // No path in the event: the pending destination is the path.
  platform::DownloadEvent done{.phase = platform::DownloadPhase::Finished, .label = "editor-0",
                               .url = "http://127.0.0.1/f", .success = true};
  EXPECT_TRUE(app.raise_download(done));
  auto n = last_notice(*w);
  EXPECT_EQ(n["ok"], true);
  EXPECT_EQ(n["path"], req.destination);
  EXPECT_EQ(n["name"], "report.pdf");
  EXPECT_EQ(n["texts"]["done"], "Download complete");
  EXPECT_TRUE(in_session(req.destination));

  // A failed download with a known path is no session download.
  platform::DownloadEvent failed{.phase = platform::DownloadPhase::Finished, .label = "editor-0",
                                 .url = "http://127.0.0.1/g", .path = (dl / "g.bin").string(), .success = false};
  app.raise_download(failed);
  n = last_notice(*w);
  EXPECT_EQ(n["ok"], false);
  EXPECT_EQ(n["name"], "g.bin");
  EXPECT_FALSE(in_session((dl / "g.bin").string()));

  // Never requested, no path.
  platform::DownloadEvent stray{.phase = platform::DownloadPhase::Finished, .label = "editor-0",
                                .url = "http://127.0.0.1/never", .success = true};
  app.raise_download(stray);
  n = last_notice(*w);
  EXPECT_EQ(n["ok"], false);
  EXPECT_EQ(n["name"], "");
  EXPECT_TRUE(n["path"].is_null());
}

TEST(Downloads, RecentRecordsAgeOut) {
  test::TempHome home;
  platform::HeadlessApplication app;
  manage_desktop_states(app);
  auto received = app.state<ReceivedPdfs>();
  // Ages are set from this instant, and the call below reads the clock a little later: /old is at
  // least 600 s old by then, and /young stays below 600 s as long as less than a second passes.
  auto now = std::chrono::steady_clock::now();
  received->downloads["/old"] = now - std::chrono::seconds(600);
  received->downloads["/young"] = now - std::chrono::seconds(599);
  received->downloads["/again"] = now - std::chrono::seconds(100);
  rete::record_recent_download(app, "/again");
  EXPECT_FALSE(received->downloads.contains("/old"));
  EXPECT_TRUE(received->downloads.contains("/young"));
  EXPECT_GE(received->downloads["/again"], now) << "a path recorded again takes the new instant";
}
