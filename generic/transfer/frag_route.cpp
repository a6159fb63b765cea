// Routing of one datagram waiting on a user-port or region-port socket:
// the headers are peeked (or, for a receive taken beforehand that holds a
// whole one-fragment message, the datagram is read straight into it), the
// accept handle and receive (or the region and its update request) are
// found, and the data is read once, by the kernel, into its final place.
// Every path that delivers nothing reads a peeked datagram away and gives
// a taken receive back to its port. A datagram read straight into a taken
// receive that turns out not to be a whole message for it has its bytes
// moved to where its request's layout puts them.
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/error.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/segment_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "core/conn_events.h"
#include "core/lookup.h"
#include "diag/badseq.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "osd/recv.h"
#include "core/region_hooks.h"
#include "transfer/frag_recv.h"
#include "transfer/give_back.h"
#include "transfer/recv.h"
#include "transfer/discard_report.h"
#include "transfer/complete.h"
#include "core/clock.h"
#include "core/zcpy_inject.h"
#include "transfer/window.h"

static_assert(sizeof(zelvosegv) == sizeof(iovec));
static_assert(offsetof(zelvosegv, ptr_zelvosegv) == offsetof(iovec, iov_base));
static_assert(offsetof(zelvosegv, len_zelvosegv) == offsetof(iovec, iov_len));

namespace {

constexpr uint8_t kZcpy = 1u << ZELVOSEGSLOT_ZCPY;

// State of one call.
struct route {
  zelvoctx *ctx;
  zelvot *pt;
  zelvorgn **rgnp;
  szelvot *ospt;
  zelvorqh *rqh;          // the request the data goes to
  zelvorqh *pre;          // the receive taken beforehand, or none
  // The local error record is cleared where it is used (the call's record
  // without a request, the read-away of a datagram that did not land); the
  // descriptor is written whole by the cut before it is read. Neither is
  // cleared up front, since most calls use neither.
  zelvooserr lerr;
  zelvooserr *err;
  zelvomhdr mh{};
  zelvofhdr fh{};
  zelvorseg seg;
  iovec hdrs[2];
  const iovec *vec;
  uint32_t count;
  uint32_t room;
  uint32_t len;
  uint32_t peeked;
  uint32_t cat;
  uint8_t ftmask;
  szelvoptid src{};
  zelvoach *ach = nullptr;
  zelvorbd *bd = nullptr;
  zelvorgn *rgn = nullptr;
  zelvomupdh *muh = nullptr;
};

// The accept handle of connection number acno whose connector sent this.
[[gnu::always_inline]] inline zelvoach *ach_lookup(zelvoctx *ctx, uint32_t acno, uint32_t sconno,
                                                   uint32_t admno) {
  auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
  if (tbl == nullptr) return nullptr;
  szelvoq *h = &tbl[acno % ZELVO_ACHTBL_BUCKETS];
  if (h->next_szelvoq == nullptr) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    ZELVO_ASSERTX(ctx, "zelvo_handle_ach_lookup", q != nullptr, "ach");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    auto *a = reinterpret_cast<zelvoach *>(reinterpret_cast<char *>(q) -
                                           offsetof(zelvoach, links_zelvoach));
#pragma GCC diagnostic pop
    const zelvoswin &w = a->win_zelvoach;
    if (w.aconno_zelvoswin != acno) continue;
    // Only the connector's own datagrams reach the handle.
    if (w.sconno_zelvoswin != sconno || w.sadmno_zelvoswin != admno) return nullptr;
    return a;
  }
  return nullptr;
}

int me(zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}
void push_head(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_head(h, e);
}

// A request goes back to the head of the pending-receive queue.
void requeue_head(zelvot *pt, zelvorqh *rqh) {
  push_head(&pt->rcvq_zelvot, &rqh->links_zelvorqh);
  pt->free_rbufs_zelvot++;
  if (zelvopstat *ps = zelvo_pstat(pt)) ps->free_rbufs_zelvopstat++;
}

// Gives a request back to its port by the one give-back rule.
void give_back(zelvoctx *ctx, zelvot *, zelvorqh *rqh, bool head, int line) {
  if (rqh != nullptr) zelvo_give_back_rqh(ctx, rqh, head, "zelvo_recv_next_fragment", line);
}

// A receive that the failed OS receive completes.
void fail_rqh(zelvoctx *ctx, zelvot *pt, zelvorqh *rqh) {
  // The common completion takes an RPC port's receives only as cancelled.
  if (pt->flags_zelvot & ZELVORPC) {
    zelvo_zcpy_fail_rcv(ctx, rqh);
    return;
  }
  if (zelvopstat *ps = zelvo_pstat(pt)) {
    ps->fail_zelvopstat++;
    ps->rbufs_zelvopstat--;
  }
  zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, 1, 1);
}

// Reads a peeked datagram away: one byte into a local record.
void read_away(zelvoctx *ctx, szelvot *ospt) {
  zelvooserr err{};
  uint8_t byte = 0;
  const iovec one{&byte, 1};
  szelvo_rcvmsg(&err, zelvo_osctx(ctx), ospt, nullptr, &one, 1, 0, nullptr);
}

