// Landing of RPC replies through memory-update handles, with a plain
// socket playing the copier: it connects to the caller's region port and
// sends the reply's fragments as a copier's window does. A fragment sent
// again after its acknowledgement was lost is acknowledged again, whether
// the caller still holds it in its window or the reply completed and its
// buffer moved on (the stale-descriptor counts, the handle queued once per
// pass, the out-of-range case); a reply through a second handle, a burst
// past the window and a reply longer than the caller's buffer are refused
// without ending the process, and the RPC ends as each case says.
#include <gtest/gtest.h>

#include "mupdhkit.h"
#include "core/trace.h"

using namespace mupdhkit;

namespace {

constexpr uint16_t kFirst = 32763;   // the connector's first sequence number
constexpr uint16_t kNext = kFirst + 1;   // what acknowledges the first fragment
constexpr uint32_t kCats = ZELVO_TRC_MUPD | ZELVO_TRC_ERR;

// The admin messages of kind the copier's socket got now; for
// acknowledgements, the numbers they carry (the next one expected).
std::vector<uint16_t> got_kind(zt_udp_sock &s, uint16_t kind, int ms = 200) {
  std::vector<uint16_t> out;
  for (int i = 0; i < 32; i++) {
    auto d = s.recv(i == 0 ? ms : 20);
    if (d.empty()) break;
    if (at<uint16_t>(d, kAdmOff + 4) == kind) out.push_back(at<uint16_t>(d, kAdmOff + 16 + 34));
  }
  return out;
}

bool handed(Link &l, Rqh &r) {
  for (zelvorqh *q : l.handed)
    if (q == r.get()) return true;
  return false;
}

// The reply landed whole: SUCC, its length, its bytes, once.
void expect_reply(RegionSide &s, uint32_t len) {
  ASSERT_TRUE(handed(s.l, s.r));
  EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
  EXPECT_EQ(s.r->rqs_zelvorqh.len_zelvorqs, len);
  bool same = true;
  for (uint32_t i = 0; i < len && same; i++) same = *s.w.at(512 + i) == reply_pat(i);
  EXPECT_TRUE(same);
  EXPECT_EQ(*s.w.at(512 + len), 0);
  size_t n = 0;
  for (zelvorqh *q : s.l.handed) n += q == s.r.get() ? 1 : 0;
  EXPECT_EQ(n, 1u);
}

// The reply completed and its buffer moved on; the copier, missing the
// acknowledgement, sends the fragment again: counted as a retransmission
// behind the window, the handle queued once per receive pass, and the
// acknowledgement goes out in that pass although nothing landed. A stale
// fragment at or beyond the window's next number is out of range: counted,
// traced at level 1, not acknowledged.
TEST(UpdateLandRpc, AStaleRetransmissionIsCountedAndAcknowledgedAgain) {
  ZT_NETNS({}, [&] {
    Accepted s;
    ASSERT_NE(s.aconno, 0u);
    zelvomupdh *m = first_handle(s.l.k.ctx);
    ASSERT_NE(m, nullptr);
    s.send(reply_frag(s, s.o, s.aconno, kFirst, 0, 100, false));
    expect_reply(s, 100);
    EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACK), std::vector<uint16_t>{kNext});
    s.l.k.trace(3, kCats);
    const zelvostalebd &rs = s.w->stale_zelvorgn;
    const zelvostalebd &hs = m->stale_zelvomupdh;
    const auto again = reply_frag(s, s.o, s.aconno, kFirst, 0, 100, true);

    s.l.k.advance(7);
    s.send(again);
    EXPECT_EQ(s.l.k.lines("discarding MUPD [retransmit bd mismatch]"), 1u);
    EXPECT_EQ(s.l.k.lines("rdma rcv stale bd"), 2u);   // the line and its twin
    EXPECT_EQ(s.l.k.lines("- do_ack queued - "), 2u);
    EXPECT_EQ(rs.rtx_zelvostalebd, 1u);
    EXPECT_EQ(hs.rtx_zelvostalebd, 1u);
    EXPECT_EQ(rs.qack_zelvostalebd, 1u);
    EXPECT_EQ(hs.qack_zelvostalebd, 1u);
    EXPECT_EQ(rs.oor_zelvostalebd, 0u);
    EXPECT_EQ(rs.ts_zelvostalebd, s.l.k.ctx->xfer_zelvoctx.now_zelvoctx);
    EXPECT_EQ(hs.ts_zelvostalebd, rs.ts_zelvostalebd);
    EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACK), std::vector<uint16_t>{kNext});
    EXPECT_FALSE(m->flags_zelvomupdh & ZELVOMUPDH_ONACKQ);

    // Two in one pass: both counted, the handle queued once, one
    // acknowledgement.
    s.conn.send(again.data(), again.size(), s.wbid.aggpid_zelvobid.ip_zelvoaggpid[0],
                s.wbid.aggpid_zelvobid.port_zelvoaggpid[0]);
    s.send(again);
    EXPECT_EQ(rs.rtx_zelvostalebd, 3u);
    EXPECT_EQ(hs.rtx_zelvostalebd, 3u);
    EXPECT_EQ(rs.qack_zelvostalebd, 2u);
    EXPECT_EQ(hs.qack_zelvostalebd, 2u);
    EXPECT_EQ(s.l.k.lines("- do_ack queued - "), 4u);
    EXPECT_EQ(s.l.k.lines("- do_ack - "), 2u);
    EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACK), std::vector<uint16_t>{kNext});

    // Out of range: the window's next number, sent again for a buffer that
    // moved on. Its line is at level 1, in the error category too.
    s.l.k.trace(1, ZELVO_TRC_ERR);
    s.send(reply_frag(s, s.o, s.aconno, static_cast<uint16_t>(kFirst + 1), 0, 100, true));
    EXPECT_EQ(rs.oor_zelvostalebd, 1u);
    EXPECT_EQ(hs.oor_zelvostalebd, 1u);
    EXPECT_EQ(rs.rtx_zelvostalebd, 3u);
    EXPECT_EQ(s.l.k.lines("- OUT-OF_RANGE - "), 2u);
    EXPECT_TRUE(got_kind(s.conn, ZELVOMADM_ACK, 100).empty());
    // A first transmission for the moved buffer is a plain mismatch.
    s.l.k.trace(3, kCats);
    s.send(reply_frag(s, s.o, s.aconno, static_cast<uint16_t>(kFirst + 1), 0, 100, false));
    EXPECT_EQ(s.l.k.lines("discarding MUPD [bd seqno mismatch]"), 1u);
    EXPECT_EQ(rs.oor_zelvostalebd + rs.rtx_zelvostalebd, 4u);
  });
}

