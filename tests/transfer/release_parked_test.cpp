// Release of parked receives on an accepted handle's 8-slot window that
// expects sequence number 10: the walk from the top down, one request per
// message, the partial stop, cancelling, the parked-receive list and the
// reclaim step's port counts.
#include <gtest/gtest.h>

#include "../conn/acceptkit.h"
#include "transfer/release_parked.h"

using namespace acptkit;

namespace {

// Fixture for the tests below: one accepted handle on a port, with its receive window empty and
// expecting 10. The constructor cannot report failure, so h stays null unless the connect is
// answered with an accept and leaves exactly one handle; each test must check h before using w()
// or parked().
struct Window {
  Ctx c;
  // Built from c.ctx, so it has to stay declared after c.
  UserPort up{c.ctx};
  Peer p;
  zelvoach *h = nullptr;
  Window() {
    ConFields f;
    f.fseqno = 10;
    if (send_connect(c, p, f).kind() != ZELVOMADM_APT || up.handles().size() != 1) return;
    h = up.handles()[0];
  }
  zelvoswin &w() { return h->win_zelvoach; }
  bool parked() const { return (h->flags_zelvoach & ZELVOACH_ONRAMQ) != 0; }
};

TEST(ReleaseParked, TwoFragmentMessageIsReleasedOnce) {
  ZT_NETNS({}, [&] {
    Window x;
    ASSERT_NE(x.h, nullptr);
    zelvorqh a, other;
    posted(&a, x.up.pt);
    posted(&other, x.up.pt);
    szelvoq_push_tail(&x.up.pt->rcvq_zelvot, &other.links_zelvorqh);
    // The push above bypasses the port's counter, so the one queued receive is counted by hand.
    x.up.pt->free_rbufs_zelvot = 1;
    bind_slot(x.h, &a, 13, 13);
    bind_slot(x.h, &a, 14, 13);
    // Slots 13 and 14 lie past the expected 10, which is what makes the handle count as parked.
    zelvo_ach_park_rule(x.h);
    EXPECT_TRUE(x.parked());
    EXPECT_EQ(x.up.pt->ramq_zelvot.next_szelvoq, &x.h->raml_zelvoach);
    x.c.trace(2, 0x2100000);
    // After the handle come the cancel flag, the number of requests wanted and the partial flag.
    // Two slots share request a, so the result is 1, yet both credits return: 6 + 2 = 8.
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 0, 2, 1), 1u);
    EXPECT_EQ(x.w().credits_zelvoswin, 8u);
    // The released receive goes back ahead of the one already queued.
    EXPECT_EQ(position(&x.up.pt->rcvq_zelvot, &a), 0);
    EXPECT_EQ(x.up.pt->free_rbufs_zelvot, 2u);
    EXPECT_EQ(a.bphandle_zelvorqh, nullptr);
    EXPECT_EQ(x.w().status_zelvoswin[13 % 8], ZELVO_SWIN_SLOT_FREE);
    EXPECT_EQ(x.w().status_zelvoswin[14 % 8], ZELVO_SWIN_SLOT_FREE);
    // Both slots were tossed, the higher first.
    EXPECT_EQ(x.c.lines("ZELVOURAM: tossing pending message receive"), 2u);
    EXPECT_FALSE(x.parked());
    // The requests are locals declared after x and die before it; resetting the queue head leaves
    // no links into them when x is torn down.
    szelvoq_init(&x.up.pt->rcvq_zelvot);
  });
}

TEST(ReleaseParked, PartialWalkStopsAtAMessageAlreadyInOrder) {
  ZT_NETNS({}, [&] {
    Window x;
    ASSERT_NE(x.h, nullptr);
    zelvorqh inorder, ahead;
    posted(&inorder, x.up.pt);
    posted(&ahead, x.up.pt);
    // A message from 9 (in order up to 9) and one ahead at 13.
    x.w().last_ack_zelvoswin = 9;
    bind_slot(x.h, &inorder, 9, 9);
    bind_slot(x.h, &ahead, 13, 13);
    // The stop spares 13 as well, although it lies ahead: the result is 0 and both credits stay
    // taken, 8 - 2 = 6.
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 0, 2, 1), 0u);
    EXPECT_EQ(x.w().credits_zelvoswin, 6u);
    EXPECT_EQ(inorder.bphandle_zelvorqh, x.h);
    EXPECT_EQ(ahead.bphandle_zelvorqh, x.h);
    // Slots in use beyond the in-order span: still parked.
    EXPECT_TRUE(x.parked());
    // The full walk of a close takes both, whatever their order.
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 0, 8, 0), 2u);
    EXPECT_EQ(x.w().credits_zelvoswin, 8u);
    EXPECT_FALSE(x.parked());
    szelvoq_init(&x.up.pt->rcvq_zelvot);
  });
}

