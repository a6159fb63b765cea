// Receive window of an accept handle or memory-update handle. Fragments
// that arrive out of order wait in slots; the next expected number slides
// over every fragment that is in order, and messages complete strictly in
// sequence order once their last fragment is passed. Sequence numbers wrap
// from 65535 to 1: passing the unused 0 holds one credit until the oldest
// number moves past it. On RDS the kernel keeps order: only the order is
// checked and the next number moved.
#include <algorithm>
#include <cstdio>

#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "core/rpc.h"
#include "transfer/recv.h"
#include "transfer/window.h"

namespace {

// Columns of the endpoint statistics record.
constexpr uint32_t kEstatBytesRcvd = 2;
constexpr uint32_t kEstatBytesDropped = 3;
// Passed when the window is stuck at the wrap, where there is no slot to name.
constexpr uint32_t kNoIndex = 255;

// Signed distance from b to a on the 16-bit circle, so order survives the wrap: sdiff(1, 65535) is
// 2 and sdiff(65535, 1) is -2. It holds only while the two numbers are less than 32768 apart, and
// the unused 0 counts as a step.
int16_t sdiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

uint32_t win_cat(const zelvoswin *w) {
  return w->kind_zelvoswin == ZELVO_SWIN_USER ? ZELVO_TRC_RCV : ZELVO_TRC_MUPD;
}
const char *win_name(const zelvoswin *w) {
  return w->kind_zelvoswin == ZELVO_SWIN_USER ? "ach" : "mupdh";
}
// The low bits of the number pick the slot. With 3 bits, 9 and 1 share slot 1, so two numbers held
// together must lie less than 8 apart. The wrap needs no special case: 65535 maps to 7, 0 to 0 and
// 1 to 1.
uint32_t slot_of(const zelvoswin *w, uint16_t s) {
  return s & ((1u << static_cast<uint32_t>(w->cdt_bits_zelvoswin)) - 1u);
}
bool in_use(const zelvoswin *w, uint32_t i) { return w->status_zelvoswin[i] != ZELVO_SWIN_SLOT_FREE; }

// Falls back to the context's own record, so callers can count without a null test.
zelvomstat *mstat(zelvoctx *ctx) {
  return ctx->mstat_zelvoctx != nullptr ? ctx->mstat_zelvoctx : &ctx->diag_zelvoctx.defstat_zelvoctx;
}
// Null when the window has no statistics record; callers test the result before adding to a
// column.
uint64_t *estat(zelvoswin *w) { return static_cast<uint64_t *>(w->estat_zelvoswin); }
// Joins two 32-bit words, low word first. The widening cast must come before the shift, which
// would otherwise exceed the word's width.
uint64_t btime_of(const zelvomhdr *m) {
  return m->btime_zelvomhdr[0] | (static_cast<uint64_t>(m->btime_zelvomhdr[1]) << 32);
}

// A fragment numbered 0 never comes from a conforming sender: it is
// reported as out of sequence and never reaches the window.
void refuse_seqno_zero(zelvoctx *ctx, zelvoswin *w, const zelvomhdr *m) {
  char clear[160], redacted[160];
  std::snprintf(clear, sizeof clear,
                "(%d <- %d)ZELVOSLIDERCV: BADSEQ seqno 0 %s 0x%x expected %d", static_cast<int>(zelvo_ospid(ctx)),
                static_cast<int>(m->pid_zelvomhdr), win_name(w), w->aconno_zelvoswin,
                static_cast<int>(w->seqnxt_zelvoswin));
  // The text holds process ids and window numbers but no network address, so the redacted form is
  // a plain copy.
  std::snprintf(redacted, sizeof redacted, "%s", clear);
  zelvo_badseq_report(ctx, w, clear, redacted, 0);
}

// Slot index of sequence number s, or -1 when the fragment is not to be
// landed (errtxt set for a refusal): every case.
[[gnu::noinline]] int32_t locate_full(zelvoctx *ctx, zelvoswin *w, uint16_t s,
                                      uint32_t *ackwanted, const char **errtxt,
                                      uint32_t peerpid) {
  *ackwanted = 0;
  *errtxt = nullptr;
  // land() turns 0 away before it gets here; a caller of zelvo_window_locate_index has to do the
  // same.
  ZELVO_ASSERTX(ctx, "zelvo_slide_recv_window:seqno_zero", s != 0, "delivered_seqno");
  const uint16_t n = w->seqnxt_zelvoswin;
  if (zelvo_rds_on(ctx)) {
    // On RDS the index only signals acceptance by not being negative: land() returns before it
    // would use the slot.
    if (s == n) return static_cast<int32_t>(slot_of(w, s));
    *errtxt = "zelvo_slide_recv_window:rds-ooo";
    return -1;
  }
  const uint32_t cat = win_cat(w);
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(peerpid);
  const uint16_t a = w->last_ack_zelvoswin;
  // Last number the window admits, counted from the oldest uncompleted one. With a = 10 and 8
  // credits it is 17. With a = 65530 it wraps to 1, and the unused 0 takes up one of the eight
  // places.
  const uint16_t max = static_cast<uint16_t>(a + w->tot_cdts_zelvoswin - 1);
  const int16_t d = sdiff(s, n);
  // Already passed by the next number. errtxt stays null, so this is a quiet drop, but an
  // acknowledgement is requested so that the sender can stop repeating the fragment.
  if (d < 0) {
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   (%d <- %d)ZELVOSLIDERCV: toss duplicate [%x: %d (%d)]\n", me,
                peer, w->aconno_zelvoswin, static_cast<int>(s), static_cast<int>(n));
    *ackwanted = 1;
    return -1;
  }
  if (d == 0) {
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   (%d <- %d)ZELVOSLIDERCV: accept [%x: %d (%d)]\n", me, peer,
                w->aconno_zelvoswin, static_cast<int>(s), static_cast<int>(n));
    *ackwanted = 1;
  } else if (sdiff(max, s) < 0) {
    // With the oldest number resting on 0, the unused number takes a place: 8 credits give a max
    // of 7, though 1 to 8 are eight real numbers. Number 8 is therefore dropped without an error,
    // and the acknowledgement is requested.
    if (a == 0 && s == static_cast<uint16_t>(max + 1)) {
      zelvo_trace(ctx, cat | ZELVO_TRC_ERR, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:   (%d <- %d)ZELVOSLIDERCV: seq wrap and delivered max + 1 "
                  "[%x: %d (%d-%d) {%d/%d}]\n",
                  me, peer, w->aconno_zelvoswin, static_cast<int>(s), static_cast<int>(n),
                  static_cast<int>(max), static_cast<int>(w->credits_zelvoswin),
                  static_cast<int>(w->tot_cdts_zelvoswin));
      *ackwanted = 1;
      return -1;
    }
    *errtxt = "zelvo_slide_recv_window:gen-oow";
    return -1;
  } else {
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   (%d <- %d)ZELVOSLIDERCV: seq delivered ahead [%x: %d (%d-%d)]\n",
                me, peer, w->aconno_zelvoswin, static_cast<int>(s), static_cast<int>(n),
                static_cast<int>(max));
  }
  const uint32_t i = slot_of(w, s);
  // Inside the window a slot can hold only one number as long as the credits do not outnumber the
  // slots, so an occupied slot must hold s itself. It cannot be the expected number, because the
  // slide in land() would already have passed it. The repeat is dropped with neither an error nor
  // an acknowledgement request.
  if (in_use(w, i)) {
    ZELVO_ASSERTX(ctx, "zelvo_slide_recv_window_1", d != 0, "FALSE");
    const uint16_t at = w->slots_zelvoswin[i].fhdr_zelvoswslot.seqn_zelvofhdr;
    ZELVO_ASSERTX(ctx, "zelvo_slide_recv_window_2", at == s,
                  "zelvo_seq_eq(delivered_seqno, seqno_at_index)");
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   (%d <- %d)ZELVOSLIDERCV: toss read-ahead retransmit\n", me,
                peer);
    return -1;
  }
  // A free slot inside the window without a credit means the accounting is broken, hence an error
  // and not a quiet drop.
  if (w->credits_zelvoswin > 0) return static_cast<int32_t>(i);
  *errtxt = "zelvo_slide_recv_window:no_cdts0";
  return -1;
}


