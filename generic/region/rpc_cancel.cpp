// RPC side of connection cancel, disconnect and unmap: every RPC of a
// cancelled connection fails and gives its bids back, the region the
// connection served is marked (dead after an invalidation, its first and
// latest disconnect), and an unmapped region that saw trouble says so.
#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/region.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/map.h"
#include "region/rpc.h"
#include "transfer/complete.h"
#include "zelvo_pal.h"

namespace {

// The site numbers go into the recorded events, so two ZELVO_EVT_RGNCHG events can be told apart:
// 3667 comes from the cancel, 3770 from the disconnect.
constexpr uint32_t kSiteCnclBadRgn = 3667;
constexpr uint32_t kSiteDisBadRgn = 3770;
constexpr uint32_t kSiteInval = 3730;
// Only chooses the extra word in the trace line; any nonzero subcode marks the region.
constexpr uint32_t kSubInvalid = 2;

using ull = unsigned long long;

// The connection's region pointer is printed as a value and never followed, because the lookup did
// not confirm it. found may be null, and its index, number and key then print as 0.
void trace_cnhbadrgn(zelvoctx *ctx, const zelvocnh *cnh, const zelvorgn *found) {
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG UNEXPECTED cnhbadrgn cnh {rgn=%p idx=%u rgnno=%u "
              "key=%u} rgn {rgn=%p idx=%u rgnno=%u key=%u}\n",
              static_cast<void *>(cnh->rgn_zelvocnh), unsigned{cnh->rgnidx_zelvocnh},
              unsigned{cnh->rgnno_zelvocnh}, cnh->rgnkey_zelvocnh,
              static_cast<const void *>(found), found ? unsigned{found->idx_zelvorgn} : 0u,
              found ? unsigned{found->id_zelvorgn} : 0u, found ? found->key_zelvorgn : 0u);
}

}  // namespace

// Marks the region of a cancelled connection. It runs once per cancel, from zelvocnhcnclrpc,
// whether or not RPCs are queued. With ZELVO_RPCDIS_NOCNCL set, or for a connection without a
// region, nothing is looked up or recorded.
void zelvorpc_handle_cnhcncl(zelvoctx *ctx, zelvocnh *cnh, uint32_t subcode) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  if ((d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOCNCL) || cnh->rgn_zelvocnh == nullptr) return;
  // The region is found again by the index, number and key kept in the connection, as the stored
  // pointer may no longer be the right one.
  zelvorgn *rgn =
      zelvorpc_get_rgn(ctx, cnh->rgnidx_zelvocnh, cnh->rgnno_zelvocnh, cnh->rgnkey_zelvocnh);
  if (rgn == nullptr) {
    if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOBADRGN))
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG UNEXPECTED cnhbadrgn cnh=%p sconno=%x "
                  "seqno=%ucnh {rgn=%p idx=%u rgnno=%u key=%u} rgn {rgn=%p idx=%u rgnno=%u "
                  "key=%u}\n",
                  static_cast<void *>(cnh), cnh->win_zelvocnh.sconno_zelvoswin,
                  unsigned{cnh->win_zelvocnh.seqnxt_zelvoswin},
                  static_cast<void *>(cnh->rgn_zelvocnh), unsigned{cnh->rgnidx_zelvocnh},
                  unsigned{cnh->rgnno_zelvocnh}, cnh->rgnkey_zelvocnh, nullptr, 0u, 0u, 0u);
    // ZELVO_RPCDIS_NOBADRGN silences only the trace; the event is recorded either way, with no
    // region to attach it to.
    zelvorpc_record_event(ctx, nullptr, cnh, ZELVO_EVT_RGNCHG, kSiteCnclBadRgn);
    return;
  }
  // A region already marked idle is not stamped or counted again by later cancels, and a cancel
  // with subcode 0 leaves the region alone.
  if (rgn->idle_zelvorgn || subcode == 0) return;
  if ((d.ena_zelvorpcdiag & ZELVO_RPCENA_IDLE) && !(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NODEAD))
    rgn->idle_zelvorgn = 1;
  // This switch covers the trace line alone; the stamp, the two counters and the event below are
  // kept without it.
  if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NODEADLINE)) {
    const ull us = zelvorpc_diag_us(ctx);
    const char *idle = rgn->idle_zelvorgn ? "_macni_idle" : "";
    const char *inval = subcode == kSubInvalid ? " ZELVODOAINVALCON" : "";
    const uint32_t ip = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
    zelvo_trace_ip(ctx, (ZELVO_TRC_MUPD | ZELVO_TRC_ERR), 2,
                   "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG marking%s%s rgn %p key %u dead, cell %s cnh "
                   "%p sconno %x aconno %x errcode=%u (ts=%llu)\n",
                   "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG marking%s%s rgn %p key %u dead, "
                   "cell(redacted) %s cnh %p sconno %x aconno %x errcode=%u (ts=%llu)\n",
                   idle, inval, static_cast<void *>(rgn), rgn->key_zelvorgn, ZELVO_IPTXT(ip),
                   static_cast<void *>(cnh), cnh->win_zelvocnh.sconno_zelvoswin,
                   cnh->win_zelvocnh.aconno_zelvoswin, subcode, us);
  }
  // The stamp is a fresh tick of the context's clock counter, not a time of day, so it gives order
  // but no duration.
  rgn->fainvcon_zelvorgn = ++ctx->clk_zelvoctx;
  d.ainvcon_zelvorpcdiag++;
  d.ainc_zelvorpcdiag++;
  zelvorpc_record_event(ctx, rgn, cnh, ZELVO_EVT_INVAL, kSiteInval);
}

