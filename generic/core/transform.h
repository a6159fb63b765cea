// Byte-order conversion driver: applies a top-level converter to a wire
// structure under the byte-order rule.
#pragma once

#include <cstdint>
#include <cstring>

#include "zelvo.h"
#include "zelvo_wire.h"
#include "core/trace.h"

typedef void (*zelvoconvfn)(void *st, uint32_t direction);

// The driver's every case, out of line.
int zelvotransform_full(zelvoctx *ctx, void *src, void *dst, uint32_t size, zelvoconvfn conv,
                        uint32_t *converted, uint32_t force, uint32_t check, uint32_t direction,
                        int line);

// The driver. The usual case of a receive is decided at the caller: a
// checked structure already in this machine's byte order, nothing to copy,
// the driver's call line filtered out.
inline int zelvotransform_int(zelvoctx *ctx, void *src, void *dst, uint32_t size,
                              zelvoconvfn conv, uint32_t *converted, uint32_t force,
                              uint32_t check, uint32_t direction, int line) {
  if (check && dst == nullptr && conv != nullptr && size >= sizeof(uint32_t) &&
      (ctx == nullptr || !zelvo_trace_on(ctx, ZELVO_TRC_CON, 5))) {
    uint32_t marker;
    std::memcpy(&marker, src, sizeof marker);
    if (marker == ZELVO_ESTR) {
      if (converted) *converted = 0;
      return 1;
    }
  }
  return zelvotransform_full(ctx, src, dst, size, conv, converted, force, check, direction, line);
}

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
