// Draining of the zero-copy completion queue. Each reported slot is
// decided once: success, reissue, key query, or failure. A successful RPC
// receive or RPC memory copy is handed out in the order it entered its
// accept handle or memory-copy handle unless the context allows
// out-of-order hand-out; a plain copy completes at once.
#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/conn_events.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/lookup.h"
#include "core/region_hooks.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/window_rec.h"
#include "conn/control.h"
#include "diag/diag.h"
#include "region/rdma.h"
#include "region/rdma_query.h"
#include "region/zcpy.h"
#include "transfer/complete.h"

namespace {

// What a reported slot state means: the result and the counter it goes to.
struct state_row {
  // Passed on to the kind's completion function as the mapped result, which settle may still
  // override.
  uint32_t result;
  bool failed;    // rdma_failed_ops, else rdma_flushed_ops (none for success)
};
// States are looked up by their distance from this one: state 5 reads row 5 - 2 = 3, the remote
// error, which gives ZELVO_FAIL and counts as failed.
constexpr uint32_t kFirstState = 2;
constexpr state_row kStates[] = {
    {ZELVO_SUCC, false},        // 2 succeeded
    {ZELVO_CANCELED, true},     // 3 cancelled
    {ZELVO_RDMA_RETRY, false},  // 4 retry
    {ZELVO_FAIL, true},         // 5 remote error
    {ZELVO_FAIL, true},         // 6 other error
    {ZELVO_RDMA_RETRY, false},  // 7 dropped
};
// Follows the table's size, here 2 + 6 - 1 = 7, so a row added at the end widens the accepted
// range by itself. Rows must stay in state order without gaps.
constexpr uint32_t kLastState = kFirstState + sizeof kStates / sizeof kStates[0] - 1;

uint64_t *estat(zelvoswin *w) { return static_cast<uint64_t *>(w->estat_zelvoswin); }

// A list head that has not been used yet may still have a null next pointer; it is set up here on
// first use, before an element is linked to it.
void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}

// Test-mode lines and dumps: a reported retry, and a request marked for
// a reissue or a key query.
enum class inj { rcv_retry, rcv_marked, mcp_retry, mcp_marked };
// Does nothing unless the context is in injection mode. The line names the case and the request
// dump follows it, both in the error category.
void test_dump(zelvoctx *ctx, zelvorqh *rqh, inj what) {
  if (!(ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_INJECT)) return;
  switch (what) {
    case inj::rcv_retry:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: INJECT: RCV ZCOMP RETRY\n");
      break;
    case inj::rcv_marked:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: INJECT: RCV ZCOMP\n");
      break;
    case inj::mcp_retry:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: INJECT: MCP ZCOMP RETRY\n");
      break;
    case inj::mcp_marked:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: INJECT: MCP ZCOMP\n");
      break;
  }
  zelvodmprqh_int(ctx, rqh, "", ZELVO_TRC_ERR, 1);
}

// The kind-specific parts of a decision.
struct kind {
  // Selects the trace texts in retry and allows the status change to ZELVO_FAIL that receives
  // alone can get there.
  bool rcv;
  uint32_t reissue;        // context flag: reissue a 110 directly
  uint32_t query;          // context flag: retry through a key query
};
constexpr kind kRcv{true, ZELVO_ZCPY_RCV_REISSUE, ZELVO_ZCPY_RCV_QUERY};
constexpr kind kMcpy{false, ZELVO_ZCPY_MCPY_REISSUE, ZELVO_ZCPY_MCPY_QUERY};

// The result of a reported slot once injection and the cancel rule are
// applied; the request's due mark goes and rqstatus takes the result.
// kept: the mapped result stands.
uint32_t settle(zelvoctx *ctx, zelvorqh *rqh, uint32_t mapped, bool rcv, bool *kept) {
  // A reference into the request, so clearing bits below changes the request's own flag word,
  // whichever of the two its type uses.
  uint32_t &f = zelvo_zflags(rqh);
  const uint32_t zf = ctx->zcpyflg_zelvoctx;
  uint32_t res = mapped;
  *kept = false;
  // An injected retry overrides even a success: a slot reported in state 2 leaves here as
  // ZELVO_RDMA_RETRY with kept false. The mark is cleared at once, so the next report of the same
  // request is taken at face value.
  if (f & ZELVO_ZF_INJECTED) {
    f &= ~ZELVO_ZF_INJECTED;
    res = ZELVO_RDMA_RETRY;
  } else if (rcv && mapped == ZELVO_CANCELED &&
             (zf & (ZELVO_ZCPY_INJPENDING | ZELVO_ZCPY_INJECT)) ==
                 (ZELVO_ZCPY_INJPENDING | ZELVO_ZCPY_INJECT)) {
    // A cancelled receive becomes a retry when both injection bits are set; with one of them alone
    // the cancel stands. A memory copy's cancel is not changed by this rule.
    res = ZELVO_RDMA_RETRY;
  } else {
    *kept = true;
  }
  // With the due mark gone, another report for this request fails the ISSUED and DUE test in the
  // completion functions until the mark is set again. ISSUED stays for the later steps to clear.
  f &= ~ZELVO_ZF_DUE;
  rqh->zb_zelvorqh.rqstatus_zelvozblk = res;
  return res;
}

