// Closing a memory-copy connect handle on the RDS stand-in, with zero-copy
// copies in every state the handle can hold them: one waiting for a new
// key after its push failed, pushes in flight (held in the copier's queue,
// so their completion has not come), a copy the kernel had no room for and
// the copies queued behind it. A stand-in socket of the test plays the
// region's owner: it reads the handle's connect and accepts it. Its
// connection-invalid message closes the handle; every copy the handle held
// ends exactly once, failed with sub-code 2, the pushes in flight cancelled
// first, and no late completion hands any of them out again.
#include <gtest/gtest.h>

#include <vector>

#include "mcphrdskit.h"

namespace {

using namespace mcphrds;

TEST(McphCloseRds, AClosedHandleEndsItsZeroCopyAndQueuedCopiesOnceWithSubcode2) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    Rqh waiting, flight1, flight2, behind_zc, behind;
    std::vector<Rqh> early(24);
    std::vector<uint8_t> data(512 * 1024, 0x3c);
    Kit t;
    ASSERT_TRUE(t.up());
    auto hold = reinterpret_cast<zelvords_hold_fn>(t.fn("zelvords_hold"));
    auto release = reinterpret_cast<zelvords_release_fn>(t.fn("zelvords_release"));
    auto counters = reinterpret_cast<zelvords_counters_fn>(t.fn("zelvords_counters"));
    ASSERT_TRUE(hold != nullptr && release != nullptr && counters != nullptr);

    // The first copy's push failed; it waits for a new key.
    const uint32_t sconno = open_waiting(t, waiting.get(), data.data(), 4096);
    ASSERT_NE(sconno, 0u);
    zelvomcph *m = t.handle();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
    ASSERT_TRUE(on(&m->zcpyq_zelvomcph, waiting.get()));

    // From now on nothing the copier sends reaches the owner.
    ASSERT_EQ(hold(t.me.sin_addr.s_addr, t.me.sin_port), 0);
    zelvobid b1 = t.bid(true), b2 = t.bid(true);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b1, flight1.get(), data.data(), 8192, nullptr, 0, 0), 1);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b2, flight2.get(), data.data(), 100, nullptr, 0, 0), 1);
    for (zelvorqh *r : {flight1.get(), flight2.get()}) {
      EXPECT_EQ(r->mcpy_flags_zelvorqh, ZELVO_ZF_ISSUED | ZELVO_ZF_DUE);
      EXPECT_TRUE(on(&m->zcpyq_zelvomcph, r));
    }
    // Datagram copies end when the kernel takes them, until the held queue
    // is full: that copy stays first on the send queue.
    size_t n = 0;
    zelvorqh *full = nullptr;
    fill_held_queue(t, early, data, n, full);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(on(&m->sendq_zelvomcph, full));
    EXPECT_NE(m->flags_zelvomcph & ZELVOMCPH_NOBUFS, 0);
    zelvobid b3 = t.bid(true), b4 = t.bid(false);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b3, behind_zc.get(), data.data(), 300, nullptr, 0, 0), 1);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b4, behind.get(), data.data(), 200, nullptr, 0, 0), 1);
    EXPECT_TRUE(on(&m->sendq_zelvomcph, behind_zc.get()));
    EXPECT_TRUE(on(&m->sendq_zelvomcph, behind.get()));
    t.pump(static_cast<int>(n) + 3);
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(t.ends(early[i].get()), 1u) << i;
      EXPECT_EQ(early[i]->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    }
    for (zelvorqh *r : {waiting.get(), flight1.get(), flight2.get(), full, behind_zc.get(),
                        behind.get()}) {
      EXPECT_EQ(t.ends(r), 0u);
      EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    }

    // The owner tells the copier its connection is unknown: the handle
    // closes and every copy it held ends once.
    zelvords_counts before{};
    counters(&before);
    zelvomacni ni{};
    ni.sconno_zelvomacni = sconno;
    ni.admno_zelvomacni = kOwnerAdmno;
    ni.aconno_zelvomacni = kAconno;
    ni.mcpy_zelvomacni = 1;
    t.to_admin(admin(ZELVOMADM_ACNI, t.c.ctx->admno_zelvoctx, &ni, sizeof ni));
    t.pump(20);
    EXPECT_GE(t.c.lines("ZELVODOAINVALMCPH: mcph"), 1u);
    for (zelvorqh *r : {waiting.get(), flight1.get(), flight2.get(), full, behind_zc.get(),
                        behind.get()}) {
      EXPECT_EQ(t.ends(r), 1u);
      expect_closed(r);
    }
    // The held pushes were cancelled, their completions taken.
    zelvords_counts after{};
    counters(&after);
    EXPECT_GE(after.canceled, 2u);
    expect_handle_kept(t, m);

    // Whatever was still held goes now; nothing is handed out again, and
    // the owner's late answer to the query finds no handle.
    expect_no_late(t, release, n + 6);
  });
}

}  // namespace
