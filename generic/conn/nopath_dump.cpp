// The stall dump: an RPC that waits for a third of its timeout while the
// client keeps waiting is dumped here and at the peer, once per timer
// check until it ends, so both sides' state is on record before it fails.
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/nopath.h"
#include "core/connection.h"
#include "conn/admin.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "core/rpc.h"
#include "core/request_rec.h"

namespace {

// Picks the timeout by the same ANT_OFF choice as the no-path check. The seconds are widened
// before the multiplication, so a large value cannot wrap in 32 bits.
uint64_t rpc_timeout_ms(const zelvoctx *ctx) {
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const uint32_t secs = (a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx : a.rpctmo_zelvoctx;
  return uint64_t{secs} * 1000;
}

}  // namespace

void zelvo_check_no_path_cnh_dump_check(zelvoctx *ctx, zelvocnh *cnh, const zelvorpcwatch *rpc,
                                        zelvorqh *rqh, uint32_t *bits) {
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  cnh->dmpchk_zelvocnh = now;
  if (rqh != nullptr && (rqh->flags_zelvorqh & ZELVORQH_NODUMP)) return;
  if (!(ctx->diag_zelvoctx.peerdmp_zelvoctx & ZELVO_PEERDMP_STALL)) return;

  uint32_t b = 0;
  const uint64_t waited = ctx->xfer_zelvoctx.lastwait_zelvoctx;
  // A wait stamped at or after now counts as recent; testing that first keeps the unsigned
  // subtraction from wrapping.
  if (now <= waited || now - waited <= ZELVO_NP_WAITWIN_MS) b |= ZELVO_NP_DMP_WAIT;
  if (cnh->stalldmp_zelvocnh) b |= ZELVO_NP_DMP_FLAG;
  if (cnh->dmpnext_zelvocnh <= now) b |= ZELVO_NP_DMP_DUE;
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_CLIENT) b |= ZELVO_NP_DMP_CLIENT;
  if (rpc != nullptr) b |= ZELVO_NP_DMP_RPC;
  *bits |= b;
  constexpr uint32_t kAll = ZELVO_NP_DMP_WAIT | ZELVO_NP_DMP_FLAG | ZELVO_NP_DMP_DUE |
                            ZELVO_NP_DMP_CLIENT | ZELVO_NP_DMP_RPC;
  // All five conditions must hold together, so rpc is non-null from here on.
  if (b != kAll) return;

  *bits |= ZELVO_NP_DMP_THR;
  const uint64_t t = rpc_timeout_ms(ctx);
  const uint64_t deadline = rpc->deadline_zelvorpcwatch;
  // The start is worked back from the deadline, or 0 when the deadline is shorter than the
  // timeout. With a timeout of 300000 ms and a deadline of 400000, start is 100000 and the
  // threshold 200000, or 130000 when stallcap is set.
  const uint64_t start = deadline > t ? deadline - t : 0;
  uint64_t thresh = start + t / 3;
  if (ctx->conn_zelvoctx.stallcap_zelvoctx && thresh > start + ZELVO_NP_CONMAX_MS)
    thresh = start + ZELVO_NP_CONMAX_MS;
  if (thresh > now) {
    // Until this time the DUE bit stays clear and later checks stop early. zelvo_check_no_path_cnh
    // reads the field too: while it lies ahead, a real timeout closes the connection without the
    // trace and dumps.
    cnh->dmpnext_zelvocnh = thresh;
    return;
  }

  // These lines are written whatever the trace level.
  const unsigned long long since = now > start ? now - start : 0;
  const int sndsts = rpc->sndsts_zelvorpcwatch;
  if (ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag & ZELVO_RPCDIS_NODEADLINE) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: VRPC WAITED TOO LONG\n");
  } else {
    const uint32_t ip = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
    zelvo_trace_ip(ctx, 0, 0, "ZELVO:[%llx.%lld]{%s}: VRPC WAITED TOO LONG %s -%llu ms sndsts=%d\n",
                   "ZELVO:[%llx.%lld]{%s}: VRPC WAITED TOO LONG %s(redacted) -%llu ms sndsts=%d\n",
                   ZELVO_IPTXT(ip), since, sndsts);
  }
  *bits |= ZELVO_NP_DMP_TAKEN;
  zelvodmprqh_int(ctx, rqh, "", ZELVO_TRC_ERR, 0);
  zelvodmprqh_int(ctx, rpc->own_zelvorpcwatch, "", ZELVO_TRC_ERR, 0);
  zelvodmpcnh(ctx, cnh, ZELVO_TRC_ERR, 0);
  zelvosndmdctx(ctx, cnh);
  // dmpnext is left in the past, so the next timer check dumps again if the conditions still hold.
  cnh->dmplast_zelvocnh = now;
}
