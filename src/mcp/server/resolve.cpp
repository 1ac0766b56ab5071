#include "mcp/server/resolve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>

#include "util/paths.h"

namespace zanfo::mcp::server {

namespace {

constexpr int MAX_LINKS = 40;

std::expected<std::string, int> read_link(int fd, std::size_t size_hint) {
  // An O_PATH descriptor of a link reads the link itself with an empty name.
  std::string out(size_hint > 0 ? size_hint + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", out.data(), out.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The components to walk, "/" left out; a text that ends in "/" or "/." asks
// for a folder, which a final "." checks.
std::vector<std::string> walk_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto c : util::path_components(path))
    if (c != "/") out.emplace_back(c);
  if (!out.empty() && (path.ends_with('/') || path.ends_with("/."))) out.emplace_back(".");
  return out;
}

// The common case in two opens: no link, "." or ".." on the way, so the
// kernel's walk refusing links is the walk below. None on anything else
// (the walk below then gives the answer, or the error).
std::optional<Resolved> resolve_plain(const std::vector<std::string>& parts, bool want_object = true) {
  if (parts.empty()) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return std::nullopt;
    if (i + 1 < parts.size()) {
      parent += '/';
      parent += parts[i];
    }
  }
  if (parent.empty()) parent.push_back('/');
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  auto folder =
      std::make_shared<util::Fd>(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how)));
  if (!*folder) return std::nullopt;
  Resolved out;
  util::Fd fd;
  if (!want_object) {
    // One look at the entry: the file is opened by name in the folder next.
    if (::fstatat(folder->get(), parts.back().c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(out.st.st_mode))
      return std::nullopt;
  } else {
    fd.reset(::openat(folder->get(), parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    if (::fstat(fd.get(), &out.st) != 0 || S_ISLNK(out.st.st_mode)) return std::nullopt;
  }
  out.path = fs::path(parent.size() > 1 ? parent + "/" + parts.back() : "/" + parts.back());
  out.name = parts.back();
  out.folder = std::move(folder);
  out.plain = true;
  if (fd) out.object = std::make_shared<util::Fd>(std::move(fd));
  return out;
}

}  // namespace

std::expected<Resolved, int> resolve_path(std::string_view absolute, Links links_rule) {
  if (absolute.empty() || absolute.front() != '/') return std::unexpected(EINVAL);
  if (util::holds_nul(absolute)) return std::unexpected(EINVAL);
  auto parts = walk_components(absolute);
  if (auto plain = resolve_plain(parts)) return std::move(*plain);

  struct Step {
    std::shared_ptr<util::Fd> fd;
    struct stat st;
    std::string name;
  };
  auto root = std::make_shared<util::Fd>(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*root) return std::unexpected(errno);
  struct stat root_st;
  if (::fstat(root->get(), &root_st) != 0) return std::unexpected(errno);

  // The walk so far: "/" first, then one step per component.
  std::vector<Step> walk{{root, root_st, ""}};
  std::deque<std::string> todo(parts.begin(), parts.end());
  int links = 0;

  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    const Step& here = walk.back();
    if (!S_ISDIR(here.st.st_mode)) return std::unexpected(ENOTDIR);
    if (c == ".") continue;
    if (c == "..") {
      // Back to the folder the walk came from, never the one on the disk now.
      if (walk.size() > 1) walk.pop_back();
      continue;
    }
    util::Fd fd(::openat(here.fd->get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      if (links_rule == Links::Refuse || ++links > MAX_LINKS) return std::unexpected(ELOOP);
      auto target = read_link(fd.get(), static_cast<std::size_t>(st.st_size));
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return std::unexpected(ENOENT);
      auto more = walk_components(*target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (target->front() == '/') walk.resize(1);
      continue;
    }
    walk.push_back({std::make_shared<util::Fd>(std::move(fd)), st, std::move(c)});
  }

  Resolved out;
  std::string text;
  for (std::size_t i = 1; i < walk.size(); ++i) {
    text += '/';
    text += walk[i].name;
  }
  out.path = text.empty() ? fs::path("/") : fs::path(text);
  out.object = walk.back().fd;
  out.st = walk.back().st;
  out.name = walk.back().name;
  out.folder = walk.size() > 1 ? walk[walk.size() - 2].fd : walk.back().fd;
  return out;
}

std::expected<Resolved, int> resolve_path_to_open(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/' || util::holds_nul(absolute)) return std::unexpected(EINVAL);
  if (auto plain = resolve_plain(walk_components(absolute), false)) return std::move(*plain);
  return resolve_path(absolute);
}

std::expected<util::Fd, int> open_resolved_file(const Resolved& r) {
  if (!S_ISREG(r.st.st_mode)) return std::unexpected(EINVAL);
  // Opening a device or a pipe could block or act: only a regular file, by
  // name in the folder that was walked, and only the one that was found.
  util::Fd fd(::openat(r.folder->get(), r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ELOOP ? ESTALE : errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!same_file(st, r.st) || !S_ISREG(st.st_mode)) return std::unexpected(ESTALE);
  // O_NONBLOCK stays: it changes nothing for the reads and writes of a
  // regular file.
  return fd;
}

}  // namespace zanfo::mcp::server
