// Memory-copy connect handles against a scripted owner: a plain UDP socket
// stands for the owner's region port, named by a buffer id made here. The
// owner's update-protocol byte picks the connect's kind or refuses the
// copy; the first copy queues on the pending handle and goes out when the
// accept comes; a forged accept (wrong time stamp, wrong owner) is answered
// as an unknown connection and changes nothing, a repeated one is ignored;
// the owner's acknowledgement completes the copy once; a copy whose owner
// never answers fails with sub-code 2 when its deadline passed; handles are
// reused from the free queue.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/ctx.h"
#include "core/region_ops.h"
#include "core/request_rec.h"
#include "core/connection.h"

namespace {

using namespace connkit;

constexpr uint32_t kOwnerAdmno = 0x5151;
constexpr uint32_t kOwnerPid = 777;
constexpr uint32_t kKey = 0x1234abcd;
constexpr size_t kMsgBody = kAdm + 16;   // the admin body of a datagram

struct Owner : zt_udp_sock {
  Owner() : zt_udp_sock("127.0.0.1") {}
  zelvobid bid(zelvoctx *ctx, uint8_t proto, uint16_t rgnno = 0x0405) const {
    zelvobid b{};
    b.estr_zelvobid = ZELVO_ESTR;
    b.vers_zelvobid = 2;
    b.flags_zelvobid = static_cast<uint8_t>(0x02 | ((ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) ? 0 : 0x08));
    b.locator_zelvobid = 37;
    b.admno_zelvobid = kOwnerAdmno;
    b.crepid_zelvobid = kOwnerPid;
    b.mupdproto_zelvobid = proto;
    b.seqno_zelvobid = 0x0203;
    b.rgnno_zelvobid = rgnno;
    b.aggpid_zelvobid.ptcnt_zelvoaggpid = 1;
    b.aggpid_zelvobid.proto_zelvoaggpid = ZELVO_PROTO_UDP;
    b.aggpid_zelvobid.ip_zelvoaggpid[0] = ip;
    b.aggpid_zelvobid.port_zelvoaggpid[0] = port;
    b.aggpid_zelvobid.mask_zelvoaggpid[0] = 8;
    return b;
  }
  std::vector<std::vector<uint8_t>> drain(int ms = 0) const {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 64; i++) {
      std::vector<uint8_t> d = recv(i == 0 ? ms : 0);
      if (d.empty()) break;
      out.push_back(std::move(d));
    }
    return out;
  }
};