// The usual case in line: the expected fragment, its slot free and a
// credit left (s is not 0). Its result is the one locate_full gives.
[[gnu::always_inline]] inline int32_t locate(zelvoctx *ctx, zelvoswin *w, uint16_t s,
                                             uint32_t *ackwanted, const char **errtxt,
                                             uint32_t peerpid) {
  const uint16_t n = w->seqnxt_zelvoswin;
  // RDS is left to locate_full, which skips slots and credits. Any change to the accept case there
  // has to be made here too, trace line included.
  if (s == n && !zelvo_rds_on(ctx)) [[likely]] {
    const uint32_t i = slot_of(w, s);
    if (!in_use(w, i) && w->credits_zelvoswin > 0) [[likely]] {
      zelvo_trace(ctx, win_cat(w), 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:   (%d <- %d)ZELVOSLIDERCV: accept [%x: %d (%d)]\n",
                  static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(peerpid),
                  w->aconno_zelvoswin, static_cast<int>(s), static_cast<int>(n));
      *ackwanted = 1;
      *errtxt = nullptr;
      return static_cast<int32_t>(i);
    }
  }
  return locate_full(ctx, w, s, ackwanted, errtxt, peerpid);
}

// The two level-2 lines of a landing.
[[gnu::noinline]] void land_trace(zelvoctx *ctx, zelvoswin *w, const zelvomhdr *m,
                                             uint16_t s, zelvorqh *rqh, void *handle,
                                             szelvot *ospt, const szelvoptid *from) {
  const uint32_t cat = win_cat(w);
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m->pid_zelvomhdr);
  zelvo_trace(ctx, cat, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOSLIDERCV: received msg dseqno %d nseqno %d "
              "sconno 0x%x %s %p accno 0x%x\n",
              me, peer, static_cast<int>(s), static_cast<int>(w->seqnxt_zelvoswin),
              m->sconno_zelvomhdr, win_name(w), handle, w->aconno_zelvoswin);
  // A missing sender or socket is printed as address 0, port 0 and descriptor -1.
  const uint32_t fip = from != nullptr ? from->ip_szelvoptid : 0;
  const int fport = from != nullptr ? static_cast<int>(from->port_szelvoptid) : 0;
  const int fd = ospt != nullptr ? ospt->sock_szelvot.fd_sszelvosock : -1;
  zelvo_trace_ip(ctx, cat, 2,
                 "ZELVO:[%llx.%lld]{%s}: rqh %p last_ack: %d from %s:%d to socket: %d\n",
                 "ZELVO:[%llx.%lld]{%s}: rqh %p last_ack: %d from %s(redacted):%d to socket: %d\n",
                 static_cast<void *>(rqh), static_cast<int>(w->last_ack_zelvoswin), ZELVO_IPTXT(fip),
                 fport, fd);
}

}  // namespace

