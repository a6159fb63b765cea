// RPC send: the request message goes out with the write buffer id prepared
// at its first transmission; an unreachable peer, a refused write buffer and
// a write region without free bids; the caller errors of the entry.
#include "rpckit.h"

#include <string>

#include "core/ctx.h"
#include "transfer/window.h"

using namespace rpckit;

namespace {

const char kMsg[] = "rpc request 0123456789";
zelvosegv g_msg[4] = {{const_cast<char *>(kMsg), sizeof kMsg},
                      {const_cast<char *>(kMsg), 1},
                      {const_cast<char *>(kMsg), 1},
                      {const_cast<char *>(kMsg), 1}};

}  // namespace

TEST(RpcSend, RequestCarriesItsWriteBid) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    const uint32_t used0 = w->nusedbd_zelvorgn;
    ASSERT_EQ(l.rpc(l.c, w, r, g_msg, 512, 4096), 1);
    zelvorpc *rpc = record(r);
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
    EXPECT_EQ(r->type_zelvorqh, uint32_t{zelvorqtypMUPD});
    EXPECT_EQ(r->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    EXPECT_EQ(rpc->status_zelvorpc, uint32_t{ZELVO_INPROGRESS});
    EXPECT_EQ(rpc->iflg_zelvorpc, ZELVO_RPCI_BIDS | ZELVO_RPCI_HANDED);
    EXPECT_EQ(w->nusedbd_zelvorgn, used0 + 1);
    EXPECT_EQ(w->nrpc_zelvorgn, 1u);
    EXPECT_TRUE(cnclkit::on_list(&w->mupdq_zelvorgn, &r->links_zelvorqh));
    EXPECT_EQ(l.c->rgn_zelvocnh, w.get());
    // First transmission stamped with a new clock value; the exchange too.
    EXPECT_NE(rpc->snd_c_zelvorpc, 0u);
    EXPECT_GT(rpc->snd_c_zelvorpc, rpc->init_c_zelvorpc);
    EXPECT_EQ(rpc->xchg_c_zelvorpc, rpc->snd_c_zelvorpc);
    EXPECT_EQ(rpc->xchg_ts_zelvorpc, rpc->snd_ts_zelvorpc);
    EXPECT_EQ(rpc->init_c_zelvorpc, l.k.ctx->clk_zelvoctx - 1);
    EXPECT_EQ(r->expt_zelvorqh, r->crtime_zelvorqh + 1000ull * l.k.ctx->ant_zelvoctx.antoffrpctmo_zelvoctx);

    // One data datagram: headers, the 64-byte write bid, the message.
    const auto d = l.data();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].size(), kHdrs + 64 + sizeof kMsg);
    zelvofhdr f{};
    std::memcpy(&f, d[0].data() + 76, sizeof f);
    EXPECT_EQ(f.contents_zelvofhdr, (1u << ZELVOSEGSLOT_WBID) | (1u << ZELVOSEGSLOT_USR));
    EXPECT_EQ(f.ulen_zelvofhdr, sizeof kMsg);
    EXPECT_EQ(std::memcmp(d[0].data() + kHdrs, &rpc->wbid_zelvorpc, 64), 0);
    EXPECT_EQ(std::memcmp(d[0].data() + kHdrs + 64, kMsg, sizeof kMsg), 0);
    zelvobid b{};
    std::memcpy(&b, d[0].data() + kHdrs, sizeof b);
    EXPECT_EQ(b.estr_zelvobid, ZELVO_ESTR);
    EXPECT_EQ(b.rgnno_zelvobid, w->id_zelvorgn);
    EXPECT_EQ(b.zkey_zelvobid, w->key_zelvorgn);
    EXPECT_EQ(b.flags_zelvobid & 0x02, 0x02);
    EXPECT_EQ(b.crepid_zelvobid, zelvo_ospid(l.k.ctx));
    EXPECT_NE(b.seqno_zelvobid, 0u);
    zelvorbd *bd = zelvo_findbd_by_locator(l.k.ctx, b.locator_zelvobid, 0);
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->seqno_zelvorbd, b.seqno_zelvobid);
    EXPECT_EQ(bd->buffer_zelvorbd, reinterpret_cast<uintptr_t>(w.at(512)));
    EXPECT_EQ(bd->len_zelvorbd, 4096u);
    EXPECT_EQ(bd->rqh_zelvorbd, r.get());
    // Nothing of the RPC's requests is handed back while it waits.
    l.pump();
    EXPECT_TRUE(l.handed.empty());
  });
}

