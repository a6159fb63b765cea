// The region side's wait services: the tests that say a service has
// nothing to do this round, shared by the services, the poll set and the
// wait round, which then leaves the call out.
#pragma once

#include "core/ctx.h"
#include "core/flags.h"
#include "core/service_table.h"

// RDMA transfers are pending: zero-copy completions or pending zero-copy
// memory copies, handles or accept handles.
inline bool zelvo_rdma_pending(const zelvoctx *ctx) {
  const zelvoctxrgn &r = ctx->rgn_zelvoctx;
  return !szelvoq_isempty(&r.zcompq_zelvoctx) || !szelvoq_isempty(&r.pzcpy_mcpyq_zelvoctx) ||
         !szelvoq_isempty(&r.pzcpy_mcphq_zelvoctx) || !szelvoq_isempty(&r.pzcpy_achq_zelvoctx);
}
// Zero-copy completions are looked for while descriptors are exported or
// RDMA transfers are pending.
inline bool zelvo_rdma_wanted(const zelvoctx *ctx) {
  return (ctx->iflags_zelvoctx & EXPORT_FDS) != 0 || zelvo_rdma_pending(ctx);
}
// No memory-copy handle has sends under way (mcpydue and mcpysend).
inline bool zelvo_svc_mcpy_idle(const zelvoctx *ctx) {
  return szelvoq_isempty(&ctx->rgn_zelvoctx.mcph_zelvoctx[0]);
}
// While memory-copy sends are under way the poll returns within
// ZELVO_SVC_DATA_MS.
inline void zelvo_svc_mcpydue_bound(const zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  if (!zelvo_svc_mcpy_idle(ctx)) zelvo_svc_due(next_due, now + ZELVO_SVC_DATA_MS);
}