void dump_msg(route &r, uint32_t mask, uint32_t level) {
  zelvo_dmp_msg(r.ctx, r.ospt, &r.src, r.count, r.vec, 2, mask, level);
}

// The accept handle a datagram on a user port names. Only a handle of that
// port serves it: a datagram of another port's connection takes no receive
// of this port and cannot close that connection.
[[gnu::always_inline]] inline zelvoach *ach_of(const route &r) {
  zelvoach *a = ach_lookup(r.ctx, r.mh.acno_zelvomhdr, r.mh.sconno_zelvomhdr,
                           r.mh.admno_zelvomhdr);
  return a != nullptr && a->port_zelvoach == r.pt ? a : nullptr;
}

// The datagram is longer than the request it was read into directly.
void too_long(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d): received a message larger than expected\n",
              me(ctx), static_cast<int>(r.mh.pid_zelvomhdr));
  dump_msg(r, 0, 0);
  zelvodmprqh_int(ctx, r.rqh, "\t", 0, 0);
  if (r.pt == nullptr) {
    if (r.rgnp != nullptr && *r.rgnp != nullptr) zelvodmprgn_int(ctx, *r.rgnp, 0, 0, 0);
    return;
  }
  zelvodmppt(ctx, r.pt, 1, 0, 0);
  if (zelvoach *a = ach_of(r)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \tclosing ach %p\n",
                static_cast<void *>(a));
    const zelvoswin &w = a->win_zelvoach;
    zelvosndmacni(ctx, &r.src, w.aconno_zelvoswin, w.sadmno_zelvoswin, w.sconno_zelvoswin, 0);
    zelvocloseach(ctx, a, ZELVO_ACH_CLOSE_REUSE, "trunc");
  }
  if (r.rqh != nullptr) requeue_head(r.pt, r.rqh);
}

// A data fragment whose header is valid and which carries no data. A whole
// empty message (one fragment, no user, DDP or immediate bytes) is routed
// like any message; anything else is dropped.
bool empty_message(const zelvofhdr &f) {
  return f.tot_frags_zelvofhdr == 1 && f.fragno_zelvofhdr == 0 && f.ulen_zelvofhdr == 0 &&
         f.ddplen_zelvofhdr == 0 && f.immdlen_zelvofhdr == 0;
}

void no_data(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d): received valid header with 0 length msg\n",
              me(ctx), static_cast<int>(r.mh.pid_zelvomhdr));
  dump_msg(r, 0, 0);
  if (r.rqh != nullptr) zelvodmprqh_int(ctx, r.rqh, "\t", 0, 0);
  zelvodmppt(ctx, r.pt, 1, 0, 0);
  zelvo_discard_packet_reali(ctx, r.ospt);
  give_back(ctx, r.pt, r.rqh, true, __LINE__);
}

// Reads the data of a peeked datagram into the request's layout for it.
void final_read(route &r) {
  zelvorseg &seg = r.seg;
  seg = {};
  zelvoseg_receive(r.ctx, r.rqh, &seg, &r.fh);
  seg.v_zelvorseg[0] = {&r.mh, ZELVO_MHDR_LEN};
  seg.v_zelvorseg[1] = {&r.fh, ZELVO_FHDR_LEN};
  r.vec = reinterpret_cast<const iovec *>(seg.v_zelvorseg);
  r.count = seg.vcnt_zelvorseg;
  r.len = seg.dlen_zelvorseg;
  const int rv = zelvofragrcv(r.err, r.ctx, r.ospt, &r.src, r.vec, r.count, 0, r.ftmask, &r.len, 1);
  ZELVO_ASSERTX(r.ctx, "zelvo_recv_next_fragment8b", rv == ZELVO_SUCC || rv == ZELVO_TRUNCATED,
                "retval == ZELVO_SUCC || retval == ZELVO_TRUNCATED");
  if (zelvo_dump_on(r.ctx, r.cat, 5)) dump_msg(r, r.cat, 5);
}

