/*
 * Reads and writes whole files, and captures standard error by pointing its descriptor at a pipe.
 */
#include "support/files.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "util/files.h"

namespace zanfo::test {

std::string slurp(const std::filesystem::path& p) {
  auto t = util::read_file(p);
  return t ? *t : std::string("<missing>");
}

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string stderr_of(const std::function<void()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "<no pipe>";
  int saved = ::dup(STDERR_FILENO);
  ::dup2(out[1], STDERR_FILENO);
  ::close(out[1]);
  std::string got;
  // Empties the pipe while fn runs, since a full pipe would block fn's writes.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Restoring standard error closed this process's last write end, so the reader can meet end of
  // file.
  reader.join();
  ::close(out[0]);
  return got;
}

}  // namespace zanfo::test
