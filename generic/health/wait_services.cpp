// The health monitor's services of the wait round. As a pass begins: the
// interface check on its period, followed on the master by a heart-beat
// round; a pass lasts at most one check period, so the next pass checks
// again. Before each poll: the expiry of the heart beats the pass sent, the
// master's early heart-beat-miss notification and its response expiry.
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/service_table.h"
#include "health/early_nfy.h"
#include "health/heart_beat.h"
#include "health/ifcheck.h"
#include "health/station_entry.h"
#include "health/wait_services.h"
#include "health/wait_services.h"

namespace {

constexpr uint64_t kEarlyCap = 100;
constexpr uint64_t kIfRetry = 1000;

}  // namespace

bool zelvo_isc_pending(const zelvoctx *ctx) { return zelvo_isc_waiting(ctx); }

int zelvo_svc_ifcheck(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  if (zelvo_svc_ifcheck_quick(ctx, now, next_due)) return ZELVO_SUCC;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint64_t ifper = uint64_t{ctx->prm_zelvoctx.ifdetect_zelvoprmst} * 1000;
  uint32_t &af = ctx->ant_zelvoctx.aflags_zelvoctx;
  af &= ~ZELVO_ANT_IFPROB;
  zelvo_detect_interface_problems(ctx);
  x.nextifchk_zelvoctx = now + ifper;
  if ((af & ZELVO_ANT_IFPROB) && now + kIfRetry < x.nextifchk_zelvoctx)
    x.nextifchk_zelvoctx = now + kIfRetry;
  if (zelvo_ant_master(ctx)) {
    zelvo_send_heart_beat(ctx, nullptr);
    ctx->ant_zelvoctx.hbsent_zelvoctx = 1;
  }
  return ZELVO_SUCC;
}

int zelvo_svc_hbexpire(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (zelvo_svc_hbexpire_idle(ctx)) return ZELVO_SUCC;
  ctx->ant_zelvoctx.hbsent_zelvoctx = 0;
  zelvo_check_for_heart_beat_expire(ctx);
  return ZELVO_SUCC;
}

// Every 100 ms, counted from the end of the last client wait at first; a
// change that waits for a queued interface-status request is handed over
// before the next check.
int zelvo_svc_earlynfy(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (zelvo_svc_earlynfy_idle(ctx)) return ZELVO_SUCC;
  const uint64_t ref = x.lastearly_zelvoctx != 0 ? x.lastearly_zelvoctx : x.lastwait_zelvoctx;
  const uint64_t since = now > ref ? now - ref : 0;
  if (since < kEarlyCap) {
    zelvo_svc_due(next_due, now + (kEarlyCap - since));
  } else if (!zelvo_isc_waiting(ctx)) {
    zelvo_check_early_nfy_hb_miss(ctx);
    x.lastearly_zelvoctx = now;
    zelvo_svc_due(next_due, now + kEarlyCap);
  }
  return ZELVO_SUCC;
}

int zelvo_svc_hbresp(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *next_due) {
  if (zelvo_svc_hbresp_idle(ctx)) return ZELVO_SUCC;
  uint64_t exp = UINT64_MAX;
  zelvo_check_for_heart_beat_response_expire(ctx, &exp);
  zelvo_svc_due(next_due, exp);
  return ZELVO_SUCC;
}
