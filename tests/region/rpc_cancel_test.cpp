// RPC side of cancel, disconnect and unmap: every RPC of the connection
// ends once with the cancel's status, its bids are given back (or skipped
// when an unmap took them), the region is marked; zelvofailrpc.
#include "rpckit.h"

#include "conn/disconnect.h"
#include "conn/nopath.h"
#include "transfer/complete.h"
#include "engine/wait.h"
#include "region/map.h"
#include "region/rpc.h"

using namespace rpckit;

TEST(RpcCancel, DisconnectCancelsEveryRpc) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r1, r2;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    const uint32_t used0 = w->nusedbd_zelvorgn;
    ASSERT_EQ(l.rpc(l.c, w, r1, g_rpcmsg, 0), 1);
    ASSERT_EQ(l.rpc(l.c, w, r2, g_rpcmsg, 8192), 1);
    ASSERT_EQ(w->nusedbd_zelvorgn, used0 + 2);
    const uint64_t clk = l.k.ctx->clk_zelvoctx;
    ASSERT_EQ(zelvodis(&l.k.err, l.k.ctx, l.c.h, nullptr, 0), 1);
    for (Rqh *r : {&r1, &r2}) {
      EXPECT_EQ(r->status(), uint32_t{ZELVO_CANCELED});
      EXPECT_EQ(r->subcode(), 0u);
      EXPECT_EQ(op(*r), "connection invalid");
      EXPECT_EQ(loc(*r), "zelvocnclrpc");
      EXPECT_EQ(cnclkit::on_complq(l.k.ctx, r->get()), 0u);
      EXPECT_EQ((*r)->mupstate_zelvorqh, 0u);
    }
    EXPECT_EQ(w->nusedbd_zelvorgn, used0);
    EXPECT_EQ(nrpcs(l.c), 0u);
    EXPECT_EQ(nfree(l.k), 2u);
    EXPECT_EQ(l.c->discon_zelvocnh, clk + 1);
    EXPECT_EQ(w->fdisconn_zelvorgn, clk + 1);
    EXPECT_EQ(w->ldisconn_zelvorgn, clk + 1);
    EXPECT_EQ(w->idle_zelvorgn, 0u);
    EXPECT_EQ(w->evt_zelvorgn, 0u);
  });
}

// A cancel with sub-code 2 records the invalidation in the region (and
// marks it dead with ena 0x8); without an error record each request gets
// "connection invalid", with one a copy of it.
TEST(RpcCancel, CancelWithAndWithoutErrorRecord) {
  for (bool witherr : {false, true}) {
    for (uint32_t ena : {0u, 0x8u}) {
      SCOPED_TRACE(witherr * 10 + ena);
      ZT_NETNS({}, [&] {
        Region w;
        Rqh r, r3;
        Cnh c3;
        Rqh con3;
        Link l;
        ASSERT_TRUE(l.ok);
        ASSERT_EQ(w.map(l.k), 1);
        l.diag().ena_zelvorpcdiag = ena;
        l.k.trace(2, 0xa000000);
        ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
        zelvooserr e{};
        oserrFillErr(&e, 1, 0, "rpc update timed out", "zelvo_path");
        zelvocnhcncl(l.k.ctx, l.c.h, ZELVO_FAIL, 2, nullptr, witherr ? &e : nullptr);
        EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
        EXPECT_EQ(r.subcode(), 2u);
        EXPECT_EQ(op(r), witherr ? "rpc update timed out" : "connection invalid");
        EXPECT_EQ(loc(r), witherr ? "zelvo_path" : "zelvocnclrpc");
        EXPECT_EQ(cnclkit::on_complq(l.k.ctx, r.get()), 1u);
        EXPECT_EQ(w->idle_zelvorgn, ena ? 1u : 0u);
        EXPECT_EQ(w->evt_zelvorgn, ZELVO_EVT_INVAL);
        EXPECT_EQ(w->fainvcon_zelvorgn, l.k.ctx->clk_zelvoctx);
        EXPECT_EQ(l.diag().ainvcon_zelvorpcdiag, 1u);
        EXPECT_EQ(l.diag().ainc_zelvorpcdiag, 1u);
        EXPECT_EQ(l.k.lines(ena ? "RDSMRDIAG marking_macni_idle ZELVODOAINVALCON rgn "
                                : "RDSMRDIAG marking ZELVODOAINVALCON rgn "),
                  2u);
        // With ena 0x8 the dead region refuses RPCs of a connection made
        // before the mark... and a newer one reactivates it.
        if (ena) {
          l.pump();
          (void)l.peer.drain();
          ASSERT_TRUE(l.connect(c3, con3, 0xa3));
          ASSERT_GT(c3->cinit_zelvocnh, w->ridle_zelvorgn);
          ASSERT_EQ(l.rpc(c3, w, r3, g_rpcmsg, 8192), 1);
          EXPECT_EQ(r3.status(), uint32_t{ZELVO_INPROGRESS});
          EXPECT_EQ(w->idle_zelvorgn, 0u);
          EXPECT_EQ(w->evt_zelvorgn, ZELVO_EVT_INVAL | ZELVO_EVT_REACTIVATE);
        }
      });
    }
  }
}

