// Connection cancel on handles set up by hand in a real context: an open
// connection completes its send queue and its window's requests once each,
// whatever the slots hold, and leaves every list; a pending connect
// completes its connect request for the next wait; a closed one is left
// alone.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cnclkit.h"
#include "conn/disconnect.h"
#include "core/lookup.h"
#include "core/accept_handle.h"
#include "transfer/complete.h"

namespace {

using namespace cnclkit;

// A window layout: which request fills each of 8 slots (-1 free), which
// requests are queued unsent (in order), and which one the caller already
// failed (-1 none).
struct Layout {
  const char *name;
  std::array<int, 8> slots;
  std::vector<int> sndq;
  int failed;
};

const Layout kLayouts[] = {
    // Three queued sends, two fragments of the first one unacknowledged.
    {"first_of_three_in_flight", {0, 0, -1, -1, -1, -1, -1, -1}, {0, 1, 2}, -1},
    // A run that wraps from the last slot to slot 0, and the head of the
    // send queue half sent.
    {"wrapped_run", {0, 0, 1, 1, 3, 3, 0, 0}, {3, 4}, -1},
    {"one_request_fills_the_window", {0, 0, 0, 0, 0, 0, 0, 0}, {}, -1},
    {"interleaved_requests", {0, 1, 2, 1, -1, 3, -1, 3}, {}, -1},
    // The caller completed request 0 already.
    {"failed_request_given", {0, 0, 1, 1, -1, -1, -1, -1}, {2}, 0},
};

TEST(Cncl, OpenConnectionCompletesEachRequestOnce) {
  ZT_NETNS({}, [] {
    for (const uint32_t status : {uint32_t{ZELVO_FAIL}, uint32_t{ZELVO_CANCELED}}) {
      for (const Layout &l : kLayouts) {
        SCOPED_TRACE(std::string(l.name) + (status == ZELVO_FAIL ? " fail" : " cancel"));
        // Handles outlive the context, whose deletion walks its lists.
        Cnh c;
        std::array<Rqh, 5> rq;
        Ctx k;
        ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
        Peer peer;
        open_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, false));
        const uint32_t open_before = k.ctx->conn_zelvoctx.opencnh_zelvoctx;
        for (Rqh &r : rq) send_by_hand(k, c, r);
        for (uint32_t i = 0; i < 8; ++i)
          if (l.slots[i] >= 0) fill_slot(c, i, rq[l.slots[i]]);
        for (int i : l.sndq) queue_send(c, rq[i]);
        zelvorqh *failed = nullptr;
        if (l.failed >= 0) {
          failed = rq[l.failed].get();
          zelvorqhcomplete(k.ctx, failed, ZELVO_FAIL, 4, 0);
        }
        // On the pending queue, paired with an accept handle.
        szelvoq_push_tail(&k.ctx->xfer_zelvoctx.xmitq_zelvoctx, &c->xmitq_zelvocnh);
        c->iflags_zelvocnh |= ZELVOCNH_ONPQ;
        zelvoach ach{};
        ach.pbcnh_zelvoach = c.h;
        c->pbach_zelvocnh = &ach;
        k.advance(250);

        zelvocnhcncl(k.ctx, c.h, status, 4, failed, nullptr);

        std::vector<int> used;
        for (int s : l.slots)
          if (s >= 0 && std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
        for (int s : l.sndq)
          if (std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
        for (int i : used) {
          EXPECT_EQ(rq[i].status(), status == ZELVO_FAIL || i == l.failed ? ZELVO_FAIL : status)
              << "request " << i;
          EXPECT_EQ(rq[i].subcode(), 4u) << "request " << i;
          const size_t want = status == ZELVO_FAIL || i == l.failed ? 1 : 0;
          EXPECT_EQ(on_complq(k.ctx, rq[i].get()), want) << "request " << i;
        }
        if (status == ZELVO_FAIL) {
          // The caller's request, the send queue in order, then the slots'
          // requests in slot order, each where it was first completed.
          std::vector<zelvorqh *> order;
          auto add = [&](int i) {
            if (std::find(order.begin(), order.end(), rq[i].get()) == order.end())
              order.push_back(rq[i].get());
          };
          if (l.failed >= 0) add(l.failed);
          for (int i : l.sndq) add(i);
          for (int i : l.slots)
            if (i >= 0) add(i);
          EXPECT_EQ(complq(k.ctx), order);
        }
        for (uint32_t i = 0; i < 8; ++i)
          EXPECT_EQ(c.win().status_zelvoswin[i], ZELVO_SWIN_SLOT_FREE);
        EXPECT_TRUE(szelvoq_empty(&c->sndq_zelvocnh));
        EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
        EXPECT_EQ(zelvolookupcnh(k.ctx, 0x51), nullptr) << "off the connection hash";
        EXPECT_EQ(k.ctx->conn_zelvoctx.opencnh_zelvoctx, open_before - 1);
        EXPECT_FALSE(on_list(&k.ctx->xfer_zelvoctx.xmitq_zelvoctx, &c->xmitq_zelvocnh));
        EXPECT_EQ(c->iflags_zelvocnh & (ZELVOCNH_ONPQ | ZELVOCNH_ONREPLY_Q), 0u);
        EXPECT_EQ(ach.pbcnh_zelvoach, nullptr);
        EXPECT_EQ(c->pbach_zelvocnh, nullptr);
        EXPECT_EQ(c.cs.ctime_zelvocstat, k.now());
        // Nothing a later wait could hand out twice: drain the list.
        for (int i = 0; i < 8 && !complq(k.ctx).empty(); ++i) {
          zelvorqh *got = nullptr;
          EXPECT_EQ(zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0), 1);
        }
        EXPECT_TRUE(complq(k.ctx).empty());
      }
    }
  });
}

