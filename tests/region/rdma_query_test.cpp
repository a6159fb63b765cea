// The RDMA key exchange on the RDS stand-in. The owner's side: crafted key
// queries from a stand-in socket of the test reach a region port and are
// answered (or not) as the buffer descriptor says, with the owner's
// request and RPC ended where the query says the asker gave up. The
// asker's side: crafted key responses reach the admin port and move a
// waiting memory copy on, or are ignored; the query the asker sends is
// checked byte for byte, and one context asking itself runs the whole
// exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "rgnkit.h"
#include "../rdsstub/rdskit.h"
#include "zelvo_wire.h"
#include "core/flags.h"
#include "core/lookup.h"
#include "core/rpc.h"
#include "region/entry.h"
#include "region/map.h"
#include "region/rpc.h"
#include "core/admin_kinds.h"
#include "core/stats_ctx.h"
#include "region/rdma.h"
#include "region/rdma_query.h"
#include "transfer/segment.h"

namespace {

using namespace rgnkit;

constexpr uint32_t kHdrs = 76 + 28;

using qrymsg = zelvordmaqry_msg;
using respmsg = zelvordmaresp_msg;

sockaddr_in sa(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  return a;
}

// A context on the stand-in with a plain region and an RPC region, and a
// stand-in socket of the test that plays the other side.
struct Kit {
  Rgn plain, rpcr;
  Mem pm{1 << 16}, rm{1 << 16};
  std::vector<Rqh> q = std::vector<Rqh>(4);
  zelvobid bid[4]{};
  Ctx k;
  int fd = -1;
  sockaddr_in me{};
  std::vector<zelvorqh *> handed;

  ~Kit() {
    if (fd >= 0) rdskit::lib().close(fd);
  }
  bool up() {
    if (k.create(Sock::rds) != 1) return false;
    k.trace(2, ZELVO_TRC_ERR | ZELVO_TRC_CON);
    k.in_call(true);
    if (map(k, plain, pm) != ZELVO_SUCC || map(k, rpcr, rm) != ZELVO_SUCC) return false;
    fd = rdskit::rds_bound("127.0.0.1", 0, &me);
    return fd >= 0;
  }
  // A plain zero-copy buffer of len bytes in slot i.
  int prep(int i, uint64_t len = 4096) {
    return zelvoimprp(&k.err, k.ctx, plain.get(), &bid[i], q[static_cast<size_t>(i)].get(),
                      pm.base() + 8192u * static_cast<uint32_t>(i), len, nullptr, nullptr, 0,
                      nullptr, 1, 0);
  }
  zelvorbd *bd(const zelvobid &b) { return zelvo_findbd_by_locator(k.ctx, b.locator_zelvobid, 0); }
  const zelvoaggpid &admpid() { return k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid; }
  // The test socket as an aggregated port id.
  zelvoaggpid mypid() {
    zelvoaggpid p = admpid();
    p.ptcnt_zelvoaggpid = static_cast<uint8_t>((p.ptcnt_zelvoaggpid & ~0x7u) | 1u);
    p.ip_zelvoaggpid[0] = me.sin_addr.s_addr;
    p.port_zelvoaggpid[0] = me.sin_port;
    return p;
  }
  // A query for b, as a well-behaved asker of kind type writes it.
  qrymsg query(const zelvobid &b, uint8_t type, uint32_t status = ZELVO_RDMA_RETRY,
               uint32_t zlen = 100) {
    qrymsg m{};
    m.h.estr_zelvomadm = ZELVO_ESTR;
    m.h.kind_zelvomadm = ZELVOMADM_RDMAQRY;
    m.h.admno_zelvomadm = k.ctx->admno_zelvoctx;
    m.b.admno0_zelvordmaqry = b.admno_zelvobid;
    m.b.admno4_zelvordmaqry = 0x5151;
    m.b.rgnno_zelvordmaqry = b.rgnno_zelvobid;
    m.b.w10_zelvordmaqry[0] = b.locator_zelvobid;
    m.b.w10_zelvordmaqry[1] = b.seqno_zelvobid;
    m.b.w16_zelvordmaqry[0] = status;
    m.b.w16_zelvordmaqry[1] = zlen;
    m.b.w16_zelvordmaqry[2] = 0x21;
    m.b.w16_zelvordmaqry[3] = 0x43;
    m.b.b32_zelvordmaqry = type;
    m.b.w36_zelvordmaqry = 777;
    m.b.key_zelvordmaqry = b.zkey_zelvobid;
    m.b.aggpid_zelvordmaqry = mypid();
    return m;
  }
  // One admin datagram of len bytes behind a header template; the header's
  // region fields route it by b.
  std::vector<uint8_t> frame(const void *msg, uint32_t len, const zelvobid *b) {
    zelvomhdr mh{};
    zelvoseginit_common(k.ctx, nullptr, &mh);
    mh.flgs_zelvomhdr = 0;
    if (b != nullptr) {
      mh.rgnid_zelvomhdr = b->rgnno_zelvobid;
      mh.locator_zelvomhdr = b->locator_zelvobid;
      mh.bseqno_zelvomhdr = b->seqno_zelvobid;
    }
    zelvofhdr fh{};
    fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
    fh.flen_zelvofhdr = len;
    std::vector<uint8_t> d(kHdrs + len);
    std::memcpy(d.data(), &mh, 76);
    std::memcpy(d.data() + 76, &fh, 28);
    std::memcpy(d.data() + kHdrs, msg, len);
    return d;
  }
  void pump(int rounds = 4) {
    for (int i = 0; i < rounds; i++) {
      zelvorqh *got = nullptr;
      zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
      if (got != nullptr) handed.push_back(got);
    }
  }
  // Sends d to the region port of b (or the admin port), runs the context
  // and returns the answers the test socket got.
  std::vector<std::vector<uint8_t>> exchange(const std::vector<uint8_t> &d, const zelvobid *to) {
    const sockaddr_in dst = to != nullptr
                                ? sa(to->aggpid_zelvobid.ip_zelvoaggpid[0],
                                     to->aggpid_zelvobid.port_zelvoaggpid[0])
                                : sa(admpid().ip_zelvoaggpid[0], admpid().port_zelvoaggpid[0]);
    EXPECT_EQ(rdskit::send_to(fd, dst, d.data(), d.size()), static_cast<ssize_t>(d.size()));
    pump();
    return drain();
  }
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 8 && rdskit::readable(fd, i == 0 ? 50 : 0); i++) {
      std::vector<uint8_t> b(2048);
      const rdskit::Rcv r = rdskit::recv_from(fd, b.data(), b.size(), 0, 0);
      if (r.n <= 0) break;
      b.resize(static_cast<size_t>(r.n));
      out.push_back(std::move(b));
    }
    return out;
  }
  // Hands an admin message of len bytes to the key-response handler as
  // the dispatcher does after its checks.
  void deliver(const void *msg, uint32_t len) {
    zelvoctxconn &c = k.ctx->conn_zelvoctx;
    std::memset(c.admmsg_zelvoctx, 0, sizeof c.admmsg_zelvoctx);
    std::memcpy(c.admmsg_zelvoctx, msg, len);
    c.admlen_zelvoctx = len;
    c.swapped_zelvoctx = 0;
    zelvodordmaresp(&k.err, k.ctx, nullptr);
  }
  size_t handed_count(const zelvorqh *r) const {
    size_t n = 0;
    for (const zelvorqh *h : handed) n += h == r;
    return n;
  }
};

