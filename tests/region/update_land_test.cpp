// Landing of region updates sent from a plain socket: every refusal is
// traced with its reason and leaves the armed request as it was, so that a
// good update still lands in it afterwards, byte for byte; duplicates, a
// second update before the hand-out, a request reused for another buffer,
// zero-copy messages on a datagram buffer, updates to an RPC region, and
// the region-port destination check.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "updkit.h"
#include "core/trace.h"
#include "transfer/recv.h"
#include "core/region_hooks.h"
#include "region/entry.h"

using namespace updkit;

namespace {

constexpr uint32_t kTrc = ZELVO_TRC_ERR | ZELVO_TRC_MUPD;
constexpr size_t kLen = 256;

// The owner: one region, one prepared buffer with its armed request.
struct Owner {
  Rgn r;
  Rqh q;
  Rqh spare;  // for a second buffer; declared before the context
  zelvobid bid{};
  Mem m{65536};
  Ctx k;
  uint64_t addr = 0;
  bool make(size_t len = kLen) {
    if (k.create() != 1 || map(k, r, m) != ZELVO_SUCC) return false;
    addr = m.base() + 512;
    if (prepare(k, r, &bid, q, addr, len) != ZELVO_SUCC) return false;
    k.trace(2, kTrc);
    return true;
  }
  const uint8_t *buf() const { return reinterpret_cast<const uint8_t *>(addr); }
};

void expect_armed(Owner &o) {
  EXPECT_EQ(o.q->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
  EXPECT_EQ(o.q->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
  EXPECT_TRUE(on_list(&o.r->mupdq_zelvorgn, &o.q->links_zelvorqh));
}

// The update landed in o's buffer: the request handed back SUCC with the
// buffer's bytes and the immediate data.
void expect_landed(Owner &o, zelvorqh *got, const Upd &u) {
  ASSERT_EQ(got, o.q.get());
  EXPECT_EQ(got->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
  EXPECT_EQ(got->rqs_zelvorqh.type_zelvorqs, zelvorqtypMUPD);
  EXPECT_EQ(got->rqs_zelvorqh.len_zelvorqs, u.data.size());
  EXPECT_EQ(got->rqs_zelvorqh.cval_zelvorqs, o.addr);
  EXPECT_EQ(std::memcmp(o.buf(), u.data.data(), u.data.size()), 0);
  std::vector<uint8_t> imd(u.imd.size());
  EXPECT_EQ(zelvogetimd(got, imd.data(), static_cast<uint32_t>(imd.size())), ZELVO_GETIMD_OK);
  EXPECT_EQ(imd, u.imd);
}

TEST(UpdateLand, EachRefusalLeavesTheRequestArmedAndAGoodUpdateLandsAfter) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.make());
    zt_udp_sock s;
    struct Case {
      const char *reason;
      std::function<void(Upd &)> spoil;
    } cases[] = {
        {"rgn id mismatch", [](Upd &u) { u.h.rgnid_zelvomhdr++; }},
        {"rgn key mismatch", [](Upd &u) { u.h.bsconno_zelvomhdr ^= 0x10; }},
        {"bd seqno mismatch", [](Upd &u) { u.h.bseqno_zelvomhdr++; }},
        {"bd seqno mismatch", [](Upd &u) { u.h.bseqno_zelvomhdr = 0; }},
        // Zero copy with the region key: the buffer has no registration key.
        {"zkey mismatch", [](Upd &u) { u.f.contents_zelvofhdr |= kZcpy; }},
        {"not single frag", [](Upd &u) { u.f.tot_frags_zelvofhdr = 2; }},
        // Longer than the prepared buffer, and more immediate data than a
        // request takes: the format refuses both and stays as it was.
        {"fixup failed",
         [](Upd &u) {
           u.data = pattern(9, kLen + 8);
           u.f.ulen_zelvofhdr = kLen + 8;
           u.f.flen_zelvofhdr = static_cast<uint32_t>(kLen + 8 + u.imd.size());
         }},
        // Immediate data counted in the header without its slot.
        {"fixup failed",
         [](Upd &u) {
           u.f.contents_zelvofhdr = kUsr;
           u.imd.clear();
           u.f.immdlen_zelvofhdr = 5;
           u.f.flen_zelvofhdr = static_cast<uint32_t>(u.data.size());
         }},
        {"fixup failed",
         [](Upd &u) {
           u.imd = pattern(3, 65);
           u.f.immdlen_zelvofhdr = 65;
           u.f.flen_zelvofhdr = static_cast<uint32_t>(65 + u.data.size());
         }},
    };
    uint32_t seq = 1;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.reason);
      Upd u(o.bid, 32, 100, seq, seq);
      seq++;
      c.spoil(u);
      u.send(s, o.bid);
      const std::string line = std::string("discarding MUPD [") + c.reason + "]";
      EXPECT_TRUE(pump_until_line(o.k, line.c_str()));
      expect_armed(o);
      EXPECT_EQ(o.q->seg_zelvorqh.is_fixed_zelvosegfmt, 0);
    }
    // The carrier of an RDMA read: dropped without a line.
    const size_t lines = o.k.lines("discarding MUPD");
    Upd carrier(o.bid, 32, 0, 50, 50);
    carrier.f.contents_zelvofhdr = kImmd | kZcpy;
    carrier.f.tot_frags_zelvofhdr = 0;
    carrier.send(s, o.bid);
    pump(o.k, nullptr, 20);
    EXPECT_EQ(o.k.lines("discarding MUPD"), lines);
    expect_armed(o);

