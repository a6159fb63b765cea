// Monitor messages from an address that may not send them, between two
// masters in two processes on virtual clocks stepped by the test, with a
// plain socket forging the datagrams: an interface report (kind 19) from a
// stranger marks nothing down while one from another address of the
// watched port does, and the station comes back with its next answered
// round; heart-beat responses (kind 25) from a stranger, answering every
// beat, do not keep a silent peer up. The counters move with each forgery.
#include <gtest/gtest.h>
#include <unistd.h>

#include "../conn/connect_kit.h"
#include "health/station_data.h"
#include "monkit.h"

using namespace monkit;
using connkit::put16;
using connkit::put32;
using connkit::put8;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  for (const char *ip : {"127.1.0.2", "127.1.0.50", "127.1.0.60", "127.1.0.77"})
    o.lo_addrs.push_back({ip, 16, ""});
  return o;
}

// The watched side at the given addresses.
std::function<int(int, int)> watched(std::vector<const char *> ips) {
  return [ips](int out, int in) -> int {
    MasterOpts o;
    o.ips = ips;
    return watched_side(o, out, in);
  };
}

std::vector<uint8_t> report(const connkit::Peer &p, uint32_t dst, uint32_t ip, uint16_t status) {
  const uint32_t h = ntohl(ip);
  std::vector<uint8_t> d(76 + 28 + 24, 0);
  p.put_headers(d, 24);
  put32(d, 104, ZELVO_ESTR, p.swap);
  put16(d, 108, 19, p.swap);
  put32(d, 112, dst, p.swap);
  put32(d, 120, h & 0xffff0000u, p.swap);
  put16(d, 124, static_cast<uint16_t>(h & 0xffffu), p.swap);
  put16(d, 126, status, p.swap);
  return d;
}

// The response to the beat on path 0 of the entry's first part, as its
// peer would write it.
std::vector<uint8_t> response(Master &m, const connkit::Peer &p, zelvome *me) {
  rnsmdata sd{};
  zelvome_to_rnsmdata(m.ctx, m.wmap(), me->part_zelvome[0].nsmid_zelvome1, &sd);
  std::vector<uint8_t> d(76 + 28 + 40, 0);
  p.put_headers(d, 40);
  put32(d, 104, ZELVO_ESTR, p.swap);
  put16(d, 108, 25, p.swap);
  put32(d, 112, m.ctx->admno_zelvoctx, p.swap);
  put16(d, 120, me->useqno_zelvome, p.swap);
  put32(d, 124, me->pid_zelvome.ptno_zelvoid, p.swap);
  put32(d, 128, sd.net_rnsmdata, p.swap);
  put16(d, 132, sd.station_rnsmdata, p.swap);
  put16(d, 134, static_cast<uint16_t>(me->meaidx_zelvome), p.swap);
  put8(d, 136, 0);
  return d;
}

bool active(Master &m, const char *ip) {
  return ZELVO_CHECK_PORT_ACTIVE(m.ctx, m.wmap(), m.id(inet_addr(ip))) != 0;
}
uint16_t status(Master &m, const char *ip) {
  return ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(inet_addr(ip)))->status_zelvomcbe;
}

// Both sides run a round.
void both(Master &m, int out, int in) {
  EXPECT_TRUE(put(out, 'r'));
  step(m);
  EXPECT_EQ(get(in), 'k');
  step(m);
}