// An unmap under a waiting RPC takes its bid; the slot and the descriptor
// go to a new region; the time-out later fails the RPC without touching
// the new region's prepared buffer.
TEST(RpcCancel, UnmapUnderAWaitingRpcThenItsTimeout) {
  ZT_NETNS({}, [&] {
    Region w, w2, filler;
    Rqh r, plain;
    std::vector<Rqh> fill(600);
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    l.diag().ena_zelvorpcdiag = 0x8;
    ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
    const zelvobid wbid = record(r)->wbid_zelvorpc;
    const uint16_t slot = w->idx_zelvorgn;
    // Every other descriptor is taken, so the unmap's is the next one free.
    zelvorgnstate &st = l.k.ctx->rgn_zelvoctx.rgnst_zelvoctx;
    ASSERT_EQ(filler.map(l.k), 1);
    filler->maxbids_zelvorgn = 4000;
    ASSERT_LE(st.nfreebd_zelvorgnstate, fill.size());
    for (size_t i = 0, n = st.nfreebd_zelvorgnstate; i < n; ++i) {
      Rqh &q = fill[i];
      zelvobid b{};
      ASSERT_EQ(zelvomprp(&l.k.err, l.k.ctx, filler.get(), &b, q.get(),
                          reinterpret_cast<uintptr_t>(filler.at(0)), 0, nullptr, nullptr, 0),
                1);
    }
    ASSERT_EQ(st.nfreebd_zelvorgnstate, 0u);
    ASSERT_EQ(zelvounmap(&l.k.err, l.k.ctx, w.get(), 0), 1);
    // The region record is the client's again: scribble over it.
    std::memset(static_cast<void *>(w.get()), 0xa5, sizeof(zelvorgn));
    ASSERT_EQ(w2.map(l.k), 1);
    ASSERT_EQ(w2->idx_zelvorgn, slot);
    zelvobid pbid{};
    ASSERT_EQ(zelvomprp(&l.k.err, l.k.ctx, w2.get(), &pbid, plain.get(),
                        reinterpret_cast<uintptr_t>(w2.at(0)), 64, nullptr, nullptr, 0),
              1);
    ASSERT_EQ(pbid.locator_zelvobid, wbid.locator_zelvobid);
    ASSERT_NE(pbid.seqno_zelvobid, wbid.seqno_zelvobid);

    // Past the deadline and T after the last exchange, a round, the check.
    l.k.advance(r->expt_zelvorqh - l.k.now() + 31000);
    l.pump(1);
    zelvo_check_no_path_portid(l.k.ctx);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_TIMEDOUT});
    EXPECT_EQ(r.subcode(), 2u);
    EXPECT_EQ(op(r), "rpc update timed out");
    EXPECT_EQ(loc(r), "zelvo_path");
    EXPECT_EQ(nrpcs(l.c), 0u);
    // The new region's buffer is still prepared and armed.
    EXPECT_EQ(plain->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    zelvorbd *bd = zelvo_findbd_by_locator(l.k.ctx, pbid.locator_zelvobid, 0);
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->seqno_zelvorbd, pbid.seqno_zelvobid);
    EXPECT_EQ(bd->rqh_zelvorbd, plain.get());
    // The release found another region in the slot.
    EXPECT_EQ(l.k.lines("RDSMRDIAG UNEXPECTED rpcbadrgn rpc {rgn="), 1u);
    EXPECT_NE(l.diag().evt_zelvorpcdiag & ZELVO_EVT_BADRGN, 0u);
    EXPECT_EQ(w2->nrpc_zelvorgn, 0u);
  });
}

TEST(RpcCancel, FailRpcWithReadBidFlagOnly) {
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
    w->maxbids_zelvorgn = 0;  // the RPC waits for bids
    ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
    zelvorpc *rpc = record(r);
    ASSERT_NE(rpc, nullptr);
    const uint32_t used = w->nusedbd_zelvorgn;
    // Its send ends as the key-query path would end it.
    zelvorqh *snd = &rpc->sendrqh_zelvorpc;
    zelvorqhcomplete(l.k.ctx, snd, ZELVO_FAIL, 1, 1);
    rpc->iflg_zelvorpc = ZELVO_RPCI_RBID;
    zelvofailrpc(l.k.ctx, rpc, 2);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
    EXPECT_EQ(r.subcode(), 2u);
    EXPECT_EQ(w->nusedbd_zelvorgn, used);
    EXPECT_EQ(nrpcs(l.c), 0u);
    EXPECT_EQ(nfree(l.k), 1u);
    EXPECT_EQ(rpc->status_zelvorpc, ZELVO_RPC_FREE);
    EXPECT_EQ(cnclkit::on_complq(l.k.ctx, r.get()), 1u);
  });
}