// The retry decision of a 110 or a failure that is not final: true when
// the request now waits for a reissue or a key query, false when it is to
// fail (rqstatus then holds the status it fails with).
bool retry(zelvoctx *ctx, zelvorqh *rqh, const kind &k, void *hdl, uint64_t *est) {
  zelvozblk &zb = rqh->zb_zelvorqh;
  uint32_t &f = zelvo_zflags(rqh);
  const uint32_t zf = ctx->zcpyflg_zelvoctx;
  void *z = &zb.zreq_zelvozblk;
  const int sts = static_cast<int>(zb.rqstatus_zelvozblk);
  if (k.rcv)
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: retry rcv ach(%p rqh(%p) zreq(%p) sts(%d)\n",
                hdl, static_cast<void *>(rqh), z, sts);
  else
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: retry mcpy mcph(%p) rqh(%p) zreq(%p) "
                "sts(%d)\n",
                hdl, static_cast<void *>(rqh), z, sts);
  // A plain memory copy has no handle and passes null, so its drop is not counted in any
  // connection's statistics.
  if (est != nullptr) est[ZELVO_ESTAT_RDMA_DROPPED]++;
  zb.comp_zelvozblk = ctx->xfer_zelvoctx.now_zelvoctx;
  // Raised before the outcome is known, so a request that is about to fail has this attempt
  // counted too. A value above zero also makes the next report write the test-mode retry dump.
  zb.retries_zelvozblk++;
  // The direct reissue needs the retry status as well as the context flag. A ZELVO_FAIL goes past
  // it to the key query even when reissue is enabled.
  if (zb.rqstatus_zelvozblk == ZELVO_RDMA_RETRY && (zf & k.reissue)) {
    // ISSUED is exchanged for RESUBMIT, which zelvo_retry_zcpys looks for. rcv_done accepts either
    // bit on the head of a list as a sign that it is still to finish.
    f = (f & ~ZELVO_ZF_ISSUED) | ZELVO_ZF_RESUBMIT;
  } else if (zf & k.query) {
    // A failure is turned into a retry here, so the request waits with one status whichever way it
    // came. ISSUED is left set, which keeps later receives waiting behind this one.
    zb.rqstatus_zelvozblk = ZELVO_RDMA_RETRY;
  } else {
    // Neither way of retrying is enabled. A receive's status becomes ZELVO_FAIL when FAIL2 is set
    // and NOFAIL2 is not; otherwise the status it came with stays.
    if (k.rcv && (zf & ZELVO_ZCPY_RCV_FAIL2) && !(zf & ZELVO_ZCPY_RCV_NOFAIL2))
      zb.rqstatus_zelvozblk = ZELVO_FAIL;
    return false;
  }
  test_dump(ctx, rqh, k.rcv ? inj::rcv_marked : inj::mcp_marked);
  return true;
}

// A cancel is not retried, so it goes straight to the failure path. ZELVO_FAIL gets another try
// unless the context makes failures final; success is false here and is handled by the callers.
bool retryable(const zelvoctx *ctx, uint32_t st) {
  return st == ZELVO_RDMA_RETRY ||
         (st == ZELVO_FAIL && !(ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_FAIL_FINAL));
}

// ---------------------------------------------------------------------------
// Receives.

zelvorqh *front(szelvoq *h) { return szelvoq_isempty(h) ? nullptr : zelvo_rqh_of(h->next_szelvoq); }

