// RDS registration keys on the stand-in: the key flags the zero-copy flags
// ask for, keys kept or released at unprepare, failed registrations and
// the time without a key, renewal of a key (and its failure) with the
// key list and the held-keys count kept balanced, and leaked keys. Across
// two processes: the route hint of RPC reply buffers on a connection with
// a route table, the path the server's write leaves from, the update
// routes after the first reply, and the held keys back to 0 at unmap.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "../rdsstub/rdskit.h"
#include "rgnkit.h"
#include "rpcroute_kit.h"
#include "core/connection.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/map.h"
#include "zelvords.h"
#include "core/clock.h"
#include "region/rdma.h"

namespace {

using namespace rgnkit;

// A context on the stand-in with one mapped region, preparing zero-copy
// buffers as the RPC preparation does.
struct Keys {
  Rgn r;
  std::vector<Rqh> q = std::vector<Rqh>(4);
  zelvobid bid[4]{};
  Mem m{1 << 16};
  Ctx k;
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
      const zelvords_counts before = rdskit::counts();
      ASSERT_EQ(t.zprep(0), ZELVO_SUCC) << t.k.err.oi_zelvooserr;
      const zelvorbd *bd = t.bd(0);
      ASSERT_NE(bd, nullptr);
      EXPECT_NE(bd->zkey_zelvorbd, 0u);
      EXPECT_EQ(t.bid[0].zkey_zelvobid, bd->zkey_zelvorbd);
      EXPECT_EQ(t.bid[0].flags_zelvobid & 0x80, 0x80);
      EXPECT_EQ(bd->srbd_zelvorbd.flags_srbd, c.kflags);
      EXPECT_TRUE(on_list(&t.r->zlnkq_zelvorgn, &bd->zlnk_zelvorbd));
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 1u);
      EXPECT_EQ(rdskit::counts().registered - before.registered, 1u);
      ASSERT_EQ(t.unprep(0), ZELVO_SUCC);
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
      EXPECT_EQ(rdskit::counts().freed - before.freed, c.freed);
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
      rdskit::lib().fail_get_mr(c.err, c.err == EAGAIN ? 2 : 1);
      g_vclock += 5000;
      const uint64_t at = zelvo_now(t.k.ctx);
      EXPECT_EQ(t.zprep(0), c.result);
      EXPECT_EQ(t.ms().rdma_key_failures_zelvomstat, 1u);
      EXPECT_EQ(t.k.ctx->rgn_zelvoctx.nokeytime_zelvoctx, at);
      EXPECT_EQ(t.k.ctx->zcpyflg_zelvoctx & 0x2000, 0u);
      EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
      // The descriptor went back: nothing is left prepared.
      EXPECT_EQ(t.k.st().nusedbd_zelvorgnstate, used);
      rdskit::lib().fail_get_mr(0, 0);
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
      rdskit::lib().fail_get_mr(EINVAL, 1);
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
    const zelvords_counts c = rdskit::counts();
    ASSERT_EQ(t.unprep(0), ZELVO_SUCC);
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
    EXPECT_EQ(rdskit::counts().freed, c.freed + 1);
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

// ---- route hints ----

// The route hint of a registration for an RPC on a connection with two
// paths (destinations 10.0.1.2 and 10.0.2.1, the first the lower in host
// order): the path comes from the masks of the admin-port member that has
// the registration's address, the reply masks for a reply buffer and the
// send masks for a read buffer, from the rotating start; two renewals in a
// row with both paths allowed give one hint each, the two in turn.
TEST(RdmaKeys, RouteHintByMaskAndRotatingStart) {
  ZT_NETNS({}, [&] {
    Keys t;
    ASSERT_TRUE(t.up());
    ASSERT_EQ(t.zprep(0), ZELVO_SUCC);
    zelvorbd *bd = t.bd(0);
    std::unique_ptr<zelvocnh> cnh(new zelvocnh{});
    std::unique_ptr<zelvorpc> rpc(new zelvorpc{});
    rpc->cnh_zelvorpc = cnh.get();
    t.q[0]->rpc_zelvorqh = rpc.get();
    struct Case {
      const char *name;
      uint16_t apt;
      uint32_t paths;
      uint8_t peers;
      uint8_t route[2], upd[2];
      uint32_t readbuf;
      uint32_t bdflags;
      uint8_t want[2];  // hints of two renewals; 0xff: the two differ
    } const cases[] = {
        {"both allowed: in turn", ZELVO_APT_ROUTES, 2, 2, {1, 1}, {1, 1}, 0, 0, {0xff, 0xff}},
        {"reply masks", ZELVO_APT_ROUTES, 2, 2, {1, 0}, {0, 1}, 0, 0, {0x20, 0x20}},
        {"read buffer: send masks", ZELVO_APT_ROUTES, 2, 2, {1, 0}, {0, 1}, 1, 0, {0x10, 0x10}},
        {"one path", ZELVO_APT_ROUTES, 1, 1, {1, 0}, {1, 0}, 0, 0, {0x10, 0x10}},
        {"no path allowed", ZELVO_APT_ROUTES, 2, 2, {2, 2}, {2, 2}, 0, 0, {0, 0}},
        {"three peer addresses", ZELVO_APT_ROUTES, 2, 3, {1, 1}, {1, 1}, 0, 0, {0, 0}},
        {"no route info", 0, 2, 2, {1, 1}, {1, 1}, 0, 0, {0, 0}},
        {"one-address bid", ZELVO_APT_ROUTES, 2, 2, {1, 1}, {1, 1}, 0, ZELVO_RBD_ONEADDR, {0, 0}},
    };
    zelvooserr e{};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zelvoaggpt &ra = cnh->admpaths_zelvocnh;
      ra = {};
      ra.flags_zelvoaggpt = c.apt;
      ra.ptcnt_zelvoaggpt = c.paths;
      ra.rtrover_zelvoaggpt = 0xfffffffeu;  // the start wraps on the way
      zelvo_aggpt_os(&ra, 0)->ip_szelvot = inet_addr("10.0.1.2");
      zelvo_aggpt_os(&ra, 1)->ip_szelvot = inet_addr("10.0.2.1");
      for (int p = 0; p < 2; p++) {
        ra.pt_zelvoaggpt[p].route_zelvoaggmem = c.route[p];
        ra.pt_zelvoaggpt[p].route_upd_zelvoaggmem = c.upd[p];
      }
      cnh->peer_zelvocnh.aggpid_zelvoid.ptcnt_zelvoaggpid = c.peers;
      const uint32_t keep = bd->flags_zelvorbd;
      bd->flags_zelvorbd |= c.bdflags;
      uint8_t got[2];
      for (int i = 0; i < 2; i++) {
        ASSERT_EQ(zelvo_refreshrdma(&e, t.k.ctx, t.r.get(), bd, &t.bid[0], c.readbuf), ZELVO_SUCC);
        const uint8_t b0 = t.bid[0].aggpid_zelvobid.ptcnt_zelvoaggpid;
        got[i] = static_cast<uint8_t>(b0 & 0x30);
        // The address count is left as it was.
        EXPECT_EQ(b0 & 0x7, 1);
      }
      bd->flags_zelvorbd = keep;
      if (c.want[0] == 0xff) {
        EXPECT_TRUE(got[0] == 0x10 || got[0] == 0x20) << int(got[0]);
        EXPECT_TRUE(got[1] == 0x10 || got[1] == 0x20) << int(got[1]);
        EXPECT_NE(got[0], got[1]);
      } else {
        EXPECT_EQ(got[0], c.want[0]);
        EXPECT_EQ(got[1], c.want[1]);
      }
    }
    t.q[0]->rpc_zelvorqh = nullptr;
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 1u);
    ASSERT_EQ(t.unprep(0), ZELVO_SUCC);
    EXPECT_EQ(t.ms().rdma_keys_alloced_zelvomstat, 0u);
  });
}

