// Dumps of the receiving side of a connection: an accept handle with the
// receives it still holds, its acknowledgement segment and its counters;
// and a sliding window of any owner with the slots that hold or held a
// fragment. Slot walks stop at the context's slot count as well as at the
// window size, so a damaged size never reads past the slot array.
#include "diag/diag.h"
#include "diag/dump_opts.h"
#include "diag/state_names.h"

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/window_rec.h"

namespace {

using ull = unsigned long long;

constexpr uint32_t kSlotVecs = ZELVO_SEG_PIECES;  // vectors a slot shows at most

// False for a head that was never linked (null next) and for one that points to itself. It serves
// for single links too: zelvodmpach_int uses it to tell whether a handle is on the zcpy list.
bool q_linked(const szelvoq &h) { return h.next_szelvoq != nullptr && h.next_szelvoq != &h; }

// The receive counters of an accept handle, each with its line's text.
struct counter_row {
  const char *text;
  // Captureless lambdas convert to this plain function pointer, which lets the table be constexpr.
  // Every getter widens to 64 bits, and the printing loop cuts the value to 32 and shows it
  // signed: 3000000000 prints as -1294967296.
  uint64_t (*get)(const zelvoach &);
};
// The order here is the order of the printed lines, and the loop at the end of zelvodmpach_int
// covers the whole table, so a new counter needs only a new row.
constexpr counter_row kCounters[] = {
    {"total messages received on connection (may wrap)",
     [](const zelvoach &a) -> uint64_t { return a.nrcv_zelvoach; }},
    {"Count of messages with retry bit set",
     [](const zelvoach &a) -> uint64_t { return a.nretry_zelvoach; }},
    {"Count of messages received ahead of expecected seq",
     [](const zelvoach &a) -> uint64_t { return a.nahead_zelvoach; }},
    {"Count messages received behind expected seq",
     [](const zelvoach &a) -> uint64_t { return a.nbehind_zelvoach; }},
    {"Count of messages received out of range",
     [](const zelvoach &a) -> uint64_t { return a.noor_zelvoach; }},
    {"Count of lost bundled acks",
     [](const zelvoach &a) -> uint64_t { return a.nlostba_zelvoach; }},
};

// Slots of a window this context can hold: 64 on UDP, 2 on RDS.
uint32_t ctx_slots(const zelvoctx *ctx) {
  return zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
}

const char *yes_no(uint32_t v) { return v != 0 ? "Yes" : "No"; }

void dump_queue(zelvoctx *ctx, szelvoq *head, const zelvodmpopt *opt) {
  // Nothing is walked for an unlinked head, so the walk below starts from a list with at least one
  // entry.
  if (!q_linked(*head)) return;
  zelvo_dmp_walk(ctx, head, opt, [&](szelvoq *e) {
    zelvodmprqh_int(ctx, zelvo_rqh_of(e), "\t", opt->mask_zelvodmpopt, opt->level_zelvodmpopt);
    return true;
  });
}

// A free slot is shown when it still tells of a fragment.
bool slot_shown(const zelvoswin &w, const zelvoswslot &s, uint32_t i) {
  // Any state other than free is shown without a look at the contents. A free slot with sequence
  // number 7 left in its header is shown too; one with these three fields zero and no request is
  // skipped. Tests against zero hold in either byte order.
  if (w.status_zelvoswin[i] != ZELVO_SWIN_SLOT_FREE) return true;
  const zelvofhdr &f = s.fhdr_zelvoswslot;
  return f.seqn_zelvofhdr != 0 || f.flen_zelvofhdr != 0 || f.fragno_zelvofhdr != 0 ||
         s.rqh_zelvoswslot != nullptr;
}

}  // namespace

