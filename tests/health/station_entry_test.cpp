// Station entries of the monitor block: the entry of a station id in both
// layouts, the moves between unconfigured, UP and DOWN with the working
// map's bits and the map-changed flag, the expiry sweep, local status
// changes and the re-check of a path set.
#include <gtest/gtest.h>

#include "core/monitor_hooks.h"
#include "monkit.h"

using namespace monkit;
using nsmkit::bodies;
using nsmkit::g_lines;

namespace {

// Death statements show the captured lines on stderr.
template <class F>
void echo(F f) {
  nsmkit::g_echo = true;
  f();
}

TEST(Mcbe, EntryIndexesOfBothLayouts) {
  struct c {
    uint32_t type;
    const char *ip;
    uint32_t bits;
    uint32_t opts;
    uint32_t net, sta, idx;
  };
  for (const c &k : {c{ZELVO_NSM_NORMALANT, "10.1.0.1", 20, 0, 0, 5, 5},
                     c{ZELVO_NSM_NORMALANT, "10.1.0.1", 20, 0, 3, 4095, 16383},
                     c{ZELVO_NSM_NORMALANT, "10.1.0.1", 20, 0, 1, 0, 4096},
                     c{ZELVO_NSM_CIDR16A, "192.168.1.5", 16, 0x10, 0, 65535, 65535},
                     c{ZELVO_NSM_CIDR16A, "192.168.1.5", 16, 0x10, 0, 4096, 4096}}) {
    SCOPED_TRACE(k.idx);
    LiveCtx l(k.type, {k.ip}, k.bits, 5, 3, k.opts);
    EXPECT_EQ(l.ent(zelvo_nsmid(k.net, k.sta)), &l.mcb->ent_zelvomcb[k.idx]);
  }
}

TEST(McbeDeath, IdsOutsideTheLayout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LiveCtx n(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  EXPECT_DEATH(echo([&] { n.ent(zelvo_nsmid(4, 0)); }),
               "ZELVO_CHECK_NSMID: fail at \\(null\\) mcbe_from_nsmid nsmid=0x14040000 4/0 max "
               "4/4096 mtype=3");
  EXPECT_DEATH(echo([&] { n.ent(zelvo_nsmid(0, 4096)); }), "mcbe_from_nsmid nsmid=0x14001000 0/4096 max 4/4096");
  LiveCtx c(ZELVO_NSM_CIDR16A, {"192.168.1.5"}, 16, 5, 3, 0x10);
  EXPECT_DEATH(echo([&] { c.ent(zelvo_nsmid(1, 0)); }),
               "mcbe_from_nsmid nsmid=0x14010000 1/0 max 1/65536 mtype=5");
}

// The transitions with the working map's bit and the map-changed flag.
TEST(Mcbe, TransitionsKeepTheMapInStep) {
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  l.now(1000);
  const uint32_t a = l.id("10.1.0.7"), b = l.id("10.1.0.8");
  zelvomcbe *ea = l.ent(a), *eb = l.ent(b);
  uint32_t &af = l.aflags();

  // Configure: UP at the list's tail, map untouched.
  l.trace(2, ZELVO_TRC_CON);
  zelvo_configure_mcbe(l.ctx(), a, 77, "T1");
  zelvo_configure_mcbe(l.ctx(), b, 0, "T1");
  EXPECT_EQ(ea->status_zelvomcbe, ZELVO_STATUS_UP);
  EXPECT_EQ(ea->nsmid_zelvomcbe, a);
  EXPECT_EQ(ea->ptno_zelvomcbe, 77u);
  EXPECT_EQ(ea->expiry_zelvomcbe, 1000u + 15000u);
  EXPECT_EQ(list(&l.mcb->up_zelvomcb), (std::vector<zelvomcbe *>{ea, eb}));
  EXPECT_EQ(af & ZELVO_ANT_MAPCHG, 0u);
  EXPECT_TRUE(l.active(a));
  ASSERT_GE(g_lines.size(), 2u);
  EXPECT_EQ(bodies()[0], "T1: Configuring mcbe: " + nsmkit::ptr(ea) + " nsmid 0x14000007 ip 10.1.0.7");
  EXPECT_EQ(g_lines[1].label, 9u);
  EXPECT_EQ(bodies()[1], "T1: Configuring mcbe: " + nsmkit::ptr(ea) + " nsmid 0x14000007 ip(redacted) " +
                             nsmkit::redact("10.1.0.7"));

  // Mark up of an UP station: only the expiry.
  l.now(2000);
  zelvo_markup_mcbe(l.ctx(), a, "T2");
  EXPECT_EQ(ea->expiry_zelvomcbe, 17000u);
  EXPECT_EQ(list(&l.mcb->up_zelvomcb), (std::vector<zelvomcbe *>{ea, eb}));
  EXPECT_EQ(af & ZELVO_ANT_MAPCHG, 0u);

  // Mark down of an active station: DOWN list, bit cleared, map changed;
  // the tag is always the expiry's.
  g_lines.clear();
  zelvo_markdown_mcbe(l.ctx(), ea, "other");
  EXPECT_EQ(ea->status_zelvomcbe, ZELVO_STATUS_DOWN);
  EXPECT_EQ(list(&l.mcb->down_zelvomcb), (std::vector<zelvomcbe *>{ea}));
  EXPECT_EQ(list(&l.mcb->up_zelvomcb), (std::vector<zelvomcbe *>{eb}));
  EXPECT_FALSE(l.active(a));
  EXPECT_EQ(af & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(bodies()[0], "ZELVOHEARTBEATEXP nsm: " + nsmkit::ptr(l.wmap()) + " mcbe: " +
                             nsmkit::ptr(ea) + " Marking DOWN nsmid 0x14000007 ip 10.1.0.7");

  // Mark down of a station whose bit is already clear: flag not raised.
  af = 0;
  ZELVO_UPDATE_PORT_ACTIVE(l.ctx(), l.wmap(), b, 2);
  zelvo_markdown_mcbe(l.ctx(), eb, "x");
  EXPECT_EQ(af & ZELVO_ANT_MAPCHG, 0u);
  EXPECT_EQ(list(&l.mcb->down_zelvomcb), (std::vector<zelvomcbe *>{ea, eb}));

  // Mark up of a DOWN station: UP list's tail, bit set, map changed.
  l.now(3000);
  g_lines.clear();
  zelvo_markup_mcbe(l.ctx(), a, "T3");
  EXPECT_EQ(ea->status_zelvomcbe, ZELVO_STATUS_UP);
  EXPECT_EQ(ea->expiry_zelvomcbe, 18000u);
  EXPECT_TRUE(l.active(a));
  EXPECT_EQ(af & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
  EXPECT_EQ(list(&l.mcb->down_zelvomcb), (std::vector<zelvomcbe *>{eb}));
  EXPECT_EQ(list(&l.mcb->up_zelvomcb), (std::vector<zelvomcbe *>{ea}));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(bodies()[0], "T3 nsm: " + nsmkit::ptr(l.wmap()) + " mcbe: " + nsmkit::ptr(ea) +
                             " Marking UP nsmid 0x14000007 ip 10.1.0.7");
}

TEST(McbeDeath, BrokenInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  const uint32_t a = l.id("10.1.0.7");
  EXPECT_DEATH(echo([&] { zelvo_markup_mcbe(l.ctx(), a, "x"); }), "Failed at location zelvo_markup_mcbe1");
  zelvo_configure_mcbe(l.ctx(), a, 0, "x");
  EXPECT_DEATH(echo([&] { zelvo_configure_mcbe(l.ctx(), a, 0, "x"); }), "Failed at location zelvo_configure_mcbe0");
}

// With interval 5 and miss count 3 a station renewed at T is up at
// T + 14999 and down at T + 15000; the own stations never expire.
TEST(Mcbe, SweepAtTheLifetimeSparesOwnStations) {
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  const uint64_t T = 500000;
  l.now(T);
  const uint32_t own = l.id("10.1.0.1"), peer = l.id("10.1.0.9");
  l.own(0, own);
  zelvo_configure_mcbe(l.ctx(), own, 0, "x");
  zelvo_configure_mcbe(l.ctx(), peer, 0, "x");
  for (const uint64_t t : {T + 14999, T + 15000, T + 900000}) {
    l.now(t);
    zelvo_check_for_heart_beat_expire(l.ctx());
    EXPECT_EQ(l.ent(own)->status_zelvomcbe, ZELVO_STATUS_UP) << t - T;
    EXPECT_EQ(l.ent(peer)->status_zelvomcbe, t < T + 15000 ? ZELVO_STATUS_UP : ZELVO_STATUS_DOWN)
        << t - T;
  }
  EXPECT_TRUE(l.active(own));
  EXPECT_FALSE(l.active(peer));
}

// Interval x miss count beyond 32 bits of milliseconds: the lifetime does
// not wrap, so a station is not expired early.
TEST(Mcbe, LongLifetimeDoesNotWrap) {
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20, 3600, 2000);
  EXPECT_EQ(zelvo_station_lifetime(l.ctx()), 3600ull * 1000 * 2000);
  l.now(1000);
  const uint32_t peer = l.id("10.1.0.9");
  zelvo_configure_mcbe(l.ctx(), peer, 0, "x");
  l.now(1000 + 100000000ull);
  zelvo_check_for_heart_beat_expire(l.ctx());
  EXPECT_EQ(l.ent(peer)->status_zelvomcbe, ZELVO_STATUS_UP);
}

// A local DOWN clears the bit and raises the flag but leaves the entry UP;
// UP sets it again. An address without a station id is skipped.
TEST(Mcbe, LocalStatusChange) {
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  const uint32_t own = l.id("10.1.0.1");
  zelvo_configure_mcbe(l.ctx(), own, 0, "x");
  struct c {
    uint16_t st;
    bool active;
    const char *word;
  };
  for (const c &k : {c{2, false, "DOWN"}, c{1, true, "UP"}, c{7, false, "DOWN"}}) {
    g_lines.clear();
    l.aflags() &= ~ZELVO_ANT_MAPCHG;
    zelvo_local_status_change(l.ctx(), nip("10.1.0.1"), own, k.st);
    EXPECT_EQ(l.active(own), k.active);
    EXPECT_EQ(l.aflags() & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
    EXPECT_EQ(l.ent(own)->status_zelvomcbe, ZELVO_STATUS_UP);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(nsmkit::body(g_lines[0].text),
              std::string("ZELVO_LOCAL_STATUS_CHANGE: reporting new status ") + k.word +
                  " for ip address 10.1.0.1\n,");
  }
  l.aflags() &= ~ZELVO_ANT_MAPCHG;
  zelvo_local_status_change(l.ctx(), nip("10.9.0.1"), ZELVO_NSMID_INVALID, 2);
  EXPECT_EQ(l.aflags() & ZELVO_ANT_MAPCHG, 0u);
  // The monitor off: nothing at all.
  g_lines.clear();
  l.aflags() = ANT_OFF;
  zelvo_local_status_change(l.ctx(), nip("10.1.0.1"), own, 2);
  EXPECT_TRUE(g_lines.empty());
}

TEST(Mcbe, RecheckStoresTheIdsFound) {
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  zelvoaggpt paths{};
  paths.ptcnt_zelvoaggpt = 2;
  paths.flags_zelvoaggpt = ZELVO_APT_MONON | ZELVO_APT_BADNSM;
  paths.pt_zelvoaggpt[0].pt_zelvoaggmem.ip_szelvot = nip("10.1.0.5");
  paths.pt_zelvoaggpt[1].pt_zelvoaggmem.ip_szelvot = nip("10.9.0.5");
  paths.pt_zelvoaggpt[0].nsmid_zelvoaggmem = paths.pt_zelvoaggpt[1].nsmid_zelvoaggmem = 0xffffff;
  EXPECT_EQ(zelvoid2pt_recheckant(l.ctx(), &paths), 0);
  EXPECT_EQ(paths.flags_zelvoaggpt & ZELVO_APT_BADNSM, ZELVO_APT_BADNSM);
  EXPECT_EQ(paths.pt_zelvoaggpt[0].nsmid_zelvoaggmem, 0x14000005u);
  EXPECT_EQ(paths.pt_zelvoaggpt[1].nsmid_zelvoaggmem, 0xffffffu);

  paths.pt_zelvoaggpt[1].pt_zelvoaggmem.ip_szelvot = nip("10.1.0.6");
  EXPECT_EQ(zelvoid2pt_recheckant(l.ctx(), &paths), 1);
  EXPECT_EQ(paths.flags_zelvoaggpt, ZELVO_APT_MONON);
  EXPECT_EQ(paths.pt_zelvoaggpt[1].nsmid_zelvoaggmem, 0x14000006u);
  // Without the mark nothing is looked at.
  paths.pt_zelvoaggpt[1].pt_zelvoaggmem.ip_szelvot = nip("10.9.9.9");
  EXPECT_EQ(zelvoid2pt_recheckant(l.ctx(), &paths), 1);
  EXPECT_EQ(paths.pt_zelvoaggpt[1].nsmid_zelvoaggmem, 0x14000006u);
}

}  // namespace
