/*
 * Tunes glibc's malloc: one function trims free heap memory, the other caps arenas.
 */
#include "agent/platform/memory.h"

#include <malloc.h>
#include <stdlib.h>

namespace vantle {

void returnFreeMemory() { ::malloc_trim(0); }

void limitHeapArenas() {
  if (!::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace vantle
