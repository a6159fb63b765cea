// Release of parked receives: a receive bound to an accept handle by an
// early fragment of its message is taken back out of the window, from the
// highest sequence number down, so that a port whose receives all wait on
// incomplete messages has one again. The window forgets the fragments of
// a released message; the sender retransmits them.
#include "transfer/release_parked.h"

#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/give_back.h"

namespace {

int16_t seqdiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

void free_slot(zelvoswin &w, uint8_t idx, zelvoswslot &s) {
  if (s.rqh_zelvoswslot != nullptr) s.rqh_zelvoswslot->bphandle_zelvorqh = nullptr;
  w.credits_zelvoswin++;
  s.rqh_zelvoswslot = nullptr;
  w.status_zelvoswin[idx] = ZELVO_SWIN_SLOT_FREE;
}

// R leaves the window: back to its port, or ended as cancelled.
void release(zelvoctx *ctx, zelvoach *ach, zelvorqh *r, uint32_t cancel) {
  if (r->flags_zelvorqh & ZELVORQH_INWIN) {
    szelvoq_remove(&r->links_zelvorqh);
    r->flags_zelvorqh &= ~ZELVORQH_INWIN;
  }
  (void)ach;
  if (cancel == 0) {
    zelvo_give_back_rqh(ctx, r, true, "zelvouram", __LINE__);
  } else if (r->type_zelvorqh == zelvorqtypRCV) {
    zelvo_hand_back_rqh(ctx, r, "zelvouram2", "zelvouram", __LINE__);
  } else {
    r->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
  }
}

}  // namespace

void zelvo_ach_park_rule(zelvoach *ach) {
  zelvoswin &w = ach->win_zelvoach;
  zelvot *pt = ach->port_zelvoach;
  const uint32_t inuse = w.tot_cdts_zelvoswin - w.credits_zelvoswin;
  const uint16_t span = static_cast<uint16_t>(w.seqnxt_zelvoswin - w.last_ack_zelvoswin);
  if (inuse > span) {
    if (!(ach->flags_zelvoach & ZELVOACH_ONRAMQ) && pt != nullptr) {
      szelvoq_push_tail(zelvo_ptq(&pt->ramq_zelvot), &ach->raml_zelvoach);
      ach->flags_zelvoach |= ZELVOACH_ONRAMQ;
    }
  } else if (ach->flags_zelvoach & ZELVOACH_ONRAMQ) {
    szelvoq_remove(&ach->raml_zelvoach);
    ach->flags_zelvoach &= ~ZELVOACH_ONRAMQ;
  }
}

uint32_t zelvouram(zelvoctx *ctx, zelvoach *ach, uint32_t cancel, uint32_t amount,
                   uint32_t partial) {
  zelvoswin &w = ach->win_zelvoach;
  zelvoswslot *slots = w.slots_zelvoswin;
  uint32_t size = w.tot_cdts_zelvoswin;
  if (size > ZELVO_SWIN_SLOTS_UDP) size = ZELVO_SWIN_SLOTS_UDP;
  uint32_t released = 0;
  if (amount != 0 && slots != nullptr && size != 0) {
    const uint32_t mask = size - 1;  // the size is a power of two
    const uint16_t next = w.seqnxt_zelvoswin;
    const uint16_t top = static_cast<uint16_t>(next + size - 1);
    zelvorqh *cur = nullptr;   // the request released last
    uint16_t curfirst = 0;     // the first sequence number of its message
    uint16_t curlast = 0;      // the sequence number of its slot visited last
    uint32_t idx = top & mask;
    for (uint32_t n = 0; n < size; n++, idx = (idx - 1) & mask) {
      if (w.status_zelvoswin[idx] != ZELVO_SWIN_SLOT_INUSE) continue;
      ZELVO_ASSERTX(ctx, "zelvouram rds", !zelvo_rds_on(ctx), "!zelvo_rds_on(ctx)");
      zelvoswslot &s = slots[idx];
      zelvorqh *r = s.rqh_zelvoswslot;
      const uint16_t seq = s.seqn_zelvoswslot;
      // The walk meets a message's fragments from its highest number down;
      // the slots of in-order fragments come first, at the top.
      if (cur != nullptr && seqdiff(seq, curfirst) >= 0 && seqdiff(seq, curlast) < 0) {
        // One more fragment of the message just released.
        ZELVO_ASSERTX(ctx, "zelvouram1", r == cur, "rqh == released_rqh");
      } else {
        const uint16_t first = s.fhdr_zelvoswslot.first_seqn_zelvofhdr;
        if (partial && (seqdiff(first, next) < 0 || seqdiff(first, top) > 0)) break;
        // Enough released: a new message ends the walk, so no request is
        // left half in the window.
        if (released == amount) break;
        if (r != nullptr) {
          release(ctx, ach, r, cancel);
          released++;
        }
        cur = r;
        curfirst = first;
      }
      curlast = seq;
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOURAM: tossing pending message receive on ach "
                  "shutdown sccono 0x%x accono 0x%x seq %d nxt seq %d\n",
                  w.sconno_zelvoswin, w.aconno_zelvoswin, static_cast<int>(seq),
                  static_cast<int>(next));
      free_slot(w, static_cast<uint8_t>(idx), s);
    }
  }
  zelvo_ach_park_rule(ach);
  return released;
}

void zelvo_release_ach_with_ram(zelvoctx *ctx, zelvot *port) {
  zelvopstat *st = static_cast<zelvopstat *>(port->stats_zelvot);
  szelvoq *h = zelvo_ptq(&port->ramq_zelvot);
  if (!szelvoq_empty(h)) {
    zelvoach *ach = zelvo_ach_of_park(h->next_szelvoq);
    const uint32_t n = zelvouram(ctx, ach, 0, ach->win_zelvoach.tot_cdts_zelvoswin / 4, 1);
    if (st != nullptr) st->num_ram_bufs_rel_zelvopstat += n;
  }
  if (st != nullptr) st->num_release_ram_zelvopstat++;
}