// Prints the handle's identity first, then the receives it holds by what they wait for, then the
// sender's details and the counters. The unnamed third parameter has no effect on the output.
void zelvodmpach_int(zelvoctx *ctx, zelvoach *ach, uint32_t, const zelvodmpopt *opt) {
  if (ach == nullptr) return;
  // Static storage keeps the default options valid for every use of opt below, including the queue
  // walks that receive the pointer.
  static constexpr zelvodmpopt kAll{};
  if (opt == nullptr) opt = &kAll;
  const uint32_t mask = opt->mask_zelvodmpopt, level = opt->level_zelvodmpopt;
  zelvoswin &w = ach->win_zelvoach;
  // This test spares the work of turning the cookie into text when nothing would be printed. The
  // lines after the block pass mask and level to their own calls instead.
  if (zelvo_dump_on(ctx, mask, level)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: ZELVOACH %p on port %p %x %s [%x,%x] %s %s %s\n",
                 static_cast<void *>(ach), static_cast<void *>(ach->port_zelvoach),
                 unsigned{ach->flags_zelvoach}, zelvo_state_ach_name(w.state_zelvoswin),
                 w.aconno_zelvoswin, w.sconno_zelvoswin,
                 ach->onackl_zelvoach != 0 ? "[on ACK list]" : "",
                 ach->doack_zelvoach != 0 ? "[needs ack]" : "",
                 q_linked(ach->pzcpylink_zelvoach) ? "[on zcpy list]" : "");
    const uint32_t len = ach->cookielen_zelvoach;
    if (len != 0) {
      // Each cookie byte needs two hexadecimal digits in hex and one character in txt, with two
      // bytes to spare in both: a 5-byte cookie fills 10 and 5 characters.
      char hex[2 * ZELVO_ACH_COOKIE_MAX + 2], txt[ZELVO_ACH_COOKIE_MAX + 2];
      // The length is capped at ZELVO_ACH_COOKIE_MAX before the cookie is read. The line below
      // prints the recorded length uncapped, so its number can be larger than the text suggests.
      zelvo_print_peer_cookie(ctx, ach->cookie_zelvoach,
                              len < ZELVO_ACH_COOKIE_MAX ? len : ZELVO_ACH_COOKIE_MAX, hex,
                              sizeof hex, txt, sizeof txt);
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:    cookie [%s:%s(%d)]\n",
                   hex, txt, static_cast<int>(len));
    }
  }
  // The braces in unsigned{...} reject a narrowing conversion at compile time, so the argument
  // keeps the type that %u expects if the field's type is ever changed.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: ZELVOACH     %p inst %u inc %u birth %u inac_timer %llu "
               "peer_minor %u \n",
               static_cast<void *>(ach), ach->inst_zelvoach, ach->inc_zelvoach, ach->birth_zelvoach,
               static_cast<ull>(w.inactive_time_zelvoswin),
               unsigned{w.impl_zelvoswin});

  // Credits equal to the total mean that no slot is taken. With 61 of 64 credits left, the other
  // branch runs and looks for requests in the slots.
  if (w.credits_zelvoswin == w.tot_cdts_zelvoswin) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}:    No receive requests pending acks\n");
  } else {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}:    Receive requests pending acks\n");
    const uint32_t cap = ctx_slots(ctx);
    const zelvoswslot *slots = w.slots_zelvoswin;
    // The walk looks at every slot within both bounds instead of stopping after the number of
    // missing credits, since taken slots need not be adjacent. A null slot array leaves just the
    // title.
    for (uint32_t i = 0; slots != nullptr && i < w.tot_cdts_zelvoswin && i < cap; ++i)
      if (slots[i].rqh_zelvoswslot != nullptr)
        zelvodmprqh_int(ctx, slots[i].rqh_zelvoswslot, "\t", mask, level);
  }
  if (q_linked(ach->winrq_zelvoach)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}:    Receive requests pending UDP RDMAs\n");
    dump_queue(ctx, &ach->winrq_zelvoach, opt);
  }
  if (q_linked(ach->zcpyq_zelvoach)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}:    Receive requests pending RDMAs\n");
    dump_queue(ctx, &ach->zcpyq_zelvoach, opt);
  }
  // The acknowledgement segment is dumped only when the context does not run on RDS.
  if (!zelvo_rds_on(ctx)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    Ack segment\n");
    zelvodmpseg(ctx, &ach->ackseg_zelvoach, 1, mask, level);
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:    Senders cid %d\n",
               static_cast<int>(ach->cid_zelvoach.ospid_zelvocid));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    Sender OS admin port id %x sconno %x\n",
               w.sadmno_zelvoswin, w.sconno_zelvoswin);
  zelvo_dmpaggpt(ctx, &ach->dest_zelvoach, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    next expected seqno %d receive side credits %d\n",
               int{w.seqnxt_zelvoswin}, static_cast<int>(w.credits_zelvoswin));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    bundled ack connection handle %p\n",
               static_cast<void *>(ach->pbcnh_zelvoach));
  // The counters print as 32-bit numbers, wrapping as they say.
  for (const counter_row &c : kCounters)
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:    %s %d\n", c.text,
                 static_cast<int>(static_cast<uint32_t>(c.get(*ach))));
}

// Wraps mask and level in an options record for zelvodmpach_int, with 0 as the third field. The
// local record is enough because it is used only during the call.
void zelvodmpach(zelvoctx *ctx, zelvoach *ach, uint32_t, uint32_t mask, uint32_t level) {
  const zelvodmpopt opt{mask, level, 0};
  zelvodmpach_int(ctx, ach, 1, &opt);
}

