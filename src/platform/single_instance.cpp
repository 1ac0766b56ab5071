/*
 * Lets one process per socket path act as the listener and later launches pass their arguments to
 * it. A launch encodes its message as one JSON line; claim either sends it to a listener found at
 * the path and waits for "ok", or binds the path and returns an instance. serve then starts a
 * thread that polls the listening socket, a wake pipe and the open connections, decodes each
 * complete line and gives it to the callback with a function that sends the answer. The instance
 * and that thread share ownership of the descriptors, so either may go first. release sets the
 * stop flag, removes the socket file and wakes the thread.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/runtime.h"
#include "platform/system.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::platform {

namespace fs = std::filesystem;

namespace {

// Counted without the line feed. The serving thread reads at most 4096 bytes at a time, so a line
// of this size takes at least 256 reads.
constexpr std::size_t MAX_LINE = 1 << 20;
// The whole line of a launch is due within this time of its connection.
constexpr int READ_TIMEOUT_MS = 2000;
constexpr std::size_t MAX_CONNECTIONS = 64;
// Bounds each single send or recv of the later launch, not the whole exchange.
constexpr int ACK_TIMEOUT_MS = 10000;

void log_instance(std::string_view what) { util::logf("[zanfo-desktop] istanza unica: {}", what); }

std::string errno_text(int e) { return std::strerror(e); }

// Sole owner of a descriptor, closed on destruction; -1 means none. Moving leaves -1 behind, so a
// descriptor has one owner to close it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Leaves room for the NUL that memset has put after the path: with Linux's 108 bytes of
  // sun_path, 107 is the longest path accepted.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

void set_timeout(int fd, int which, int ms) {
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went and sends the rest.
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would by default end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line (without its line feed); none on a timeout, an end before the
// line feed, or a line over the limit.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    // Without a line feed nl is npos and the whole chunk is taken; with one, whatever follows it
    // is discarded.
    line.append(chunk.substr(0, nl));
    if (line.size() > limit) return std::nullopt;
    if (nl != std::string_view::npos) return line;
  }
}

// Connects to the socket; none when nobody listens there.
Fd connect_to(const fs::path& path, int& error) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) {
    error = ENAMETOOLONG;
    return Fd();
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = errno;
    return Fd();
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    return Fd();
  }
  return fd;
}

}  // namespace

std::string encode_launch(const LaunchMessage& m) {
  Json j = {{"args", m.args}, {"cwd", m.cwd}};
  // The reader stops at the first raw line feed, so the JSON must hold none of its own; inside
  // strings JSON writes them escaped.
  return util::dump_json(j) + "\n";
}

std::optional<LaunchMessage> decode_launch(std::string_view line) {
  if (!util::is_valid_utf8(line)) return std::nullopt;
  // With exceptions off, a failed parse gives a value that is not an object, which the next test
  // refuses. That test also wants exactly two members, so a message with a third key beside args
  // and cwd is refused, while an empty args list passes.
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || j.size() != 2) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  LaunchMessage m;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}

std::expected<fs::path, std::string> instance_socket_path(const std::string& app_id) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / (app_id + ".sock");
  sockaddr_un addr;
  // Filled only to test the length, so that a path too long for a socket is reported here, before
  // claim.
  if (!fill_address(path, addr)) return std::unexpected(fmt::format("{}: percorso troppo lungo", path.string()));
  return path;
}

// ---------------------------------------------------------------- listener

struct SingleInstance::Shared {
  Fd listen_fd;
  Fd wake_read, wake_write;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Identity of the socket file as bound, by which release tells it from a later one at the same
  // path.
  dev_t dev = 0;
  ino_t ino = 0;
};

SingleInstance::SingleInstance(fs::path path, int fd) : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
  shared_->listen_fd = Fd(fd);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) == 0) {
    shared_->wake_read = Fd(pipefd[0]);
    shared_->wake_write = Fd(pipefd[1]);
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    shared_->dev = st.st_dev;
    shared_->ino = st.st_ino;
  }
}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Claim SingleInstance::claim(const fs::path& path, const LaunchMessage& launch) {
  // A few rounds: another first launch may bind between our look and our bind.
  for (int round = 0; round < 5; ++round) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path counts as not a socket and is
    // left alone.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode))
        return {Role::Alone, nullptr, fmt::format("{} non è un socket: lasciato com'è", path.string())};
      int error = 0;
      Fd fd = connect_to(path, error);
      if (fd) {
        // Checked before anything is sent, so the arguments and working folder do not reach a
        // listener run by another user.
        auto uid = peer_uid(fd.get());
        if (!uid || *uid != ::geteuid())
          return {Role::Alone, nullptr, fmt::format("{} è di un altro utente", path.string())};
        set_timeout(fd.get(), SO_SNDTIMEO, ACK_TIMEOUT_MS);
        set_timeout(fd.get(), SO_RCVTIMEO, ACK_TIMEOUT_MS);
        if (!write_all(fd.get(), encode_launch(launch)))
          return {Role::Alone, nullptr, fmt::format("invio a {}: {}", path.string(), errno_text(errno))};
        // The answer tells that the running program took the launch; one that
        // is stopped or hung may still take it once it goes on.
        auto answer = read_line(fd.get(), 16);
        // Covers a timeout, a connection closed without an answer and any other text. The line has
        // been sent in full by now, hence a role apart from Alone.
        if (!answer || *answer != "ok") return {Role::Unanswered, nullptr, {}};
        return {Role::Handed, nullptr, {}};
      }
      // ECONNREFUSED means a file without a listener, ENOENT a file gone since lstat. Any other
      // error, such as EACCES, says nothing about a leftover, so the file stays.
      if (error != ECONNREFUSED && error != ENOENT)
        return {Role::Alone, nullptr, fmt::format("{}: {}", path.string(), errno_text(error))};
      // Nobody listens: a socket left by a program that ended.
      struct stat again {};
      // A different inode means that another launch has put its own socket there since the first
      // look; it is kept, and the next round tries to connect to it.
      if (::lstat(path.c_str(), &again) == 0 && S_ISSOCK(again.st_mode) && again.st_ino == st.st_ino)
        ::unlink(path.c_str());
      continue;
    }

    sockaddr_un addr;
    if (!fill_address(path, addr)) return {Role::Alone, nullptr, fmt::format("{}: percorso troppo lungo", path.string())};
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {Role::Alone, nullptr, fmt::format("socket: {}", errno_text(errno))};
    // Created 0600 from the start: nobody else can connect in between.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bind_error = errno;
    ::umask(old);
    if (bound != 0) {
      // The path was taken after lstat found it free; the next round meets that socket as a
      // client.
      if (bind_error == EADDRINUSE) continue;
      return {Role::Alone, nullptr, fmt::format("{}: {}", path.string(), errno_text(bind_error))};
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) {
      // Saved first, since unlink may change errno.
      int e = errno;
      ::unlink(path.c_str());
      return {Role::Alone, nullptr, fmt::format("{}: {}", path.string(), errno_text(e))};
    }
    // The constructor is private, so make_shared could not reach it. release() passes the
    // descriptor on, or fd would close it on return.
    return {Role::Primary, std::shared_ptr<SingleInstance>(new SingleInstance(path, fd.release())), {}};
  }
  return {Role::Alone, nullptr, fmt::format("{}: occupato", path.string())};
}

void SingleInstance::serve(std::function<void(LaunchMessage)> on_launch) {
  serve([on_launch = std::move(on_launch)](LaunchMessage m, const Ack& ack) {
    // The answer goes out only after on_launch returns, on the serving thread. A callback that
    // takes longer than ACK_TIMEOUT_MS leaves the later launch with Unanswered, and holds up the
    // other connections meanwhile.
    on_launch(std::move(m));
    ack();
  });
}

void SingleInstance::serve(std::function<void(LaunchMessage, Ack)> on_launch) {
  // The thread captures this copy and not the instance, which may be destroyed while the thread
  // still runs.
  auto shared = shared_;
  spawn_detached([shared, on_launch = std::move(on_launch)] {
    using Clock = std::chrono::steady_clock;
    // Connections being read, each with the time its whole line is due by:
    // a slow one holds only itself.
    struct Conn {
      Fd fd;
      std::string line;
      Clock::time_point due;
    };
    std::vector<Conn> conns;
    for (;;) {
      auto now = Clock::now();
      // Slot 0 is the listener, slot 1 the wake pipe, and conns[i] sits at i + 2. The list is
      // rebuilt each round because conns changes.
      std::vector<pollfd> fds = {{shared->listen_fd.get(), POLLIN, 0}, {shared->wake_read.get(), POLLIN, 0}};
      int timeout = -1;
      for (auto& c : conns) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        // The cast rounds down, so 1 is added: with 0.4 ms left, a timeout of 0 would have the
        // loop spin until the due time, while 1 sleeps past it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count() + 1;
        // The nearest due time wins: 1500 and 300 ms left give 300. With no connection it stays
        // -1, an endless wait.
        timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                              : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
      }
      // poll skips an entry with a negative descriptor, so without a pipe the slot stays and the
      // connections still start at 2.
      if (!shared->wake_read) fds[1].fd = -1;
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (shared->stopping) return;
      if (n < 0 && errno != EINTR) return;
      // Taken again because poll may have slept up to the nearest due time, which the expiry test
      // below compares with.
      now = Clock::now();
      // Lines that came, ends and expiries, before anything new is taken.
      std::vector<Conn> kept;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool done = false;
        if (n > 0 && fds[i + 2].revents) {
          char buf[4096];
          // One read per connection and round, so a long line comes in over several rounds and the
          // others get their turn in between.
          ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Nothing after all.
          } else if (got <= 0) {
            log_instance("messaggio non valido ignorato");
            done = true;
          } else {
            std::string_view chunk(buf, static_cast<std::size_t>(got));
            auto nl = chunk.find('\n');
            c.line.append(chunk.substr(0, nl));
            if (c.line.size() > MAX_LINE) {
              log_instance("messaggio non valido ignorato");
              done = true;
            } else if (nl != std::string_view::npos) {
              done = true;
              if (auto launch = decode_launch(c.line)) {
                // The connection stays open until the answer is sent or dropped.
                auto conn = std::make_shared<Fd>(std::move(c.fd));
                on_launch(std::move(*launch), [conn] {
                  // After the first call the descriptor is gone, so a repeated call sends nothing.
                  if (*conn) (void)::send(conn->get(), "ok\n", 3, MSG_DONTWAIT | MSG_NOSIGNAL);
                  conn->reset();
                });
              } else {
                log_instance("messaggio non valido ignorato");
              }
            }
          }
        }
        // The due time is fixed when the connection is accepted, so sending a few bytes now and
        // then does not extend it.
        if (!done && now >= c.due) {
          log_instance("messaggio incompleto entro il tempo: connessione chiusa");
          done = true;
        }
        if (!done) kept.push_back(std::move(c));
      }
      // Connections not moved to kept are destroyed here, which closes them.
      conns = std::move(kept);
      if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
      // Also skips accepting after a timeout or an interrupted poll, where n is 0 or -1. One
      // connection is accepted per round; others wait in the listen queue and make the next poll
      // return at once.
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(shared->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) continue;
      auto uid = peer_uid(conn.get());
      if (!uid || *uid != ::geteuid()) {
        log_instance(fmt::format("connessione di un altro utente rifiutata (uid {})",
                                 uid ? std::to_string(*uid) : std::string("?")));
        continue;
      }
      if (conns.size() >= MAX_CONNECTIONS) {
        log_instance("troppe connessioni aperte: connessione rifiutata");
        continue;
      }
      conns.push_back({std::move(conn), {}, now + std::chrono::milliseconds(READ_TIMEOUT_MS)});
    }
  });
}

void SingleInstance::release() {
  // exchange lets only the first call through, so the destructor may follow an explicit release.
  // The flag is set before the byte is written, so the woken thread finds it set.
  if (!shared_ || shared_->stopping.exchange(true)) return;
  struct stat st {};
  // Device and inode must both match, or the socket of a program that has since taken the path
  // would be removed.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == shared_->dev &&
      st.st_ino == shared_->ino)
    ::unlink(path_.c_str());
  if (shared_->wake_write) (void)!::write(shared_->wake_write.get(), "x", 1);
}

}  // namespace zanfo::platform
