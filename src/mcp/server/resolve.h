#pragma once
// Path resolution through descriptors: every component is opened relative to
// the folder before it, without following links; links are read and resolved
// here, and ".." goes back to the folder the walk came from. What the walk
// names is therefore what it opened, whatever changes on the disk meanwhile,
// and paths longer than PATH_MAX resolve too.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"

namespace zanfo::mcp::server {

namespace fs = std::filesystem;

struct Resolved {
  fs::path path;                       // canonical: absolute, no link, "." or ".."
  std::shared_ptr<util::Fd> folder;    // O_PATH descriptor of the folder holding it ("/" for "/")
  std::string name;                    // its last component ("" for "/")
  std::shared_ptr<util::Fd> object;    // O_PATH descriptor of the object itself
  struct stat st {};                   // its metadata
  bool plain = false;                  // found by one walk from "/" through folders alone
};

// Resolves an absolute path as realpath does (every link followed, at most 40),
// through descriptors; the system error number on failure. With
// Links::Refuse a link in any component fails with ELOOP: for paths that were
// canonical when they were sent, where a link means the tree changed since.
enum class Links { Follow, Refuse };
std::expected<Resolved, int> resolve_path(std::string_view absolute, Links links = Links::Follow);
// The same for a file that is opened next (open_resolved_file): `object` may
// be left empty.
std::expected<Resolved, int> resolve_path_to_open(std::string_view absolute);

// Opens the regular file a resolution found, for reading: the same file
// (device and inode) or an error (ESTALE when it was replaced meanwhile,
// EINVAL when it is no regular file).
std::expected<util::Fd, int> open_resolved_file(const Resolved& r);

}  // namespace zanfo::mcp::server