// Hands out the finished receives at the front of the handle's list.
void handout_rcvs(zelvoctx *ctx, zelvoach *ach) {
  // Stops at the first receive that is not finished. With A done, B issued and C done, A is handed
  // out and C stays behind B until B's own completion runs this loop again.
  szelvoq *h = &ach->zcpyq_zelvoach;
  while (zelvorqh *r = front(h)) {
    const uint32_t f = r->rcv_flags_zelvorqh;
    // This return leaves the handle flagged and on the pending queue, because it still has
    // receives to wait for.
    if (!(f & (ZELVO_ZF_DONE | ZELVO_ZF_INLINE))) return;
    // The same link is used for the completion queue below, so the receive must be off the
    // handle's list before it is pushed there.
    szelvoq_remove(&r->links_zelvorqh);
    zelvozblk &zb = r->zb_zelvorqh;
    if (!(f & ZELVO_ZF_INLINE) && zb.rqstatus_zelvozblk != ZELVO_SUCC) {
      zelvodmprqh_int(ctx, r, "", 0, 0);
      zelvodmpach(ctx, ach, 0, 0, 0);
      zelvo_assert(ctx, "zelvozcpycomp: rcv", "rqh->rqstatus == ZELVO_SUCC", __LINE__);
    }
    zelvo_trace(ctx, ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: completed rcv ach(%p) rqh(%p) zreq(%p)\n",
                static_cast<void *>(ach), static_cast<void *>(r),
                static_cast<void *>(&zb.zreq_zelvozblk));
    // An inline receive passes with the status and length it already has; the success and the byte
    // count are set for pulled ones.
    if (!(f & ZELVO_ZF_INLINE)) {
      zelvorqs &st = r->rqs_zelvorqh;
      st.zelvorqsstatus = ZELVO_SUCC;
      st.subcode_zelvorqs = 0;
      // The user bytes that came with the message and the bytes pulled.
      const zelvosegfmt &s = r->seg_zelvorqh;
      // With 100 user bytes in the message and 4096 pulled, the length is 4196.
      st.len_zelvorqs =
          uint64_t{s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].asize_zelvosegslot} + s.zcpylen_zelvosegfmt;
    }
    // The receive leaves its handle here, before it becomes visible on the completion queue.
    r->bphandle_zelvorqh = nullptr;
    push_tail(&ctx->xfer_zelvoctx.complq_zelvoctx, &r->links_zelvorqh);
  }
  // Reached when the list has run empty. Flag and link go together, since rcv_completion takes the
  // flag as proof that the handle is on the pending queue.
  if (ach->flags_zelvoach & ZELVOACH_ONZCPYQ) {
    ach->flags_zelvoach &= static_cast<uint8_t>(~ZELVOACH_ONZCPYQ);
    szelvoq_remove(&ach->pzcpylink_zelvoach);
  }
}

// One failed receive costs the whole handle, not just the request. Trace, dump and the give-up
// query all use the request, so they come before the close that takes it away.
void rcv_fail(zelvoctx *ctx, zelvorqh *rqh, zelvoach *ach) {
  zelvozblk &zb = rqh->zb_zelvorqh;
  zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: failed rcv ach(%p rqh(%p) zreq(%p) sts(%d)\n",
              static_cast<void *>(ach), static_cast<void *>(rqh),
              static_cast<void *>(&zb.zreq_zelvozblk), static_cast<int>(zb.rqstatus_zelvozblk));
  zelvodmprqh_int(ctx, rqh, "", ZELVO_TRC_ERR, 1);
  zelvosndrdmaqry(ctx, rqh, ZELVO_RDMAQRY_GAVEUP);
  // The close gives the handle's receives, this one too, back to the port.
  zelvoaclose(ctx, ach);
  zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "zcpy fail rcv");
}