// The sender's buffer id came with the message: the data is read from the
// sender's memory by RDMA, and the receive waits on its accept handle's
// zero-copy list until the transfer completes.
void zcpy_pull(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvorqh *rqh = r.rqh;
  zelvoach *ach = r.ach;
  zelvotransform_int(ctx, &rqh->mcpbid_zelvorqh, nullptr, sizeof rqh->mcpbid_zelvorqh,
                     meblordan_convert_zelvobid, nullptr, 0, 1, 0, __LINE__);
  rqh->rcv_flags_zelvorqh = 0;
  rqh->le_zelvorqh = 0;
  rqh->mupstate_zelvorqh = 0;
  rqh->rcvw_zelvorqh[0] = rqh->rcvw_zelvorqh[1] = 0;
  rqh->rcvt_zelvorqh[0] = 0;

  // Injected failures, spaced by the test mode's interval.
  const uint32_t zf = ctx->zcpyflg_zelvoctx;
  const zelvobid &bid = rqh->mcpbid_zelvorqh;
  if (zelvo_zcpy_inject_due(ctx)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORCVFRAG: inject failure on rqh=%p ip=%x key=%llx\n",
                static_cast<void *>(rqh), bid.aggpid_zelvobid.ip_zelvoaggpid[0],
                static_cast<unsigned long long>(bid.zkey_zelvobid));
    if (!(zf & ZELVO_ZCPY_INJPENDING)) {
      rqh->rcv_flags_zelvorqh |= ZELVO_ZF_INJECT;
      zelvo_zcpy_injected(ctx);
      zelvoidmpctx(ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0);
    } else {
      zelvorqh *z = nullptr;
      if (ach != nullptr && !szelvoq_isempty(&ach->zcpyq_zelvoach))
        z = zelvo_rqh_of(ach->zcpyq_zelvoach.next_szelvoq);
      zelvooserr own{};
      if (z != nullptr && (z->rcv_flags_zelvorqh & ZELVO_RQH_RCV_PENDING_ZCPY)) {
        zelvoidmpctx(ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0);
      }
      // A cancel that got no completion leaves the receive to its close:
      // it is not issued again.
      // The lines name the arriving receive and the zero-copy slot of the
      // receive picked on the handle.
      if (z != nullptr && (z->rcv_flags_zelvorqh & ZELVO_RQH_RCV_PENDING_ZCPY) &&
          zelvo_cancelrdma(&own, ctx, z) == ZELVO_SUCC) {
        z->rdmares_zelvorqh = ZELVO_RDMA_RETRY;
        z->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_PULL_DEFERRED;
        const uint32_t ip = bid.aggpid_zelvobid.ip_zelvoaggpid[0];
        zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CLEAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVORCVFRAG: inject failure marked rqh=%p zreq=%p "
                    "ip=%x key=%llx\n",
                    static_cast<void *>(rqh), static_cast<void *>(&z->zb_zelvorqh.zreq_zelvozblk),
                    ip, static_cast<unsigned long long>(bid.zkey_zelvobid));
        zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVORCVFRAG: inject failure marked rqh=%p zreq=%p "
                    "ip(redacted)=%llX key=%llx\n",
                    static_cast<void *>(rqh), static_cast<void *>(&z->zb_zelvorqh.zreq_zelvozblk),
                    static_cast<unsigned long long>(szelvo_rawip_redact(ip)),
                    static_cast<unsigned long long>(bid.zkey_zelvobid));
        zelvo_zcpy_injected(ctx);
      } else {
        zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVORCVFRAG: inject failure rqh %p zreq %p not "
                    "pending\n",
                    static_cast<void *>(rqh),
                    z != nullptr ? static_cast<void *>(&z->zb_zelvorqh.zreq_zelvozblk) : nullptr);
      }
    }
  }

  const int pr = zelvo_rdma_pull(ctx, rqh);
  if (pr == 1) {
    rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_PENDING_ZCPY | ZELVO_ZF_DUE;
  } else if (pr == ZELVO_RDMA_RETRY) {
    rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_PULL_DEFERRED;
  } else {
    zelvo_zcpy_fail_rcv(ctx, rqh);
    if (ach != nullptr) zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "pull fail");
    return;
  }
  if (ach == nullptr) return;
  if (rqh->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&rqh->links_zelvorqh);
  rqh->flags_zelvorqh &= ~ZELVORQH_INWIN;
  push_tail(&ach->zcpyq_zelvoach, &rqh->links_zelvorqh);
  if (!(ach->flags_zelvoach & ZELVOACH_ONZCPYQ)) {
    push_tail(&ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx, &ach->pzcpylink_zelvoach);
    ach->flags_zelvoach |= ZELVOACH_ONZCPYQ;
  }
}

// Accounting of a memory update that is not an RPC's.
[[gnu::noinline]] void account_mupd(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvorqh *rqh = r.rqh;
  zelvosegfmt &s = rqh->seg_zelvorqh;
  const bool fits = s.rcvd_zelvosegfmt <= r.room;
  if (r.fh.contents_zelvofhdr & kZcpy) s.rcvd_zelvosegfmt += r.fh.ulen_zelvofhdr;
  s.rcvd_zelvosegfmt -= r.fh.immdlen_zelvofhdr;
  ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment9",
                s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot == r.fh.immdlen_zelvofhdr,
                "zelvosegslot_get(segfmt, ZELVOSEGSLOT_USR)->off_zelvosegslot == "
                "fhdr->immdlen_zelvofhdr");
  if (r.bd != nullptr && (r.bd->flags_zelvorbd & ZELVOPRP_QUIET)) {
    zelvo_trace(ctx, ZELVO_TRC_MUPD, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVORRGN: MUPD rqh(%p) completed QUIET\n",
                me(ctx), static_cast<int>(r.mh.pid_zelvomhdr), static_cast<void *>(rqh));
    return;
  }
  rqh->rqs_zelvorqh.cval_zelvorqs = r.bd != nullptr ? r.bd->buffer_zelvorbd : 0;
  rqh->rqs_zelvorqh.len_zelvorqs = s.rcvd_zelvosegfmt;
  zelvorqhcomplete(ctx, rqh, fits ? ZELVO_SUCC : ZELVO_FAIL, fits ? 0 : 5, 1);
}

