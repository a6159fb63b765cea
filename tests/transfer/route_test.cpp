// Receive routing with datagrams from a plain socket: bad datagrams are
// tossed and read away, unknown or forged accept numbers are answered with
// kind 13, fragments far behind the window are reported and dropped, a
// fragment without data is dropped, and good fragments are read straight
// into their receive (directly or after a peek) and completed byte-exact.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "route_kit.h"
#include "../rdsstub/rdskit.h"
#include "conn/control.h"
#include "conn/disconnect.h"
#include "core/accept_handle.h"
#include "core/ctx.h"

namespace {

using namespace routekit;

// Kind, destination admin number, acno and sconno of the kind-13 answer that reached the peer.
struct Acni {
  bool got = false;
  uint16_t kind = 0;
  uint32_t aconno = 0, admno = 0, sconno = 0;
};
Acni acni(Env &e) {
  Acni a;
  std::vector<uint8_t> b = e.peer.recv(2000);
  if (b.size() < ZELVO_MHDR_LEN + ZELVO_FHDR_LEN + 16 + sizeof(zelvomacni)) return a;
  const uint8_t *adm = b.data() + ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
  std::memcpy(&a.kind, adm + 4, 2);
  std::memcpy(&a.admno, adm + 8, 4);   // the destination: the sender of the data
  zelvomacni body;
  std::memcpy(&body, adm + 16, sizeof body);
  a.got = true;
  a.aconno = body.aconno_zelvomacni;
  a.sconno = body.sconno_zelvomacni;
  return a;
}

struct Bad {
  const char *name;
  std::vector<uint8_t> (*make)(Env &, Ach &);
  bool counted;   // counted in invl_msgs
};

const Bad kBad[] = {
    {"empty", [](Env &, Ach &) { return std::vector<uint8_t>{}; }, true},
    {"shorter than the headers",
     [](Env &e, Ach &h) {
       std::vector<uint8_t> b = bytes(e.frag_for(h, 0, 10));
       b.resize(60);
       return b;
     },
     true},
    {"flen beyond the datagram",
     [](Env &e, Ach &h) {
       Frag x = e.frag_for(h, 0, 10);
       x.f.flen_zelvofhdr = 30;
       return bytes(x);
     },
     true},
    {"bad magic",
     [](Env &e, Ach &h) {
       Frag x = e.frag_for(h, 0, 10);
       x.m.magic_zelvomhdr = __builtin_bswap32(ZELVO_MHDR_MAGIC);
       return bytes(x);
     },
     true},
    {"torn time stamp",
     [](Env &e, Ach &h) {
       std::vector<uint8_t> b = bytes(e.frag_for(h, 0, 10));
       b[72] ^= 1;
       return b;
     },
     true},
    {"admin fragment on a user port",
     [](Env &e, Ach &h) {
       Frag x = e.frag_for(h, 0, 10);
       x.f.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
       return bytes(x);
     },
     true},
};

TEST(Route, BadDatagramsAreTossedAndReadAway) {
  for (const Bad &c : kBad) {
    SCOPED_TRACE(c.name);
    for (bool pre : {false, true}) {
      ZT_NETNS({}, [&] {
        Env e;
        Ach &h = e.accept(10);
        Rcv r(10);
        ASSERT_EQ(r.post(e.k, e.p), 1);
        e.p.pt.min_frag_sz_ach = 40;
        zelvorqh *taken = pre ? zelvo_take_recvrqh(e.k.ctx, e.p.p()) : nullptr;
        e.send(c.make(e, h));
        e.route(taken);
        EXPECT_FALSE(e.waiting());
        EXPECT_EQ(e.invl(), c.counted ? 1u : 0u);
        EXPECT_EQ(e.p.head(), &r.r) << "the receive is first again";
        EXPECT_EQ(e.p.pt.free_rbufs_zelvot, 1u);
        EXPECT_EQ(h.w().seqnxt_zelvoswin, 10u);
        EXPECT_TRUE(completed(e.k).empty());
      });
    }
  }
}

TEST(Route, EmptyPeekTracesOnlyWhenAsked) {
  ZT_NETNS({}, [] {
    Env e;
    e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 3;
    e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_ERR;
    e.send({});
    e.route();
    EXPECT_EQ(e.k.lines("0 byte msg received"), 1u);
    EXPECT_EQ(e.k.lines("tossing bad msg"), 0u);
    EXPECT_FALSE(e.waiting());
  });
}

struct Forged {
  const char *name;
  int which;  // 0 unknown acno, 1 other sconno, 2 other admno
};

TEST(Route, UnknownOrForgedAcceptNumberGetsKind13) {
  for (const Forged c : {Forged{"unknown acno", 0}, Forged{"other sconno", 1},
                         Forged{"other admno", 2}}) {
    SCOPED_TRACE(c.name);
    for (bool pre : {false, true}) {
      ZT_NETNS({}, [&] {
        Env e;
        Ach &h = e.accept(10);
        Rcv r(10);
        ASSERT_EQ(r.post(e.k, e.p), 1);
        e.p.pt.min_frag_sz_ach = 40;
        zelvorqh *taken = pre ? zelvo_take_recvrqh(e.k.ctx, e.p.p()) : nullptr;
        Frag x = e.frag_for(h, 0, 10);
        if (c.which == 0) x.m.acno_zelvomhdr += 1000;
        if (c.which == 1) x.m.sconno_zelvomhdr ^= 0x10;
        if (c.which == 2) x.m.admno_zelvomhdr ^= 0x10;
        e.send(bytes(x));
        e.route(taken);
        EXPECT_FALSE(e.waiting());
        const Acni a = acni(e);
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.kind, ZELVOMADM_ACNI);
        EXPECT_EQ(a.aconno, x.m.acno_zelvomhdr);
        EXPECT_EQ(a.admno, x.m.admno_zelvomhdr);
        EXPECT_EQ(a.sconno, x.m.sconno_zelvomhdr);
        EXPECT_EQ(h.w().seqnxt_zelvoswin, 10u) << "nothing landed";
        EXPECT_EQ(e.p.head(), &r.r);
        EXPECT_EQ(e.p.pt.free_rbufs_zelvot, 1u);
        EXPECT_TRUE(completed(e.k).empty());
      });
    }
  }
}

