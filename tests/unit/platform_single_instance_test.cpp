// The single-instance socket with real sockets in a temporary runtime folder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "platform/system.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::platform;
namespace fs = std::filesystem;

namespace {

// What the listener received, waited for with a deadline.
struct Inbox {
  // Guards `got`, which the listener's side fills while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchMessage> got;
  void push(LaunchMessage m) {
    {
      std::lock_guard l(mu);
      got.push_back(std::move(m));
    }
    cv.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = test::HANG) {
    std::unique_lock l(mu);
    // The count is tested before sleeping, so a message that came before the call is not missed.
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
};

// Sends raw bytes as another program would, and waits until the listener
// has closed the connection.
void send_raw(const fs::path& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  char buf[16];
  // Ends when the listener closes its side. On return the bytes have been dealt with, so a launch
  // sent next cannot overtake them.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace

TEST(SingleInstance, LaunchLinesRoundTripAndAnythingElseIsRefused) {
  LaunchMessage m{{"zanfo-pdf", "doc.pdf", "caf\xC3\xA9.pdf"}, "/home/u/dir with space"};
  std::string line = encode_launch(m);
  ASSERT_TRUE(line.ends_with("\n"));
  // The line feed marks the end of a message, so none may appear inside it.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(decode_launch(line.substr(0, line.size() - 1)), m);
  // Refused in turn: empty text, no JSON, no object, a missing `cwd`, `args` that is no list, an
  // argument that is no string, an unknown key, and bytes that are not UTF-8.
  for (const char* bad : {"", "garbage", "[]", "{\"args\":[\"a\"]}", "{\"args\":\"a\",\"cwd\":\"/\"}",
                          "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":\"/\",\"x\":1}",
                          "{\"args\":[\"\xFF\"],\"cwd\":\"/\"}"})
    EXPECT_FALSE(decode_launch(bad)) << bad;
}

TEST(SingleInstance, TheSocketLivesInTheRuntimeFolderElseInAFolderOfTheUsersOwn) {
  test::TempHome home;
  auto in_runtime = instance_socket_path("com.zanfo.pdf");
  ASSERT_TRUE(in_runtime) << in_runtime.error();
  EXPECT_EQ(*in_runtime, home.path() / "run" / "com.zanfo.pdf.sock");

  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // Without a runtime folder the path moves below the home folder, and TMPDIR must stay empty.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto own = instance_socket_path("com.zanfo.pdf");
  ASSERT_TRUE(own) << own.error();
  fs::path folder = home.path() / ".local/state" / platform::RUNTIME_FALLBACK_NAME;
  EXPECT_EQ(*own, folder / "com.zanfo.pdf.sock");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing in the shared folder";

  // A folder others may enter, or a link planted in its place, is refused.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The mode is now 0711: others cannot list the folder but could still reach a name in it.
  EXPECT_FALSE(instance_socket_path("com.zanfo.pdf"));
  fs::remove(folder);
  fs::create_directory_symlink(tmp.path(), folder);
  auto linked = instance_socket_path("com.zanfo.pdf");
  ASSERT_FALSE(linked);
  // The message is in Italian; this word shows that the refusal is about the link and not about
  // the mode.
  EXPECT_NE(linked.error().find("collegamento"), std::string::npos) << linked.error();
}

TEST(SingleInstance, ALaterLaunchIsHandedOverAndGarbageIsIgnored) {
  test::TempHome home;
  auto path = *instance_socket_path("com.zanfo.pdf");
  // The path is free, so this claim becomes the primary one. It holds the socket, but launches
  // reach a callback only once serve() is called.
  auto first = SingleInstance::claim(path, {{"zanfo-pdf"}, "/"});
  ASSERT_EQ(first.role, SingleInstance::Role::Primary) << first.reason;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Inbox inbox;
  first.instance->serve([&](LaunchMessage m) { inbox.push(std::move(m)); });

  send_raw(path, "not json\n");
  // 2u << 20 is 2097152 bytes, sent without a single line feed.
  send_raw(path, std::string(2u << 20, 'x'));  // over the line limit
  send_raw(path, "{\"args\":[\"zanfo-pdf\"]");  // no line feed before the end
  LaunchMessage later{{"zanfo-pdf", "doc.pdf"}, "/home/u/elsewhere"};
  auto second = SingleInstance::claim(path, later);
  EXPECT_EQ(second.role, SingleInstance::Role::Handed) << second.reason;
  ASSERT_TRUE(inbox.wait_for(1));
  // Comparing the whole list also shows that none of the three bad inputs was delivered.
  EXPECT_EQ(inbox.got, std::vector<LaunchMessage>{later});

  first.instance->release();
  EXPECT_FALSE(fs::exists(path));
}

// The running program says it took a launch only once its answer is sent: a
// launch whose answer is dropped (a loop that never runs it) is unanswered,
// and one answered later is handed over.
TEST(SingleInstance, ALaunchIsHandedOnlyWhenTheProgramAnswersIt) {
  test::TempHome home;
  auto path = *instance_socket_path("com.zanfo.pdf");
  auto first = SingleInstance::claim(path, {{"zanfo-pdf"}, "/"});
  ASSERT_EQ(first.role, SingleInstance::Role::Primary) << first.reason;
  Inbox inbox;
  std::atomic<int> seen{0};
  // This form of the callback receives the answer as an object: calling it confirms the launch,
  // and destroying it uncalled leaves the launch unanswered.
  first.instance->serve([&](LaunchMessage m, SingleInstance::Ack ack) {
    // The first is dropped unanswered; the second answered from elsewhere.
    if (seen++ == 0) return inbox.push(std::move(m));
    // Moved into the thread, the answer outlives the callback. The claim has to wait the 200 ms
    // for it and must not take the callback's return as a yes.
    std::thread([ack = std::move(ack)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ack();
    }).detach();
    inbox.push(std::move(m));
  });
  LaunchMessage dropped{{"zanfo-pdf", "a.pdf"}, "/"}, answered{{"zanfo-pdf", "b.pdf"}, "/"};
  // claim() returns only when the outcome is known, so the two launches reach the callback in this
  // order and `seen` picks the intended branch for each.
  EXPECT_EQ(SingleInstance::claim(path, dropped).role, SingleInstance::Role::Unanswered);
  EXPECT_EQ(SingleInstance::claim(path, answered).role, SingleInstance::Role::Handed);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got, (std::vector<LaunchMessage>{dropped, answered}));
  first.instance->release();
}

// A client that sends a byte a second, each in time for a per-read limit,
// never sends its line in time: it is cut off, and launches go past it.
TEST(SingleInstance, ASlowClientHoldsNoLaterLaunch) {
  test::TempHome home;
  auto path = *instance_socket_path("com.zanfo.pdf");
  auto first = SingleInstance::claim(path, {{"zanfo-pdf"}, "/"});
  ASSERT_EQ(first.role, SingleInstance::Role::Primary) << first.reason;
  Inbox inbox;
  first.instance->serve([&](LaunchMessage m) { inbox.push(std::move(m)); });

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // More than forty bytes, so at one byte a second the whole line would take over forty seconds.
  std::string line = encode_launch({{"zanfo-pdf", "slow.pdf"}, "/"});
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> sending{true};
  std::thread slow([&] {
    for (char c : line) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error. Otherwise SIGPIPE would
      // end the test process at the very moment the cut-off happens.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    sending = false;
  });
  // Lets the slow client get its first byte out, so the launch below arrives while that client is
  // being served.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  LaunchMessage later{{"zanfo-pdf", "doc.pdf"}, "/home/u"};
  EXPECT_EQ(SingleInstance::claim(path, later).role, SingleInstance::Role::Handed);
  ASSERT_TRUE(inbox.wait_for(1));
  // Without this the test could pass merely because the slow client had already been cut off.
  EXPECT_TRUE(sending.load()) << "the launch came while the slow client was still sending";
  EXPECT_EQ(inbox.got, std::vector<LaunchMessage>{later});
  // The thread ends once a send fails or the line is complete; the check on `sent` below tells
  // which. The descriptor may be closed only after that.
  slow.join();
  ::close(fd);
  EXPECT_LT(sent.load(), line.size()) << "cut off before its line was whole";
  EXPECT_EQ(inbox.got.size(), 1u);
  first.instance->release();
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAnythingElseIsLeftAlone) {
  test::TempHome home;
  auto path = *instance_socket_path("com.zanfo.pdf");
  {
    // A socket file whose program has ended.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind() creates the file and closing the descriptor does not remove it, which leaves a socket
    // that nobody listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto claim = SingleInstance::claim(path, {{"zanfo-pdf"}, "/"});
  EXPECT_EQ(claim.role, SingleInstance::Role::Primary) << claim.reason;
  claim.instance->release();

  std::ofstream(path) << "mine";
  auto alone = SingleInstance::claim(path, {{"zanfo-pdf"}, "/"});
  // A regular file is not proof of an ended program, so it is not removed. The claim gives up the
  // socket and reports why.
  EXPECT_EQ(alone.role, SingleInstance::Role::Alone);
  EXPECT_NE(alone.reason.find("non è un socket"), std::string::npos) << alone.reason;
  std::ifstream in(path);
  std::string text;
  in >> text;
  // The content is compared because a file replaced by a new one would still exist.
  EXPECT_EQ(text, "mine");
}

TEST(SingleInstance, AConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempHome home;
  auto path = *instance_socket_path("com.zanfo.pdf");
  auto claim = SingleInstance::claim(path, {{"zanfo-pdf"}, "/"});
  ASSERT_EQ(claim.role, SingleInstance::Role::Primary);
  Inbox inbox;
  claim.instance->serve([&](LaunchMessage m) { inbox.push(std::move(m)); });
  // Opened up so that the other user reaches the listener itself.
  fs::permissions(home.path(), fs::perms::all);
  // With the folders and the socket open to everyone, file permissions no longer stop the other
  // user, and only the listener's own check can refuse.
  fs::permissions(path.parent_path(), fs::perms::all);
  ::chmod(path.c_str(), 0666);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: after setuid() the process no longer has the right to change it. The
    // exit codes 2, 3 and 4 tell a failed setup, a failed connect and an unwanted answer apart.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    std::string line = encode_launch({{"zanfo-pdf", "/tmp/theirs.pdf"}, "/"});
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[8];
    // Either an end of file or an error counts as refused; only bytes read back mean that the
    // listener answered.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 4 : 0);  // refused: closed without an answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  LaunchMessage mine{{"zanfo-pdf", "/tmp/mine.pdf"}, "/"};
  // The child has ended by now. The listener must still serve its own user after the refusal, and
  // the list holding only `mine` shows that the other launch was not delivered.
  EXPECT_EQ(SingleInstance::claim(path, mine).role, SingleInstance::Role::Handed);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got, std::vector<LaunchMessage>{mine});
  claim.instance->release();
}
