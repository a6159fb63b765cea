// Trace lines of the station-map code.
//
// Dumps have their own filter: a line of level 0 is always written, any
// other when its level is at most the trace level and its mask shares a bit
// with the trace categories. The line still carries the mask as its category
// and the level as its level.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "api/zelvoassert.h"
#include "api/zelvoctx.h"
#include "api/zelvotrc.h"
#include "netcfg/nsm.h"

inline bool zelvo_nsm_dump_on(const zelvoctx *ctx, uint32_t mask, uint32_t level) {
  const zelvotrcst &t = ctx->trc_zelvoctx;
  return level == 0 || (level <= t.trclevel_zelvoctx && (mask & t.trcflags_zelvoctx) != 0);
}

// One dump line with a label.
#define ZELVO_NSM_DTRACE(ctx, mask, level, label, fmt, ...)                                   \
  do {                                                                                        \
    zelvoctx *zelvo_tc_ = (ctx);                                                              \
    const uint32_t zelvo_tm_ = (mask), zelvo_tl_ = (level);                                   \
    if (zelvo_nsm_dump_on(zelvo_tc_, zelvo_tm_, zelvo_tl_)) {                                 \
      if (false) zelvo_trace_fmtchk(fmt, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);           \
      zelvo_trace_emit(zelvo_tc_, zelvo_tm_, zelvo_tl_, (label), false,                       \
                       fmt __VA_OPT__(, ) __VA_ARGS__);                                       \
    }                                                                                         \
  } while (0)

// A dump line that shows addresses, as a twin: clear (label 7), then
// redacted (label 9). Address arguments are ZELVO_IPTXT(ip).
#define ZELVO_NSM_DTRACE_IP(ctx, mask, level, fmt7, fmt9, ...)                                \
  do {                                                                                        \
    zelvoctx *zelvo_tc_ = (ctx);                                                              \
    const uint32_t zelvo_tm_ = (mask), zelvo_tl_ = (level);                                   \
    if (zelvo_nsm_dump_on(zelvo_tc_, zelvo_tm_, zelvo_tl_)) {                                 \
      bool zelvo_redact_ = false;                                                             \
      if (false) zelvo_trace_fmtchk(fmt7, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);          \
      zelvo_trace_emit(zelvo_tc_, zelvo_tm_, zelvo_tl_, ZELVO_LBL_CLEAR, false,               \
                       fmt7 __VA_OPT__(, ) __VA_ARGS__);                                      \
      zelvo_redact_ = true;                                                                   \
      if (false) zelvo_trace_fmtchk(fmt9, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);          \
      zelvo_trace_emit(zelvo_tc_, zelvo_tm_, zelvo_tl_, ZELVO_LBL_VAR, false,                 \
                       fmt9 __VA_OPT__(, ) __VA_ARGS__);                                      \
      (void)zelvo_redact_;                                                                    \
    }                                                                                         \
  } while (0)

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
