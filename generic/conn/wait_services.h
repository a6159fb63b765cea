// The connection layer's wait services: the tests that say a service has
// nothing to do this round, shared by the services and the wait round,
// which then leaves the call out.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/flags.h"

// Accept handles are reaped inside a client call, with a reaping time and
// an accept-handle table: when the period has come, or at once when a fast
// reap was asked for, none was cut short and the client can reconfigure.
inline bool zelvo_svc_reap_idle(const zelvoctx *ctx, uint64_t now) {
  const zelvoctxconn &c = ctx->conn_zelvoctx;
  if (!zelvo_call_in_progress(ctx) || ctx->prm_zelvoctx.achreap_zelvoprmst == 0 ||
      c.achtbl_zelvoctx == nullptr)
    return true;
  return now < c.nextreap_zelvoctx &&
         (ctx->xfer_zelvoctx.reapcut_zelvoctx || !(ctx->flags_zelvoctx & ZELVO_FLG_FASTREAP) ||
          ctx->svc_zelvoctx.reconfig_zelvoclientsvc == nullptr);
}
// The keep-alive time is set and not come, or no connection asked for
// keep-alives.
inline bool zelvo_svc_keepalive_idle(const zelvoctx *ctx, uint64_t now) {
  const uint64_t next = ctx->xfer_zelvoctx.kanext_zelvoctx;
  return next != 0 && (ctx->conn_zelvoctx.kalive_zelvoctx[0] == 0 || now < next);
}
// No RPC connection, or no no-path interval.
inline bool zelvo_svc_nopath_idle(const zelvoctx *ctx) {
  return !(ctx->iflags_zelvoctx & ZELVO_IFLG_RPCCON) || ctx->ant_zelvoctx.nopathint_zelvoctx == 0;
}
// No connect pending (condue and connect).
inline bool zelvo_svc_conq_idle(const zelvoctx *ctx) {
  return szelvoq_isempty(&ctx->conn_zelvoctx.conq_zelvoctx);
}
