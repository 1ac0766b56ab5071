// Authorized folders, input and output paths, working copies and the atomic
// writer, on real files; and an adversarial path table run as tool calls.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <set>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "mcp/bridge.h"
#include "mcp/prefs.h"
#include "mcp/server/args.h"
#include "mcp/server/call.h"
#include "mcp/server/folders.h"
#include "mcp/server/handler.h"
#include "mcp/server/outputs.h"
#include "mcp/server/paths.h"
#include "mcp/server/resolve.h"
#include "mcp/tools/catalogue.h"
#include "mcp/server/strings.h"
#include "mcp/trace.h"
#include "platform/system.h"
#include "support/files.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/paths.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::server;

using test::slurp;
using test::put;

// The path checks accept this text as a PDF, because they look at where a file is and how large it
// is. The tests that follow a file's bytes write their own distinct contents instead.
const std::string PDF = "%PDF-1.4 test";

namespace {

// The input a tool call registers for a file (its folder authorized).
InputFile checked(const fs::path& p) { return check_input_file({p.parent_path()}, p.string()).value(); }

// Every file below a folder, relative, sorted; links listed as links.
std::vector<std::string> tree(const fs::path& root) {
  // The iterator does not follow links to folders, so a link that leads out of the root adds one
  // entry and nothing of what it points to. fs::relative resolves links, so such an entry is shown
  // by where it leads, with "@" after it.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string() + (it->is_symlink() ? "@" : ""));
  // Folder order is up to the file system; sorting lets the tests compare the whole listing with a
  // fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The order of the steps shows in the texts: blanks are trimmed from both ends, what is left is
// tested for being empty, and then it must start at the root. A text of three blanks is therefore
// empty, not relative.
TEST(McpPaths, AbsolutePathTexts) {
  EXPECT_EQ(check_absolute_path("  /a/b.pdf\t").value(), "/a/b.pdf");
  EXPECT_EQ(check_absolute_path("\xe2\x80\x83/a\xc2\xa0").value(), "/a");  // Unicode blanks
  EXPECT_EQ(check_absolute_path("   ").error(), "Empty path.");
  EXPECT_EQ(check_absolute_path("").error(), "Empty path.");
  // The refusal quotes the argument as it was given, with its leading blank, although the test
  // itself was made on the trimmed text.
  EXPECT_EQ(check_absolute_path(" b.pdf").error(), "\" b.pdf\" is a relative path: use an absolute path.");
  EXPECT_EQ(check_absolute_path("current").error(), "\"current\" is a relative path: use an absolute path.");
}

// The limit is inclusive: 200 characters are quoted whole, and 201 become the first 200 followed
// by the full count. The short forms matter because an argument comes back in the error text,
// whatever its length.
TEST(McpPaths, ErrorTextsQuoteAtMost200CharactersOfAnArgument) {
  EXPECT_EQ(quoted_argument(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(quoted_argument(std::string(201, 'a')), std::string(200, 'a') + "… (201 characters)");
  // Characters, not bytes: a cut never splits one.
  std::string e(300 * 2, '\0');
  // Each pair of bytes is one two-byte UTF-8 character, so the 600 bytes are 300 characters.
  // Cutting at 200 characters falls at byte 400; cutting at 200 bytes would keep only 100
  // characters.
  for (std::size_t i = 0; i < e.size(); i += 2) e[i] = '\xc3', e[i + 1] = '\xa8';
  EXPECT_EQ(quoted_argument(e), e.substr(0, 400) + "… (300 characters)");
  EXPECT_EQ(quoted_argument(e.substr(0, 400)), e.substr(0, 400));

  // A 1 MiB path gives a short text, on every check that shows it.
  std::string huge = "/" + std::string(1024 * 1024, 'p');
  // The leading slash is one of the 200 characters shown, so 199 letters follow it. The count is 1
  // + 1,048,576 = 1,048,577, written with thousands separators.
  const std::string shown = "/" + std::string(199, 'p') + "… (1,048,577 characters)";
  test::TempDir dir;
  // Without its slash the same text is relative, so the first check refuses it, and it is one
  // character shorter: 1,048,576.
  EXPECT_EQ(check_absolute_path(huge.substr(1)).error(),
            "\"" + std::string(200, 'p') + "… (1,048,576 characters)\" is a relative path: use an absolute path.");
  // check_input_file gives its refusal as an error, while check_authorized_path returns the
  // refusal text itself. Both must cut the path in the same way, so the loop holds them to the
  // same quoted start and the same size.
  const auto texts = {check_input_file({dir.path()}, huge).error(), check_authorized_path({}, huge)};
  for (const auto& t : texts) {
    EXPECT_LT(t.size(), 600u) << t.substr(0, 300);
    EXPECT_NE(t.find(shown), std::string::npos) << t.substr(0, 300);
  }
  ToolCall call;
  call.authorized_folders = {dir.path()};
  // The folder "none" is missing, so the refusal quotes the whole path. The length of the
  // temporary folder's path is not fixed, so the test looks only for the start of the count: 5,000
  // and the few characters before it still give "5,".
  auto out = check_output_path(call, (dir.path() / "none" / std::string(5000, 'q')).string(), false);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("… (5,"), std::string::npos);
  EXPECT_LT(out.error().size(), 600u);
}

// The checks run in a fixed order: the file must exist, must not be a folder, and must then lie in
// an authorized folder. Each expectation gives a path that passes the earlier steps and fails at
// the next one.
TEST(McpPaths, InputFileChecksInOrder) {
  test::TempDir t;
  // Accepted inputs carry their canonical path. The test's root has to be canonical as well, or
  // the comparisons would fail on a system whose temporary folder is reached through a link.
  auto root = fs::canonical(t.path());
  put(root / "in" / "a.pdf", PDF);
  put(root / "out" / "b.pdf", PDF);
  fs::create_directories(root / "in" / "folder");
  // The link lies in the authorized folder and its target does not. Where the link leads decides,
  // yet the refusal names the path that was given, not the target.
  fs::create_symlink(root / "out" / "b.pdf", root / "in" / "link.pdf");
  std::vector<fs::path> folders{root / "in"};

  EXPECT_EQ(check_input_file(folders, " " + (root / "in/a.pdf").string() + " ").value().path, root / "in/a.pdf");
  EXPECT_EQ(check_input_file(folders, (root / "in/none.pdf").string()).error(),
            "File not found: \"" + (root / "in/none.pdf").string() +
                "\". Check the path (absolute) and that the file exists.");
  EXPECT_EQ(check_input_file(folders, (root / "in/folder").string()).error(),
            "\"" + (root / "in/folder").string() + "\" is a folder, not a file.");
  EXPECT_EQ(check_input_file(folders, (root / "in/link.pdf").string()).error(),
            "Access to \"" + (root / "in/link.pdf").string() + "\" denied: it is outside the authorized folders (" +
                (root / "in").string() + "). Use a file inside them or authorize its folder in the MCP client.");
  // Existence is checked before the folders.
  EXPECT_TRUE(check_input_file({}, (root / "in/none.pdf").string()).error().starts_with("File not found"));
  // This file exists, so the call gets as far as the authorization. With no folder at all the text
  // is a different one: it tells how to add a folder, as there is no list to show.
  EXPECT_EQ(check_input_file({}, (root / "in/a.pdf").string()).error(),
            "Access to \"" + (root / "in/a.pdf").string() +
                "\" denied: no folder is authorized. Ask the user to add the folder in Zanfo PDF: Zanfo PDF > Settings… "
                "> MCP, or add it to the MCP client's roots.");
  // Two folders are listed in order, joined by "; ".
  auto two = check_authorized_path({"/x", "/y"}, "p");
  EXPECT_NE(two.find("(/x; /y)"), std::string::npos);
}

// ------------------------------------------------------ resolution through descriptors

namespace {

// Folders below `base` nested deep enough that the path is longer than
// PATH_MAX; made and removed through descriptors, as no path call can.
struct DeepFolder {
  fs::path base;
  std::vector<std::string> names;
  // Holds one descriptor at a time and makes each folder relative to the last, so no call is given
  // more than one 200-byte name. If an open fails, the loop ends, and names keeps what was entered
  // up to then.
  explicit DeepFolder(const fs::path& b) : base(b) {
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A level adds 201 bytes, its name and a slash. With a base of 20 bytes and a PATH_MAX of
    // 4096, the loop goes on while 20 + 201n is at most 4296, so it makes 22 levels and the path
    // has 4442 bytes.
    for (int i = 0; fd >= 0 && (base.native().size() + names.size() * 201) <= PATH_MAX + 200; ++i) {
      // Three digits and 197 letters make 200 bytes, which stays below the 255 that Linux allows
      // for one name.
      std::string name = fmt::format("{:03}", i) + std::string(197, 'd');
      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
      int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      names.push_back(name);
    }
    if (fd >= 0) ::close(fd);
  }
  fs::path path() const {
    fs::path p = base;
    for (const auto& n : names) p /= n;
    return p;
  }
  // Runs fn with an O_PATH descriptor of the deepest folder.
  void at_bottom(const std::function<void(int)>& fn) const {
    // Walks down from the base by single names, as the constructor did. The descriptor given to fn
    // is closed when fn returns, so fn must not keep it.
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const auto& n : names) {
      int next = ::openat(fd, n.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    fn(fd);
    ::close(fd);
  }
  ~DeepFolder() {
    // Deepest first: empty each level, then remove it from its parent.
    for (std::size_t depth = names.size(); depth-- > 0;) {
      // Opened for reading, unlike in the constructor: the walk goes from the base to the parent
      // of names[depth], and the inner loop does nothing when depth is 0. It starts again from the
      // base for each level, since only one parent is held at a time.
      int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (std::size_t i = 0; i < depth; ++i) {
        int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
      }
      // fdopendir needs a descriptor that can be read, which an O_PATH one cannot. On success the
      // DIR owns it, so closedir closes it and there is no separate close.
      int level = ::openat(fd, names[depth].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (DIR* d = ::fdopendir(level)) {
        // The names are gathered before anything is unlinked, so the folder does not change while
        // it is being read. Folders are left out, which also skips "." and ".."; the folder below
        // was removed in the round before. The files have to go first, because AT_REMOVEDIR fails
        // on a folder that is not empty.
        std::vector<std::string> files;
        while (auto* e = ::readdir(d))
          if (e->d_type != DT_DIR) files.emplace_back(e->d_name);
        for (const auto& f : files) ::unlinkat(::dirfd(d), f.c_str(), 0);
        ::closedir(d);
      }
      ::unlinkat(fd, names[depth].c_str(), AT_REMOVEDIR);
      ::close(fd);
    }
  }
};

}  // namespace

// Links are followed wherever they lead, and the place they end at decides. A path may pass
// outside the root on its way, as "a/../a/sub/x.pdf" does, and still be accepted; one that ends
// outside is refused however it is spelled.
TEST(McpResolution, LinksInsideARootResolveAndNothingLeavesIt) {
  test::TempDir t;
  auto T = fs::canonical(t.path());
  auto root = T / "a";
  put(root / "in.pdf", "in");
  put(root / "sub/x.pdf", "inside");
  // The outside folder's name begins with the root's name "a" on purpose: a plain text comparison
  // would take "…/abc/secret.pdf" to be inside "…/a".
  put(T / "abc/secret.pdf", "secret");
  fs::create_symlink("sub/x.pdf", root / "rel.pdf");
  fs::create_symlink(root / "sub/x.pdf", root / "abs.pdf");
  fs::create_symlink("sub", root / "sublink");
  // A relative link counts from the folder that holds it: from a/sub this one goes up to a and
  // down to a/sub/x.pdf again, while the next two leave for abc.
  fs::create_symlink("../sub/x.pdf", root / "sub/back.pdf");
  fs::create_symlink("../abc/secret.pdf", root / "up.pdf");
  fs::create_symlink("../../abc", root / "sub/upup");
  // A link to itself never ends at a file. Following it fails, and the failure is reported as a
  // file that is not found.
  fs::create_symlink("loop", root / "loop");
  std::vector<fs::path> folders{root};
  auto denied = [&](const std::string& given) {
    return "Access to \"" + given + "\" denied: it is outside the authorized folders (" + root.string() +
           "). Use a file inside them or authorize its folder in the MCP client.";
  };
  auto not_found = [&](const std::string& given) {
    return "File not found: \"" + given + "\". Check the path (absolute) and that the file exists.";
  };
  struct Case {
    std::string rel;
    std::string want;  // the canonical path, relative to T, or the refusal
  };
  const std::string x = "a/sub/x.pdf";
  // The last two cases treat a file as if it were a folder. Working on the text alone would turn
  // "a/sub/x.pdf/" into the file and "a/in.pdf/.." into the folder a; resolving them as the system
  // does fails, because in.pdf and x.pdf cannot be entered.
  std::vector<Case> cases = {
      {"a/rel.pdf", x},           {"a/abs.pdf", x},          {"a/sublink/x.pdf", x},
      {"a/sub/back.pdf", x},      {"a/../a/sub/x.pdf", x},   {"a/sublink/../in.pdf", "a/in.pdf"},
      {"a/up.pdf", "denied"},     {"a/sub/upup/secret.pdf", "denied"},
      {"a/sub/../../abc/secret.pdf", "denied"},              {"a/loop", "not found"},
      {"a/sub/x.pdf/", "not found"},                         {"a/in.pdf/..", "not found"},
  };
  for (const auto& c : cases) {
    // Joining does not normalize, so "..", "." and a trailing slash reach the check as they stand
    // in the table, and the refusals must quote them like that.
    std::string given = (T / c.rel).string();
    auto r = check_input_file(folders, given);
    if (c.want == "denied") {
      EXPECT_EQ(r.error(), denied(given)) << c.rel;
    } else if (c.want == "not found") {
      EXPECT_EQ(r.error(), not_found(given)) << c.rel;
    } else {
      ASSERT_TRUE(r) << c.rel << ": " << r.error();
      EXPECT_EQ(r->path, T / c.want) << c.rel;
      // The path alone could be right while another file is open behind it; the two contents
      // differ, so reading shows which file the check really kept.
      EXPECT_EQ(read_input_file(*r).value(), c.want == x ? "inside" : "in") << c.rel;
    }
  }
}

// A checked input holds the opened file and a checked output holds its folder, so changing the
// path between the check and the use must not redirect either of them. The test swaps a folder in
// the middle of the path and then uses what was checked before.
TEST(McpResolution, TheFileCheckedIsTheFileUsed) {
  test::TempHome home;  // the copies' list is in the private folder
  test::TempDir t;
  auto T = fs::canonical(t.path());
  auto root = T / "a";
  put(root / "sub/x.pdf", "inside");
  // The same file name on both sides: a second lookup by path after the swap would succeed and
  // quietly read "outside", so the content tells the two apart.
  put(T / "abc/x.pdf", "outside");
  ToolCall call;
  call.authorized_folders = {root};
  ASSERT_TRUE(input_file_argument(call, (root / "sub/x.pdf").string()));
  auto out = check_output_path(call, (root / "sub/out.png").string(), false).value();
  put(root / "sub/shown.pdf", "shown");
  auto shown = checked(root / "sub/shown.pdf");
  // The middle folder becomes a link out of the root after the checks.
  fs::rename(root / "sub", root / "sub.old");
  fs::create_symlink(T / "abc", root / "sub");
  // The path now leads to abc/x.pdf, but the file opened at registration is the one in sub.old.
  EXPECT_EQ(read_input_file(call.input_files["in0"]).value(), "inside");
  // The output's path now leads out of the root: nothing is written anywhere.
  EXPECT_EQ(write_output(out, "PNG").error(),
            "Cannot write \"" + (root / "sub/out.png").string() +
                "\": its folder was moved or replaced during the call, so nothing was written.");
  EXPECT_FALSE(fs::exists(root / "sub.old/out.png"));
  WorkingCopies copies;
  // The copy is made beside the file that was registered, wherever its folder is now. It therefore
  // appears in sub.old, and abc, where the path leads, keeps its single file.
  ASSERT_TRUE(working_copy_path(copies, shown, true).value());
  EXPECT_EQ(slurp(root / "sub.old/shown (Zanfo).pdf"), "shown");
  EXPECT_EQ(tree(T / "abc"), (std::vector<std::string>{"x.pdf"}));
  // A file removed or replaced since it was registered is still the one read.
  fs::remove(root / "sub.old/x.pdf");
  // put makes a new file under the old name, and the registered one has no name left. An open file
  // keeps its bytes until the last descriptor is closed, so "inside" can still be read.
  put(root / "sub.old/x.pdf", "replaced");
  EXPECT_EQ(read_input_file(call.input_files["in0"]).value(), "inside");
}

// The checked folder is still held when it has been moved, so writing into it would work and put a
// file outside the root. The write has to find out again whether the folder is where it was
// checked, with overwrite and without.
TEST(McpOutputs, AnOutputFolderMovedOutOfTheRootsGetsNothing) {
  test::TempDir t;
  auto T = fs::canonical(t.path());
  auto root = T / "a";
  fs::create_directories(root / "sub");
  fs::create_directories(T / "away");
  ToolCall call;
  call.authorized_folders = {root};
  for (bool overwrite : {false, true}) {
    auto out = check_output_path(call, (root / "sub/out.pdf").string(), overwrite).value();
    // Moved out of the root between the check and the write.
    fs::rename(root / "sub", T / "away/sub");
    auto written = write_output(out, "%PDF");
    EXPECT_FALSE(written) << overwrite;
    // The single entry is the moved folder itself. A result or a temporary file left in it would
    // be listed as a second one.
    EXPECT_EQ(tree(T / "away"), (std::vector<std::string>{"sub"})) << overwrite;
    // The failed write does not use up the checked output: the same value works again once the
    // folder is back at its place.
    fs::rename(T / "away/sub", root / "sub");
    // Put back where it was checked, it takes the file again.
    EXPECT_TRUE(write_output(out, "%PDF")) << overwrite;
    EXPECT_EQ(tree(root / "sub"), (std::vector<std::string>{"out.pdf"}));
    // Removed so that the next round moves an empty folder again and its listing of "away" has
    // just one entry.
    fs::remove(root / "sub/out.pdf");
  }
}

// System calls refuse a path of PATH_MAX bytes or more, so the check, the write and the reading
// back have to go down folder by folder. A refusal for length alone would make files in an
// authorized folder unreachable.
TEST(McpResolution, PathsLongerThanPathMaxInsideARoot) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  // Declared after the temporary folder and so destroyed before it: the deep levels are gone by
  // the time the temporary folder cleans up what is left.
  DeepFolder deep(root);
  ASSERT_GT(deep.path().native().size(), static_cast<std::size_t>(PATH_MAX));
  deep.at_bottom([](int fd) {
    // Made relative to the deepest folder, since its full path is too long to be opened in one
    // call.
    int f = ::openat(fd, "long.pdf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "%PDF deep", 9), 9);
    ::close(f);
  });
  ToolCall call;
  call.authorized_folders = canonical_folders({root.string()});
  auto token = input_file_argument(call, (deep.path() / "long.pdf").string());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(call.input_files[*token].path, deep.path() / "long.pdf");
  EXPECT_EQ(read_input_file(call.input_files[*token]).value(), "%PDF deep");
  auto out = check_output_path(call, (deep.path() / "out.png").string(), false);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(write_output(*out, "PNG"));
  // The file just written cannot be read back by its path either. It is resolved and opened step
  // by step, then wrapped as an input by hand from its path and its descriptor.
  auto written = resolve_path((deep.path() / "out.png").native());
  ASSERT_TRUE(written);
  EXPECT_EQ(read_input_file({written->path, std::make_shared<util::Fd>(open_resolved_file(*written).value())}).value(),
            "PNG");
  // A long root is a root too.
  EXPECT_EQ(canonical_folders({deep.path().string()}), (std::vector<fs::path>{deep.path()}));
}

// The limit is tested at three points: for one file when it is registered, for the same file again
// when it is read, and for the sum of a call's inputs before the editor is asked.
TEST(McpInputs, OneSizeLimitBeforeAnyByteIsRead) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  // Sparse files: their size without their bytes.
  auto sized = [&](const std::string& name, std::uint64_t size) {
    put(root / name, "");
    fs::resize_file(root / name, size);
    return (root / name).string();
  };
  // The limit itself is accepted and one byte more is refused: 80 x 1,048,576 = 83,886,080.
  auto limit = sized("limit.pdf", MAX_INPUT_BYTES);
  auto over = sized("over.pdf", MAX_INPUT_BYTES + 1);
  std::vector<fs::path> folders{root};
  EXPECT_TRUE(check_input_file(folders, limit));
  EXPECT_EQ(check_input_file(folders, over).error(),
            "\"" + over +
                "\" is larger than 80 MiB (83,886,080 bytes), the largest file the Zanfo editor opens. Use a smaller "
                "file.");
  // Outside the folders the size is never told.
  EXPECT_NE(check_input_file({root / "none"}, over).error().find("denied"), std::string::npos);
  // A file that grew after it was registered is refused when it is read.
  auto grows = check_input_file(folders, sized("grows.pdf", 10)).value();
  // Registered with 10 bytes, so the first check passed; the size is looked at again on reading,
  // because the file may change in between.
  fs::resize_file(grows.path, MAX_INPUT_BYTES + 1);
  EXPECT_EQ(read_input_file(grows).error(), input_too_large_text(grows.path.string()));

  // All the inputs of a call together: four files of the limit pass; with
  // a fifth and a sixth (even of one byte each) the call is refused before
  // the editor reads any, with the total of all of them.
  ToolCall call;
  call.authorized_folders = folders;
  // One file registered four times counts four times: 4 x 83,886,080 = 335,544,320, exactly what a
  // call may use.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(input_file_argument(call, limit)) << i;
  EXPECT_TRUE(check_call_inputs(call));
  // Registering goes on past the total, since each file is within its own limit. The sum is looked
  // at when all are in, so the text can give 335,544,320 + 1 + 2 = 335,544,323 rather than the sum
  // at the first file too many.
  EXPECT_TRUE(input_file_argument(call, sized("one.pdf", 1)));
  EXPECT_TRUE(input_file_argument(call, sized("two.pdf", 2)));
  auto total = check_call_inputs(call);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(),
            "The input files of this call are 335,544,323 bytes together, more than the 335,544,320 bytes (4 x 80 "
            "MiB) one call may use. Use fewer or smaller files.");
  McpServer server;
  bool ran = false;
  // Stands in for the editor and notes that it was reached. run_editor must refuse the call with
  // the same text as check_call_inputs and leave this flag false.
  server.editor = [&](const bridge::EditorCall&) -> std::expected<bridge::EditorCallResult, EditorError> {
    ran = true;
    return bridge::EditorCallResult{};
  };
  auto refused = run_editor(server, call, RequestContext{}, "merge", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), total.error());
  EXPECT_FALSE(ran);
}

TEST(McpOutputsDeathTest, TheSessionEndLeavesNoTemporaryFile) {
  // In this style the child process starts the test program anew and runs this test up to the
  // statement, instead of going on from a fork. That suits a statement that starts a thread of its
  // own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir t;
  auto root = fs::canonical(t.path());
  // end_output_writes makes later writes of the whole process fail, so it runs in a child, where
  // it cannot spoil the other tests. A failed expectation there would not reach this process; the
  // conditions are joined into the exit code, 0 when all of them hold.
  EXPECT_EXIT(
      {
        ToolCall call;
        call.authorized_folders = {root};
        auto out = check_output_path(call, (root / "big.png").string(), false).value();
        std::string bytes(std::size_t{256} << 20, 'x');
        std::atomic<bool> done{false};
        Outcome<void> wrote;
        std::thread writer([&] {
          // wrote is set before done, and the other thread reads it after the join, so it needs no
          // lock. done also ends the waiting loop when the write finishes before a temporary file
          // was seen.
          wrote = write_output(out, bytes);
          done = true;
        });
        // The end comes while the temporary file is being written.
        auto temporary = [&] {
          // Temporary files are told by their ending. The 256 MiB make the write long enough for
          // this polling to have a fair chance of meeting one.
          for (const auto& f : tree(root))
            if (f.ends_with(".tmp")) return true;
          return false;
        };
        while (!done && !temporary()) std::this_thread::yield();
        end_output_writes(test::HANG);
        writer.join();
        bool clean = !temporary() && (!fs::exists(root / "big.png") || fs::file_size(root / "big.png") == bytes.size());
        // What the write answers tells what is there.
        bool told = wrote ? fs::exists(root / "big.png")
                          : wrote.error() == SHUTTING_DOWN_TEXT && !fs::exists(root / "big.png");
        // No later write starts.
        auto late = write_output(check_output_path(call, (root / "late.png").string(), false).value(), "x");
        bool refused = !late && late.error() == SHUTTING_DOWN_TEXT;
        std::_Exit(clean && told && refused && !fs::exists(root / "late.png") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(McpPaths, ComponentPrefix) {
  EXPECT_TRUE(is_inside("/a/b/c.pdf", "/a/b"));
  EXPECT_TRUE(is_inside("/a/b", "/a/b"));
  EXPECT_TRUE(is_inside("/a/b", "/"));
  // Whole names are compared, not letters: "/a/bc" begins with the text "/a/b" but is a different
  // folder. A folder counts as inside itself, and "/" holds every absolute path.
  EXPECT_FALSE(is_inside("/a/bc/c.pdf", "/a/b"));
  EXPECT_FALSE(is_inside("/a", "/a/b"));
}

// Each successful registration takes the next number, even for a file that is already there, so
// two arguments with the same path stay two inputs. A refused path takes no number and leaves the
// list as it was.
TEST(McpPaths, InputTokensFollowRegistration) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "a.pdf", PDF);
  ToolCall call;
  call.authorized_folders = {root};
  EXPECT_EQ(input_file_argument(call, (root / "a.pdf").string()).value(), "in0");
  EXPECT_EQ(input_file_argument(call, (root / "a.pdf").string()).value(), "in1");
  EXPECT_FALSE(input_file_argument(call, "rel.pdf"));
  EXPECT_EQ(call.input_files.size(), 2u);
  EXPECT_EQ(call.input_files["in1"].path, root / "a.pdf");
}

// The hint is added after the editor's own message and never replaces it. A code without a hint,
// or an empty one, leaves the message unchanged.
TEST(McpPaths, ErrorHints) {
  EXPECT_EQ(error_code_hint({"NO_TEXT", "No text."}),
            "No text. The pages have no text (scanned document): run pdf_ocr first.");
  EXPECT_EQ(error_code_hint({"PASSWORD", "Locked."}),
            "Locked. The PDF is password-protected: pass its password in \"password\".");
  EXPECT_EQ(error_code_hint({"PERMISSION", "No."}),
            "No. The PDF's permissions do not allow this change: pass the owner password in \"password\".");
  EXPECT_EQ(error_code_hint({"SIGNED_OUT", "Sign in."}), "Sign in.");
  EXPECT_EQ(error_code_hint({"", "Plain."}), "Plain.");
}

// What is shown differs from what is opened: the "\\?\" prefix of Windows paths is dropped, and a
// byte that is not valid UTF-8 becomes the replacement character, so the text can be sent as JSON.
TEST(McpPaths, PathDisplay) {
  EXPECT_EQ(path_display("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(path_display(std::string("/a/\xff.pdf")), "/a/\xef\xbf\xbd.pdf");
}

// The scheme may be in any case, the host must be empty or localhost, escapes are decoded, and a
// query or fragment is dropped. Another host means a file on another machine, which has no local
// path.
TEST(McpFolders, FileUrls) {
  EXPECT_EQ(file_url_to_path("file:///home/u/Docs").value(), "/home/u/Docs");
  EXPECT_EQ(file_url_to_path("FILE://localhost/tmp/a%20b").value(), "/tmp/a b");
  EXPECT_EQ(file_url_to_path("file:///tmp/x?q=1#f").value(), "/tmp/x");
  EXPECT_FALSE(file_url_to_path("file://server/share"));
  EXPECT_FALSE(file_url_to_path("https://example.test/"));
  // Decoded, "%2F" would turn one name into two path components, so "a%2Fb" would mean b in folder
  // a. The escaped NUL in the next line would end the path early in a system call.
  EXPECT_FALSE(file_url_to_path("file:///a%2Fb"));
  EXPECT_FALSE(file_url_to_path("file:///a%00b"));
  EXPECT_FALSE(file_url_to_path("file:relative"));
}

TEST(McpFolders, CanonicalSortedUnique) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  fs::create_directories(root / "b");
  fs::create_directories(root / "a");
  put(root / "file.pdf", PDF);
  fs::create_symlink(root / "a", root / "link");
  // Eight entries give two folders. "a/" and the link both lead to a and count once; the file, the
  // missing folder, the three relative texts and the empty one among them are dropped without an
  // error. The result is sorted, whatever the order given.
  auto folders = canonical_folders({(root / "b").string(), (root / "a/").string(), (root / "link").string(),
                                    (root / "file.pdf").string(), (root / "gone").string(), "a", "", "./b"});
  EXPECT_EQ(folders, (std::vector<fs::path>{root / "a", root / "b"}));
}

// A folder found at one call is found again only while its entry still leads
// to it where it was: each change below is seen by the next call.
TEST(McpFolders, FoundAgainOnlyWhileTheEntryStillLeadsThere) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  fs::create_directories(root / "docs");
  fs::create_directories(root / "other");
  const std::string entry = (root / "docs").string();
  const std::string through = (root / "via").string();
  fs::create_symlink(root / "docs", root / "via");
  EXPECT_EQ(canonical_folders({entry, through}), (std::vector<fs::path>{root / "docs"}));
  // The same call again with nothing changed must give the same answer. The steps below each make
  // one change and ask once more, so an answer kept from an earlier call would show up as a wrong
  // folder.
  EXPECT_EQ(canonical_folders({entry, through}), (std::vector<fs::path>{root / "docs"}));
  // The link turned to another folder.
  fs::remove(root / "via");
  fs::create_symlink(root / "other", root / "via");
  EXPECT_EQ(canonical_folders({through}), (std::vector<fs::path>{root / "other"}));
  // The folder moved, a link left in its place.
  fs::rename(root / "docs", root / "moved");
  fs::create_symlink(root / "moved", root / "docs");
  // The entry still reads "docs", but the result is the canonical place it leads to, so the list
  // follows the link to "moved".
  EXPECT_EQ(canonical_folders({entry}), (std::vector<fs::path>{root / "moved"}));
  // A file in the folder's place, then nothing.
  fs::remove(root / "docs");
  put(root / "docs", PDF);
  EXPECT_EQ(canonical_folders({entry}), (std::vector<fs::path>{}));
  fs::remove(root / "docs");
  EXPECT_EQ(canonical_folders({entry}), (std::vector<fs::path>{}));
  // A new folder at the old place.
  fs::create_directories(root / "docs");
  EXPECT_EQ(canonical_folders({entry}), (std::vector<fs::path>{root / "docs"}));
}

// Folders given by their entries, as a call has them: an input is inside
// while its entry leads to the folder that holds it now, whatever changed
// since the last call.
TEST(McpFolders, EntriesSeeEachChangeAtTheInputCheck) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  fs::create_directories(root / "docs");
  fs::create_directories(root / "other");
  put(root / "docs/a.pdf", PDF);
  put(root / "other/a.pdf", PDF);
  const std::string input = (root / "docs/a.pdf").string();
  auto check = [&](std::vector<std::string> entries, const std::string& text) {
    // The entries go in as text and are given anew for each check. No list of canonical folders is
    // made first, unlike in the tests above, so the answer depends on where entry and input lead
    // at this moment.
    return check_input_file(AuthorizedFolders::from_entries(std::move(entries)), text);
  };
  // Looks for the start of the access text and not just for a failure: a file that is not found
  // would otherwise pass as denied.
  auto denied = [](const Outcome<InputFile>& r) { return !r && r.error().starts_with("Access to"); };
  EXPECT_EQ(check({(root / "docs").string()}, input).value().path, root / "docs/a.pdf");
  EXPECT_EQ(check({(root / "./docs/").string()}, input).value().path, root / "docs/a.pdf");
  EXPECT_TRUE(denied(check({(root / "other").string()}, input)));
  EXPECT_TRUE(denied(check({(root / "other/../docs2").string()}, input)));
  // An entry through a link holds what its folder holds.
  fs::create_symlink(root / "docs", root / "via");
  EXPECT_TRUE(check({(root / "via").string()}, input));
  EXPECT_TRUE(check({(root / "docs").string()}, (root / "via/a.pdf").string()));
  // The entry's folder swapped for a link to another folder.
  fs::rename(root / "docs", root / "moved");
  fs::create_symlink(root / "other", root / "docs");
  // Entry and input both go through the new link, so they agree again, on other/a.pdf. The old
  // file in "moved" is no longer covered by this entry, although it was inside a moment ago.
  EXPECT_EQ(check({(root / "docs").string()}, input).value().path, root / "other/a.pdf");
  EXPECT_TRUE(denied(check({(root / "moved").string()}, input)));
  EXPECT_TRUE(denied(check({(root / "docs").string()}, (root / "moved/a.pdf").string())));
  // A folder above the entry swapped for a link.
  fs::remove(root / "docs");
  fs::rename(root / "moved", root / "docs");
  fs::create_directories(root / "up");
  fs::rename(root / "docs", root / "up/docs");
  fs::create_symlink(root / "up", root / "top");
  const std::string above = (root / "top/docs").string();
  EXPECT_TRUE(check({above}, (root / "up/docs/a.pdf").string()));
  fs::remove(root / "top");
  fs::create_directories(root / "top/docs");
  put(root / "top/docs/a.pdf", PDF);
  // The entry's text has not changed and ends in a folder named docs as before, but "top" is now a
  // real folder with its own docs. The former file in up/docs has to be outside at once.
  EXPECT_TRUE(denied(check({above}, (root / "up/docs/a.pdf").string())));
  EXPECT_EQ(check({above}, (root / "top/docs/a.pdf").string()).value().path, root / "top/docs/a.pdf");
  EXPECT_TRUE(denied(check({(root / "top/docs").string()}, (root / "up/docs/a.pdf").string())));
}

TEST(McpFolders, RelativeEntriesCountFromTheFolderTheProgramStartedIn) {
  test::TempHome home;
  test::TempDir t;
  auto root = fs::canonical(t.path());
  fs::create_directories(root / "docs");
  // Taken before the change of folder below. Once the process is in the temporary root, where a
  // "docs" exists, counting from the current folder would give root/docs and be noticed.
  const fs::path start = fs::canonical(util::start_directory());
  // The folder the process is in now does not count: the start folder does.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  ASSERT_TRUE(save_mcp_settings(Settings{true, {"docs", (root / "docs").string() + "/"}}));
  // Written absolute, from the start folder.
  EXPECT_EQ(load_mcp_settings().folders,
            (std::vector<std::string>{util::from_start_directory("docs"), (root / "docs").string() + "/"}));
  McpServer server;
  server.roots = {"docs", "."};
  RequestContext ctx;
  // "docs" of the roots counts from the start folder and adds nothing as long as there is no such
  // folder there; root/docs comes from the absolute entry in the settings, and "." gives the start
  // folder itself.
  std::vector<fs::path> want{root / "docs", start};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(authorized_folders(server, ctx), want);
  // The process must not stay in the temporary folder, which is removed at the end of the test;
  // later tests would be left in a folder that is gone.
  ASSERT_EQ(::chdir("/"), 0);
}

// The order is: empty, relative, no file name, missing folder, not authorized, an input file, a
// folder, an existing file. As before, each text given passes the earlier steps, so a change of
// order shows up as a different message.
TEST(McpOutputs, OutputPathChecksInOrder) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "in.pdf", PDF);
  put(root / "exists.pdf", PDF);
  fs::create_directories(root / "dir");
  ToolCall call;
  call.authorized_folders = {root};
  call.input_files["in0"] = check_input_file(call.authorized_folders, (root / "in.pdf").string()).value();
  // Puts both outcomes into one string, "OK " and the resolved path or the error, so that each
  // case below is one comparison.
  auto err = [&](const std::string& text, bool overwrite = false) {
    auto r = check_output_path(call, text, overwrite);
    return r ? std::string("OK ") + r->path.string() : r.error();
  };
  EXPECT_EQ(err(""), "Empty path.");
  EXPECT_EQ(err("out.pdf"), "\"out.pdf\" is a relative path: use an absolute path.");
  EXPECT_EQ(err("/"), "\"/\" has no file name.");
  EXPECT_EQ(err((root / "..").string()), "\"" + (root / "..").string() + "\" has no file name.");
  EXPECT_EQ(err((root / "missing/out.pdf").string()),
            "The folder of \"" + (root / "missing/out.pdf").string() +
                "\" does not exist. Create it first or choose another output_path.");
  // "/" exists, so the folder step passes and the authorization decides. The first 22 characters
  // end just after the quoted path, at the "d" of "denied".
  EXPECT_EQ(err("/out.pdf").substr(0, 22), "Access to \"/out.pdf\" d");
  // The "./" makes this text differ from the registered path, and overwrite is set. It is refused
  // all the same, because the files are compared, not their spellings.
  EXPECT_EQ(err((root / "./in.pdf").string(), true),
            "output_path \"" + (root / "./in.pdf").string() +
                "\" is one of the input files: the input is never overwritten. Choose a different output_path.");
  EXPECT_EQ(err((root / "dir").string(), true),
            "output_path \"" + (root / "dir").string() + "\" is a folder: add a file name.");
  EXPECT_EQ(err((root / "exists.pdf").string()),
            "output_path \"" + (root / "exists.pdf").string() +
                "\" already exists. Choose another name, or pass overwrite: true to replace it.");
  EXPECT_EQ(err((root / "exists.pdf").string(), true), "OK " + (root / "exists.pdf").string());
  EXPECT_EQ(err((root / "dir/../new.pdf").string()), "OK " + (root / "new.pdf").string());
  // A trailing "/" (or "/.") names a folder, existing or not.
  for (const auto& text : {(root / "new.pdf").string() + "/", (root / "dir").string() + "/",
                           (root / "dir/x.pdf/.").string(), (root / "missing").string() + "/"})
    EXPECT_EQ(err(text, true), "output_path \"" + text + "\" is a folder: add a file name.");
  // A missing folder is reported before the authorization.
  ToolCall none;
  // This call has no authorized folder, so the authorization would refuse it as well; the text
  // shows that the missing folder was noticed first.
  EXPECT_TRUE(check_output_path(none, (root / "missing/x.pdf").string(), false).error().starts_with("The folder of"));
}

// Two different paths lead to one file through the folder link. Comparing texts would let the
// output replace the input that is being read, so the check works on the resolved place.
TEST(McpOutputs, OutputThroughALinkToTheInputFolder) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "docs/in.pdf", PDF);
  fs::create_symlink(root / "docs", root / "alias");
  ToolCall call;
  call.authorized_folders = {root};
  ASSERT_TRUE(input_file_argument(call, (root / "docs/in.pdf").string()));
  auto r = check_output_path(call, (root / "alias/in.pdf").string(), true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is one of the input files"), std::string::npos);
}