TEST(Route, FarBehindIsReportedAndDropped) {
  struct C {
    uint16_t behind;
    bool reported;
  };
  for (const C c : {C{2000, false}, C{2001, true}}) {
    SCOPED_TRACE(c.behind);
    ZT_NETNS({}, [&] {
      Env e;
      Ach &h = e.accept(3000);
      Rcv r(10);
      ASSERT_EQ(r.post(e.k, e.p), 1);
      Frag x = e.frag_for(h, 0, 10);
      x.f.seqn_zelvofhdr = static_cast<uint16_t>(3000 - c.behind);
      x.f.first_seqn_zelvofhdr = x.f.seqn_zelvofhdr;
      e.send(bytes(x));
      e.route();
      EXPECT_FALSE(e.waiting());
      EXPECT_EQ(h.w().badseq_zelvoswin, c.reported ? 1u : 0u);
      EXPECT_EQ(e.k.lines("BADSEQ("), c.reported ? 2u : 0u);
      EXPECT_EQ(e.p.head(), &r.r);
      EXPECT_EQ(e.p.pt.free_rbufs_zelvot, 1u);
      EXPECT_EQ(h.w().seqnxt_zelvoswin, 3000u);
    });
  }
}

TEST(Route, BeyondTheWindowIsReported) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(100);   // 8 slots: 100 to 107 are within reach
    for (uint16_t s : {107, 108}) {
      Frag x = e.frag_for(h, 0, 10);
      x.f.seqn_zelvofhdr = s;
      e.send(bytes(x));
      e.route();
      EXPECT_FALSE(e.waiting());
    }
    EXPECT_EQ(h.w().badseq_zelvoswin, 1u);
  });
}

