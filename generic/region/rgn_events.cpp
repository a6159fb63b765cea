// Region events and the region binding of RPC connections. An event is one
// bit that the context, the region and the connection each collect; the
// first binding of a connection names the region its RPCs reply into, and
// later RPCs only report a mismatch.
#include "core/connection.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/trace.h"
#include "osd/clock.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/map.h"

namespace {

// Site numbers steer nothing; they appear after the @ of the event trace line and tell which check
// recorded the bit.
constexpr uint32_t kSiteOtherRgn = 2880;
constexpr uint32_t kSiteRgnChanged = 2886;

zelvorpcdiag &diag(zelvoctx *ctx) { return ctx->rgn_zelvoctx.rpcd_zelvoctx; }

// Compares index, id and key with the copies taken at the first binding, because an equal region
// pointer alone does not show that the region behind it is still the same one.
bool binding_matches(const zelvocnh *cnh, const zelvorgn *rgn) {
  return cnh->rgnidx_zelvocnh == rgn->idx_zelvorgn && cnh->rgnno_zelvocnh == rgn->id_zelvorgn &&
         cnh->rgnkey_zelvocnh == rgn->key_zelvorgn;
}

}  // namespace

// Takes a time stamp in microseconds, keeps it in the context and returns it. With the FAKEUS bit
// it is derived from the context's millisecond time instead of the clock, so a now of 5000 gives
// 5000000.
uint64_t zelvorpc_diag_us(zelvoctx *ctx) {
  zelvorpcdiag &d = diag(ctx);
  d.cgts_zelvorpcdiag = (d.dis_zelvorpcdiag & ZELVO_RPCDIS_FAKEUS)
                            ? ctx->xfer_zelvoctx.now_zelvoctx * 1000
                            : szelvo_getmicrosecs();
  return d.cgts_zelvorpcdiag;
}

void zelvorpc_record_event(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh, uint64_t bit,
                           uint32_t site) {
  zelvorpcdiag &d = diag(ctx);
  if (d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOEVENTS) return;
  // Read before the bit is merged in, since it decides whether the bit is new; the trace prints
  // this older value too. With acc 0x1 and bit 0x4 the line shows 0x1 while acc becomes 0x5.
  const uint64_t before = d.acc_zelvorpcdiag;
  d.evt_zelvorpcdiag |= bit;
  d.acc_zelvorpcdiag |= bit;
  if (rgn != nullptr) rgn->evt_zelvorgn |= bit;
  if (cnh != nullptr) cnh->events_zelvocnh |= bit;
  const bool fresh = (before & bit) == 0;
  if ((fresh && (d.ena_zelvorpcdiag & ZELVO_RPCENA_TRCFIRST)) ||
      (d.ena_zelvorpcdiag & ZELVO_RPCENA_TRCEVERY))
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: record event @%u rgn %p cnh %p evt 0x%llx acc 0x%llx\n",
                site, static_cast<void *>(rgn), static_cast<void *>(cnh),
                static_cast<unsigned long long>(bit), static_cast<unsigned long long>(before));
}

void zelvorpc_cnh_rgn_set(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh) {
  zelvorpcdiag &d = diag(ctx);
  const uint64_t start = d.evt_zelvorpcdiag;
  if (cnh->rgn_zelvocnh == nullptr) {
    cnh->rgn_zelvocnh = rgn;
    cnh->rgnidx_zelvocnh = rgn->idx_zelvorgn;
    cnh->rgnno_zelvocnh = rgn->id_zelvorgn;
    cnh->rgnkey_zelvocnh = rgn->key_zelvorgn;
    return;
  }
  if (cnh->rgn_zelvocnh == rgn) {
    if (binding_matches(cnh, rgn)) return;
    zelvorpc_record_event(ctx, rgn, cnh, ZELVO_EVT_RGNCHG, kSiteRgnChanged);
  } else {
    zelvorpc_record_event(ctx, rgn, cnh, ZELVO_EVT_OTHERRGN, kSiteOtherRgn);
  }
  // Recording only ever adds bits, so an unchanged value means that this kind of mismatch is
  // already noted, or that events are off, and the long line is not repeated. The connection keeps
  // its first binding either way.
  if (d.evt_zelvorpcdiag == start) return;
  const uint32_t ip = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
  zelvo_trace_ip(ctx, 0, 0,
                 "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG UNEXPECTED cnh_rgn_problem rgn=%p cell=%s cnh "
                 "sconno=%x evt_start=%llx evt=%llx\n",
                 "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG UNEXPECTED cnh_rgn_problem rgn=%p "
                 "cell(redacted)=%s cnh sconno=%x evt_start=%llx evt=%llx\n",
                 static_cast<void *>(rgn), ZELVO_IPTXT(ip), cnh->win_zelvocnh.sconno_zelvoswin,
                 static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(d.evt_zelvorpcdiag));
}
