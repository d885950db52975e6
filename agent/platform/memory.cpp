#include "agent/platform/memory.h"

#include <malloc.h>

namespace vantle {

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace vantle
