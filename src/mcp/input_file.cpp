/*
 * Reads a tool call's input file whole into memory through the descriptor opened for it earlier,
 * and words the two refusals for inputs that are too large. read_input_file checks the descriptor,
 * the file's type and its size before it allocates or reads, so the path serves only for the
 * message.
 */
#include "mcp/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/files.h"
#include "util/text.h"

namespace zanfo::mcp {

std::string input_too_large_text(std::string_view shown) {
  return fmt::format(
      "\"{}\" is larger than 80 MiB (83,886,080 bytes), the largest file the Zanfo editor opens. Use a smaller "
      "file.",
      shown);
}

std::string inputs_too_large_text(std::uint64_t total) {
  return fmt::format(
      "The input files of this call are {} bytes together, more than the 335,544,320 bytes (4 x 80 MiB) one call "
      "may use. Use fewer or smaller files.",
      util::group_digits(total));
}

std::expected<std::string, std::string> read_input_file(const InputFile& input) {
  if (!input.file || !*input.file) return std::unexpected(util::os_error_text(EBADF));
  int fd = input.file->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(util::os_error_text(errno));
  // Only a regular file has an st_size that tells how many bytes to read; a folder or a pipe ends
  // here with the text of EINVAL.
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::os_error_text(EINVAL));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MAX_INPUT_BYTES) return std::unexpected(input_too_large_text(input.path.native()));
  std::string out;
  std::size_t got = 0;
  int err = 0;
  // One buffer of the file's size, filled in place; a file that shrank
  // meanwhile ends where it ends.
  out.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* p, std::size_t n) {
    while (got < n) {
      // pread takes its own offset and leaves the descriptor's position alone, so a second read
      // through the same shared descriptor starts at byte 0 too.
      ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    // The string's length becomes got: for a size of 1000 and an end met at 600, out holds 600
    // bytes.
    return got;
  });
  if (err) return std::unexpected(util::os_error_text(err));
  return out;
}

}  // namespace zanfo::mcp
