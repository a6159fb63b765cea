// Wait history dumps: the ring section with its skipped empty entries,
// wrapping, a result without a name and an alarm entry; the extended
// section's slots on the virtual clock (two waits in one slot, a slot
// opened by a wait's end, more than 64 closed slots); the one-line wait
// state and its filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../conn/portkit.h"
#include "dumpkit.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "engine/wait_history.h"
#include "transfer/complete.h"

using namespace dumpkit;

namespace {

constexpr const char *kTitle = "WAIT HISTORY";
constexpr const char *kH1 = "Wait Time  Time since     Fast reaps  Wait Type  Return Code";
constexpr const char *kH2 = "  (ms)     prev wait(ms)  before                           ";
constexpr const char *kH3 = "---------  -------------- ----------- ---------  -----------";
constexpr const char *kEntry = "%-10u %-14u %-11u %-10s %s";

constexpr const char *kXTitle = "EXTENDED WAIT HISTORY STATS";
constexpr const char *kX1 =
    "Time       Prev      Ncomp     Nwait     Nloop     Nsel      Select    No Svc     Events      ";
constexpr const char *kX2 =
    "(-ms)      (ms)                                              (ms)      (ms)                   ";
constexpr const char *kX3 =
    "---------- --------- --------- --------- --------- --------- --------- ---------- ----------- ";
constexpr const char *kSlot = "%10llu %9d %9u %9u %9u %9u %9u %10u %11x ";

constexpr zelvodmpopt kAll{0, 0, 0};

std::vector<std::string> ring(Ctx &c) {
  return bodies(capture(c, [&] { zelvoctx_dump_whist(c.ctx, &kAll); }));
}

std::string entry(uint32_t wt, uint32_t gap, uint32_t fr, const char *type, const char *rc) {
  return fmt(kEntry, wt, gap, fr, type, rc);
}

const zelvowhent &at(zelvoctx *ctx, uint32_t i) {
  return ctx->xfer_zelvoctx.whring_zelvoctx[i % ZELVO_WHIST_ENTRIES];
}

}  // namespace

TEST(DumpWhist, NoWaitThenThreeWaits) {
  ZT_NETNS({}, [&] {
    connkit::g_vclock = 5000000;
    CtxOpts o;
    o.vclock = true;
    Ctx c(o);
    ASSERT_TRUE(made(c));
    ASSERT_EQ(c.ctx->xfer_zelvoctx.whidx_zelvoctx, 0u);
    // Title and headers only, each line byte for byte, constant labels.
    const std::vector<zt_line> lines = capture(c, [&] { zelvoctx_dump_whist(c.ctx, &kAll); });
    EXPECT_EQ(bodies(lines), (std::vector<std::string>{kTitle, kH1, kH2, kH3}));
    EXPECT_EQ(labels(lines), (std::vector<uint32_t>{10, 10, 10, 10}));
    // Three waits 100 ms apart, none of them taking time.
    for (int i = 0; i < 3; i++) {
      connkit::g_vclock += 100;
      EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    }
    const std::vector<zt_line> l3 = capture(c, [&] { zelvoctx_dump_whist(c.ctx, &kAll); });
    EXPECT_EQ(bodies(l3), (std::vector<std::string>{
                              kTitle, kH1, kH2, kH3, " ... skipped 13 empty entries",
                              entry(0, at(c.ctx, 0).gap_zelvowhent, 0, "NORMAL", "NOTFOUND"),
                              entry(0, 100, 0, "NORMAL", "NOTFOUND"),
                              entry(0, 100, 0, "NORMAL", "NOTFOUND")}));
    EXPECT_GE(at(c.ctx, 0).gap_zelvowhent, 100u);
    EXPECT_EQ(labels(l3), (std::vector<uint32_t>{10, 10, 10, 10, 9, 9, 9, 9}));
    // The filter: above the trace level nothing, at it with the category all.
    set_trace(c.ctx, 1, 0x200000);
    const zelvodmpopt hi{0x200000, 2, 0}, ok{0x200000, 1, 0}, other{0x40000, 1, 0};
    EXPECT_TRUE(capture(c, [&] { zelvoctx_dump_whist(c.ctx, &hi); }).empty());
    EXPECT_TRUE(capture(c, [&] { zelvoctx_dump_whist(c.ctx, &other); }).empty());
    EXPECT_EQ(capture(c, [&] { zelvoctx_dump_whist(c.ctx, &ok); }).size(), 8u);
  });
}