TEST(RpcSend, ConnectionNotOpen) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    ASSERT_EQ(zelvodis(&l.k.err, l.k.ctx, l.c.h, nullptr, 0), 1);
    (void)l.peer.drain();
    ASSERT_EQ(l.rpc(l.c, w, r, g_msg), 1);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
    EXPECT_EQ(r.subcode(), 2u);
    EXPECT_EQ(op(r), "no_path");
    EXPECT_EQ(loc(r), "zelvovrpc1");
    EXPECT_EQ(r->err_zelvorqh.code_zelvooserr, 1u);
    EXPECT_EQ(nrpcs(l.c), 0u);
    EXPECT_EQ(cnclkit::on_complq(l.k.ctx, r.get()), 1u);
    EXPECT_TRUE(l.data().empty());
    // The region accounting ran although the peer was unreachable.
    EXPECT_EQ(l.c->rgn_zelvocnh, w.get());
    l.pump();
    ASSERT_EQ(l.handed.size(), 1u);
    EXPECT_EQ(l.handed[0], r.get());
  });
}

// A write buffer the region refuses fails the RPC inside the call: the
// client request carries the prepare's error, the connection is cancelled,
// the record goes back (freed at once with the free-closed flag).
TEST(RpcSend, RefusedWriteBufferFailsInTheCall) {
  for (bool freeclosed : {false, true}) {
    SCOPED_TRACE(freeclosed);
    ZT_NETNS({}, [&] {
      Region w;
      Rqh r;
      Link l;
      ASSERT_TRUE(l.ok);
      ASSERT_EQ(w.map(l.k), 1);
      if (freeclosed) l.k.ctx->iflags_zelvoctx |= ZELVO_IFLG_FREECLOSED;
      ASSERT_EQ(l.rpc(l.c, w, r, g_msg, w.mem.size() - 16, 4096), 1);
      EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
      EXPECT_EQ(r.subcode(), 2u);
      EXPECT_EQ(loc(r), "zelvomprp");
      EXPECT_EQ(op(r), "invalid range");
      EXPECT_EQ(r->rpc_zelvorqh, nullptr);
      EXPECT_EQ(l.c.state(), uint32_t{ZELVOCON_CLOSED});
      EXPECT_EQ(nrpcs(l.c), 0u);
      EXPECT_EQ(nfree(l.k), freeclosed ? 0u : 1u);
      const zt_tagcount t = l.k.client.tag_prefix("zelvomem:rpc:");
      const zt_tagcount tf = l.k.client.tag_prefix("zelvomem:(rpc):");
      EXPECT_EQ(t.allocs, 1u);
      EXPECT_EQ(t.frees + tf.frees, freeclosed ? 1u : 0u);
      EXPECT_EQ(cnclkit::on_complq(l.k.ctx, r.get()), 1u);
      EXPECT_TRUE(l.data().empty());
    });
  }
}