TEST(Cncl, PendingConnectCompletesItsRequest) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    pending_by_hand(k, c, r, peer.portid(k.ctx, 4242, 0x77, true));
    k.trace(3, ZELVO_TRC_CON | ZELVO_TRC_SND);
    zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 2, nullptr, nullptr);
    EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
    EXPECT_EQ(c->crqh_zelvocnh, nullptr);
    EXPECT_EQ(r.status(), ZELVO_FAIL);
    EXPECT_EQ(r.subcode(), 2u);
    EXPECT_TRUE(szelvoq_isempty(&k.ctx->conn_zelvoctx.conq_zelvoctx));
    EXPECT_EQ(on_complq(k.ctx, r.get()), 1u);
    EXPECT_EQ(k.lines("conn sent, failing connect"), 1u);
    zelvorqh *got = nullptr;
    EXPECT_EQ(zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0), 1);
    EXPECT_EQ(got, r.get());
  });
}

TEST(Cncl, ClosedHandleIsLeftAlone) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    base_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, false), 8, false, 0x53);
    c.win().state_zelvoswin = ZELVOCON_CLOSED;
    send_by_hand(k, c, r);
    queue_send(c, r);
    const size_t sz = zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
    std::vector<uint8_t> before(sz);
    std::memcpy(before.data(), c.h, sz);
    const uint32_t open = k.ctx->conn_zelvoctx.opencnh_zelvoctx;
    zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 2, nullptr, nullptr);
    EXPECT_EQ(std::memcmp(before.data(), c.h, sz), 0);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
    EXPECT_EQ(k.ctx->conn_zelvoctx.opencnh_zelvoctx, open);
    EXPECT_TRUE(complq(k.ctx).empty());
  });
}