// Lookup alone: it changes neither the window nor its credits, so the caller may ask before it has
// a request at hand.
int32_t zelvo_window_locate_index(zelvoctx *ctx, zelvoswin *w, uint16_t s, uint32_t *ackwanted,
                                  const char **errtxt, uint32_t peerpid) {
  return locate_full(ctx, w, s, ackwanted, errtxt, peerpid);
}

namespace {

// The landing of one fragment, in line in both of its callers.
[[gnu::always_inline]] inline uint32_t land(zelvoctx *ctx, zelvoswin *w, const zelvomhdr *m,
                                            const zelvofhdr *f, zelvorqh *rqh, void *handle,
                                            uint32_t *landed, szelvot *ospt,
                                            const szelvoptid *from) {
  *landed = 0;
  // Set before any check, so duplicates and refused fragments also count as activity.
  w->inactive_time_zelvoswin = ctx->xfer_zelvoctx.now_zelvoctx;
  const uint16_t s = f->seqn_zelvofhdr;
  // Both lines share level and category: one filter test serves them.
  if (zelvo_trace_on(ctx, win_cat(w), 2)) [[unlikely]]
    land_trace(ctx, w, m, s, rqh, handle, ospt, from);
  if (s == 0) {
    refuse_seqno_zero(ctx, w, m);
    return 0;
  }
  zelvomstat *ms = mstat(ctx);
  const bool retry = (m->flgs_zelvomhdr & ZELVOMHDR_FLG_RETRY) != 0;
  // Counted on arrival, even if the fragment is dropped further down.
  if (retry) ms->rx_zelvomstat++;

  uint32_t ack = 0;
  const char *err = nullptr;
  // Three outcomes: an index to land in, -1 with err set for a refusal, or -1 alone for a quiet
  // drop. The report returns for refusals a peer can cause, so control goes on from there and
  // leaves at the negative index.
  const int32_t idx = locate(ctx, w, s, &ack, &err, m->pid_zelvomhdr);
  if (err != nullptr) [[unlikely]]
    zelvo_assert_recv(ctx, w, m, f, handle, ospt, from, err, static_cast<uint32_t>(idx));
  ms->proto_bytesr_zelvomstat += ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
  if (idx < 0) return ack;

  // The fragment must agree with its message before anything is counted,
  // bound or stored; a request it would have bound stays unbound.
  const uint32_t flen = f->flen_zelvofhdr;
  // A null request is allowed: the slot then holds null, and zelvo_window_completions steps over
  // it without completing anything.
  if (rqh != nullptr) {
    const bool bound = rqh->bphandle_zelvorqh != nullptr;
    if (bound) {
      // A request that is already bound belongs to a message in progress: it must be on this very
      // handle, with its layout already fixed by an earlier fragment.
      ZELVO_ASSERTX(ctx, "zelvo_slide_recv_window:invl_hdl", rqh->bphandle_zelvorqh == handle,
                    "(!rqh->bphandle_zelvorqh) || rqh->bphandle_zelvorqh == bphandle");
      ZELVO_ASSERTX(ctx, "zelvo_window_land2", rqh->seg_zelvorqh.is_fixed_zelvosegfmt,
                    "rqh->seg_zelvorqh.is_fixed_zelvosegfmt");
    } else {
      // An unbound request may carry a layout fixed for another message, so the mark is cleared
      // before the fix-up.
      rqh->seg_zelvorqh.is_fixed_zelvosegfmt = 0;
      rqh->bphandle_zelvorqh = handle;   // the fix-up reads the handle's fragment size
    }
    const int fx = zelvoseg_fixup(ctx, rqh, f);
    if (fx != ZELVO_SUCC) {
      if (!bound) {
        // Undoes only a binding made just above; a request bound earlier keeps its handle, since
        // other slots may still refer to it.
        rqh->bphandle_zelvorqh = nullptr;
        rqh->seg_zelvorqh.is_fixed_zelvosegfmt = 0;
      }
      // Truncation is told apart so that zelvoprcrcv can return its own code. In both failures no
      // credit, slot or sequence number has changed, so a repeat of the fragment would be judged
      // afresh.
      if (fx == ZELVO_TRUNCATED) *landed = ZELVO_LAND_TRUNC;
      return 0;
    }
  }

  // Bytes that earlier transmissions of this fragment lost, per interface.
  if (retry) {
    const uint32_t nif = std::min<uint32_t>(ctx->net_zelvoctx.nusedif_zelvoctxnet, ZELVO_MAXPT);
    uint64_t lost = 0;
    for (uint32_t i = 0; i < nif; ++i) {
      // Each earlier transmission on an interface counts as one whole lost fragment: a count of 2
      // with 1000 bytes adds 2000.
      const uint32_t l = m->xcnt_zelvomhdr[i] * flen;
      if (rqh != nullptr) rqh->loss_zelvorqh[i] += l;
      lost += l;
    }
    if (uint64_t *e = estat(w)) e[kEstatBytesDropped] += lost;
  }
  *landed = 1;
  // Payload bytes count only for landed fragments, unlike the header bytes above, which count for
  // dropped ones too.
  ms->bytes_rcv_zelvomstat += flen;
  if (uint64_t *e = estat(w)) e[kEstatBytesRcvd] += flen;

  const uint16_t n = w->seqnxt_zelvoswin;
  bool inorder = false;
  if (s == n) {
    // After 65535 this becomes 0, and the window rests there until 1 is held.
    w->seqnxt_zelvoswin = static_cast<uint16_t>(n + 1);
    w->peerts_zelvoswin = btime_of(m);
    w->peertstaken_zelvoswin = ctx->xfer_zelvoctx.now_zelvoctx;
    inorder = true;
  } else if (n == 0) {
    // The flag only lets the slide below run. The loop checks for itself that 1 is held, so if 3
    // arrives first while the window rests on 0, nothing moves.
    inorder = true;   // resting after the wrap: s is the first number after it
  }

  if (zelvo_rds_on(ctx)) {
    // RDS steps over 0 at once, since no credit or slot is involved.
    if (w->seqnxt_zelvoswin == 0) w->seqnxt_zelvoswin = 1;
    return 0;
  }

  const uint32_t i = static_cast<uint32_t>(idx);
  // From here the fragment holds one credit until zelvo_window_completions passes it or
  // zelvo_window_forget drops it.
  w->credits_zelvoswin--;
  zelvoswslot &sl = w->slots_zelvoswin[i];
  sl.rqh_zelvoswslot = rqh;
  // The header is copied, so the slot does not depend on the caller's buffer once this call
  // returns.
  sl.fhdr_zelvoswslot = *f;
  sl.seqn_zelvoswslot = s;
  sl.sent_zelvoswslot = btime_of(m);
  w->status_zelvoswin[i] = ZELVO_SWIN_SLOT_INUSE;
  if (!inorder) return ack;

  uint32_t r = 0;
  // The slide runs over what is held and stops at the first gap. If 12 arrives while 13 and 14
  // wait, the next number goes 13, 14, 15 and stops at the free slot of 15. The bound keeps it at
  // most one past the window's last number.
  const uint16_t max = static_cast<uint16_t>(w->last_ack_zelvoswin + w->tot_cdts_zelvoswin - 1);
  while (sdiff(w->seqnxt_zelvoswin, max) <= 0) {
    const uint16_t nx = w->seqnxt_zelvoswin;
    const uint32_t j = slot_of(w, nx);
    if (nx != 0 && in_use(w, j)) {
      const uint16_t at = w->slots_zelvoswin[j].fhdr_zelvoswslot.seqn_zelvofhdr;
      ZELVO_ASSERTX(ctx, "zelvo_slide_recv_window_3", at != 0 && at == nx,
                    "seqno_at_index && zelvo_seq_eq(swin->seqnxt_zelvoswin, seqno_at_index)");
      w->peerts_zelvoswin = w->slots_zelvoswin[j].sent_zelvoswslot;
      w->peertstaken_zelvoswin = ctx->xfer_zelvoctx.now_zelvoctx;
      w->seqnxt_zelvoswin = static_cast<uint16_t>(nx + 1);
      continue;
    }
    if (nx != 0) break;
    // Passing the unused number 0.
    if (w->credits_zelvoswin == 0)
      zelvo_assert_recv(ctx, w, m, f, handle, ospt, from, "zelvo_slide_recv_window:no_cdts1", kNoIndex);
    const uint32_t one = slot_of(w, 1);
    // 0 is passed only together with 1. Until 1 is held, the next number stays at 0, and a later
    // arrival starts the loop again.
    if (!in_use(w, one) || w->slots_zelvoswin[one].fhdr_zelvoswslot.seqn_zelvofhdr != 1) break;
    // If the oldest number also rests on 0, nothing older is pending and both move to 1 at no
    // cost. Otherwise 0 sits between uncompleted fragments and takes a credit, which
    // zelvo_window_completions returns when the oldest number reaches it.
    if (w->last_ack_zelvoswin == 0) {
      ZELVO_ASSERTX(ctx, "zelvo_slide_recv_window:coalesce:ack0", !in_use(w, 0),
                    "zelvoswin_status(swin, 0) == ZELVO_SWIN_SLOT_FREE");
      w->last_ack_zelvoswin = 1;
    } else {
      w->credits_zelvoswin--;
    }
    // When 1 arrives with the window resting on 0, locate() sees it as ahead and asks for no
    // acknowledgement, so the wrap asks for one here.
    r = 1;
    w->seqnxt_zelvoswin = 1;
  }
  return ack != 0 ? ack : r;
}

// A zeroed list head has null links and must be initialised before its first insertion.
void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}

}  // namespace