void rcv_done(zelvoctx *ctx, zelvorqh *rqh, zelvoach *ach) {
  rqh->rcv_flags_zelvorqh = (rqh->rcv_flags_zelvorqh & ~ZELVO_ZF_ISSUED) | ZELVO_ZF_DONE;
  zelvorqh *head = front(&ach->zcpyq_zelvoach);
  if (head != rqh) {
    // A reported receive must be on its handle's list, and a finished head would have been handed
    // out already. An empty list or a finished head therefore means the list is inconsistent, and
    // nothing is handed out.
    if (head == nullptr || (head->rcv_flags_zelvorqh & (ZELVO_ZF_DONE | ZELVO_ZF_INLINE))) {
      zelvodmprqh_int(ctx, rqh, "", 0, 0);
      if (head != nullptr) zelvodmprqh_int(ctx, head, "", 0, 0);
      zelvodmpach(ctx, ach, 0, 0, 0);
      zelvo_assert(ctx, "zelvo_check_zcpys:rcompletion ooo next", "FALSE", __LINE__);
      return;
    }
    // The receive is moved to the front so that the hand-out loop meets it first. With A and B
    // issued and C reported, the list becomes C, A, B; C is handed out and the loop stops at A.
    if (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_RCV_OOO) {
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: completed rpc OOO rcv ach(%p) rqh(%p) "
                  "zreq(%p), head(%p)\n",
                  static_cast<void *>(ach), static_cast<void *>(rqh),
                  static_cast<void *>(&rqh->zb_zelvorqh.zreq_zelvozblk), static_cast<void *>(head));
      szelvoq_remove(&rqh->links_zelvorqh);
      szelvoq_push_head(&ach->zcpyq_zelvoach, &rqh->links_zelvorqh);
    } else {
      // The receive keeps its DONE mark and its place, and goes out when the head completes. A
      // head with neither bit would never get a completion to release the list, hence the
      // assertion below.
      if (head->rcv_flags_zelvorqh & (ZELVO_ZF_ISSUED | ZELVO_ZF_RESUBMIT)) return;  // waits
      zelvodmprqh_int(ctx, head, "", 0, 0);
      zelvodmpach(ctx, ach, 0, 0, 0);
      zelvo_assert(ctx, "zelvo_check_zcpys:bad rcv list", "FALSE", __LINE__);
      return;
    }
  }
  handout_rcvs(ctx, ach);
}

void rcv_completion(zelvoctx *ctx, zelvorqh *rqh, uint32_t mapped) {
  const uint32_t f = rqh->rcv_flags_zelvorqh;
  // A report is accepted for an RPC receive that has been issued and is due. Anything else is
  // dumped and dropped before its flags or status are touched.
  if ((f & (ZELVO_ZF_ISSUED | ZELVO_ZF_DUE)) != (ZELVO_ZF_ISSUED | ZELVO_ZF_DUE) ||
      !(rqh->flags_zelvorqh & ZELVORQH_RPC)) {
    zelvodmprqh_int(ctx, rqh, "", 0, 0);
    zelvo_assert(ctx, "zelvo_check_zcpys:bad rcv rqh pending", "FALSE", __LINE__);
    return;
  }
  auto *ach = static_cast<zelvoach *>(rqh->bphandle_zelvorqh);
  if (ach == nullptr || !(ach->flags_zelvoach & ZELVOACH_ONZCPYQ)) {
    if (ach != nullptr) zelvodmpach(ctx, ach, 0, 0, 0);
    zelvo_assert(ctx, "zelvo_check_zcpys:bad rcv ach", "FALSE", __LINE__);
    return;
  }
  bool kept = false;
  const uint32_t res = settle(ctx, rqh, mapped, true, &kept);
  zelvozblk &zb = rqh->zb_zelvorqh;
  // Bytes count when the success stands. A success turned into an injected retry adds nothing now;
  // its bytes are added when a later attempt succeeds.
  if (kept && res == ZELVO_SUCC)
    zelvo_rdma_mstat(ctx)->rdma_bytes_pulled_zelvomstat += rqh->seg_zelvorqh.zcpylen_zelvosegfmt;
  if (zb.retries_zelvozblk > 0) test_dump(ctx, rqh, inj::rcv_retry);
  if (retryable(ctx, res)) {
    // On true the receive stays where it is in the handle's list, so a retry does not change the
    // hand-out order.
    if (retry(ctx, rqh, kRcv, ach, estat(&ach->win_zelvoach))) return;
    rcv_fail(ctx, rqh, ach);
    return;
  }
  if (res == ZELVO_SUCC) rcv_done(ctx, rqh, ach);
  else rcv_fail(ctx, rqh, ach);
}

// ---------------------------------------------------------------------------
// Memory copies.

void mcpy_fail(zelvoctx *ctx, zelvorqh *rqh, zelvomcph *m) {
  zelvozblk &zb = rqh->zb_zelvorqh;
  zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: failed rpc mcpy mcph(%p) rqh(%p) zreq(%p) "
              "sts(%d)\n",
              static_cast<void *>(m), static_cast<void *>(rqh),
              static_cast<void *>(&zb.zreq_zelvozblk), static_cast<int>(zb.rqstatus_zelvozblk));
  zelvosndrdmaqry(ctx, rqh, ZELVO_RDMAQRY_GAVEUP);
  // A failed copy reports no bytes, and it completes with ZELVO_FAIL whatever rqstatus says; a
  // cancel shows as such in the trace alone.
  rqh->rqs_zelvorqh.len_zelvorqs = 0;
  zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, 1, 1);
  // A plain copy has no handle to close. For an RPC copy the failure closes the handle, after the
  // request itself has been completed.
  if (m != nullptr) zelvo_close_mcph(ctx, m);
}

