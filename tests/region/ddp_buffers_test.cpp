// DDP buffers moving between the receives of one port: a pending
// zero-copy receive lends its buffers to an empty posted receive, or is
// marked and counted until the client posts one; an empty pending receive
// takes the buffers of a posted receive, of a receive parked in the
// accept handle's window (released first), or is marked until the next
// post with buffers. The client's extension value travels with the
// buffer, and the port never counts both kinds of waiting request at once.
#include <gtest/gtest.h>

#include "zcpykit.h"
#include "transfer/release_parked.h"
#include "core/region_hooks.h"

using namespace zcpykit;

namespace {

TEST(DdpBuffers, AWaitingReceiveLendsItsBuffersToAnEmptyPostedReceiveAndTakesThemBack) {
  ZT_NETNS({}, [&] {
    Port b;
    ASSERT_NE(b.h, nullptr);
    ASSERT_EQ(b.post(1, false, 0xA1), 1);
    b.pend(1);
    ASSERT_EQ(b.post(2, true, 0xE2), 1);
    EXPECT_EQ(b.up.pt->nempty_zelvot, 1u);
    EXPECT_EQ(zelvo_move_ddp_buffers_to_empty_rqh(b.c.ctx, &b.r[1]), ZELVO_SUCC);
    // The empty one holds the buffer and its value and waits as a posted
    // receive; the lender is empty.
    EXPECT_EQ(b.ddp_of(2), b.ddp[1]);
    EXPECT_EQ(b.r[2].seg_zelvorqh.ddplen_zelvosegfmt, sizeof b.ddp[1]);
    EXPECT_EQ(b.cval(2), 0xA1u);
    EXPECT_FALSE(b.empty(2));
    EXPECT_EQ(position(&b.up.pt->rcvq_zelvot, &b.r[2]), 0);
    EXPECT_TRUE(b.empty(1));
    EXPECT_EQ(b.ddp_of(1), nullptr);
    EXPECT_EQ(b.cval(1), 0u);
    EXPECT_EQ(b.up.pt->nempty_zelvot, 0u);
    EXPECT_EQ(b.up.pt->free_rbufs_zelvot, 1u);
    EXPECT_EQ(b.need_ddp() + b.need_empty(), 0u);
    // Before its read goes again it takes a posted receive's buffers: the
    // same buffer and value come back, the donor is an empty receive.
    EXPECT_EQ(zelvo_get_ddp_buffers_for_rqh(b.c.ctx, &b.r[1]), ZELVO_SUCC);
    EXPECT_EQ(b.ddp_of(1), b.ddp[1]);
    EXPECT_EQ(b.cval(1), 0xA1u);
    EXPECT_FALSE(b.empty(1));
    EXPECT_TRUE(b.empty(2));
    EXPECT_EQ(b.cval(2), 0u);
    EXPECT_EQ(position(&b.up.pt->emptyq_zelvot, &b.r[2]), 0);
    EXPECT_EQ(b.up.pt->nempty_zelvot, 1u);
    EXPECT_EQ(b.up.pt->free_rbufs_zelvot, 0u);
    EXPECT_EQ(b.up.stats.free_rbufs_zelvopstat, 0u);
  });
}

TEST(DdpBuffers, WithoutAnEmptyReceiveTheLenderIsCountedOnceAndTheNextEmptyPostTakesTheBuffers) {
  ZT_NETNS({}, [&] {
    Port b;
    ASSERT_NE(b.h, nullptr);
    ASSERT_EQ(b.post(1, false, 0xA1), 1);
    b.pend(1);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(zelvo_move_ddp_buffers_to_empty_rqh(b.c.ctx, &b.r[1]), ZELVO_RDMA_RETRY);
      EXPECT_NE(b.r[1].rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP, 0u);
      EXPECT_EQ(b.need_empty(), 1u);
      EXPECT_EQ(b.need_ddp(), 0u);
    }
    EXPECT_EQ(b.ddp_of(1), b.ddp[1]);
    // The post of an empty receive completes the exchange at once.
    ASSERT_EQ(b.post(2, true, 0xE2), 1);
    EXPECT_EQ(b.need_empty(), 0u);
    EXPECT_EQ(b.r[1].rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP, 0u);
    EXPECT_TRUE(b.empty(1));
    EXPECT_EQ(b.ddp_of(2), b.ddp[1]);
    EXPECT_EQ(b.cval(2), 0xA1u);
    EXPECT_EQ(position(&b.up.pt->rcvq_zelvot, &b.r[2]), 0);
    EXPECT_TRUE(szelvoq_isempty(&b.up.pt->emptyq_zelvot));
  });
}