TEST(McpOutputs, OutputDirChecks) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "file.pdf", PDF);
  ToolCall call;
  call.authorized_folders = {root};
  EXPECT_EQ(check_output_dir(call, " rel ", "a.png", false).error(), "\"rel\" is a relative path: use an absolute path.");
  // An empty output_dir counts as relative and does not get the "Empty path." of an output_path. A
  // file given as the folder, below, gets the text for a missing one.
  EXPECT_EQ(check_output_dir(call, "", "a.png", false).error(), "\"\" is a relative path: use an absolute path.");
  EXPECT_EQ(check_output_dir(call, (root / "nope").string(), "a.png", false).error(),
            "The folder \"" + (root / "nope").string() +
                "\" does not exist. Create it first or choose another output_dir.");
  EXPECT_TRUE(check_output_dir(call, (root / "file.pdf").string(), "a.png", false).error().starts_with("The folder \""));
  EXPECT_EQ(check_output_dir(call, " " + root.string() + " ", "a.png", false).value().path, root / "a.png");
}

TEST(McpOutputs, AtomicWriterAndItsFailures) {
  test::TempDir t;
  auto root = fs::canonical(t.path());
  auto target = root / "out.pdf";
  ASSERT_TRUE(write_file_atomically(target, "one"));
  // Called directly, the writer replaces what is there; the rule about overwrite belongs to
  // write_output, which the second half tests.
  ASSERT_TRUE(write_file_atomically(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  auto failed = write_file_atomically(root / "missing" / "x.pdf", "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot write \"" + (root / "missing/x.pdf").string() + "\": ")) << failed.error();
  // One listing covers both results: the replaced file is there once, and neither the success nor
  // the failure left a temporary file behind.
  EXPECT_EQ(tree(root), (std::vector<std::string>{"out.pdf"}));

  // Without overwrite a file made meanwhile is kept.
  ToolCall call;
  call.authorized_folders = {root};
  CheckedOutput out = check_output_path(call, (root / "race.pdf").string(), false).value();
  // Set apart from the real path to show which of the two the message uses: the write goes to
  // race.pdf in the root, and the error quotes what the caller gave.
  out.given = "/given/race.pdf";
  // The file appears after the check found the name free. Whether it exists must be decided again
  // in the write itself, or their bytes would be lost.
  put(root / "race.pdf", "theirs");
  auto r = write_output(out, "ours");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "output_path \"/given/race.pdf\" already exists. Choose another name, or pass overwrite: true to replace "
            "it.");
  EXPECT_EQ(slurp(root / "race.pdf"), "theirs");
  // Quoted as the check before the write quotes it: a long one is cut.
  out.given = "/" + std::string(300, 'g') + ".pdf";
  auto long_given = write_output(out, "ours");
  ASSERT_FALSE(long_given);
  EXPECT_EQ(long_given.error(), "output_path \"/" + std::string(199, 'g') +
                                    "… (305 characters)\" already exists. Choose another name, or pass overwrite: "
                                    "true to replace it.");
  out.overwrite = true;
  ASSERT_TRUE(write_output(out, "ours"));
  EXPECT_EQ(slurp(root / "race.pdf"), "ours");
  EXPECT_EQ(tree(root), (std::vector<std::string>{"out.pdf", "race.pdf"}));
}