// Accounting on RDS, where the kernel keeps order and a message completes
// with its last fragment.
[[gnu::noinline]] void account_rds(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvorqh *rqh = r.rqh;
  zelvosegfmt &s = rqh->seg_zelvorqh;
  if (r.fh.contents_zelvofhdr & kZcpy) {
    if (rqh->type_zelvorqh == zelvorqtypRCV && (rqh->flags_zelvorqh & ZELVORQH_RPC)) {
      zcpy_pull(r);
      return;
    }
    s.rcvd_zelvosegfmt += r.fh.ulen_zelvofhdr;
  }
  if (s.last_seqn_zelvosegfmt != r.fh.seqn_zelvofhdr) return;

  const uint64_t bids = uint64_t{s.slot_zelvosegfmt[ZELVOSEGSLOT_WBID].asize_zelvosegslot} +
                        s.slot_zelvosegfmt[ZELVOSEGSLOT_RBID].asize_zelvosegslot;
  const uint64_t cap =
      uint64_t{s.ulen_zelvosegfmt} + s.ddplen_zelvosegfmt + s.immdlen_zelvosegfmt + bids;
  const uint64_t got = s.rcvd_zelvosegfmt;
  zelvorqs &st = rqh->rqs_zelvorqh;
  const bool ok = got <= cap;
  st.zelvorqsstatus = ok ? ZELVO_SUCC : ZELVO_FAIL;
  st.subcode_zelvorqs = ok ? 0 : 5;
  st.len_zelvorqs = zelvosegfmt_datalen(&s, rqh->type_zelvorqh == zelvorqtypMUPD);
  zelvo_trace(ctx, ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORDS: fragmented rcv completed\n");
  if (rqh->type_zelvorqh == zelvorqtypMUPD && (rqh->flags_zelvorqh & ZELVORQH_RPC)) {
    if (rqh->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&rqh->links_zelvorqh);
    rqh->flags_zelvorqh &= ~ZELVORQH_INWIN;
    zelvorpc_reply_landed(ctx, rqh, r.muh);
    return;
  }
  // An RPC receive completes behind the zero-copy receives its handle
  // still has outstanding, unless the context lets it go ahead.
  szelvoq *target = &ctx->xfer_zelvoctx.complq_zelvoctx;
  zelvoach *ach = r.ach;
  if (rqh->type_zelvorqh == zelvorqtypRCV && (rqh->flags_zelvorqh & ZELVORQH_RPC) &&
      ach != nullptr && !szelvoq_isempty(&ach->zcpyq_zelvoach)) {
    const zelvoswin &w = ach->win_zelvoach;
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 2,
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVORCVNXTFRAG: comp RCP rcv, but pzcpy - "
                   "ach(%p) from(%s) bcpysz(%d) zcpysz(%d)\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVORCVNXTFRAG: comp RCP rcv, but pzcpy - "
                   "ach(%p) from(redacted)(%s) bcpysz(%d) zcpysz(%d)\n",
                   me(ctx), static_cast<int>(w.peerpid_zelvoswin), static_cast<void *>(ach),
                   ZELVO_IPTXT(r.src.ip_szelvoptid), static_cast<int>(s.rcvd_zelvosegfmt),
                   static_cast<int>(s.zcpylen_zelvosegfmt));
    if (!(ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_RCV_OOO)) {
      rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_ZCPY_WAIT;
      target = &ach->zcpyq_zelvoach;
    }
  }
  if (rqh->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&rqh->links_zelvorqh);
  rqh->flags_zelvorqh &= ~ZELVORQH_INWIN;
  rqh->bphandle_zelvorqh = nullptr;
  if (ach != nullptr) {
    rqh->peerpid_zelvorqh = ach->win_zelvoach.peerpid_zelvoswin;
    rqh->peerip_zelvorqh = 0;
    rqh->peerport_zelvorqh = 0;
  }
  push_tail(target, &rqh->links_zelvorqh);
}

// Accounting once the data is in, both ways. On UDP a receive's message
// completes with its window, so only the count is kept here.
void account(route &r) {
  zelvorqh *rqh = r.rqh;
  rqh->seg_zelvorqh.rcvd_zelvosegfmt += r.len;
  if (rqh->type_zelvorqh == zelvorqtypMUPD && !(rqh->flags_zelvorqh & ZELVORQH_RPC)) {
    account_mupd(r);
    return;
  }
  if (zelvo_rds_on(r.ctx)) account_rds(r);
}

// A fragment on an RDS context that carries zero-copy data must be the
// whole message.
bool bad_rds_zcpy(const route &r) {
  return zelvo_rds_on(r.ctx) && (r.fh.contents_zelvofhdr & kZcpy) && r.fh.tot_frags_zelvofhdr != 1;
}

