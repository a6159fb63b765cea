// RDS registration keys on the stand-in: the key flags the zero-copy flags
// ask for, keys kept or released at unprepare, failed registrations and
// the time without a key, renewal of a key (and its failure) with the
// key list and the held-keys count kept balanced, and leaked keys.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "rgnkit.h"
#include "zelvords.h"
#include "core/clock.h"
#include "region/rdma.h"

namespace {

using namespace rgnkit;

struct Stub {
  void *h = dlopen(ZELVO_RDSLIB, RTLD_NOW);
  template <class F>
  F fn(const char *name) const {
    return reinterpret_cast<F>(dlsym(h, name));
  }
  zelvords_counts counts() const {
    zelvords_counts c{};
    fn<zelvords_counters_fn>("zelvords_counters")(&c);
    return c;
  }
  void fail_get_mr(int e, uint32_t n) const { fn<zelvords_fail_get_mr_fn>("zelvords_fail_get_mr")(e, n); }
};

// A context on the stand-in with one mapped region, preparing zero-copy
// buffers as the RPC preparation does.
struct Keys {
  Rgn r;
  std::vector<Rqh> q = std::vector<Rqh>(4);
  zelvobid bid[4]{};
  Mem m{1 << 16};
  Ctx k;
  Stub stub;
  bool up() {
    if (k.create(Sock::rds) != 1) return false;
    k.in_call(true);
    return map(k, r, m) == ZELVO_SUCC;
  }
  int zprep(int i, uint64_t off = 0, uint64_t len = 4096) {
    return zelvoimprp(&k.err, k.ctx, r.get(), &bid[i], q[static_cast<size_t>(i)].get(),
                      m.base() + off, len, nullptr, nullptr, 0, nullptr, 1, 0);
  }
  zelvorbd *bd(int i) { return zelvo_findbd_by_locator(k.ctx, bid[i].locator_zelvobid, 0); }
  int unprep(int i) { return zelvoimunpr(&k.err, k.ctx, r.get(), nullptr, &bid[i], nullptr, 0); }
  zelvomstat &ms() { return *zelvo_rdma_mstat(k.ctx); }
};

// Key flags by the zero-copy flags; 0x2000 keeps the key in the kernel at
// unprepare while the held-keys count still falls.
TEST(RdmaKeys, KeyFlagsAndReleaseFollowTheZeroCopyFlags) {
  ZT_NETNS({}, [&] {
    struct Case {
      uint32_t set;        // added to the default flags
      uint16_t kflags;     // asked of the kernel
      uint64_t freed;      // keys the unprepare released
    } const cases[] = {
        {0, SRBD_USEONCE, 1},
        {0x200, 0, 1},
        {0x2000, 0, 0},
        {0x100, SRBD_USEONCE, 1},  // read-only only for an RPC read buffer
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.set);
      Keys t;
      ASSERT_TRUE(t.up()) << t.k.err.oi_zelvooserr;
      t.k.ctx->zcpyflg_zelvoctx |= c.set;
      const zelvords_counts before = t.stub.counts();
      ASSERT_EQ(t.zprep(0), ZELVO_SUCC) << t.k.err.oi_zelvooserr;
      const zelvorbd *bd = t.bd(0);
      ASSERT_NE(bd, nullptr);
      EXPECT_NE(bd->zkey_zelvorbd, 0u);
      EXPECT_EQ(t.bid[0].zkey_zelvobid, bd->zkey_zelvorbd);
      EXPECT_EQ(t.bid[0].flags_zelvobid & 0x80, 0x80);
      EXPECT_EQ(bd->srbd_zelvorbd.flags_srbd, c.kflags);
      EXPECT_TRUE(on_list(&t.r->zlnkq_zelvorgn, &bd->zlnk_zelvorbd));
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 1u);
      EXPECT_EQ(t.stub.counts().registered - before.registered, 1u);
      ASSERT_EQ(t.unprep(0), ZELVO_SUCC);
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
      EXPECT_EQ(t.stub.counts().freed - before.freed, c.freed);
      EXPECT_TRUE(szelvoq_isempty(&t.r->zlnkq_zelvorgn));
      // A plain unprepare of a key counts a leaked registration.
      EXPECT_EQ(t.r->missed_zelvorgn, 1u);
      EXPECT_EQ(t.k.ctx->rgn_zelvoctx.rpcd_zelvoctx.missed_zelvorpcdiag, 1u);
    }
  });
}

