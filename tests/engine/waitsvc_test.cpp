// Services of the wait round and what ends a pass: the no-path service on
// its period and with the peer query, the interface-status hand-over with
// the map publication, the posted flag, the peer-dump request, and the
// poll set with its order, descriptors and write interest.
#include <gtest/gtest.h>

#include <set>

#include "../conn/portkit.h"
#include "conn/nopath.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"
#include "transfer/complete.h"
#include "engine/wait.h"

using namespace connkit;
using namespace portkit;

namespace {

int g_queries = 0;
int query_says(const zelvoid *, void *) {
  ++g_queries;
  return 0;
}

TEST(WaitServices, NoPathPassOnItsPeriodAndThePeerQuery) {
  ZT_NETNS({}, [&] {
    Ctx c({.vclock = true});
    ASSERT_TRUE(c.made);
    zelvoctx *ctx = c.ctx;
    zelvoctxant &a = ctx->ant_zelvoctx;
    a.nopathint_zelvoctx = 5;
    zelvorqh *out = nullptr;
    // Without RPC in use the service does nothing.
    a.nopathnext_zelvoctx = 0;
    const uint64_t runs0 = ctx->xfer_zelvoctx.nopathruns_zelvoctx;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(ctx->xfer_zelvoctx.nopathruns_zelvoctx, runs0);
    ctx->iflags_zelvoctx |= ZELVO_IFLG_RPCCON;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(ctx->xfer_zelvoctx.nopathruns_zelvoctx, runs0 + 1);
    EXPECT_EQ(a.nopathnext_zelvoctx, ctx->xfer_zelvoctx.now_zelvoctx + 5000);
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);  // not due again
    EXPECT_EQ(ctx->xfer_zelvoctx.nopathruns_zelvoctx, runs0 + 1);
    // The peer query between passes, at most every 10 ms; its answer 0
    // asks for nothing.
    ctx->svc_zelvoctx.peeralive_zelvoclientsvc = &query_says;
    g_queries = 0;
    g_vclock += 20;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(g_queries, 1);
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(g_queries, 1);
    g_vclock += 10;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(g_queries, 2);
    EXPECT_EQ(ctx->xfer_zelvoctx.nopathruns_zelvoctx, runs0 + 1);
    g_vclock += 5000;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(ctx->xfer_zelvoctx.nopathruns_zelvoctx, runs0 + 2);
    ctx->iflags_zelvoctx &= ~ZELVO_IFLG_RPCCON;
  });
}

TEST(WaitServices, InterfaceStatusHandOverPublishesTheMap) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctx *ctx = c.ctx;
    auto *nm = static_cast<zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
    auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
    zelvorqh isc, isc2;
    make_rqh(&isc, zelvorqtypISC);
    make_rqh(&isc2, zelvorqtypISC);
    isc.rqs_zelvorqh.cval_zelvorqs = 99;
    isc.rqs_zelvorqh.zelvorqsflg = 0x4000;
    szelvoq *iq = &ctx->xfer_zelvoctx.iscq_zelvoctx;
    if (iq->next_szelvoq == nullptr) szelvoq_init(iq);
    szelvoq_push_tail(iq, &isc.links_zelvorqh);
    zelvorqh *out = nullptr;
    // Queued but nothing changed: the wait keeps waiting.
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);
    EXPECT_EQ(isc.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    // A changed map: the request completes and the map is published.
    nsm *oldcur = nm != nullptr ? nm->cur_zelvonetmap : nullptr;
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
    EXPECT_EQ(c.wait(1000, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &isc);
    EXPECT_EQ(isc.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(isc.rqs_zelvorqh.cval_zelvorqs, 0u);
    EXPECT_FALSE(isc.rqs_zelvorqh.zelvorqsflg & 0x4000u);
    EXPECT_FALSE(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MAPCHG);
    if (nm != nullptr && w != nullptr) {
      EXPECT_NE(nm->cur_zelvonetmap, oldcur);
      EXPECT_EQ(std::memcmp(nm->cur_zelvonetmap, w, sizeof(nsm)), 0);
      EXPECT_EQ(std::memcmp(nm->work_zelvonetmap, w, sizeof(nsm)), 0);
    }
    // A change flagged with no request queued stays flagged.
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_TRUE(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MAPCHG);
    // Inside the round: a port waits and the request still completes
    // (for a wait that names no port).
    Port p;
    ASSERT_EQ(p.make(ctx), 1);
    szelvoq_push_tail(iq, &isc2.links_zelvorqh);
    zelvorqh pend;
    post_rcv(&pend, p.pt.get());
    EXPECT_EQ(zelvowait(&c.err, ctx, p.pt.get(), &out, 0, nullptr, 0), ZELVO_TIMEDOUT);
    EXPECT_EQ(isc2.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &isc2);
    zelvorqhcomplete(ctx, &pend, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(p.remove(ctx), 1);
  });
}

TEST(WaitServices, PostedFlagAndPeerDump) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctx *ctx = c.ctx;
    c.trace(1, 0x800000);
    Port p;
    ASSERT_EQ(p.make(ctx), 1);
    zelvorqh pend;
    post_rcv(&pend, p.pt.get());
    zelvorqh *out = nullptr;
    ctx->flags_zelvoctx |= ZELVO_FLG_POSTED;
    // Timeout 0: one round, the post does not end it, the flag stays.
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);
    EXPECT_TRUE(ctx->flags_zelvoctx & ZELVO_FLG_POSTED);
    // The next wait with a timeout returns 4 after one round.
    EXPECT_EQ(c.wait(5000, &out), ZELVO_POSTED);
    EXPECT_FALSE(ctx->flags_zelvoctx & ZELVO_FLG_POSTED);
    EXPECT_EQ(c.lines("ZELVOWAIT: post from previous wait setting timeout to 0"), 2u);  // both waits found it set
    // A connect's peer is asked to dump its context: 3 at once.
    Conn k;
    zelvorqh *rq = &k.rqh;
    make_rqh(rq, zelvorqtypCON);
    rq->cnh_zelvorqh = k.cnh;
    EXPECT_EQ(zelvowait(&c.err, ctx, nullptr, &rq, 5000, nullptr, 0x10000000), ZELVO_TIMEDOUT);
    zelvorqhcomplete(ctx, &pend, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(p.remove(ctx), 1);
  });
}