void drop_bad_rds_zcpy(route &r) {
  zelvo_trace(r.ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVORCVNXTFRAG: zero-copy fragment of %u "
              "fragments dropped\n",
              me(r.ctx), static_cast<int>(r.mh.pid_zelvomhdr),
              static_cast<unsigned>(r.fh.tot_frags_zelvofhdr));
  dump_msg(r, 0, 0);
  if (r.peeked) read_away(r.ctx, r.ospt);
}

// Whether a datagram read straight into the receive taken beforehand
// already sits where its message puts it: the first fragment of its
// message (the whole message, where senders cut as the port expects),
// landed in that receive, whose format (fixed by the landing) starts every
// slot with data where the one-fragment layout of the read started it.
bool read_in_place(const route &r) {
  if (r.rqh != r.pre || r.fh.fragno_zelvofhdr != 0) return false;
  uint64_t off = 0;
#pragma GCC unroll 6
  for (const zelvosegslot &sl : r.rqh->seg_zelvorqh.slot_zelvosegfmt) {
    if (sl.asize_zelvosegslot != 0 && sl.off_zelvosegslot != off) return false;
    off += sl.size_zelvosegslot;
  }
  return true;
}

// Moves the first n bytes of the data pieces src to the data pieces dst
// (entries from 2 on, after the two headers), from the last byte to the
// first. Where both are pieces of one request, a byte only ever moves to
// the same or a later position of its slot than the one it was read to,
// so going backwards no byte is overwritten before it has moved.
void move_back(const zelvosegv *dst, uint32_t ndst, const zelvosegv *src, uint32_t nsrc,
               uint64_t n) {
  // The piece holding the n-th byte and the bytes of it up to there.
  auto end_of = [n](const zelvosegv *v, uint32_t cnt, uint32_t *at, uint64_t *in) {
    uint64_t seen = 0;
    for (uint32_t i = 2; i < cnt; i++) {
      const uint64_t len = v[i].len_zelvosegv;
      if (seen + len >= n) {
        *at = i;
        *in = n - seen;
        return true;
      }
      seen += len;
    }
    return false;
  };
  uint32_t di = 0, si = 0;
  uint64_t dend = 0, send = 0;
  if (n == 0 || !end_of(dst, ndst, &di, &dend) || !end_of(src, nsrc, &si, &send)) return;
  while (n != 0) {
    while (dend == 0 && di > 2) dend = dst[--di].len_zelvosegv;
    while (send == 0 && si > 2) send = src[--si].len_zelvosegv;
    const uint64_t k = std::min({n, dend, send});
    if (k == 0) return;
    std::memmove(static_cast<uint8_t *>(dst[di].ptr_zelvosegv) + (dend - k),
                 static_cast<const uint8_t *>(src[si].ptr_zelvosegv) + (send - k), k);
    dend -= k;
    send -= k;
    n -= k;
  }
}

// The datagram was read straight into the receive taken beforehand, but
// it is another part of a message, or belongs to another receive, or its
// slots lie elsewhere: its data goes from there to the place its request's
// layout gives this fragment, as a peeked fragment is read there.
void move_read_data(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvorseg dst{};
  zelvoseg_receive(ctx, r.rqh, &dst, &r.fh);
  move_back(dst.v_zelvorseg, dst.vcnt_zelvorseg, r.seg.v_zelvorseg, r.seg.vcnt_zelvorseg,
            std::min<uint64_t>(r.len, dst.dlen_zelvorseg));
  zelvo_trace(ctx, ZELVO_TRC_RCV, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVORCVNXTFRAG: fragment %u of %u read into rqh "
              "%p moved to rqh %p\n",
              me(ctx), static_cast<int>(r.mh.pid_zelvomhdr),
              static_cast<unsigned>(r.fh.fragno_zelvofhdr),
              static_cast<unsigned>(r.fh.tot_frags_zelvofhdr), static_cast<void *>(r.pre),
              static_cast<void *>(r.rqh));
}

