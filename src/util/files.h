#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/json.h"

namespace zanfo::util {

namespace fs = std::filesystem;

// "{strerror} (os error {n})", the system's description of an error number.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Writes every byte, through interruptions and a full non-blocking
// descriptor; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// The same for parts (four at most) written as one run of bytes, gathered
// into as few writes as it takes.
bool write_all(int fd, std::initializer_list<std::string_view> parts);

// Sends the parts (four at most) to a socket as one run of bytes, from
// `offset` into it on, in as few writes as it takes. With MSG_DONTWAIT in
// `flags` it stops where the socket would block. Gives the offset reached,
// or the error number.
std::expected<std::size_t, int> send_parts(int fd, std::initializer_list<std::string_view> parts,
                                           std::size_t offset = 0, int flags = 0);

// Reads a whole file.
std::expected<std::string, std::string> read_file(const fs::path& path);

// Reads a file up to the size it has when opened, for a file only ever
// replaced by a rename, never written in place; anything but a regular file
// is read to its end.
std::expected<std::string, std::string> read_file_to_open_size(const fs::path& path);

// Reads a regular file without following a symbolic link at its last
// component; anything else (a link, a folder, a device) is refused.
std::expected<std::string, std::string> read_regular_file(const fs::path& path);

// Creates the folder and its parents (mode 0777 less the umask); the bare
// system error text on failure.
std::expected<void, std::string> create_dirs(const fs::path& dir);

// ".{name}.{pid}.{n}.{random hex}.tmp": a temporary file's name beside `name`
// (a long name is cut so that the whole stays a valid file name).
std::string temp_file_name(std::string_view name);

// Opens a regular file for reading, links followed: anything else (a FIFO,
// a device, a socket, a folder) is refused by its type (EINVAL) before it is
// opened, and the open descriptor is checked again, so that nothing here
// waits on a FIFO or acts on a device. A text with a NUL names no file
// (ENOENT). The error number on failure.
std::expected<Fd, int> open_regular_file(const fs::path& path);

// The whole content of an open file from its start (by offset: a shared
// descriptor keeps its position).
std::expected<std::string, std::string> read_open_file(int fd);

// Reads a settings file: a regular file of at most MAX_SETTINGS_BYTES (a
// larger one is damaged, refused before it is read), never blocking on a
// FIFO or a device.
inline constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t{1} << 20;
std::expected<std::string, std::string> read_settings_file(const fs::path& path);

// Writes a new file `name` in the open folder `dir` (an O_PATH descriptor
// will do): an unnamed file (O_TMPFILE) that gets its name only once written
// and synced, so that a kill leaves nothing behind; where the file system has
// no unnamed files, a named temporary beside it. With replace the file is
// linked to a private temporary name and renamed over the target; without, it
// is linked to the name itself and an existing file stays (EEXIST). Mode 0666
// less the umask, or `mode`. 0 or the error number; nothing is left on failure.
struct FolderWrite {
  bool replace = true;
  std::optional<unsigned> mode;
  // Asked between chunks and before the name is given: true stops (ECANCELED).
  std::function<bool()> cancelled;
  // Told the name of a temporary while it exists (empty when it is gone).
  std::function<void(const std::string&)> temporary;
  // Run last before the name is given; an error number stops the write.
  std::function<int()> before_commit;
};
int write_in_folder(int dir, const std::string& name, std::string_view bytes, const FolderWrite& opts);
// The same with the content written by `content` into the new file's
// descriptor (0 or an error number; it may be called twice, each time on a
// fresh empty file).
using FileContent = std::function<int(int fd)>;
int write_in_folder(int dir, const std::string& name, const FileContent& content, const FolderWrite& opts);
// An unnamed file in the folder, readable and writable (mode 0666 less the
// umask, or `mode`), for write_filled; none where the folder takes none.
Fd open_unnamed(int dir, std::optional<unsigned> mode = std::nullopt);
// Names a file of open_unnamed once its bytes are written, as write_in_folder
// names its own (synced, the last checks, never over a file without
// replace); where it cannot be linked, its bytes are copied under a
// temporary name instead.
int write_filled(int dir, const std::string& name, int fd, const FolderWrite& opts);

// Atomic write through write_in_folder in the target's folder (mode 0666
// less the umask, or `mode` when given): a link at the target is replaced, not
// followed. With replace=false an existing target is kept and the call fails
// with EEXIST's text. No temporary outlives a failure. Parents are not created.
struct AtomicWriteOptions {
  bool replace = true;
  std::optional<unsigned> mode;
};
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   AtomicWriteOptions opts = {});

// Settings files: read when needed, pretty JSON with a two-space indent and no
// final line feed, parents created first.
//
// replace_settings_file writes the whole text of one settings file. It goes
// through a temporary beside the file, renamed over it, so that a reader never
// sees half a file; an existing file keeps its mode. When the path is a
// symbolic link, the link's target is replaced beside the target and the link
// stays. When no temporary can be made (a folder that cannot be written) but
// the existing file is writable, the file is written in place. Parents are
// not created; errors are the bare system text.
std::expected<void, std::string> replace_settings_file(const fs::path& path, std::string_view text);

// The same without the in-place fallback: on any failure the file keeps its
// content. For files that belong to other programs.
std::expected<void, std::string> replace_file_strictly(const fs::path& path, std::string_view bytes);

// Parents first, then replace_settings_file. Errors: a folder that cannot be
// created gives the bare system error text; a failed write gives
// "scrittura {word}: {error}".
std::expected<void, std::string> write_settings_text(const fs::path& path, std::string_view word,
                                                     std::string_view text);
std::expected<void, std::string> write_settings_json(const fs::path& path, std::string_view word,
                                                     const Json& value);
std::expected<void, std::string> write_settings_json(const fs::path& path, std::string_view word,
                                                     const OrderedJson& value);

}  // namespace zanfo::util