// A copy's stem ends in " (Zanfo)" or in the same with a number from 2 up. The plain name is the
// first copy, so 1 does not occur. 4294967296 is one more than 32 bits can hold and is refused
// rather than wrapped round to 0.
TEST(McpOutputs, WorkingCopyNames) {
  EXPECT_TRUE(is_working_copy_stem("report (Zanfo)"));
  EXPECT_TRUE(is_working_copy_stem("report (Zanfo 3)"));
  EXPECT_TRUE(is_working_copy_stem("report (Zanfo +2)"));
  EXPECT_FALSE(is_working_copy_stem("report (Zanfo 1)"));
  EXPECT_FALSE(is_working_copy_stem("report (Zanfo1)"));
  EXPECT_FALSE(is_working_copy_stem("report (Zanfo 4294967296)"));
  EXPECT_FALSE(is_working_copy_stem("report"));
  EXPECT_FALSE(is_working_copy_stem("report (zanfo)"));
}

TEST(McpOutputs, WorkingCopies) {
  test::TempHome home;  // the copies' list is in the private folder
  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "report.pdf", "original");
  fs::permissions(root / "report.pdf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Takes the first copy name with a file the register does not know. That file is neither reused
  // nor replaced, so the copy gets number 2.
  put(root / "report (Zanfo).pdf", "unrelated");
  WorkingCopies copies;
  // Without show and with no copy known, the answer is "none" and no file is made.
  EXPECT_FALSE(working_copy_path(copies, checked(root / "report.pdf"), false).value());
  auto first = working_copy_path(copies, checked(root / "report.pdf"), true).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, root / "report (Zanfo 2).pdf");
  EXPECT_TRUE(first->created);
  EXPECT_EQ(slurp(first->path), "original");
  // The original may be readable by few users; a copy with default permissions could show its
  // contents to more.
  EXPECT_EQ(fs::status(first->path).permissions(), fs::status(root / "report.pdf").permissions());
  // Reused, also without show once it is known.
  auto again = working_copy_path(copies, checked(root / "report.pdf"), true).value();
  EXPECT_EQ(again->path, first->path);
  EXPECT_FALSE(again->created);
  // Here the copy itself is given, not the original. It is known by now, so it is found even
  // without show and is not copied again.
  auto known = working_copy_path(copies, checked(first->path), false).value();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->path, first->path);
  // A copy that is gone is made again.
  fs::remove(first->path);
  // The register still names the removed file, so an entry counts only while its file exists. The
  // name is free again, and the listing at the end shows that the new copy took it.
  auto remade = working_copy_path(copies, checked(root / "report.pdf"), true).value();
  EXPECT_TRUE(remade->created);
  // A file named like a working copy is its own.
  put(root / "x (Zanfo 3).pdf", PDF);
  auto own = working_copy_path(copies, checked(root / "x (Zanfo 3).pdf"), true).value();
  EXPECT_EQ(own->path, root / "x (Zanfo 3).pdf");
  EXPECT_FALSE(own->created);
  put(root / "y (Zanfo 1).pdf", PDF);
  // "(Zanfo 1)" is not a copy name, so this file is an ordinary one and gets a copy of its own,
  // with the suffix added after the whole stem.
  EXPECT_EQ(working_copy_path(copies, checked(root / "y (Zanfo 1).pdf"), true).value()->path, root / "y (Zanfo 1) (Zanfo).pdf");
  EXPECT_EQ(tree(root), (std::vector<std::string>{"report (Zanfo 2).pdf", "report (Zanfo).pdf", "report.pdf",
                                                  "x (Zanfo 3).pdf", "y (Zanfo 1) (Zanfo).pdf", "y (Zanfo 1).pdf"}));
}