TEST(DumpWhist, WrappedRingAlarmAndUnnamedResult) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    for (int i = 0; i < 17; i++) EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    std::vector<std::string> b = ring(c);
    ASSERT_EQ(b.size(), 4u + 16u) << "no skipped line once wrapped";
    for (size_t i = 4; i < b.size(); i++) {
      const zelvowhent &e = at(c.ctx, 1 + static_cast<uint32_t>(i - 4));   // the second entry first
      EXPECT_EQ(b[i], entry(e.wtime_zelvowhent, e.gap_zelvowhent, 0, "NORMAL", "NOTFOUND"));
    }
    // A NORMAL entry of result 0 after the wrap prints, its result unnamed.
    zelvo_whist_add(c.ctx, ZELVO_WHIST_NORMAL, 0, 0, 3, 4);
    b = ring(c);
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(b.back(), entry(3, 4, 0, "NORMAL", "invalid status code"));
    // A fast reap, then an alarm pass: its entry keeps the fast-reap count,
    // and so does the next client wait's.
    zelvorqh s;
    portkit::make_rqh(&s, zelvorqtypSND);
    zelvorqhcomplete(c.ctx, &s, ZELVO_SUCC, 0, 1);
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &s);
    c.ctx->prm_zelvoctx.twait_zelvoprmst = 20;
    zelvo_twait(nullptr, c.ctx);
    c.ctx->prm_zelvoctx.twait_zelvoprmst = 0;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    b = ring(c);
    ASSERT_EQ(b.size(), 20u);
    const uint32_t n = c.ctx->xfer_zelvoctx.whidx_zelvoctx;
    const zelvowhent &al = at(c.ctx, n - 2), &nw = at(c.ctx, n - 1);
    EXPECT_EQ(b[18], entry(al.wtime_zelvowhent, al.gap_zelvowhent, 1, "ALARM", "NOTFOUND"));
    EXPECT_EQ(b[19], entry(nw.wtime_zelvowhent, nw.gap_zelvowhent, 1, "NORMAL", "NOTFOUND"));
  });
}

namespace {

std::vector<std::string> ext(Ctx &c, std::vector<uint32_t> *labs = nullptr) {
  const std::vector<zt_line> l = capture(c, [&] { zelvoctx_dump_whistst(c.ctx, &kAll); });
  if (labs != nullptr) *labs = labels(l);
  return bodies(l);
}
std::string slot(uint64_t age, const zelvowhper &s) {
  return fmt(kSlot, static_cast<unsigned long long>(age), static_cast<int>(s.prev_zelvowhper),
             s.ncomp_zelvowhper, s.nwait_zelvowhper, s.nloop_zelvowhper, s.nsel_zelvowhper,
             s.select_zelvowhper, s.nosvc_zelvowhper, s.events_zelvowhper);
}

}  // namespace