TEST(Route, DataFragmentWithoutDataAfterPeekIsDropped) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(10);
    Rcv r(100);
    ASSERT_EQ(r.post(e.k, e.p), 1);
    Frag x = e.frag_for(h, 0, 100);   // the first of three fragments, emptied
    x.data.clear();
    x.f.flen_zelvofhdr = 0;
    e.send(bytes(x));
    e.route();
    EXPECT_FALSE(e.waiting());
    EXPECT_EQ(e.k.lines("received valid header with 0 length msg"), 1u);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 10u);
    EXPECT_EQ(e.p.head(), &r.r);
    EXPECT_EQ(e.invl(), 0u);
  });
}

// One message of total bytes in fragments sent in the given order, routed
// one datagram at a time; the receive completes once, byte-exact.
void deliver_message(uint32_t total, const std::vector<uint32_t> &order, bool pre) {
  ZT_NETNS({}, [&] {
    Env e;
    Ach &h = e.accept(65534, 3, 40);
    Rcv r(total == 0 ? 1 : total);
    ASSERT_EQ(r.post(e.k, e.p), 1);
    std::vector<uint8_t> want;
    for (uint32_t fno : order) {
      Frag x = e.frag_for(h, fno, total, 7);
      x.f.first_seqn_zelvofhdr = 65534;
      uint32_t s = 65534 + fno;
      if (s > 65535) s -= 65535;
      x.f.seqn_zelvofhdr = static_cast<uint16_t>(s);
      e.send(bytes(x));
      zelvorqh *taken = pre ? zelvo_take_recvrqh(e.k.ctx, e.p.p()) : nullptr;
      e.route(taken);
      EXPECT_FALSE(e.waiting());
    }
    for (uint32_t i = 0; i < total; i++) want.push_back(static_cast<uint8_t>(i + 7));
    zelvopstprcrcv1(e.k.ctx, e.p.p());
    const std::vector<zelvorqh *> done = completed(e.k);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], &r.r);
    EXPECT_EQ(r.status(), static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(r.len(), total);
    EXPECT_EQ(std::vector<uint8_t>(r.buf.begin(), r.buf.begin() + total), want);
    EXPECT_EQ(e.invl(), 0u);
    take_completed(e.k);
  });
}

TEST(Route, MessagesLandByteExact) {
  deliver_message(0, {0}, false);
  deliver_message(0, {0}, true);
  deliver_message(1, {0}, false);
  deliver_message(1, {0}, true);
  deliver_message(39, {0}, true);
  deliver_message(40, {0}, false);
  deliver_message(41, {0, 1}, false);
  deliver_message(200, {4, 0, 2, 1, 3}, false);   // across sequence number 0
}

// A port whose receives are read straight into their buffers (every
// receive fits the smallest fragment size the port knows) gets a message
// cut into smaller fragments, as from a connection accepted before the
// port had receives; each datagram is read into a receive taken from the
// port beforehand, as the port's receive loop takes it. The message still
// lands byte-exact in one receive, the others stay posted untouched, and
// each datagram whose bytes were read elsewhere than their place is traced
// as moved.
TEST(Route, FragmentsReadIntoATakenReceiveLandInTheirPlace) {
  struct Case {
    const char *name;
    uint32_t nrcvs;
    std::vector<uint32_t> order;
    size_t moved;
  };
  const std::vector<Case> cases = {
      {"in order, three receives", 3, {0, 1, 2}, 2},
      {"backwards, three receives", 3, {2, 1, 0}, 3},
      {"middle first, three receives", 3, {1, 2, 0}, 3},
      {"in order, one receive", 1, {0, 1, 2}, 0},
      {"last first, two receives", 2, {2, 0, 1}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Env e;
      e.k.trace(2, ZELVO_TRC_RCV);
      Ach &h = e.accept(200, 3, 40);
      std::vector<std::unique_ptr<Rcv>> rcvs;
      for (uint32_t i = 0; i < c.nrcvs; i++) {
        rcvs.push_back(std::make_unique<Rcv>(100));
        ASSERT_EQ(rcvs.back()->post(e.k, e.p), 1);
      }
      ASSERT_EQ(e.p.pt.min_frag_sz_ach, 100u) << "receives are taken before the read";
      std::vector<std::vector<uint8_t>> frags;   // cut before the window moves
      for (uint32_t fno = 0; fno < 3; fno++) frags.push_back(bytes(e.frag_for(h, fno, 100, 3)));
      for (uint32_t fno : c.order) {
        e.send(frags[fno]);
        e.route(zelvo_take_recvrqh(e.k.ctx, e.p.p()));
        EXPECT_FALSE(e.waiting());
      }
      zelvopstprcrcv1(e.k.ctx, e.p.p());
      const std::vector<zelvorqh *> done = completed(e.k);
      take_completed(e.k);   // the list must not outlive the receives
      ASSERT_EQ(done.size(), 1u);
      ASSERT_EQ(done[0], &rcvs[0]->r);
      EXPECT_EQ(rcvs[0]->status(), static_cast<uint32_t>(ZELVO_SUCC));
      EXPECT_EQ(rcvs[0]->len(), 100u);
      for (uint32_t i = 0; i < 100; i++)
        ASSERT_EQ(rcvs[0]->buf[i], static_cast<uint8_t>(i + 3)) << "byte " << i;
      EXPECT_EQ(e.p.queued(), c.nrcvs - 1);
      EXPECT_EQ(e.p.pt.free_rbufs_zelvot, c.nrcvs - 1);
      for (uint32_t i = 1; i < c.nrcvs; i++)
        EXPECT_EQ(rcvs[i]->status(), static_cast<uint32_t>(ZELVO_INPROGRESS));
      EXPECT_EQ(e.k.lines("moved to rqh"), c.moved);
    });
  }
}

