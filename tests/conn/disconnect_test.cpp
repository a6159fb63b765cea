// Disconnect: an open connection connected through the exported calls to a
// scripted peer is cancelled silently and the peer reads one close message
// per disconnect; refusals leave everything as it was; completed requests
// of the connection never reach a later wait.
#include <byteswap.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cnclkit.h"
#include "conn/disconnect.h"
#include "core/stats_ctx.h"
#include "transfer/complete.h"

namespace {

using namespace cnclkit;

// The last field parse_close reads is the 16-bit word at offset 26, which ends exactly at byte 28
// of the admin message.
constexpr size_t kCloseLen = kAdm + 28;

// Fields exactly as they lie in the datagram, with no byte swapping, so a test with a peer of the
// other order compares them with swapped constants.
struct CloseMsg {
  uint32_t estr, admno, aconno, sconno;
  uint16_t kind, seq, w10;
};
// The initializer follows the order of the struct's members, not of the offsets: kind sits at
// offset 4, before admno, but is read fifth. Callers check the datagram's size against kCloseLen
// first.
CloseMsg parse_close(const std::vector<uint8_t> &d) {
  return {field<uint32_t>(d, kAdm), field<uint32_t>(d, kAdm + 8), field<uint32_t>(d, kAdm + 16),
          field<uint32_t>(d, kAdm + 20), field<uint16_t>(d, kAdm + 4),
          field<uint16_t>(d, kAdm + 24), field<uint16_t>(d, kAdm + 26)};
}

TEST(Dis, RefusedUnlessOpenOrClosed) {
  ZT_NETNS({}, [] {
    struct Case {
      uint8_t state;
      const char *loc;
    };
    // Only a connect still in flight is refused at dis7; the start state and the raw values 0 and
    // 40 share dis8.
    const Case cases[] = {
        {ZELVOCON_CONN_SENT, "dis7"}, {ZELVOCON_START, "dis8"}, {0, "dis8"}, {40, "dis8"}};
    for (const Case &t : cases) {
      SCOPED_TRACE(static_cast<int>(t.state));
      // Locals are destroyed in reverse order, so the context goes away while the handle and
      // request it links to still exist.
      Cnh c;
      Rqh r;
      Ctx k;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      Peer peer;
      pending_by_hand(k, c, r, peer.portid(k.ctx, 4242, 0x77, false));
      // The state is overwritten only after the connect request was linked, so a refusal that
      // wrongly unlinked or finished the request would show below.
      c.win().state_zelvoswin = t.state;
      // A successful disconnect raises both the clock and the count of sent close messages by one,
      // so unchanged values show that the refusal came before either step.
      const uint64_t clk = k.ctx->clk_zelvoctx;
      const uint32_t sent = k.ctx->mstat_zelvoctx->snt_cnc_msg_zelvomstat;
      zelvooserr err{};
      EXPECT_EQ(zelvodis(&err, k.ctx, c.h, nullptr, 0), 2);
      EXPECT_EQ(err.code_zelvooserr, 2u) << "internal error";
      EXPECT_STREQ(err.loc_zelvooserr, t.loc);
      EXPECT_EQ(c.state(), t.state);
      EXPECT_EQ(k.ctx->clk_zelvoctx, clk);
      EXPECT_EQ(k.ctx->mstat_zelvoctx->snt_cnc_msg_zelvomstat, sent);
      EXPECT_TRUE(on_list(&k.ctx->conn_zelvoctx.conq_zelvoctx, &r->links_zelvorqh));
      EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
      EXPECT_TRUE(peer.drain().empty()) << "nothing reaches the peer";
    }
  });
}

TEST(Dis, OpenConnectionCancelsSilentlyAndTellsThePeer) {
  ZT_NETNS({}, [] {
    Cnh c;
    Rqh con, again;
    std::array<Rqh, 4> rq;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    const zelvoid pid = peer.portid(k.ctx, 4242, 0x77, false);
    // 0xa1 is the accept number the scripted peer hands back; it returns as aconno in the close
    // message.
    const std::vector<uint8_t> cm = connect_e2e(k, c, con, peer, pid, 0, 0xa1);
    ASSERT_FALSE(cm.empty()) << "connect through the scripted peer";
    ASSERT_EQ(c.state(), ZELVOCON_OPEN);
    EXPECT_EQ(con.status(), uint32_t{ZELVO_SUCC});
    const uint32_t sconno = c.win().sconno_zelvoswin;

    // Three queued sends, two fragments of the first in flight, and one
    // completed send not yet handed out.
    for (Rqh &r : rq) send_by_hand(k, c, r);
    for (int i = 0; i < 3; ++i) queue_send(c, rq[i]);
    // Two slots point at the same request, so the disconnect has to free both slots while the
    // request ends up canceled like the ones that were only queued.
    fill_slot(c, 0, rq[0]);
    fill_slot(c, 1, rq[0]);
    // rq[3] is finished but never queued: it stands for the completion that a later wait must not
    // hand out.
    zelvorqhcomplete(k.ctx, rq[3].get(), ZELVO_SUCC, 0, 0);
    const uint64_t clk = k.ctx->clk_zelvoctx;
    const uint32_t sent = k.ctx->mstat_zelvoctx->snt_cnc_msg_zelvomstat;
    const uint32_t open = k.ctx->conn_zelvoctx.opencnh_zelvoctx;

    zelvooserr err{};
    EXPECT_EQ(zelvodis(&err, k.ctx, c.h, nullptr, 0), 1);
    EXPECT_EQ(err.code_zelvooserr, 0u);
    EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
    // The clock moves by one for the whole disconnect, not once per canceled send.
    EXPECT_EQ(k.ctx->clk_zelvoctx, clk + 1);
    EXPECT_EQ(k.ctx->conn_zelvoctx.opencnh_zelvoctx, open - 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rq[i].status(), uint32_t{ZELVO_CANCELED}) << i;
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(c.win().status_zelvoswin[i], ZELVO_SWIN_SLOT_FREE);
    EXPECT_TRUE(complq(k.ctx).empty()) << "no request of the connection is left to hand out";
    zelvorqh *got = nullptr;
    EXPECT_EQ(zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0), ZELVO_NOTFOUND);
    EXPECT_EQ(got, nullptr);
    EXPECT_STREQ(c.cs.state_zelvocstat, "CLOSED");
    // The count matches the one finished request taken off the completion list, rq[3]; the three
    // canceled sends do not add to it.
    EXPECT_EQ(c.cs.num_cncl_zelvocstat, 1u);
    EXPECT_EQ(c.cs.xmit_q_zelvocstat, 0u);
    EXPECT_EQ(c.cs.on_wire_zelvocstat, 0u);
    EXPECT_EQ(k.ctx->mstat_zelvoctx->snt_cnc_msg_zelvomstat, sent + 1);

    std::vector<uint8_t> d = peer.recv(1000);
    ASSERT_EQ(d.size(), kCloseLen);
    const CloseMsg m = parse_close(d);
    EXPECT_EQ(m.estr, ZELVO_ESTR);
    EXPECT_EQ(m.kind, ZELVOMADM_CNC);
    EXPECT_EQ(m.admno, pid.admno_zelvoid);
    EXPECT_EQ(m.aconno, 0xa1u);
    EXPECT_EQ(m.sconno, sconno);
    // The message carries the number before the next one to send: with 0x7ffb next, it reads
    // 0x7ffa. Filling the slots by hand did not advance it.
    EXPECT_EQ(m.seq, 0x7ffa) << "nothing was sent: the last number before the first";
    EXPECT_EQ(m.w10, 0);
    EXPECT_EQ(field<uint32_t>(d, 0), ZELVO_ESTR);
    EXPECT_EQ(field<uint8_t>(d, 76), ZELVO_FTYPE_ADMIN);
    EXPECT_TRUE(peer.drain().empty()) << "one close message per disconnect";

    // A second disconnect finds the handle closed, says so and tells the
    // peer again.
    k.trace(2, ZELVO_TRC_CON | ZELVO_TRC_SND);
    EXPECT_EQ(zelvodis(&err, k.ctx, c.h, nullptr, 0), 1);
    EXPECT_EQ(k.lines("already closed"), 1u);
    d = peer.recv(1000);
    ASSERT_EQ(d.size(), kCloseLen);
    EXPECT_EQ(parse_close(d).sconno, sconno);
    // The open count dropped at the first disconnect and must not drop again for a handle that is
    // already closed.
    EXPECT_EQ(k.ctx->conn_zelvoctx.opencnh_zelvoctx, open - 1);

    // The handle and its connect request are free for a new connect.
    EXPECT_EQ(connect(k, c, again, pid), 1);
    EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
    // zelvodis refuses a handle in CONN_SENT, so the new connect is ended through zelvocnhcncl
    // instead.
    zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 1, nullptr, nullptr);
  });
}