void route_user(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvot *pt = r.pt;
  zelvoach *ach = ach_of(r);
  if (ach == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)zelvo_handle_ach_lookup: message with invalid "
                "accept connection number received 0x%x\n",
                me(ctx), static_cast<int>(r.mh.pid_zelvomhdr), r.mh.acno_zelvomhdr);
    if (r.rqh != nullptr) give_back(ctx, pt, r.rqh, true, __LINE__);
    if (r.peeked) read_away(ctx, r.ospt);
    zelvosndmacni(ctx, &r.src, r.mh.acno_zelvomhdr, r.mh.admno_zelvomhdr, r.mh.sconno_zelvomhdr, 0);
    return;
  }
  r.ach = ach;
  if (!zelvo_rds_on(ctx) && zelvo_badseq_outside(&ach->win_zelvoach, r.fh.seqn_zelvofhdr) &&
      zelvo_badseq_rcv_ignore(ctx, r.ospt, &r.mh, &r.fh, &ach->win_zelvoach, &r.src, r.peeked)) {
    if (r.rqh != nullptr) requeue_head(pt, r.rqh);
    return;
  }
  if (bad_rds_zcpy(r)) {
    drop_bad_rds_zcpy(r);
    if (r.rqh != nullptr) give_back(ctx, pt, r.rqh, true, __LINE__);
    return;
  }
  // With no receive bound on the handle the search would give back the
  // one taken beforehand: the usual case makes no call.
  zelvorqh *rqh = r.rqh != nullptr && szelvoq_isempty(&ach->winrq_zelvoach)
                      ? r.rqh
                      : zelvo_find_recvrqh(ctx, pt, ach, &r.mh, &r.fh, r.rqh);
  if (rqh == nullptr) {
    zelvolostack(ctx, pt, r.ospt);
    return;
  }
  r.rqh = rqh;
  if (pt->nobuftm_zelvot != 0) pt->nobuftm_zelvot = ctx->xfer_zelvoctx.now_zelvoctx;
  if (pt->free_rbufs_zelvot > pt->nobufhwm_zelvot) pt->nobufhwm_zelvot = pt->free_rbufs_zelvot;

  const int lr = zelvoprcrcv(ctx, pt, r.ospt, &r.src, ach, rqh, &r.mh, &r.fh);
  if (lr == ZELVO_RCV_NOTLANDED || lr == ZELVO_RCV_TRUNC) {
    if (lr == ZELVO_RCV_TRUNC) {
      // Longer than the receive that would take it: the connection goes as
      // for a direct read of a message that does not fit.
      if (r.peeked) read_away(ctx, r.ospt);
      r.peeked = 0;
      if (!(rqh->flags_zelvorqh & ZELVORQH_INWIN)) {
        r.rqh = rqh;
        too_long(r);
      } else {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \tclosing ach %p\n",
                    static_cast<void *>(ach));
        zelvosndmacni(ctx, &r.src, ach->win_zelvoach.aconno_zelvoswin,
                      ach->win_zelvoach.sadmno_zelvoswin, ach->win_zelvoach.sconno_zelvoswin, 0);
        zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "trunc");
      }
      return;
    }
    if (r.peeked) {
      r.lerr = {};
      const int rv = szelvo_rcvmsg(&r.lerr, zelvo_osctx(ctx), r.ospt, nullptr, r.hdrs, 2, 0, nullptr);
      ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment3", rv == SZELVO_SUCC, "rval == SZELVO_SUCC");
    }
    if (!(rqh->flags_zelvorqh & ZELVORQH_INWIN)) give_back(ctx, pt, rqh, false, __LINE__);
    zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Toss rcv rqh %p from port %p @ %s:%d flgs = %llx "
                "rcv_flags : %llx\n",
                static_cast<void *>(rqh), static_cast<void *>(pt), "zelvo_recv_next_fragment",
                __LINE__, static_cast<unsigned long long>(rqh->flags_zelvorqh),
                static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
    return;
  }
  ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment4", lr == 1, "FALSE");
  if (zelvo_rds_on(ctx))
    if (zelvopstat *ps = zelvo_pstat(pt)) ps->rbufs_zelvopstat--;
  if (!(rqh->flags_zelvorqh & ZELVORQH_INWIN)) {
    push_tail(&ach->winrq_zelvoach, &rqh->links_zelvorqh);
    rqh->flags_zelvorqh |= ZELVORQH_INWIN;
    zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: inwindow rcv rqh %p from port %p @ %s:%d flgs = %llx "
                "rcv_flags : %llx\n",
                static_cast<void *>(rqh), static_cast<void *>(pt), "zelvo_recv_next_fragment",
                __LINE__, static_cast<unsigned long long>(rqh->flags_zelvorqh),
                static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
  }
  if (r.peeked)
    final_read(r);
  else if (!read_in_place(r))
    move_read_data(r);
  account(r);
  // A handle in close-wait whose last message has now landed and been
  // accounted goes, in the close-wait round itself without a location.
  const char *why = nullptr;
  if (zelvo_rds_on(ctx) && zelvo_rds_finish_due(ctx, ach, &why))
    zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, why);
}

// A region fragment that cannot be delivered: its line, the dump, and the
// datagram read away.
void rgn_drop(route &r) {
  dump_msg(r, ZELVO_TRC_ERR, 2);
  if (r.peeked) zelvo_discard_packet_reali(r.ctx, r.ospt);
}

