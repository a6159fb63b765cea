// The monitor role of a new context: its monitor flags, the monitor block
// of a master, the network status map the context owns with the monitor
// off, and the QoS switches.
#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/trace.h"
#include "core/ctx_health.h"
#include "core/monitor_rec.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/monitor_cfg_steps.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"

namespace {

// One zeroed block: both station lists and every monitor-entry list empty,
// every station entry unconfigured.
int make_mcb(zelvooserr *err, zelvoctx *ctx) {
  auto *mcb = static_cast<zelvomcb *>(
      zelvo_alloci(err, ctx, sizeof(zelvomcb), ZELVO_ALLOC_ZERO, "zelvomem:mcb:9315", 9315));
  if (mcb == nullptr) {
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: allocation of mcb failed\n");
    return ZELVO_FAIL;
  }
  szelvoq_init(&mcb->up_zelvomcb);
  szelvoq_init(&mcb->down_zelvomcb);
  for (szelvoq &q : mcb->meidx_zelvomcb) szelvoq_init(&q);
  mcb->hbseq_zelvomcb = ZELVO_MCB_FIRST_HBSEQ;
  // Handed to the context only when fully set up, so the context never holds a half-prepared
  // block. From here on zelvocini_free_ant releases it.
  ctx->ant_zelvoctx.mcb_zelvoctx = mcb;
  return ZELVO_SUCC;
}

}  // namespace

// Picks exactly one role by testing the bits in order: a role word of 0x3 gives a master, and 0x8
// alone turns the monitor off. Flags are added to those already present, so it expects a context
// that has no role yet.
int zelvo_ant_set_role(zelvooserr *err, zelvoctx *ctx, uint32_t role) {
  uint32_t &af = ctx->ant_zelvoctx.aflags_zelvoctx;
  void *vctx = ctx;
  if (role & ZELVO_ROLE_MASTER) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: ctx %p configured as ANT master\n", vctx);
    // The block is made before the flag is set, so a context marked as master has its monitor
    // block.
    if (make_mcb(err, ctx) != ZELVO_SUCC) return ZELVO_FAIL;
    af |= ZELVO_ANT_MASTER;
    // Looked at for a master only: 0x9 sets the early notification flag, 0x1 clears it, and a
    // slave or client ignores the bit.
    if (role & ZELVO_ROLE_EARLYNFY)
      af |= ZELVO_ANT_EARLYNFY;
    else
      af &= ~ZELVO_ANT_EARLYNFY;
  } else if (role & ZELVO_ROLE_SLAVE) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: ctx %p configured as ANT slave\n", vctx);
    af |= ZELVO_ANT_SLAVE;
  } else if (role & ZELVO_ROLE_CLIENT) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: ctx %p configured as ANT client\n", vctx);
    af |= ZELVO_ANT_CLIENT;
  } else {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: ctx %p ANT disabled\n", vctx);
    af |= ANT_OFF;
    zelvo_err_clear(err);
    // Both of its maps are written before anything reads them.
    void *nm = zelvo_alloci(err, ctx, sizeof(zelvonetmap), 0, "zelvomem:netmap:9356", 9356);
    // The monitor-off flag is already set when this fails, but the map pointer has not been
    // touched.
    if (nm == nullptr) return ZELVO_FAIL;
    // In this mode the context owns the buffer, so zelvocini_free_ant frees it only with the
    // monitor off. zelvo_ant_build_maps fills it later.
    ctx->net_zelvoctx.netmap_zelvoctxnet = nm;
  }
  return ZELVO_SUCC;
}

// Must follow zelvo_ant_set_role, because the role flags decide whether the choice is traced. With
// neither bit set in flags1, the context's switches stay as they are.
void zelvo_ant_set_qos(zelvoctx *ctx) {
  const uint32_t f1 = ctx->flags1_zelvoctx;
  const bool traced =
      (ctx->ant_zelvoctx.aflags_zelvoctx & (ZELVO_ANT_MASTER | ZELVO_ANT_SLAVE)) != 0;
  // Disabling wins: when both bits are set, the two-lane switch is not turned on.
  if (f1 & ZELVO_F1_NOQOS) {
    ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
    // Only a master or slave reports the switch; a client or a context with the monitor off
    // applies it silently.
    if (traced)
      zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: QOS support is disabled by parameter %s\n",
                  "_zelvo_ctx_flags1");
  } else if (f1 & ZELVO_F1_QOS2LANE) {
    ctx->iflags_zelvoctx |= ZELVO_IFLG_QOS2LANE;
    if (traced)
      zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: Two-Lane QOS support is selected by "
                  "parameter %s\n",
                  "_zelvo_ctx_flags1");
  }
}
