// Interface reports of peers (admin kind 19) from a plain socket: the
// station's bit by status, the count of stations reported down, unknown
// stations, contexts without a working map, the throttle of a burst, and
// reports from an address that is not one of the station's, which change
// nothing.
#include <gtest/gtest.h>

#include "../conn/connect_kit.h"
#include "core/log_throttle.h"
#include "monkit.h"

using namespace monkit;
using connkit::put16;
using connkit::put32;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  for (const char *ip : {"127.1.0.2", "127.1.0.51", "127.1.0.9", "127.1.0.61"}) o.lo_addrs.push_back({ip, 16, ""});
  return o;
}

std::vector<uint8_t> report(const connkit::Peer &p, uint32_t dst, uint32_t net, uint16_t station,
                            uint16_t status) {
  std::vector<uint8_t> d(76 + 28 + 24, 0);
  p.put_headers(d, 24);
  put32(d, 104, ZELVO_ESTR, p.swap);
  put16(d, 108, 19, p.swap);
  put32(d, 112, dst, p.swap);
  put32(d, 120, net, p.swap);
  put16(d, 124, station, p.swap);
  put16(d, 126, status, p.swap);
  return d;
}

TEST(Ifstatcng, StatusTableAndTheDownCount) {
  ZT_NETNS(ns(), [] {
    for (const bool sw : {false, true}) {
      SCOPED_TRACE(sw);
      Master m({.flags = 0x400});
      ASSERT_TRUE(m.made);
      connkit::Peer p(sw, "127.1.0.9");
      const uint32_t id = m.id(inet_addr("127.1.0.9"));
      struct c {
        uint16_t status;
        bool active;
        const char *word;
      };
      for (const c &k : {c{2, false, "DOWN"}, c{1, true, "UP"}, c{0, false, "DOWN"},
                         c{1, true, "UP"}, c{7, false, "DOWN"}}) {
        SCOPED_TRACE(k.status);
        m.ant().aflags_zelvoctx &= ~ZELVO_ANT_MAPCHG;
        g_clock += ZELVO_THR_INTERVAL;  // each report's line is due
        const std::string line =
            std::string("ZELVODOIFSTATCNG: marking ip 127.1.0.9 ") + k.word + ", from 127.1.0.9";
        const size_t before = m.lines(line.c_str());
        p.send_to(report(p, m.ctx->admno_zelvoctx, 0x7f010000, 9, k.status), m.admin_ip(),
                  m.admin_port());
        m.wait(30);
        EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(m.ctx, m.wmap(), id) != 0, k.active);
        EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
        EXPECT_EQ(m.lines(line.c_str()), before + 1);
      }
      EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 3u);
      // A station the map does not hold changes nothing.
      g_clock += ZELVO_THR_INTERVAL;
      p.send_to(report(p, m.ctx->admno_zelvoctx, 0x0a000000, 9, 2), m.admin_ip(), m.admin_port());
      m.wait(30);
      EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: no network found corresdong to 10.0.0.9 from 127.1.0.9\n,"),
                1u);
      EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 3u);
    }
  });
}

// A client and a context with the monitor off have no working map: the
// report is dropped before any lookup.
TEST(Ifstatcng, DroppedWithoutAWorkingMap) {
  ZT_NETNS(ns(), [] {
    Master master;
    ASSERT_TRUE(master.made);
    for (const uint32_t role : {0x4u, 0x0u}) {
      SCOPED_TRACE(role);
      Master m({.role = role, .netmap_from = master.netmap()});
      ASSERT_TRUE(m.made);
      connkit::Peer p(false, "127.1.0.51");
      p.send_to(report(p, m.ctx->admno_zelvoctx, 0x7f010000, 9, 2), m.admin_ip(), m.admin_port());
      m.wait(30);
      EXPECT_EQ(m.lines("ZELVODOIFSTATCNG"), 0u);
      EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 0u);
    }
  });
}

