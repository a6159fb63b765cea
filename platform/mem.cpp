// Platform memory: the process allocator, unchanged.
#include <cstdlib>

#include "zelvo_pal.h"

extern "C" {

void *palMemMalloc(size_t size) { return std::malloc(size); }

void *palMemCalloc(size_t count, size_t size) { return std::calloc(count, size); }

void palMemFree(void *ptr) { std::free(ptr); }

}  // extern "C"