    Upd good(o.bid, 32, 200, 77, 900);
    good.send(s, o.bid);
    zelvorqh *got = pump(o.k, nullptr);
    expect_landed(o, got, good);
    EXPECT_EQ(o.k.lines("zelvo_process_rdma_rcv: update on"), 2u);  // the line and its twin
  });
}

TEST(UpdateLand, TheAcceptedUpdateIsTracedWithItsPort) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.make());
    o.k.trace(2, kTrc);
    zt_udp_sock s;
    Upd u(o.bid, 64, kLen, 5, 1);
    u.send(s, o.bid);
    expect_landed(o, pump(o.k, nullptr), u);
    char port[48];
    std::snprintf(port, sizeof port, ":%d rgnno %u", ntohs(o.bid.aggpid_zelvobid.port_zelvoaggpid[0]),
                  static_cast<unsigned>(o.bid.rgnno_zelvobid));
    EXPECT_GE(o.k.lines(port), 1u) << port;
  });
}

// The same datagram twice: the second is a duplicate, counted, traced with
// "SAME", and the request is handed back once.
TEST(UpdateLand, ADuplicateIsRefusedAndCounted) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.make());
    zt_udp_sock s;
    Upd u(o.bid, 32, 120, 11, 7);
    const uint32_t dups = o.k.ctx->mstat_zelvoctx->dupmupdrcvd_zelvomstat;
    u.send(s, o.bid);
    u.send(s, o.bid);
    zelvorqh *got = pump(o.k, nullptr);
    expect_landed(o, got, u);
    pump(o.k, [&] { return o.k.lines("[duplicate udp]") > 0; }, 20);
    EXPECT_EQ(o.k.lines("discarding MUPD [duplicate udp]"), 1u);
    EXPECT_EQ(o.k.lines("SAME"), 1u);
    EXPECT_EQ(o.k.ctx->mstat_zelvoctx->dupmupdrcvd_zelvomstat, dups + 1);
    // After the hand-out the same datagram is still a duplicate (another
    // armed buffer keeps the port polled).
    zelvobid bid2{};
    ASSERT_EQ(prepare(o.k, o.r, &bid2, o.spare, o.m.base() + 4096, 64), ZELVO_SUCC);
    u.send(s, o.bid);
    EXPECT_TRUE(pump_until_line(o.k, "discarding MUPD [duplicate udp]"));
    EXPECT_EQ(o.k.ctx->mstat_zelvoctx->dupmupdrcvd_zelvomstat, dups + 2);
    EXPECT_EQ(o.k.lines("SAME"), 2u);
    EXPECT_EQ(pump(o.k, nullptr, 10), nullptr);
  });
}

// A second copier's update arriving before the wait handed out the first:
// refused, the request completes once, with the first update's bytes.
TEST(UpdateLand, ASecondUpdateBeforeTheHandOutIsRefused) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.make());
    zt_udp_sock s1, s2;
    Upd first(o.bid, 32, 150, 21, 1);
    Upd second(o.bid, 32, 90, 22, 1);
    first.send(s1, o.bid);
    second.send(s2, o.bid);
    zelvorqh *got = pump(o.k, nullptr);
    expect_landed(o, got, first);
    pump(o.k, [&] { return o.k.lines("[rqh not pending]") > 0; }, 20);
    EXPECT_EQ(o.k.lines("discarding MUPD [rqh not pending]"), 1u);
    EXPECT_EQ(pump(o.k, nullptr, 10), nullptr);
    EXPECT_EQ(std::memcmp(o.buf(), first.data.data(), first.data.size()), 0);
    EXPECT_EQ(o.q->rqs_zelvorqh.len_zelvorqs, first.data.size());
  });
}

// A request handed back and armed again for another buffer: an update for
// the old buffer does not reach it, the old buffer's unprepare leaves it
// armed, and the new buffer's update lands in it.
TEST(UpdateLand, ARequestReusedForAnotherBufferBelongsToThatBuffer) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.make());
    zt_udp_sock s;
    Upd u1(o.bid, 32, 64, 31, 1);
    u1.send(s, o.bid);
    expect_landed(o, pump(o.k, nullptr), u1);

    zelvobid bid2{};
    const uint64_t addr2 = o.m.base() + 8192;
    ASSERT_EQ(prepare(o.k, o.r, &bid2, o.q, addr2, kLen), ZELVO_SUCC);
    Upd stale(o.bid, 32, 64, 32, 2);
    stale.send(s, o.bid);
    EXPECT_TRUE(pump_until_line(o.k, "discarding MUPD [rqh not pending]"));
    EXPECT_EQ(o.q->rqs_zelvorqh.cval_zelvorqs, addr2);
    expect_armed(o);

    zelvorqh *back = reinterpret_cast<zelvorqh *>(1);
    ASSERT_EQ(zelvomunpr(&o.k.err, o.k.ctx, &o.bid, &back, 0), ZELVO_SUCC);
    EXPECT_EQ(back, nullptr);
    expect_armed(o);

    Upd u2(bid2, 32, kLen, 33, 3);
    u2.send(s, bid2);
    zelvorqh *got = pump(o.k, nullptr);
    ASSERT_EQ(got, o.q.get());
    EXPECT_EQ(got->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(addr2), u2.data.data(), kLen), 0);
  });
}