// A registration address that is neither an admin-port address nor one of
// the context's addresses loses the hint and is reported once per context.
TEST(RdmaKeys, AddressOutsideTheContextIsReportedOnce) {
  ZT_NETNS({}, [&] {
    Keys t;
    ASSERT_TRUE(t.up());
    ASSERT_EQ(t.zprep(0), ZELVO_SUCC);
    zelvorbd *bd = t.bd(0);
    std::unique_ptr<zelvocnh> cnh(new zelvocnh{});
    std::unique_ptr<zelvorpc> rpc(new zelvorpc{});
    rpc->cnh_zelvorpc = cnh.get();
    t.q[0]->rpc_zelvorqh = rpc.get();
    zelvoaggpt &ra = cnh->admpaths_zelvocnh;
    ra.flags_zelvoaggpt = ZELVO_APT_ROUTES | ZELVO_APT_RTMASK;
    ra.ptcnt_zelvoaggpt = 1;
    ra.pt_zelvoaggpt[0].route_zelvoaggmem = ra.pt_zelvoaggpt[0].route_upd_zelvoaggmem = 0xff;
    ra.ipsroutes_zelvoaggpt[0] = ra.ipsroutes_upd_zelvoaggpt[0] = ~0ull;
    cnh->peer_zelvocnh.aggpid_zelvoid.ptcnt_zelvoaggpid = 1;
    // The region port's member claims an address the context lacks.
    zelvorgnport *rp = zelvo_rgnport_of(t.k.ctx, t.r.get(), bd);
    szelvot *os = zelvo_aggpt_os(&rp->pt_zelvorgnport, bd->zpick_zelvorbd);
    const uint32_t real = os->ip_szelvot;
    os->ip_szelvot = inet_addr("10.9.9.9");
    t.k.trace(2, ZELVO_TRC_ERR);
    zelvooserr e{};
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(zelvo_refreshrdma(&e, t.k.ctx, t.r.get(), bd, &t.bid[0], 0), ZELVO_SUCC);
      EXPECT_EQ(t.bid[0].aggpid_zelvobid.ptcnt_zelvoaggpid & 0x30, 0);
    }
    EXPECT_EQ(t.k.lines("ZELVO_REG_MEM: ZCPY IP 10.9.9.9 not present in ctx\n"), 1u);
    EXPECT_EQ(t.k.lines("ZELVO_REG_MEM: ZCPY IP(redacted) "), 1u);
    EXPECT_NE(t.k.ctx->iflags_zelvoctx & 0x10000000u, 0u);
    os->ip_szelvot = real;
    // With its own address back the hint is given again.
    ASSERT_EQ(zelvo_refreshrdma(&e, t.k.ctx, t.r.get(), bd, &t.bid[0], 0), ZELVO_SUCC);
    EXPECT_EQ(t.bid[0].aggpid_zelvobid.ptcnt_zelvoaggpid & 0x30, 0x10);
    t.q[0]->rpc_zelvorqh = nullptr;
    ASSERT_EQ(t.unprep(0), ZELVO_SUCC);
  });
}

