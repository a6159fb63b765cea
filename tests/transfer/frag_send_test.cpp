// The fragment send on a virtual clock: the schedule of retransmissions
// (ertt, then doubling to 1024 ms), offers before the due time that send
// nothing but move the path cursor, the per-path counter that stops at
// 255, the retry bit, and a path set without paths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../conn/connect_kit.h"
#include "conn/path.h"
#include "core/stats_ctx.h"
#include "core/clock.h"
#include "transfer/send.h"
#include "transfer/segment.h"

using namespace connkit;

namespace {

// A context on the virtual clock, a peer, the paths to it and a slot
// holding one fragment for it.
struct rig {
  Ctx c;
  Peer p;
  zelvoaggpt paths{};
  zelvomhdr mhdr{};
  zelvoswslot slot{};
  uint8_t data[40] = {};
  uint64_t estat[10] = {};

  static CtxOpts opts() {
    CtxOpts o;
    o.vclock = true;
    return o;
  }
  rig() : c(opts()) {
    const zelvoid id = p.portid();
    if (!c.made ||
        zelvo_id2pt_rte(c.ctx, &id.aggpid_zelvoid, &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                        &paths, &c.err, 0, 0, nullptr, 0, nullptr, "test") != 1)
      std::abort();
    const zelvosegv buf{data, sizeof data};
    zelvoseginit(c.ctx, &slot.seg_zelvoswslot, &mhdr, 1, &buf);
    slot.fhdr_zelvoswslot.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
    slot.fhdr_zelvoswslot.flen_zelvofhdr = sizeof data;
    slot.seg_zelvoswslot.v_zelvoseg[1] = {&slot.fhdr_zelvoswslot, sizeof slot.fhdr_zelvoswslot};
  }
  // The result as the number it carries: 1 sent, 2 failed, 4 held.
  int send(uint64_t at, uint32_t ertt, uint16_t seq = 9) {
    g_vclock = at;
    zelvo_now(c.ctx);
    return static_cast<int>(zelvofragsnd(&c.err, c.ctx, nullptr, &paths, &slot.seg_zelvoswslot,
                                         &slot, seq, ertt, 0, p.pid, 0, estat, nullptr, nullptr));
  }
  uint64_t now() const { return c.ctx->xfer_zelvoctx.now_zelvoctx; }
};

TEST(FragSnd, RetransmissionSchedule) {
  struct row {
    uint32_t ertt;
    std::vector<uint64_t> gaps;  // interval set by each send, in order
  };
  const row rows[] = {{16, {16, 32, 64, 128, 256, 512, 1024, 1024, 1024}},
                      {600, {600, 1024, 1024}},
                      {0x80000000u, {0x80000000ull, 1024, 1024}}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.ertt);
      rig t;
      uint64_t at = g_vclock + 5;
      uint64_t first = 0;
      for (size_t n = 0; n < r.gaps.size(); n++) {
        ASSERT_EQ(t.send(at, r.ertt), 1) << n;
        if (n == 0) first = t.now();
        EXPECT_EQ(t.slot.ntx_zelvoswslot, n + 1);
        EXPECT_EQ(t.slot.due_zelvoswslot, t.now() + r.gaps[n]) << n;
        const std::vector<uint8_t> d = t.p.recv(1000);
        ASSERT_EQ(d.size(), 76u + 28u + 40u);
        EXPECT_EQ(d[16] & 0x1, n == 0 ? 0 : 1) << "retry bit";
        EXPECT_EQ(d[20], n) << "earlier transmissions on the path";
        // One ms before the due time nothing goes out.
        if (r.gaps[n] > 1) {
          EXPECT_EQ(t.send(at + r.gaps[n] - 1, r.ertt), 4);
          EXPECT_TRUE(t.p.recv(10).empty());
        }
        at += r.gaps[n];
      }
      EXPECT_EQ(t.slot.sent_zelvoswslot, first) << "the time of the first transmission stays";
      EXPECT_EQ(t.estat[0], 40u);
      EXPECT_EQ(t.estat[1], 40u * (r.gaps.size() - 1));
      EXPECT_EQ(t.c.ctx->mstat_zelvoctx->sends_zelvomstat, r.gaps.size());
    }
  });
}

TEST(FragSnd, OffersMoveTheCursorAndCountersSaturate) {
  ZT_NETNS({}, [&] {
    rig t;
    uint64_t at = g_vclock + 1;
    ASSERT_EQ(t.send(at, 16), 1);
    const uint32_t cursor = t.paths.rtrover_zelvoaggpt;
    EXPECT_EQ(t.send(at + 1, 16), 4);
    EXPECT_EQ(t.send(at + 2, 16), 4);
    EXPECT_EQ(t.paths.rtrover_zelvoaggpt, cursor + 2);
    EXPECT_EQ(t.slot.ntx_zelvoswslot, 1u);
    size_t got = t.p.drain();
    for (int i = 0; i < 299; i++) {
      at += 1024;
      ASSERT_EQ(t.send(at, 16), 1) << i;
      got += t.p.drain();
    }
    EXPECT_EQ(t.slot.ntx_zelvoswslot, 300u);
    EXPECT_EQ(t.slot.pathtx_zelvoswslot[0], 255u);
    EXPECT_EQ(t.mhdr.xcnt_zelvomhdr[0], 255u);
    EXPECT_EQ(got, 300u);
  });
}

TEST(FragSnd, NoPath) {
  ZT_NETNS({}, [&] {
    rig t;
    std::memset(&t.paths, 0, sizeof t.paths);
    EXPECT_EQ(t.send(g_vclock + 1, 16), 2);
    EXPECT_STREQ(t.c.err.op_zelvooserr, "fragsnd");
    EXPECT_STREQ(t.c.err.loc_zelvooserr, "nopath");
    EXPECT_EQ(t.slot.ntx_zelvoswslot, 0u);
    EXPECT_TRUE(t.p.recv(20).empty());
  });
}

}  // namespace
