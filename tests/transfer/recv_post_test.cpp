// Receive posting through the receive calls and the choice of the receive
// for an arriving fragment: the total fixed by the first receive, caller
// errors refused with nothing queued, empty receives, the caller's request
// given back when a bound one takes the fragment, and the smallest
// fragment size with an accept before and after the first receive.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recvkit.h"

namespace {

using namespace recvkit;

struct Refusal {
  const char *name;
  bool rpc;                                      // RPC port with a buffer id
  std::function<int(Ctx &, Port &, Rcv &)> first;  // what the port saw before, or null
  std::function<int(Ctx &, Port &, Rcv &)> call;
  const char *loc, *expr;
};

zelvobid g_bid{};
std::vector<uint8_t> g_ddp(64);

int plain(Ctx &k, Port &p, Rcv &r) { return r.post(k, p); }
int with_lbuf(Ctx &k, Port &p, Rcv &r) {
  return zelvorpc_vrcv(k.ctx, p.p(), 1, &r.v, &r.r, &g_bid, g_ddp.data(),
                       64, 0);
}
int rpc_no_lbuf(Ctx &k, Port &p, Rcv &r) {
  return zelvorpc_vrcv(k.ctx, p.p(), 1, &r.v, &r.r, &g_bid, nullptr, 0, 0);
}

TEST(RecvPost, FirstReceiveFixesTheTotal) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    Port p(k.ctx);
    Rcv a(100), b(100), c(50);
    ASSERT_EQ(a.post(k, p), 1);
    EXPECT_EQ(a.status(), static_cast<uint32_t>(ZELVO_INPROGRESS));
    EXPECT_EQ(a.r.type_zelvorqh, static_cast<uint32_t>(zelvorqtypRCV));
    EXPECT_EQ(a.r.port_zelvorqh, p.p());
    EXPECT_EQ(p.pt.msgsz_zelvot, 100u);
    EXPECT_EQ(p.pt.min_frag_sz_ach, 100u);
    EXPECT_TRUE(p.pt.flags_zelvot & ZELVO_PT_NO_RDMA_RBUF);
    ASSERT_EQ(b.post(k, p), 1);
    EXPECT_GT(b.r.serial_zelvorqh, a.r.serial_zelvorqh);
    EXPECT_EQ(c.post(k, p), 2);
    EXPECT_EQ(c.status(), static_cast<uint32_t>(ZELVO_FAIL));
    EXPECT_EQ(c.r.err_zelvorqh.code_zelvooserr, 2u) << "internal error";
    EXPECT_STREQ(c.r.err_zelvorqh.loc_zelvooserr, "zelvoivrcv0");
    EXPECT_STREQ(c.r.err_zelvorqh.oi_zelvooserr, "port->msgsz_zelvot == dlen");
    EXPECT_EQ(p.queued(), 2u);
    EXPECT_EQ(p.head(), &a.r);
    EXPECT_EQ(p.pt.nreqs_zelvot, 2u);
    EXPECT_EQ(p.pt.free_rbufs_zelvot, 2u);
    EXPECT_EQ(p.stats.tot_rcvs_zelvopstat, 2u);
    EXPECT_EQ(p.stats.rbufs_zelvopstat, 2u);
    EXPECT_EQ(p.stats.free_rbufs_zelvopstat, 2u);
  });
}

