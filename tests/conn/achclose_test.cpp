// Accept-handle close: a handle accepted from a scripted connector holds
// receives in its window slots, on its window receive list and on its
// zero-copy list; the close requeues them (action 2) or cancels them
// (action 1), takes the handle off every list, counts, tells the connector
// of a cut zero-copy transfer once, and frees or parks the handle.
#include <gtest/gtest.h>

#include "ctlkit.h"
#include "core/trace.h"

using namespace acptkit;

namespace {

// A context with a user port and one accepted handle whose 8-slot window
// expects sequence number 10.
ConFields from_ten() {
  ConFields f;
  f.fseqno = 10;
  return f;
}
struct Accepted : ctlkit::Accepted {
  explicit Accepted(uint32_t iflags = 0) : ctlkit::Accepted({}, from_ten(), iflags) {}
};

// Receives held by the handle in each of its three ways.
struct Held {
  zelvorqh r1, r2;   // bound in the window: r1 to 13 and 14, r2 to 16
  zelvorqh w1;       // on the window receive list
  zelvorqh z1, z2;   // zero copy: the pull issued; waiting for a DDP buffer
  zelvorqh w2;       // a send request on the window receive list
  Held(Accepted &a, bool window_list, bool other_type) {
    zelvot *pt = a.up.pt;
    for (zelvorqh *r : {&r1, &r2, &w1, &z1, &z2}) posted(r, pt);
    bind_slot(a.h, &r1, 14, 13);
    bind_slot(a.h, &r1, 13, 13);
    bind_slot(a.h, &r2, 16, 16);
    if (window_list) on_window_list(a.h, &w1);
    if (other_type) {
      posted(&w2, pt, zelvorqtypSND);
      on_window_list(a.h, &w2);
    }
    on_zcopy_list(a.c.ctx, a.h, &z1,
                  ZELVO_RQH_RCV_PENDING_ZCPY | ZELVO_ZF_DUE | ZELVO_RQH_RCV_UNUSED_DDP);
    // Its completion (cancelled) is already reported: the close's cancel
    // takes it off the queue.
    zelvozreq &zq = z1.zb_zelvorqh.zreq_zelvozblk;
    zq.tag_zelvozreq = ZELVO_ZREQ_TAG;
    zq.state_zelvozreq = 3;
    szelvoq_push_tail(zelvo_ptq(&a.c.ctx->rgn_zelvoctx.zcompq_zelvoctx), &zq.link_zelvozreq);
    pt->required_empty_buffers_zelvot++;
    on_zcopy_list(a.c.ctx, a.h, &z2, ZELVO_RQH_RCV_REQUIRE_DDP);
    pt->required_ddp_buffers_zelvot++;
    static uint8_t ddp[64];
    z2.seg_zelvorqh.ddp_zelvosegfmt = ddp;
    z2.seg_zelvorqh.ddplen_zelvosegfmt = sizeof ddp;
  }
};

// The handle is on none of the lists and tables it was on.
void expect_unlinked(Accepted &a) {
  zelvoctxconn &k = a.c.ctx->conn_zelvoctx;
  EXPECT_TRUE(a.up.handles().empty());
  auto *anh = static_cast<szelvoq *>(k.anhtbl_zelvoctx);
  EXPECT_TRUE(szelvoq_isempty(&anh[a.f.sconno % ZELVO_ANHTBL_BUCKETS]));
  EXPECT_TRUE(szelvoq_isempty(&a.c.ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx));
  EXPECT_TRUE(szelvoq_isempty(&a.up.pt->ramq_zelvot));
  EXPECT_TRUE(szelvoq_isempty(&a.up.pt->ackq_zelvot));
  EXPECT_EQ(k.ach_count_zelvoctx, 0u);
  EXPECT_EQ(a.up.stats.ach_zelvopstat, 0u);
}

// A kind-13 message the context sent to the connector.
bool read_acni(Accepted &a, uint32_t *aconno) {
  const Answer x = read_answer(a.p, 300);
  if (x.kind() != ZELVOMADM_ACNI) return false;
  EXPECT_EQ(x.dstadmno(), a.p.admno);
  EXPECT_EQ(x.u32(0), a.f.sconno);
  EXPECT_EQ(x.u32(4), a.c.ctx->admno_zelvoctx);
  *aconno = x.u32(8);
  return true;
}

TEST(AchClose, PeerCloseRequeuesAndParks) {
  ZT_NETNS({}, [&] {
    for (const bool window_list : {false, true}) {
      SCOPED_TRACE(window_list ? "window list held a receive" : "window list empty");
      Accepted a;
      ASSERT_NE(a.h, nullptr);
      Held held(a, window_list, false);
      zelvot *pt = a.up.pt;
      const uint32_t aconno = a.h->win_zelvoach.aconno_zelvoswin;
      // A request on the window list without its in-window bit, and the
      // handle on the port's acknowledgement and pending-bundle lists.
      zelvorqh w3;
      posted(&w3, pt);
      if (window_list) szelvoq_push_tail(&a.h->winrq_zelvoach, &w3.links_zelvorqh);
      szelvoq_push_tail(&pt->ackq_zelvot, &a.h->ackl_zelvoach);
      a.h->onackl_zelvoach = 1;
      szelvoq bundle;  // a pending-bundle list
      szelvoq_init(&bundle);
      szelvoq_push_tail(&bundle, &a.h->pblinks_zelvoach);
      a.h->onpbundle_zelvoach = 1;
      const uint32_t nreqs = pt->nreqs_zelvot;
      a.c.trace(2, ZELVO_TRC_ERR);
      zelvocloseach(a.c.ctx, a.h, ZELVO_ACH_CLOSE_REUSE, "test");
      EXPECT_EQ(a.c.lines("location=test"), 2u);  // the clear line and its redacted twin
      // Every receive is back on the port, still posted.
      EXPECT_EQ(pt->nreqs_zelvot, nreqs);
      for (zelvorqh *r : {&held.r1, &held.r2, &held.z1})
        EXPECT_GE(position(&pt->rcvq_zelvot, r), 0);
      EXPECT_EQ(position(&pt->rcvq_zelvot, &held.w1) >= 0, window_list);
      EXPECT_EQ(position(&pt->rcvq_zelvot, &w3) >= 0, window_list);
      EXPECT_TRUE(szelvoq_empty(&a.h->winrq_zelvoach));
      EXPECT_TRUE(szelvoq_empty(&bundle));
      EXPECT_EQ(a.h->onackl_zelvoach, 0u);
      EXPECT_EQ(a.h->onpbundle_zelvoach, 0u);
      EXPECT_EQ(position(&pt->emptyq_zelvot, &held.z2), 0);
      EXPECT_EQ(held.z2.rcv_flags_zelvorqh, ZELVO_RQH_RCV_EMPTY_RQH);
      EXPECT_EQ(held.z2.seg_zelvorqh.ddp_zelvosegfmt, nullptr);
      EXPECT_EQ(held.z2.seg_zelvorqh.ddplen_zelvosegfmt, 0u);
      EXPECT_EQ(held.z1.rcv_flags_zelvorqh, 0u);
      EXPECT_EQ(pt->required_ddp_buffers_zelvot, 0u);
      EXPECT_EQ(pt->required_empty_buffers_zelvot, 0u);
      EXPECT_EQ(pt->nempty_zelvot, 1u);
      EXPECT_EQ(pt->free_rbufs_zelvot, window_list ? 5u : 3u);
      EXPECT_EQ(a.up.stats.free_rbufs_zelvopstat, window_list ? 5u : 3u);
      EXPECT_EQ(held.w1.flags_zelvorqh & ZELVORQH_INWIN, 0u);
      for (zelvorqh *r : {&held.r1, &held.r2, &held.z1, &held.z2})
        EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
      EXPECT_EQ(held.r1.bphandle_zelvorqh, nullptr);
      // The window is empty again.
      EXPECT_EQ(a.h->win_zelvoach.credits_zelvoswin, 8u);
      EXPECT_EQ(a.h->win_zelvoach.state_zelvoswin, AZELVOCON_CLOSED);
      expect_unlinked(a);
      // Parked for reuse through its accept-number link.
      EXPECT_EQ(pt->nfreeach_zelvot, 1u);
      EXPECT_EQ(pt->freeach_zelvot.next_szelvoq, &a.h->links_zelvoach);
      EXPECT_EQ(a.c.client.tag_prefix("zelvomem:ach:").frees, 0u);
      // One accept-number-invalid message for the cut pull, unless the
      // window list held requests.
      uint32_t ac = 0;
      EXPECT_EQ(read_acni(a, &ac), !window_list);
      if (!window_list) {
        EXPECT_EQ(ac, aconno);
      }
      EXPECT_FALSE(read_acni(a, &ac));
      EXPECT_EQ(a.c.ctx->mstat_zelvoctx->snt_acni_msg_zelvomstat, window_list ? 0u : 1u);

      // A second close changes nothing and says so once.
      a.c.client.lines.clear();
      zelvocloseach(a.c.ctx, a.h, ZELVO_ACH_CLOSE_REUSE, nullptr);
      EXPECT_EQ(a.c.lines("ZELVOCLOSEACH: Duplicate close on accept handle"), 1u);
      EXPECT_EQ(pt->nfreeach_zelvot, 1u);
      EXPECT_EQ(a.c.lines("WARNING decrement"), 0u);
      // Requests off the port's queues before the port goes.
      szelvoq_init(&pt->rcvq_zelvot);
      szelvoq_init(&pt->emptyq_zelvot);
    }
  });
}

TEST(AchClose, PortDeletionCancelsAndFrees) {
  ZT_NETNS({}, [&] {
    Accepted a;
    ASSERT_NE(a.h, nullptr);
    Held held(a, true, true);
    zelvot *pt = a.up.pt;
    const uint32_t nreqs = pt->nreqs_zelvot;
    a.c.trace(5, 0xfffffff);
    zelvocloseach(a.c.ctx, a.h, ZELVO_ACH_CLOSE_FREE, nullptr);
    // No location: no first line.
    EXPECT_EQ(a.c.lines("zelvocloseach: ach="), 0u);
    for (zelvorqh *r : {&held.r1, &held.r2, &held.w1, &held.z1, &held.z2, &held.w2})
      EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
    // One fewer posted per receive; the send request is not counted.
    EXPECT_EQ(pt->nreqs_zelvot, nreqs - 5);
    EXPECT_TRUE(szelvoq_isempty(&pt->rcvq_zelvot));
    EXPECT_TRUE(szelvoq_isempty(&pt->emptyq_zelvot));
    EXPECT_EQ(pt->required_ddp_buffers_zelvot, 0u);
    EXPECT_EQ(held.w2.flags_zelvorqh & ZELVORQH_INWIN, 0u);
    expect_unlinked(a);
    EXPECT_EQ(pt->nfreeach_zelvot, 0u);
    EXPECT_EQ(a.c.client.tag_prefix("zelvomem:ach:").frees, 1u);
    EXPECT_EQ(a.c.client.tag_prefix("zelvomem:ach:").allocs, 1u);
  });
}

TEST(AchClose, FreedAtOnceWhenTheContextSaysSo) {
  ZT_NETNS({}, [&] {
    Accepted a(0x1000);
    ASSERT_NE(a.h, nullptr);
    zelvocloseach(a.c.ctx, a.h, ZELVO_ACH_CLOSE_REUSE, "reconfig");
    EXPECT_EQ(a.up.pt->nfreeach_zelvot, 0u);
    EXPECT_EQ(a.c.client.tag_prefix("zelvomem:ach:").frees, 1u);
    // Nothing held, nothing cut: no message to the connector.
    EXPECT_TRUE(read_answer(a.p, 200).b.empty());
  });
}

TEST(AchClose, ZeroCountIsReportedAndTheCloseGoesOn) {
  ZT_NETNS({}, [&] {
    Accepted a;
    ASSERT_NE(a.h, nullptr);
    a.c.ctx->conn_zelvoctx.ach_count_zelvoctx = 0;
    zelvocloseach(a.c.ctx, a.h, ZELVO_ACH_CLOSE_REUSE, nullptr);
    EXPECT_EQ(a.c.lines("WARNING decrement of ach_count_zelvoctx on zero count"), 1u);
    EXPECT_EQ(a.up.stats.ach_zelvopstat, 1u);  // left as it was
    EXPECT_EQ(a.up.pt->nfreeach_zelvot, 1u);
  });
}

TEST(AchClose, CloseWaitIsClosedOnlyOnRds) {
  ZT_NETNS({}, [&] {
    Accepted a;
    ASSERT_NE(a.h, nullptr);
    a.h->win_zelvoach.state_zelvoswin = AZELVOCON_CLOSEWAIT;
    zelvocloseach(a.c.ctx, a.h, ZELVO_ACH_CLOSE_REUSE, nullptr);
    EXPECT_EQ(a.c.lines("Duplicate close on accept handle"), 1u);
    EXPECT_EQ(a.up.handles().size(), 1u);
    a.h->win_zelvoach.state_zelvoswin = AZELVOCON_OPEN;
  });
}

}  // namespace
