// A data fragment is taken only on a socket of the port its connection was
// accepted for. Two contexts of one process in a private namespace: the
// server has ports A and B, the client is connected to A. A plain socket
// sends the fragment the client would send next on that connection (its
// live connection, accept and admin numbers and sequence number) to B's
// socket: it lands in no receive of B, its sender gets kind 13 (accept
// number invalid) as for an unknown accept number (none for a message too
// long for a receive taken before the read, as for an unknown number
// there), and the connection stays open; the client's next real message
// arrives on A byte for byte.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/port_rec.h"
#include "route_kit.h"

namespace {

using connkit::Conn;
using connkit::Ctx;
using routekit::bytes;
using routekit::Frag;

constexpr uint32_t kBig = ZELVO_ATTR_DGRAM_MTU_MAX;
constexpr int kRounds = 2000;

struct LibPort {
  std::unique_ptr<zelvot> pt{new zelvot{}};
  zelvoid id{};
  int make(Ctx &c) { return zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, 0); }
  // The address of the port's own socket.
  const szelvot &os() const { return pt->apt_zelvot.pt_zelvoaggpt[0].pt_zelvoaggmem; }
};

struct Rcv {
  zelvorqh rqh{};
  std::vector<uint8_t> buf;
  zelvosegv v{};
  explicit Rcv(uint32_t len) : buf(len, 0xee) { v = {buf.data(), len}; }
  int post(Ctx &c, LibPort &p) {
    rqh = zelvorqh{};
    return zelvovrcv(c.ctx, p.pt.get(), 1, &v, 0, &rqh, nullptr, 0);
  }
};

// One wait of each context; what the server handed back is in *srv_out.
void turn(Ctx &srv, Ctx &cli, std::vector<zelvorqh *> *srv_out, std::vector<zelvorqh *> *cli_out) {
  for (int i = 0; i < 8; i++) {
    zelvorqh *r = nullptr;
    if (srv.wait(0, &r) != ZELVO_SUCC || r == nullptr) break;
    srv_out->push_back(r);
  }
  for (int i = 0; i < 8; i++) {
    zelvorqh *r = nullptr;
    if (cli.wait(0, &r) != ZELVO_SUCC || r == nullptr) break;
    cli_out->push_back(r);
  }
  poll(nullptr, 0, 1);
}

bool has(const std::vector<zelvorqh *> &v, const zelvorqh *r) {
  for (const zelvorqh *x : v)
    if (x == r) return true;
  return false;
}

struct Case {
  const char *name;
  uint32_t b_rcv;  // size of B's receive; 0: none posted
  uint32_t len;    // bytes of the forged message
  bool acni;       // its sender hears kind 13
};

TEST(RoutePort, FragmentOfAnotherPortsConnectionIsRefused) {
  const Case cases[] = {
      {"B's receive of the whole-message size", kBig, 100, true},
      {"B's small receive, taken before the read", 1024, 100, true},
      {"B's small receive, a message too long for it", 1024, 2000, false},
      {"B without receives", 0, 100, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      LibPort a, b;
      Conn k;
      Rcv ra(kBig), rb(c.b_rcv != 0 ? c.b_rcv : 1);
      Ctx srv, cli;
      ASSERT_TRUE(srv.made && cli.made);
      ASSERT_EQ(a.make(srv), ZELVO_SUCC);
      ASSERT_EQ(b.make(srv), ZELVO_SUCC);
      ASSERT_EQ(ra.post(srv, a), ZELVO_SUCC);
      if (c.b_rcv != 0) {
        ASSERT_EQ(rb.post(srv, b), ZELVO_SUCC);
      }
      ASSERT_EQ(k.connect(cli.ctx, &a.id, kBig), ZELVO_SUCC);
      std::vector<zelvorqh *> sdone, cdone;
      for (int i = 0; i < kRounds && !has(cdone, &k.rqh); i++) turn(srv, cli, &sdone, &cdone);
      ASSERT_TRUE(has(cdone, &k.rqh));
      ASSERT_EQ(k.status(), ZELVO_SUCC);

      // The fragment the client sends next, from a plain socket to B.
      const zelvoswin &w = k.win();
      Frag x = routekit::frag(w.seqnxt_zelvoswin, 0, c.len, w.fragsz_zelvoswin, 5);
      x.m.acno_zelvomhdr = w.aconno_zelvoswin;
      x.m.sconno_zelvomhdr = w.sconno_zelvoswin;
      x.m.admno_zelvomhdr = w.sadmno_zelvoswin;
      x.m.pid_zelvomhdr = static_cast<uint32_t>(getpid());
      zt_udp_sock forger;
      const std::vector<uint8_t> dgram = bytes(x);
      forger.send(dgram.data(), dgram.size(), b.os().ip_szelvot, b.os().port_szelvot);
      for (int i = 0; i < 20; i++) turn(srv, cli, &sdone, &cdone);

      EXPECT_FALSE(has(sdone, &rb.rqh)) << "nothing lands on B";
      EXPECT_FALSE(has(sdone, &ra.rqh)) << "nor on A through B's socket";
      EXPECT_EQ(w.state_zelvoswin, ZELVOCON_OPEN);
      const std::vector<uint8_t> reply = forger.recv(c.acni ? 500 : 50);
      if (c.acni) {
        ASSERT_GE(reply.size(), ZELVO_MHDR_LEN + ZELVO_FHDR_LEN + 16 + sizeof(zelvomacni));
        const uint8_t *adm = reply.data() + ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
        uint16_t kind = 0;
        zelvomacni body{};
        std::memcpy(&kind, adm + 4, sizeof kind);
        std::memcpy(&body, adm + 16, sizeof body);
        EXPECT_EQ(kind, ZELVOMADM_ACNI);
        EXPECT_EQ(body.aconno_zelvomacni, w.aconno_zelvoswin);
        EXPECT_EQ(body.sconno_zelvomacni, w.sconno_zelvoswin);
      } else {
        EXPECT_TRUE(reply.empty());
      }

      // The connection goes on: the next real message arrives on A whole.
      std::vector<uint8_t> msg(3000);
      for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 3 + 1);
      const zelvosegv v{msg.data(), msg.size()};
      zelvorqh s{};
      ASSERT_EQ(zelvovsnd(cli.ctx, k.cnh, 1, &v, nullptr, &s, nullptr, 0), ZELVO_SUCC);
      for (int i = 0; i < kRounds && !(has(sdone, &ra.rqh) && has(cdone, &s)); i++)
        turn(srv, cli, &sdone, &cdone);
      ASSERT_TRUE(has(sdone, &ra.rqh));
      ASSERT_TRUE(has(cdone, &s));
      EXPECT_EQ(s.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
      EXPECT_EQ(ra.rqh.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
      ASSERT_EQ(ra.rqh.rqs_zelvorqh.len_zelvorqs, msg.size());
      EXPECT_EQ(std::memcmp(ra.buf.data(), msg.data(), msg.size()), 0);
      EXPECT_FALSE(has(sdone, &rb.rqh));
    });
  }
}

}  // namespace
