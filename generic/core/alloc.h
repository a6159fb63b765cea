// Tagged allocation: every block the library allocates for a context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

inline constexpr uint32_t ZELVO_ALLOC_ZERO = 0x1;

// Allocates size bytes through the client's allocation callback, or the
// platform allocator; tag names the object and line ("zelvomem:achtbl:12618").
void *zelvo_alloci(zelvooserr *err, zelvoctx *ctx, uint64_t size, uint32_t flags, const char *tag,
                   int line);
void zelvo_freei(zelvoctx *ctx, void *ptr, const char *tag, int line);
