/*
 * Reads the trace file's JSON lines from a byte offset on and clears the trace. Each read returns
 * in next the offset to pass as from the next time. Only lines closed by a line feed are consumed,
 * and a file now shorter than from is read anew with reset set.
 */
#include "mcp/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/settings.h"
#include "mcp/trace.h"
#include "util/utf8.h"

namespace zanfo::mcp::console {

namespace {

// Reads up to `count` bytes at `offset`; what was read before a failure.
std::string read_at(int fd, std::uint64_t offset, std::uint64_t count) {
  std::string out(static_cast<std::size_t>(count), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Json ConsoleRead::to_json() const { return Json{{"entries", entries}, {"next", next}, {"reset", reset}}; }

ConsoleRead console_read(const std::optional<fs::path>& dir, std::uint64_t from) {
  ConsoleRead out;
  out.next = 0;
  // Stands when there is no folder or regular file: a caller that had read something must start
  // over.
  out.reset = from != 0;
  if (!dir) return out;
  int fd = ::open((*dir / "trace.jsonl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = from;
  bool skipping = false;
  out.reset = false;
  if (size < from) {
    out.reset = true;
    start = 0;
  }
  // Only a first read or a restart is cut to the tail; a caller further on gets all since its
  // offset.
  if ((size < from || from == 0) && size > CONSOLE_TAIL_BYTES) {
    start = size - CONSOLE_TAIL_BYTES;
    // A cut right after a line feed is no cut: the first line is whole.
    skipping = read_at(fd, start - 1, 1) != "\n";
  }
  std::string bytes = read_at(fd, start, size - start);
  ::close(fd);

  std::size_t begin = 0;
  if (skipping) {
    auto nl = bytes.find('\n');
    begin = nl == std::string::npos ? bytes.size() : nl + 1;
  }
  // A line still being written waits: at start 100, three bytes "{}" plus line feed and then "{"
  // give next 103.
  auto last = bytes.rfind('\n');
  std::size_t end = last == std::string::npos || last < begin ? begin : last + 1;
  out.next = start + end;

  // Decoded after next is set, as replacing bad bytes can change the length.
  const std::string text = util::to_utf8_lossy(std::string_view(bytes).substr(begin, end - begin));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Without exceptions: a malformed line is dropped, yet next has passed it.
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.entries.push_back(std::move(value));
    pos = nl + 1;
  }
  return out;
}

std::optional<std::string> console_clear(const std::optional<fs::path>& dir) {
  if (!dir) return std::string(zanfo::NO_DATA_FOLDER);
  return trace::clear_trace(*dir);
}

}  // namespace zanfo::mcp::console