template <class T>
T at(const std::vector<uint8_t> &d, size_t off) {
  T v{};
  if (off + sizeof v <= d.size()) std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

// An admin datagram from the owner: headers and the message.
std::vector<uint8_t> admin(uint16_t kind, uint32_t dstadmno, const void *body, size_t blen,
                           uint32_t srcadmno = kOwnerAdmno) {
  std::vector<uint8_t> d(kMsgBody + blen, 0);
  zelvomhdr m{};
  m.estr_zelvomhdr = ZELVO_ESTR;
  m.btime_zelvomhdr[0] = m.etime_zelvomhdr[0] = 77;
  m.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  m.vers_zelvomhdr = 3;
  m.admno_zelvomhdr = srcadmno;
  m.pid_zelvomhdr = kOwnerPid;
  std::memcpy(d.data(), &m, sizeof m);
  zelvofhdr f{};
  f.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  f.flen_zelvofhdr = f.ulen_zelvofhdr = static_cast<uint32_t>(16 + blen);
  f.fragno_zelvofhdr = 0xffff;
  f.tot_frags_zelvofhdr = 1;
  std::memcpy(d.data() + 76, &f, sizeof f);
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = kind;
  h.admno_zelvomadm = dstadmno;
  std::memcpy(d.data() + kAdm, &h, sizeof h);
  std::memcpy(d.data() + kMsgBody, body, blen);
  return d;
}

// The kind-31 accept of a kind-29 connect con (as the owner received it).
std::vector<uint8_t> accept_of(const std::vector<uint8_t> &con, uint32_t ctxadmno, uint32_t aconno,
                               uint32_t stamp_delta = 0, uint32_t srcadmno = kOwnerAdmno) {
  zelvomaptr r{};
  r.b5_zelvomaptr = 2;
  zelvomapt &a = r.apt_zelvomaptr;
  a.rdma_zelvomapt = 1;
  a.w18_zelvomapt = 3;
  a.w20_zelvomapt = kKey;
  const size_t body = kMsgBody + 8;   // the connect body after the prefix
  a.sconno_zelvomapt = at<uint32_t>(con, body + 4);
  a.aconno_zelvomapt = aconno;
  std::memcpy(&a.aggpid_zelvomapt, con.data() + body + 8, sizeof a.aggpid_zelvomapt);
  a.w72_zelvomapt[0] = at<uint32_t>(con, body + 84) + stamp_delta;
  a.w72_zelvomapt[1] = at<uint32_t>(con, body + 88);
  return admin(ZELVOMADM_APTR, ctxadmno, &r, sizeof r, srcadmno);
}

std::vector<uint8_t> ack_of(uint32_t ctxadmno, uint32_t sconno, uint16_t ackseq) {
  zelvomack a{};
  a.mcpy_zelvomack = 1;
  a.ackseq_zelvomack = ackseq;
  a.sconno_zelvomack = sconno;
  return admin(ZELVOMADM_ACK, ctxadmno, &a, sizeof a);
}

// Waits (of no time on the virtual clock, which stands still).
zelvorqh *pump(Ctx &c, zelvorqh *want, int rounds = 50, uint32_t ms = 5) {
  for (int i = 0; i < rounds; i++) {
    zelvorqh *r = nullptr;
    zelvowait(&c.err, c.ctx, nullptr, &r, ms, nullptr, 0);
    if (r != nullptr && (want == nullptr || r == want)) return r;
  }
  return nullptr;
}

size_t queue_len(szelvoq *h) {
  size_t n = 0;
  if (h->next_szelvoq == nullptr) return 0;
  for (szelvoq *q = h->next_szelvoq; q != h && n < 1000; q = q->next_szelvoq) n++;
  return n;
}

TEST(Mcph, TheOwnersUpdateProtocolPicksTheConnectKindOrRefusesTheCopy) {
  struct Case {
    uint8_t proto;
    uint16_t kind;     // 0: refused
    size_t len;        // admin message bytes of the connect
  };
  const Case cases[] = {{0x00, ZELVOMADM_CON, 224}, {0x01, ZELVOMADM_CONR, 272},
                        {0x11, ZELVOMADM_CONR, 272}, {0x21, 0, 0}, {0x10, 0, 0}};
  ZT_NETNS({}, [&] {
    std::vector<Owner> owners(std::size(cases));
    std::vector<zelvorqh> rq(std::size(cases));
    std::vector<zelvobid> bids(std::size(cases));
    uint8_t data[100] = {1, 2, 3};
    Ctx c;
    ASSERT_TRUE(c.made);
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(static_cast<int>(cases[i].proto));
      bids[i] = owners[i].bid(c.ctx, cases[i].proto, static_cast<uint16_t>(0x0405 + i));
      ASSERT_EQ(zelvorpc_mcpy(c.ctx, &bids[i], &rq[i], data, sizeof data, nullptr, 0, 0), 1);
      const auto got = owners[i].drain(cases[i].kind != 0 ? 500 : 50);
      if (cases[i].kind == 0) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(rq[i].rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
        EXPECT_EQ(rq[i].rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_REFUSED);
        EXPECT_STREQ(rq[i].err_zelvorqh.op_zelvooserr, "mupd proto mismatch");
        EXPECT_STREQ(rq[i].err_zelvorqh.loc_zelvooserr, "zelvormcpy");
        char want[8];
        std::snprintf(want, sizeof want, "(%x)", cases[i].proto);
        EXPECT_NE(std::string(rq[i].err_zelvorqh.oi_zelvooserr).find(want), std::string::npos);
        EXPECT_EQ(pump(c, &rq[i]), &rq[i]);
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      const auto &d = got[0];
      EXPECT_EQ(d.size(), kAdm + cases[i].len);
      EXPECT_EQ(at<uint16_t>(d, kAdm + 4), cases[i].kind);
      EXPECT_EQ(at<uint32_t>(d, kAdm + 8), kOwnerAdmno);
      const size_t body = kMsgBody + (cases[i].kind == ZELVOMADM_CONR ? 8 : 0);
      EXPECT_EQ(at<uint8_t>(d, body + 40), 1);                        // RDMA byte
      EXPECT_EQ(at<uint16_t>(d, body + 42), bids[i].rgnno_zelvobid);  // region id
      EXPECT_EQ(at<uint16_t>(d, 36), bids[i].locator_zelvobid);       // header locator
      EXPECT_EQ(rq[i].rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);  // queued on the handle
    }
    EXPECT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_PENDING]), 3u);
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 3u);
    // Deletion ends the queued copies and frees the handles.
  });
}