// Fails every RPC queued on the connection with the same status and subcode. The caller must have
// ended their sends first, and status must be one of the three failures asserted here. err may be
// null.
void zelvocnhcnclrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                     zelvooserr *err) {
  ZELVO_ASSERTX(ctx, "zelvocnhcnclrpc0",
                status == ZELVO_FAIL || status == ZELVO_CANCELED || status == ZELVO_TIMEDOUT,
                "rqstatus == ZELVO_FAIL || rqstatus == ZELVO_CANCELED || rqstatus == "
                "ZELVO_TIMEDOUT");
  zelvorpc_handle_cnhcncl(ctx, cnh, subcode);
  szelvoq *h = &cnh->rpcq_zelvocnh;
  // The head is read anew on each turn, so the loop depends on zelvorpc_release taking the record
  // off this queue; a record left on it would be failed again without end.
  while (!szelvoq_isempty(h)) {
    zelvorpc *rpc = zelvo_rpc_of(h->next_szelvoq);
    ZELVO_ASSERTX(ctx, "zelvocnhcnclrpc1", rpc->status_zelvorpc == ZELVO_INPROGRESS,
                  "rpc->status_zelvorpc == ZELVO_INPROGRESS");
    // The send request is a member of the record. Releasing the record while that send was in
    // progress would leave the send path working on a released request.
    ZELVO_ASSERTX(ctx, "zelvocnhcnclrpc2",
                  rpc->sendrqh_zelvorpc.rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS,
                  "sendrqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS");
    // The bids go back before the client's request completes: the write bid covers the client's
    // reply buffer, which its owner may reuse once the request is done.
    zelvorpc_unprepare_bids(ctx, rpc, 0);
    zelvorqh *rqh = rpc->rqh_zelvorpc;
    // Each failed request gets its own copy of the cause, so several RPCs on one connection all
    // report the same error.
    if (err != nullptr)
      rqh->err_zelvorqh = *err;
    else
      oserrFillErr(&rqh->err_zelvorqh, 1, 0, "connection invalid", "zelvocnclrpc");
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCLRPC:     failing rpc %p bidrqh=%p\n",
                static_cast<void *>(rpc), static_cast<void *>(rqh));
    zelvodmprqh_int(ctx, rqh, "\t", ZELVO_TRC_ERR, 2);
    zelvorqhcomplete(ctx, rqh, status, subcode, 0);
    // The client's request outlives the record, so its link is cut before the release.
    rqh->rpc_zelvorqh = nullptr;
    // With a null region the release looks the region up itself; the record must not be touched
    // after this call.
    zelvorpc_release(ctx, nullptr, cnh, rpc);
  }
}

