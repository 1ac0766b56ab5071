/*
 * Finds out which process is at the other end of a loopback connection. loopback_peer goes from
 * the address pair to the socket's owner and inode, from the inode to the process with a
 * descriptor on it, and from there to its parent and executable. The socket is looked up by a
 * netlink query, or in /proc/net/tcp when the query itself fails. is_own_network_process then
 * judges the result by the executable's identity.
 */
#include "native/https/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <sstream>
#include <string_view>

#include "util/fd.h"
#include "util/files.h"

namespace zanfo::native::https {

namespace {

// Only dotted IPv4 text converts; anything else gives nullopt, and loopback_socket then finds
// nothing.
std::optional<in_addr> ipv4(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::string read_small(const std::string& path) { return util::read_file(path).value_or(std::string()); }

// One exact look-up by the kernel's socket diagnostics.
std::optional<std::optional<SocketEntry>> diag_lookup(in_addr src, std::uint16_t sport, in_addr dst,
                                                      std::uint16_t dport) {
  // The two optionals mean different things. An empty outer one says the query failed and /proc
  // should be tried; an empty inner one is the kernel's own answer that no such socket exists, and
  // ends the search.
  util::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // Ports have to be put in network byte order here; the addresses already are, as inet_pton wrote
  // them.
  msg.req.id.idiag_sport = htons(sport);
  msg.req.id.idiag_dport = htons(dport);
  msg.req.id.idiag_src[0] = src.s_addr;
  msg.req.id.idiag_dst[0] = dst.s_addr;
  // No socket cookie is known, and this value tells the kernel not to compare one; the addresses
  // and ports alone pick the socket.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  // Waits at most one second, after which recv fails and the caller falls back to /proc.
  timeval tv{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int n = static_cast<int>(::recv(fd.get(), buf, sizeof buf, 0));
  if (n <= 0) return std::nullopt;
  // NLMSG_NEXT lowers n by each message's length, so n has to be a signed variable and not the
  // constant buffer size.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // No such socket: an answer; anything else: ask /proc instead.
      if (err->error == -ENOENT) return std::optional<SocketEntry>();
      return std::nullopt;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return std::optional<SocketEntry>(SocketEntry{static_cast<uid_t>(m->idiag_uid), m->idiag_inode});
    }
  }
  return std::nullopt;
}

// "0100007F:1F90": the kernel prints the address as the raw 32-bit word.
std::string proc_address(in_addr a, std::uint16_t port) { return fmt::format("{:08X}:{:04X}", a.s_addr, port); }

std::optional<SocketEntry> proc_lookup(in_addr src, std::uint16_t sport, in_addr dst, std::uint16_t dport) {
  std::string local = proc_address(src, sport), remote = proc_address(dst, dport);
  std::istringstream in(read_small("/proc/net/tcp"));
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, l, r, st, queues, timer, retr;
    long uid = -1, timeout = 0;
    unsigned long inode = 0;
    // The two queues form one word, as do the timer and its time, so the inode is the tenth word.
    // A line with fewer is skipped.
    if (!(fields >> sl >> l >> r >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (l == local && r == remote && uid >= 0) return SocketEntry{static_cast<uid_t>(uid), inode};
  }
  return std::nullopt;
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long pid; in >> pid;)
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// The parent in /proc/PID/stat, after the command name (which may hold
// blanks and parentheses).
std::optional<pid_t> parent_of(const std::string& stat) {
  // The last parenthesis ends the name. In "12 (a) b) S 7" the rest is " S 7", which gives state S
  // and parent 7; searching for the first one would take "b)" for the state.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

bool holds_socket(pid_t pid, unsigned long inode) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return false;
  std::string want = fmt::format("socket:[{}]", inode);
  bool found = false;
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    // readlinkat adds no terminating zero, so the view is built from n. The wanted text has at
    // most 29 characters (8, up to 20 digits, 1), so a link cut at 64 cannot match by mistake.
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<PeerProcess> describe(pid_t pid, uid_t uid) {
  auto parent = parent_of(read_small(fmt::format("/proc/{}/stat", pid)));
  if (!parent) return std::nullopt;
  char exe[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), exe, sizeof exe);
  if (n <= 0) return std::nullopt;
  std::string_view path(exe, static_cast<std::size_t>(n));
  // A program replaced on disk while it runs still is the one it was.
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  auto slash = path.rfind('/');
  // The link leads to the file the process runs, even when its name is gone.
  return PeerProcess{pid, *parent, uid, std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)),
                     file_identity(fmt::format("/proc/{}/exe", pid))};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<SocketEntry> loopback_socket(const std::string& ip, std::uint16_t port, const std::string& peer_ip,
                                           std::uint16_t peer_port) {
  auto src = ipv4(ip), dst = ipv4(peer_ip);
  if (!src || !dst) return std::nullopt;
  if (auto found = diag_lookup(*src, port, *dst, peer_port)) return *found;
  return proc_lookup(*src, port, *dst, peer_port);
}

long loopback_socket_uid(const std::string& ip, std::uint16_t port, const std::string& peer_ip,
                         std::uint16_t peer_port) {
  auto entry = loopback_socket(ip, port, peer_ip, peer_port);
  return entry ? static_cast<long>(entry->uid) : -1;
}

std::optional<PeerProcess> process_holding(const SocketEntry& socket, const std::vector<pid_t>& pids) {
  // Inode 0: a socket no process holds any more.
  if (socket.inode == 0) return std::nullopt;
  // The first holder in the list's order wins. own_processes puts this process first, so a
  // descriptor shared with a child counts as this process's own.
  for (pid_t pid : pids)
    if (holds_socket(pid, socket.inode)) return describe(pid, socket.uid);
  return std::nullopt;
}

std::vector<pid_t> own_processes() {
  pid_t self = ::getpid();
  std::vector<pid_t> out{self};
  // Each thread lists the children it started; else every process's parent.
  bool listed = false;
  // The children files exist only on kernels built with them. The flag tells "no children" from
  // "no such file", and only the latter leads to the slower walk through /proc.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      auto list = util::read_file(fmt::format("/proc/self/task/{}/children", e->d_name));
      if (!list) continue;
      listed = true;
      for (pid_t p : pids_in(*list)) out.push_back(p);
    }
    ::closedir(tasks);
  }
  if (listed) return out;
  if (DIR* procs = ::opendir("/proc")) {
    while (dirent* e = ::readdir(procs)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      // A process that ended meanwhile has no stat to read; the empty optional then compares
      // unequal to self.
      if (parent_of(read_small(fmt::format("/proc/{}/stat", e->d_name))) == self)
        out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(procs);
  }
  return out;
}

std::optional<PeerProcess> loopback_peer(const std::string& ip, std::uint16_t port, const std::string& local_ip,
                                         std::uint16_t local_port) {
  auto entry = loopback_socket(ip, port, local_ip, local_port);
  // Another user's socket is turned down before any descriptor folder is searched.
  if (!entry || entry->uid != ::getuid()) return std::nullopt;
  auto p = process_holding(*entry, own_processes());
  // A listed pid may have ended and been reused since, so the parent that describe has just read
  // must still be this process.
  if (!p || (p->pid != ::getpid() && p->parent != ::getpid())) return std::nullopt;
  return p;
}

bool is_own_network_process(const PeerProcess& p, const std::optional<FileIdentity>& network) {
  // An unknown identity on either side answers no, so without a known network executable no peer
  // matches.
  return network && p.exe && *p.exe == *network && p.parent == ::getpid() && p.pid != ::getpid();
}

}  // namespace zanfo::native::https
