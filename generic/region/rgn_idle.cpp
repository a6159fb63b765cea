// Idle accounting of the regions RPCs reply into, checked before each RPC:
// a region with no RPC in flight past the force threshold is marked idle
// (its RPCs are refused), past the warning threshold it is warned once, and
// an idle region is reactivated by a connection made after the mark.
#include "core/connection.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/trace.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "core/api_hooks.h"
#include "region/map.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kSiteReactivate = 3274;
constexpr uint32_t kSiteIdleBlocked = 3335;

// What every idle line shows.
struct idleview {
  int me;
  int peer;
  uint32_t ip;
  uint32_t sconno;
  unsigned long long cinit;
};

// Fills idleview by position, so the order here must follow the order of its fields. The address
// is the first one in the peer's list.
idleview view(zelvoctx *ctx, const zelvocnh *cnh) {
  return {static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid),
          cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0], cnh->win_zelvocnh.sconno_zelvoswin,
          static_cast<unsigned long long>(cnh->cinit_zelvocnh)};
}

using ull = unsigned long long;

}  // namespace

// Returns nonzero when the RPC is to be refused and 0 when it may go on. A region already marked
// idle is handled first, then a region with RPCs still in flight, and only a quiet region past a
// threshold is marked or warned.
uint32_t zelvorpc_check_idle(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh) {
  // BDP's values may be reread here, at most every 300000 ms, when its
  // entry asked for periodic reloads.
  const zelvodbgst &st = ctx->prm_zelvoctx.dbgst_zelvoprmst;
  if (st.keyforce_zelvodbgst == ZELVO_DBG_BDP_KEY && (st.status_zelvodbgst & ZELVO_DBGST_RELOAD))
    zelvodbg_load_paramsi_at(ctx, 0, ctx->xfer_zelvoctx.now_zelvoctx);
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  // With idle checking off, an earlier mark still counts and is returned as it stands; neither the
  // binding nor the thresholds are looked at.
  if (!(d.ena_zelvorpcdiag & ZELVO_RPCENA_IDLE)) return rgn->idle_zelvorgn;
  // A binding mismatch is only reported and does not change the result of this check.
  zelvorpc_cnh_rgn_set(ctx, rgn, cnh);

  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  // The difference is unsigned, so a last submission later than now must be cut to 0: now 100 and
  // last 150 would otherwise wrap to a huge idle time and pass any threshold.
  const uint64_t idle = now > rgn->last_sub_zelvorgn ? now - rgn->last_sub_zelvorgn : 0;
  const uint64_t fidle = d.fidle_zelvorpcdiag, eidle = d.eidle_zelvorpcdiag;
  // A threshold of 0 turns its check off, and the comparison is strict: with a threshold of 1000,
  // an idle time of 1000 does not count but 1001 does.
  const bool force = fidle != 0 && fidle < idle;
  const bool warn = eidle != 0 && eidle < idle;
  const bool quiet = rgn->nrpc_zelvorgn == 0;
  const idleview v = view(ctx, cnh);

  if (rgn->idle_zelvorgn) {
    // The connection must be younger than both the idle mark and the disconnect mark. With ridle
    // 42 and fdisconn 0, a cinit of 42 is still refused and 43 qualifies.
    const bool newer = cnh->cinit_zelvocnh > rgn->ridle_zelvorgn &&
                       cnh->cinit_zelvocnh > rgn->fdisconn_zelvorgn;
    // The mark stays and the RPC is refused unless the connection is open, reactivation is allowed
    // and the connection is newer.
    if (cnh->win_zelvocnh.state_zelvoswin != ZELVOCON_OPEN ||
        (d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOREACT) || !newer)
      return 1;
    if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOREACTLINE)) {
      const ull us = zelvorpc_diag_us(ctx);
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG UNEXPECTED reactivate rgn=%p "
                     "cell %s cnh sconno=%x cinit=%llu ridle=%llu rfdisconn=%llu num_rpc=%llu "
                     "idle=%llu (thresh %llu) (ts=%llu)\n",
                     "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG UNEXPECTED reactivate rgn=%p "
                     "cell(redeacted) %s cnh sconno=%x cinit=%llu ridle=%llu rfdisconn=%llu "
                     "num_rpc=%llu idle=%llu (thresh %llu) (ts=%llu)\n",
                     v.me, v.peer, static_cast<void *>(rgn), ZELVO_IPTXT(v.ip), v.sconno, v.cinit,
                     static_cast<ull>(rgn->ridle_zelvorgn), static_cast<ull>(rgn->fdisconn_zelvorgn),
                     static_cast<ull>(rgn->nrpc_zelvorgn), static_cast<ull>(idle),
                     static_cast<ull>(fidle), us);
    }
    rgn->last_sub_zelvorgn = now;
    rgn->idle_zelvorgn = rgn->idlemarked_zelvorgn = 0;
    rgn->fdisconn_zelvorgn = 0;
    // The one-time warning is given only while this is zero, so clearing it arms the warning
    // again.
    rgn->rwidle_zelvorgn = 0;
    rgn->accmr_zelvorgn = rgn->mrqrpc_zelvorgn = rgn->missed_zelvorgn = 0;
    zelvorpc_record_event(ctx, rgn, cnh, ZELVO_EVT_REACTIVATE, kSiteReactivate);
  }
  if (!force && !warn) return 0;

  if (!quiet) {
    // RPCs in flight keep the region from being marked or warned, and the RPC goes on. The flag
    // limits the report to one per region, as nothing in this function clears it; it is set even
    // when the line itself is switched off.
    if (rgn->idleblk_zelvorgn) return 0;
    rgn->idleblk_zelvorgn = 1;
    if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOBLKLINE)) {
      const ull us = zelvorpc_diag_us(ctx);
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG UNEXPECTED idle_blocked rgn=%p "
                     "cell %s cnh sconno=%x cinit=%llu ridle=%llu rfdisconn=%llu num_rpc=%llu "
                     "idle=%llu (thresh %llu) (ts=%llu)\n",
                     "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG UNEXPECTED idle_blocked rgn=%p "
                     "cell(redacted) %s cnh sconno=%x cinit=%llu ridle=%llu rfdisconn=%llu "
                     "num_rpc=%llu idle=%llu (thresh %llu) (ts=%llu)\n",
                     v.me, v.peer, static_cast<void *>(rgn), ZELVO_IPTXT(v.ip), v.sconno, v.cinit,
                     static_cast<ull>(rgn->ridle_zelvorgn), static_cast<ull>(rgn->fdisconn_zelvorgn),
                     static_cast<ull>(rgn->nrpc_zelvorgn), static_cast<ull>(idle),
                     static_cast<ull>(fidle), us);
    }
    zelvorpc_record_event(ctx, rgn, cnh, ZELVO_EVT_IDLEBLK, kSiteIdleBlocked);
    return 0;
  }

  // Past the force threshold the region is marked idle, past the warning
  // threshold warned once; either starts its registration counts afresh.
  if (!force && rgn->rwidle_zelvorgn != 0) return 0;
  // Force wins when both thresholds are passed. With fidle 5000 and eidle 1000, an idle time of
  // 3000 stamps rwidle and leaves the region usable, while 6000 stamps ridle and marks it idle.
  uint64_t &mark = force ? rgn->ridle_zelvorgn : rgn->rwidle_zelvorgn;
  if (force) rgn->idle_zelvorgn = rgn->idlemarked_zelvorgn = 1;
  // The stamp is the next count of the context's clock, not the millisecond time. It is compared
  // with cinit when a connection tries to reactivate the region, so the two must stay on the same
  // scale.
  mark = ++ctx->clk_zelvoctx;
  // The disable bits silence only the line; the mark above and the reset of the counts below
  // happen regardless.
  if (!(d.dis_zelvorpcdiag & (force ? ZELVO_RPCDIS_NOMARKLINE : ZELVO_RPCDIS_NOWARNLINE))) {
    const ull us = zelvorpc_diag_us(ctx);
    // One argument list serves all four formats, so they must keep the same conversions in the
    // same order; mark prints as ridle or rwidle, and the threshold is the one that was passed.
    zelvo_trace_ip(ctx, 0, 0,
                   force ? "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG mark_idle rgn=%p cell %s cnh "
                           "sconno=%x cinit=%llu ridle=%llu rfdisconn=%llu num_rpc=%llu mrquota=%llu "
                           "idle=%llu (thresh %llu) (ts=%llu)\n"
                         : "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG warn_idle rgn=%p cell %s cnh "
                           "sconno=%x cinit=%llu rwidle=%llu rfdisconn=%llu num_rpc=%llu mrquota=%llu "
                           "idle=%llu (thresh %llu) (ts=%llu)\n",
                   force ? "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG mark_idle rgn=%p "
                           "cell(redacted) %s cnh sconno=%x cinit=%llu ridle=%llu rfdisconn=%llu "
                           "num_rpc=%llu mrquota=%llu idle=%llu (thresh %llu) (ts=%llu)\n"
                         : "ZELVO:[%llx.%lld]{%s}: (%d -> %d) RDSMRDIAG warn_idle rgn=%p "
                           "cell(redacted) %s cnh sconno=%x cinit=%llu rwidle=%llu rfdisconn=%llu "
                           "num_rpc=%llu mrquota=%llu idle=%llu (thresh %llu) (ts=%llu)\n",
                   v.me, v.peer, static_cast<void *>(rgn), ZELVO_IPTXT(v.ip), v.sconno, v.cinit,
                   static_cast<ull>(mark), static_cast<ull>(rgn->fdisconn_zelvorgn),
                   static_cast<ull>(rgn->nrpc_zelvorgn), static_cast<ull>(rgn->accmr_zelvorgn),
                   static_cast<ull>(idle), static_cast<ull>(force ? fidle : eidle), us);
  }
  // Cleared only after the trace, which still prints the old accmr as mrquota.
  rgn->accmr_zelvorgn = rgn->mrqrpc_zelvorgn = rgn->missed_zelvorgn = 0;
  // Only a forced mark refuses this RPC; a warning lets it go on.
  return force ? 1 : 0;
}