// A fragment of a reply in progress sent again (its acknowledgement lost):
// the window holds it; it is acknowledged again, not refused, and the
// reply still completes byte-exact.
TEST(UpdateLandRpc, AHeldFragmentSentAgainIsAcknowledgedNotRefused) {
  ZT_NETNS({}, [&] {
    Accepted s(12000);
    ASSERT_NE(s.aconno, 0u);
    s.l.k.trace(3, kCats);
    s.send(reply_frag(s, s.o, s.aconno, kFirst, 0, 12000, false));
    EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACK), std::vector<uint16_t>{kNext});
    for (int i = 0; i < 2; i++) {
      s.send(reply_frag(s, s.o, s.aconno, kFirst, 0, 12000, true));
      EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACK), std::vector<uint16_t>{kNext});
    }
    EXPECT_EQ(s.l.k.lines("discarding MUPD"), 0u);
    EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    s.send(reply_frag(s, s.o, s.aconno, kFirst, 1, 12000, false));
    expect_reply(s, 12000);
    EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACK),
              std::vector<uint16_t>{static_cast<uint16_t>(kNext + 1)});
  });
}

// Fragment 0 of a reply through each of two handles (a copier that
// retries on a new connection): the second is refused, the RPC stays
// armed, and the first handle's fragment 1 completes it. Either handle
// may come first.
TEST(UpdateLandRpc, AReplyThroughASecondHandleIsRefused) {
  for (const bool second_first : {false, true}) {
    SCOPED_TRACE(second_first);
    ZT_NETNS({}, [&] {
      RegionSide s(0, false, 12000);
      ASSERT_TRUE(s.ok);
      ConOpts a, b;
      b.sconno = 0x4200;
      b.stamp = 556;
      const uint32_t aa = s.accepted(a);
      const uint32_t ab = s.accepted(b);
      ASSERT_NE(aa, 0u);
      ASSERT_NE(ab, 0u);
      ASSERT_EQ(handles(s.l.k.ctx), 2u);
      s.l.k.trace(3, kCats);
      const ConOpts &one = second_first ? b : a;
      const ConOpts &two = second_first ? a : b;
      const uint32_t acone = second_first ? ab : aa;
      const uint32_t actwo = second_first ? aa : ab;
      s.send(reply_frag(s, one, acone, kFirst, 0, 12000, false));
      s.send(reply_frag(s, two, actwo, kFirst, 0, 12000, false));
      EXPECT_EQ(s.l.k.lines("discarding MUPD [rqh on another mupdh]"), 1u);
      EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
      EXPECT_EQ(s.r->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
      s.send(reply_frag(s, two, actwo, kFirst, 1, 12000, false));
      EXPECT_EQ(s.l.k.lines("discarding MUPD [rqh on another mupdh]"), 2u);
      s.send(reply_frag(s, one, acone, kFirst, 1, 12000, false));
      expect_reply(s, 12000);
      EXPECT_EQ(handles(s.l.k.ctx), 2u);
    });
  }
}

// A copier that ignores its credits: more fragments in order in one pass
// than the window has slots. The one past the last slot is refused; the
// completions free the slots, and the reply lands whole once the copier
// sends the rest again.
TEST(UpdateLandRpc, FragmentsPastTheWindowInOnePassAreRefused) {
  ZT_NETNS({}, [&] {
    RegionSide s(0, false, 12000);
    ASSERT_TRUE(s.ok);
    ConOpts o;
    o.fragsz = 1024;   // creno 3: eight slots
    const uint32_t ac = s.accepted(o);
    ASSERT_NE(ac, 0u);
    zelvomupdh *m = first_handle(s.l.k.ctx);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->win_zelvomupdh.tot_cdts_zelvoswin, 8u);
    s.l.k.trace(3, kCats);
    const uint32_t len = 10 * 1024;
    for (uint32_t f = 0; f < 9; f++) {
      const auto d = reply_frag(s, o, ac, kFirst, f, len, false, 1024);
      s.conn.send(d.data(), d.size(), s.wbid.aggpid_zelvobid.ip_zelvoaggpid[0],
                  s.wbid.aggpid_zelvobid.port_zelvoaggpid[0]);
    }
    s.l.pump(3);
    EXPECT_EQ(s.l.k.lines("discarding MUPD [window full]"), 1u);
    EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    EXPECT_EQ(m->win_zelvomupdh.seqnxt_zelvoswin, static_cast<uint16_t>(kFirst + 8));
    EXPECT_EQ(m->win_zelvomupdh.credits_zelvoswin, 8u);
    for (uint32_t f = 8; f < 10; f++) s.send(reply_frag(s, o, ac, kFirst, f, len, f == 8, 1024));
    expect_reply(s, len);
  });
}