TEST(Dis, ClosedHandleWithdrawsItsFinishedConnect) {
  ZT_NETNS({}, [] {
    Cnh c;
    Rqh r, other;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    // A connect whose first send failed: the handle closed, the request
    // failed and waiting on the completion list.
    pending_by_hand(k, c, r, peer.portid(k.ctx, 4242, 0x77, false));
    zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 1, nullptr, nullptr);
    ASSERT_EQ(on_complq(k.ctx, r.get()), 1u);
    // Another connection's completed request stays.
    Cnh c2;
    // A second connection with its own port id shows that the withdrawal picks requests by
    // connection and does not empty the whole list.
    base_by_hand(k, c2, peer.portid(k.ctx, 4243, 0x78, false), 8, false, 0x99);
    send_by_hand(k, c2, other);
    zelvorqhcomplete(k.ctx, other.get(), ZELVO_SUCC, 0, 0);

    EXPECT_EQ(zelvodis(&k.err, k.ctx, c.h, nullptr, 0), 1);
    EXPECT_EQ(on_complq(k.ctx, r.get()), 0u);
    EXPECT_EQ(on_complq(k.ctx, other.get()), 1u);
    EXPECT_EQ(c.cs.num_cncl_zelvocstat, 1u);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL}) << "its status is kept";
    // The peer is told even though this connect never got as far as an open connection.
    EXPECT_EQ(peer.recv(1000).size(), kCloseLen);
  });
}