TEST(Mcph, AnAcceptOpensTheHandleForgedOnesAreRefusedAndTheAckCompletesTheCopyOnce) {
  ZT_NETNS({}, [&] {
    Owner o;
    zelvorqh r1{}, r2{};
    uint8_t data[300];
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i * 3);
    Ctx c;
    ASSERT_TRUE(c.made);
    const uint32_t me = c.ctx->admno_zelvoctx;
    zelvobid b = o.bid(c.ctx, 0x01);
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b, &r1, data, sizeof data, nullptr, 0, 0), 1);
    auto got = o.drain(500);
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t> con = got[0];
    const uint32_t sconno = at<uint32_t>(con, kMsgBody + 8 + 4);

    // Forged: another time stamp, another owner. Each is answered with
    // connection-invalid and the handle stays pending.
    for (const auto &bad : {accept_of(con, me, 0x77, 1), accept_of(con, me, 0x77, 0, 0x9999)}) {
      o.send(bad.data(), bad.size(), c.admin_ip(), c.admin_port());
      pump(c, nullptr, 5);
      bool cni = false;
      for (const auto &d : o.drain(200))
        if (at<uint16_t>(d, kAdm + 4) == ZELVOMADM_CNI) cni = at<uint8_t>(d, kMsgBody) == 1;
      EXPECT_TRUE(cni);
      EXPECT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_PENDING]), 1u);
      EXPECT_EQ(r1.rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    }

    // The real accept: the handle opens and the queued copy goes out with
    // the key and the accept number.
    const auto good = accept_of(con, me, 0x77);
    o.send(good.data(), good.size(), c.admin_ip(), c.admin_port());
    pump(c, nullptr, 5);
    ASSERT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_ACTIVE]), 1u);
    got = o.drain(500);
    std::vector<uint8_t> frag;
    for (auto &d : got)
      if (at<uint8_t>(d, 76) == ZELVO_FTYPE_DATA) frag = d;
    ASSERT_EQ(frag.size(), 104u + sizeof data);
    EXPECT_EQ(at<uint32_t>(frag, 28), sconno);
    EXPECT_EQ(at<uint32_t>(frag, 32), kKey);
    EXPECT_EQ(at<uint32_t>(frag, 40), 0x77u);
    EXPECT_EQ(at<uint16_t>(frag, 44), b.rgnno_zelvobid);
    EXPECT_EQ(at<uint16_t>(frag, 46), b.seqno_zelvobid);
    EXPECT_EQ(std::memcmp(frag.data() + 104, data, sizeof data), 0);

    // The same accept again: ignored, no answer.
    o.send(good.data(), good.size(), c.admin_ip(), c.admin_port());
    pump(c, nullptr, 5);
    for (const auto &d : o.drain(100)) EXPECT_NE(at<uint16_t>(d, kAdm + 4), ZELVOMADM_CNI);

    // The acknowledgement of the copy's number completes it, once.
    const uint16_t seq = at<uint16_t>(frag, 76 + 2);
    const auto ack = ack_of(me, sconno, static_cast<uint16_t>(seq + 1));
    o.send(ack.data(), ack.size(), c.admin_ip(), c.admin_port());
    ASSERT_EQ(pump(c, &r1), &r1);
    EXPECT_EQ(r1.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(r1.rqs_zelvorqh.len_zelvorqs, sizeof data);
    o.send(ack.data(), ack.size(), c.admin_ip(), c.admin_port());
    EXPECT_EQ(pump(c, &r1, 10), nullptr);

    // The next copy to the region reuses the (parked) handle: no connect.
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b, &r2, data, 10, nullptr, 0, 0), 1);
    got = o.drain(500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(at<uint8_t>(got[0], 76), ZELVO_FTYPE_DATA);
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 1u);
  });
}

TEST(Mcph, ACopyWhoseOwnerNeverAnswersFailsWithSubcode2AtItsDeadline) {
  ZT_NETNS({}, [&] {
    Owner o;
    zelvorqh r{}, r2{};
    uint8_t data[64] = {};
    CtxOpts opts;
    opts.vclock = true;
    Ctx c(opts);
    ASSERT_TRUE(c.made);
    zelvobid b = o.bid(c.ctx, 0x01);
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b, &r, data, sizeof data, nullptr, 0, 0), 1);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    // Past the copy's deadline, then past a no-path period.
    g_vclock += r.expt_zelvorqh - r.crtime_zelvorqh + 1;
    zelvorqh *got = nullptr;
    for (int i = 0; i < 20 && got != &r; i++) {
      g_vclock += 6000;
      got = pump(c, &r, 3, 0);
    }
    ASSERT_EQ(got, &r);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
    EXPECT_EQ(r.rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_CLOSED);
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_inuse_zelvoctx, 0u);
    EXPECT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_FREE]), 1u);
    // The next copy takes the handle from the free queue.
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b, &r2, data, sizeof data, nullptr, 0, 0), 1);
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 1u);
    EXPECT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_FREE]), 0u);
  });
}