// Sessions are processes of their own, each with its register: eight that
// show one new file at once share the copy the first made; a later one finds
// it too, until it is gone.
TEST(McpOutputs, SessionsShowingOneFileAtOnceShareOneCopy) {
  test::TempHome home;
  auto root = fs::canonical(home.path()) / "docs";
  put(root / "same.pdf", PDF);
  constexpr int SESSIONS = 8;
  std::vector<WorkingCopies> sessions(SESSIONS);
  std::vector<std::optional<WorkingCopy>> shown(SESSIONS);
  std::vector<std::thread> threads;
  // Each thread has its own register and writes its own slot, so the threads share nothing in
  // memory. Whatever makes them agree has to lie outside the registers, in the files.
  for (int i = 0; i < SESSIONS; ++i)
    threads.emplace_back([&, i] { shown[i] = working_copy_path(sessions[i], checked(root / "same.pdf"), true).value(); });
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& w : shown) {
    ASSERT_TRUE(w);
    EXPECT_EQ(w->path, root / "same (Zanfo).pdf");
    created += w->created;
  }
  // Equal paths alone would not prove it: had two sessions both written the same name, the sum
  // would be 2.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(tree(root), (std::vector<std::string>{"same (Zanfo).pdf", "same.pdf"}));
  // A session that sees the copy as its own keeps acting on it without show.
  WorkingCopies later;
  EXPECT_EQ(working_copy_path(later, checked(root / "same.pdf"), true).value()->path, root / "same (Zanfo).pdf");
  // The line above made the copy known to this session, which is what lets a call without show
  // find it.
  EXPECT_TRUE(working_copy_path(later, checked(root / "same (Zanfo).pdf"), false).value());
  // Gone: the next session makes it again.
  fs::remove(root / "same (Zanfo).pdf");
  WorkingCopies after;
  auto again = working_copy_path(after, checked(root / "same.pdf"), true).value();
  EXPECT_TRUE(again->created);
  EXPECT_EQ(again->path, root / "same (Zanfo).pdf");
}