TEST(DumpWhist, ExtendedSlots) {
  ZT_NETNS({}, [&] {
    connkit::g_vclock = 1024 * 5000;
    CtxOpts o;
    o.vclock = true;
    Ctx c(o);
    ASSERT_TRUE(made(c));
    // No extended history before the first port: nothing at all.
    EXPECT_TRUE(ext(c).empty());
    portkit::Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    auto *h = static_cast<zelvowhistst *>(c.ctx->xfer_zelvoctx.whist_zelvoctx);
    ASSERT_NE(h, nullptr);

    // Two waits in one slot: a new slot opened by the first start.
    // (The context clock starts at 0 at creation, a multiple of 1024 ms
    // before the client clock, so the slots of both clocks agree.)
    connkit::g_vclock = 1024 * 5010 + 1;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const uint64_t gap1 = at(c.ctx, c.ctx->xfer_zelvoctx.whidx_zelvoctx - 1).gap_zelvowhent;
    connkit::g_vclock += 300;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const uint32_t c0 = h->idx_zelvowhistst;
    const zelvowhper &cur = h->cur_zelvowhistst;
    EXPECT_EQ(cur.prev_zelvowhper, static_cast<int32_t>(gap1));
    EXPECT_EQ(cur.nwait_zelvowhper, 2u);
    EXPECT_EQ(cur.nosvc_zelvowhper, 300u);
    EXPECT_EQ(cur.select_zelvowhper, 0u);
    connkit::g_vclock += 20;
    std::vector<uint32_t> labs;
    std::vector<std::string> b = ext(c, &labs);
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(b.begin(), b.begin() + 5),
              (std::vector<std::string>{"", kXTitle, kX1, kX2, kX3}));
    EXPECT_EQ(std::vector<uint32_t>(labs.begin(), labs.begin() + 5),
              (std::vector<uint32_t>{10, 10, 10, 10, 10}));
    // Closed slots so far, oldest first, after the skipped empty ones.
    std::vector<std::string> want = {"", kXTitle, kX1, kX2, kX3};
    want.push_back(fmt(" ...skipped %d empty entries", static_cast<int>(64 - c0)));
    for (uint32_t i = 0; i < c0; i++)
      want.push_back(slot(c.ctx->xfer_zelvoctx.now_zelvoctx - h->saved_zelvowhistst[i].time_zelvowhper,
                          h->saved_zelvowhistst[i]));
    want.push_back(fmt("current (%d)", static_cast<int>(c0)));
    want.push_back(slot(20 + 300, cur));
    want.push_back("");
    EXPECT_EQ(b, want);
    EXPECT_EQ(b[b.size() - 2], fmt(kSlot, 320ULL, static_cast<int>(gap1), 0u, 2u, 2u, 2u, 0u, 300u, 0u));

    // A wait that ends in the next slot opens it with minus its duration.
    connkit::g_vclock = 1024 * 5012 - 90;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const uint32_t c1 = h->idx_zelvowhistst;
    EXPECT_EQ(c1, c0 + 1);
    // The end of a wait of 75 ms that began in this slot, as the wait
    // driver records it, falls into the next one.
    zelvowhistst_finish(c.ctx, c.ctx->xfer_zelvoctx.now_zelvoctx + 90, 75, 1);
    EXPECT_EQ(h->idx_zelvowhistst, c1 + 1);
    EXPECT_EQ(h->cur_zelvowhistst.prev_zelvowhper, -75);
    EXPECT_EQ(h->cur_zelvowhistst.ncomp_zelvowhper, 1u);
    connkit::g_vclock += 200;
    b = ext(c);
    EXPECT_EQ(b[b.size() - 2].substr(10, 10), "       -75");

    // Seventy more slots: 64 lines, no skipped line, the count past 64.
    for (int i = 0; i < 70; i++) {
      connkit::g_vclock += 1024;
      EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    }
    const uint32_t cn = h->idx_zelvowhistst;
    EXPECT_GT(cn, 64u);
    b = ext(c);
    ASSERT_EQ(b.size(), 5u + 64u + 3u);
    for (uint32_t k = 0; k < 64; k++) {
      const zelvowhper &s = h->saved_zelvowhistst[(cn + k) % 64];
      EXPECT_EQ(b[5 + k], slot(c.ctx->xfer_zelvoctx.now_zelvoctx - s.time_zelvowhper, s)) << k;
    }
    EXPECT_EQ(b[5 + 64], fmt("current (%d)", static_cast<int>(cn)));
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(DumpWhist, OneLineWaitStateAndItsFilter) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    constexpr const char *kLine =
        "%sctxts %llu ms clk %llux wtts %llu ms twait %d s (blk %d) loop.c %llux loopts %llu (w: "
        "-%llu) npid %llu wtid %llu";
    set_trace(c.ctx, 1, 0x2000000);
    EXPECT_TRUE(capture(c, [&] { zelvodmpctxwtonly(c.ctx, "", 0x2000000, 2); }).empty());
    set_trace(c.ctx, 2, 0x40000);
    EXPECT_TRUE(capture(c, [&] { zelvodmpctxwtonly(c.ctx, "", 0x2000000, 2); }).empty());
    set_trace(c.ctx, 0, 0);
    const std::vector<zt_line> l = capture(c, [&] { zelvodmpctxwtonly(c.ctx, "  ", 0x2000000, 0); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].label, 9u);
    const zelvoctxxfer &x = c.ctx->xfer_zelvoctx;
    EXPECT_EQ(zt_line_body(l[0].text),
              fmt(kLine, "  ", static_cast<unsigned long long>(x.now_zelvoctx),
                  static_cast<unsigned long long>(c.ctx->clk_zelvoctx),
                  static_cast<unsigned long long>(x.lastwait_zelvoctx),
                  static_cast<int>(c.ctx->prm_zelvoctx.twait_zelvoprmst),
                  static_cast<int>(x.twbusy_zelvoctx),
                  static_cast<unsigned long long>(x.loopc_zelvoctx),
                  static_cast<unsigned long long>(x.loopts_zelvoctx),
                  static_cast<unsigned long long>(x.lastwait_zelvoctx - x.loopts_zelvoctx),
                  static_cast<unsigned long long>(x.nopathruns_zelvoctx),
                  static_cast<unsigned long long>(x.rounds_zelvoctx)));
    EXPECT_NE(x.loopc_zelvoctx, 0u);
    set_trace(c.ctx, 2, 0x2000000);
    EXPECT_EQ(capture(c, [&] { zelvodmpctxwtonly(c.ctx, "", 0x2000000, 2); }).size(), 1u);
  });
}