void handout_mcpys(zelvoctx *ctx, zelvomcph *m) {
  szelvoq *h = &m->zcpyq_zelvomcph;
  while (zelvorqh *r = front(h)) {
    // As with receives, an unfinished copy at the front holds back the finished ones behind it and
    // keeps the handle on the pending list.
    if (!(r->mcpy_flags_zelvorqh & ZELVO_ZF_DONE)) return;
    zelvozblk &zb = r->zb_zelvorqh;
    if (zb.rqstatus_zelvozblk != ZELVO_SUCC) {
      zelvodmprqh_int(ctx, r, "", 0, 0);
      zelvodmpmcph(ctx, m, 0, 0, 0);
      zelvo_assert(ctx, "zelvozcpycomp: mcph", "rqh->rqstatus == ZELVO_SUCC", __LINE__);
    }
    zelvo_trace(ctx, ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: completed rpc mcpy mcph(%p) rqh(%p) "
                "zreq(%p)\n",
                static_cast<void *>(m), static_cast<void *>(r),
                static_cast<void *>(&zb.zreq_zelvozblk));
    // The push moved the copy's user data: that is its length.
    r->rqs_zelvorqh.len_zelvorqs = r->seg_zelvorqh.ulen_zelvosegfmt;
    // The loop does not unlink the copy itself, unlike the one for receives. It relies on this
    // call to take it off the list; otherwise front would return the same request again.
    zelvorqhcomplete(ctx, r, ZELVO_SUCC, 0, 1);
  }
  if (m->flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST) {
    m->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_ON_PZCPY_LIST);
    szelvoq_remove(&m->pzcpylink_zelvomcph);
  }
}

void mcpy_done(zelvoctx *ctx, zelvorqh *rqh, zelvomcph *m) {
  rqh->mcpy_flags_zelvorqh = (rqh->mcpy_flags_zelvorqh & ~ZELVO_ZF_ISSUED) | ZELVO_ZF_DONE;
  zelvozblk &zb = rqh->zb_zelvorqh;
  // A plain copy belongs to no ordered list, so it completes here without looking at any other
  // request.
  if (m == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: completed mcpy rqh(%p) zreq(%p)\n",
                static_cast<void *>(rqh), static_cast<void *>(&zb.zreq_zelvozblk));
    rqh->rqs_zelvorqh.len_zelvorqs = rqh->seg_zelvorqh.ulen_zelvosegfmt;
    zelvorqhcomplete(ctx, rqh, ZELVO_SUCC, 0, 1);
    return;
  }
  if (!(m->flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST)) {
    zelvodmpmcph(ctx, m, 0, 0, 0);
    zelvo_assert(ctx, "zelvo_check_zcpys:bad mcpy mcph",
                 "bit(mcph->flags_zelvomcph, ZELVOMCPH_ON_PZCPY_LIST)", __LINE__);
    return;
  }
  zelvorqh *head = front(&m->zcpyq_zelvomcph);
  if (head != rqh) {
    // The head must be an unfinished copy ahead of this one. An empty list or a finished head
    // contradicts the order kept here, so the copy is dumped and not completed.
    if (head == nullptr || (head->mcpy_flags_zelvorqh & ZELVO_ZF_DONE)) {
      zelvodmprqh_int(ctx, rqh, "", 0, 0);
      if (head != nullptr) zelvodmprqh_int(ctx, head, "", 0, 0);
      zelvodmpmcph(ctx, m, 0, 0, 0);
      zelvo_assert(ctx, "zelvo_check_zcpys:wcompletion ooo next", "FALSE", __LINE__);
      return;
    }
    // The copy stays marked DONE in its place, and the head's completion hands it out in the same
    // loop.
    if (!(ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_MCPY_OOO)) return;  // waits behind the head
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: completed rpc OOO mcpy mcph(%p) rqh(%p) "
                "zreq(%p), head(%p)\n",
                static_cast<void *>(m), static_cast<void *>(rqh),
                static_cast<void *>(&zb.zreq_zelvozblk), static_cast<void *>(head));
    szelvoq_remove(&rqh->links_zelvorqh);
    szelvoq_push_head(&m->zcpyq_zelvomcph, &rqh->links_zelvorqh);
  }
  handout_mcpys(ctx, m);
}