// The response a query of m should get.
respmsg expected(const qrymsg &m, uint8_t result, uint64_t nkey) {
  respmsg r{};
  r.h.estr_zelvomadm = ZELVO_ESTR;
  r.h.kind_zelvomadm = ZELVOMADM_RDMARESP;
  r.h.admno_zelvomadm = m.b.admno4_zelvordmaqry;
  r.b.admno0_zelvordmaresp = m.b.admno0_zelvordmaqry;
  r.b.admno4_zelvordmaresp = m.b.admno4_zelvordmaqry;
  r.b.rgnno_zelvordmaresp = m.b.rgnno_zelvordmaqry;
  r.b.w10_zelvordmaresp[0] = m.b.w10_zelvordmaqry[0];
  r.b.w10_zelvordmaresp[1] = m.b.w10_zelvordmaqry[1];
  r.b.w16_zelvordmaresp = m.b.w16_zelvordmaqry[2];
  r.b.w20_zelvordmaresp = m.b.w16_zelvordmaqry[3];
  r.b.b24_zelvordmaresp = m.b.b32_zelvordmaqry;
  r.b.b25_zelvordmaresp = result;
  r.b.okey_zelvordmaresp = m.b.key_zelvordmaqry;
  r.b.nkey_zelvordmaresp = nkey;
  return r;
}