TEST(DdpBuffers, AnEmptyReceiveWaitsForBuffersUntilTheNextPostHandsThemOver) {
  ZT_NETNS({}, [&] {
    Port b;
    ASSERT_NE(b.h, nullptr);
    // The port learns its DDP length from a first receive, which goes.
    ASSERT_EQ(b.post(3, false, 0x33), 1);
    b.pend(3);
    ASSERT_EQ(b.post(1, true, 0xE1), 1);
    b.pend(1);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(zelvo_get_ddp_buffers_for_rqh(b.c.ctx, &b.r[1]), ZELVO_RDMA_RETRY);
      EXPECT_NE(b.r[1].rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP, 0u);
      EXPECT_EQ(b.need_ddp(), 1u);
      EXPECT_EQ(b.need_empty(), 0u);
    }
    // A lender now finds the waiting receive instead of being counted.
    EXPECT_EQ(zelvo_move_ddp_buffers_to_empty_rqh(b.c.ctx, &b.r[3]), ZELVO_SUCC);
    EXPECT_EQ(b.ddp_of(1), b.ddp[3]);
    EXPECT_EQ(b.cval(1), 0x33u);
    EXPECT_TRUE(b.empty(3));
    EXPECT_EQ(b.need_ddp() + b.need_empty(), 0u);
    szelvoq_remove(&b.r[3].links_zelvorqh);  // the lender's read finished
    // Waiting again (its buffers lent on), the next post with buffers
    // hands them over and becomes an empty posted receive itself.
    b.r[1].rcv_flags_zelvorqh |= ZELVO_RQH_RCV_EMPTY_RQH;
    b.r[1].seg_zelvorqh.ddp_zelvosegfmt = nullptr;
    EXPECT_EQ(zelvo_get_ddp_buffers_for_rqh(b.c.ctx, &b.r[1]), ZELVO_RDMA_RETRY);
    EXPECT_EQ(b.need_ddp(), 1u);
    ASSERT_EQ(b.post(2, false, 0x22), 1);
    EXPECT_EQ(b.need_ddp(), 0u);
    EXPECT_EQ(b.ddp_of(1), b.ddp[2]);
    EXPECT_EQ(b.cval(1), 0x22u);
    EXPECT_EQ(b.r[1].rcv_flags_zelvorqh & (ZELVO_RQH_RCV_EMPTY_RQH | ZELVO_RQH_RCV_REQUIRE_DDP), 0u);
    EXPECT_TRUE(b.empty(2));
    EXPECT_EQ(position(&b.up.pt->emptyq_zelvot, &b.r[2]), 0);
    EXPECT_TRUE(szelvoq_isempty(&b.up.pt->rcvq_zelvot));
  });
}

TEST(DdpBuffers, ReceivesParkedInTheWindowAreReleasedFirstAndTheFirstBecomesTheDonor) {
  ZT_NETNS({}, [&] {
    Port b;
    ASSERT_NE(b.h, nullptr);
    ASSERT_EQ(b.post(2, false, 0x22), 1);
    // Receive 2 holds a message ahead of the window's next number.
    szelvoq_remove(&b.r[2].links_zelvorqh);
    b.up.pt->free_rbufs_zelvot--;
    b.up.stats.free_rbufs_zelvopstat--;
    bind_slot(b.h, &b.r[2], 13, 13);
    zelvo_ach_park_rule(b.h);
    ASSERT_NE(b.h->flags_zelvoach & ZELVOACH_ONRAMQ, 0);
    ASSERT_EQ(b.post(1, true, 0xE1), 1);
    b.pend(1);
    EXPECT_EQ(zelvo_get_ddp_buffers_for_rqh(b.c.ctx, &b.r[1]), ZELVO_SUCC);
    EXPECT_EQ(b.ddp_of(1), b.ddp[2]);
    EXPECT_EQ(b.cval(1), 0x22u);
    EXPECT_TRUE(b.empty(2));
    EXPECT_EQ(b.r[2].bphandle_zelvorqh, nullptr);
    EXPECT_EQ(position(&b.up.pt->emptyq_zelvot, &b.r[2]), 0);
    EXPECT_EQ(b.up.stats.num_ram_bufs_rel_zelvopstat, 1u);
    EXPECT_EQ(b.need_ddp() + b.need_empty(), 0u);
  });
}

}  // namespace