TEST(RecvPost, CallerErrorsRefused) {
  const Refusal cases[] = {
      {"synchronous", false, nullptr,
       [](Ctx &k, Port &p, Rcv &r) { return r.post(k, p, 0x80000000u); }, "zelvovrcv1",
       "!bit(flags, ZELVOSYNC)"},
      {"local buffer after none", true, rpc_no_lbuf, with_lbuf, "zelvoivrcv4",
       "!bit(port->flags_zelvot, ZELVO_PT_NO_RDMA_RBUF)"},
      {"no local buffer after one", true, with_lbuf, rpc_no_lbuf, "zelvoivrcv4",
       "!bit(port->flags_zelvot, ZELVO_PT_RDMA_RBUF)"},
      {"empty receive without a DDP length", false, plain,
       [](Ctx &k, Port &p, Rcv &r) { return r.post(k, p, ZELVO_RCV_EMPTY); }, "zelvoivrcv_141107",
       "port->ddplen_zelvot"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      Port p(k.ctx);
      if (c.rpc) p.pt.flags_zelvot |= ZELVORPC;
      Rcv before(100), r(100);
      if (c.first) {
        ASSERT_EQ(c.first(k, p, before), 1);
      }
      const zelvot was = p.pt;
      EXPECT_EQ(c.call(k, p, r), 2);
      EXPECT_EQ(r.status(), static_cast<uint32_t>(ZELVO_FAIL));
      EXPECT_EQ(r.r.err_zelvorqh.code_zelvooserr, 2u);
      // The location field holds 12 characters of the tag.
      EXPECT_EQ(std::string(r.r.err_zelvorqh.loc_zelvooserr), std::string(c.loc).substr(0, 12));
      EXPECT_STREQ(r.r.err_zelvorqh.oi_zelvooserr, c.expr);
      EXPECT_EQ(p.pt.flags_zelvot, was.flags_zelvot);
      EXPECT_EQ(p.pt.nreqs_zelvot, was.nreqs_zelvot);
      EXPECT_EQ(p.pt.nempty_zelvot, was.nempty_zelvot);
      EXPECT_EQ(p.pt.free_rbufs_zelvot, was.free_rbufs_zelvot);
      EXPECT_EQ(p.pt.msgsz_zelvot, was.msgsz_zelvot);
      EXPECT_EQ(p.queued(), c.first ? 1u : 0u);
    });
  }
}

// An empty receive takes the port's DDP length as a placeholder so that its
// total matches, then waits on the empty-receive queue without one.
TEST(RecvPost, EmptyReceive) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    Port p(k.ctx);
    p.pt.flags_zelvot |= ZELVORPC;
    Rcv first(100), e(100);
    ASSERT_EQ(with_lbuf(k, p, first), 1);
    EXPECT_EQ(p.pt.ddplen_zelvot, 64u);
    EXPECT_EQ(p.pt.msgsz_zelvot, 64u + 100u + 64u) << "buffer id, user data, DDP part";
    zelvoext ext{};
    ext.kind_zelvoext = 25;
    ext.ptr_zelvoext = reinterpret_cast<void *>(uintptr_t{0x1234567890ull});
    ASSERT_EQ(zelvorpc_vrcv_ext(k.ctx, p.p(), 1, &e.v, &e.r, &g_bid, nullptr, 0, &ext,
                                ZELVO_RCV_EMPTY),
              1)
        << e.r.err_zelvorqh.oi_zelvooserr;
    EXPECT_EQ(e.r.rqs_zelvorqh.cval_zelvorqs, 0x1234567890ull);
    EXPECT_TRUE(e.r.rcv_flags_zelvorqh & ZELVO_RQH_RCV_EMPTY_RQH);
    EXPECT_FALSE(e.r.rqs_zelvorqh.zelvorqsflg & ZELVO_RCV_EMPTY);
    EXPECT_EQ(e.r.seg_zelvorqh.ddp_zelvosegfmt, nullptr);
    EXPECT_EQ(e.r.seg_zelvorqh.ddplen_zelvosegfmt, 0u);
    EXPECT_TRUE(e.r.flags_zelvorqh & ZELVORQH_RPC);
    EXPECT_EQ(e.r.bid_zelvorqh, &g_bid);
    EXPECT_EQ(p.pt.nempty_zelvot, 1u);
    EXPECT_EQ(p.pt.nreqs_zelvot, 2u);
    EXPECT_EQ(p.pt.free_rbufs_zelvot, 1u);
    EXPECT_EQ(p.queued(), 1u);
    EXPECT_EQ(p.stats.empty_rcvs_zelvopstat, 1u);
    EXPECT_EQ(p.stats.empty_rbufs_zelvopstat, 1u);
  });
}