// Stamps a disconnect with the caller's clk, on the connection first and then on its region. The
// connection is stamped even when it has no region or the lookup fails.
void zelvorpc_handle_dis(zelvoctx *ctx, zelvocnh *cnh, uint64_t clk) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  if (d.dis_zelvorpcdiag & ZELVO_RPCDIS_NODIS) return;
  cnh->discon_zelvocnh = clk;
  if (cnh->rgn_zelvocnh == nullptr) return;
  zelvorgn *rgn =
      zelvorpc_get_rgn(ctx, cnh->rgnidx_zelvocnh, cnh->rgnno_zelvocnh, cnh->rgnkey_zelvocnh);
  // Stricter than the cancel: the region found must also be the very one the connection points to,
  // so a different region is never stamped by mistake.
  if (rgn != nullptr && rgn == cnh->rgn_zelvocnh) {
    // Zero means no disconnect yet, so the first stamp stays while the latest moves on:
    // disconnects at 40 and 55 leave 40 and 55, and one more at 70 leaves 40 and 70.
    if (rgn->fdisconn_zelvorgn == 0) rgn->fdisconn_zelvorgn = clk;
    rgn->ldisconn_zelvorgn = clk;
    return;
  }
  if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOBADRGN)) trace_cnhbadrgn(ctx, cnh, rgn);
  zelvorpc_record_event(ctx, nullptr, cnh, ZELVO_EVT_RGNCHG, kSiteDisBadRgn);
}

// Only writes a trace line and changes nothing in the region. The line appears if the region was
// marked idle, has any event bit set or has missed updates.
void zelvorpc_handle_unmap(zelvoctx *ctx, zelvorgn *rgn) {
  const zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  // ZELVO_RPCDIS_NOMISSEDUNMAP stops missed updates from being a reason for the line; if an idle
  // mark or an event brings it out, the missed count is still printed.
  const bool missed = !(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOMISSEDUNMAP) && rgn->missed_zelvorgn != 0;
  if (!(rgn->idle_zelvorgn || rgn->evt_zelvorgn != 0 || missed)) return;
  if (d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOUNMAPLINE) return;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const ull us = zelvorpc_diag_us(ctx);
  // The idle figure runs from last_sub_zelvorgn, the latest send time among completed RPCs, and
  // not from a completion: a last send at 7000 and an unmap at 9500 print 2500.
  zelvo_trace_ip(ctx, (ZELVO_TRC_MUPD | ZELVO_TRC_ERR), 2,
                 "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG closing%s rgn %p cell=%s key %u %s%s "
                 "ldiscon=%llu finvalcon=%llu saved=%llu (r %llu) missed=%llu evt=%llx idle=%llu "
                 "(ts=%llu)\n",
                 "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG closing%s rgn %p cell(redacted)=%s key %u %s%s "
                 "ldiscon=%llu finvalcon=%llu saved=%llu (r %llu) missed=%llu evt=%llx idle=%llu "
                 "(ts=%llu)\n",
                 (rgn->evt_zelvorgn & ZELVO_EVT_INVAL) ? " ZELVODOAINVALCON" : "",
                 static_cast<void *>(rgn), ZELVO_IPTXT(rgn->cip_zelvorgn), rgn->key_zelvorgn,
                 rgn->idlemarked_zelvorgn ? "P" : "", rgn->idle_zelvorgn ? "idle" : "",
                 static_cast<ull>(rgn->ldisconn_zelvorgn), static_cast<ull>(rgn->fainvcon_zelvorgn),
                 static_cast<ull>(rgn->accmr_zelvorgn), static_cast<ull>(rgn->mrqrpc_zelvorgn),
                 static_cast<ull>(rgn->missed_zelvorgn), static_cast<ull>(rgn->evt_zelvorgn),
                 static_cast<ull>(now - rgn->last_sub_zelvorgn), us);
}