uint32_t zelvo_window_land_recv(zelvoctx *ctx, zelvoswin *w, const zelvomhdr *m,
                                const zelvofhdr *f, zelvorqh *rqh, void *handle,
                                uint32_t *landed, szelvot *ospt, const szelvoptid *from) {
  return land(ctx, w, m, f, rqh, handle, landed, ospt, from);
}

// Landing of a data fragment for an accept handle. It keeps the handle's
// acknowledgement schedule: the handle joins the port's ack list when an
// acknowledgement becomes due (in delayed-ack mode with its due time), and
// the port's parked-receive list while its window holds fragments beyond
// the in-order span.
int zelvoprcrcv(zelvoctx *ctx, zelvot *pt, szelvot *ospt, const szelvoptid *from, zelvoach *ach,
                zelvorqh *rqh, const zelvomhdr *mhdr, const zelvofhdr *fhdr) {
  // Read before landing, so that an acknowledgement already owed is not cancelled by a fragment
  // that needs none, and its due time is not set again.
  const uint32_t hadack = ach->doack_zelvoach;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  ach->nrcv_zelvoach++;
  ach->lastrcv_zelvoach = now;

  zelvoswin *w = &ach->win_zelvoach;
  uint32_t landed = 0;
  // A truncated fragment returns before the acknowledgement state and the port's lists are
  // touched.
  const uint32_t ack = land(ctx, w, mhdr, fhdr, rqh, ach, &landed, ospt, from);
  if (landed == ZELVO_LAND_TRUNC) return ZELVO_RCV_TRUNC;

  if (zelvo_rds_on(ctx)) {
    // The last message of a handle in close-wait: the receive path closes
    // the handle once this fragment's request is read and completed.
    if (landed && fhdr->seqn_zelvofhdr == w->lmseqn_zelvoswin &&
        w->state_zelvoswin == AZELVOCON_CLOSEWAIT) {
      zelvo_trace(ctx, ZELVO_TRC_RCV | ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOPRCRCV: ach : %p CLWT to CLOSE\n",
                  static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(mhdr->pid_zelvomhdr),
                  static_cast<void *>(ach));
      ach->rdsfin_zelvoach = 1;
    }
    return landed ? 1 : ZELVO_RCV_NOTLANDED;
  }

  if (mhdr->flgs_zelvomhdr & ZELVOMHDR_FLG_RETRY) {
    ach->nretry_zelvoach++;
    if (landed)
      if (zelvopstat *ps = zelvo_pstat(pt)) ps->lost_msgs_zelvopstat++;
  }
  // A fragment held ahead of a gap does not ask for an acknowledgement by itself; it is only
  // counted.
  if (ack || hadack) {
    ach->doack_zelvoach = 1;
  } else {
    ach->doack_zelvoach = 0;
    if (landed) ach->nahead_zelvoach++;
  }

  if (landed) {
    // Credits in use against numbers already in order. With the oldest at 10, the next at 13 and 4
    // of 8 credits left, 4 exceeds 3, so one fragment waits beyond a gap. The credit held for the
    // unused 0 keeps the comparison true across the wrap, because the span counts 0 as well.
    const uint32_t inuse = w->tot_cdts_zelvoswin - w->credits_zelvoswin;
    const uint32_t span = static_cast<uint16_t>(w->seqnxt_zelvoswin - w->last_ack_zelvoswin);
    if (inuse > span) {
      if (!(ach->flags_zelvoach & ZELVOACH_ONRAMQ)) {
        push_tail(&pt->ramq_zelvot, &ach->raml_zelvoach);
        ach->flags_zelvoach |= ZELVOACH_ONRAMQ;
      }
    } else if (ach->flags_zelvoach & ZELVOACH_ONRAMQ) {
      szelvoq_remove(&ach->raml_zelvoach);
      ach->flags_zelvoach &= static_cast<uint8_t>(~ZELVOACH_ONRAMQ);
    }
  }

  if (ach->doack_zelvoach) {
    // The due time is set only when the debt starts, so a steady stream of fragments cannot keep
    // pushing the acknowledgement back.
    if (!hadack && (ach->flags_zelvoach & ZELVOACH_DELAYACK))
      ach->ttack_zelvoach = now + ach->ackdelay_zelvoach;
    // The mark prevents a second insertion of the same link, which would corrupt the list.
    if (!ach->onackl_zelvoach) {
      push_tail(&pt->ackq_zelvot, &ach->ackl_zelvoach);
      ach->onackl_zelvoach = 1;
    }
  }
  return landed ? 1 : ZELVO_RCV_NOTLANDED;
}