// At its bid limit the write region holds the request back; it goes out
// once a bid of the region is given back (here by a disconnect that fails
// the RPC holding it).
TEST(RpcSend, WriteRegionAtItsBidLimitWaits) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r1, r2, con2;
    Cnh c2;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.connect(c2, con2, 0xa2));
    ASSERT_EQ(w.map(l.k), 1);
    w->maxbids_zelvorgn = w->nusedbd_zelvorgn + 1;
    l.k.trace(2, 0x4080000);
    ASSERT_EQ(l.rpc(l.c, w, r1, g_msg, 0), 1);
    ASSERT_EQ(l.data().size(), 1u);
    ASSERT_EQ(l.rpc(c2, w, r2, g_msg, 8192), 1);
    EXPECT_EQ(l.k.lines("ZELVORPCBIDS: No free bids for read and/or write rdma: reserve 1 wused "),
              1u);
    EXPECT_TRUE(l.data().empty());
    EXPECT_EQ(r2.status(), uint32_t{ZELVO_INPROGRESS});
    EXPECT_EQ(record(r2)->iflg_zelvorpc, ZELVO_RPCI_HANDED);
    EXPECT_EQ(record(r2)->snd_c_zelvorpc, 0u);
    l.pump();
    EXPECT_TRUE(l.data().empty());

    ASSERT_EQ(zelvodis(&l.k.err, l.k.ctx, l.c.h, nullptr, 0), 1);
    EXPECT_EQ(r1.status(), uint32_t{ZELVO_CANCELED});
    l.pump();
    const auto d = l.data();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(std::memcmp(d[0].data() + kHdrs, &record(r2)->wbid_zelvorpc, 64), 0);
    EXPECT_EQ(record(r2)->iflg_zelvorpc, ZELVO_RPCI_BIDS | ZELVO_RPCI_HANDED);
  });
}

TEST(RpcSend, CallerErrorsAreRefused) {
  ZT_NETNS({}, [&] {
    Region w, unmapped, plain;
    Rqh r, queued;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    zelvobid bid{};
    ASSERT_EQ(plain.map(l.k), 1);
    ASSERT_EQ(zelvomprp(&l.k.err, l.k.ctx, plain.get(), &bid, queued.get(),
                        reinterpret_cast<uintptr_t>(plain.at(0)), 64, nullptr, nullptr, 0),
              1);
    struct Case {
      const char *tag;
      std::function<int()> call;
      Rqh *rq = nullptr;  // the request whose record tells (r when null)
    } cases[] = {
        {"zelvoisnd3",
         [&] { return l.rpc(l.c, w, r, g_msg, 0, 64, 4); }},
        {"zelvovrpc0",
         [&] {
           return zelvovrpc(l.k.ctx, l.c.h, 1, nullptr, nullptr, nullptr, 0, w.get(), w.at(0), 64,
                            nullptr, 0, r.get(), 0);
         }},
        // A request still the library's is refused by the shared in-use check.
        {"zelvorpc:rqh", [&] { return l.rpc(l.c, w, queued, g_msg); }, &queued},
        {"zelvovrpc7", [&] { return l.rpc(l.c, unmapped, r, g_msg); }},
        {"zelvovrpc8", [&] { return l.rpc(l.c, w, r, g_msg, 0, uint64_t{1} << 32); }},
        {"zelvovrpc10",
         [&] {
           return zelvovrpc(l.k.ctx, l.c.h, 1, g_msg, nullptr, nullptr, 0, w.get(), w.at(0), 64,
                            nullptr, 8, r.get(), 0);
         }},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.tag);
      std::memset(&r->err_zelvorqh, 0, sizeof r->err_zelvorqh);
      EXPECT_EQ(c.call(), 2);
      EXPECT_EQ(loc(c.rq != nullptr ? *c.rq : r), c.tag);
      EXPECT_EQ(nrpcs(l.c), 0u);
    }
    EXPECT_EQ(zelvovrpc(l.k.ctx, l.c.h, 1, g_msg, nullptr, nullptr, 0, w.get(), w.at(0), 64,
                        nullptr, 0, nullptr, 0),
              2);
    EXPECT_TRUE(l.data().empty());
    EXPECT_EQ(l.c.state(), uint32_t{ZELVOCON_OPEN});
    // The request of an RPC in progress is refused as well.
    ASSERT_EQ(l.rpc(l.c, w, r, g_msg), 1);
    EXPECT_EQ(l.rpc(l.c, w, r, g_msg, 64), 2);
    EXPECT_EQ(loc(r), "zelvorpc:rqh");
    EXPECT_EQ(nrpcs(l.c), 1u);
  });
}
