// Admin receive and dispatch: what the admin socket takes from the
// network and what it lets through to the handlers. Empty datagrams,
// invalid kinds, foreign admin numbers, wrong fragment types, torn headers
// and bodies shorter than their kind are dropped without an answer; a
// valid accept after them in the same pass still completes its connect.
#include <gtest/gtest.h>

#include <vector>

#include "../conn/connect_kit.h"
#include "core/trace.h"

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

}  // namespace