TEST(ReleaseParked, AmountCountsReleasedRequests) {
  ZT_NETNS({}, [&] {
    Window x;
    ASSERT_NE(x.h, nullptr);
    zelvorqh r[3];
    for (zelvorqh &q : r) posted(&q, x.up.pt);
    // Three messages in three slots take three credits, 8 - 3 = 5, and an amount of 0 must leave
    // them all bound.
    bind_slot(x.h, &r[0], 12, 12);
    bind_slot(x.h, &r[1], 14, 14);
    bind_slot(x.h, &r[2], 16, 15);  // second fragment of a message from 15
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 0, 0, 1), 0u);
    EXPECT_EQ(x.w().credits_zelvoswin, 5u);
    // One request: the top-most message only.
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 0, 1, 1), 1u);
    // The top is judged by sequence number, not slot index: 16 sits in slot 16 % 8 = 0 but goes
    // before 14 in slot 6. Only one of its message's slots was bound, so one credit returns.
    EXPECT_EQ(r[2].bphandle_zelvorqh, nullptr);
    EXPECT_EQ(r[1].bphandle_zelvorqh, x.h);
    EXPECT_EQ(x.w().credits_zelvoswin, 6u);
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 0, 2, 1), 2u);
    EXPECT_EQ(x.w().credits_zelvoswin, 8u);
    szelvoq_init(&x.up.pt->rcvq_zelvot);
  });
}

TEST(ReleaseParked, CancellingWalkQueuesNothing) {
  ZT_NETNS({}, [&] {
    Window x;
    ASSERT_NE(x.h, nullptr);
    zelvorqh a, b, s;
    posted(&a, x.up.pt);
    posted(&b, x.up.pt);
    posted(&s, x.up.pt, zelvorqtypSND);
    bind_slot(x.h, &a, 13, 13);
    bind_slot(x.h, &b, 11, 11);
    bind_slot(x.h, &s, 15, 15);
    on_window_list(x.h, &b);
    // Taken after the requests are set up, so the check below measures only what the walk changes.
    const uint32_t nreqs = x.up.pt->nreqs_zelvot;
    EXPECT_EQ(zelvouram(x.c.ctx, x.h, 1, 8, 0), 3u);
    for (zelvorqh *q : {&a, &b, &s})
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
    // Three requests are cancelled but the port's count drops by two: the send is not taken off
    // it.
    EXPECT_EQ(x.up.pt->nreqs_zelvot, nreqs - 2);
    EXPECT_TRUE(szelvoq_empty(&x.up.pt->rcvq_zelvot));
    EXPECT_TRUE(szelvoq_empty(&x.h->winrq_zelvoach));
    EXPECT_EQ(b.flags_zelvorqh & ZELVORQH_INWIN, 0u);
  });
}

TEST(ReleaseParked, ReclaimStepCountsPassesAndRequests) {
  ZT_NETNS({}, [&] {
    Window x;
    ASSERT_NE(x.h, nullptr);
    // With nothing parked the pass itself is still counted, while the count of released requests
    // stays 0.
    zelvo_release_ach_with_ram(x.c.ctx, x.up.pt);
    EXPECT_EQ(x.up.stats.num_release_ram_zelvopstat, 1u);
    EXPECT_EQ(x.up.stats.num_ram_bufs_rel_zelvopstat, 0u);
    zelvorqh a;
    posted(&a, x.up.pt);
    bind_slot(x.h, &a, 13, 13);
    // The reclaim step is given the port and no handle, so the handle is put on the port's parked
    // list first.
    zelvo_ach_park_rule(x.h);
    zelvo_release_ach_with_ram(x.c.ctx, x.up.pt);
    EXPECT_EQ(x.up.stats.num_release_ram_zelvopstat, 2u);
    EXPECT_EQ(x.up.stats.num_ram_bufs_rel_zelvopstat, 1u);
    EXPECT_EQ(position(&x.up.pt->rcvq_zelvot, &a), 0);
    EXPECT_FALSE(x.parked());
    szelvoq_init(&x.up.pt->rcvq_zelvot);
  });
}

}  // namespace
