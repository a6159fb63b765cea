// The region side's services of the wait round: the due time of
// memory-copy sends before each poll; zero-copy completions and the
// memory-copy send service after it.
#include "core/ctx.h"
#include "core/service_table.h"
#include "region/handles.h"
#include "region/rdma.h"
#include "region/wait_services.h"

int zelvo_svc_mcpydue(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  zelvo_svc_mcpydue_bound(ctx, now, next_due);
  return ZELVO_SUCC;
}

int zelvo_svc_zcpy(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (zelvo_rdma_wanted(ctx)) zelvo_check_zcpys(ctx);
  return ZELVO_SUCC;
}

int zelvo_svc_mcpysend(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (!zelvo_svc_mcpy_idle(ctx)) zelvosrgn(ctx);
  return ZELVO_SUCC;
}