void zelvodmpswin(zelvoctx *ctx, const char *owner, const void *ownerp, const zelvoswin *w,
                  uint32_t detail, uint32_t mask, uint32_t level) {
  // Leaving early when the dump is off also saves the slot walk, which would otherwise visit each
  // slot for no output.
  if (w == nullptr || !zelvo_dump_on(ctx, mask, level)) return;
  // An empty string replaces a null owner because the line below prints it with %s.
  if (owner == nullptr) owner = "";
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: (%d<->%d) %s %p : RDMA: %s Active: %s State: %s (%u)\n",
               static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w->peerpid_zelvoswin), owner,
               ownerp, yes_no(w->kind_zelvoswin), yes_no(w->active_zelvoswin),
               zelvo_state_name(w->state_zelvoswin), unsigned{w->state_zelvoswin});
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    sconno: 0x%x aconno: 0x%x sadmno: 0x%x aadmno: 0x%x "
               "creqtime: %llu\n",
               w->sconno_zelvoswin, w->aconno_zelvoswin, w->sadmno_zelvoswin, w->aadmno_zelvoswin,
               static_cast<ull>(w->creqtime_zelvoswin));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    fragsz: %u cdt_bits: %u tot_cdts: %u cdts: %u "
               "max_sends: %u\n",
               w->fragsz_zelvoswin, static_cast<unsigned>(int{w->cdt_bits_zelvoswin}),
               w->tot_cdts_zelvoswin, w->credits_zelvoswin, w->max_sends_zelvoswin);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    seqnxt: %u last_ack: %u lmseqn: %u transform_side: %s "
               "inactive_time: %llu\n",
               unsigned{w->seqnxt_zelvoswin}, unsigned{w->last_ack_zelvoswin},
               unsigned{w->lmseqn_zelvoswin}, yes_no(w->transform_side_zelvoswin),
               static_cast<ull>(w->inactive_time_zelvoswin));
  // Without detail the dump ends after the four summary lines; the slots are the long part.
  if (detail == 0) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    Dumping Sliding Window\n");
  const uint32_t cap = ctx_slots(ctx);
  const zelvoswslot *slots = w->slots_zelvoswin;
  for (uint32_t i = 0; slots != nullptr && i < w->tot_cdts_zelvoswin && i < cap; ++i) {
    const zelvoswslot &s = slots[i];
    if (!slot_shown(*w, s, i)) continue;
    const zelvofhdr &f = s.fhdr_zelvoswslot;
    // Every state but free reads INUSE here, whereas slot_lines in conn_table.cpp lists only slots
    // whose state equals ZELVO_SWIN_SLOT_INUSE. The two dumps can thus show different sets of
    // slots.
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:    Slot: %u State: %s \n",
                 i, w->status_zelvoswin[i] != ZELVO_SWIN_SLOT_FREE ? "INUSE" : "FREE");
    // Header fields are printed as stored, without the swap that slot_lines applies when
    // transform_side is set. In such a window a 16-bit sequence number of 1 shows as 256, so read
    // these numbers together with the transform_side value above.
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}:      ftype: %u seqn: %u first_seqn: %u flen: %u fragno: "
                 "%u tot_frags: %u\n",
                 unsigned{f.ftype_zelvofhdr}, unsigned{f.seqn_zelvofhdr},
                 unsigned{f.first_seqn_zelvofhdr}, f.flen_zelvofhdr, unsigned{f.fragno_zelvofhdr},
                 unsigned{f.tot_frags_zelvofhdr});
    // The recorded vector count is capped at the size of the vector array, so a larger count does
    // not carry the loop past its end.
    const uint32_t nv = s.seg_zelvoswslot.vcnt_zelvoseg < kSlotVecs ? s.seg_zelvoswslot.vcnt_zelvoseg
                                                                    : kSlotVecs;
    for (uint32_t v = 0; v < nv; ++v)
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}:      vec[%u]: data: %p len: %u\n", v,
                   s.seg_zelvoswslot.v_zelvoseg[v].ptr_zelvosegv,
                   static_cast<unsigned>(s.seg_zelvoswslot.v_zelvoseg[v].len_zelvosegv));
    // "ttrt" is the slot's due time, "tc" its transmit count and "xmit_ts" its send time. The
    // times print at 64 bits here, while the connection table shows them cut to 32.
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}:      rqh: %p ttrt: %llu tc: %u xmit_ts: %llu\n",
                 static_cast<void *>(s.rqh_zelvoswslot), static_cast<ull>(s.due_zelvoswslot),
                 s.ntx_zelvoswslot, static_cast<ull>(s.sent_zelvoswslot));
  }
}

const char *zelvo_state_str(const zelvoctx *, const zelvoswin *win) {
  // A null window gives "UNKNOWN", so the result can go straight into a %s; the context is not
  // used.
  return win != nullptr ? zelvo_state_name(win->state_zelvoswin) : "UNKNOWN";
}