TEST(ForeignSender, ForgedReportMarksNothingDown) {
  ZT_NETNS(ns(), [] {
    const zt_pair_result r = zt_run_pair(watched({"127.1.0.50", "127.1.0.60"}), [](int out, int in) {
      Master m;
      EXPECT_TRUE(watch(m, out, in, 0xabc));
      if (!m.made) return 1;
      for (int i = 0; i < 3; ++i) both(m, out, in);
      EXPECT_EQ(status(m, "127.1.0.50"), ZELVO_STATUS_UP);
      EXPECT_EQ(status(m, "127.1.0.60"), ZELVO_STATUS_UP);
      EXPECT_TRUE(active(m, "127.1.0.50"));

      // From a stranger: counted, traced, nothing marked.
      connkit::Peer stranger(false, "127.1.0.77");
      m.ant().aflags_zelvoctx &= ~ZELVO_ANT_MAPCHG;
      stranger.send_to(report(stranger, m.ctx->admno_zelvoctx, inet_addr("127.1.0.50"), 2),
                       m.admin_ip(), m.admin_port());
      m.wait(30);
      EXPECT_TRUE(active(m, "127.1.0.50"));
      EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, 0u);
      EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 0u);
      EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 1u);
      EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: report on ip 127.1.0.50 from 127.1.0.77, not an "
                        "address of that station: ignored (1 so far)"),
                1u);

      // From the watched port's other address: taken.
      connkit::Peer sibling(false, "127.1.0.60");
      sibling.send_to(report(sibling, m.ctx->admno_zelvoctx, inet_addr("127.1.0.50"), 2),
                      m.admin_ip(), m.admin_port());
      m.wait(30);
      EXPECT_FALSE(active(m, "127.1.0.50"));
      EXPECT_TRUE(active(m, "127.1.0.60"));
      EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 1u);
      EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 1u);

      // Its beats answered, the station is active again.
      m.ant().aflags_zelvoctx &= ~ZELVO_ANT_MAPCHG;
      both(m, out, in);
      EXPECT_TRUE(active(m, "127.1.0.50"));
      EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
      EXPECT_EQ(status(m, "127.1.0.50"), ZELVO_STATUS_UP);
      EXPECT_EQ(m.ant().hbrforeign_zelvoctx.count_zelvoantthr, 0u)
          << "every answer came from the address its beat went to";
      EXPECT_TRUE(put(out, 'q'));
      return 0;
    }, 30000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

TEST(ForeignSender, ForgedResponsesDoNotKeepADeadPeerUp) {
  ZT_NETNS(ns(), [] {
    const zt_pair_result r = zt_run_pair(watched({"127.1.0.50"}), [](int out, int in) {
      Master m;
      EXPECT_TRUE(watch(m, out, in, 0xabc));
      if (!m.made) return 1;
      zelvome *me = entries(&m.ant().meq_zelvoctx)[0];
      connkit::Peer prober(false, "127.1.0.77");
      uint64_t forged = 0;
      // A round of this side with a forged answer to each of its beats.
      auto forged_round = [&] {
        g_clock += 5000;
        m.wait(15);
        prober.send_to(response(m, prober, me), m.admin_ip(), m.admin_port());
        ++forged;
        for (int i = 0; i < 3; ++i) m.wait(15);
      };
      // While the peer answers, the forgeries change nothing either.
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(put(out, 'r'));
        forged_round();
        EXPECT_EQ(get(in), 'k');
        step(m);
      }
      EXPECT_EQ(status(m, "127.1.0.50"), ZELVO_STATUS_UP);
      EXPECT_EQ(m.ant().hbrforeign_zelvoctx.count_zelvoantthr, forged);
      // The peer falls silent; the prober keeps answering every beat.
      const uint64_t silent = m.ctx->xfer_zelvoctx.now_zelvoctx;
      bool lost = false;
      uint64_t lost_at = 0;
      for (int i = 0; i < 10 && !lost; ++i) {
        EXPECT_TRUE(put(out, 's'));
        EXPECT_EQ(get(in), 'k');
        forged_round();
        lost = !entries(&m.ant().nopath_zelvoctx).empty();
        if (lost)
          lost_at = m.ctx->xfer_zelvoctx.now_zelvoctx;
        else
          EXPECT_NE(me->part_zelvome[0].hb_pending_zelvome1[0], 0u);
      }
      EXPECT_TRUE(lost);
      EXPECT_GE(lost_at, silent + 15000);
      EXPECT_LE(lost_at, silent + 15000 + 10000);
      EXPECT_EQ(status(m, "127.1.0.50"), ZELVO_STATUS_DOWN);
      // The last forgery may have come after the entry left its index.
      EXPECT_GE(m.ant().hbrforeign_zelvoctx.count_zelvoantthr, forged - 1);
      EXPECT_LE(m.ant().hbrforeign_zelvoctx.count_zelvoantthr, forged);
      EXPECT_EQ(m.lines("ZELVO_DO_HEART_BEAT_RESP: response from 127.1.0.77:"), 3u)
          << "the first three, then the throttle";
      EXPECT_EQ(m.lines("for a beat sent to 127.1.0.50 (source: 0): ignored (1 so far)"), 1u);
      EXPECT_TRUE(put(out, 'q'));
      return 0;
    }, 30000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