// Queries for a plain zero-copy buffer: each is answered with the result
// its fault calls for, byte for byte, and only a valid one changes the key.
// A query shorter than its kind, or of another admin kind, gets no answer.
TEST(RdmaQuery, ResponderAnswersEachCraftedQueryAsTheDescriptorSays) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    enum What { kGood, kSadmno, kRgnno, kBidx, kType0, kSeqno, kKey, kKind, kLenEq, kLenOver,
                kShort, kOtherKind };
    struct Case {
      What what;
      int result;         // 0: no answer
      bool newkey;
      const char *line;   // traced by the owner
    } const cases[] = {
        {kGood, 5, true, "ZELVODORDMAQRY: refresh key (rpc (nil)) bdloc"},
        {kSadmno, 2, false, "ZELVODORDMAQRY: bad rdma key query request"},
        {kRgnno, 2, false, "ZELVODORDMAQRY: bad rdma key query request"},
        {kBidx, 2, false, "ZELVODORDMAQRY: bad rdma key query request"},
        {kType0, 2, false, "ZELVODORDMAQRY: bad rdma key query request"},
        {kSeqno, 1, false, "ZELVODORDMAQRY: stale rdma key query request"},
        {kKey, 1, false, "ZELVODORDMAQRY: stale rdma key query request"},
        {kKind, 3, false, "ZELVODORDMAQRY: ERROR - bad rqh"},
        {kLenEq, 5, true, "ZELVODORDMAQRY: refresh key"},
        {kLenOver, 4, false, "ZELVODORDMAQRY: ERROR - bad length 4097, expected < 4096"},
        {kShort, 0, false, "zelvodordmaqry: short query of 95 bytes dropped"},
        {kOtherKind, 0, false, "ZELVORECVNXTFRAG: bad typerval"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.what));
      Kit t;
      ASSERT_TRUE(t.up());
      ASSERT_EQ(t.prep(0), ZELVO_SUCC) << t.k.err.oi_zelvooserr;
      ASSERT_EQ(t.prep(1), ZELVO_SUCC);
      zelvorbd *bd = t.bd(t.bid[0]);
      ASSERT_NE(bd, nullptr);
      const uint64_t oldkey = bd->zkey_zelvorbd;
      ASSERT_NE(oldkey, 0u);
      const uint64_t flushed = zelvo_rdma_mstat(t.k.ctx)->rdma_flushed_ops_zelvomstat;
      qrymsg m = t.query(t.bid[0], 3);
      uint32_t len = sizeof m;
      switch (c.what) {
        case kSadmno: m.b.admno0_zelvordmaqry ^= 0x10; break;
        case kRgnno: m.b.rgnno_zelvordmaqry ^= 0x100; break;
        case kBidx: m.b.w10_zelvordmaqry[0] = t.bid[1].locator_zelvobid; break;
        case kType0: m.b.b32_zelvordmaqry = 0; break;
        case kSeqno: m.b.w10_zelvordmaqry[1]++; break;
        case kKey: m.b.key_zelvordmaqry ^= 1; break;
        case kKind: m.b.b32_zelvordmaqry = 2; break;
        case kLenEq: m.b.w16_zelvordmaqry[1] = 4096; break;
        case kLenOver: m.b.w16_zelvordmaqry[1] = 4097; break;
        case kShort: len = sizeof m - 1; break;
        case kOtherKind: m.h.kind_zelvomadm = ZELVOMADM_RDMARESP; break;
        default: break;
      }
      const auto got = t.exchange(t.frame(&m, len, &t.bid[0]), &t.bid[0]);
      EXPECT_GE(t.k.lines(c.line), 1u);
      // The buffer stays prepared and armed whatever the query.
      EXPECT_EQ(t.bd(t.bid[0]), bd);
      EXPECT_EQ(bd->rqh_zelvorbd, t.q[0].get());
      EXPECT_EQ(t.q[0]->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
      EXPECT_TRUE(t.handed.empty());
      if (c.result == 0) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(bd->zkey_zelvorbd, oldkey);
        EXPECT_EQ(zelvo_rdma_mstat(t.k.ctx)->rdma_flushed_ops_zelvomstat, flushed);
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].size(), kHdrs + sizeof(respmsg));
      const uint64_t nkey = c.newkey ? bd->zkey_zelvorbd : 0;
      const respmsg want = expected(m, static_cast<uint8_t>(c.result), nkey);
      EXPECT_EQ(std::memcmp(got[0].data() + kHdrs, &want, sizeof want), 0);
      EXPECT_EQ(got[0][76], ZELVO_FTYPE_ADMIN);
      if (c.newkey) {
        EXPECT_NE(bd->zkey_zelvorbd, oldkey);
        EXPECT_NE(bd->zkey_zelvorbd, 0u);
      } else {
        EXPECT_EQ(bd->zkey_zelvorbd, oldkey);
      }
      EXPECT_EQ(zelvo_rdma_mstat(t.k.ctx)->rdma_flushed_ops_zelvomstat,
                flushed + (c.result >= 4 ? 1u : 0u));
    }
  });
}