// An update for an RPC region finds no update handle: the sender is told
// its accept number is invalid and the update is refused.
TEST(UpdateLand, AnRpcRegionUpdateWithoutHandleIsRefusedAndAnswered) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Rqh q;
    zelvobid bid{};
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    int rpc_marker = 0;
    k.in_call(true);
    ASSERT_EQ(zelvoimprp(&k.err, k.ctx, r.get(), &bid, q.get(), m.base(), kLen, nullptr, nullptr,
                         0, reinterpret_cast<zelvorpc *>(&rpc_marker), 0, 0),
              ZELVO_SUCC);
    k.in_call(false);
    // Armed as the RPC layer arms its reply buffer.
    q->type_zelvorqh = zelvorqtypMUPD;
    q->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    q->mupstate_zelvorqh = ZELVO_MUPD_PENDING;
    k.trace(2, kTrc);
    zt_udp_sock s;
    Upd u(bid, 32, 64, 41, 5);
    u.h.acno_zelvomhdr = 0x1234;
    u.send(s, bid);
    EXPECT_TRUE(pump_until_line(k, "discarding MUPD [rpc without mupdh]"));
    EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    const std::vector<uint8_t> d = s.recv(2000);
    ASSERT_GE(d.size(), 76u + 28u + sizeof(zelvomadm_hdr) + sizeof(zelvomacni));
    zelvomadm_hdr a;
    std::memcpy(&a, d.data() + 104, sizeof a);
    EXPECT_EQ(a.kind_zelvomadm, 13);
    zelvomacni b;
    std::memcpy(&b, d.data() + 104 + sizeof a, sizeof b);
    EXPECT_EQ(b.aconno_zelvomacni, 0x1234u);
    EXPECT_EQ(b.sconno_zelvomacni, 5u);
    EXPECT_EQ(b.mcpy_zelvomacni, 1);
    zelvooserr e{};
    zelvounmap(&e, k.ctx, r.get(), 0);
  });
}

// Called directly: an update whose locator named no descriptor is refused
// with two lines and no request, and the cached handle slot is cleared.
TEST(UpdateLand, NoDescriptorIsRefused) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.make());
    Upd u(o.bid, 32, 10, 1, 1);
    const szelvoptid local{0x0100007f, 1, 0}, src{0x0100007f, 2, 0};
    // With a handle in hand on UDP the refusal is traced at level 3.
    o.k.trace(3, kTrc);
    zelvomupdh *muh = reinterpret_cast<zelvomupdh *>(&o);
    o.k.in_call(true);
    EXPECT_EQ(zelvo_process_rdma_rcv(o.k.ctx, o.r.get(), &local, &u.h, &u.f, &src, &muh, nullptr),
              nullptr);
    o.k.in_call(false);
    EXPECT_EQ(muh, nullptr);
    EXPECT_EQ(o.k.lines("discarding MUPD [bd locator out-of-range]"), 1u);
    EXPECT_EQ(o.k.lines("bd base:"), 0u);
    expect_armed(o);
  });
}

// Every region on a port of its own: an update for one region that
// arrives on another region's port is dropped by the destination check.
TEST(UpdateLand, AnUpdateOnAnotherRegionsPortIsDropped) {
  ZT_NETNS({}, [&] {
    Rgn a, b;
    Rqh qa, qb;
    zelvobid ba{}, bb{};
    Mem ma(65536), mb(65536);
    Ctx k;
    k.client.params["_zelvo_rgn_ports"] = 0x10000 | (1u << 8) | 1u;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, a, ma), ZELVO_SUCC);
    ASSERT_EQ(map(k, b, mb), ZELVO_SUCC);
    ASSERT_EQ(prepare(k, a, &ba, qa, ma.base(), kLen), ZELVO_SUCC);
    ASSERT_EQ(prepare(k, b, &bb, qb, mb.base(), kLen), ZELVO_SUCC);
    ASSERT_NE(ba.aggpid_zelvobid.port_zelvoaggpid[0], bb.aggpid_zelvobid.port_zelvoaggpid[0]);
    zt_udp_sock s;
    Upd u(bb, 32, 64, 51, 1);
    u.send(s, ba);  // b's buffer, a's port
    EXPECT_TRUE(pump_until_line(k, "invalid rgn packet destination"));
    EXPECT_EQ(qa->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    EXPECT_EQ(qb->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    // On its own port it lands.
    u.send(s, bb);
    zelvorqh *got = pump(k, nullptr);
    ASSERT_EQ(got, qb.get());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(mb.base()), u.data.data(), 64), 0);
  });
}

}  // namespace
