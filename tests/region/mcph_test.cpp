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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../conn/admkit.h"
#include "../conn/connect_kit.h"
#include "flipkit.h"
#include "core/ctx.h"
#include "region/handles.h"
#include "core/request_rec.h"
#include "core/connection.h"
#include "core/copy_handles.h"

namespace {

using namespace connkit;
using flipkit::flip;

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
  return admkit::datagram({srcadmno, kOwnerPid}, kind, dstadmno, body, blen);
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

// A first copy to b's region: the handle's connect as the owner got it
// (empty when the owner did not get exactly one datagram).
std::vector<uint8_t> first_copy(Ctx &c, Owner &o, zelvobid &b, zelvorqh &r, const void *data,
                                size_t len, uint32_t flags = 0) {
  if (zelvorpc_mcpy(c.ctx, &b, &r, const_cast<void *>(data), len, nullptr, 0, flags) != 1) return {};
  auto got = o.drain(500);
  return got.size() == 1 ? got[0] : std::vector<uint8_t>{};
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
    const std::vector<uint8_t> con = first_copy(c, o, b, r1, data, sizeof data);
    ASSERT_FALSE(con.empty());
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
    auto got = o.drain(500);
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

// A handle opened by the accept of the first copy's connect (aconno): the
// connection number, 0 when the connect did not come.
uint32_t open_handle(Ctx &c, Owner &o, zelvobid &b, zelvorqh &r, const void *data, size_t len,
                     uint32_t aconno, uint32_t flags = 0) {
  const std::vector<uint8_t> con = first_copy(c, o, b, r, data, len, flags);
  if (con.empty()) return 0;
  const auto acc = accept_of(con, c.ctx->admno_zelvoctx, aconno);
  o.send(acc.data(), acc.size(), c.admin_ip(), c.admin_port());
  pump(c, nullptr, 5);
  return at<uint32_t>(con, kMsgBody + 8 + 4);
}

// An open, idle handle: the copy to b goes out after the accept, its
// acknowledgement completes it and the handle parks on the inactive queue.
void open_and_park(Ctx &c, Owner &o, const zelvobid &b, zelvorqh &r, uint32_t aconno) {
  uint8_t data[32] = {7};
  zelvobid bid = b;
  const uint32_t sconno = open_handle(c, o, bid, r, data, sizeof data, aconno, ZELVOUNRM);
  ASSERT_NE(sconno, 0u);
  std::vector<uint8_t> frag;
  for (auto &d : o.drain(500))
    if (at<uint8_t>(d, 76) == ZELVO_FTYPE_DATA) frag = d;
  ASSERT_FALSE(frag.empty());
  const uint16_t seq = at<uint16_t>(frag, 76 + 2);
  const auto ack = ack_of(c.ctx->admno_zelvoctx, sconno, static_cast<uint16_t>(seq + 1));
  o.send(ack.data(), ack.size(), c.admin_ip(), c.admin_port());
  ASSERT_EQ(pump(c, &r), &r);
  ASSERT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
  pump(c, nullptr, 3);
}

// Parked handles stay until as many are parked as the threshold says (512
// by default); then each park closes the oldest parked one that has no
// zero copy pending. A parked handle comes back active with its next copy.
TEST(Mcph, ParkedHandlesPastTheThresholdAreClosedOldestFirst) {
  ZT_NETNS({}, [&] {
    Owner o;
    zelvorqh r[4] = {};
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctxrgn &g = c.ctx->rgn_zelvoctx;
    const zelvobid b[3] = {o.bid(c.ctx, 0x01, 0x0501), o.bid(c.ctx, 0x01, 0x0502),
                           o.bid(c.ctx, 0x01, 0x0503)};
    open_and_park(c, o, b[0], r[0], 0x71);
    open_and_park(c, o, b[1], r[1], 0x72);
    EXPECT_EQ(g.mcph_thresh_zelvoctx, ZELVO_MCPH_THRESH);
    EXPECT_EQ(g.mcph_inactive_cnt_zelvoctx, 2u);
    EXPECT_EQ(queue_len(&g.mcph_zelvoctx[ZELVO_MCPHQ_INACTIVE]), 2u);
    EXPECT_EQ(g.mcph_inuse_zelvoctx, 2u);
    szelvoq *iq = &g.mcph_zelvoctx[ZELVO_MCPHQ_INACTIVE];
    zelvomcph *first = zelvo_mcph_of_links(iq->next_szelvoq);
    zelvomcph *second = zelvo_mcph_of_links(iq->next_szelvoq->next_szelvoq);
    ASSERT_EQ(first->rgnno_zelvomcph, 0x0501);
    ASSERT_EQ(second->rgnno_zelvomcph, 0x0502);
    // Three parked reach the threshold: the oldest without a pending zero
    // copy is closed, the third park's handle and the flagged one stay.
    g.mcph_thresh_zelvoctx = 3;
    first->flags_zelvomcph |= ZELVOMCPH_ON_PZCPY_LIST;
    c.trace(2, ZELVO_TRC_MCPY);
    open_and_park(c, o, b[2], r[2], 0x73);
    first->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_ON_PZCPY_LIST);
    EXPECT_EQ(c.lines("zelvo_check_mcph_cleanup: closing mcph "), 1u);
    EXPECT_EQ(c.lines(" (inactive 3)\n"), 1u);
    EXPECT_EQ(g.mcph_inactive_cnt_zelvoctx, 2u);
    EXPECT_EQ(g.mcph_inuse_zelvoctx, 2u);
    EXPECT_EQ(queue_len(&g.mcph_zelvoctx[ZELVO_MCPHQ_FREE]), 1u);
    EXPECT_EQ(second->swin_zelvomcph.state_zelvoswin, ZELVOCON_CLOSED);
    EXPECT_EQ(iq->next_szelvoq, &first->links_zelvomcph);
    // The flagged handle's region again: found parked, active, no connect.
    uint8_t data[8] = {};
    zelvobid again = b[0];
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &again, &r[3], data, sizeof data, nullptr, 0, ZELVOUNRM), 1);
    const auto got = o.drain(500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(at<uint8_t>(got[0], 76), ZELVO_FTYPE_DATA);
    EXPECT_EQ(at<uint32_t>(got[0], 40), 0x71u);
    EXPECT_EQ(g.mcph_inactive_cnt_zelvoctx, 1u);
    EXPECT_FALSE(first->flags_zelvomcph & ZELVOMCPH_INACTIVE);
    EXPECT_EQ(g.mcph_alloc_zelvoctx, 3u);
  });
}