// A refused registration: 110 for "try again", 2 otherwise; counted, the
// time without a key runs from the first failure to the next success, and
// 0x2000 is cleared so that later keys are use-once again.
TEST(RdmaKeys, FailedRegistrationsAreCountedAndTimedUntilTheNextKey) {
  ZT_NETNS({}, [&] {
    struct Case {
      int err;
      int result;
    } const cases[] = {{EAGAIN, ZELVO_RDMA_RETRY}, {EINVAL, ZELVO_FAIL}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.err);
      Keys t;
      ASSERT_TRUE(t.up());
      t.k.ctx->zcpyflg_zelvoctx |= 0x2000;
      const uint32_t used = t.k.st().nusedbd_zelvorgnstate;
      t.stub.fail_get_mr(c.err, c.err == EAGAIN ? 2 : 1);
      g_vclock += 5000;
      const uint64_t at = zelvo_now(t.k.ctx);
      EXPECT_EQ(t.zprep(0), c.result);
      EXPECT_EQ(t.ms().rdma_key_failures_zelvomstat, 1u);
      EXPECT_EQ(t.k.ctx->rgn_zelvoctx.nokeytime_zelvoctx, at);
      EXPECT_EQ(t.k.ctx->zcpyflg_zelvoctx & 0x2000, 0u);
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
      // The descriptor went back: nothing is left prepared.
      EXPECT_EQ(t.k.st().nusedbd_zelvorgnstate, used);
      t.stub.fail_get_mr(0, 0);
      g_vclock += 250;
      ASSERT_EQ(t.zprep(1), ZELVO_SUCC);
      EXPECT_EQ(t.ms().rdma_no_key_ms_zelvomstat, 250u);
      EXPECT_EQ(t.k.ctx->rgn_zelvoctx.nokeytime_zelvoctx, 0u);
      EXPECT_EQ(t.bd(1)->srbd_zelvorbd.flags_srbd, SRBD_USEONCE);
      ASSERT_EQ(t.unprep(1), ZELVO_SUCC);
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
    }
  });
}

// A renewed key replaces the old one in place; a failed renewal leaves the
// buffer prepared without a key and off the key list, a second failure
// changes nothing, a later success puts it back; the unprepare then
// releases the one key it holds and every count balances.
TEST(RdmaKeys, RenewalKeepsTheKeyListAndTheCountBalanced) {
  ZT_NETNS({}, [&] {
    Keys t;
    ASSERT_TRUE(t.up());
    ASSERT_EQ(t.zprep(0), ZELVO_SUCC);
    zelvorbd *bd = t.bd(0);
    const uint64_t first = bd->zkey_zelvorbd;
    zelvooserr e{};
    // As a read buffer with 0x100: the new key is read-only.
    t.k.ctx->zcpyflg_zelvoctx |= 0x100;
    ASSERT_EQ(zelvo_refreshrdma(&e, t.k.ctx, t.r.get(), bd, &t.bid[0], 1), ZELVO_SUCC);
    EXPECT_NE(bd->zkey_zelvorbd, first);
    EXPECT_EQ(t.bid[0].zkey_zelvobid, bd->zkey_zelvorbd);
    EXPECT_EQ(bd->srbd_zelvorbd.flags_srbd, SRBD_READONLY | SRBD_USEONCE);
    EXPECT_TRUE(on_list(&t.r->zlnkq_zelvorgn, &bd->zlnk_zelvorbd));
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 1u);

    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      t.stub.fail_get_mr(EINVAL, 1);
      EXPECT_EQ(zelvo_refreshrdma(&e, t.k.ctx, t.r.get(), bd, &t.bid[0], 0), ZELVO_FAIL);
      EXPECT_EQ(bd->zkey_zelvorbd, 0u);
      EXPECT_FALSE(on_list(&t.r->zlnkq_zelvorgn, &bd->zlnk_zelvorbd));
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
    }
    EXPECT_EQ(t.k.lines("refresh failed!"), 2u);
    EXPECT_EQ(t.k.lines("null key to refresh:"), 1u);
    ASSERT_EQ(zelvo_refreshrdma(&e, t.k.ctx, t.r.get(), bd, &t.bid[0], 0), ZELVO_SUCC);
    EXPECT_TRUE(on_list(&t.r->zlnkq_zelvorgn, &bd->zlnk_zelvorbd));
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 1u);
    const zelvords_counts c = t.stub.counts();
    ASSERT_EQ(t.unprep(0), ZELVO_SUCC);
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
    EXPECT_EQ(t.stub.counts().freed, c.freed + 1);
    EXPECT_TRUE(szelvoq_isempty(&t.r->zlnkq_zelvorgn));
  });
}

// Unmapping a region with keys still held unprepares them: the count of
// held keys goes back to 0.
TEST(RdmaKeys, UnmapReleasesEveryHeldKey) {
  ZT_NETNS({}, [&] {
    Keys t;
    ASSERT_TRUE(t.up());
    for (int i = 0; i < 3; i++) ASSERT_EQ(t.zprep(i, 4096u * static_cast<uint64_t>(i)), ZELVO_SUCC);
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 3u);
    ASSERT_EQ(zelvounmap(&t.k.err, t.k.ctx, t.r.get(), 0), ZELVO_SUCC);
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
  });
}

TEST(RdmaKeys, LeakedKeyWithoutRegionCountsOnlyTheContext) {
  ZT_NETNS({}, [&] {
    Keys t;
    ASSERT_TRUE(t.up());
    zelvorpc_leak_mr(t.k.ctx, nullptr);
    zelvorpc_leak_mr(t.k.ctx, t.r.get());
    t.k.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag |= 0x200;
    zelvorpc_leak_mr(t.k.ctx, t.r.get());
    EXPECT_EQ(t.k.ctx->rgn_zelvoctx.rpcd_zelvoctx.missed_zelvorpcdiag, 3u);
    EXPECT_EQ(t.r->missed_zelvorgn, 1u);
  });
}

}  // namespace
