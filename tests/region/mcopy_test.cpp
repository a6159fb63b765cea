// Plain memory copies: the datagram a copy sends, byte for byte, in the
// copier's and in the other byte order; the refusals in their order with
// the request as each leaves it; the frame's caller errors; and copies
// between two processes, the bid handed over a pipe, landing byte-exact in
// the owner's prepared buffers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "updkit.h"
#include "core/flags.h"
#include "core/wire_conv.h"
#include "transfer/complete.h"
#include "api/exports_rgn.h"

using namespace updkit;

namespace {

constexpr uint32_t kUnrm = ZELVOUNRM;

// A bid as an owner on this machine prepares it, naming a plain socket.
zelvobid synthetic_bid(const zt_udp_sock &s, bool ant) {
  zelvobid b{};
  b.estr_zelvobid = ZELVO_ESTR;
  b.vers_zelvobid = 2;
  b.flags_zelvobid = ant ? 0x08 : 0;
  b.locator_zelvobid = 37;
  b.zkey_zelvobid = 0x11223344aabbccddull;
  b.admno_zelvobid = 0x5151;
  b.crepid_zelvobid = 777;
  b.mupdproto_zelvobid = 1;
  b.seqno_zelvobid = 0x0203;
  b.rgnno_zelvobid = 0x0405;
  b.aggpid_zelvobid.ptcnt_zelvoaggpid = 1;
  b.aggpid_zelvobid.proto_zelvoaggpid = ZELVO_PROTO_UDP;
  b.aggpid_zelvobid.ip_zelvoaggpid[0] = s.ip;
  b.aggpid_zelvobid.port_zelvoaggpid[0] = s.port;
  b.aggpid_zelvobid.mask_zelvoaggpid[0] = 8;
  return b;
}

bool ant_on(Ctx &k) { return !(k.ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF); }

bool on_complq(Ctx &k, zelvorqh *q) {
  return on_list(&k.ctx->xfer_zelvoctx.complq_zelvoctx, &q->links_zelvorqh);
}

uint32_t rd32(const std::vector<uint8_t> &d, size_t off) {
  uint32_t v;
  std::memcpy(&v, d.data() + off, 4);
  return v;
}
uint16_t rd16(const std::vector<uint8_t> &d, size_t off) {
  uint16_t v;
  std::memcpy(&v, d.data() + off, 2);
  return v;
}

// The copy's one datagram, read by the plain socket its bid names, in
// the copier's order (swap: the other one).
void expect_datagram(const std::vector<uint8_t> &d, const zelvobid &b, uint32_t seqno,
                     const std::vector<uint8_t> &imd, const std::vector<std::vector<uint8_t>> &bufs,
                     bool swap) {
  auto v32 = [&](size_t off) { return swap ? __builtin_bswap32(rd32(d, off)) : rd32(d, off); };
  auto v16 = [&](size_t off) { return swap ? __builtin_bswap16(rd16(d, off)) : rd16(d, off); };
  size_t data = 0;
  for (const auto &x : bufs) data += x.size();
  ASSERT_EQ(d.size(), 104 + imd.size() + data);
  EXPECT_EQ(rd32(d, 0), swap ? 0x04030201u : ZELVO_ESTR);
  EXPECT_EQ(v32(12), ZELVO_MHDR_MAGIC);
  EXPECT_EQ(d[17], 3);
  EXPECT_EQ(v32(28), seqno);                                    // sconno: the copy's number
  EXPECT_EQ(v32(32), static_cast<uint32_t>(b.zkey_zelvobid));    // key, low half
  EXPECT_EQ(v16(36), b.locator_zelvobid);
  EXPECT_EQ(v32(40), 0u);                                       // no update handle
  EXPECT_EQ(v16(44), b.rgnno_zelvobid);
  EXPECT_EQ(v16(46), b.seqno_zelvobid);
  EXPECT_EQ(v32(48), static_cast<uint32_t>(b.zkey_zelvobid >> 32));
  EXPECT_EQ(v32(56), static_cast<uint32_t>(getpid()));
  // Fragment header: data, immediate data and user buffers, one fragment.
  EXPECT_EQ(d[76], 2);
  EXPECT_EQ(d[77], data != 0 ? (kImmd | kUsr) : kImmd);
  EXPECT_EQ(v16(78), 0u);
  EXPECT_EQ(v16(80), 0u);
  EXPECT_EQ(v32(84), imd.size() + data);
  EXPECT_EQ(v32(88), data);
  EXPECT_EQ(v32(92), 0u);
  EXPECT_EQ(v16(96), imd.size());
  EXPECT_EQ(v16(98), 0u);
  EXPECT_EQ(v16(100), 1u);
  EXPECT_EQ(std::memcmp(d.data() + 104, imd.data(), imd.size()), 0);
  size_t at = 104 + imd.size();
  for (const auto &x : bufs) {
    EXPECT_EQ(std::memcmp(d.data() + at, x.data(), x.size()), 0);
    at += x.size();
  }
}

TEST(Mcopy, ADatagramCopyCarriesTheBidsFieldsAndTheData) {
  ZT_NETNS({}, [&] {
    Rqh q, q2;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    zt_udp_sock s;
    zelvobid b = synthetic_bid(s, ant_on(k));
    const std::vector<std::vector<uint8_t>> bufs{pattern(1, 100), pattern(2, 200)};
    const zelvosegv v[2] = {{const_cast<uint8_t *>(bufs[0].data()), 100},
                            {const_cast<uint8_t *>(bufs[1].data()), 200}};
    const std::vector<uint8_t> imd = pattern(3, 32);
    k.ctx->rgn_zelvoctx.mcpyseqno_zelvoctx = 0xfffffffeu;
    ASSERT_EQ(zelvomcpy(&k.err, k.ctx, const_cast<uint8_t *>(imd.data()), &b, 2, v, q.get(), kUnrm),
              ZELVO_SUCC);
    EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(q->rqs_zelvorqh.type_zelvorqs, zelvorqtypMCPY);
    EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 300u);
    EXPECT_EQ(q->rqs_zelvorqh.bid_zelvorqs, &b);
    EXPECT_TRUE(on_complq(k, q.get()));
    expect_datagram(s.recv(2000), b, 0xffffffffu, imd, bufs, false);

    // The sequence number wraps past 0 to 1; no immediate data sends zeros.
    ASSERT_EQ(zelvomcpy(&k.err, k.ctx, nullptr, &b, 0, nullptr, q2.get(), kUnrm | ZELVOSYNC),
              ZELVO_SUCC);
    EXPECT_EQ(q2->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(q2->rqs_zelvorqh.len_zelvorqs, 0u);
    EXPECT_FALSE(on_complq(k, q2.get()));
    expect_datagram(s.recv(2000), b, 1, std::vector<uint8_t>(32, 0), {}, false);

    // The wait hands the first copy back.
    zelvorqh *got = nullptr;
    EXPECT_EQ(zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(got, q.get());
  });
}

TEST(Mcopy, ABidInTheOtherByteOrderIsConvertedAndTheHeaderGoesInTheOwnersOrder) {
  ZT_NETNS({}, [&] {
    Rqh q;
    Ctx k;
    k.args.cvtaggpid_zelvociniargs = 1;
    ASSERT_EQ(k.create(), 1);
    zt_udp_sock s;
    const zelvobid b = synthetic_bid(s, ant_on(k));
    zelvobid swapped = b;
    meblordan_convert_zelvobid(&swapped, 1);
    ASSERT_EQ(swapped.estr_zelvobid, 0x04030201u);
    const std::vector<std::vector<uint8_t>> bufs{pattern(4, 64)};
    const zelvosegv v{const_cast<uint8_t *>(bufs[0].data()), 64};
    zelvomcpyargs a{};
    const std::vector<uint8_t> imd = pattern(5, 48);
    a.imd_zelvomcpyargs = imd.data();
    a.imdlen_zelvomcpyargs = imd.size();
    a.bid_zelvomcpyargs = &swapped;
    a.nbufs_zelvomcpyargs = 1;
    a.bufv_zelvomcpyargs = &v;
    a.rqh_zelvomcpyargs = q.get();
    a.flags_zelvomcpyargs = kUnrm;
    const uint32_t seq = k.ctx->rgn_zelvoctx.mcpyseqno_zelvoctx + 1;
    ASSERT_EQ(zelvomcpyex(&k.err, k.ctx, &a), ZELVO_SUCC);
    EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 64u);
    EXPECT_EQ(std::memcmp(&q->mcpbid_zelvorqh, &b, sizeof b), 0);
    expect_datagram(s.recv(2000), b, seq, imd, bufs, true);
  });
}

// The refusals: each with its trace, sub-code, error record and queueing;
// the context copies afterwards.
TEST(Mcopy, RefusalsInTheirOrderLeaveTheContextUsable) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    k.trace(1, ZELVO_TRC_ERR);
    zt_udp_sock s;
    const bool ant = ant_on(k);
    const zelvobid good = synthetic_bid(s, ant);
    std::vector<uint8_t> big(20000, 1);
    const zelvosegv two[2] = {{big.data(), 20000}, {big.data(), 20000}};
    const zelvosegv one{big.data(), 100};
    struct Case {
      const char *name;
      std::function<void(zelvobid &)> spoil;
      uint32_t nbufs;
      const zelvosegv *bufv;
      uint32_t flags;
      int result;
      uint32_t subcode;
      bool queued;
      const char *loc;
      const char *line;
    } cases[] = {
        {"version 3", [](zelvobid &b) { b.vers_zelvobid = 3; }, 1, &one, 0, 2, 1, false,
         "ver mismatch", "cannot understand bid version (3)"},
        {"marker garbage", [](zelvobid &b) { b.estr_zelvobid = 0x01020305; }, 1, &one, 0, 2, 1,
         false, "ver mismatch", "cannot understand bid version (2)"},
        {"other order, conversion off", [](zelvobid &b) { meblordan_convert_zelvobid(&b, 1); }, 1,
         &one, 0, 2, 1, false, "ver mismatch", "cannot understand bid version"},
        {"rpc bid", [](zelvobid &b) { b.flags_zelvobid |= 0x02; }, 1, &one, 0, 2, 1, false,
         "rpc bid", nullptr},
        {"ip count 0", [](zelvobid &b) { b.aggpid_zelvobid.ptcnt_zelvoaggpid &= 0xf8; }, 1, &one, 0,
         2, 1, false, "ip count 0", "bid IP count is 0."},
        {"too many frags", [](zelvobid &) {}, 2, two, 0, 2, 1, false, "zelvomcpy",
         "too many frags"},
        {"no route", [](zelvobid &b) { b.aggpid_zelvobid.ptcnt_zelvoaggpid = 5; }, 1, &one, 0, 2,
         4, false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zelvobid b = good;
      c.spoil(b);
      Rqh q;
      const size_t before = c.line ? k.lines(c.line) : 0;
      k.err = {};
      EXPECT_EQ(zelvomcpy(&k.err, k.ctx, nullptr, &b, c.nbufs, c.bufv, q.get(), kUnrm | c.flags),
                c.result);
      EXPECT_EQ(q->rqs_zelvorqh.type_zelvorqs, zelvorqtypMCPY);
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
      EXPECT_EQ(q->rqs_zelvorqh.subcode_zelvorqs, c.subcode);
      EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 0u);
      EXPECT_EQ(on_complq(k, q.get()), c.queued);
      EXPECT_NE(q->err_zelvorqh.code_zelvooserr, 0u);
      if (c.loc) {
        EXPECT_EQ(loc(q->err_zelvorqh), c.loc);
      }
      if (c.line) {
        EXPECT_EQ(k.lines(c.line), before + 1);
      }
      EXPECT_TRUE(s.recv(0).empty());
    }
    // More immediate data than any prepared buffer takes: the copy could
    // never land, so it is refused and nothing is sent.
    for (const uint64_t imdlen : {65u, 200u}) {
      SCOPED_TRACE(imdlen);
      Rqh q;
      const std::vector<uint8_t> imd(imdlen, 7);
      zelvobid b = good;
      zelvomcpyargs a{imd.data(), imdlen, &b, 1, &one, q.get(), kUnrm};
      EXPECT_EQ(zelvomcpyex(&k.err, k.ctx, &a), ZELVO_FAIL);
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
      EXPECT_EQ(q->rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_REFUSED);
      EXPECT_EQ(op(q->err_zelvorqh), "imdlen > ZELVO_MCPY_IMDMAX");
      EXPECT_FALSE(on_complq(k, q.get()));
      EXPECT_TRUE(s.recv(0).empty());
    }
    // The peer's monitor setting differs: queued, or refused with ZELVOSYNC.
    zelvobid mism = good;
    mism.flags_zelvobid ^= 0x08;
    if (!ant) k.ctx->ant_zelvoctx.aflags_zelvoctx &= ~ANT_OFF;
    if (!ant) mism.flags_zelvobid &= static_cast<uint8_t>(~0x08);
    for (const uint32_t sync : {0u, ZELVOSYNC}) {
      SCOPED_TRACE(sync ? "ant mismatch, sync" : "ant mismatch");
      Rqh q;
      const size_t before = k.lines("Peer ANT mismatch.");
      EXPECT_EQ(zelvomcpy(&k.err, k.ctx, nullptr, &mism, 1, &one, q.get(), kUnrm | sync),
                sync ? ZELVO_FAIL : ZELVO_SUCC);
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
      EXPECT_EQ(q->rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_PEER);
      EXPECT_EQ(on_complq(k, q.get()), sync == 0);
      EXPECT_EQ(k.lines("Peer ANT mismatch."), before + 1);
      EXPECT_EQ(loc(q->err_zelvorqh), std::string("peer not on ANT").substr(0, 12));
      if (!sync) {
        zelvorqh *got = nullptr;
        EXPECT_EQ(zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0), ZELVO_SUCC);
        EXPECT_EQ(got, q.get());
      }
    }
    if (!ant) k.ctx->ant_zelvoctx.aflags_zelvoctx |= ANT_OFF;
    EXPECT_TRUE(s.recv(0).empty());
    // And a good copy still goes.
    Rqh q;
    zelvobid b = good;
    ASSERT_EQ(zelvomcpy(&k.err, k.ctx, nullptr, &b, 1, &one, q.get(), kUnrm | ZELVOSYNC),
              ZELVO_SUCC);
    EXPECT_EQ(s.recv(2000).size(), 104u + 32 + 100);
  });
}