// The shared register is the user's, but it only ever names a copy beside
// the file with the file's copy name: anything else written there is ignored.
TEST(McpOutputs, ASharedEntryOutsideTheCopyNamesIsIgnored) {
  test::TempHome home;
  auto root = fs::canonical(home.path()) / "docs";
  put(root / "a.pdf", PDF);
  // Three entries, each wrong in one way: this one has the right name in another folder, the next
  // lies beside the file but belongs to b, and the last has a fitting name and place but is a
  // link.
  put(root / "elsewhere" / "a (Zanfo).pdf", "other");
  put(root / "b (Zanfo).pdf", "b's");
  put(root / "a (Zanfo 2).pdf.real", "real");
  fs::create_symlink(root / "a (Zanfo 2).pdf.real", root / "a (Zanfo 2).pdf");
  auto registry = platform::private_temp_dir().value() / "working-copies.json";
  for (const fs::path& planted : {root / "elsewhere" / "a (Zanfo).pdf", root / "b (Zanfo).pdf", root / "a (Zanfo 2).pdf"}) {
    // Written anew for each round in the register's own form, a map from the original's path to
    // its copy's path.
    put(registry, Json{{(root / "a.pdf").string(), planted.string()}}.dump());
    // A new session knows no copies, so the planted entry is the one thing that could lead it to a
    // wrong file.
    WorkingCopies session;
    auto copy = working_copy_path(session, checked(root / "a.pdf"), true).value();
    EXPECT_TRUE(copy->created) << planted;
    EXPECT_EQ(copy->path, root / "a (Zanfo).pdf") << planted;
    // Frees the name, so that the next round again has to make "a (Zanfo).pdf" itself.
    fs::remove(copy->path);
  }
  // A register that cannot be parsed counts as empty: the copy is made and the call does not fail.
  put(registry, "not json");
  WorkingCopies session;
  EXPECT_TRUE(working_copy_path(session, checked(root / "a.pdf"), true).value()->created);
}

