/*
 * Checks the trace that MCP sessions leave as one JSON object per line. The first tests call the
 * formatting functions directly and compare exact text: member order, shortening of long values,
 * masking of passwords. The later ones write through trace_event into a temporary folder and read
 * the files back, covering permissions, rotation to a second file, parallel writers, held entries
 * and clearing. A Trace carries the session name and an optional folder, and that folder decides
 * whether and where anything is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mcp/trace.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace zanfo;
using mcp::trace::Trace;

namespace {

// The newline that ends the last entry yields no extra empty string, so the size equals the number
// of entries. A file that is missing or empty gives an empty vector.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(TraceLine, KeysInByteOrder) {
  Trace t{"4242", std::nullopt};
  auto line = mcp::trace::trace_line(t, "request", Json{{"tool", "pdf_info"}}, 1700000000123);
  EXPECT_EQ(line, R"({"kind":"request","session":"4242","tool":"pdf_info","ts":1700000000123})"
                  "\n");
  // A field named like a fixed key replaces it; a non-object adds nothing.
  auto replaced = mcp::trace::trace_line(t, "list", Json{{"session", "other"}}, 1);
  EXPECT_EQ(replaced, "{\"kind\":\"list\",\"session\":\"other\",\"ts\":1}\n");
  EXPECT_EQ(mcp::trace::trace_line(t, "x", Json::array({1}), 1), "{\"kind\":\"x\",\"session\":\"4242\",\"ts\":1}\n");
}

// The line is the object of the fixed members and the traced fields, printed
// in byte order, whether the fields needed tracing or not.
TEST(TraceLine, SameAsTheMergedObject) {
  Trace t{"77", std::nullopt};
  const std::vector<Json> cases = {
      Json::object(),
      Json{{"tool", "pdf_info"}, {"args", {{"path", "/a.pdf"}, {"pages", {1, 2, 3}}}}, {"id", 12}},
      Json{{"content", {{{"type", "text"}, {"text", "caf\xc3\xa9 \"quoted\"\n"}}}}, {"isError", false}},
      Json{{"a", 1}, {"kind", "replaced"}, {"tsx", 2}, {"zz", nullptr}, {"\xc3\xa8", "key out of ASCII"}},
      Json{{"args", {{"inputs", {{{"path", "/b.pdf"}, {"password", "pw"}}}}}}},
      Json{{"content", {{{"type", "image"}, {"data", std::string(5000, 'A')}}}}},
      Json{{"text", std::string(8001, 'x')}},
  };
  for (const auto& fields : cases) {
    // The expected line is built the slow way: fixed members first, then each traced field
    // assigned over them. That is why the case with its own "kind" must come out with "replaced".
    Json entry = {{"ts", 9}, {"session", "77"}, {"kind", "k"}};
    Json traced = mcp::trace::shorten_trace_value(mcp::trace::mask_passwords(fields));
    for (auto it = traced.begin(); it != traced.end(); ++it) entry[it.key()] = it.value();
    EXPECT_EQ(mcp::trace::trace_line(t, "k", fields, 9), entry.dump() + "\n") << fields.dump();
  }
}

TEST(TraceShorten, LongTexts) {
  // The limit of 8000 is inclusive: this text passes whole, and one more character is cut off and
  // counted as +1.
  std::string exact(8000, 'a');
  EXPECT_EQ(mcp::trace::shorten_trace_value(exact), exact);
  auto cut = mcp::trace::shorten_trace_value(exact + "b");
  EXPECT_EQ(cut.get<std::string>(), exact + "… [+1 caratteri]");
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 8002; ++i) accents += "\xc3\xa8";
  // Each accented letter takes two bytes, so 8002 of them are 16004 bytes. The kept part is 8000
  // characters, hence 16000 bytes, and the note counts 2 characters instead of 4 bytes.
  auto cut2 = mcp::trace::shorten_trace_value(accents).get<std::string>();
  EXPECT_EQ(cut2, accents.substr(0, 16000) + "… [+2 caratteri]");
  // Shortening goes down through objects and arrays, so a text inside a content list is cut like a
  // top-level one.
  Json nested = {{"content", {{{"type", "text"}, {"text", exact + "xyz"}}}}};
  EXPECT_EQ(mcp::trace::shorten_trace_value(nested)["content"][0]["text"], exact + "… [+3 caratteri]");
}

TEST(TraceShorten, ImageDataIsSummarised) {
  // Base64 packs 3 bytes into 4 characters: 4096 of them hold 3072 bytes, which is 3 KB.
  Json four_k = {{"type", "image"}, {"data", std::string(4096, 'A')}, {"mimeType", "image/png"}};
  EXPECT_EQ(mcp::trace::shorten_trace_value(four_k)["data"], "<3 KB>");
  EXPECT_EQ(mcp::trace::shorten_trace_value(four_k)["mimeType"], "image/png");
  // 1365 characters stand for 1023 bytes, one short of a kilobyte, so the size is rounded down to
  // 0.
  Json small = {{"type", "image"}, {"data", std::string(1365, 'A')}};
  EXPECT_EQ(mcp::trace::shorten_trace_value(small)["data"], "<0 KB>");
  std::string long_text(9000, 'z');
  // Only an object whose type is "image" gets the size summary. Here the same member is an
  // ordinary long text: 9000 less 8000 leaves 1000.
  Json text = {{"type", "text"}, {"data", long_text}};
  EXPECT_EQ(mcp::trace::shorten_trace_value(text)["data"], std::string(8000, 'z') + "… [+1000 caratteri]");
  Json not_string = {{"type", "image"}, {"data", 5}};
  EXPECT_EQ(mcp::trace::shorten_trace_value(not_string)["data"], 5);
}

TEST(TraceMask, PasswordsAreMasked) {
  Trace t{"1", std::nullopt};
  // Masking goes by the exact key at whatever depth it sits and does not look at the value: the
  // null is masked too, while "passwords" is another key and stays.
  Json args = {{"password", "s3cret"},
               {"inputs", {{{"path", "/a.pdf"}, {"password", "other"}}, {{"path", "/b.pdf"}, {"password", nullptr}}}},
               {"passwords", "kept"}};
  auto line = mcp::trace::trace_line(t, "request", Json{{"args", args}, {"tool", "pdf_merge"}}, 5);
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_EQ(line.find("other"), std::string::npos);
  auto j = Json::parse(line);
  EXPECT_EQ(j["args"]["password"], "***");
  EXPECT_EQ(j["args"]["inputs"][0]["password"], "***");
  EXPECT_EQ(j["args"]["inputs"][1]["password"], "***");
  EXPECT_EQ(j["args"]["inputs"][0]["path"], "/a.pdf");
  EXPECT_EQ(j["args"]["passwords"], "kept");
}

TEST(TraceFile, NoFolderWritesNothing) {
  test::TempHome home;
  // With no folder the event is dropped. The temporary HOME is there to show that it does not fall
  // back to the default folder.
  mcp::trace_event(Trace{"1", std::nullopt}, "session", Json{{"event", "start"}});
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "mcp"));
}

TEST(TraceFile, AppendsLinesToAPrivateFile) {
  test::TempDir dir;
  // Neither level exists yet, so the first event has to create both.
  auto folder = dir.path() / "deep" / "mcp";
  Trace t{"77", folder};
  // Under this mask a file opened with the usual 0666 would end up 0644, so 0600 can only come
  // from the code asking for it. The mask belongs to the whole process and is put back afterwards.
  mode_t old = ::umask(022);
  mcp::trace_event(t, "session", Json{{"event", "start"}});
  mcp::trace_event(t, "session", Json{{"event", "end"}});
  ::umask(old);
  auto lines = lines_of(folder / "trace.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  auto first = Json::parse(lines[0]);
  EXPECT_EQ(first["event"], "start");
  EXPECT_EQ(first["session"], "77");
  EXPECT_TRUE(first["ts"].is_number_unsigned());
  // The lower bound tells milliseconds from seconds: a time in seconds would be about a thousand
  // times too small.
  EXPECT_GT(first["ts"].get<std::uint64_t>(), 1600000000000u);
  struct stat st{};
  ASSERT_EQ(::stat((folder / "trace.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TraceFile, RotatesPastFourMebibytes) {
  test::TempDir dir;
  Trace t{"9", dir.path()};
  auto file = dir.path() / "trace.jsonl";
  auto old = dir.path() / "trace.1.jsonl";
  // Exactly 4 MiB: not rotated.
  std::ofstream(file, std::ios::binary) << std::string(4194304, 'x');
  // The size is checked before the entry is added, so a file exactly at the limit still takes this
  // one and ends up larger than the limit.
  mcp::trace_event(t, "list", Json::object());
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_GT(std::filesystem::file_size(file), 4194304u);
  // One byte more: moved over the older generation.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4194305, 'y');
  // Only one older generation is kept. The size checked below shows that the rotated file replaced
  // this text instead of being appended to it.
  std::ofstream(old, std::ios::binary) << "previous generation\n";
  mcp::trace_event(t, "list", Json{{"n", 1}});
  EXPECT_EQ(std::filesystem::file_size(old), 4194305u);
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["n"], 1);
}

TEST(TraceFile, ConcurrentWritersKeepWholeLines) {
  test::TempDir dir;
  Trace t{"5", dir.path()};
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th)
    threads.emplace_back([&, th] {
      // 8 threads with 200 entries each make 1600 lines of some 400 bytes, well under 4 MiB, so no
      // rotation can take lines out of the counted file.
      for (int i = 0; i < 200; ++i)
        mcp::trace_event(t, "request", Json{{"thread", th}, {"i", i}, {"args", {{"text", std::string(300, 'a' + th)}}}});
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(dir.path() / "trace.jsonl");
  ASSERT_EQ(lines.size(), 1600u);
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    // Parsing without exceptions turns a torn line into a discarded value, so the failure can
    // print the start of that line.
    auto j = Json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l.substr(0, 80);
    seen.emplace(j["thread"].get<int>(), j["i"].get<int>());
  }
  // With 1600 lines and 1600 distinct pairs, no entry was lost or written twice.
  EXPECT_EQ(seen.size(), 1600u);
}

// The file stays open between entries: what others do to it by name is
// still followed at the next entry.
TEST(TraceFile, FollowsTheFileAtItsName) {
  test::TempDir dir;
  Trace t{"5", dir.path()};
  auto file = dir.path() / "trace.jsonl";
  auto old = dir.path() / "trace.1.jsonl";
  mcp::trace_event(t, "session", Json{{"n", 1}});
  // Rotated by another process.
  std::filesystem::rename(file, old);
  // A writer that kept using its open file would add this entry to the renamed one. It must notice
  // the change and create a new file at the name.
  mcp::trace_event(t, "session", Json{{"n", 2}});
  EXPECT_EQ(lines_of(old).size(), 1u);
  ASSERT_EQ(lines_of(file).size(), 1u);
  EXPECT_EQ(Json::parse(lines_of(file)[0])["n"], 2);
  // Removed, then made readable by others.
  std::filesystem::remove(file);
  mcp::trace_event(t, "session", Json{{"n", 3}});
  ASSERT_EQ(lines_of(file).size(), 1u);
  ::chmod(file.c_str(), 0644);
  // The entry is appended as usual, and the wider mode set from outside is brought back to 0600.
  mcp::trace_event(t, "session", Json{{"n", 4}});
  EXPECT_EQ(lines_of(file).size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another folder, then this one again.
  test::TempDir other;
  mcp::trace_event(Trace{"6", other.path()}, "session", Json{{"n", 5}});
  mcp::trace_event(t, "session", Json{{"n", 6}});
  EXPECT_EQ(lines_of(other.path() / "trace.jsonl").size(), 1u);
  // Entries 3, 4 and 6: coming back to the first folder appends to its file, and entry 5 stays in
  // the other one.
  EXPECT_EQ(lines_of(file).size(), 3u);
}

// A held entry goes into the file with the next one, or once its thread is
// about to wait, as and where trace_event would have put it then.
TEST(TraceFile, AHeldEntryGoesInAsTraceEventWouldPutIt) {
  test::TempDir dir;
  Trace t{"5", dir.path()};
  auto file = dir.path() / "trace.jsonl";
  auto old = dir.path() / "trace.1.jsonl";
  {
    mcp::trace::HeldEntry held(t, "request", Json{{"n", 1}});
    // The held request has to reach the file ahead of this response, or the lines would be out of
    // order.
    mcp::trace_event(t, "response", Json{{"n", 2}});
  }
  {
    mcp::trace::HeldEntry held(t, "request", Json{{"n", 3}});
    // The lines are counted inside the scope, so it is this call that wrote the entry and not the
    // end of the held object.
    mcp::BeforeWait::run();
    EXPECT_EQ(lines_of(file).size(), 3u);
  }
  { mcp::trace::HeldEntry alone(t, "request", Json{{"n", 4}}); }
  // The last held entry had no follower and no wait, so the end of its scope must have written it.
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Json::parse(lines[i])["n"], i + 1);
  EXPECT_EQ(Json::parse(lines[1])["kind"], "response");
  // The held one finds the file at the limit, the next one past it: rotated
  // between the two.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4194303, 'x') << '\n';
  {
    // 4194303 characters and a newline are exactly 4194304 bytes, so entry 5 still goes into this
    // file. It pushes the size over the limit, and entry 6 starts a new one.
    mcp::trace::HeldEntry held(t, "request", Json{{"n", 5}});
    mcp::trace_event(t, "response", Json{{"n", 6}});
  }
  EXPECT_GT(std::filesystem::file_size(old), 4194304u);
  EXPECT_EQ(Json::parse(lines_of(old).back())["n"], 5);
  lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["n"], 6);
}

TEST(TraceFile, ClearEmptiesWithoutCreating) {
  test::TempDir dir;
  Trace t{"5", dir.path()};
  // The result is false both when there is nothing to clear and, further down, after a real
  // clearing.
  EXPECT_FALSE(mcp::trace::clear_trace(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "trace.jsonl"));
  mcp::trace_event(t, "session", Json{{"event", "start"}});
  std::ofstream(dir.path() / "trace.1.jsonl") << "old\n";
  EXPECT_FALSE(mcp::trace::clear_trace(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "trace.1.jsonl"));
  // The older generation is deleted but the current file is only emptied, and the next event goes
  // on writing at its start.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "trace.jsonl"), 0u);
  mcp::trace_event(t, "session", Json{{"event", "end"}});
  auto lines = lines_of(dir.path() / "trace.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["event"], "end");
}

TEST(TraceFile, MakeTraceUsesTheProcessAndTheMcpFolder) {
  test::TempHome home;
  auto t = mcp::trace::make_trace();
  EXPECT_EQ(t.session, std::to_string(::getpid()));
  ASSERT_TRUE(t.dir);
  EXPECT_EQ(*t.dir, home.data_dir() / "mcp");
}

}  // namespace
