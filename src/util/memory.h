#pragma once
// Handing freed memory back to the system after large buffers.
#include <cstddef>

namespace zanfo::util {

// Counts the bytes of a large buffer that is done with (or soon will be).
void note_large_buffer(std::size_t bytes);

// When large buffers were counted since the last call, asks the allocator to
// return its free pages to the system (the heap keeps them otherwise).
// Returns whether it did.
bool release_freed_memory();

}  // namespace zanfo::util
