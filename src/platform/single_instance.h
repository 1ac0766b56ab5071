#pragma once
// One running desktop program per user: a Unix socket in the user's runtime
// folder. A later launch connects, sends its arguments and its working folder
// as one JSON line, waits for the running program's "ok" and ends; the
// running program hands each launch to its callback, which says "ok" once
// the launch is taken.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::platform {

struct LaunchMessage {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  bool operator==(const LaunchMessage&) const = default;
};

// {"args":[...],"cwd":"..."} and a line feed.
std::string encode_launch(const LaunchMessage& m);
// The message of one line (without its line feed); none for anything else.
std::optional<LaunchMessage> decode_launch(std::string_view line);

// The socket of the application, in the session's folder (runtime_dir):
// $XDG_RUNTIME_DIR when it is fit, else a folder of the user's own.
std::expected<std::filesystem::path, std::string> instance_socket_path(const std::string& app_id);

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process listens
    Handed,      // the launch went to the running program
    Unanswered,  // a program listens but did not take the launch in time
    Alone,       // no single instance this time (reason says why)
  };
  struct Claim {
    Role role = Role::Alone;
    std::shared_ptr<SingleInstance> instance;  // Primary
    std::string reason;                        // Alone
  };

  // Hands `launch` to the program listening on `path`, or listens there. A
  // socket file nobody listens on is replaced; anything else at the path is
  // left alone.
  static Claim claim(const std::filesystem::path& path, const LaunchMessage& launch);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts launches on a thread of its own and calls on_launch there for
  // each valid one, with the answer that tells the later launch it was
  // taken (any thread, once; dropped unsent, the later launch hears nothing).
  // Connections are read side by side, each sending its whole line within
  // 2 s of its start, so a slow one delays no other. Connections of other
  // users are refused; lines that are not a launch, or that do not come in
  // time, are ignored; all of these are logged.
  using Ack = std::function<void()>;
  void serve(std::function<void(LaunchMessage, Ack)> on_launch);
  // The same, answered as soon as the launch is read.
  void serve(std::function<void(LaunchMessage)> on_launch);
  // Stops listening and removes the socket file (when it is still ours).
  void release();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Shared;
  SingleInstance(std::filesystem::path path, int fd);
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zanfo::platform