// Walks from the oldest number up to the next expected one, freeing slots and finishing each
// request whose last fragment is passed. Fragments beyond a gap are left alone. The result counts
// finished requests, not fragments, so it can be 0 although credits came back.
uint32_t zelvo_window_completions(zelvoctx *ctx, zelvoswin *w, void *handle) {
  uint32_t done = 0;
  zelvomstat *ms = mstat(ctx);
  while (sdiff(w->last_ack_zelvoswin, w->seqnxt_zelvoswin) < 0) {
    const uint16_t a = w->last_ack_zelvoswin;
    // No fragment stands behind 0. The credit returned is the one the landing took when it passed
    // 0 with older fragments still uncompleted.
    if (a == 0) {
      ZELVO_ASSERTX(ctx, "zelvo_complete_fragment_recv_0", !in_use(w, 0),
                    "zelvoswin_status(swin, index) == ZELVO_SWIN_SLOT_FREE");
      w->last_ack_zelvoswin = 1;
      w->credits_zelvoswin++;
      continue;
    }
    const uint32_t i = slot_of(w, a);
    zelvoswslot &sl = w->slots_zelvoswin[i];
    zelvorqh *rqh = sl.rqh_zelvoswslot;
    if (rqh == nullptr && in_use(w, i) && sl.fhdr_zelvoswslot.seqn_zelvofhdr == a) {
      // Its request ended elsewhere and the window forgot it.
      w->status_zelvoswin[i] = ZELVO_SWIN_SLOT_FREE;
      w->last_ack_zelvoswin = static_cast<uint16_t>(a + 1);
      w->credits_zelvoswin++;
      continue;
    }
    ZELVO_ASSERTX(ctx, "zelvo_complete_fragment_recv_1",
                  in_use(w, i) && rqh && rqh->bphandle_zelvorqh == handle &&
                      sl.fhdr_zelvoswslot.seqn_zelvofhdr == a,
                  "rqh && rqh->bphandle_zelvorqh == bphandle && zelvo_seq_eq(seq_at_index, "
                  "swin->last_ack_zelvoswin)");
    // Slot and credit come back for each fragment, before it is known whether the message is
    // finished, so a long message does not tie up the window.
    w->status_zelvoswin[i] = ZELVO_SWIN_SLOT_FREE;
    sl.rqh_zelvoswslot = nullptr;
    w->last_ack_zelvoswin = static_cast<uint16_t>(a + 1);
    w->credits_zelvoswin++;

    zelvosegfmt &s = rqh->seg_zelvorqh;
    // For a message numbered 20 to 22, 20 and 21 only free their slots and 22 finishes the
    // request.
    if (a != s.last_seqn_zelvosegfmt) continue;
    // Room for everything the message may carry, summed in 64 bits so that large 32-bit lengths
    // cannot wrap. User 1000, DDP 4096, no immediate data and 16 bytes of bids give 5112:
    // receiving exactly that succeeds, one byte more fails the request.
    const uint64_t bids = uint64_t{s.slot_zelvosegfmt[ZELVOSEGSLOT_WBID].asize_zelvosegslot} +
                          s.slot_zelvosegfmt[ZELVOSEGSLOT_RBID].asize_zelvosegslot;
    const uint64_t cap = uint64_t{s.ulen_zelvosegfmt} + s.ddplen_zelvosegfmt +
                         s.immdlen_zelvosegfmt + bids;
    const uint64_t got = s.rcvd_zelvosegfmt;
    // Unbound before it is handed on, so the request can later be bound to another handle.
    rqh->bphandle_zelvorqh = nullptr;
    zelvorqs &st = rqh->rqs_zelvorqh;
    if (got <= cap) {
      st.zelvorqsstatus = ZELVO_SUCC;
      st.subcode_zelvorqs = 0;
    } else {
      st.zelvorqsstatus = ZELVO_FAIL;
      st.subcode_zelvorqs = 5;
    }
    st.len_zelvorqs = zelvosegfmt_datalen(&s, rqh->type_zelvorqh == zelvorqtypMUPD);
    rqh->peerpid_zelvorqh = w->peerpid_zelvoswin;
    rqh->peerip_zelvorqh = 0;
    rqh->peerport_zelvorqh = 0;
    zelvo_trace(ctx, ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOCMPFRGRCV: %s %p sconno 0x%x ack sequence %d "
                "rqh %p done\n",
                static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w->peerpid_zelvoswin),
                win_name(w), handle, w->sconno_zelvoswin, static_cast<int>(a),
                static_cast<void *>(rqh));
    if (!zelvo_call_in_progress(ctx)) ms->twait_rcv_zelvomstat++;
    // The queue below uses the same link field, so the request must leave the list it is on first.
    // A null link means it was marked but never linked.
    if (rqh->flags_zelvorqh & ZELVORQH_INWIN) {
      if (rqh->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&rqh->links_zelvorqh);
      rqh->flags_zelvorqh &= ~ZELVORQH_INWIN;
    }
    // These requests bypass the completion queue and go straight to the RPC code, which gets the
    // handle only when it really is a memory-update handle.
    if (rqh->type_zelvorqh == zelvorqtypMUPD && (rqh->flags_zelvorqh & ZELVORQH_RPC)) {
      auto *rpc = static_cast<zelvorpc *>(rqh->rpc_zelvorqh);
      ms->rdma_bytes_pushed_zelvomstat += s.zcpylen_zelvosegfmt;
      ms->rdma_bytes_pulled_zelvomstat += zelvorpc_pulled_bytes(rpc);
      zelvorpc_reply_landed(ctx, rqh, w->kind_zelvoswin == ZELVO_SWIN_USER
                                          ? nullptr
                                          : static_cast<zelvomupdh *>(handle));
    } else {
      szelvoq *cq = &ctx->xfer_zelvoctx.complq_zelvoctx;
      if (cq->next_szelvoq == nullptr) szelvoq_init(cq);
      szelvoq_push_tail(cq, &rqh->links_zelvorqh);
    }
    done++;
  }
  return done;
}