// A refresh the stand-in refuses answers 4 and leaves a plain buffer armed
// without a key; a failure notice for a plain buffer gets no answer and
// completes its armed request once, failed with sub-code 1 and the record
// "remote RDMA failure" at "zelvo".
TEST(RdmaQuery, PlainBufferRefreshFailureAndFailureNotice) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    {
      Kit t;
      ASSERT_TRUE(t.up());
      ASSERT_EQ(t.prep(0), ZELVO_SUCC);
      auto fail = reinterpret_cast<zelvords_fail_get_mr_fn>(
          dlsym(rdskit::lib().h, "zelvords_fail_get_mr"));
      ASSERT_NE(fail, nullptr);
      const qrymsg m = t.query(t.bid[0], 3);
      fail(EINVAL, 1);
      const auto got = t.exchange(t.frame(&m, sizeof m, &t.bid[0]), &t.bid[0]);
      ASSERT_EQ(got.size(), 1u);
      const respmsg want = expected(m, 4, 0);
      EXPECT_EQ(std::memcmp(got[0].data() + kHdrs, &want, sizeof want), 0);
      EXPECT_GE(t.k.lines("ZELVODORDMAQRY: refresh key failure key="), 1u);
      EXPECT_EQ(t.q[0]->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
      EXPECT_TRUE(t.handed.empty());
    }
    {
      Kit t;
      ASSERT_TRUE(t.up());
      ASSERT_EQ(t.prep(0), ZELVO_SUCC);
      const qrymsg m = t.query(t.bid[0], 3, ZELVO_RDMAQRY_GAVEUP);
      const auto got = t.exchange(t.frame(&m, sizeof m, &t.bid[0]), &t.bid[0]);
      EXPECT_TRUE(got.empty());
      t.pump(6);
      EXPECT_EQ(t.handed_count(t.q[0].get()), 1u);
      EXPECT_EQ(t.q[0]->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
      EXPECT_EQ(t.q[0]->rqs_zelvorqh.subcode_zelvorqs, 1u);
      EXPECT_EQ(op(t.q[0]->err_zelvorqh), "remote RDMA failure");
      EXPECT_EQ(loc(t.q[0]->err_zelvorqh), "zelvo");
      EXPECT_GE(t.k.lines("ZELVODORDMAQRY: rdma failed rqh="), 1u);
      EXPECT_GE(t.k.lines("ZELVODORDMAQRY:  rdma failure - cleaning up cnh (nil)"), 1u);
    }
  });
}

// A region-update request armed for bid of rpc, as the RPC send arms its
// client request and the bid preparation its read request.
void arm_for_rpc(Kit &t, zelvorqh *r, zelvorpc *rpc, zelvobid *bid) {
  r->ctx_zelvorqh = t.k.ctx;
  r->type_zelvorqh = zelvorqtypMUPD;
  r->flags_zelvorqh = ZELVORQH_RPC;
  r->rqs_zelvorqh.type_zelvorqs = zelvorqtypMUPD;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  r->rqs_zelvorqh.err_zelvorqs = &r->err_zelvorqh;
  r->rqs_zelvorqh.bid_zelvorqs = reinterpret_cast<zelvobid *>(t.rpcr.get());
  r->rgn_zelvorqh = t.rpcr.get();
  r->rpc_zelvorqh = rpc;
  r->bid_zelvorqh = bid;
  r->mupstate_zelvorqh = ZELVO_MUPD_PENDING;
}

