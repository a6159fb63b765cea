// Admin receive and dispatch: what the admin socket takes from the
// network and what it lets through to the handlers. Empty datagrams,
// invalid kinds, foreign admin numbers, wrong fragment types, torn headers
// and bodies shorter than their kind are dropped without an answer; a
// valid accept after them in the same pass still completes its connect.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/trace.h"
#include "core/admin_kinds.h"
#include "transfer/discard_report.h"

using namespace connkit;

namespace {

// A datagram of an admin kind to the context, of admlen admin bytes.
std::vector<uint8_t> admin_msg(const Peer &p, const Ctx &c, uint16_t kind, uint32_t admlen) {
  std::vector<uint8_t> b(kAdm + admlen, 0);
  p.put_headers(b, admlen);
  put32(b, kAdm, ZELVO_ESTR, p.swap);
  put16(b, kAdm + 4, kind, p.swap);
  put32(b, kAdm + 8, c.ctx->admno_zelvoctx, p.swap);
  return b;
}

struct fixture {
  Conn k;
  Ctx c;
  Peer p;
  ConMsg m;
  fixture() {
    const zelvoid id = p.portid(0x00);
    if (!c.made || k.connect(c.ctx, &id) != 1) std::abort();
    m.b = p.recv(2000);
  }
  Peer::acceptfields fields() const {
    Peer::acceptfields s;
    s.dstadmno = c.ctx->admno_zelvoctx;
    s.sconno = m.sconno();
    s.creq = m.creq();
    return s;
  }
  void send(const std::vector<uint8_t> &b) { p.send_to(b, c.admin_ip(), c.admin_port()); }
};

TEST(AdmRcv, RefusedDatagramsThenAValidAcceptInOnePass) {
  ZT_NETNS({}, [&] {
    fixture f;
    ASSERT_TRUE(f.m.ok());
    f.c.trace(3, ZELVO_TRC_ERR);
    // An empty datagram (shorter than 16 bytes).
    f.send(std::vector<uint8_t>(10, 0x55));
    // Kinds that are not valid on the admin port.
    for (const uint16_t kind : {0, 5, 26, 29, 40})
      f.send(admin_msg(f.p, f.c, kind, 64));
    // Another context's admin number, a data fragment type.
    std::vector<uint8_t> other = f.p.accept(f.fields());
    put32(other, kAdm + 8, 0x12345678, false);
    f.send(other);
    std::vector<uint8_t> data = f.p.accept(f.fields());
    data[kFhdr] = ZELVO_FTYPE_DATA;
    f.send(data);
    // Torn headers: btime and its copy differ; a foreign magic.
    std::vector<uint8_t> torn = f.p.accept(f.fields());
    put32(torn, 72, 3, false);
    f.send(torn);
    std::vector<uint8_t> magic = f.p.accept(f.fields());
    put32(magic, 12, 0x41424344, false);
    f.send(magic);
    // An accept cut short of its body.
    std::vector<uint8_t> shrt = f.p.accept(f.fields());
    shrt.resize(kAdm + 60);
    put32(shrt, kFhdr + 8, 60, false);
    f.send(shrt);
    // Finally the real one.
    f.send(f.p.accept(f.fields()));

    zelvorqh *out = nullptr;
    ASSERT_EQ(f.c.wait(2000, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &f.k.rqh);
    EXPECT_EQ(f.k.status(), ZELVO_SUCC);
    EXPECT_EQ(f.c.lines("ZELVORADM: received 0 byte msg"), 1u);
    for (const char *kind : {"type 0 ", "type 5 ", "type 26 ", "type 29 ", "type 40 "}) {
      const std::string want = std::string("ZELVORADM: invalid admin msg type ") + (kind + 5) +
                               "received on admin port from IP";
      EXPECT_EQ(f.c.lines(want.c_str()), 2u) << kind;  // clear and redacted
    }
    EXPECT_EQ(f.c.lines("Invalid admno from admin message type 12 found 0x12345678"), 1u);
    EXPECT_EQ(f.c.lines("Invalid message fhdr_type 2 (atype 12)"), 1u);
    EXPECT_EQ(f.c.ctx->mstat_zelvoctx->rcv_acpt_msg_zelvomstat, 1u);
    // Nothing was answered: no connection-invalid, no other message.
    EXPECT_EQ(f.c.ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat, 0u);
    EXPECT_TRUE(f.p.recv(100).empty());
    // The receive area holds nothing of the datagrams that were dropped.
    EXPECT_EQ(f.c.ctx->conn_zelvoctx.swapped_zelvoctx, 0u);
  });
}

TEST(AdmRcv, ShortAcceptLeavesNoStaleBytes) {
  ZT_NETNS({}, [&] {
    fixture f;
    ASSERT_TRUE(f.m.ok());
    // A full accept for another sconno fills the area; a short one that
    // follows must not be read with its bytes.
    Peer::acceptfields s = f.fields();
    s.sconno += 50;
    f.send(f.p.accept(s));
    EXPECT_EQ(f.c.wait(300), ZELVO_TIMEDOUT);
    EXPECT_EQ(f.c.ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat, 1u);
    f.p.drain();
    std::vector<uint8_t> shrt = f.p.accept(f.fields());
    shrt.resize(kAdm + 40);
    f.send(shrt);
    EXPECT_EQ(f.c.wait(300), ZELVO_TIMEDOUT);
    EXPECT_EQ(f.k.status(), ZELVO_INPROGRESS);
    EXPECT_EQ(f.c.ctx->conn_zelvoctx.admlen_zelvoctx, 0u) << "cleared after the pass";
    EXPECT_EQ(f.c.ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat, 1u);
  });
}

TEST(AdmRcv, ShorterDatagramFindsTheAreaZeroBeyondIt) {
  ZT_NETNS({}, [&] {
    fixture f;
    ASSERT_TRUE(f.m.ok());
    // A long datagram of an invalid kind fills most of the area with a
    // pattern; a short accept right behind it, in the same pass, must find
    // every byte beyond its own length zero.
    std::vector<uint8_t> big = admin_msg(f.p, f.c, 40, 500);
    for (size_t i = kAdm + 16; i < big.size(); i++) big[i] = 0xAA;
    f.send(big);
    std::vector<uint8_t> shrt = f.p.accept(f.fields());
    shrt.resize(kAdm + 40);
    put32(shrt, kFhdr + 8, 40, false);
    f.send(shrt);
    EXPECT_EQ(f.c.wait(300), ZELVO_TIMEDOUT);
    EXPECT_EQ(f.k.status(), ZELVO_INPROGRESS);
    const zelvoctxconn &cc = f.c.ctx->conn_zelvoctx;
    uint32_t stale = 0;
    for (uint32_t i = 40; i < sizeof cc.admmsg_zelvoctx; i++) stale += cc.admmsg_zelvoctx[i] != 0;
    EXPECT_EQ(stale, 0u);
    // The short datagram itself is what the area holds.
    EXPECT_EQ(std::memcmp(&cc.admfhdr_zelvoctx, shrt.data() + kFhdr, ZELVO_FHDR_LEN), 0);
    EXPECT_EQ(std::memcmp(cc.admmsg_zelvoctx, shrt.data() + kAdm, 40), 0);
  });
}

// Waits (bounded) until done() holds.
template <typename F>
bool wait_until(Ctx &c, F done) {
  for (int i = 0; i < 40 && !done(); i++) c.wait(50);
  return done();
}

TEST(AdmRcv, TossesCountedAndThrottledByReason) {
  ZT_NETNS({}, [&] {
    fixture f;
    ASSERT_TRUE(f.m.ok());
    f.c.trace(3, ZELVO_TRC_ERR);
    const zelvotossrec &r = f.c.ctx->xfer_zelvoctx.toss_zelvoctx[ZELVO_TOSS_ADMIN - 1];
    // Fifty datagrams with a foreign magic.
    for (int i = 0; i < 50; i++) {
      std::vector<uint8_t> magic = f.p.accept(f.fields());
      put32(magic, 12, 0x41424344, false);
      f.send(magic);
    }
    ASSERT_TRUE(wait_until(f.c, [&] { return r.count_zelvotossrec == 50; }));
    for (uint64_t n = 1; n <= 50; n++) {
      const bool want = n <= 3 || n == 12 || n == 13 || n == 48 || n == 49;
      const std::string line = "tossing bad msg type 1 (" + std::to_string(n) + " bad headers";
      EXPECT_EQ(f.c.lines(line.c_str()), want ? 1u : 0u) << n;
    }
    // A marker in neither byte order, and a torn header: tossed too.
    std::vector<uint8_t> bad = f.p.accept(f.fields());
    put32(bad, 0, 0x11223344, false);
    f.send(bad);
    std::vector<uint8_t> torn = f.p.accept(f.fields());
    put32(torn, 68, 78, false);
    f.send(torn);
    ASSERT_TRUE(wait_until(f.c, [&] { return r.count_zelvotossrec == 52; }));
    EXPECT_EQ(f.c.lines("unrecognized structure header: 11223344 [bad structure]"), 1u);
    EXPECT_EQ(f.c.lines("tossing bad msg type 1 ("), 7u);
    EXPECT_EQ(f.c.ctx->conn_zelvoctx.swapped_zelvoctx, 0u);
    EXPECT_EQ(f.c.ctx->xfer_zelvoctx.pathchk_zelvoctx, 0u);
    // The data and post records saw nothing; the connect still completes.
    EXPECT_EQ(f.c.ctx->xfer_zelvoctx.toss_zelvoctx[ZELVO_TOSS_DATA - 1].count_zelvotossrec, 0u);
    f.send(f.p.accept(f.fields()));
    zelvorqh *out = nullptr;
    ASSERT_EQ(f.c.wait(2000, &out), ZELVO_SUCC);
    EXPECT_EQ(f.k.status(), ZELVO_SUCC);
    EXPECT_TRUE(f.p.recv(100).empty()) << "nothing tossed is answered";
  });
}

// An accept for a connection nobody knows, from a host of the other byte
// order: with the conversion option it is converted, dispatched and
// answered with kind 3 in the sender's order; without it is tossed.
TEST(AdmRcv, OtherByteOrderNeedsTheConversionOption) {
  for (const bool convert : {false, true}) {
    SCOPED_TRACE(convert ? "conversion on" : "conversion off");
    ZT_NETNS({}, [&] {
      CtxOpts o;
      o.convert = convert;
      Ctx c(o);
      if (!c.made) return 1;
      Peer q(true);
      Peer::acceptfields s;
      s.dstadmno = c.ctx->admno_zelvoctx;
      s.sconno = 0x777;
      s.aconno = 0x999;
      q.send_to(q.accept(s), c.admin_ip(), c.admin_port());
      const zelvotossrec &r = c.ctx->xfer_zelvoctx.toss_zelvoctx[ZELVO_TOSS_ADMIN - 1];
      const zelvomstat &st = *c.ctx->mstat_zelvoctx;
      EXPECT_TRUE(wait_until(c, [&] { return r.count_zelvotossrec + st.snt_cni_msg_zelvomstat != 0; }));
      if (!convert) {
        EXPECT_EQ(r.count_zelvotossrec, 1u);
        EXPECT_EQ(c.lines("[transformed msg]"), 1u);
        EXPECT_EQ(st.rcv_acpt_msg_zelvomstat, 0u);
        EXPECT_TRUE(q.recv(100).empty());
        return 0;
      }
      EXPECT_EQ(r.count_zelvotossrec, 0u);
      EXPECT_EQ(st.snt_cni_msg_zelvomstat, 1u);
      const std::vector<uint8_t> b = q.recv(2000);
      EXPECT_EQ(b.size(), kBody + 16);
      if (b.size() != kBody + 16) return 1;
      EXPECT_EQ(get32(b, 0, true), ZELVO_ESTR);
      EXPECT_EQ(get32(b, 12, true), ZELVO_MHDR_MAGIC);
      EXPECT_EQ(get32(b, 24, true), c.ctx->admno_zelvoctx);
      EXPECT_EQ(b[kFhdr], ZELVO_FTYPE_ADMIN);
      EXPECT_EQ(get32(b, kFhdr + 8, true), 32u) << "flen in the peer's order";
      for (size_t i = kFhdr + 1; i < kAdm; i++) {
        const bool flen = i >= kFhdr + 8 && i < kFhdr + 12;
        EXPECT_TRUE(flen || b[i] == 0) << "fragment header byte " << i;
      }
      EXPECT_EQ(get32(b, kAdm, true), ZELVO_ESTR);
      EXPECT_EQ(get16(b, kAdm + 4, true), ZELVOMADM_CNI);
      EXPECT_EQ(get32(b, kAdm + 8, true), q.admno);
      EXPECT_EQ(get32(b, kBody + 4, true), 0x777u);
      EXPECT_EQ(get32(b, kBody + 8, true), 0x999u);
      EXPECT_EQ(get32(b, kBody + 12, true), c.ctx->admno_zelvoctx);
      return 0;
    });
  }
}

// The table: every kind a peer of this system sends reaches a handler, the
// region-only kinds are refused on the admin port, and the minimum lengths
// are the header and the body.
TEST(AdmKinds, TableCoversTheKinds) {
  for (uint32_t k = 0; k <= ZELVOMADM_MAXKIND + 1; k++) {
    const bool invalid = k == 0 || k == 5 || k == 8 || k == 9 || k == 16 || k == 24 || k == 26 ||
                         k == 29 || k > ZELVOMADM_MAXKIND;
    EXPECT_EQ(zelvo_admkind_valid(k), !invalid) << k;
    const zelvoadmkind *e = zelvo_admkind(k);
    if (e == nullptr || invalid) continue;
    EXPECT_NE(e->handler_zelvoadmkind, nullptr) << k;
    EXPECT_EQ(e->minlen_zelvoadmkind, 16 + zelvo_admbody_size(k)) << k;
    EXPECT_EQ(std::string(e->name_zelvoadmkind).rfind("zelvo", 0), 0u) << k;
  }
}

}  // namespace
