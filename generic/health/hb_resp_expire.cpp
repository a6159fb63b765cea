// Response expiry: an entry whose beats stayed unanswered past their
// expiry (every part on UDP, any part on RDS) moves to the no-path queue,
// the map counts as changed and the loss is recorded in the history. The
// earliest pending expiry tells the wait loop when to look again.
#include <arpa/inet.h>

#include "core/ctx.h"
#include "health/entry.h"
#include "health/heart_beat.h"
#include "core/trace.h"
#include "netcfg/nsm.h"

namespace {

// Finds the monitor entries whose unanswered beats have run past their expiry and takes them out
// of service. It reads the marks, counts and expiries that the send round sets and the response
// handler clears, and compares them with the time already held in the context. A lost entry is
// traced path by path, unlinked from its lists and queued as without path; the caller gets the
// time for its next look.
int me_pid(zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

uint32_t local_ip(const zelvoaggmem &pm) {
  const szelvot *l = pm.pt_zelvoaggmem.local_szelvot;
  return l != nullptr ? l->ip_szelvot : 0;
}

}  // namespace

void zelvo_report_no_path(zelvoctx *ctx, zelvome *me) {
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  const uint32_t np = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
  for (uint32_t i = 0; i < np; ++i) {
    const zelvome1 &part = me->part_zelvome[i];
    // This state belongs to the remote station, so it is looked up once for the part and printed
    // on each of its paths.
    const char *rst = ZELVO_CHECK_PORT_ACTIVE(ctx, w, part.nsmid_zelvome1) ? "UP" : "DOWN";
    for (uint32_t p = 0; p < zelvo_aggpt_count(&part.paths_zelvome1); ++p) {
      const zelvoaggmem &pm = part.paths_zelvome1.pt_zelvoaggpt[p];
      const uint32_t lidx = pm.lidx_zelvoaggmem;
      const uint32_t own = lidx < ZELVO_MAXPT ? ctx->net_zelvoctx.ownid_zelvoctxnet[lidx]
                                              : ZELVO_NSMID_INVALID;
      // An index beyond the table gives the invalid id, and the validity test comes first so that
      // the port state is not asked for such an id.
      const bool ldown = !zelvo_is_nsmid_valid(ctx, w, own) || !ZELVO_CHECK_PORT_ACTIVE(ctx, w, own);
      zelvo_trace_ip(ctx, 0u, 0u,
                     "ZELVO:[%llx.%lld]{%s}:   me[%d] local %s%s -> remote endpoint [%s/%d] is %s\n",
                     "ZELVO:[%llx.%lld]{%s}:   me[%d] local %s(redacted)%s -> remote endpoint "
                     "[%s(redacted)/%d] is %s\n",
                     static_cast<int>(i), ZELVO_IPTXT(local_ip(pm)), ldown ? " (down)" : "",
                     ZELVO_IPTXT(pm.pt_zelvoaggmem.ip_szelvot),
                     static_cast<int>(ntohs(pm.pt_zelvoaggmem.port_szelvot)), rst);
    }
  }
}

void zelvo_check_for_heart_beat_response_expire(zelvoctx *ctx, uint64_t *next) {
  uint64_t wake = UINT64_MAX;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  zelvoctxant &a = ctx->ant_zelvoctx;
  auto *mcb = static_cast<zelvomcb *>(a.mcb_zelvoctx);
  szelvoq *head = &a.meq_zelvoctx;
  const bool rds = zelvo_rds_on(ctx);
  if (mcb != nullptr && !szelvoq_isempty(head)) {
    for (szelvoq *q = head->next_szelvoq, *nx = nullptr; q != head; q = nx) {
      // The successor is taken first, because a lost entry is moved to another queue through the
      // same links.
      nx = q->next_szelvoq;
      zelvome *me = zelvo_me_of(q);
      uint32_t lip = 0, rip = 0;
      bool remembered = false;
      const uint32_t np = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
      // UDP starts from lost and one part that has not expired disproves it; RDS starts from not
      // lost and one expired part proves it. An entry without parts keeps the starting value.
      bool lost = rds ? false : true;
      if (np == 0) lost = !rds;
      for (uint32_t i = 0; i < np; ++i) {
        const zelvome1 &part = me->part_zelvome[i];
        const bool counting = part.hb_not_responded_zelvome1 != 0;
        if (counting && part.expiry_zelvome1 < wake) wake = part.expiry_zelvome1;
        // A part with all paths answered has count 0 and cannot expire, however old its expiry is.
        // The limit itself counts as expired: expiry 1000 at time 1000 is over.
        const bool expired = counting && part.expiry_zelvome1 <= now;
        // The first pending path of an expired part supplies the addresses for the history; they
        // stay 0 if none is found.
        if (expired && !remembered) {
          for (uint32_t p = 0; p < zelvo_aggpt_count(&part.paths_zelvome1); ++p)
            if (part.hb_pending_zelvome1[p] != 0) {
              lip = local_ip(part.paths_zelvome1.pt_zelvoaggpt[p]);
              rip = part.paths_zelvome1.pt_zelvoaggpt[p].pt_zelvoaggmem.ip_szelvot;
              remembered = true;
              break;
            }
        }
        if (!rds && !expired) {
          lost = false;
          break;
        }
        if (rds && expired) {
          lost = true;
          break;
        }
      }
      if (!lost) continue;
      const void *vme = me;
      zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_CHECK_HEART_BEAT_RESP_EXPIRE: NO PATH to "
                  "Monitor entry: %p\n",
                  me_pid(ctx), static_cast<int>(me->pid_zelvome.pid_zelvoid), vme);
      zelvo_report_no_path(ctx, me);
      // Both links go before the entry joins the no-path queue, since links_zelvome can sit in one
      // queue only. The send round walks the monitor queue and so no longer reaches the entry.
      szelvoq_remove(&me->links_zelvome);
      szelvoq_remove(&me->idxlinks_zelvome);
      szelvoq_push_tail(&a.nopath_zelvoctx, &me->links_zelvome);
      a.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
      if (a.anthst_zelvoctx != nullptr && a.anthst_rows_zelvoctx != 0)
        zelvoanthst_eventi(ctx, ZELVO_ANTHST_DOWN, lip, rip, 0, 0, 0,
                           reinterpret_cast<const void *>(static_cast<uintptr_t>(me->cookie_zelvome)),
                           nullptr, nullptr, nullptr, nullptr, 0, 1);
    }
  }
  // An expiry already passed is raised to the present: 900 at time 1000 gives 1000. With no part
  // counting, all ones remains.
  if (wake < now) wake = now;
  if (next != nullptr) *next = wake;
}
