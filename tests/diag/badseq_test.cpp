// Bad-sequence reports under their throttle: a stream of stale fragments
// from a plain socket is dropped and counted in full, while its report
// lines print for reports 1 to 3, 12 and 13, 48 and 49, 192 and 193 and
// once an hour; each window throttles on its own count; out-of-window
// acknowledgements share the rule.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../transfer/route_kit.h"
#include "../transfer/sendkit.h"
#include "core/log_throttle.h"

namespace {

// The reports printed (both lines each), as the counts "s" they show.
std::set<uint64_t> printed(const zt_client &k, const char *kind,
                           uint32_t aconno, uint64_t upto, uint64_t cbase = 0) {
  std::set<uint64_t> out;
  for (uint64_t s = 0; s <= upto; s++) {
    char needle[96];
    std::snprintf(needle, sizeof needle, " ; s %llu c %llu ; ", static_cast<unsigned long long>(s),
                  static_cast<unsigned long long>(s + cbase));
    size_t n = 0;
    for (const zt_line &l : k.lines)
      if (l.text.find(needle) != std::string::npos && l.text.find(kind) != std::string::npos) {
        char ac[32];
        std::snprintf(ac, sizeof ac, "aconno %x ", aconno);
        if (l.text.find(ac) != std::string::npos) n++;
      }
    if (n == 2) out.insert(s);
    EXPECT_TRUE(n == 0 || n == 2) << s << ": " << n << " lines";
  }
  return out;
}

}  // namespace

TEST(BadSeq, StaleStreamIsCountedInFullAndThrottled) {
  using namespace routekit;
  ZT_NETNS({}, [&] {
    connkit::CtxOpts o;
    o.vclock = true;
    Env e(o);
    Ach &h = e.accept(3000);
    Ach &h2 = e.accept(9000);
    Rcv r(10);
    ASSERT_EQ(r.post(e.k, e.p), 1);
    const uint32_t ac = h.w().aconno_zelvoswin;
    auto stale = [&](Ach &a, uint16_t behind) {
      connkit::g_vclock += 7;
      zelvo_now(e.k.ctx);
      Frag x = e.frag_for(a, 0, 10);
      x.f.seqn_zelvofhdr = static_cast<uint16_t>(a.w().seqnxt_zelvoswin - behind);
      x.f.first_seqn_zelvofhdr = x.f.seqn_zelvofhdr;
      e.send(bytes(x));
      e.route();
    };
    for (int i = 0; i < 300; i++) {
      stale(h, static_cast<uint16_t>(2001 + i % 97));
      ASSERT_FALSE(e.waiting()) << "report " << i + 1 << " was drained";
    }
    EXPECT_EQ(h.w().badseq_zelvoswin, 300u);
    EXPECT_EQ(e.k.ctx->diag_zelvoctx.badseq_zelvoctx, 300u);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 3000u);
    EXPECT_EQ(e.p.head(), &r.r) << "the receive stays posted";
    EXPECT_EQ(e.p.pt.free_rbufs_zelvot, 1u);
    EXPECT_EQ(printed(e.k.client, "RCV", ac, 300),
              (std::set<uint64_t>{0, 1, 2, 11, 12, 47, 48, 191, 192}));
    EXPECT_EQ(e.k.lines("BADSEQ("), 18u);

    // A second window's first report prints at once, whatever the first's.
    stale(h2, 3000);
    EXPECT_EQ(printed(e.k.client, "RCV", h2.w().aconno_zelvoswin, 0, 300),
              (std::set<uint64_t>{0}));
    EXPECT_EQ(e.k.lines("BADSEQ("), 20u);

    // An hour after the latest printed report of the first window, one
    // more prints, and the next one does not.
    connkit::g_vclock += ZELVO_THR_INTERVAL;
    stale(h, 2500);
    stale(h, 2500);
    EXPECT_EQ(e.k.lines("BADSEQ("), 22u);
    EXPECT_EQ(e.k.lines(" ; s 300 c 301 ; "), 2u);
    EXPECT_EQ(e.k.lines(" ; s 301 c 302 ; "), 0u);
    EXPECT_EQ(h.w().badseq_zelvoswin, 302u);
    EXPECT_FALSE(e.waiting());
  });
}

TEST(BadSeq, OutOfWindowAcknowledgementsShareTheThrottle) {
  ZT_NETNS({}, [&] {
    sendkit::Link l;
    ASSERT_TRUE(l.ok);
    const uint16_t beyond =
        static_cast<uint16_t>(l.win().last_ack_zelvoswin + l.win().tot_cdts_zelvoswin + 9);
    for (int i = 0; i < 60; i++) l.ack(beyond);
    EXPECT_EQ(l.win().badseq_zelvoswin, 60u);
    EXPECT_EQ(l.k.ctx->diag_zelvoctx.badseq_zelvoctx, 60u);
    EXPECT_EQ(printed(l.k.client, "ACK", l.win().aconno_zelvoswin, 60),
              (std::set<uint64_t>{0, 1, 2, 11, 12, 47, 48}));
    EXPECT_EQ(l.k.lines("BADSEQ("), 14u);
  });
}
