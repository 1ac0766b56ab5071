#include <malloc.h>

#include "lib/run.h"

int main(int argc, char** argv) {
  // Big buffers (page-call bodies, assets) go back to the system once freed:
  // with a fixed threshold glibc no longer raises it after a big free and
  // keeps the next blocks of tens of MiB in its heap.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  zanfo::run(argc, argv);
}