// One handle copies to at most 32 region ports of its owner; a copy to a
// 33rd fails in the call (sub-code 1, "max pt") and the others stay queued.
// A copy with ZELVOUNRM after copies without it made handles is refused.
TEST(Mcph, TheThirtyThirdRegionPortAndAnUnrmMixAreRefused) {
  ZT_NETNS({}, [&] {
    constexpr size_t kPorts = ZELVO_RGN_MAX_SHARE_PT_RMT + 1;
    std::vector<Owner> owners(kPorts);
    std::vector<zelvorqh> rq(kPorts + 2);
    uint8_t data[16] = {};
    Ctx c;
    ASSERT_TRUE(c.made);
    std::vector<zelvobid> bids;
    for (auto &o : owners) bids.push_back(o.bid(c.ctx, 0x01));
    for (size_t i = 0; i < kPorts; i++) {
      SCOPED_TRACE(i);
      ASSERT_EQ(zelvorpc_mcpy(c.ctx, &bids[i], &rq[i], data, sizeof data, nullptr, 0, 0), 1);
      if (i < ZELVO_RGN_MAX_SHARE_PT_RMT) {
        EXPECT_EQ(rq[i].rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
        continue;
      }
      EXPECT_EQ(rq[i].rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
      EXPECT_EQ(rq[i].rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_REFUSED);
      EXPECT_STREQ(rq[i].err_zelvorqh.op_zelvooserr, "max pt");
      EXPECT_STREQ(rq[i].err_zelvorqh.loc_zelvooserr, "zelvormcpy");
      EXPECT_EQ(pump(c, &rq[i]), &rq[i]);
      EXPECT_EQ(pump(c, &rq[i], 3), nullptr);
    }
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 1u);
    zelvomcph *m = zelvo_mcph_of_links(c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_PENDING].next_szelvoq);
    EXPECT_EQ(m->num_rdma_user_ports_zelvomcph, static_cast<int32_t>(ZELVO_RGN_MAX_SHARE_PT_RMT));
    EXPECT_EQ(queue_len(&m->sendq_zelvomcph), ZELVO_RGN_MAX_SHARE_PT_RMT);
    // A port already among the 32 still takes copies.
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &bids[5], &rq[kPorts], data, sizeof data, nullptr, 0, 0), 1);
    EXPECT_EQ(rq[kPorts].rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    // Another region with ZELVOUNRM, after a handle was made without it.
    zelvobid other = owners[0].bid(c.ctx, 0x01, 0x0777);
    zelvorqh &u = rq[kPorts + 1];
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &other, &u, data, sizeof data, nullptr, 0, ZELVOUNRM), 1);
    EXPECT_EQ(u.rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
    EXPECT_EQ(u.rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_REFUSED);
    EXPECT_STREQ(u.err_zelvorqh.op_zelvooserr, "unrm mix");
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx, 1u);
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcphtbl_zelvoctx, nullptr);
  });
}

