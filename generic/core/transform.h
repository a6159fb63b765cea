// Byte-order conversion driver: applies a top-level converter to a wire
// structure under the byte-order rule.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

typedef void (*zelvoconvfn)(void *st, uint32_t direction);
int zelvotransform_int(zelvoctx *ctx, void *src, void *dst, uint32_t size, zelvoconvfn conv,
                       uint32_t *converted, uint32_t force, uint32_t check, uint32_t direction,
                       int line);
