// The few library services the fuzzed code calls, for the fuzzer build,
// which compiles the conversion code alone: trace routing that formats
// every line, memory dumps that read every byte, assertions that abort.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "zelvo_pal.h"

void zelvo_trace_route(zelvoctx *ctx, uint32_t, uint32_t level, uint32_t, bool,
                       zelvotrcroute *r) {
  r->id_zelvotrcroute = 1;
  r->seq_zelvotrcroute = 2;
  r->tag_zelvotrcroute = "fuzz";
  r->mask_zelvotrcroute = 0;
  r->hdl_zelvotrcroute = ctx->hdl_zelvoctx;
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr)
    r->way_zelvotrcroute = ZELVO_TRCWAY_NONE;
  else if (level != 0 && cb->trclvl_zelvoclientcb != nullptr)
    r->way_zelvotrcroute = ZELVO_TRCWAY_LVL;
  else
    r->way_zelvotrcroute = ZELVO_TRCWAY_LBL;
}

void zelvo_trace_alarm(uint32_t, void *, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
}

void zelvodmpmem(zelvoctx *, const void *addr, uint32_t len, uint32_t, uint32_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t *>(addr)[i]);
}

void zelvo_assert(zelvoctx *, const char *tag, const char *expr, int line, int) {
  std::fprintf(stderr, "assertion %s (%s) at line %d\n", tag, expr, line);
  std::abort();
}

extern "C" void palAssertFail(const char *tag, const char *expr, const char *file, int line) {
  std::fprintf(stderr, "assertion %s (%s) at %s:%d\n", tag, expr, file, line);
  std::abort();
}
