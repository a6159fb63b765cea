// Credit count and fragment size of a new window.
#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "transfer/window.h"

uint32_t ZELVO_MAX_WINDOW_SLOTS(const zelvoctx *ctx) {
  return zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
}

uint32_t zelvo_get_credits(zelvoctx *ctx, uint64_t, int16_t *shift) {
  uint32_t credits = ctx->prm_zelvoctx.dyncredit_zelvoprmst;
  if (credits != 0) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Using default credit setting %d\n",
                static_cast<int>(credits));
  } else {
    credits = zelvo_rds_on(ctx) ? ZELVO_CREDITS_RDS : ZELVO_CREDITS_UDP;
  }
  ZELVO_ASSERTX(ctx, "cdt_setup0", credits && !(credits & (credits - 1)),
                "credits && (!(credits & (credits - 1)))");
  ZELVO_ASSERTX(ctx, "cdt_setup1", credits <= ZELVO_MAX_WINDOW_SLOTS(ctx),
                "credits <= ZELVO_MAX_WINDOW_SLOTS(ctx)");
  // log2, but never below 1: a single credit becomes two.
  int16_t bits = 1;
  for (uint32_t c = credits >> 1; c > 1; c >>= 1) bits++;
  if (shift != nullptr) *shift = bits;
  return 1u << bits;
}

uint32_t zelvo_get_frag_sz(zelvoctx *ctx, uint32_t hint) {
  if (zelvo_rds_on(ctx)) return ZELVO_FRAGSZ_RDS;
  if (!(hint & ZELVOCON_LINKMTU))
    return (hint & ZELVORPC) ? ZELVO_FRAGSZ_RPC : ZELVO_ATTR_DGRAM_MTU_MAX;
  // Fragments that fit the link: the largest power of two in the room the
  // MTU leaves beside the headers.
  const int64_t room = static_cast<int64_t>(ctx->net_zelvoctx.mtu_zelvoctxnet) - ZELVO_FRAG_HDRROOM;
  if (room <= 0) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOSFGSZ: User Hint ignored. Link MTU (%d) too small\n",
                static_cast<int>(ctx->net_zelvoctx.mtu_zelvoctxnet));
    return ZELVO_FRAGSZ_RPC;
  }
  uint32_t sz = 1;
  while (static_cast<int64_t>(sz) * 2 <= room) sz *= 2;
  return sz;
}
