// memory.h: giving the heap's free memory back to the system.
//
// The C library's allocator keeps freed memory for reuse, spread over the arenas of the
// threads that used it. After a burst (thousands of connections, large event frames queued
// for many clients) the process would stay at its peak size while idle; returnFreeMemory
// hands every free page back. It walks the whole heap, so callers on a busy path coalesce
// their calls (the HTTP server runs it once, a second after connections close).
//
//   returnFreeMemory();
#pragma once

namespace vantle {

// returnFreeMemory: returns the heap's free pages to the system (malloc_trim); the memory
// in use is not touched.
void returnFreeMemory();

}  // namespace vantle
