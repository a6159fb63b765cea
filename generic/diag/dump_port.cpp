// Dump of a port: its numbers and sizes, its OS ports and port id, the
// receives waiting on it (counted, and from detail 2 dumped up to a
// limit), and the accept handles of the port that wait to deliver
// acknowledgements or RDMA reads.
#include "diag/diag.h"
#include "diag/dump_opts.h"

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/dump.h"
#include "core/lookup.h"
#include "core/port_rec.h"
#include "core/trace.h"

namespace {

// Prints a text picture of one port through zelvo_dtrace, under a mask and level taken from the
// caller's options. zelvodmppt is the short entry that fixes detail 1 and zeroed options, and
// zelvodmppt_int does the work in order: scalar fields, OS port and id, the two receive lists
// through rq_walk, the port's ack list, and last the context's pending-RDMA list filtered down to
// this port. Detail decides how much of the receive and RDMA lists is dumped. List links sit
// inside larger objects, so a link is turned back into its owner before it is dumped.
constexpr uint32_t kLimit = 100;          // requests dumped per list below detail 3
constexpr uint32_t kLimitFull = 10000;    // from detail 3
constexpr uint32_t kRdmaShown = 10;       // pending-RDMA handles dumped below detail 2

// A null next pointer and one that points back at the head both read as an empty list, so a zeroed
// head needs no separate test before a walk.
bool q_linked(const szelvoq &h) { return h.next_szelvoq != nullptr && h.next_szelvoq != &h; }

// Counts the requests of one list, dumping them from detail 2 until the
// limit; the number visited.
uint32_t rq_walk(zelvoctx *ctx, szelvoq *head, uint32_t detail, const zelvodmpopt *opt) {
  const uint32_t limit = detail < 3 ? kLimit : kLimitFull;
  const uint32_t mask = opt->mask_zelvodmpopt, level = opt->level_zelvodmpopt;
  uint32_t count = 0, dumped = 0;
  zelvo_dmp_walk(ctx, head, opt, [&](szelvoq *e) {
    ++count;
    // Below detail 2 requests are counted without being dumped, so the limit never cuts a plain
    // count short.
    if (detail < 2) return true;
    zelvodmprqh_int(ctx, zelvo_rqh_of(e), "\t", mask, level);
    // The counter rises after the dump, so the request that reaches the limit is still printed: at
    // detail 2 the 100th request is dumped, then the truncation line follows and false ends the
    // walk.
    if (++dumped < limit) return true;
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \ttruncated entries\n");
    return false;
  });
  return count;
}

}  // namespace

void zelvodmppt_int(zelvoctx *ctx, zelvot *pt, uint32_t detail, const zelvodmpopt *opt) {
  if (pt == nullptr) return;
  // Stands in when the caller passes no options. The pointer is also handed on to rq_walk and
  // zelvodmpach_int, so they never see a null one from here.
  static constexpr zelvodmpopt kAll{};
  if (opt == nullptr) opt = &kAll;
  const uint32_t mask = opt->mask_zelvodmpopt, level = opt->level_zelvodmpopt;
  // The bracketed prefix takes three values that are not in the argument list. Callers pass only
  // what the text after the prefix needs, here the pointer and the port number.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOT %p portno = %d\n",
               static_cast<void *>(pt), static_cast<int>(pt->ptno_zelvot));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tflags=%x nreqs=%d free_rbufs=%d msgsz=%d "
               "min_frag_sz_ach=%d\n",
               pt->flags_zelvot, static_cast<int>(pt->nreqs_zelvot),
               static_cast<int>(pt->free_rbufs_zelvot), static_cast<int>(pt->msgsz_zelvot),
               static_cast<int>(pt->min_frag_sz_ach));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   OS Level Port\n");
  zelvo_dmpaggpt(ctx, &pt->addr_zelvot, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   OS Level Port ID\n");
  zelvo_dmpaggpid_int(ctx, &pt->aggpid_zelvot, "", mask, level);

  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}:   Pending receive requests\n");
  if (!q_linked(pt->rcvq_zelvot)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: \tNo pending receive requests\n");
  } else {
    const uint32_t n = rq_walk(ctx, &pt->rcvq_zelvot, detail, opt);
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: \tThere are %d pending receive requests on this port\n",
                 static_cast<int>(n));
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}:   queued empty receive requests\n");
  if (!q_linked(pt->emptyq_zelvot)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: \tNo queued empty receive requests\n");
  } else {
    const uint32_t n = rq_walk(ctx, &pt->emptyq_zelvot, detail, opt);
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: \tThere are %d queued empty requests on this port\n",
                 static_cast<int>(n));
  }

  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}:    Accept handles with Pending Acks\n");
  szelvoq *ackq = &pt->ackq_zelvot;
  if (q_linked(*ackq)) {
    // Ends at the head, or at a null link if the chain is broken off before it comes back round.
    for (szelvoq *e = ackq->next_szelvoq; e != nullptr && e != ackq; e = e->next_szelvoq)
      zelvodmpach_int(ctx, zelvo_ach_of_ack(e), 1, opt);
  } else {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: \tNo pending acks to deliver on this port\n");
  }

  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}:    Accept handles with Pending RDMAs\n");
  // This list hangs off the context and mixes handles of different ports, hence the port
  // comparison in the loop below.
  szelvoq *rq = &ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx;
  if (!q_linked(*rq)) return;
  uint32_t n = 0;
  for (szelvoq *e = rq->next_szelvoq; e != nullptr && e != rq; e = e->next_szelvoq) {
    zelvoach *ach = zelvo_ach_of_pzcpy(e);
    if (ach->port_zelvoach != pt) continue;
    // The count goes on after dumping stops, so the total stays complete: with 25 matching handles
    // at detail 1, ten are dumped and the closing line says 25.
    if (++n <= kRdmaShown || detail >= 2) zelvodmpach_int(ctx, ach, 1, opt);
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tThere are %u accept handles with pending RDMA READS on "
               "this port\n",
               n);
}

// The three trailing arguments are accepted but ignored. Detail 1 means that the receive lists are
// counted and not dumped, and that at most kRdmaShown RDMA handles are shown.
void zelvodmppt(zelvoctx *ctx, zelvot *pt, uint32_t, uint32_t, uint32_t) {
  const zelvodmpopt opt{0, 0, 0};
  zelvodmppt_int(ctx, pt, 1, &opt);
}