// An RPC port's receive keeps room for the sender's buffer id before the
// user data, and is read straight into in that layout. A message that
// carries its buffer id lands as read; one without (only user data, from
// a sender that is not an RPC connection) has its user bytes moved from
// the buffer id's place to the start of the user buffer.
TEST(Route, MessageWithoutBufferIdOnAnRpcPortLandsInTheUserBuffer) {
  for (const bool with_bid : {true, false}) {
    SCOPED_TRACE(with_bid ? "with buffer id" : "without buffer id");
    ZT_NETNS({}, [&] {
      Env e;
      e.k.trace(2, ZELVO_TRC_RCV);
      e.p.pt.flags_zelvot |= ZELVORPC;
      Ach &h = e.accept(300, 3, 1000);
      Rcv r(100);
      zelvobid bid{};
      std::memset(&bid, 0x55, sizeof bid);
      ASSERT_EQ(zelvorpc_vrcv(e.k.ctx, e.p.p(), 1, &r.v, &r.r, &bid, nullptr, 0, 0), 1);
      ASSERT_EQ(e.p.pt.min_frag_sz_ach, ZELVO_BID_LEN + 100);
      constexpr uint32_t kUser = 30;
      Frag x = e.frag_for(h, 0, kUser, 9);
      if (with_bid) {
        std::vector<uint8_t> d(ZELVO_BID_LEN + x.data.size(), 0xb1);
        for (size_t i = 0; i < x.data.size(); i++) d[ZELVO_BID_LEN + i] = x.data[i];
        x.data.swap(d);
        x.f.contents_zelvofhdr |= 1u << ZELVOSEGSLOT_WBID;
        x.f.flen_zelvofhdr = static_cast<uint32_t>(x.data.size());
      }
      e.send(bytes(x));
      e.route(zelvo_take_recvrqh(e.k.ctx, e.p.p()));
      EXPECT_FALSE(e.waiting());
      zelvopstprcrcv1(e.k.ctx, e.p.p());
      const std::vector<zelvorqh *> done = completed(e.k);
      take_completed(e.k);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(r.status(), static_cast<uint32_t>(ZELVO_SUCC));
      EXPECT_EQ(r.len(), kUser);
      for (uint32_t i = 0; i < kUser; i++)
        ASSERT_EQ(r.buf[i], static_cast<uint8_t>(i + 9)) << "byte " << i;
      if (with_bid) {
        const auto *b = reinterpret_cast<const uint8_t *>(&bid);
        for (uint32_t i = 0; i < ZELVO_BID_LEN; i++) ASSERT_EQ(b[i], 0xb1) << "bid byte " << i;
      }
      EXPECT_EQ(e.k.lines("moved to rqh"), with_bid ? 0u : 1u);
    });
  }
}

