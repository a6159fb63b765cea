// The retry pass of the zero-copy pass on a live RPC port: a receive
// decided for a key query lends its idle DDP buffers while it waits (and a
// later empty post takes them), and sends its query once it is due; a
// receive marked for reissue that lent its buffers must get some back
// before its read goes again, and waits while the port has none.
#include <gtest/gtest.h>

#include "zcpykit.h"
#include "region/rdma.h"

using namespace zcpykit;

namespace {

constexpr uint32_t kDefault = 0x3005824;

TEST(ZcpyRetry, AReceiveWaitingForAKeyLendsItsBuffersAndALaterEmptyPostTakesThem) {
  ZT_NETNS({}, [&] {
    Port b;
    ASSERT_NE(b.h, nullptr);
    b.c.ctx->zcpyflg_zelvoctx = kDefault;
    ASSERT_EQ(b.post(1, false, 0xA1), 1);
    b.pend(1);
    b.r[1].flags_zelvorqh |= ZELVORQH_RPC;
    b.r[1].rcv_flags_zelvorqh |= ZELVO_ZF_DUE;
    b.inflight(b.r[1]);
    b.report(&b.r[1], 7);  // dropped
    zelvo_check_zcpys(b.c.ctx);
    const uint32_t f = b.r[1].rcv_flags_zelvorqh;
    EXPECT_EQ(b.r[1].zb_zelvorqh.rqstatus_zelvozblk, 110u);
    EXPECT_NE(f & ZELVO_ZF_ISSUED, 0u);
    // No empty receive to take the buffers: marked and counted.
    EXPECT_NE(f & ZELVO_RQH_RCV_UNUSED_DDP, 0u);
    EXPECT_EQ(b.need_empty(), 1u);
    // A second pass changes nothing.
    zelvo_check_zcpys(b.c.ctx);
    EXPECT_EQ(b.need_empty(), 1u);
    ASSERT_EQ(b.post(2, true, 0xE2), 1);
    EXPECT_TRUE(b.empty(1));
    EXPECT_EQ(b.ddp_of(2), b.ddp[1]);
    EXPECT_EQ(b.need_empty() + b.need_ddp(), 0u);
    EXPECT_TRUE(b.done().empty());
  });
}

TEST(ZcpyRetry, AReissueOfALenderWaitsForBuffersAndGoesWhenAPostBringsThem) {
  ZT_NETNS({}, [&] {
    Port b;
    ASSERT_NE(b.h, nullptr);
    b.c.ctx->zcpyflg_zelvoctx = kDefault | ZELVO_ZCPY_RCV_REISSUE;
    ASSERT_EQ(b.post(1, false, 0xA1), 1);
    b.pend(1);
    // It lent its buffers away before: it holds none now.
    b.r[1].flags_zelvorqh |= ZELVORQH_RPC;
    b.r[1].rcv_flags_zelvorqh |= ZELVO_ZF_DUE | ZELVO_RQH_RCV_EMPTY_RQH;
    b.r[1].seg_zelvorqh.ddp_zelvosegfmt = nullptr;
    b.inflight(b.r[1]);
    b.report(&b.r[1], 7);
    zelvo_check_zcpys(b.c.ctx);
    const uint32_t f = b.r[1].rcv_flags_zelvorqh;
    EXPECT_NE(f & ZELVO_ZF_RESUBMIT, 0u);
    EXPECT_EQ(f & ZELVO_ZF_ISSUED, 0u);
    EXPECT_NE(f & ZELVO_RQH_RCV_REQUIRE_DDP, 0u);
    EXPECT_EQ(b.need_ddp(), 1u);
    EXPECT_EQ(b.r[1].zb_zelvorqh.nsnd_zelvozblk, 0u);
    // The next post with buffers hands them over; the read goes on the
    // next pass.
    ASSERT_EQ(b.post(2, false, 0x22), 1);
    EXPECT_EQ(b.ddp_of(1), b.ddp[2]);
    EXPECT_EQ(b.need_ddp(), 0u);
    EXPECT_FALSE(b.empty(1));
  });
}

}  // namespace