void mcpy_completion(zelvoctx *ctx, zelvorqh *rqh, uint32_t mapped) {
  auto *m = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
  const uint32_t f = rqh->mcpy_flags_zelvorqh;
  const bool rpc = (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0;
  // Besides being issued and due, the copy must have a handle exactly when it is an RPC copy. An
  // RPC copy without one and a plain copy with one are both rejected.
  if ((f & (ZELVO_ZF_ISSUED | ZELVO_ZF_DUE)) != (ZELVO_ZF_ISSUED | ZELVO_ZF_DUE) ||
      rpc != (m != nullptr)) {
    zelvodmprqh_int(ctx, rqh, "", 0, 0);
    if (m != nullptr) zelvodmpmcph(ctx, m, 0, 0, 0);
    zelvo_assert(ctx, "zelvo_check_zcpys:bad mcpy rqh pending", "FALSE", __LINE__);
    return;
  }
  bool kept = false;
  const uint32_t res = settle(ctx, rqh, mapped, false, &kept);
  if (rqh->zb_zelvorqh.retries_zelvozblk > 0) test_dump(ctx, rqh, inj::mcp_retry);
  // Counted after settle, so an injected retry adds no pushed bytes until an attempt really
  // succeeds.
  if (res == ZELVO_SUCC)
    zelvo_rdma_mstat(ctx)->rdma_bytes_pushed_zelvomstat += rqh->seg_zelvorqh.zcpylen_zelvosegfmt;
  if (retryable(ctx, res)) {
    if (retry(ctx, rqh, kMcpy, m, m != nullptr ? estat(&m->swin_zelvomcph) : nullptr)) return;
    mcpy_fail(ctx, rqh, m);
    return;
  }
  if (res == ZELVO_SUCC) mcpy_done(ctx, rqh, m);
  else mcpy_fail(ctx, rqh, m);
}

}  // namespace

void zelvo_drain_zcpys(zelvoctx *ctx) {
  szelvoq *q = &ctx->rgn_zelvoctx.zcompq_zelvoctx;
  // A null next pointer means the queue head was not set up yet, so there is nothing to drain.
  if (q->next_szelvoq == nullptr) return;
  zelvomstat *ms = zelvo_rdma_mstat(ctx);
  int count = 0;
  // The head each time: a report that comes in meanwhile (a cancel's
  // drain inside a close) is decided in this call too.
  while (!szelvoq_isempty(q)) {
    szelvoq *link = q->next_szelvoq;
    // The queue links sit inside the slot, so the slot's address is the link's address less the
    // member's offset. The request is then found from the slot.
    auto *z = reinterpret_cast<zelvozreq *>(reinterpret_cast<char *>(link) -
                                            offsetof(zelvozreq, link_zelvozreq));
    count++;
    zelvo_trace(ctx, ZELVO_TRC_MCPY | ZELVO_TRC_RCV, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCHKZCPY: slot[%d] : zreq: %p\n", count,
                static_cast<void *>(z));
    // Unlinked and reset before the decision, so the loop moves on whatever the outcome and the
    // slot's link is free to be queued again.
    szelvoq_remove(link);
    szelvoq_init(link);
    zelvorqh *rqh = zelvo_rqh_of_zreq(z);
    const uint32_t state = z->state_zelvozreq;
    // Checked before the table lookup, as a state below 2 or above 7 would index outside the
    // table. Such a slot is dropped from the queue and its request left undecided.
    if (state < kFirstState || state > kLastState) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: checkzcpy: rqh=%p invalid state=%d\n",
                  static_cast<void *>(rqh), static_cast<int>(state));
      zelvo_assert(ctx, "checkzcpy: invalid state", "FALSE", __LINE__);
      continue;
    }
    const state_row &row = kStates[state - kFirstState];
    // The counters follow the reported state, before injection is applied. State 7 counts as
    // flushed and state 3 as failed, while a success that settle turns into a retry moves neither.
    if (row.result != ZELVO_SUCC) {
      if (row.failed) ms->rdma_failed_ops_zelvomstat++;
      else ms->rdma_flushed_ops_zelvomstat++;
    }
    switch (rqh->type_zelvorqh) {
      case zelvorqtypRCV: rcv_completion(ctx, rqh, row.result); break;
      case zelvorqtypMCPY: mcpy_completion(ctx, rqh, row.result); break;
      default:
        zelvodmprqh_int(ctx, rqh, "", 0, 0);
        zelvo_assert(ctx, "zelvo_check_zcpys:bad rqh", "FALSE", __LINE__);
        break;
    }
  }
}