// Removes the window's references to a request that ends outside the completion pass, and returns
// how many slots held it. Example: with 13 expected and the request in the slots of 12 and 15, the
// slot of 12 stays in use with a null request, 15 is freed with its credit, and the result is 2.
uint32_t zelvo_window_forget(zelvoswin *w, const zelvorqh *rqh) {
  if (rqh == nullptr) return 0;
  const uint32_t n = std::min<uint32_t>(w->tot_cdts_zelvoswin, ZELVO_SWIN_SLOTS_UDP);
  uint32_t held = 0;
  for (uint32_t i = 0; i < n; i++) {
    zelvoswslot &sl = w->slots_zelvoswin[i];
    if (!in_use(w, i) || sl.rqh_zelvoswslot != rqh) continue;
    sl.rqh_zelvoswslot = nullptr;
    held++;
    // Passed by the next number: the completion pass moves over it.
    if (sdiff(sl.fhdr_zelvoswslot.seqn_zelvofhdr, w->seqnxt_zelvoswin) < 0) continue;
    // Not yet passed by the next number, so the slot can simply be emptied: a repeat of the
    // fragment finds it free and lands anew. Freeing a passed one here would trip the completion
    // pass, which expects its slot to be in use, and would return its credit too early.
    w->status_zelvoswin[i] = ZELVO_SWIN_SLOT_FREE;
    w->credits_zelvoswin++;
  }
  return held;
}