void route_region(route &r) {
  zelvoctx *ctx = r.ctx;
  zelvorgnstate &rs = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  const int peer = static_cast<int>(r.mh.pid_zelvomhdr);
  // A fragment sent again to an update handle is counted before anything
  // else of it is checked; the handle then serves its landing.
  r.bd = zelvo_rgnfrag_arrived(ctx, &r.mh, &r.fh, &r.muh);
  if (r.bd == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d): Invalid locator %u for packet\n", me(ctx), peer,
                static_cast<unsigned>(r.mh.locator_zelvomhdr));
    rgn_drop(r);
    return;
  }
  const uint32_t idx = r.bd->rgn_zelvorbd;
  if (idx >= rs.nslots_zelvorgnstate || rs.mapped_rgns_zelvorgnstate == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d): Invalid region idx for packet\n", me(ctx), peer);
    rgn_drop(r);
    return;
  }
  zelvorgn *rgn = rs.mapped_rgns_zelvorgnstate[idx];
  if (rgn == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d): no region at idx %d for packet\n", me(ctx), peer,
                static_cast<int>(idx));
    rgn_drop(r);
    return;
  }
  ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment: rgn-clean", rgn->idx_zelvorgn == idx,
                "rgn->idx_zelvorgn == rgnidx");
  r.rgn = rgn;

  if (r.fh.ftype_zelvofhdr == ZELVO_FTYPE_ADMIN) {
    zelvoctxconn &c = ctx->conn_zelvoctx;
    auto *adm = reinterpret_cast<zelvomadm_hdr *>(c.admmsg_zelvoctx);
    adm->kind_zelvomadm = 0;
    adm->admno_zelvomadm = 0;
    zelvo_err_clear(r.err);
    const iovec v[3] = {{&r.mh, ZELVO_MHDR_LEN}, {&r.fh, ZELVO_FHDR_LEN},
                        {c.admmsg_zelvoctx, ZELVO_ADMRCV_MSGLEN}};
    uint32_t len = ZELVO_ADMRCV_MSGLEN;
    const int rv = zelvofragrcv(r.err, ctx, r.ospt, &r.src, v, 3, 0, ZELVO_FMASK_ADMIN, &len, 1);
    if (rv != ZELVO_SUCC && rv != ZELVO_TRUNCATED) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORECVNXTFRAG: admin recv failed with %d\n", rv);
      const zelvogpid g{r.src.ip_szelvoptid, r.src.port_szelvoptid, 0, 0};
      zelvo_dmpgpid(ctx, &g, 0, 0);
      dump_msg(r, 0, 0);
      ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment5_", rv == ZELVO_SUCC || rv == ZELVO_TRUNCATED,
                    "retval == ZELVO_SUCC || retval == ZELVO_TRUNCATED");
    }
    c.admlen_zelvoctx = len < ZELVO_ADMRCV_MSGLEN ? len : ZELVO_ADMRCV_MSGLEN;
    // As on the admin port, the bytes beyond the message are zero.
    std::memset(c.admmsg_zelvoctx + c.admlen_zelvoctx, 0, ZELVO_ADMRCV_MSGLEN - c.admlen_zelvoctx);
    if (ctx->conn_zelvoctx.swapped_zelvoctx)
      zelvotransform_int(ctx, c.admmsg_zelvoctx, nullptr, c.admlen_zelvoctx,
                         meblordan_convert_zelvomadm, nullptr, 0, 0, 0, __LINE__);
    const uint32_t kind = adm->kind_zelvomadm;
    if (adm->admno_zelvomadm != ctx->admno_zelvoctx) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORECVNXTFRAG: bad admnorval: %d connector admno: "
                  "0x%x admtype: %u rgnid: %u\n",
                  rv, adm->admno_zelvomadm, kind, static_cast<unsigned>(rgn->id_zelvorgn));
      return;
    }
    const zelvorgnrcv rcv{&r.mh, nullptr, &r.src, c.swapped_zelvoctx,
                          (r.mh.flgs_zelvomhdr & ZELVOMHDR_FLG_ANT) ? 1u : 0u};
    if (!zelvo_rgnport_admin(ctx, rgn, kind, &rcv, r.ospt->ip_szelvot, r.bd)) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORECVNXTFRAG: bad typerval: %d connector admno: "
                  "0x%x admtype: %u rgnid: %u\n",
                  rv, adm->admno_zelvomadm, kind, static_cast<unsigned>(rgn->id_zelvorgn));
    }
    return;
  }

  // Destination check before anything lands: a region with ports of its
  // own receives only there, and a region's own port only its fragments.
  zelvorgn *slot = *r.rgnp;
  const bool own = (rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT) != 0;
  // The carrier of an RDMA read (no fragment) goes on to the landing,
  // which drops it quietly.
  const bool carrier = r.fh.tot_frags_zelvofhdr == 0;
  if ((slot == nullptr && own) || (slot != nullptr && slot != rgn) ||
      (bad_rds_zcpy(r) && !carrier)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_recv_next_fragment: invalid rgn packet destination "
                "- rgn(%p) rgnp(%p) rqh(%p)\n",
                static_cast<void *>(rgn), static_cast<void *>(slot), static_cast<void *>(r.rqh));
    dump_msg(r, 0, 0);
    zelvodmprgn_int(ctx, rgn, 0, 0, 0);
    if (slot != nullptr && slot != rgn) zelvodmprgn_int(ctx, slot, 0, 0, 0);
    zelvodmprgnstate(ctx, &rs, 0, 0);
    if (r.peeked) read_away(ctx, r.ospt);
    return;
  }
  const szelvoptid local{r.ospt->ip_szelvot, r.ospt->port_szelvot, 0};
  zelvorqh *rqh = zelvo_process_rdma_rcv(ctx, rgn, &local, &r.mh, &r.fh, &r.src, &r.muh, r.bd);
  if (rqh == nullptr) {
    if (r.peeked) {
      r.lerr = {};
      const int rv = szelvo_rcvmsg(&r.lerr, zelvo_osctx(ctx), r.ospt, nullptr, r.hdrs, 2, 0, nullptr);
      ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment5", rv == SZELVO_SUCC, "rval == SZELVO_SUCC");
    }
    return;
  }
  if (slot == nullptr) *r.rgnp = rgn;
  r.rqh = rqh;
  if (r.peeked) {
    final_read(r);
    // The fit test of a peeked update takes the room of its fragment's vector.
    r.room = r.seg.dlen_zelvorseg;
  }
  account(r);
}

}  // namespace

