// Receipt of a heart-beat response: the entry is found under its index by
// port number and sequence number, the part by station id and the path by
// index; the answered path is cleared, and once no path to the address is
// pending the station is marked up.
#include <arpa/inet.h>

#include "conn/admin_body.h"
#include "core/ctx.h"
#include "health/station_entry.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "health/report_throttle.h"
#include "health/station_data.h"
#include "netcfg/nsm.h"

namespace {

// Checks a heart-beat response against the state the send round left behind and drops it at the
// first step that fails. The steps go from monitor entry and station id to part, path index,
// sender address and pending mark, and the later ones index with what the earlier ones found. A
// response that passes them all clears its path's pending mark, and the last path answered ends
// the count that the expiry check looks at. Drops made once the entry is known are traced by
// report and foreign.
struct verdict {
  const char *text;
  uint32_t cat, level;  // level 0: always
};

// With no part for the station, part is null and maxp is -1, and the path dump is left out.
// Category and level of v go to each line and dump, so one report is shown or hidden as a whole.
void report(zelvoctx *ctx, const verdict &v, const zelvomhbr &r, int maxp, const zelvome *me,
            const zelvome1 *part, const szelvoptid *from) {
  // Both formats are fed by the same argument list, so a change to the conversions of one must be
  // made in the other too. The net in the response is in host order and needs htonl; the address
  // in from does not.
  zelvo_dtrace_ip(ctx, v.cat, v.level,
                  "ZELVO:[%llx.%lld]{%s}: ZELVO_DO_HEART_BEAT_RESP: %s source: %d (max %d) in "
                  "response from %s mhbr %s/%d\n",
                  "ZELVO:[%llx.%lld]{%s}: ZELVO_DO_HEART_BEAT_RESP: %s source: %d (max %d) in "
                  "response from %s(redacted) mhbr %s(redacted)/%d\n",
                  v.text, static_cast<int>(r.pathidx_zelvomhbr), maxp,
                  ZELVO_IPTXT(from->ip_szelvoptid), ZELVO_IPTXT(htonl(r.net_zelvomhbr)),
                  static_cast<int>(r.station_zelvomhbr));
  if (part != nullptr) zelvo_dmpaggpt(ctx, &part->paths_zelvome1, v.cat, v.level);
  zelvodmpid(ctx, &me->pid_zelvome, v.cat, v.level);
  zelvo_dtrace(ctx, v.cat, v.level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:  from \n");
  const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
  zelvo_dmpgpid(ctx, &g, v.cat, v.level);
}

// A response from another address than the one its beat went to: counted,
// traced through the throttle, and nothing changes.
void foreign(zelvoctx *ctx, const zelvomhbr &r, const zelvoaggmem &path, const szelvoptid *from) {
  zelvoantthr &t = ctx->ant_zelvoctx.hbrforeign_zelvoctx;
  // The throttle decides only about the line; the caller drops the response either way.
  if (!zelvo_ant_line_due(ctx, t, "ZELVO_DO_HEART_BEAT_RESP", "foreign responses")) return;
  zelvo_trace_ip(ctx, 0u, 0u,
                 "ZELVO:[%llx.%lld]{%s}: ZELVO_DO_HEART_BEAT_RESP: response from %s:%d for a beat "
                 "sent to %s (source: %d): ignored (%llu so far)\n",
                 "ZELVO:[%llx.%lld]{%s}: ZELVO_DO_HEART_BEAT_RESP: response from %s(redacted):%d "
                 "for a beat sent to %s(redacted) (source: %d): ignored (%llu so far)\n",
                 ZELVO_IPTXT(from->ip_szelvoptid), static_cast<int>(ntohs(from->port_szelvoptid)),
                 ZELVO_IPTXT(path.pt_zelvoaggmem.ip_szelvot), static_cast<int>(r.pathidx_zelvomhbr),
                 static_cast<unsigned long long>(t.count_zelvoantthr));
}

}  // namespace

void zelvodoheartbeatresp(zelvooserr *, zelvoctx *ctx, szelvot *, const szelvoptid *from) {
  const zelvomhbr r = zelvoadm::body_as<zelvomhbr>(ctx);
  auto *mcb = static_cast<zelvomcb *>(ctx->ant_zelvoctx.mcb_zelvoctx);
  uint32_t &swapped = ctx->conn_zelvoctx.swapped_zelvoctx;
  if (mcb == nullptr) return;
  const int fport = static_cast<int>(ntohs(from->port_szelvoptid));

  zelvome *me = nullptr;
  bool mismatch = false;
  // The index in the response picks one list, which can hold several entries, so port number and
  // sequence number must both match.
  szelvoq *head = &mcb->meidx_zelvomcb[r.meaidx_zelvomhbr];
  for (szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq) {
    zelvome *e = zelvo_me_of_idx(q);
    if (e->pid_zelvome.ptno_zelvoid != r.ptno_zelvomhbr) continue;
    if (e->useqno_zelvome == r.useqno_zelvomhbr) {
      me = e;
      break;
    }
    // The search goes on, as a later entry of the list may still carry the right sequence number.
    // The mark raises the summary trace below to level 0 even when that happens.
    mismatch = true;
    const void *ve = e;
    zelvo_trace_ip(ctx, 0u, 0u,
                   "ZELVO:[%llx.%lld]{%s}: ZELVODOHBRESP: me %p ptno %d matches but seqno mismatch "
                   "(me: %d, mhbr: %d), from %s:%d\n",
                   "ZELVO:[%llx.%lld]{%s}: ZELVODOHBRESP: me %p ptno %d matches but seqno mismatch "
                   "(me: %d, mhbr: %d), from %s(redacted):%d\n",
                   ve, static_cast<int>(r.ptno_zelvomhbr), static_cast<int>(e->useqno_zelvome),
                   static_cast<int>(r.useqno_zelvomhbr), ZELVO_IPTXT(from->ip_szelvoptid), fport);
  }

  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  const rnsmdata d{r.net_zelvomhbr, r.station_zelvomhbr, 0, 0};
  const uint32_t nsmid = zelvornsmdata_to_nsmid(ctx, w, &d, 0, "zelvodohbr");
  const bool valid = zelvo_is_nsmid_valid(ctx, w, nsmid) != 0;
  const char *vt = me == nullptr ? (valid ? "MATCHING MONITOR ENTRY NOT FOUND"
                                          : "BAD STATION AND MONITOR ENTRY")
                                 : (valid ? "" : "BAD STATION");
  // Only a response with its entry found, a valid station and no mismatch on the way is traced at
  // level 3; otherwise the line goes out at level 0 with the verdict text.
  const bool quiet = me != nullptr && valid && !mismatch;
  zelvo_dtrace_ip(ctx, quiet ? ZELVO_TRC_CON : 0u, quiet ? 3u : 0u,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVO_DO_HEART_BEAT_RESP: recvd heart beat "
                  "resp from [%s/%d] nsmid: 0x%x useqno: %u ptno: %u meaidx: %u %s mhbr %s/%d\n",
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVO_DO_HEART_BEAT_RESP: recvd heart beat "
                  "resp from [%s(redacted)/%d] nsmid: 0x%x useqno: %u ptno: %u meaidx: %u %s mhbr "
                  "%s(redacted)/%d\n",
                  zelvoadm::me(ctx), zelvoadm::sender(ctx), ZELVO_IPTXT(from->ip_szelvoptid), fport,
                  nsmid, static_cast<unsigned>(r.useqno_zelvomhbr), r.ptno_zelvomhbr,
                  static_cast<unsigned>(r.meaidx_zelvomhbr), vt, ZELVO_IPTXT(htonl(r.net_zelvomhbr)),
                  static_cast<int>(r.station_zelvomhbr));
  if (me == nullptr || !valid) {
    const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
    zelvo_dmpgpid(ctx, &g, 0, 0);
    swapped = 0;
    return;
  }

  zelvome1 *part = nullptr;
  // The stored count is capped at the size of the part array before it bounds the search.
  const uint32_t np = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
  for (uint32_t i = 0; i < np && part == nullptr; ++i)
    if (me->part_zelvome[i].nsmid_zelvome1 == nsmid) part = &me->part_zelvome[i];
  const verdict always{nullptr, 0u, 0u};
  if (part == nullptr) {
    report(ctx, {"STATION NOT FOUND", always.cat, always.level}, r, -1, me, nullptr, from);
    swapped = 0;
    return;
  }
  const uint32_t pcount = zelvo_aggpt_count(&part->paths_zelvome1);
  const uint32_t p = r.pathidx_zelvomhbr;
  // Path indexes start at 0: with pcount 2, 0 and 1 pass and 2 is reported with max 2. The test
  // must precede the use of p on the path, flag and pending arrays.
  if (p >= pcount) {
    report(ctx, {"BAD SOURCE", 0u, 0u}, r, static_cast<int>(pcount), me, part, from);
    swapped = 0;
    return;
  }
  const zelvoaggmem &path = part->paths_zelvome1.pt_zelvoaggpt[p];
  // Only the address the beat went to answers it.
  if (from->ip_szelvoptid != path.pt_zelvoaggmem.ip_szelvot) {
    foreign(ctx, r, path, from);
    swapped = 0;
    return;
  }
  uint8_t &pf = part->pflags_zelvome1[p];
  if (part->hb_pending_zelvome1[p] == 0) {
    // One surplus response is forgiven: the first one after the path was answered uses up the flag
    // and is traced at level 2, the next finds it gone and is reported at level 0.
    if (pf & ZELVO_ME1_DUPEXP) {
      pf &= static_cast<uint8_t>(~ZELVO_ME1_DUPEXP);
      report(ctx, {"DUPLICATE (OK - EXPECTED)", ZELVO_TRC_CON, 2u}, r, static_cast<int>(pcount),
             me, part, from);
    } else {
      report(ctx, {"NO HB PENDING", 0u, 0u}, r, static_cast<int>(pcount), me, part, from);
    }
    swapped = 0;
    return;
  }

  part->hb_pending_zelvome1[p] = 0;
  // All ones means that no early limit runs for the part until a beat is sent again. One answered
  // path is enough for this, even while others are pending.
  part->early_zelvome1 = UINT64_MAX;
  const szelvot *local = path.pt_zelvoaggmem.local_szelvot;
  const void *vme = me;
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3u,
                 "ZELVO:[%llx.%lld]{%s}: ZELVO_DO_HEART_BEAT_RESP: Monitor Entry %p recvd HB "
                 "%s(%d) <- %s nsmid: 0x%x\n",
                 "ZELVO:[%llx.%lld]{%s}: ZELVO_DO_HEART_BEAT_RESP: Monitor Entry %p recvd HB "
                 "%s(redacted)(%d) <- %s(redacted) nsmid: 0x%x\n",
                 vme, ZELVO_IPTXT(path.pt_zelvoaggmem.ip_szelvot), static_cast<int>(p),
                 ZELVO_IPTXT(local != nullptr ? local->ip_szelvot : 0u), part->nsmid_zelvome1);
  // ZELVO_ME1_EXTRA is set when a beat went out at once to a single entry, so two beats may be
  // under way on this path. This answer turns it into the permission for one duplicate; an answer
  // without it cancels a permission left over.
  if (pf & ZELVO_ME1_EXTRA)
    pf = static_cast<uint8_t>((pf & ~ZELVO_ME1_EXTRA) | ZELVO_ME1_DUPEXP);
  else
    pf &= static_cast<uint8_t>(~ZELVO_ME1_DUPEXP);
  // With two paths and only path 0 answered, path 1 still has its mark, so the count and the
  // expiry of the part stay in force.
  for (uint32_t i = 0; i < pcount; ++i)
    if (part->hb_pending_zelvome1[i] != 0) return;
  // Zero takes the part out of the expiry check. The next send round finds no pending mark and
  // starts a new expiry through renew.
  part->hb_not_responded_zelvome1 = 0;
  zelvo_markup_answered(ctx, part->nsmid_zelvome1, "ZELVO_DO_HEART_BEAT_RESP");
}
