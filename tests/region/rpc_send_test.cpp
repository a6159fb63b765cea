// RPC send: the request message goes out with the write buffer id prepared
// at its first transmission and reaches a server in another process with
// it; an unreachable peer, a refused write buffer and a write region
// without free bids; the caller errors of the entry.
#include "rpckit.h"

#include <string>
#include <vector>

#include "core/ctx.h"
#include "transfer/window.h"
#include "region/map.h"

using namespace rpckit;

namespace {

const char kMsg[] = "rpc request 0123456789";
zelvosegv g_msg[4] = {{const_cast<char *>(kMsg), sizeof kMsg},
                      {const_cast<char *>(kMsg), 1},
                      {const_cast<char *>(kMsg), 1},
                      {const_cast<char *>(kMsg), 1}};

}  // namespace

TEST(RpcSend, RequestCarriesItsWriteBid) {
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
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
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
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
    with_mapped_link([&](Region &w, Rqh &r, Link &l) {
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

// The context's descriptor pool at its limit with none free holds the
// request back without growing; it goes out once a descriptor is given
// back. A pool just under its limit grows by one more chunk for it.
TEST(RpcSend, APoolPastItsLimitWaitsForAFreeDescriptor) {
  for (bool under : {false, true}) {
    SCOPED_TRACE(under);
    ZT_NETNS({}, [&] {
      Region w, filler;
      Rqh r;
      std::vector<Rqh> fill(600);
      std::vector<zelvobid> bids(600);
      Link l;
      ASSERT_TRUE(l.ok);
      ASSERT_EQ(w.map(l.k), 1);
      ASSERT_EQ(filler.map(l.k), 1);
      filler->maxbids_zelvorgn = 4000;
      zelvorgnstate &st = l.k.ctx->rgn_zelvoctx.rgnst_zelvoctx;
      const uint32_t pool = st.nbdchunks_zelvorgnstate * ZELVO_BDCHUNK_BDS;
      // Limit at the pool (it may grow once more) or one chunk below it.
      st.maxbds_zelvorgnstate = under ? pool : pool - ZELVO_BDCHUNK_BDS;
      const size_t n = st.nfreebd_zelvorgnstate;
      ASSERT_LE(n, fill.size());
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(zelvomprp(&l.k.err, l.k.ctx, filler.get(), &bids[i], fill[i].get(),
                            reinterpret_cast<uintptr_t>(filler.at(0)), 0, nullptr, nullptr, 0),
                  1);
      ASSERT_EQ(st.nfreebd_zelvorgnstate, 0u);
      l.k.trace(2, 0x4080000);
      ASSERT_EQ(l.rpc(l.c, w, r, g_msg, 0), 1);
      if (under) {
        EXPECT_EQ(st.nbdchunks_zelvorgnstate * ZELVO_BDCHUNK_BDS, pool + ZELVO_BDCHUNK_BDS);
        EXPECT_EQ(l.k.lines("ZELVORPCBIDS: No free bids"), 0u);
        EXPECT_EQ(l.data().size(), 1u);
        EXPECT_EQ(record(r)->iflg_zelvorpc, ZELVO_RPCI_BIDS | ZELVO_RPCI_HANDED);
        return;
      }
      EXPECT_EQ(l.k.lines("ZELVORPCBIDS: No free bids for read and/or write rdma: reserve 1 wused "),
                1u);
      EXPECT_EQ(st.nbdchunks_zelvorgnstate * ZELVO_BDCHUNK_BDS, pool);
      EXPECT_TRUE(l.data().empty());
      l.pump();
      EXPECT_TRUE(l.data().empty());
      EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
      EXPECT_EQ(record(r)->iflg_zelvorpc, ZELVO_RPCI_HANDED);

      ASSERT_EQ(zelvomunpr(&l.k.err, l.k.ctx, &bids[3], nullptr, 0), 1);
      l.pump();
      const auto d = l.data();
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(std::memcmp(d[0].data() + kHdrs, &record(r)->wbid_zelvorpc, 64), 0);
      EXPECT_EQ(record(r)->wbid_zelvorpc.locator_zelvobid, bids[3].locator_zelvobid);
      EXPECT_EQ(st.nbdchunks_zelvorgnstate * ZELVO_BDCHUNK_BDS, pool);
    });
  }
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
        {"zelvovrpc11",
         [&] {
           return zelvovrpc(l.k.ctx, l.c.h, 1, g_msg, nullptr, nullptr, 0, w.get(), nullptr, 64,
                            nullptr, 0, r.get(), 0);
         }},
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

// Two contexts in two processes: the server's RPC port holds two RPC
// receives, the caller issues two RPCs over its RPC connection, one with a
// read buffer. Each request message reaches a receive with the caller's
// write bid, as prepared at its first transmission, in the receive's bid
// area, the message in its buffer and the read buffer in its local buffer
// (on UDP no read buffer qualifies for a read bid: it travels in the
// message and the record's read bid stays zero).
namespace {

constexpr int kPairRounds = 1000;  // waits of at most 10 ms
constexpr uint32_t kLbuf = 512;

// What the server saw of one receive, sent back to the caller.
struct Landed {
  uint32_t status = 0;
  uint64_t len = 0;
  zelvobid bid{};
  uint8_t msg[256] = {};
  uint8_t lbuf[kLbuf] = {};
};

// One RPC of the caller: its message and read buffer lengths.
struct RpcCase {
  uint32_t msglen;
  uint32_t rlen;  // 0: no read buffer
};
constexpr RpcCase kCases[] = {{100, 0}, {200, 300}};

uint8_t byte_of(uint32_t c, uint32_t i, uint32_t salt) {
  return static_cast<uint8_t>(i * 11 + c * 29 + salt);
}

int rpc_server(int out, int in) {
  std::unique_ptr<zelvot> port{new zelvot{}};
  zelvoid pid{};
  zelvorqh rq[2] = {};
  zelvobid bid[2] = {};
  std::vector<std::vector<uint8_t>> buf(2, std::vector<uint8_t>(256)), lbuf(2,
                                                                      std::vector<uint8_t>(kLbuf));
  zt_madectx s("rpcsrv");
  if (s.create() != 1) return 10;
  if (zelvopini(&s.err, s.ctx, port.get(), &pid, nullptr, nullptr, ZELVORPC) != 1) return 11;
  for (int i = 0; i < 2; i++) {
    const zelvosegv v{buf[i].data(), buf[i].size()};
    if (zelvorpc_vrcv(s.ctx, port.get(), 1, &v, &rq[i], &bid[i], lbuf[i].data(), kLbuf, 0) != 1)
      return 12;
  }
  if (write(out, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return 13;
  int got = 0;
  for (int i = 0; i < kPairRounds && got < 2; i++) {
    zelvorqh *r = nullptr;
    zelvowait(&s.err, s.ctx, nullptr, &r, 10, nullptr, 0);
    if (r == nullptr) continue;
    if (r != &rq[got]) return 14;
    Landed l;
    l.status = r->rqs_zelvorqh.zelvorqsstatus;
    l.len = r->rqs_zelvorqh.len_zelvorqs;
    l.bid = bid[got];
    std::memcpy(l.msg, buf[got].data(), sizeof l.msg);
    std::memcpy(l.lbuf, lbuf[got].data(), sizeof l.lbuf);
    if (write(out, &l, sizeof l) != static_cast<ssize_t>(sizeof l)) return 15;
    got++;
  }
  if (got != 2) return 16;
  char bye = 0;
  for (int i = 0; i < kPairRounds && !zt_readable(in); i++)
    zelvowait(&s.err, s.ctx, nullptr, nullptr, 10, nullptr, 0);
  if (!zt_read_full(in, &bye, 1, 1000)) return 17;
  zelvopdel(&s.err, s.ctx, port.get(), nullptr, 0);
  s.destroy();
  return 0;
}

}  // namespace

TEST(RpcSend, RequestsReachTheServerWithTheirWriteBids) {
  ZT_NETNS({}, [&] {
    const zt_pair_result pr = zt_run_pair(rpc_server, [&](int out, int in) -> int {
      Region w;
      Cnh c;
      Rqh con;
      Rqh r[2];
      std::vector<uint8_t> msg[2];
      zelvoextcon cext{};
      cext.version_zelvoextcon = 4;
      cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(c.h) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
      zelvoext ext{ZELVO_EXT_CON, 0, &cext};
      zt_madectx k("rpccli");
      if (k.create() != 1) return 30;
      uint64_t base = reinterpret_cast<uintptr_t>(w.mem.data());
      if (zelvommap(&k.err, k.ctx, w.get(), &base, w.mem.size(), 0) != 1) return 31;
      zelvoid peer{};
      if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 32;
      if (zelvocon(k.ctx, c.h, &peer, nullptr, 0, con.get(), 0, 8192, &ext, ZELVORPC) != 1)
        return 33;
      bool open = false;
      for (int i = 0; i < kPairRounds && !open; i++) {
        zelvorqh *got = nullptr;
        zelvowait(&k.err, k.ctx, nullptr, &got, 10, nullptr, 0);
        open = got == con.get();
      }
      if (!open || con.status() != ZELVO_SUCC) return 34;

      for (int i = 0; i < 2; i++) {
        const RpcCase &rc = kCases[i];
        msg[i].resize(rc.msglen);
        for (uint32_t b = 0; b < rc.msglen; b++) msg[i][b] = byte_of(i, b, 1);
        uint8_t *rbuf = rc.rlen != 0 ? w.at(40000) : nullptr;
        for (uint32_t b = 0; b < rc.rlen; b++) rbuf[b] = byte_of(i, b, 2);
        const zelvosegv v{msg[i].data(), rc.msglen};
        EXPECT_EQ(zelvovrpc(k.ctx, c.h, 1, &v, rc.rlen != 0 ? w.get() : nullptr, rbuf, rc.rlen,
                            w.get(), w.at(4096 * i), 4096, nullptr, 0, r[i].get(), 0),
                  1);
        // The request went out at once: its write bid was prepared for it.
        zelvorpc *rpc = record(r[i]);
        if (rpc == nullptr) return 35;
        EXPECT_EQ(r[i].status(), uint32_t{ZELVO_INPROGRESS});
        EXPECT_EQ(rpc->iflg_zelvorpc, ZELVO_RPCI_BIDS | ZELVO_RPCI_HANDED);
        EXPECT_NE(rpc->snd_c_zelvorpc, 0u);
        const zelvobid zero{};
        EXPECT_EQ(std::memcmp(&rpc->rbid_zelvorpc, &zero, sizeof zero), 0);
        zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, rpc->wbid_zelvorpc.locator_zelvobid, 0);
        if (bd == nullptr) return 36;
        EXPECT_EQ(bd->buffer_zelvorbd, reinterpret_cast<uintptr_t>(w.at(4096 * i)));
        EXPECT_EQ(bd->rqh_zelvorbd, r[i].get());
      }
      for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Landed l;
        bool have = false;
        for (int n = 0; n < kPairRounds && !(have = zt_readable(in)); n++)
          zelvowait(&k.err, k.ctx, nullptr, nullptr, 10, nullptr, 0);
        if (!have || !zt_read_full(in, &l, sizeof l, 1000)) return 37;
        const RpcCase &rc = kCases[i];
        EXPECT_EQ(l.status, uint32_t{ZELVO_SUCC});
        EXPECT_EQ(l.len, uint64_t{rc.msglen} + rc.rlen);
        EXPECT_EQ(std::memcmp(&l.bid, &record(r[i])->wbid_zelvorpc, sizeof l.bid), 0);
        EXPECT_EQ(std::memcmp(l.msg, msg[i].data(), rc.msglen), 0);
        for (uint32_t b = rc.msglen; b < sizeof l.msg; b++) EXPECT_EQ(l.msg[b], 0) << b;
        for (uint32_t b = 0; b < kLbuf; b++)
          EXPECT_EQ(l.lbuf[b], b < rc.rlen ? byte_of(i, b, 2) : 0) << b;
        // The RPC still waits for its reply.
        EXPECT_EQ(r[i].status(), uint32_t{ZELVO_INPROGRESS});
      }
      const char bye = 'B';
      if (write(out, &bye, 1) != 1) return 38;
      k.destroy();
      return ::testing::Test::HasFailure() ? 39 : 0;
    });
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
  });
}

// An RPC on a connection made with ZELVOCON_LINKMTU carries
// ZELVORPC_LINKMTU in its flags, and its write bid tells the server so
// (bid flag 0x04); on another connection neither.
TEST(RpcSend, LinkMtuConnectionMarksTheWriteBid) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r1, r2, con2;
    Cnh c2;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_FALSE(cnclkit::connect_e2e(l.k, c2, con2, l.peer, l.pid, ZELVORPC | ZELVOCON_LINKMTU,
                                      0xa2)
                     .empty());
    ASSERT_EQ(w.map(l.k), 1);
    (void)l.peer.drain();
    struct Case {
      Cnh *c;
      Rqh *r;
      bool linkmtu;
    } cases[] = {{&l.c, &r1, false}, {&c2, &r2, true}};
    for (const Case &k : cases) {
      SCOPED_TRACE(k.linkmtu);
      ASSERT_EQ(l.rpc(*k.c, w, *k.r, g_msg, k.linkmtu ? 8192 : 0), 1);
      zelvorpc *rpc = record(*k.r);
      ASSERT_NE(rpc, nullptr);
      EXPECT_EQ(rpc->flg_zelvorpc & ZELVORPC_LINKMTU, k.linkmtu ? ZELVORPC_LINKMTU : 0u);
      const auto d = l.data();
      ASSERT_EQ(d.size(), 1u);
      zelvobid b{};
      std::memcpy(&b, d[0].data() + kHdrs, sizeof b);
      EXPECT_EQ(std::memcmp(&b, &rpc->wbid_zelvorpc, sizeof b), 0);
      EXPECT_EQ(b.flags_zelvobid & 0x04, k.linkmtu ? 0x04 : 0);
    }
  });
}