// The caller's refusals, in their order; each request ends once.
TEST(Mcph, TheCallersBadArgumentsAndBidsAreRefused) {
  ZT_NETNS({}, [&] {
    Owner o;
    uint8_t data[16] = {};
    Ctx c;
    ASSERT_TRUE(c.made);
    const zelvobid good = o.bid(c.ctx, 0x01);
    struct Case {
      const char *what;
      zelvobid bid;
      bool nobid;
      uint64_t len;
      const char *op;
    };
    std::vector<Case> cases;
    auto add = [&](const char *w, void (*edit)(zelvobid &), uint64_t len, const char *op) {
      Case k{w, good, false, len, op};
      if (edit != nullptr) edit(k.bid);
      cases.push_back(k);
    };
    add("version 3", [](zelvobid &x) { x.vers_zelvobid = 3; }, 16, "ver mismatch");
    add("unreadable marker", [](zelvobid &x) { x.estr_zelvobid = 0x11223344; }, 16, "ver mismatch");
    add("RDS bid", [](zelvobid &x) { x.aggpid_zelvobid.proto_zelvoaggpid = 3; }, 16, "proto mismatch");
    add("too long", nullptr, ZELVO_RPC_MCPY_MAXLEN + 1, "too long");
    cases.push_back({"no bid", good, true, 16, "zelvorpc_mcpy1"});
    if (!(c.ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF))
      add("no ANT flag", [](zelvobid &x) { x.flags_zelvobid = static_cast<uint8_t>(x.flags_zelvobid & ~0x08); }, 16,
          "peer not on ANT");
    for (auto &k : cases) {
      SCOPED_TRACE(k.what);
      zelvorqh r{};
      ASSERT_EQ(zelvorpc_mcpy(c.ctx, k.nobid ? nullptr : &k.bid, &r, data, k.len, nullptr, 0, 0), 1);
      EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
      EXPECT_EQ(r.rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_REFUSED);
      EXPECT_STREQ(r.err_zelvorqh.op_zelvooserr, k.op);
      EXPECT_EQ(pump(c, &r), &r);
      EXPECT_EQ(pump(c, &r, 3), nullptr);
    }
    EXPECT_TRUE(o.drain(50).empty());
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 0u);
    // A NULL request is refused at once.
    EXPECT_EQ(zelvorpc_mcpy(c.ctx, const_cast<zelvobid *>(&good), nullptr, data, 16, nullptr, 0, 0),
              2);
  });
}

// A copy for unregistered memory after copies that made handles without
// the handle table: refused, after a dump of the whole context.
TEST(Mcph, AnUnregisteredCopyAfterHandlesWithoutTheTableIsRefusedAfterADump) {
  ZT_NETNS({}, [&] {
    Owner o;
    uint8_t data[16] = {};
    zelvorqh first{}, r{};  // the context's deletion walks the handle's queue
    Ctx c;
    ASSERT_TRUE(c.made);
    // Two regions of the owner: the second copy finds no handle.
    zelvobid b1 = o.bid(c.ctx, 0x01), b2 = o.bid(c.ctx, 0x01, 0x0406);
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b1, &first, data, sizeof data, nullptr, 0, 0), 1);
    ASSERT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 1u);
    ASSERT_EQ(c.ctx->rgn_zelvoctx.mcphtbl_zelvoctx, nullptr);
    c.client.lines.clear();
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b2, &r, data, sizeof data, nullptr, 0, ZELVOUNRM), 1);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
    EXPECT_EQ(r.rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_REFUSED);
    EXPECT_STREQ(r.err_zelvorqh.op_zelvooserr, "unrm mix");
    EXPECT_EQ(c.lines("zelvorpc_mcpy: UNRM flag passed in but there is no hash table and 1 alloced "
                      "mcph handles already."),
              1u);
    char begin[64], end[64];
    std::snprintf(begin, sizeof begin, "ZELVOCTX: 0x%p ctx ", static_cast<void *>(c.ctx));
    std::snprintf(end, sizeof end, "ZELVOCTX: 0x%p complete", static_cast<void *>(c.ctx));
    EXPECT_EQ(c.lines(begin), 1u);
    EXPECT_EQ(c.lines(end), 1u);
    EXPECT_EQ(c.lines("Full mcpy hdl table"), 0u) << "detail 2";
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcphtbl_zelvoctx, nullptr);
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 1u);
  });
}

}  // namespace
