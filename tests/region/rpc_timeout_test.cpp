// RPC timeout check on the virtual clock: quiesced at once, never
// transmitted after more than five checks and 2 T, the strict bounds.
#include "rpckit.h"
#include "core/region_hooks.h"

using namespace rpckit;

TEST(RpcTimeout, NeverTransmittedNeedsSixChecksAndTwiceT) {
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
    w->maxbids_zelvorgn = 0;  // never transmitted
    ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
    zelvorpc *rpc = record(r);
    ASSERT_EQ(rpc->xchg_c_zelvorpc, 0u);
    l.k.trace(3, 0x2000000);
    l.k.advance(1000);
    EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, rpc), 0u);
    EXPECT_EQ(l.k.lines("rpc_chk_to_real(): init_to -"), 2u);  // clear and redacted
    EXPECT_EQ(l.k.lines(" mthrs 30000\n"), 2u);
    const uint64_t first = rpc->chk_ts_zelvorpc;
    EXPECT_EQ(first, l.k.now());
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, rpc), 0u) << i;
    // A sixth check within 2 T: still waiting.
    l.k.advance(60000);
    EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, rpc), 0u);
    EXPECT_EQ(rpc->edc_zelvorpc, 6u);
    l.k.advance(1);
    EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, rpc), 1u);
    EXPECT_EQ(l.k.lines("rpc_chk_to_real(): retry_exceeded exc_tries exc_thrsh 4242@"), 2u);
  });
}

TEST(RpcTimeout, QuiescedAtOnceButNotAtTheBound) {
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
    ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
    zelvorpc *rpc = record(r);
    ASSERT_NE(rpc->xchg_c_zelvorpc, 0u);
    // loopts exactly T after the exchange: not quiesced.
    l.k.advance(30000);
    l.pump(1);
    ASSERT_EQ(l.k.ctx->xfer_zelvoctx.loopts_zelvoctx, rpc->xchg_ts_zelvorpc + 30000);
    EXPECT_GT(l.k.ctx->xfer_zelvoctx.loopc_zelvoctx, rpc->xchg_c_zelvorpc);
    EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, rpc), 0u);
    EXPECT_EQ(rpc->edc_zelvorpc, 1u);
    l.k.advance(1);
    l.pump(1);
    l.k.trace(1, 0x2000000);
    EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, rpc), 1u);
    EXPECT_EQ(rpc->edc_zelvorpc, 1u);
    EXPECT_EQ(l.k.lines("rpc_chk_to_real(): quiesced 4242@"), 2u);
  });
}

// The deadline and T from a negative timeout: no deadline ahead, T 30 s.
TEST(RpcTimeout, NegativeTimeoutSeconds) {
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
    zelvoctxant &a = l.k.ctx->ant_zelvoctx;
    a.antoffrpctmo_zelvoctx = a.rpctmo_zelvoctx = 0xfffffff6u;  // -10
    ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
    EXPECT_EQ(r->expt_zelvorqh, l.k.now());
    l.k.trace(3, 0x2000000);
    EXPECT_EQ(zelvorpc_check_timeout_real(l.k.ctx, record(r)), 0u);
    EXPECT_EQ(l.k.lines(" mthrs 30000\n"), 2u);
  });
}