TEST(Cncl, VerboseTracesEveryStep) {
  ZT_NETNS({}, [] {
    Cnh c, idle, idle2;
    std::array<Rqh, 2> rq;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, false));
    for (Rqh &r : rq) send_by_hand(k, c, r);
    fill_slot(c, 0, rq[0]);
    fill_slot(c, 1, rq[0]);
    fill_slot(c, 2, rq[1]);
    queue_send(c, rq[1]);
    k.trace(3, 0x80000 | ZELVO_TRC_ERR);
    zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 2, nullptr, nullptr);
    EXPECT_EQ(k.lines("ZELVOCNHCNCL: cnh "), 1u);
    EXPECT_EQ(k.lines("fail pending rqh"), 1u);
    EXPECT_EQ(k.lines("window 0 in use, failing"), 1u);
    EXPECT_EQ(k.lines("window 1 in use, already failed"), 1u);
    EXPECT_EQ(k.lines("window 2 in use, already failed"), 1u);
    // With work pending and a failure status the line is an error line at
    // level 2; a cancel of an idle connection traces at level 1 only.
    open_by_hand(k, idle, peer.portid(k.ctx, 4242, 0x77, false), 8, false, 0x61);
    k.trace(1, ZELVO_TRC_ERR);
    zelvocnhcncl(k.ctx, idle.h, ZELVO_FAIL, 2, nullptr, nullptr);
    EXPECT_EQ(k.lines("ZELVOCNHCNCL: cnh "), 1u);
    k.trace(1, ZELVO_TRC_CON | ZELVO_TRC_SND);
    open_by_hand(k, idle2, peer.portid(k.ctx, 4242, 0x77, false), 8, false, 0x62);
    zelvocnhcncl(k.ctx, idle2.h, ZELVO_CANCELED, 0, nullptr, nullptr);
    EXPECT_EQ(k.lines("ZELVOCNHCNCL: cnh "), 2u);
  });
}

TEST(Cncl, RdsRpcConnectionFlushesWhatTheKernelHolds) {
  ZT_NETNS({}, [] {
    Cnh c;
    Ctx k;
    ASSERT_EQ(k.create(true), 1) << k.err.op_zelvooserr << " " << k.err.oi_zelvooserr;
    ASSERT_TRUE(zelvo_rds_on(k.ctx));
    zelvoid pid{};
    {
      Peer peer;  // only its address: RDS drops what nobody bound receives
      pid = peer.portid(k.ctx, 4242, 0x77, true);
    }
    open_by_hand(k, c, pid, 2, true);
    ASSERT_EQ(zelvo_aggpt_count(&c->paths_zelvocnh), 1u);
    // A second destination whose sending socket is unknown.
    c->paths_zelvocnh.ptcnt_zelvoaggpt = 2;
    szelvot *lost = zelvo_aggpt_os(&c->paths_zelvocnh, 1);
    *lost = *zelvo_aggpt_os(&c->paths_zelvocnh, 0);
    lost->local_szelvot = nullptr;
    k.trace(5, 0x2040000);
    zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 2, nullptr, nullptr);
    EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
    const szelvot *own = zelvo_aggpt_os(&k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, 0);
    char from[64];
    in_addr a{};
    a.s_addr = own->ip_szelvot;
    std::snprintf(from, sizeof from, "from %s:%u (sock: %u)", inet_ntoa(a),
                  ntohs(own->port_szelvot),
                  static_cast<unsigned>(own->sock_szelvot.fd_sszelvosock));
    EXPECT_EQ(k.lines(from), 1u) << from;
    EXPECT_EQ(k.lines("from 255.255.255.255:0 (sock: 4294967295)"), 1u);
    EXPECT_EQ(k.lines("completed with rval: 1\n"), 2u);
    EXPECT_EQ(k.lines("completed with rval: 2\n"), 2u);
    EXPECT_EQ(k.lines("ZELVOCNHCNCL: Flushing messages on cnh"), 4u) << "two lines and their twins";
    EXPECT_EQ(k.lines("(redacted):"), 2u);
  });
}

TEST(CnclDeathTest, HandleInAnImpossibleStateStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ZT_NETNS({}, [] {
    Cnh c;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    base_by_hand(k, c, peer.portid(k.ctx, 4242, 0x77, false), 8, false, 0x54);
    c.win().state_zelvoswin = ZELVOCON_START;
    k.client.echo = true;  // the assertion's line reaches stderr
    EXPECT_DEATH(zelvocnhcncl(k.ctx, c.h, ZELVO_FAIL, 2, nullptr, nullptr),
                 "location zelvocnhcncl:cnh_state");
  });
}

}  // namespace
