// memory.h: giving the heap's free memory back to the system.
//
// The C library's allocator keeps freed memory for reuse, spread over the arenas of the
// threads that used it. After a burst (thousands of connections, large event frames queued
// for many clients) the process would stay at its peak size while idle; returnFreeMemory
// hands every free page back. It walks the whole heap, so callers on a busy path coalesce
// their calls (the HTTP server runs it once, a second after connections close).
//
//   limitHeapArenas();  // at start-up, before the first thread
//   returnFreeMemory();
#pragma once

namespace vantle {

// returnFreeMemory: returns the heap's free pages to the system (malloc_trim); the memory
// in use is not touched.
void returnFreeMemory();

// limitHeapArenas: caps the allocator at kHeapArenas arenas unless MALLOC_ARENA_MAX says
// otherwise. A long-running server whose many threads each take an arena (up to eight per
// core) leaves each arena holding partly used pages that no trim gives back, so resident
// memory climbs turn after turn; a few shared arenas keep it near what is in use.
inline constexpr int kHeapArenas = 2;
void limitHeapArenas();

}  // namespace vantle