// A reply one byte longer than the caller's buffer: the RPC ends at once,
// failed as truncated, nothing acknowledged; the handle is closed and the
// copier told so with the accept-number-invalid message.
TEST(UpdateLandRpc, AReplyLongerThanTheBufferFailsTheRpcAtOnce) {
  ZT_NETNS({}, [&] {
    Accepted s(4096);
    ASSERT_NE(s.aconno, 0u);
    s.l.k.trace(2, ZELVO_TRC_ERR);
    s.send(reply_frag(s, s.o, s.aconno, kFirst, 0, 4097, false));
    ASSERT_TRUE(handed(s.l, s.r));
    EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
    EXPECT_EQ(s.r->rqs_zelvorqh.subcode_zelvorqs, ZELVO_SUB_TRUNC);
    EXPECT_EQ(s.r->rqs_zelvorqh.len_zelvorqs, 0u);
    EXPECT_EQ(*s.w.at(512), 0);   // nothing landed
    EXPECT_EQ(s.l.k.lines("bad update - closing mupdh"), 1u);
    EXPECT_EQ(handles(s.l.k.ctx), 0u);
    EXPECT_EQ(got_kind(s.conn, ZELVOMADM_ACNI).size(), 1u);
    // Sent again: the buffer has moved on, nothing is answered.
    s.send(reply_frag(s, s.o, s.aconno, kFirst, 0, 4097, true));
    EXPECT_TRUE(got_kind(s.conn, ZELVOMADM_ACNI, 100).empty());
    size_t n = 0;
    for (zelvorqh *q : s.l.handed) n += q == s.r.get() ? 1 : 0;
    EXPECT_EQ(n, 1u);
  });
}

}  // namespace