TEST(WaitServices, PollSetOrderDescriptorsAndWriteInterest) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctx *ctx = c.ctx;
    Port a, b;
    ASSERT_EQ(a.make(ctx), 1);
    ASSERT_EQ(b.make(ctx), 1);
    zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.addr_zelvot;
    const bool post = (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) != 0;
    std::vector<szelvot *> want;
    if (post) want.push_back(&ctx->conn_zelvoctx.postpt_zelvoctx);
    for (zelvoaggpt *apt : {adm, &a->addr_zelvot, &b->addr_zelvot})
      for (uint32_t i = 0; i < zelvo_aggpt_count(apt); ++i) want.push_back(zelvo_aggpt_os(apt, i));
    // Read interest 0 lists descriptors and touches no flag.
    for (szelvot *s : want) s->flags_szelvot = 0;
    int32_t fds[16];
    ASSERT_EQ(zelvo_enumerate_ports(ctx, 0, nullptr, 0, fds, 16), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(fds[i], want[i]->sock_szelvot.fd_sszelvosock);
      EXPECT_EQ(want[i]->flags_szelvot, 0u);
    }
    // A short descriptor array still gives the whole count.
    EXPECT_EQ(zelvo_enumerate_ports(ctx, 0, nullptr, 0, fds, 1), want.size());
    // Read interest: every socket for input; the admin ones for output only
    // when a write is wanted.
    szelvot *socks[16];
    ASSERT_EQ(zelvo_enumerate_ports(ctx, 1, socks, 16, nullptr, 0), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(socks[i], want[i]);
      EXPECT_TRUE(want[i]->flags_szelvot & SZELVOT_READPENDING);
      EXPECT_FALSE(want[i]->flags_szelvot & SZELVOT_WRITEPENDING);
    }
    ctx->flags_zelvoctx |= ZELVO_FLG_ADMWRITE;
    zelvo_enumerate_ports(ctx, 1, socks, 16, nullptr, 0);
    EXPECT_FALSE(ctx->flags_zelvoctx & ZELVO_FLG_ADMWRITE);
    EXPECT_TRUE(zelvo_aggpt_os(adm, 0)->flags_szelvot & SZELVOT_WRITEPENDING);
    EXPECT_FALSE(zelvo_aggpt_os(&a->addr_zelvot, 0)->flags_szelvot & SZELVOT_WRITEPENDING);
    zelvo_enumerate_ports(ctx, 1, socks, 16, nullptr, 0);
    EXPECT_FALSE(zelvo_aggpt_os(adm, 0)->flags_szelvot & SZELVOT_WRITEPENDING);
    // A separate RDMA port follows the admin sockets, only while
    // descriptors are exported or RDMA transfers are pending.
    zelvoaggpt rdma{};
    rdma.ptcnt_zelvoaggpt = 1;
    ctx->rgn_zelvoctx.rdmaport_zelvoctx = &rdma;
    ctx->iflags_zelvoctx |= ZELVO_IFLG_RDMAPT;
    EXPECT_EQ(zelvo_enumerate_ports(ctx, 1, socks, 16, nullptr, 0), want.size());
    ctx->iflags_zelvoctx |= EXPORT_FDS;
    ASSERT_EQ(zelvo_enumerate_ports(ctx, 1, socks, 16, nullptr, 0), want.size() + 1);
    EXPECT_EQ(socks[(post ? 1 : 0) + zelvo_aggpt_count(adm)], zelvo_aggpt_os(&rdma, 0));
    ctx->iflags_zelvoctx &= ~(ZELVO_IFLG_RDMAPT | EXPORT_FDS);
    ctx->rgn_zelvoctx.rdmaport_zelvoctx = nullptr;
    EXPECT_EQ(a.remove(ctx), 1);
    EXPECT_EQ(b.remove(ctx), 1);
  });
}

}  // namespace
