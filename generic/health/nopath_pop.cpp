// The client takes the cookie of the first entry whose paths were all lost;
// the entry is freed and the port no longer watched.
#include "core/ctx.h"
#include "health/entry.h"
#include "health/monitor_entry.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "zelvo_pal.h"

int zelvoigetnopathportid(zelvooserr *err, zelvoctx *ctx, uint64_t *cookie) {
  if (cookie == nullptr) {
    oserrFillInt(err, "zelvonopathport0");
    return ZELVO_FAIL;
  }
  *cookie = 0;
  szelvoq *q = szelvoq_pop_head(&ctx->ant_zelvoctx.nopath_zelvoctx);
  if (q == nullptr) return 7;
  zelvome *me = zelvo_me_of(q);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2u, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: ZELVOGETNOPATHPORTID\n");
  if (ctx->trc_zelvoctx.trcflags_zelvoctx & ZELVO_TRC_CON)
    zelvodmpid(ctx, &me->pid_zelvome, ZELVO_TRC_CON, 2);
  *cookie = me->cookie_zelvome;
  zelvo_me_free(ctx, me, "zelvomem:(me):50496", 50496);
  return ZELVO_SUCC;
}
