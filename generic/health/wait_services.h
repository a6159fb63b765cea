// The health monitor's wait services: the tests that say a service has
// nothing to do this round, shared by the services and the wait round,
// which then leaves the call out.
#pragma once

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/flags.h"
#include "core/service_table.h"

inline constexpr uint32_t ZELVO_ANT_EARLYON = ZELVO_ANT_MASTER | ZELVO_ANT_EARLYNFY;

inline bool zelvo_ant_master(const zelvoctx *ctx) {
  return (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER) != 0;
}

// Interface checks and heart beats run for a context made with init flag
// 0x2 and for the monitor's master, inside a client call.
inline bool zelvo_ifcheck_on(const zelvoctx *ctx) {
  return zelvo_call_in_progress(ctx) && ctx->prm_zelvoctx.ifdetect_zelvoprmst != 0 &&
         ((ctx->flags_zelvoctx & ZELVO_FLG_BIGSND) || zelvo_ant_master(ctx));
}

// A map or early-notification change waits for a queued interface-status
// request (zelvo_isc_pending, inline for the wait loop).
inline bool zelvo_isc_waiting(const zelvoctx *ctx) {
  return (ctx->ant_zelvoctx.aflags_zelvoctx & (ZELVO_ANT_MAPCHG | ZELVO_ANT_NFYCHG)) != 0 &&
         !szelvoq_isempty(&ctx->xfer_zelvoctx.iscq_zelvoctx);
}
// The same out of line: true when a map or early-notification change
// waits for a queued interface-status request.
bool zelvo_isc_pending(const zelvoctx *ctx);

// No heart beat of this pass waits for its expiry check.
inline bool zelvo_svc_hbexpire_idle(const zelvoctx *ctx) {
  return ctx->ant_zelvoctx.hbsent_zelvoctx == 0;
}
// Early notification is not on for this context.
inline bool zelvo_svc_earlynfy_idle(const zelvoctx *ctx) {
  return (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_EARLYON) != ZELVO_ANT_EARLYON;
}
// Not the master, or no interface checks.
inline bool zelvo_svc_hbresp_idle(const zelvoctx *ctx) {
  return !zelvo_ant_master(ctx) || !zelvo_ifcheck_on(ctx);
}

// The interface check's due times and its test of being due: true when
// the check is not due (the due times lowered), false when it is to run.
inline bool zelvo_svc_ifcheck_quick(const zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  const uint64_t ifper = uint64_t{ctx->prm_zelvoctx.ifdetect_zelvoprmst} * 1000;
  if (ifper != 0) zelvo_svc_due(next_due, now + ifper);
  if (!zelvo_ifcheck_on(ctx)) return true;
  const uint64_t next = ctx->xfer_zelvoctx.nextifchk_zelvoctx;
  if (next <= now) return false;
  if (zelvo_ant_master(ctx)) zelvo_svc_due(next_due, next);
  return true;
}
