// Preloaded into the program by the e2e tests of its end (LD_PRELOAD): an
// exit handler standing for a library's teardown. Run while other threads of
// the process still run, it ends the process with SIGABRT, as tearing down
// what those threads use may; a process that ends without exit handlers never
// runs it.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

void witness() {
  int n = threads();
  if (n <= 1) return;
  char line[96];
  int len = std::snprintf(line, sizeof line, "exit witness: exit handlers ran beside %d other threads\n", n - 1);
  if (len > 0) (void)!::write(2, line, static_cast<std::size_t>(len));
  std::abort();
}

// The program's own children (web processes, helpers) do not carry it.
__attribute__((constructor)) void arm() {
  ::unsetenv("LD_PRELOAD");
  std::atexit(witness);
}

}  // namespace