// An RPC's write and read buffers armed as the RPC send arms them. A
// failure notice for either fails the RPC once (its client request FAIL,
// sub-code 1, "remote RDMA failure" at "zelvo"), gives both buffers back
// and releases the record; closed records are freed at once, so a read of
// the record after its release would be caught. A status-110 query for the
// read buffer is answered with a new key and moves the RPC's exchange
// stamps on.
TEST(RdmaQuery, FailureNoticeForWriteAndReadBidsFailsTheRpcOnce) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    for (const uint8_t type : {uint8_t{2}, uint8_t{1}}) {
      SCOPED_TRACE(type);
      Rqh client;  // outlives the context
      Kit t;
      ASSERT_TRUE(t.up());
      t.k.ctx->iflags_zelvoctx |= ZELVO_IFLG_FREECLOSED;
      // RPC buffers of this size go by zero copy.
      t.k.ctx->prm_zelvoctx.minzcpy_zelvoprmst = 1;
      t.k.ctx->prm_zelvoctx.minrpczcpy_zelvoprmst = 1;
      zelvorpc *rpc = zelvorpc_take(&t.k.err, t.k.ctx);
      ASSERT_NE(rpc, nullptr);
      rpc->status_zelvorpc = ZELVO_INPROGRESS;
      rpc->wrgn_zelvorpc = rpc->rrgn_zelvorpc = t.rpcr.get();
      rpc->rqh_zelvorpc = client.get();
      rpc->sendrqh_zelvorpc.rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
      zelvorqh *rr = &rpc->rbidrqh_zelvorpc;
      arm_for_rpc(t, client.get(), rpc, &rpc->wbid_zelvorpc);
      arm_for_rpc(t, rr, rpc, &rpc->rbid_zelvorpc);
      ASSERT_EQ(zelvoimprp(&t.k.err, t.k.ctx, t.rpcr.get(), &rpc->wbid_zelvorpc, client.get(),
                           t.rm.base(), 4096, nullptr, nullptr, 0, rpc, 1, 0),
                ZELVO_SUCC)
          << t.k.err.oi_zelvooserr;
      ASSERT_EQ(zelvoimprp(&t.k.err, t.k.ctx, t.rpcr.get(), &rpc->rbid_zelvorpc, rr,
                           t.rm.base() + 8192, 4096, nullptr, nullptr, 0, rpc, 1, 1),
                ZELVO_SUCC);
      rpc->iflg_zelvorpc |= ZELVO_RPCI_BIDS | ZELVO_RPCI_RBID;
      const zelvobid wb = rpc->wbid_zelvorpc, rb = rpc->rbid_zelvorpc;
      const zelvobid &target = type == 2 ? wb : rb;
      const uint32_t used = t.k.st().nusedbd_zelvorgnstate;

      // A fresh key first (for the read buffer: read-only registration).
      qrymsg m = t.query(target, type);
      const uint64_t clk = t.k.ctx->clk_zelvoctx;
      auto got = t.exchange(t.frame(&m, sizeof m, &target), &target);
      ASSERT_EQ(got.size(), 1u);
      const zelvorbd *bd = t.bd(target);
      ASSERT_NE(bd, nullptr);
      const respmsg want = expected(m, 5, bd->zkey_zelvorbd);
      EXPECT_EQ(std::memcmp(got[0].data() + kHdrs, &want, sizeof want), 0);
      EXPECT_GT(rpc->xchg_c_zelvorpc, clk);
      EXPECT_LE(rpc->xchg_c_zelvorpc, t.k.ctx->clk_zelvoctx);
      EXPECT_EQ(rpc->xchg_ts_zelvorpc, t.k.ctx->xfer_zelvoctx.now_zelvoctx);

      // The asker gives up, naming the new key.
      zelvobid now = target;
      now.zkey_zelvobid = bd->zkey_zelvorbd;
      m = t.query(now, type, ZELVO_RDMAQRY_GAVEUP);
      got = t.exchange(t.frame(&m, sizeof m, &now), &now);
      EXPECT_TRUE(got.empty());
      t.pump(6);
      EXPECT_EQ(t.handed_count(client.get()), 1u);
      EXPECT_EQ(client->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
      EXPECT_EQ(client->rqs_zelvorqh.subcode_zelvorqs, 1u);
      EXPECT_EQ(op(client->err_zelvorqh), "remote RDMA failure");
      EXPECT_EQ(loc(client->err_zelvorqh), "zelvo");
      EXPECT_EQ(client->rpc_zelvorqh, nullptr);
      EXPECT_EQ(t.k.st().nusedbd_zelvorgnstate, used - 2);
      // A repeated notice names a buffer that moved on: nothing more.
      got = t.exchange(t.frame(&m, sizeof m, &now), &now);
      t.pump(6);
      EXPECT_EQ(t.handed_count(client.get()), 1u);
    }
  });
}

// ---- the asker's side ----

// A memory copy without a handle waiting for a new key for the owner's
// buffer b (bid copy in the request), on the context's pending list.
void waiting_copy(Kit &t, zelvorqh *r, const zelvobid &b) {
  std::memset(static_cast<void *>(r), 0, sizeof *r);
  r->type_zelvorqh = zelvorqtypMCPY;
  r->rqs_zelvorqh.type_zelvorqs = zelvorqtypMCPY;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  r->rqs_zelvorqh.err_zelvorqs = &r->err_zelvorqh;
  r->ctx_zelvorqh = t.k.ctx;
  r->mcpbid_zelvorqh = b;
  r->mcpy_flags_zelvorqh = 0x1 | 0x8;
  r->zb_zelvorqh.rqstatus_zelvozblk = ZELVO_RDMA_RETRY;
  r->zb_zelvorqh.comp_zelvozblk = 1;
  szelvoq *h = &t.k.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx;
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &r->links_zelvorqh);
}

respmsg response(Kit &t, const zelvobid &b, uint8_t type, uint8_t result, uint64_t nkey) {
  respmsg m{};
  m.h.estr_zelvomadm = ZELVO_ESTR;
  m.h.kind_zelvomadm = ZELVOMADM_RDMARESP;
  m.h.admno_zelvomadm = t.k.ctx->admno_zelvoctx;
  m.b.admno0_zelvordmaresp = b.admno_zelvobid;
  m.b.admno4_zelvordmaresp = t.k.ctx->admno_zelvoctx;
  m.b.rgnno_zelvordmaresp = b.rgnno_zelvobid;
  m.b.w10_zelvordmaresp[0] = b.locator_zelvobid;
  m.b.w10_zelvordmaresp[1] = b.seqno_zelvobid;
  m.b.b24_zelvordmaresp = type;
  m.b.b25_zelvordmaresp = result;
  m.b.okey_zelvordmaresp = b.zkey_zelvobid;
  m.b.nkey_zelvordmaresp = nkey;
  return m;
}

