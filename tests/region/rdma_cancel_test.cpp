// RDMA completion and cancel on the stand-in: a push held in the copier's
// queue is cancelled and its cancelled completion taken off the queue; a
// completion already queued is found without asking the OS; a request with
// nothing in flight is left alone; a cancel whose completion never comes
// ends after its bound with 2 (no assertion) and the late report is
// dropped, as is any report for a slot that is not in flight.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "../rdsstub/rdskit.h"
#include "updkit.h"
#include "zelvords.h"
#include "core/accept_handle.h"
#include "region/rdma.h"
#include "region/zcpy.h"
#include "core/region_hooks.h"
#include "region/entry.h"

namespace {

using namespace updkit;

uint64_t g_step = 0;
uint64_t stepping() { return g_vclock += g_step; }

// An owner with a zero-copy buffer and a copier in the same process.
struct Pair {
  Rgn r;
  Rqh q, c[3];
  zelvobid bid{};
  Mem m{1 << 16};
  std::vector<uint8_t> data = pattern(91, 2048);
  Ctx owner, copier;
  bool up(const char *spec) {
    copier.clock(&stepping);
    if (rdskit::lib().configure(spec) != 0) return false;
    if (owner.create(Sock::rds) != 1 || copier.create(Sock::rds) != 1) return false;
    owner.in_call(true);
    if (map(owner, r, m) != ZELVO_SUCC) return false;
    if (zelvoimprp(&owner.err, owner.ctx, r.get(), &bid, q.get(), m.base(), 4096, nullptr, nullptr,
                   0, nullptr, 1, 0) != ZELVO_SUCC)
      return false;
    owner.in_call(false);
    return true;
  }
  void hold() {
    rdskit::lib().hold(bid.aggpid_zelvobid.ip_zelvoaggpid[0], bid.aggpid_zelvobid.port_zelvoaggpid[0]);
  }
  int push(int i) {
    const zelvosegv v{data.data(), data.size()};
    return zelvomcpy(&copier.err, copier.ctx, nullptr, &bid, 1, &v, c[i].get(), 0);
  }
  zelvozreq &slot(int i) { return c[i]->zb_zelvorqh.zreq_zelvozblk; }
  zelvomstat &ms() { return *zelvo_rdma_mstat(copier.ctx); }
  int cancel(int i) {
    zelvooserr e{};
    copier.in_call(true);
    const int rc = zelvo_cancelrdma(&e, copier.ctx, c[i].get());
    copier.in_call(false);
    return rc;
  }
};

TEST(RdmaCancel, HeldPushIsCancelledAndItsCompletionTakenOffTheQueue) {
  ZT_NETNS({}, [&] {
    g_step = 0;
    Pair t;
    ASSERT_TRUE(t.up(""));
    t.hold();
    ASSERT_EQ(t.push(0), ZELVO_SUCC) << t.copier.err.oi_zelvooserr;
    ASSERT_NE(t.c[0]->mcpy_flags_zelvorqh & ZELVO_ZF_DUE, 0u);
    EXPECT_EQ(t.slot(0).state_zelvozreq, ZELVO_ZREQ_INFLIGHT);
    t.copier.trace(2, ZELVO_TRC_ERR);
    EXPECT_EQ(t.cancel(0), ZELVO_SUCC);
    EXPECT_EQ(rdskit::counts().canceled, 1u);
    EXPECT_EQ(t.slot(0).tag_zelvozreq, 0u);
    EXPECT_EQ(t.slot(0).state_zelvozreq, 3u);  // cancelled
    EXPECT_TRUE(szelvoq_isempty(&t.copier.ctx->rgn_zelvoctx.zcompq_zelvoctx));
    EXPECT_EQ(t.ms().rdma_cancelled_ops_zelvomstat, 1u);
    EXPECT_EQ(t.ms().rdma_osd_cncled_ops_zelvomstat, 1u);
    EXPECT_EQ(t.copier.lines("ZELVO_CANCELRDMA: cancelled zreq"), 1u);
    // The owner's buffer was never written.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(t.m.base())[0], 0);
  });
}

TEST(RdmaCancel, QueuedCompletionIsFoundWithoutAnOsCancel) {
  ZT_NETNS({}, [&] {
    g_step = 0;
    Pair t;
    ASSERT_TRUE(t.up(""));
    ASSERT_EQ(t.push(0), ZELVO_SUCC);
    // The report is reaped and queued; no wait round decides it first.
    for (int i = 0; i < 200 && szelvoq_isempty(&t.copier.ctx->rgn_zelvoctx.zcompq_zelvoctx); i++) {
      mark_readable(t.copier.ctx);
      zelvo_reap_zcpys(t.copier.ctx);
      usleep(2000);
    }
    ASSERT_EQ(t.slot(0).state_zelvozreq, ZELVO_ZREQ_SUCCESS);
    const uint64_t sent = rdskit::counts().canceled;
    EXPECT_EQ(t.cancel(0), ZELVO_SUCC);
    EXPECT_EQ(rdskit::counts().canceled, sent);
    EXPECT_TRUE(szelvoq_isempty(&t.copier.ctx->rgn_zelvoctx.zcompq_zelvoctx));
    EXPECT_EQ(t.slot(0).tag_zelvozreq, 0u);
    // Nothing in flight: the cancel counts and returns.
    Rqh idle;
    idle->type_zelvorqh = zelvorqtypRCV;
    zelvooserr e{};
    EXPECT_EQ(zelvo_cancelrdma(&e, t.copier.ctx, idle.get()), ZELVO_SUCC);
    EXPECT_EQ(t.ms().rdma_cancelled_ops_zelvomstat, 2u);
    EXPECT_EQ(t.ms().rdma_osd_cncled_ops_zelvomstat, 1u);
  });
}

// The transport loses the cancelled completion: after the bound (on the
// context clock, which this test runs fast) the cancel gives up with 2,
// traces it, and the slot no longer belongs to the transfer, so a report
// that comes late is dropped.
TEST(RdmaCancel, UnansweredCancelEndsWithTwoAndALateReportIsDropped) {
  ZT_NETNS({}, [&] {
    g_step = 0;
    Pair t;
    ASSERT_TRUE(t.up("swallowcancel"));
    t.hold();
    ASSERT_EQ(t.push(0), ZELVO_SUCC);
    t.copier.trace(2, ZELVO_TRC_ERR);
    g_step = 7000;
    EXPECT_EQ(t.cancel(0), ZELVO_FAIL);
    g_step = 0;
    EXPECT_EQ(t.copier.lines("ZELVORDMACNCL: could not cancel rdma in"), 1u);
    EXPECT_EQ(t.slot(0).tag_zelvozreq, 0u);
    EXPECT_EQ(t.copier.ctx->rgn_zelvoctx.cnclfail_zelvoctx, 1u);
    zelvozreq *z = &t.slot(0);
    zelvo_rdma_done(t.copier.ctx, nullptr, reinterpret_cast<uintptr_t>(z), 3, 0);
    EXPECT_TRUE(szelvoq_isempty(&t.copier.ctx->rgn_zelvoctx.zcompq_zelvoctx));
    EXPECT_EQ(t.copier.lines("stale completion"), 1u);
  });
}

// Reports for slots that are not in flight (never issued, already
// reported) go nowhere; one in flight is queued once, with the latency of
// a first attempt counted only from 2 ms on.
TEST(RdmaCancel, CompletionTakesOnlyASlotInFlight) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    Rqh q;
    q->type_zelvorqh = zelvorqtypMCPY;
    zelvozreq &z = q->zb_zelvorqh.zreq_zelvozblk;
    const uint64_t cookie = reinterpret_cast<uintptr_t>(&z);
    zelvo_rdma_done(k.ctx, nullptr, cookie, 2, 0);  // tag 0
    EXPECT_TRUE(szelvoq_isempty(&k.ctx->rgn_zelvoctx.zcompq_zelvoctx));
    z.tag_zelvozreq = ZELVO_ZREQ_TAG;
    z.state_zelvozreq = ZELVO_ZREQ_INFLIGHT;
    zelvo_rdma_done(k.ctx, nullptr, cookie, 5, 0);
    EXPECT_EQ(z.state_zelvozreq, 5u);
    EXPECT_EQ(k.ctx->rgn_zelvoctx.zcompq_zelvoctx.next_szelvoq, &z.link_zelvozreq);
    zelvo_rdma_done(k.ctx, nullptr, cookie, 2, 0);  // reported already
    EXPECT_EQ(z.state_zelvozreq, 5u);
    EXPECT_EQ(k.ctx->rgn_zelvoctx.zcompq_zelvoctx.prev_szelvoq, &z.link_zelvozreq);
    zelvo_rdma_done(k.ctx, nullptr, 0, 2, 0);
    szelvoq_remove(&z.link_zelvozreq);