TEST(Dis, RpcConnectionWithdrawsItsRegionUpdates) {
  ZT_NETNS({}, [] {
    Cnh c;
    std::array<Rqh, 3> up;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, true), 8, true);
    // Three different final statuses, because a finished update is withdrawn whatever its outcome.
    const uint32_t sts[] = {ZELVO_SUCC, ZELVO_FAIL, ZELVO_TIMEDOUT};
    for (int i = 0; i < 3; ++i) {
      up[i]->type_zelvorqh = zelvorqtypMUPD;
      up[i]->flags_zelvorqh = ZELVORQH_RPC;
      // This pointer ties the update to the connection being closed.
      up[i]->cnh_zelvorqh = c.h;
      zelvorqhcomplete(k.ctx, up[i].get(), sts[i], 0, 0);
    }
    EXPECT_EQ(zelvodis(&k.err, k.ctx, c.h, nullptr, 0), 1);
    EXPECT_TRUE(complq(k.ctx).empty());
    EXPECT_EQ(c.cs.num_cncl_zelvocstat, 3u);
  });
}

TEST(Dis, CloseMessageToAPeerOfTheOtherByteOrder) {
  ZT_NETNS({}, [] {
    Cnh c;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, false), 8, false, 0x51, 0xa1);
    // Marks the peer as one of the other byte order; every multi-byte field checked below then
    // arrives swapped, in the packet header as well as in the body.
    c.win().transform_side_zelvoswin = 1;
    // One less than 1 would be 0, which is not a valid sequence number, so the close message steps
    // back once more to 0xffff.
    c.win().seqnxt_zelvoswin = 1;  // the sequence numbers wrapped past 0
    EXPECT_EQ(zelvodis(&k.err, k.ctx, c.h, nullptr, 0), 1);
    const std::vector<uint8_t> d = peer.recv(1000);
    ASSERT_EQ(d.size(), kCloseLen);
    const CloseMsg m = parse_close(d);
    EXPECT_EQ(field<uint32_t>(d, 0), bswap_32(ZELVO_ESTR));
    EXPECT_EQ(m.estr, bswap_32(ZELVO_ESTR));
    EXPECT_EQ(m.kind, bswap_16(ZELVOMADM_CNC));
    EXPECT_EQ(m.admno, bswap_32(0x77u));
    EXPECT_EQ(m.aconno, bswap_32(0xa1u));
    EXPECT_EQ(m.sconno, bswap_32(0x51u));
    EXPECT_EQ(m.seq, bswap_16(0xffff)) << "0 is skipped going back too";
  });
}

TEST(DisDeathTest, StrayRequestOnTheCompletionListStops) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so the
  // setup above the death statement is executed there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ZT_NETNS({}, [] {
    Cnh c;
    Rqh r;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, false));
    // Unlike the sends, connects and region updates of the tests above, a finished receive that
    // names the connection is not withdrawn but stops the process.
    r->type_zelvorqh = zelvorqtypRCV;
    r->cnh_zelvorqh = c.h;
    zelvorqhcomplete(k.ctx, r.get(), ZELVO_SUCC, 0, 0);
    // EXPECT_DEATH matches its pattern against the child's stderr, so the client's output has to
    // be echoed for the location to be found.
    k.client.echo = true;
    EXPECT_DEATH(zelvodis(&k.err, k.ctx, c.h, nullptr, 0), "location zelvodis9");
  });
}

}  // namespace