// Crafted responses for a waiting copy without a handle: a new key marks
// it for resubmission (a second response is then ignored); a stale answer
// takes it as delivered through a simulated successful completion, which
// the completion pass hands out; every refusal, a refresh without a key and
// a result no owner sends fail it once; responses that name something else
// leave it waiting. The handler gets each response as the dispatcher hands
// it over; one a byte short of its kind goes through the admin port, whose
// dispatcher drops it.
TEST(RdmaQuery, AskerTakesOrIgnoresEachCraftedResponse) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    enum What { kKey, kSecond, kStale, kBad, kRqh, kErr, kNoKey, kNine, kSadmno, kAadmno,
                kType0, kType7, kNoAch, kNoMcph, kShort, kOtherSts, kNotSent };
    enum Ends { kWaits, kResubmits, kSimulated, kFails };
    struct Case {
      What what;
      Ends ends;
      const char *line;
    } const cases[] = {
        {kKey, kResubmits, "ZELVODORDMARESP: enter type=3"},
        {kSecond, kResubmits, "ZELVODORDMARESP: rqh mcpy wrong state"},
        {kStale, kSimulated, "result=1 okey="},
        {kBad, kFails, "result=2 okey="},
        {kRqh, kFails, "result=3 okey="},
        {kErr, kFails, "result=4 okey="},
        {kNoKey, kFails, "result=5 okey="},
        {kNine, kFails, "result=9 okey="},
        {kSadmno, kWaits, "ZELVODORDMARESP: rqh not valid"},
        {kAadmno, kWaits, "zelvodordmaresp: bad msg flags="},
        {kType0, kWaits, "zelvodordmaresp: bad msg flags="},
        {kType7, kWaits, "ZELVODORDMARESP: unknown type 7"},
        {kNoAch, kWaits, "ZELVODORDMARESP: bad resp. ach"},
        {kNoMcph, kWaits, "ZELVODORDMARESP: bad response mcph"},
        {kShort, kWaits, nullptr},
        {kOtherSts, kWaits, "ZELVODORDMARESP: rqh not valid"},
        {kNotSent, kWaits, "ZELVODORDMARESP: rqh mcpy wrong state"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.what));
      Rqh cp;  // outlives the context
      Kit t;
      ASSERT_TRUE(t.up());
      ASSERT_EQ(t.prep(0), ZELVO_SUCC);
      waiting_copy(t, cp.get(), t.bid[0]);
      const uint64_t nk = 0xabcdef1234ull;
      respmsg m = response(t, t.bid[0], 3, 5, nk);
      switch (c.what) {
        case kStale: m.b.b25_zelvordmaresp = 1; m.b.nkey_zelvordmaresp = 0; break;
        case kBad: m.b.b25_zelvordmaresp = 2; break;
        case kRqh: m.b.b25_zelvordmaresp = 3; break;
        case kErr: m.b.b25_zelvordmaresp = 4; break;
        case kNoKey: m.b.nkey_zelvordmaresp = 0; break;
        case kNine: m.b.b25_zelvordmaresp = 9; break;
        case kSadmno: m.b.admno0_zelvordmaresp ^= 0x40; break;
        case kAadmno: m.b.admno4_zelvordmaresp ^= 0x40; break;
        case kType0: m.b.b24_zelvordmaresp = 0; break;
        case kType7: m.b.b24_zelvordmaresp = 7; break;
        case kNoAch: m.b.b24_zelvordmaresp = 1; m.b.w20_zelvordmaresp = 0x7777; break;
        case kNoMcph: m.b.b24_zelvordmaresp = 2; m.b.w16_zelvordmaresp = 0x7777; break;
        case kOtherSts: cp->zb_zelvorqh.rqstatus_zelvozblk = 2; break;
        case kNotSent: cp->mcpy_flags_zelvorqh = 0x1; break;
        default: break;
      }
      const uint32_t flags0 = cp->mcpy_flags_zelvorqh;
      const uint32_t sts0 = cp->zb_zelvorqh.rqstatus_zelvozblk;
      if (c.what == kShort) {
        t.exchange(t.frame(&m, sizeof m - 1, nullptr), nullptr);
      } else {
        t.deliver(&m, sizeof m);
      }
      if (c.what == kSecond) {
        m.b.nkey_zelvordmaresp = nk + 1;
        t.deliver(&m, sizeof m);
      }
      if (c.line != nullptr) {
        EXPECT_GE(t.k.lines(c.line), 1u);
      }
      szelvoq *pending = &t.k.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx;
      const bool listed = on_list(pending, &cp->links_zelvorqh);
      switch (c.ends) {
        case kWaits:
          EXPECT_TRUE(listed);
          EXPECT_EQ(cp->mcpy_flags_zelvorqh, flags0);
          EXPECT_EQ(cp->zb_zelvorqh.rqstatus_zelvozblk, sts0);
          EXPECT_EQ(cp->mcpbid_zelvorqh.zkey_zelvobid, t.bid[0].zkey_zelvobid);
          EXPECT_EQ(t.handed_count(cp.get()), 0u);
          break;
        case kResubmits:
          EXPECT_TRUE(listed);
          EXPECT_EQ(cp->mcpy_flags_zelvorqh, 0x4u);
          EXPECT_EQ(cp->mcpbid_zelvorqh.zkey_zelvobid, nk);
          EXPECT_EQ(cp->zb_zelvorqh.rqstatus_zelvozblk, ZELVO_RDMA_RETRY);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
          break;
        case kSimulated: {
          EXPECT_TRUE(listed);
          EXPECT_EQ(cp->mcpy_flags_zelvorqh, 0x1u | 0x100u);
          EXPECT_EQ(cp->zb_zelvorqh.rqstatus_zelvozblk, 0u);
          const zelvozreq &z = cp->zb_zelvorqh.zreq_zelvozblk;
          EXPECT_EQ(z.tag_zelvozreq, ZELVO_ZREQ_TAG);
          EXPECT_EQ(z.state_zelvozreq, ZELVO_ZREQ_SUCCESS);
          EXPECT_TRUE(on_list(&t.k.ctx->rgn_zelvoctx.zcompq_zelvoctx, &z.link_zelvozreq));
          // The completion pass completes it as a success, once.
          t.pump(6);
          EXPECT_EQ(t.handed_count(cp.get()), 1u);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
          EXPECT_FALSE(on_list(pending, &cp->links_zelvorqh));
          break;
        }
        case kFails:
          EXPECT_FALSE(listed);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
          EXPECT_EQ(cp->rqs_zelvorqh.subcode_zelvorqs, 1u);
          EXPECT_EQ(cp->mcpy_flags_zelvorqh, 0u);
          EXPECT_EQ(op(cp->err_zelvorqh), "remote RDMA failure");
          t.pump(6);
          EXPECT_EQ(t.handed_count(cp.get()), 1u);
          break;
      }
      // Off the context's list before the request goes.
      if (on_list(pending, &cp->links_zelvorqh)) szelvoq_remove(&cp->links_zelvorqh);
    }
  });
}

