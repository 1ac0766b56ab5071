#include "util/memory.h"

#include <malloc.h>

#include <atomic>

namespace zanfo::util {

namespace {

// Below this, what the allocator keeps is not worth a trim.
constexpr std::size_t WORTH_RELEASING = std::size_t{4} << 20;

std::atomic<std::size_t> noted{0};

}  // namespace

void note_large_buffer(std::size_t bytes) { noted.fetch_add(bytes, std::memory_order_relaxed); }

bool release_freed_memory() {
  if (noted.load(std::memory_order_relaxed) < WORTH_RELEASING) return false;
  noted.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
  return true;
}

}  // namespace zanfo::util