// Caller errors of the frames: result 2 with the check's tag, the request
// untouched, the context usable.
TEST(Mcopy, FrameRefusalsTouchNoRequest) {
  ZT_NETNS({}, [&] {
    Rqh q, q2;  // before the context, which may still hold them at its deletion
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    zt_udp_sock s;
    zelvobid good = synthetic_bid(s, ant_on(k));
    uint8_t data[16] = {};
    const zelvosegv one{data, sizeof data};
    const zelvosegv four[4] = {one, one, one, one};
    std::memset(static_cast<void *>(q.get()), 0x5a, sizeof(zelvorqh));
    std::vector<uint8_t> untouched(sizeof(zelvorqh));
    std::memcpy(untouched.data(), q.get(), sizeof(zelvorqh));
    zelvomcpyargs ok{};
    ok.bid_zelvomcpyargs = &good;
    ok.nbufs_zelvomcpyargs = 1;
    ok.bufv_zelvomcpyargs = &one;
    ok.rqh_zelvomcpyargs = q.get();
    ok.flags_zelvomcpyargs = kUnrm;
    struct Case {
      const char *name;
      std::function<int()> call;
      const char *loc;
    } cases[] = {
        {"udp without ZELVOUNRM",
         [&] { return zelvomcpy(&k.err, k.ctx, nullptr, &good, 1, &one, q.get(), 0); },
         "zelvomcpy3"},
        {"no bid",
         [&] { return zelvomcpy(&k.err, k.ctx, nullptr, nullptr, 1, &one, q.get(), kUnrm); },
         "zelvomcpy1"},
        {"no request",
         [&] { return zelvomcpy(&k.err, k.ctx, nullptr, &good, 1, &one, nullptr, kUnrm); },
         "zelvomcpy1"},
        {"four buffers",
         [&] { return zelvomcpy(&k.err, k.ctx, nullptr, &good, 4, four, q.get(), kUnrm); },
         "zelvomcpy1"},
        {"no vector",
         [&] { return zelvomcpy(&k.err, k.ctx, nullptr, &good, 2, nullptr, q.get(), kUnrm); },
         "zelvomcpy1"},
        {"no argument block", [&] { return zelvomcpyex(&k.err, k.ctx, nullptr); }, "zelvomcpyex1"},
        {"ex without ZELVOUNRM",
         [&] {
           zelvomcpyargs a = ok;
           a.flags_zelvomcpyargs = 0;
           return zelvomcpyex(&k.err, k.ctx, &a);
         },
         "zelvomcpyex3"},
        {"ex no request",
         [&] {
           zelvomcpyargs a = ok;
           a.rqh_zelvomcpyargs = nullptr;
           return zelvomcpyex(&k.err, k.ctx, &a);
         },
         "zelvomcpy1"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      k.err = {};
      EXPECT_EQ(c.call(), ZELVO_FAIL);
      EXPECT_EQ(op(k.err), "internal");
      EXPECT_EQ(loc(k.err), c.loc);
      EXPECT_EQ(std::memcmp(q.get(), untouched.data(), sizeof(zelvorqh)), 0);
    }
    // 31 bytes of immediate data: refused by the extended entry alone.
    const uint8_t imd[31] = {};
    zelvomcpyargs a = ok;
    a.imd_zelvomcpyargs = imd;
    a.imdlen_zelvomcpyargs = 31;
    k.err = {};
    EXPECT_EQ(zelvomcpyex(&k.err, k.ctx, &a), ZELVO_FAIL);
    EXPECT_EQ(loc(k.err), "zelvomcpyex");
    EXPECT_EQ(op(k.err), "imdlen < ZELVO_ATTR_OLD_IMSZ");
    EXPECT_EQ(std::memcmp(q.get(), untouched.data(), sizeof(zelvorqh)), 0);
    EXPECT_TRUE(s.recv(0).empty());
    // The context still copies.
    ASSERT_EQ(zelvomcpy(&k.err, k.ctx, nullptr, &good, 1, &one, q2.get(), kUnrm), ZELVO_SUCC);
    EXPECT_EQ(s.recv(2000).size(), 104u + 32 + sizeof data);
  });
}

// Two processes: the owner prepares two buffers and hands their bids to
// the copier through the pipe; the copier copies three buffers with 32
// bytes of immediate data into the first, and one buffer with 64 bytes
// (its bid in the other byte order) into the second; the owner's waits
// hand both updates back byte-exact, with their immediate data.
TEST(Mcopy, CopiesBetweenTwoProcessesLandByteExact) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Rqh qa, qb;
    zelvobid bids[2] = {};
    Mem m(65536);
    Ctx owner;
    owner.args.cvtaggpid_zelvociniargs = 1;  // the second copy comes in the other order
    ASSERT_EQ(owner.create(), 1);
    ASSERT_EQ(map(owner, r, m), ZELVO_SUCC);
    const uint64_t a = m.base() + 1000, b = m.base() + 20000;
    ASSERT_EQ(prepare(owner, r, &bids[0], qa, a, 600), ZELVO_SUCC);
    ASSERT_EQ(prepare(owner, r, &bids[1], qb, b, 1000), ZELVO_SUCC);
    const std::vector<uint8_t> ia = pattern(61, 32), ib = pattern(62, 64);
    const std::vector<uint8_t> d1 = pattern(63, 100), d2 = pattern(64, 200), d3 = pattern(65, 300),
                               d4 = pattern(66, 1000);

    const zt_pair_result pr = zt_run_pair(
        [&](int out, int in) {
          zelvobid got[2];
          if (!zt_read_full(in, got, sizeof got, 5000)) return 1;
          Ctx k;
          k.args.cvtaggpid_zelvociniargs = 1;
          if (k.create() != 1) return 2;
          Rqh c1, c2;
          const zelvosegv v[3] = {{const_cast<uint8_t *>(d1.data()), 100},
                                  {const_cast<uint8_t *>(d2.data()), 200},
                                  {const_cast<uint8_t *>(d3.data()), 300}};
          if (zelvomcpy(&k.err, k.ctx, const_cast<uint8_t *>(ia.data()), &got[0], 3, v, c1.get(),
                        kUnrm) != ZELVO_SUCC)
            return 3;
          zelvobid swapped = got[1];
          meblordan_convert_zelvobid(&swapped, 1);
          const zelvosegv w{const_cast<uint8_t *>(d4.data()), 1000};
          zelvomcpyargs x{};
          x.imd_zelvomcpyargs = ib.data();
          x.imdlen_zelvomcpyargs = 64;
          x.bid_zelvomcpyargs = &swapped;
          x.nbufs_zelvomcpyargs = 1;
          x.bufv_zelvomcpyargs = &w;
          x.rqh_zelvomcpyargs = c2.get();
          x.flags_zelvomcpyargs = kUnrm;
          if (zelvomcpyex(&k.err, k.ctx, &x) != ZELVO_SUCC) return 4;
          // Both copies come back from the copier's wait, sent.
          zelvorqh *back[2] = {};
          for (zelvorqh *&p : back)
            if (zelvowait(&k.err, k.ctx, nullptr, &p, 0, nullptr, 0) != ZELVO_SUCC) return 5;
          if (back[0] != c1.get() || back[1] != c2.get()) return 6;
          if (c1->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || c1->rqs_zelvorqh.len_zelvorqs != 600)
            return 7;
          if (c2->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || c2->rqs_zelvorqh.len_zelvorqs != 1000)
            return 8;
          const char done = 1;
          return write(out, &done, 1) == 1 ? 0 : 9;
        },
        [&](int out, int in) {
          if (write(out, bids, sizeof bids) != sizeof bids) return 1;
          char c = 0;
          if (!zt_read_full(in, &c, 1, 5000)) return 2;
          return 0;
        });
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    std::vector<zelvorqh *> got;
    for (int i = 0; i < 2; i++)
      if (zelvorqh *g = pump(owner, nullptr)) got.push_back(g);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], qa.get());
    EXPECT_EQ(got[1], qb.get());
    EXPECT_EQ(qa->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(qa->rqs_zelvorqh.len_zelvorqs, 600u);
    EXPECT_EQ(qb->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(qb->rqs_zelvorqh.len_zelvorqs, 1000u);
    const auto *pa = reinterpret_cast<const uint8_t *>(a);
    EXPECT_EQ(std::memcmp(pa, d1.data(), 100), 0);
    EXPECT_EQ(std::memcmp(pa + 100, d2.data(), 200), 0);
    EXPECT_EQ(std::memcmp(pa + 300, d3.data(), 300), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(b), d4.data(), 1000), 0);
    // Nothing beyond the buffers was written.
    EXPECT_EQ(pa[-1], 0);
    EXPECT_EQ(pa[600], 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(b)[1000], 0);

    // Immediate data: 32 of 32 arrived, 64 of 64; asking 32 of 64 says more came.
    uint8_t buf[64];
    EXPECT_EQ(zelvogetimd(qa.get(), buf, 32), ZELVO_GETIMD_OK);
    EXPECT_EQ(std::memcmp(buf, ia.data(), 32), 0);
    EXPECT_EQ(zelvogetimd(qb.get(), buf, 64), ZELVO_GETIMD_OK);
    EXPECT_EQ(std::memcmp(buf, ib.data(), 64), 0);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(zelvogetimd(qb.get(), buf, 32), ZELVO_GETIMD_LONGER);
    EXPECT_EQ(std::memcmp(buf, ib.data(), 32), 0);
  });
}

}  // namespace