TEST(McpOutputs, WorkingCopyNeverGoesThroughADanglingLink) {
  test::TempHome home;  // the copies' list is in the private folder
  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "in/doc.pdf", "doc");
  fs::create_directories(root / "elsewhere");
  // A test that follows links would say that this name is free, as its target does not exist, and
  // creating the file would then make evil.pdf in the other folder. A link has to count as a taken
  // name.
  fs::create_symlink(root / "elsewhere/evil.pdf", root / "in/doc (Zanfo).pdf");
  WorkingCopies copies;
  auto copy = working_copy_path(copies, checked(root / "in/doc.pdf"), true).value();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path, root / "in/doc (Zanfo 2).pdf");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// The stem loses just its last extension, a leading dot is not an extension, and a path without a
// file name gives "document". trim_trailing removes the suffix as often as it occurs and minds its
// case.
TEST(McpOutputs, SmallFileNameHelpers) {
  EXPECT_EQ(file_stem("/a/report.final.pdf"), "report.final");
  EXPECT_EQ(file_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(file_stem("/"), "document");
  EXPECT_EQ(file_stem(std::string("/a/\xff.pdf")), "\xef\xbf\xbd");
  EXPECT_EQ(trim_trailing("a.pdf.pdf", ".pdf"), "a");
  EXPECT_EQ(trim_trailing("a.PDF", ".pdf"), "a.PDF");

  test::TempDir t;
  auto root = fs::canonical(t.path());
  put(root / "Offer.pdf", PDF);
  // Number 1 stands for the plain name, which is taken, so 2 is the first free one and next
  // becomes 3. The second call gives 3 although no file (2) was made: the state itself keeps two
  // results from sharing a name.
  UniquePdfState state{root, "Offer", 1};
  EXPECT_EQ(unique_pdf_path(state), root / "Offer (2).pdf");
  EXPECT_EQ(state.next, 3u);
  EXPECT_EQ(unique_pdf_path(state), root / "Offer (3).pdf");
}

TEST(McpOutputs, DocumentsFolderIsCreatedAndAuthorized) {
  test::TempHome home;
  auto folder = ensure_documents_mcp_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(*folder, home.path() / "Documents" / "Zanfo MCP");
  auto settings = load_mcp_settings();
  ASSERT_EQ(settings.folders.size(), 1u);
  // The second call finds folder and setting in place; adding the folder once more would make the
  // list grow with each use.
  ASSERT_TRUE(ensure_documents_mcp_folder());
  EXPECT_EQ(load_mcp_settings().folders.size(), 1u);
}

// ------------------------------------------------------ adversarial table

namespace {

struct Tree {
  test::TempHome home;
  test::TempDir tmp;
  fs::path T, root;
  std::shared_ptr<McpServer> server = std::make_shared<McpServer>();
  // Runs inside the editor call, that is after the paths were checked and before the result is
  // written, which is when a test can change the files under a running call.
  std::function<void()> during_editor;

  Tree() {
    T = fs::canonical(tmp.path());
    root = T / "a";
    put(root / "in.pdf", "input");
    put(root / "doc.pdf", "doc");
    fs::create_directories(root / "sub");
    put(root / "file_as_dir", "plain");
    put(T / "abc" / "secret.pdf", "secret");
    put(T / "outside.pdf", "outside");
    fs::create_symlink(T / "abc" / "secret.pdf", root / "link_out.pdf");
    fs::create_symlink(T / "abc" / "planted.png", root / "dangling.png");
    fs::create_symlink(T / "abc" / "evil.pdf", root / "doc (Zanfo).pdf");
    fs::create_symlink(T / "abc", root / "dirlink");
    // The settings hold no folder, so the single root below is the whole authorization and each
    // refusal lists just that one.
    EXPECT_TRUE(save_mcp_settings(Settings{true, {}}));
    server->roots = {root.string()};
    server->bridge = bridge::Bridge::create();
    server->editor = [this](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
      if (during_editor) during_editor();
      bridge::EditorCallResult r;
      if (call.operation == "renderPages") {
        // The file names in the result are the keys of the outputs: page 1 names "p1", and the
        // bytes under "p1" are its image.
        r.result = Json{{"pages", {{{"page", 1}, {"file", "p1"}}, {{"page", 2}, {"file", "p2"}}}}};
        r.outputs = {{"p1", "PNG1"}, {"p2", "PNG2"}};
      } else {
        r.result = Json{{"width", 10}, {"height", 20}, {"pageCount", 1}};
        r.outputs = {{"png", "PNGDATA"}};
      }
      return r;
    };
  }
  // The tools/call result, through handle_request: never a JSON-RPC error.
  Json call(const std::string& tool, Json args) {
    RequestContext ctx;
    ctx.id = 1;
    auto a = handle_request(*server, "tools/call", Json{{"name", tool}, {"arguments", std::move(args)}}, ctx);
    EXPECT_TRUE(a.has_value()) << tool;
    return a ? Json(*a) : Json();
  }
  std::string p(const std::string& rel) const { return (T / rel).string(); }
};

}  // namespace

TEST(McpAdversarialPaths, RefusalsAreToolErrorsAndNothingEscapes) {
  Tree t;
  auto outside = [&](const std::string& given) {
    return "Access to \"" + given + "\" denied: it is outside the authorized folders (" + t.root.string() +
           "). Use a file inside them or authorize its folder in the MCP client.";
  };
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // A dangling link counts as an existing file, and a refused output_dir is reported with the
  // first page's file name. The texts with a NUL are built with explicit lengths, 19 and 7,
  // because without them the string would end at the NUL and the case would test nothing.
  std::vector<Case> cases = {
      {"pdf_info", {{"path", t.p("a/../outside.pdf")}}, outside(t.p("a/../outside.pdf"))},
      {"pdf_info", {{"path", t.p("abc/secret.pdf")}}, outside(t.p("abc/secret.pdf"))},
      {"pdf_info", {{"path", t.p("a/link_out.pdf")}}, outside(t.p("a/link_out.pdf"))},
      {"pdf_info", {{"path", t.p("a/dirlink/secret.pdf")}}, outside(t.p("a/dirlink/secret.pdf"))},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/dangling.png")}},
       "output_path \"" + t.p("a/dangling.png") +
           "\" already exists. Choose another name, or pass overwrite: true to replace it."},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/./in.pdf")}, {"overwrite", true}},
       "output_path \"" + t.p("a/./in.pdf") +
           "\" is one of the input files: the input is never overwritten. Choose a different output_path."},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/file_as_dir/x.png")}},
       "The folder of \"" + t.p("a/file_as_dir/x.png") +
           "\" does not exist. Create it first or choose another output_path."},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/missing/x.png")}},
       "The folder of \"" + t.p("a/missing/x.png") + "\" does not exist. Create it first or choose another output_path."},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("abc/x.png")}},
       outside(t.p("abc/x.png"))},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/../abc/x.png")}},
       outside(t.p("a/../abc/x.png"))},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/dirlink/x.png")}},
       outside(t.p("a/dirlink/x.png"))},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/sub")}},
       "output_path \"" + t.p("a/sub") + "\" is a folder: add a file name."},
      {"pdf_render_page", {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", "/"}}, "\"/\" has no file name."},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", "x.png"}},
       "\"x.png\" is a relative path: use an absolute path."},
      {"pdf_render_pages",
       {{"path", t.p("a/in.pdf")}, {"output_dir", t.p("abc")}},
       outside(t.p("abc") + "/in-page-1.png")},
      {"pdf_render_pages",
       {{"path", t.p("a/in.pdf")}, {"output_dir", t.p("a/dirlink")}},
       outside(t.p("a/dirlink") + "/in-page-1.png")},
      {"pdf_render_pages",
       {{"path", t.p("a/in.pdf")}, {"output_dir", t.p("a/in.pdf")}},
       "The folder \"" + t.p("a/in.pdf") + "\" does not exist. Create it first or choose another output_dir."},
      {"pdf_render_pages", {{"path", "current"}}, "\"current\" is a relative path: use an absolute path."},
      // A NUL byte would cut the path short at the system's door.
      {"pdf_info", {{"path", t.p("a/in.pdf") + std::string("\0/../../outside.pdf", 19)}},
       "\"path\" must not contain a NUL character."},
      {"pdf_render_page",
       {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/sub") + std::string("\0/x.png", 7)}},
       "\"output_path\" must not contain a NUL character."},
  };
  for (const auto& c : cases) {
    Json r = t.call(c.tool, c.args);
    // A refusal is an ordinary result marked as an error, with one text that the client can show;
    // call has already checked that it is not a protocol error.
    EXPECT_EQ(r["isError"], true) << c.args;
    ASSERT_EQ(r["content"].size(), 1u) << c.args;
    EXPECT_EQ(r["content"][0]["text"], c.text) << c.args;
  }

  // Overwrite through a dangling link replaces the link itself.
  Json ok = t.call("pdf_render_page",
                   {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/dangling.png")}, {"overwrite", true}});
  EXPECT_EQ(ok["isError"], false) << ok;
  // The result is put in place of the link and not written through it, so the name is now a plain
  // file, and planted.png does not appear in abc.
  EXPECT_FALSE(fs::is_symlink(t.root / "dangling.png"));
  EXPECT_EQ(slurp(t.root / "dangling.png"), "PNGDATA");

  // A working copy beside a planted link takes the next name.
  Json shown = t.call("pdf_info", {{"path", t.p("a/doc.pdf")}, {"show", true}});
  EXPECT_EQ(shown["isError"], false) << shown;
  // "doc (Zanfo).pdf" is a planted link, so that name is taken and the copy gets number 2.
  EXPECT_TRUE(fs::exists(t.root / "doc (Zanfo 2).pdf"));

  // A file made while the editor worked is not replaced.
  t.during_editor = [&] { put(t.root / "race.png", "theirs"); };
  // The name was free at the check and is taken when the image is ready, so the refusal comes from
  // the write and has the same text as one from the check.
  Json race = t.call("pdf_render_page", {{"path", t.p("a/in.pdf")}, {"page", 1}, {"output_path", t.p("a/race.png")}});
  t.during_editor = nullptr;
  EXPECT_EQ(race["isError"], true);
  EXPECT_EQ(race["content"][0]["text"], "output_path \"" + t.p("a/race.png") +
                                            "\" already exists. Choose another name, or pass overwrite: true to "
                                            "replace it.");
  EXPECT_EQ(slurp(t.root / "race.png"), "theirs");

  // Nothing was written outside the root, and no temporary file stayed.
  EXPECT_EQ(tree(t.T / "abc"), (std::vector<std::string>{"secret.pdf"}));
  EXPECT_EQ(slurp(t.T / "outside.pdf"), "outside");
  for (const auto& f : tree(t.root)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

namespace {

// Argument sets that put `bad` into one path or name argument of a schema,
// at any depth (arrays of paths and arrays of objects included), each with
// the name of the argument it went into.
void nul_arguments(const Json& schema, const std::function<Json(const std::string&)>& bad,
                   std::vector<std::pair<Json, std::string>>& out, const std::function<Json(Json)>& wrap) {
  static const std::set<std::string> PATHS = {"path", "output_path", "output_dir", "image_path", "images", "name"};
  if (!schema.contains("properties")) return;
  for (const auto& [key, prop] : schema["properties"].items()) {
    std::string type = prop.value("type", "");
    // Builds a full argument set from the inside out: the value goes under its key, and wrap adds
    // the levels above. For a path in an array of objects under a key "list", the outcome is
    // {"list": [{"path": bad}]}.
    auto place = [&](Json v) { return wrap(Json{{key, std::move(v)}}); };
    if (PATHS.contains(key) && type == "string") out.push_back({place(bad(key)), key});
    if (type == "array" && prop.contains("items")) {
      const Json& items = prop["items"];
      if (PATHS.contains(key) && items.value("type", "") == "string") out.push_back({place(Json::array({bad(key)})), key});
      if (items.value("type", "") == "object")
        nul_arguments(items, bad, out, [&](Json inner) { return place(Json::array({std::move(inner)})); });
      // An array may allow several shapes of object. Each option is walked on its own, so a path
      // that occurs in just one shape is tried too.
      for (const char* alt : {"oneOf", "anyOf"})
        if (items.contains(alt))
          for (const auto& option : items[alt])
            nul_arguments(option, bad, out, [&](Json inner) { return place(Json::array({std::move(inner)})); });
    }
    if (type == "object") nul_arguments(prop, bad, out, [&](Json inner) { return place(std::move(inner)); });
  }
}

}  // namespace

// The argument sets come from the schemas of the tools themselves, so a new tool, or a new
// argument with one of the listed names, is tried without a change here.
TEST(McpAdversarialPaths, ANulInAnyPathOrNameIsRefusedBeforeAnythingIsTouched) {
  Tree t;
  put(t.root / "keep", "keep");
  std::atomic<int> editor_calls{0};
  t.server->editor = [&](const bridge::EditorCall&) -> std::expected<bridge::EditorCallResult, EditorError> {
    ++editor_calls;
    return std::unexpected(EditorError{"UNAVAILABLE", "not here"});
  };
  t.server->live_current = [](const std::shared_ptr<CancelSignal>&) -> std::expected<Json, EditorError> {
    return Json{{"label", "editor-1"}, {"name", "doc.pdf"}, {"path", nullptr}};
  };
  const std::string nul(1, '\0');
  // In the folder part and in the name part; up to the NUL each names
  // something that exists.
  const std::vector<std::function<Json(const std::string&)>> placements = {
      [&](const std::string& key) -> Json {
        // Read up to the NUL, these are the file "keep" and the folder a/sub. Both exist, so a
        // check that passed the cut text to the system would find something and go on.
        return key == "name" ? "keep" + nul + "/x" : t.p("a/sub") + nul + "x/in.pdf";
      },
      [&](const std::string& key) -> Json {
        if (key == "name") return "keep" + nul + ".pdf";
        if (key == "output_dir") return t.p("a/sub") + nul;
        return t.p("a/in.pdf") + nul + ".pdf";
      },
  };
  // Taken before the first call and compared after the last, so a file made, removed or renamed by
  // one of them shows up.
  auto before = tree(t.T);
  std::size_t tried = 0;
  for (const auto& def : tools::all_tools({})) {
    for (const auto& bad : placements) {
      std::vector<std::pair<Json, std::string>> sets;
      nul_arguments(*def.inputSchema, bad, sets, [](Json j) { return j; });
      for (auto& [args, key] : sets) {
        // The other path arguments valid, so only the NUL can refuse.
        if (!args.contains("path")) args["path"] = t.p("a/in.pdf");
        Json r = t.call(def.name, args);
        EXPECT_EQ(r["isError"], true) << def.name << " " << args;
        // The text must name the argument that holds the NUL, so a refusal for some other reason
        // does not pass as this one.
        EXPECT_EQ(r["content"][0]["text"], "\"" + key + "\" must not contain a NUL character.")
            << def.name << " " << args;
        ++tried;
      }
    }
  }
  // Guards the walk itself: if it stopped finding path arguments, the loops would run empty and
  // every expectation in them would pass unseen.
  EXPECT_GT(tried, 80u);
  EXPECT_EQ(editor_calls.load(), 0);
  EXPECT_EQ(tree(t.T), before);
  EXPECT_EQ(slurp(t.root / "in.pdf"), "input");
  EXPECT_EQ(slurp(t.root / "keep"), "keep");
}

TEST(McpOutputs, UniqueNamesEndWhenTheStemHoldsANul) {
  test::TempDir dir;
  put(dir.path() / "keep.pdf", "x");
  put(dir.path() / "keep", "x");
  // Every candidate's text up to the NUL exists: the search must not spin.
  UniquePdfState state{dir.path(), std::string("keep\0x", 6), 1};
  fs::path got = unique_pdf_path(state);
  // The first candidate is returned with its NUL and without a number. Adding numbers could not
  // help, as each comes after the NUL and the system would see "keep" again. The path check, next,
  // is what refuses such a name.
  EXPECT_EQ(got.native(), (dir.path() / std::string("keep\0x.pdf", 10)).native());
  EXPECT_EQ(check_absolute_path(got.native()).error(), "\"path\" must not contain a NUL character.");
}
