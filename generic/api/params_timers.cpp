// Alarm and timer parameters: the timed-wait alarm and its deferred-trace
// buffer, reaping, high-water warnings, interface checks, dynamic credits
// and the acknowledgement delay.
#include "core/ctx.h"
#include "core/alloc.h"
#include "api/params.h"
#include "core/trace.h"

namespace {

constexpr uint32_t kMaxCredits = 64;
constexpr uint32_t kMaxCreditsRds = 2;

// The largest power of two not above b, at least 2.
uint32_t credit_count(uint32_t b) {
  uint32_t k = 1;
  b >>= 1;
  while (b > 1) {
    b >>= 1;
    ++k;
  }
  return 1u << k;
}

}  // namespace

int zelvocini_load_alarm_param(zelvooserr *, zelvoctx *ctx) {
  zelvoprmst &p = ctx->prm_zelvoctx;
  p.twait_zelvoprmst = zelvo_getparam_ruled(ctx, ZELVO_PRM_TWAIT_SECONDS);

  // The buffer keeps its size and remaining space as signed 32-bit counts.
  const uint32_t size = zelvo_getparam(ctx, ZELVO_PRM_TWAIT_BUFFERING);
  p.twaitbuf_zelvoprmst = size;
  if (static_cast<int32_t>(size) <= 0) return ZELVO_SUCC;
  // Without a buffer, lines made outside calls go straight to the client.
  void *buf = zelvo_alloci(nullptr, ctx, size, ZELVO_ALLOC_ZERO, "zelvomem:twait:7990", 7990);
  zelvotrcst &t = ctx->trc_zelvoctx;
  if (buf == nullptr) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: failed to allocate log buffering space\n");
    return ZELVO_SUCC;
  }
  t.dbuf_zelvotrcst = static_cast<char *>(buf);
  t.dsize_zelvotrcst = size;
  t.dwpos_zelvotrcst = 0;
  return ZELVO_SUCC;
}

int zelvocini_load_timers_param(zelvooserr *, zelvoctx *ctx) {
  zelvoprmst &p = ctx->prm_zelvoctx;
  p.reaping_zelvoprmst = zelvo_getparam_ruled(ctx, ZELVO_PRM_REAPING);
  p.hiwat_zelvoprmst = zelvo_getparam_ruled(ctx, ZELVO_PRM_HIWAT_WARN);
  p.hiwat64_zelvoprmst = p.hiwat_zelvoprmst;
  p.achreap_zelvoprmst = zelvo_getparam_ruled(ctx, ZELVO_PRM_ACH_REAPING_TIME);
  p.ifdetect_zelvoprmst = zelvo_getparam_ruled(ctx, ZELVO_PRM_IFDETECT_SECS);

  const uint32_t dyn = zelvo_getparam(ctx, ZELVO_PRM_DYN_CREDIT);
  if (dyn != 0) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: param dyn %d, %d\n",
                static_cast<int>(dyn), static_cast<int>(dyn & 0xff));
    uint32_t count = credit_count(dyn & 0xff);
    const uint32_t cap = zelvo_rds_on(ctx) ? kMaxCreditsRds : kMaxCredits;
    if (count > cap) count = cap;
    ctx->iflags_zelvoctx |= ZELVO_IFLG_DYNCREDIT;
    p.dyncredit_zelvoprmst = count;
  }

  p.ackdelay_zelvoprmst = zelvo_getparam_ruled(ctx, ZELVO_PRM_ACK_DELAY);
  return ZELVO_SUCC;
}