// The query a waiting copy sends, byte for byte, to the owner's region
// port; its query-sent bit set. An owner address no path can be built to
// sends nothing and leaves the bit clear, so that the next pass tries again.
TEST(RdmaQuery, AskerQueryIsLaidOutAndMarkedOnlyWhenSent) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    Rqh cp;
    Kit t;
    ASSERT_TRUE(t.up());
    zelvobid b{};
    b.admno_zelvobid = 0x3131;
    b.crepid_zelvobid = 4242;
    b.rgnno_zelvobid = 17;
    b.locator_zelvobid = 33;
    b.seqno_zelvobid = 44;
    b.zkey_zelvobid = 0x1122334455667788ull;
    b.flags_zelvobid = 0x80;
    b.aggpid_zelvobid = t.mypid();
    waiting_copy(t, cp.get(), b);
    cp->mcpy_flags_zelvorqh = 0x1;
    cp->seg_zelvorqh.ulen_zelvosegfmt = 5000;
    zelvosndrdmaqry(t.k.ctx, cp.get(), ZELVO_RDMA_RETRY);
    EXPECT_EQ(cp->mcpy_flags_zelvorqh, 0x1u | 0x8u);
    const auto got = t.drain();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), kHdrs + sizeof(qrymsg));
    zelvomhdr mh;
    std::memcpy(&mh, got[0].data(), sizeof mh);
    EXPECT_EQ(mh.rgnid_zelvomhdr, 17);
    EXPECT_EQ(mh.locator_zelvomhdr, 33);
    EXPECT_EQ(mh.bseqno_zelvomhdr, 44);
    EXPECT_EQ(mh.sconno_zelvomhdr, 0u);
    EXPECT_EQ(mh.acno_zelvomhdr, 0u);
    EXPECT_EQ(mh.bsconno_zelvomhdr, 0u);
    EXPECT_EQ(mh.acqn_zelvomhdr, 0u);
    qrymsg want{};
    want.h.estr_zelvomadm = ZELVO_ESTR;
    want.h.kind_zelvomadm = ZELVOMADM_RDMAQRY;
    want.h.admno_zelvomadm = 0x3131;
    want.b.admno0_zelvordmaqry = 0x3131;
    want.b.admno4_zelvordmaqry = t.k.ctx->admno_zelvoctx;
    want.b.rgnno_zelvordmaqry = 17;
    want.b.w10_zelvordmaqry[0] = 33;
    want.b.w10_zelvordmaqry[1] = 44;
    want.b.w16_zelvordmaqry[0] = ZELVO_RDMA_RETRY;
    want.b.w16_zelvordmaqry[1] = 5000;
    want.b.b32_zelvordmaqry = 3;
    want.b.w36_zelvordmaqry = zelvo_ospid(t.k.ctx);
    want.b.key_zelvordmaqry = 0x1122334455667788ull;
    want.b.aggpid_zelvordmaqry = t.admpid();
    EXPECT_EQ(std::memcmp(got[0].data() + kHdrs, &want, sizeof want), 0);
    EXPECT_GE(t.k.lines("zelvosndrdmaqry retry sadmno=3131"), 1u);

    // No path to the owner: nothing leaves, the bit stays clear.
    cp->mcpy_flags_zelvorqh = 0x1;
    cp->mcpbid_zelvorqh.aggpid_zelvobid.ptcnt_zelvoaggpid = 0;
    t.k.trace(2, ZELVO_TRC_ERR | ZELVO_TRC_CON);
    zelvosndrdmaqry(t.k.ctx, cp.get(), ZELVO_RDMA_RETRY);
    EXPECT_EQ(cp->mcpy_flags_zelvorqh, 0x1u);
    EXPECT_TRUE(t.drain().empty());
    EXPECT_GE(t.k.lines("zelvosndrdmaqry failed to convert sspid"), 1u);
    szelvoq_remove(&cp->links_zelvorqh);
  });
}

