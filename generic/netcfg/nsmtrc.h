// Trace lines of the station-map code. Dump lines go through the trace
// emitter's dump filter (zelvo_dump_on).
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "netcfg/nsm.h"

inline bool zelvo_nsm_dump_on(const zelvoctx *ctx, uint32_t mask, uint32_t level) {
  return zelvo_dump_on(ctx, mask, level);
}

// One dump line with a label, and one that shows addresses as a twin:
// clear (label 7), then redacted (label 9), addresses as ZELVO_IPTXT(ip).
#define ZELVO_NSM_DTRACE(ctx, mask, level, label, fmt, ...) \
  zelvo_dtrace(ctx, mask, level, label, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZELVO_NSM_DTRACE_IP(ctx, mask, level, fmt7, fmt9, ...) \
  zelvo_dtrace_ip(ctx, mask, level, fmt7, fmt9 __VA_OPT__(, ) __VA_ARGS__)

// An invalid map type is a broken invariant: traced with the function
// name fn, then fatal.
#define ZELVO_NSM_BAD_TYPE(ctx, fn, tag)                                                    \
  do {                                                                                      \
    zelvo_trace((ctx), 0, 0, ZELVO_LBL_VAR,                                                 \
                "ZELVO:[%llx.%lld]{%s}: " fn ": ctx %p map type %d invalid\n",             \
                static_cast<void *>(ctx), static_cast<int>(zelvo_nsm_type(ctx)));           \
    zelvo_assert((ctx), (tag), "FALSE", __LINE__);                                          \
  } while (0)

// Host-order map address as the network-order value the text makers take.
inline uint32_t zelvo_nsm_nip(uint32_t host) { return htonl(host); }
