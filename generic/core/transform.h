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

// Sending: turns a wire structure from this machine's byte order into the
// peer's, in place, without the marker check. The caller's line shows in
// the driver's trace. 1 done, 0 refused.
inline int zelvo_to_peer_order(zelvoctx *ctx, void *buf, uint32_t size, zelvoconvfn conv,
                               int line = __builtin_LINE()) {
  return zelvotransform_int(ctx, buf, nullptr, size, conv, nullptr, 0, 0, 1, line);
}

// The same into a copy: dst receives src in the peer's byte order.
inline int zelvo_copy_to_peer_order(zelvoctx *ctx, void *src, void *dst, uint32_t size,
                                    zelvoconvfn conv, int line = __builtin_LINE()) {
  return zelvotransform_int(ctx, src, dst, size, conv, nullptr, 0, 0, 1, line);
}