// Each reply buffer's registration takes the next path from the rotating
// start, so the hints alternate between 0x10 (the path to the lower server
// address) and 0x20, and the server's write leaves from the address the
// hint names. The first reply marks the update routes adjusted; the
// server's updates come from both addresses, so none is cleared. Every key
// is released at unmap.
TEST(RdmaKeys, RouteHintsAlternateAndSteerTheReplyPath) {
  using namespace rpcroute;
  ZT_NETNS(hint_net(), [&] {
    signal(SIGPIPE, SIG_IGN);
    zt_pair_result pr{};
    const HintRun run = hint_run(false, pr);
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    for (int n = 0; n < kRpcs; n++) {
      SCOPED_TRACE(n);
      EXPECT_TRUE(run.hint[n] == 0x10 || run.hint[n] == 0x20) << int(run.hint[n]);
      if (n > 0) {
        EXPECT_NE(run.hint[n], run.hint[n - 1]);
      }
      EXPECT_EQ(run.src[n], inet_addr(kSrv[run.hint[n] == 0x10 ? 0 : 1]));
    }
    EXPECT_EQ(run.iflags_before & 0x180u, 0u);
    EXPECT_EQ(run.iflags_first & 0x180u, 0x80u);
    EXPECT_EQ(run.iflags_after & 0x180u, 0x80u);
    for (int p = 0; p < 2; p++) {
      EXPECT_EQ(run.upd_after[p], 0x1) << p;
      EXPECT_EQ(run.route_after[p], 0x1) << p;
    }
    EXPECT_EQ(run.cleared_lines, 0u);
    EXPECT_EQ(run.keys_at_unmap, 0u);
  });
}

}  // namespace
