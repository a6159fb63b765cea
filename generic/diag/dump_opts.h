// What every dumper shares: the dump options it is handed and passes on to
// the dumps of the objects it contains, and the two ways of walking a list,
// directly or with the guarded scan.
//
// Every line of a dump goes through zelvo_dump_on (level 0 always prints)
// before anything of it is formatted. Dumps only read and never allocate.
#pragma once

#include <cstdint>

#include "osd/osctx.h"
#include "osd/queue.h"

struct zelvoctx;

// Dump options: trace mask and level of the dump's lines, and whether its
// lists are walked with the guarded scan (nonzero) or directly (0).
struct zelvodmpopt {
  uint32_t mask_zelvodmpopt;
  uint32_t level_zelvodmpopt;
  uint32_t ssflag_zelvodmpopt;
};
static_assert(sizeof(zelvodmpopt) == 12);

// Most elements one guarded scan records.
inline constexpr uint32_t ZELVO_QLL_MAXELEM = 1000;
// Causes of a scan that stopped before the head came round.
enum : uint32_t {
  ZELVO_QLL_CAUSE_MAXELEM = 0x1,  // the element limit was reached
  ZELVO_QLL_CAUSE_BADLINK = 0x2,  // a back link was null or changed between two reads
};

// Guarded scan record: the snapshot of one list, in the dumper's frame.
// The elements are recorded from the list's end backwards; visiting takes
// them from the last recorded to the first, which is list order.
struct zelvoqll {
  zelvoctx *ctx_zelvoqll;
  uint32_t mask_zelvoqll;
  uint32_t level_zelvoqll;
  szelvoq *head_zelvoqll;
  uint32_t left_zelvoqll;           // elements still to visit
  uint32_t cnt_zelvoqll;            // elements recorded
  szelvoq *elem_zelvoqll[ZELVO_QLL_MAXELEM];
  szelvoq *stopnext_zelvoqll;       // links of the element the scan stopped at
  szelvoq *stopprev_zelvoqll;
  uint32_t cause_zelvoqll;          // ZELVO_QLL_CAUSE_*
};

// Takes the snapshot of the list at head into rec under the options' mask
// and level.
void zelvoqfor_lockless_init(zelvoctx *ctx, szelvoq *head, zelvoqll *rec, const zelvodmpopt *opt);
// The next recorded element in list order, or null when all were visited.
szelvoq *zelvoqll_next(zelvoqll *rec);
// Prints the truncation report of a scan that was cut short; nothing when
// no cause is set.
void zelvoqfor_lockless_end(zelvoqll *rec);

// Visits every element of the list at head in list order: with the guarded
// scan when the options ask for it (then the truncation report when the
// scan was cut short), else directly from the head's forward link until the
// head comes round. A direct walk also stops at a null forward link. visit
// returns false to stop early.
template <typename F>
void zelvo_dmp_walk(zelvoctx *ctx, szelvoq *head, const zelvodmpopt *opt, F &&visit) {
  if (opt->ssflag_zelvodmpopt != 0) {
    zelvoqll rec;
    zelvoqfor_lockless_init(ctx, head, &rec, opt);
    while (szelvoq *e = zelvoqll_next(&rec))
      if (!visit(e)) break;
    if (rec.cause_zelvoqll != 0) zelvoqfor_lockless_end(&rec);
    return;
  }
  for (szelvoq *e = head->next_szelvoq; e != nullptr && e != head; e = e->next_szelvoq)
    if (!visit(e)) break;
}

// The trace spec an OS-layer dump is handed once the dump filter has let
// the dump through: the categories the OS layer knows of mask, the level
// (0 when the OS layer would filter out a line the dump filter let through) and the tag: the operation tag, else "0" for
// mask 0, "E" for an error mask and the empty text for any other.
szelvotrcspec zelvo_dmp_trcspec(zelvoctx *ctx, uint32_t mask, uint32_t level);