TEST(Route, DirectReadOfTooLongMessageClosesTheHandle) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(10);
    Rcv r(10);
    ASSERT_EQ(r.post(e.k, e.p), 1);
    e.p.pt.min_frag_sz_ach = 40;
    zelvorqh *taken = zelvo_take_recvrqh(e.k.ctx, e.p.p());
    e.send(bytes(e.frag_for(h, 0, 30)));
    e.route(taken);
    EXPECT_FALSE(e.waiting());
    EXPECT_EQ(e.k.lines("received a message larger than expected"), 1u);
    const Acni a = acni(e);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.kind, ZELVOMADM_ACNI);
    EXPECT_EQ(a.aconno, h.w().aconno_zelvoswin);
    EXPECT_EQ(e.k.lines("closing ach"), 1u);
    EXPECT_EQ(zelvo_ach_by_acno(e.k.ctx, h.w().aconno_zelvoswin, kPeerSconno, kPeerAdmno), nullptr)
        << "closed";
    EXPECT_EQ(e.p.head(), &r.r);
    EXPECT_EQ(e.p.pt.free_rbufs_zelvot, 1u);
  });
}

TEST(Route, NoReceiveSendsToLostAck) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(10);
    e.send(bytes(e.frag_for(h, 0, 10)));
    e.route();
    EXPECT_FALSE(e.waiting()) << "UDP: the datagram is gone";
    EXPECT_TRUE(e.p.pt.flags_zelvot & ZELVO_PT_DROPPED);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 10u);
  });
}

}  // namespace

namespace {

TEST(Route, RegionFragmentWithoutDescriptorIsReadAway) {
  for (uint8_t ftype : {ZELVO_FTYPE_DATA, ZELVO_FTYPE_ADMIN}) {
    SCOPED_TRACE(static_cast<int>(ftype));
    ZT_NETNS({}, [&] {
      Env e;
      e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 2;
      e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_ERR;
      Frag x = frag(1, 0, 10, 40);
      x.f.ftype_zelvofhdr = ftype;
      x.m.locator_zelvomhdr = 77;
      e.send(bytes(x));
      zelvorgn *slot = nullptr;
      zelvo_recv_next_fragment(e.k.ctx, nullptr, &slot, e.os(), nullptr);
      EXPECT_FALSE(e.waiting());
      EXPECT_EQ(slot, nullptr);
      EXPECT_EQ(e.k.lines("Invalid locator 77 for packet"), 1u);
      EXPECT_EQ(e.invl(), 0u) << "region ports keep no port statistics";
    });
  }
}

}  // namespace