zelvoach *zelvo_ach_by_acno(zelvoctx *ctx, uint32_t acno, uint32_t sconno, uint32_t admno) {
  return ach_lookup(ctx, acno, sconno, admno);
}

// One call routes exactly one datagram and returns; how many run in a pass
// is up to the receive loop, which drains a port's sockets in turn within a
// budget of _zelvo_reaping datagrams per socket. The budget keeps a peer
// that sends without pause from holding the wait round in its receives:
// past it the round moves on to acknowledgements, retransmissions and the
// send service, and the datagrams still queued wait for the next poll,
// where the kernel keeps them. Since every call ends with its datagram read
// (delivered, or read away) and any receive it took placed or given back,
// stopping between two calls leaves nothing half done.
void zelvo_recv_next_fragment(zelvoctx *ctx, zelvot *pt, zelvorgn **rgnp, szelvot *ospt,
                              zelvorqh *rqh) {
  ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment:invl0",
                (rgnp != nullptr) != (pt != nullptr),
                "(rgnp || !!pt) && (!(rgnp && !!pt))");
  route r;
  r.ctx = ctx;
  r.pt = pt;
  r.rgnp = rgnp;
  r.ospt = ospt;
  r.rqh = rqh;
  r.pre = rqh;
  if (rqh != nullptr) {
    r.err = &rqh->err_zelvorqh;
  } else {
    r.lerr = {};
    r.err = &r.lerr;
  }
  r.cat = pt != nullptr ? ZELVO_TRC_RCV : ZELVO_TRC_MUPD;
  r.ftmask = pt != nullptr ? ZELVO_FMASK_DATA : (ZELVO_FMASK_ADMIN | ZELVO_FMASK_DATA);
  r.hdrs[0] = {&r.mh, ZELVO_MHDR_LEN};
  r.hdrs[1] = {&r.fh, ZELVO_FHDR_LEN};

  if (rqh != nullptr && zelvoseg_receive(ctx, rqh, &r.seg, nullptr) == 1) {
    r.seg.v_zelvorseg[0] = {&r.mh, ZELVO_MHDR_LEN};
    r.seg.v_zelvorseg[1] = {&r.fh, ZELVO_FHDR_LEN};
    r.vec = reinterpret_cast<const iovec *>(r.seg.v_zelvorseg);
    r.count = r.seg.vcnt_zelvorseg;
    r.room = r.seg.dlen_zelvorseg;
    r.peeked = 0;
  } else {
    r.vec = r.hdrs;
    r.count = 2;
    r.room = 0;
    r.peeked = 1;
  }
  r.len = r.room;
  const int res = zelvofragrcv_inline(r.err, ctx, ospt, &r.src, r.vec, r.count,
                                      r.peeked ? SZELVO_RCV_PEEK : 0u, r.ftmask, &r.len, 0);
  switch (res) {
    case ZELVO_FRAG_NONE:
      if (pt != nullptr && rqh != nullptr) requeue_head(pt, rqh);
      return;
    case ZELVO_FAIL:
      if (pt == nullptr) return;
      if (rqh == nullptr) rqh = zelvo_take_recvrqh(ctx, pt);
      if (rqh != nullptr) fail_rqh(ctx, pt, rqh);
      return;
    case ZELVO_FRAG_TOSSED:
      if (pt == nullptr) return;
      if (zelvopstat *ps = zelvo_pstat(pt)) ps->invl_msgs_zelvopstat++;
      if (rqh != nullptr) requeue_head(pt, rqh);
      return;
    case ZELVO_TRUNCATED:
      if (!r.peeked) {
        too_long(r);
        return;
      }
      break;
    case ZELVO_SUCC:
      if (r.peeked && pt != nullptr && !empty_message(r.fh)) {
        no_data(r);
        return;
      }
      break;
    default:
      ZELVO_ASSERTX(ctx, "zelvo_recv_next_fragment2", false, "FALSE");
      return;
  }
  zelvo_trace(ctx, r.cat, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOFRAGRCV: pt=%p rgnp=%p rqh=%p\n",
              static_cast<void *>(pt), static_cast<void *>(rgnp), static_cast<void *>(rqh));
  if (zelvo_dump_on(ctx, r.cat, 5)) dump_msg(r, r.cat, 5);
  if (pt != nullptr)
    route_user(r);
  else
    route_region(r);
}
