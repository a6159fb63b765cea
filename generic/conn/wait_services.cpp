// The connection layer's services of the wait round. As a pass begins:
// accept-handle reaping on its period (inside a client call only) and the
// keep-alive cycle. Before each poll: the no-path checks and the due time
// of pending connects. After it: the admin receive and connect
// retransmission.
#include "core/ctx.h"
#include "core/trace.h"
#include "core/service_table.h"
#include "conn/admin.h"
#include "conn/connect_request.h"
#include "conn/nopath.h"
#include "conn/reap.h"
#include "conn/wait_services.h"

namespace {

constexpr uint64_t kReapRetry = 60000;

}  // namespace

int zelvo_svc_reap(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *) {
  if (zelvo_svc_reap_idle(ctx, now)) return ZELVO_SUCC;
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint32_t minutes = ctx->prm_zelvoctx.achreap_zelvoprmst;
  if (now >= c.nextreap_zelvoctx) {
    c.nextreap_zelvoctx = now + uint64_t{minutes} * 60000;
    ctx->flags_zelvoctx &= ~ZELVO_FLG_FASTREAP;
    zelvoreapach(ctx, 0);
    if (x.reapcut_zelvoctx) c.nextreap_zelvoctx = now + kReapRetry;
  } else if (!x.reapcut_zelvoctx && (ctx->flags_zelvoctx & ZELVO_FLG_FASTREAP) &&
             ctx->svc_zelvoctx.reconfig_zelvoclientsvc != nullptr) {
    ctx->flags_zelvoctx &= ~ZELVO_FLG_FASTREAP;
    const uint32_t before = c.ach_count_zelvoctx;
    zelvoreapach(ctx, 1);
    if (c.ach_count_zelvoctx < before)
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: fast reaped %d handles (count: %d)\n",
                  static_cast<int>(before - c.ach_count_zelvoctx),
                  static_cast<int>(c.ach_count_zelvoctx));
  }
  return ZELVO_SUCC;
}

int zelvo_svc_keepalive(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // First due one interval after creation.
  if (x.kanext_zelvoctx == 0) x.kanext_zelvoctx = ctx->crtime_zelvoctx + ZELVO_KEEPALIVE_MS;
  if (!zelvo_svc_keepalive_idle(ctx, now)) {
    x.kanext_zelvoctx = now + ZELVO_KEEPALIVE_MS;
    zelvo_keep_alive(ctx);
  }
  return ZELVO_SUCC;
}

int zelvo_svc_nopath(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  zelvo_nopath_service(ctx, now, next_due);
  return ZELVO_SUCC;
}

// While connects are pending the poll returns often enough to resend them,
// and no later than the next one is due.
int zelvo_svc_condue(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  if (zelvo_svc_conq_idle(ctx)) return ZELVO_SUCC;
  zelvo_svc_due(next_due, now + (zelvo_rds_on(ctx) ? ZELVO_WAIT_CONCAP_RDS : ZELVO_WAIT_CONCAP_UDP));
  zelvo_conn_due(ctx, now, next_due);
  return ZELVO_SUCC;
}

int zelvo_svc_admin(zelvooserr *err, zelvoctx *ctx, uint64_t, uint64_t *) {
  return zelvoradm(err, ctx) == 2 ? ZELVO_FAIL : ZELVO_SUCC;
}

int zelvo_svc_connect(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (!zelvo_svc_conq_idle(ctx)) zelvosadm(ctx);
  return ZELVO_SUCC;
}