namespace {

// RDS: a context connected to a port of its own, with the port's messages
// held by the stand-in, so that the connection's close overtakes its last
// message. The close puts the accept handle in close-wait; the receive path
// lands the message, completes its receive and then closes the handle:
// with "rds finish" when the close came in an earlier poll round, without
// a location in the same round. With init flag 0x8 the closed handle is
// freed at once, else it waits on the port's free list.
TEST(Route, RdsCloseWaitEndsWhenTheLastMessageLands) {
  constexpr uint32_t kLen = 3000;
  struct row {
    const char *what;
    uint32_t initflags;
    bool same_round;
  };
  const row rows[] = {
      {"close in an earlier round", 0, false},
      {"close in an earlier round, freed at once", 0x8, false},
      {"close in the same round", 0, true},
      {"close in the same round, freed at once", 0x8, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ZT_NETNS(rdskit::netns(), [&] {
      ASSERT_EQ(rdskit::lib().configure(""), 0);
      connkit::CtxOpts o;
      o.rds = true;
      o.initflags = r.initflags;
      std::unique_ptr<zelvot> pt(new zelvot{});
      zelvopstat ps{};
      zelvoid id{};
      connkit::Conn k;
      k.cext.hend_zelvoextcon =
          reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
      zelvorqh rcv{}, snd{};
      std::vector<uint8_t> buf(kLen + 100, 0), data(kLen);
      for (uint32_t i = 0; i < kLen; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
      zelvosegv rv{buf.data(), buf.size()}, sv{data.data(), kLen};
      Ctx c(o);
      ASSERT_TRUE(c.made) << c.err.oi_zelvooserr;
      ASSERT_TRUE(zelvo_rds_on(c.ctx));
      ASSERT_EQ(zelvopini_with_stats(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, nullptr, &ps,
                                     0),
                1);
      ASSERT_EQ(zelvovrcv(c.ctx, pt.get(), 1, &rv, 0, &rcv, nullptr, 0), 1);
      ASSERT_EQ(k.connect(c.ctx, &id, kLen), 1);
      std::vector<zelvorqh *> handed;
      auto turn = [&](const std::function<bool()> &until) {
        for (int i = 0; i < 500 && !until(); i++) {
          zelvorqh *q = nullptr;
          c.wait(10, &q);
          if (q != nullptr) handed.push_back(q);
          else poll(nullptr, 0, 2);
        }
        return until();
      };
      auto out = [&](const zelvorqh *q) {
        return std::find(handed.begin(), handed.end(), q) != handed.end();
      };
      ASSERT_TRUE(turn([&] { return out(&k.rqh); }));
      ASSERT_EQ(k.status(), ZELVO_SUCC);
      const uint32_t aconno = k.win().aconno_zelvoswin;
      zelvoach *a = zelvo_ach_by_aconno(c.ctx, aconno);
      ASSERT_NE(a, nullptr);
      c.trace(2, 0x2140000);

      // The message waits in the stand-in; the close goes ahead of it.
      const szelvot *dport = zelvo_aggpt_os(&pt->apt_zelvot, 0);
      ASSERT_EQ(rdskit::lib().hold(dport->ip_szelvot, dport->port_szelvot), 0);
      ASSERT_EQ(zelvovsnd(c.ctx, k.cnh, 1, &sv, nullptr, &snd, nullptr, 0), 1);
      const uint16_t last = zelvo_seq_prev(k.win().seqnxt_zelvoswin);
      zelvooserr e{};
      ASSERT_EQ(zelvodis(&e, c.ctx, k.cnh, nullptr, 0), 1);
      if (!r.same_round) {
        ASSERT_TRUE(turn([&] { return c.ctx->mstat_zelvoctx->rcv_mcnc_msg_zelvomstat == 1; }));
        EXPECT_EQ(zelvo_ach_by_aconno(c.ctx, aconno), a);
        EXPECT_EQ(a->win_zelvoach.state_zelvoswin, AZELVOCON_CLOSEWAIT);
        EXPECT_EQ(a->win_zelvoach.lmseqn_zelvoswin, last);
        EXPECT_FALSE(out(&rcv));
      }
      ASSERT_EQ(rdskit::lib().release(dport->ip_szelvot, dport->port_szelvot, ZELVORDS_DELIVER), 1);
      ASSERT_TRUE(turn([&] { return out(&rcv); }));
      EXPECT_EQ(c.lines("in CLWT state. lastrcv"), 1u);
      EXPECT_EQ(c.lines("CLWT to CLOSE"), 1u);
      // The message completed whole before the handle went.
      EXPECT_EQ(rcv.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
      ASSERT_EQ(rcv.rqs_zelvorqh.len_zelvorqs, kLen);
      EXPECT_EQ(std::memcmp(buf.data(), data.data(), kLen), 0);
      EXPECT_EQ(zelvo_ach_by_aconno(c.ctx, aconno), nullptr);
      EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
      // The close line is a twin: clear and redacted.
      EXPECT_EQ(c.lines("location=rds finish"), r.same_round ? 0u : 2u);
      EXPECT_EQ(c.lines("zelvocloseach: ach="), r.same_round ? 0u : 2u);
      EXPECT_EQ(pt->nfreeach_zelvot, r.initflags & 0x8 ? 0u : 1u);
      const zt_tagcount t = c.client.tag_prefix("zelvomem:ach:");
      EXPECT_EQ(t.allocs, 1u);
      EXPECT_EQ(t.frees, r.initflags & 0x8 ? 1u : 0u);
      zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
    });
  }
}

}  // namespace
