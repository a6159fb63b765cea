// The region side's services of the wait round: the due time of
// memory-copy sends before each poll; zero-copy completions and the
// memory-copy send service after it.
#include "core/ctx.h"
#include "core/service_table.h"
#include "core/region_ops.h"

namespace {

bool rdma_pending(const zelvoctx *ctx) {
  const zelvoctxrgn &r = ctx->rgn_zelvoctx;
  return !szelvoq_isempty(&r.zcompq_zelvoctx) || !szelvoq_isempty(&r.pzcpy_mcpyq_zelvoctx) ||
         !szelvoq_isempty(&r.pzcpy_mcphq_zelvoctx) || !szelvoq_isempty(&r.pzcpy_achq_zelvoctx);
}

bool mcpy_active(const zelvoctx *ctx) { return !szelvoq_isempty(&ctx->rgn_zelvoctx.mcph_zelvoctx[0]); }

}  // namespace

int zelvo_svc_mcpydue(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  if (mcpy_active(ctx)) zelvo_svc_due(next_due, now + ZELVO_SVC_DATA_MS);
  return ZELVO_SUCC;
}

int zelvo_svc_zcpy(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if ((ctx->iflags_zelvoctx & EXPORT_FDS) || rdma_pending(ctx)) zelvo_check_zcpys(ctx);
  return ZELVO_SUCC;
}

int zelvo_svc_mcpysend(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (mcpy_active(ctx)) zelvosrgn(ctx);
  return ZELVO_SUCC;
}