// A fragment of a message already landing into a bound receive takes that
// receive; the request the caller took beforehand goes back to the head of
// the pending queue (an empty one to the empty-receive queue).
TEST(RecvPost, CallersRequestBackWhenBoundOneTakesTheFragment) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Ach h(k, p, 300, 3, 40);
      Rcv a(100), b(100), c(100);
      ASSERT_EQ(a.post(k, p), 1);
      ASSERT_EQ(b.post(k, p), 1);
      ASSERT_EQ(c.post(k, p), 1);
      Frag f0 = frag(300, 0, 100, 40);
      ASSERT_EQ(deliver(k, p, h, f0), 1);
      EXPECT_EQ(a.r.bphandle_zelvorqh, h.a);
      zelvorqh *pre = zelvo_take_recvrqh(k.ctx, p.p());
      ASSERT_EQ(pre, &b.r);
      EXPECT_EQ(p.pt.free_rbufs_zelvot, 1u);
      if (empty) pre->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_EMPTY_RQH;
      Frag f1 = frag(300, 1, 100, 40);
      EXPECT_EQ(zelvo_find_recvrqh(k.ctx, p.p(), h.a, &f1.m, &f1.f, pre), &a.r);
      if (empty) {
        EXPECT_EQ(p.pt.nempty_zelvot, 1u);
        EXPECT_EQ(p.pt.free_rbufs_zelvot, 1u);
        EXPECT_EQ(p.head(), &c.r);
      } else {
        EXPECT_EQ(p.head(), &b.r);
        EXPECT_EQ(p.pt.free_rbufs_zelvot, 2u);
        EXPECT_EQ(p.stats.free_rbufs_zelvopstat, 2u);
      }
      // A fragment of another message takes the caller's request itself.
      Frag g = frag(320, 0, 100, 40);
      EXPECT_EQ(zelvo_find_recvrqh(k.ctx, p.p(), h.a, &g.m, &g.f, &c.r), &c.r);
    });
  }
}

// Every receive bound elsewhere, no acknowledgement or completion due: the
// port's bound receives are released once; none released gives null.
TEST(RecvPost, NoReceiveLeft) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    Port p(k.ctx);
    Ach h(k, p, 300, 3, 40);
    Rcv a(100);
    ASSERT_EQ(a.post(k, p), 1);
    Frag f0 = frag(300, 0, 100, 40);
    ASSERT_EQ(deliver(k, p, h, f0), 1);
    Frag g = frag(320, 0, 100, 40);
    EXPECT_EQ(zelvo_find_recvrqh(k.ctx, p.p(), h.a, &g.m, &g.f, nullptr), nullptr);
    EXPECT_EQ(p.pt.free_rbufs_zelvot, 0u);
  });
}

// The smallest fragment size of the port: an accept made before the first
// receive set it; the first receive's total only lowers it. A port whose
// receives do not fit its smallest fragment takes no one-fragment receive.
TEST(RecvPost, SmallestFragmentSize) {
  struct Row {
    uint32_t before, total, after;
    int one_fragment;
  };
  const Row rows[] = {{0, 100, 100, 1}, {40, 100, 40, 0}, {200, 100, 100, 1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.before);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      Port p(k.ctx);
      p.pt.min_frag_sz_ach = r.before;
      Rcv a(r.total);
      ASSERT_EQ(a.post(k, p), 1);
      EXPECT_EQ(p.pt.min_frag_sz_ach, r.after);
      zelvorseg seg{};
      inlib(k);
      EXPECT_EQ(zelvoseg_receive(k.ctx, &a.r, &seg, nullptr), r.one_fragment);
    });
  }
}

}  // namespace
