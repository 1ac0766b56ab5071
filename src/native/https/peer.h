#pragma once
// Who is at the other end of a loopback TCP connection of the editor proxy:
// the kernel names the socket's owner and inode (sock_diag, else
// /proc/net/tcp), and the process holding a descriptor of that inode is the
// peer. Both look at the network namespace of this process, the proxy's own.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zanfo::native::https {

// The loopback TCP socket whose local end is (ip, port) and whose other end
// is (peer_ip, peer_port).
struct SocketEntry {
  uid_t uid = 0;
  unsigned long inode = 0;
};
std::optional<SocketEntry> loopback_socket(const std::string& ip, std::uint16_t port, const std::string& peer_ip,
                                           std::uint16_t peer_port);

// The uid owning that socket; -1 when not found.
long loopback_socket_uid(const std::string& ip, std::uint16_t port, const std::string& peer_ip, std::uint16_t peer_port);

// A file as the kernel knows it: device and inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file at the path, links followed; none when it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

struct PeerProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  uid_t uid = 0;
  std::string name;  // the file name of its executable
  std::optional<FileIdentity> exe;  // the executable it runs
};

// Which of `pids` holds the socket; nullopt for none.
std::optional<PeerProcess> process_holding(const SocketEntry& socket, const std::vector<pid_t>& pids);

// This process and its children: the only processes ever accepted, so the
// only ones that need to be looked at.
std::vector<pid_t> own_processes();

// The process holding the client end (ip, port) of a connection to
// (local_ip, local_port), among own_processes().
std::optional<PeerProcess> loopback_peer(const std::string& ip, std::uint16_t port, const std::string& local_ip,
                                         std::uint16_t local_port);

// A child of this program that runs WebKit's own network-process executable
// (`network`, found once at start): the network process of the editor
// windows' web context, also after WebKit has restarted it. A name proves
// nothing: any child may run a program of that name.
bool is_own_network_process(const PeerProcess& p, const std::optional<FileIdentity>& network);

}  // namespace zanfo::native::https