// Two contexts on the stand-in: a plain zero-copy copy whose push the
// stand-in fails (remote error, or dropped) goes through one key query;
// the owner answers with a new key, the copier pushes again with it, the
// data land byte-exact and the copy completes once.
TEST(RdmaQuery, AFailedPlainPushGetsANewKeyAndCompletes) {
  for (const int32_t status : {1, 3}) {
    SCOPED_TRACE(status);
    ZT_NETNS({.timeout_ms = 60000}, [&] {
      Rqh armed, cp;
      Rgn rg;
      Mem m{1 << 16};
      std::vector<uint8_t> data(3000);
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
      zelvobid bid{};
      Ctx owner, copier;
      ASSERT_EQ(owner.create(Sock::rds), 1);
      ASSERT_EQ(copier.create(Sock::rds), 1);
      owner.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_CON);
      copier.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_MCPY);
      owner.in_call(true);
      ASSERT_EQ(map(owner, rg, m), ZELVO_SUCC);
      ASSERT_EQ(zelvoimprp(&owner.err, owner.ctx, rg.get(), &bid, armed.get(), m.base() + 256,
                           4096, nullptr, nullptr, 0, nullptr, 1, 0),
                ZELVO_SUCC);
      owner.in_call(false);
      const uint64_t oldkey = bid.zkey_zelvobid;
      auto force = reinterpret_cast<zelvords_force_status_fn>(
          dlsym(rdskit::lib().h, "zelvords_force_status"));
      ASSERT_NE(force, nullptr);
      ASSERT_EQ(force(status, 1), 0);
      const zelvosegv v{data.data(), data.size()};
      ASSERT_EQ(zelvomcpy(&copier.err, copier.ctx, nullptr, &bid, 1, &v, cp.get(), 0), ZELVO_SUCC);
      std::vector<zelvorqh *> got;
      for (int i = 0; i < 200 && got.empty(); i++) {
        for (Ctx *k : {&copier, &owner}) {
          zelvorqh *r = nullptr;
          zelvowait(&k->err, k->ctx, nullptr, &r, 0, nullptr, 0);
          if (r != nullptr && k == &copier) got.push_back(r);
        }
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], cp.get());
      EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
      EXPECT_EQ(cp->rqs_zelvorqh.len_zelvorqs, data.size());
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(m.base() + 256), data.data(),
                            data.size()),
                0);
      EXPECT_EQ(cp->zb_zelvorqh.nsnd_zelvozblk, 2u);
      EXPECT_EQ(copier.lines("zelvosndrdmaqry retry"), 1u);
      // One refresh: its line and the line's redacted twin.
      EXPECT_EQ(owner.lines("ZELVODORDMAQRY: refresh key (rpc (nil))"), 2u);
      EXPECT_EQ(owner.client.count_label("ZELVODORDMAQRY: refresh key (rpc (nil)) bdloc", 9), 1u);
      EXPECT_EQ(copier.lines("result=5 okey="), 1u);
      EXPECT_NE(cp->mcpbid_zelvorqh.zkey_zelvobid, oldkey);
      const zelvorbd *bd = zelvo_findbd_by_locator(owner.ctx, bid.locator_zelvobid, 0);
      ASSERT_NE(bd, nullptr);
      EXPECT_EQ(cp->mcpbid_zelvorqh.zkey_zelvobid, bd->zkey_zelvorbd);
      EXPECT_TRUE(szelvoq_isempty(&copier.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx));
    });
  }
}

}  // namespace