// Closing an open handle ends each of its copies once with sub-code 2: the
// one sent and not acknowledged, the one partly sent and the one still
// queued. The owner's connection-invalid message for the handle closes
// it; the same message from another admin number is ignored.
TEST(Mcph, AClosedHandleFailsItsSentPartlySentAndQueuedCopiesWithSubcode2) {
  ZT_NETNS({}, [&] {
    Owner o;
    zelvorqh sent{}, part{}, queued{};
    std::vector<uint8_t> big(ZELVO_RPC_MCPY_MAXLEN, 0x5c);
    uint8_t small[40] = {1};
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvobid b = o.bid(c.ctx, 0x01);
    const uint32_t sconno = open_handle(c, o, b, sent, small, sizeof small, 0x91);
    ASSERT_NE(sconno, 0u);
    const uint32_t me = c.ctx->admno_zelvoctx;
    zelvobid b2 = o.bid(c.ctx, 0x01), b3 = o.bid(c.ctx, 0x01);
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b2, &part, big.data(), big.size(), nullptr, 0, 0), 1);
    ASSERT_EQ(zelvorpc_mcpy(c.ctx, &b3, &queued, small, 8, nullptr, 0, 0), 1);
    zelvomcph *m = zelvo_mcph_of_links(c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_ACTIVE].next_szelvoq);
    ASSERT_EQ(queue_len(&m->sentq_zelvomcph), 1u);
    ASSERT_EQ(queue_len(&m->sendq_zelvomcph), 2u);
    (void)o.drain(100);
    zelvomacni n{};
    n.sconno_zelvomacni = sconno;
    n.admno_zelvomacni = kOwnerAdmno;
    n.aconno_zelvomacni = 0x91;
    n.mcpy_zelvomacni = 1;
    const auto forged = admin(ZELVOMADM_ACNI, me, &n, sizeof n, 0x9999);
    o.send(forged.data(), forged.size(), c.admin_ip(), c.admin_port());
    EXPECT_EQ(pump(c, nullptr, 5), nullptr);
    EXPECT_EQ(sent.rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    const auto cni = admin(ZELVOMADM_ACNI, me, &n, sizeof n);
    o.send(cni.data(), cni.size(), c.admin_ip(), c.admin_port());
    std::vector<zelvorqh *> ended;
    for (int i = 0; i < 50; i++)
      if (zelvorqh *r = pump(c, nullptr, 1, 5)) ended.push_back(r);
    ASSERT_EQ(ended.size(), 3u);
    for (zelvorqh *r : {&sent, &part, &queued}) {
      EXPECT_EQ(std::count(ended.begin(), ended.end(), r), 1);
      EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
      EXPECT_EQ(r->rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_CLOSED);
    }
    EXPECT_EQ(c.ctx->rgn_zelvoctx.mcph_inuse_zelvoctx, 0u);
    EXPECT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_FREE]), 1u);
  });
}

