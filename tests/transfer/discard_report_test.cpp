// Tossed datagrams and truncation reports, called directly on a context of
// a private namespace with the virtual clock: the per-type records and
// their throttle (lines at tosses 1, 2, 3, 12, 13, 48, 49, at least one an
// hour, every one at trace level 4 with the error category), invalid packet
// types, the read-away of a peeked datagram, and the report lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/trace.h"
#include "osd/recv.h"
#include "transfer/discard_report.h"

using namespace connkit;

namespace {

// One hour in milliseconds, the unit of the virtual clock: 60 * 60 * 1000.
constexpr uint64_t kHour = 3600000;

struct rig {
  Ctx c;
  zelvomhdr mhdr{};
  zelvofhdr fhdr{};
  // These entries point at the members above, so a rig must not be copied: the copy's vector would
  // still refer to the headers of the first one.
  iovec vec[2] = {{&mhdr, sizeof mhdr}, {&fhdr, sizeof fhdr}};
  szelvoptid from{};

  static CtxOpts opts() {
    CtxOpts o;
    o.vclock = true;
    return o;
  }
  rig() : c(opts()) {
    if (!c.made) std::abort();
    // Level 3 stays below the level that logs every toss, so the throttle is in force unless a
    // test raises it.
    c.trace(3, ZELVO_TRC_ERR);
  }
  szelvot *admin() { return zelvo_aggpt_os(&c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, 0); }
  void toss(uint32_t type, uint32_t rflags = 0) {
    zelvo_toss_msg(c.ctx, admin(), &from, 2, vec, rflags, type);
  }
  // Valid types start at 1 and the records at 0. Type 0 must not be passed, since the unsigned
  // subtraction would wrap to a huge index.
  const zelvotossrec &rec(uint32_t type) const {
    return c.ctx->xfer_zelvoctx.toss_zelvoctx[type - 1];
  }
  // The toss lines of a type, by the count they report.
  std::vector<uint64_t> logged(uint32_t type, uint64_t upto) const {
    std::vector<uint64_t> out;
    for (uint64_t n = 1; n <= upto; n++) {
      // The bracket before the number keeps counts apart: without it, a search for 2 would also
      // match the line for 12.
      const std::string want = "tossing bad msg type " + std::to_string(type) + " (" +
                               std::to_string(n) + " bad headers seen so far)";
      if (c.lines(want.c_str()) != 0) out.push_back(n);
    }
    return out;
  }
};

TEST(Toss, ThrottleGrantsLinesAtPowerOfFourMultiplesOfTwelve) {
  ZT_NETNS({}, [&] {
    rig g;
    // The loop does not advance the clock, so the hourly rule adds no line and the counts alone
    // decide.
    for (int i = 0; i < 50; i++) g.toss(ZELVO_TOSS_DATA);
    EXPECT_EQ(g.logged(ZELVO_TOSS_DATA, 50), (std::vector<uint64_t>{1, 2, 3, 12, 13, 48, 49}));
    const zelvotossrec &r = g.rec(ZELVO_TOSS_DATA);
    EXPECT_EQ(r.count_zelvotossrec, 50u);
    // Four times 48, the last threshold reached, so counting alone grants no further line before
    // toss 192.
    EXPECT_EQ(r.next_zelvotossrec, 192u);
    EXPECT_EQ(r.shift_zelvotossrec, 2u);
    EXPECT_EQ(r.burst_zelvotossrec, 2u);
    EXPECT_EQ(r.interval_zelvotossrec, kHour);
    // Types throttle apart: a first bad post is logged and reports 1.
    g.toss(ZELVO_TOSS_POST);
    EXPECT_EQ(g.logged(ZELVO_TOSS_POST, 5), (std::vector<uint64_t>{1}));
    EXPECT_EQ(g.rec(ZELVO_TOSS_ADMIN).count_zelvotossrec, 0u);
  });
}

TEST(Toss, AtLeastOneLineAnHour) {
  ZT_NETNS({}, [&] {
    rig g;
    g_vclock = 5000000;
    for (int i = 0; i < 3; i++) g.toss(ZELVO_TOSS_ADMIN);   // the budget is spent
    const uint64_t latest = g_vclock;
    // The record's times come from the context's clock, which need not equal g_vclock. The test
    // therefore moves g_vclock from latest and compares the record with at, using the same
    // distances.
    const uint64_t at = g.rec(ZELVO_TOSS_ADMIN).last_zelvotossrec;   // the context's clock
    EXPECT_EQ(g.rec(ZELVO_TOSS_ADMIN).deadline_zelvotossrec, at + kHour);
    g_vclock = latest + 59 * 60000;
    g.toss(ZELVO_TOSS_ADMIN);
    EXPECT_EQ(g.logged(ZELVO_TOSS_ADMIN, 10), (std::vector<uint64_t>{1, 2, 3}));
    // The silent fourth toss is still counted and moves the last time, but not the deadline.
    EXPECT_EQ(g.rec(ZELVO_TOSS_ADMIN).last_zelvotossrec, at + 59 * 60000);
    g_vclock = latest + kHour;
    g.toss(ZELVO_TOSS_ADMIN);
    // The line reports 5, since the unlogged toss counted too. The new deadline runs from this
    // line, not from the toss at 59 minutes.
    EXPECT_EQ(g.logged(ZELVO_TOSS_ADMIN, 10), (std::vector<uint64_t>{1, 2, 3, 5}));
    EXPECT_EQ(g.rec(ZELVO_TOSS_ADMIN).deadline_zelvotossrec, at + 2 * kHour);
  });
}

TEST(Toss, TraceLevelFourLogsEveryToss) {
  ZT_NETNS({}, [&] {
    rig g;
    g.c.trace(4, ZELVO_TRC_ERR);
    for (int i = 1; i <= 20; i++) {
      // With a second between tosses, a deadline left at its first value would already fail the
      // check at i = 2.
      g_vclock += 1000;
      g.toss(ZELVO_TOSS_DATA);
      const zelvotossrec &r = g.rec(ZELVO_TOSS_DATA);
      EXPECT_EQ(r.deadline_zelvotossrec, r.last_zelvotossrec + kHour) << i;
    }
    EXPECT_EQ(g.logged(ZELVO_TOSS_DATA, 20).size(), 20u);
    // Level 4 without the error category throttles as usual.
    g.c.trace(4, 0x40000);
    g.toss(ZELVO_TOSS_DATA);
    // Toss 21 lies between the granted counts 13 and 48 and well within the hour, so the number of
    // lines stays at 20.
    EXPECT_EQ(g.logged(ZELVO_TOSS_DATA, 21).size(), 20u);
  });
}

TEST(Toss, InvalidTypesChangeNoRecordAndStillReadAwayAPeekedDatagram) {
  ZT_NETNS({}, [&] {
    rig g;
    zt_udp_sock s;
    // The values just outside the valid range of 1 to 3, on either side.
    for (const uint32_t type : {0u, 4u}) {
      SCOPED_TRACE(type);
      const uint8_t junk[40] = {1, 2, 3};
      s.send(junk, sizeof junk, g.c.admin_ip(), g.c.admin_port());
      pollfd p{g.admin()->sock_szelvot.fd_sszelvosock, POLLIN, 0};
      // Waits until the datagram is really there; otherwise the toss could run before there is
      // anything to read away.
      ASSERT_EQ(poll(&p, 1, 2000), 1);
      g.toss(type, SZELVO_RCV_PEEK);
      const std::string want = "zelvo_toss_msg passed invalid packet type " + std::to_string(type);
      EXPECT_EQ(g.c.lines(want.c_str()), 1u);
      p.revents = 0;
      // A zero timeout suffices, because a datagram left on the socket would be reported at once.
      EXPECT_EQ(poll(&p, 1, 0), 0) << "the datagram was read away";
    }
    for (uint32_t t = 1; t <= 3; t++) EXPECT_EQ(g.rec(t).count_zelvotossrec, 0u);
    EXPECT_EQ(g.c.lines("tossing bad msg"), 0u);
  });
}

TEST(Toss, TruncationReports) {
  ZT_NETNS({}, [&] {
    rig g;
    uint8_t d[3][8] = {};
    // The two headers come first, then three data vectors of 8 bytes, which make up the 24 bytes
    // of user data reported below.
    const iovec five[5] = {g.vec[0], g.vec[1], {d[0], 8}, {d[1], 8}, {d[2], 8}};
    zelvo_report_fragment_truncation(g.c.ctx, g.vec, 2, 100, 200);
    EXPECT_EQ(g.c.lines("ZELVOTRUNCATE: MESSAGE TRUNCATED user data 100 bytes payload 200 bytes"),
              1u);
    EXPECT_EQ(g.c.lines("ZELVOTRUNCATE: truncated message buffer data"), 1u);
    EXPECT_EQ(g.c.lines("zelvomsg meta data msg header"), 1u);
    EXPECT_EQ(g.c.lines("zelvomsg meta data frag header"), 1u);
    // lines() counts all output so far, so this zero is what lets the three lines below be
    // credited to the second report. Data vectors are numbered by their index in the whole array,
    // hence 2 to 4.
    EXPECT_EQ(g.c.lines("user data vector"), 0u);
    zelvo_report_fragment_truncation(g.c.ctx, five, 5, 24, 30);
    EXPECT_EQ(g.c.lines("user data vector"), 3u);
    for (const char *n : {"user data vector 2 ", "user data vector 3 ", "user data vector 4 "})
      EXPECT_EQ(g.c.lines(n), 1u) << n;

    // The port-without-buffers report: level 4 in a category not traced
    // prints nothing, level 0 always prints.
    zelvo_report_truncation(g.c.ctx, 0, 77, g.admin(), &g.from, 2, g.vec, 0, 0x100000, 4);
    EXPECT_EQ(g.c.lines("ZELVOTRUNCATE: Dumping Message"), 0u);
    // Differs from the call before only in its level, so the level alone brings the report out.
    zelvo_report_truncation(g.c.ctx, 0, 77, g.admin(), &g.from, 2, g.vec, 0, 0x100000, 0);
    EXPECT_EQ(g.c.lines("ZELVOTRUNCATE: Dumping Message"), 1u);
    EXPECT_EQ(g.c.lines("MESSAGE TRUNCATED user data 0 bytes payload 77 bytes"), 1u);
  });
}

}  // namespace