// 300 reports in a burst: the first lines, then none within the interval;
// the next report after it prints the count of those not traced. Every
// report still counts.
TEST(Ifstatcng, BurstIsThrottled) {
  ZT_NETNS(ns(), [] {
    Master m;
    ASSERT_TRUE(m.made);
    connkit::Peer p(false, "127.1.0.9");
    for (int i = 0; i < 300; ++i) {
      p.send_to(report(p, m.ctx->admno_zelvoctx, 0x7f010000, 9, 2), m.admin_ip(), m.admin_port());
      if (i % 50 == 49) m.wait(20);
    }
    for (int i = 0; i < 5; ++i) m.wait(20);
    EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 300u);
    // Reports 1 to 3, 12 and 13, 48 and 49, 192 and 193 get their lines.
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: marking ip"), 2u * 9) << "twins";
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: 8 reports not traced"), 1u);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: 34 reports not traced"), 1u);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: 142 reports not traced"), 1u);
    g_clock += ZELVO_THR_INTERVAL;
    p.send_to(report(p, m.ctx->admno_zelvoctx, 0x7f010000, 9, 1), m.admin_ip(), m.admin_port());
    m.wait(30);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: 107 reports not traced"), 1u) << "one line per interval";
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: marking ip 127.1.0.9 UP"), 1u);
    EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 300u);
  });
}

// A report counts only from the address it names or from another address
// of a watched port that holds that address; from anywhere else it is
// counted and traced through its own throttle, and the map, its changed
// mark and the down count stay as they are.
TEST(Ifstatcng, OnlyFromAnAddressOfTheStation) {
  ZT_NETNS(ns(), [] {
    Master m;
    ASSERT_TRUE(m.made);
    connkit::Peer stranger(false, "127.1.0.51"), sibling(false, "127.1.0.61"),
        self(false, "127.1.0.9");
    const uint32_t id = m.id(inet_addr("127.1.0.9"));
    auto send = [&](const connkit::Peer &p, uint16_t status) {
      m.ant().aflags_zelvoctx &= ~ZELVO_ANT_MAPCHG;
      g_clock += ZELVO_THR_INTERVAL;
      p.send_to(report(p, m.ctx->admno_zelvoctx, 0x7f010000, 9, status), m.admin_ip(),
                m.admin_port());
      m.wait(30);
    };
    auto active = [&] { return ZELVO_CHECK_PORT_ACTIVE(m.ctx, m.wmap(), id) != 0; };
    ASSERT_TRUE(active());
    send(stranger, 2);
    EXPECT_TRUE(active());
    EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, 0u);
    EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 0u);
    EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 1u);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: report on ip 127.1.0.9 from 127.1.0.51, not an address "
                      "of that station: ignored (1 so far)"),
              1u);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: marking ip"), 0u);
    // Another address of no watched port is foreign too.
    send(sibling, 2);
    EXPECT_TRUE(active());
    EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 2u);
    // Once a watched port holds both addresses, the sibling speaks for it;
    // the stranger still does not.
    const zelvoid pid = peer_id({{inet_addr("127.1.0.9"), sibling.port, 16},
                                 {inet_addr("127.1.0.61"), sibling.port, 16}});
    ASSERT_EQ(m.add(pid, 5), 1);
    send(sibling, 2);
    EXPECT_FALSE(active());
    EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 1u);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: marking ip 127.1.0.9 DOWN, from 127.1.0.61"), 1u);
    send(stranger, 1);
    EXPECT_FALSE(active());
    EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, 0u);
    EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 3u);
    // The station's own address always does.
    send(self, 1);
    EXPECT_TRUE(active());
    EXPECT_EQ(m.ant().ifrpt_zelvoctx.count_zelvoantthr, 2u);
    EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 3u);
  });
}

// Foreign reports in a burst: their lines follow the throttle over their
// own count, and each still counts.
TEST(Ifstatcng, ForeignBurstIsThrottled) {
  ZT_NETNS(ns(), [] {
    Master m;
    ASSERT_TRUE(m.made);
    connkit::Peer p(false, "127.1.0.51");
    for (int i = 0; i < 20; ++i)
      p.send_to(report(p, m.ctx->admno_zelvoctx, 0x7f010000, 9, 2), m.admin_ip(), m.admin_port());
    for (int i = 0; i < 5; ++i) m.wait(20);
    EXPECT_EQ(m.ant().ifrptforeign_zelvoctx.count_zelvoantthr, 20u);
    EXPECT_EQ(m.ant().ifrptdown_zelvoctx, 0u);
    EXPECT_TRUE(ZELVO_CHECK_PORT_ACTIVE(m.ctx, m.wmap(), m.id(inet_addr("127.1.0.9"))) != 0);
    // Reports 1 to 3, 12 and 13 get their lines (twins).
    EXPECT_EQ(m.lines("not an address of that station: ignored"), 2u * 5);
    EXPECT_EQ(m.lines("ZELVODOIFSTATCNG: 8 foreign reports not traced"), 1u);
  });
}

}  // namespace