// An owner of the other byte order: its bid arrives swapped, and the copier
// speaks to it in its order throughout: the connect, the fragment (whose
// payload stays as it is), and it reads the owner's accept and
// acknowledgement in that order; the copy ends once.
TEST(Mcph, AnOwnerOfTheOtherByteOrderIsSpokenToInItsOrder) {
  ZT_NETNS({}, [&] {
    Owner o;
    zelvorqh r{};
    uint8_t data[300];
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
    CtxOpts opts;
    opts.convert = true;
    Ctx c(opts);
    ASSERT_TRUE(c.made);
    const uint32_t me = c.ctx->admno_zelvoctx;
    const zelvobid native = o.bid(c.ctx, 0x01);
    zelvobid b = native;
    meblordan_convert_zelvobid(&b, 1);
    ASSERT_EQ(b.estr_zelvobid, ZELVO_ESTR_SWAPPED);
    std::vector<uint8_t> con = first_copy(c, o, b, r, data, sizeof data);
    ASSERT_EQ(con.size(), kAdm + 272) << r.err_zelvorqh.op_zelvooserr;
    EXPECT_EQ(at<uint32_t>(con, 0), ZELVO_ESTR_SWAPPED);
    flip(con, 0);
    EXPECT_EQ(at<uint32_t>(con, 12), ZELVO_MHDR_MAGIC);
    EXPECT_EQ(at<uint16_t>(con, kAdm + 4), ZELVOMADM_CONR);
    EXPECT_EQ(at<uint32_t>(con, kAdm + 8), kOwnerAdmno);
    EXPECT_EQ(at<uint16_t>(con, kMsgBody + 8 + 42), native.rgnno_zelvobid);
    EXPECT_EQ(at<uint16_t>(con, 36), native.locator_zelvobid);
    const uint32_t sconno = at<uint32_t>(con, kMsgBody + 8 + 4);

    auto acc = accept_of(con, me, 0x77);
    flip(acc, 1);
    o.send(acc.data(), acc.size(), c.admin_ip(), c.admin_port());
    pump(c, nullptr, 5);
    ASSERT_EQ(queue_len(&c.ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_ACTIVE]), 1u);
    std::vector<uint8_t> frag;
    for (auto &d : o.drain(500))
      if (d.size() > 76 && d[76] == ZELVO_FTYPE_DATA) frag = d;
    ASSERT_EQ(frag.size(), 104u + sizeof data);
    EXPECT_EQ(at<uint32_t>(frag, 0), ZELVO_ESTR_SWAPPED);
    EXPECT_EQ(std::memcmp(frag.data() + 104, data, sizeof data), 0);
    flip(frag, 0);
    EXPECT_EQ(at<uint32_t>(frag, 28), sconno);
    EXPECT_EQ(at<uint32_t>(frag, 32), kKey);
    EXPECT_EQ(at<uint32_t>(frag, 40), 0x77u);
    EXPECT_EQ(at<uint16_t>(frag, 44), native.rgnno_zelvobid);
    EXPECT_EQ(at<uint16_t>(frag, 46), native.seqno_zelvobid);
    EXPECT_EQ(at<uint32_t>(frag, 76 + 12), sizeof data);   // ulen

    const uint16_t seq = at<uint16_t>(frag, 76 + 2);
    auto ack = ack_of(me, sconno, static_cast<uint16_t>(seq + 1));
    flip(ack, 1);
    o.send(ack.data(), ack.size(), c.admin_ip(), c.admin_port());
    ASSERT_EQ(pump(c, &r), &r);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(r.rqs_zelvorqh.len_zelvorqs, sizeof data);
    EXPECT_EQ(pump(c, &r, 10), nullptr);
  });
}

}  // namespace