    // Latency of a first-attempt receive: below 2 ms nothing, from 2 ms on
    // the time and one operation.
    uint64_t estat[ZELVO_ESTAT_COLUMNS] = {};
    std::unique_ptr<zelvoach> ach(new zelvoach{});
    ach->win_zelvoach.estat_zelvoswin = estat;
    struct Case {
      uint64_t after;
      uint32_t retries;
      uint64_t lat, ops;
    } const cases[] = {{1, 0, 0, 0}, {5, 0, 5, 1}, {9, 1, 5, 1}};
    for (const Case &c : cases) {
      Rqh r;
      r->type_zelvorqh = zelvorqtypRCV;
      r->bphandle_zelvorqh = ach.get();
      r->zb_zelvorqh.ts_zelvozblk[0] = 1000;
      r->zb_zelvorqh.retries_zelvozblk = c.retries;
      zelvozreq &s = r->zb_zelvorqh.zreq_zelvozblk;
      s.tag_zelvozreq = ZELVO_ZREQ_TAG;
      s.state_zelvozreq = ZELVO_ZREQ_INFLIGHT;
      k.ctx->xfer_zelvoctx.now_zelvoctx = 1000 + c.after;
      zelvo_rdma_done(k.ctx, nullptr, reinterpret_cast<uintptr_t>(&s), 2, 0);
      EXPECT_EQ(estat[ZELVO_ESTAT_RDMA_RD_LAT], c.lat) << c.after;
      EXPECT_EQ(estat[ZELVO_ESTAT_RDMA_RD_OPS], c.ops) << c.after;
      szelvoq_remove(&s.link_zelvozreq);
    }
  });
}

}  // namespace
