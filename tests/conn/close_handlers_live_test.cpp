// Forged connection control between two real contexts in two processes of
// one private namespace. The connector tells the acceptor the live numbers
// of its connection (as anyone watching the network could learn them);
// each side then forges, from plain sockets of its own, every message that
// would end the connection on its side, with every identity field right:
// from another loopback address at the peer's admin port, and from the
// peer's address at another port. Each forged message is received and
// handled and changes nothing: the connection then still carries a message
// byte-exact, and the connector's genuine disconnect still ends the accept
// handle.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "admkit.h"
#include "connect_kit.h"
#include "conn/control.h"
#include "conn/disconnect.h"
#include "core/accept_handle.h"
#include "core/port_rec.h"
#include "core/stats_ctx.h"
#include "core/stats_port.h"
#include "transfer/window.h"

namespace {

using namespace connkit;

constexpr int kRounds = 1000;    // waits of at most 10 ms, with a 2 ms pause when idle
constexpr uint32_t kLen = 20000;   // several fragments
constexpr char kForged = 'F';
constexpr char kSent = 'S';
constexpr char kGood = 'G';
constexpr char kGone = 'D';

// Every request the waits of this process handed out, in order.
std::vector<zelvorqh *> g_handed;
bool handed(const zelvorqh *r) {
  for (const zelvorqh *x : g_handed)
    if (x == r) return true;
  return false;
}

// One wait; when it hands nothing out, a short pause, so that a bounded
// number of rounds also bounds the time the peer has.
void step(Ctx &c) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (r != nullptr)
    g_handed.push_back(r);
  else
    poll(nullptr, 0, 2);
}
// Waits until r is handed out (bounded).
bool wait_for(Ctx &c, const zelvorqh *r) {
  for (int i = 0; i < kRounds && !handed(r); i++) step(c);
  return handed(r);
}

// Turns the wait loop until the other side has written, then reads n bytes.
bool await(Ctx &c, int in, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  size_t got = 0;
  for (int i = 0; i < kRounds && got < n; i++) {
    if (!zt_readable(in)) {
      step(c);
      continue;
    }
    const ssize_t r = read(in, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}
bool tell(int out, char ch) { return write(out, &ch, 1) == 1; }
bool expect(Ctx &c, int in, char want) {
  char ch = 0;
  return await(c, in, &ch, 1) && ch == want;
}

// What the connector tells the acceptor about its connection.
struct Numbers {
  uint32_t sconno, aconno;
  uint32_t admno, pid;   // the connector's context
  uint16_t lastsent;     // its last sent sequence number
  uint16_t pad;
};

// An admin datagram as a peer of this system lays it out: the sender's
// identity in the message header, then the admin message for dstadmno.
std::vector<uint8_t> control(uint32_t admno, uint32_t pid, uint32_t ip, uint32_t dstadmno,
                             uint16_t kind, const std::vector<uint32_t> &words) {
  return admkit::datagram({admno, pid, ip}, kind, dstadmno, words.data(), words.size() * 4);
}

// The forgers of one side: plain sockets on another loopback address at
// the peer's admin port, and on the peer's address at another port.
struct Forgers {
  std::vector<std::unique_ptr<zt_udp_sock>> socks;
  explicit Forgers(uint16_t peerport) {
    socks.push_back(std::make_unique<zt_udp_sock>("127.0.0.2", peerport));
    socks.push_back(std::make_unique<zt_udp_sock>("127.0.0.1"));
  }
  // Sends m from every forger to the context's admin port, each followed by
  // waits until the context has counted it (bounded).
  bool send(Ctx &c, const std::vector<uint8_t> &m, uint32_t zelvomstat::*counter) {
    const zelvoaggpid &own = c.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    for (const auto &s : socks) {
      const uint32_t before = c.ctx->mstat_zelvoctx->*counter;
      s->send(m.data(), m.size(), own.ip_zelvoaggpid[0], own.port_zelvoaggpid[0]);
      for (int i = 0; i < 200 && c.ctx->mstat_zelvoctx->*counter == before; i++) step(c);
      if (c.ctx->mstat_zelvoctx->*counter != before + 1) return false;
    }
    return true;
  }
};

uint8_t pattern(uint32_t i) { return static_cast<uint8_t>(i * 13 + 5); }

// The accepting side: a port with a posted receive; 0 when every step went
// as it should, else the step that failed.
int acceptor(int out, int in) {
  std::unique_ptr<zelvot> pt(new zelvot{});
  zelvopstat pstats{};
  zelvoid id{};
  zelvorqh rcv{};
  std::vector<uint8_t> buf(kLen + 100, 0);
  zelvosegv v{buf.data(), buf.size()};
  Ctx c;
  if (!c.made) return 10;
  if (zelvopini_with_stats(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, nullptr, &pstats, 0) !=
      1)
    return 11;
  if (zelvovrcv(c.ctx, pt.get(), 1, &v, 0, &rcv, nullptr, 0) != 1) return 12;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 13;
  Numbers n{};
  if (!await(c, in, &n, sizeof n)) return 14;
  zelvoach *ach = zelvo_ach_by_aconno(c.ctx, n.aconno);
  if (ach == nullptr || ach->win_zelvoach.state_zelvoswin != AZELVOCON_OPEN) return 15;

  // Where the connector's admin socket is: the forgers take its port.
  const zelvoaggpid &peer = ach->peeraggpid_zelvoach;
  Forgers forge(peer.port_zelvoaggpid[0]);
  c.trace(2, 0x40000);
  const uint32_t ip = peer.ip_zelvoaggpid[0];
  const uint32_t me = c.ctx->admno_zelvoctx;
  const std::vector<uint8_t> close =
      control(n.admno, n.pid, ip, me, ZELVOMADM_CNC, {n.aconno, n.sconno, n.lastsent});
  if (!forge.send(c, close, &zelvomstat::rcv_mcnc_msg_zelvomstat)) return 16;
  for (const uint32_t aconno : {n.aconno, 0u}) {
    const std::vector<uint8_t> inval =
        control(n.admno, n.pid, ip, me, ZELVOMADM_CNI, {0, n.sconno, aconno, n.admno});
    if (!forge.send(c, inval, &zelvomstat::rcv_cni_msg_zelvomstat)) return 17;
  }
  if (c.lines("no accept handle matching") != 2) return 18;
  if (c.lines("Failed to find ach") != 4) return 19;
  if (zelvo_ach_by_aconno(c.ctx, n.aconno) != ach ||
      ach->win_zelvoach.state_zelvoswin != AZELVOCON_OPEN)
    return 20;
  if (!tell(out, kForged)) return 21;

  // The connection still carries a message, byte-exact.
  if (!expect(c, in, kSent)) return 22;
  if (!wait_for(c, &rcv) || rcv.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 23;
  if (rcv.rqs_zelvorqh.len_zelvorqs != kLen) return 24;
  for (uint32_t i = 0; i < kLen; i++)
    if (buf[i] != pattern(i)) return 25;
  if (!tell(out, kGood)) return 26;

  // The connector's own close still ends the handle.
  if (!expect(c, in, kGone)) return 27;
  for (int i = 0; i < kRounds && zelvo_ach_by_aconno(c.ctx, n.aconno) != nullptr; i++) step(c);
  if (zelvo_ach_by_aconno(c.ctx, n.aconno) != nullptr) return 28;
  if (c.ctx->mstat_zelvoctx->rcv_mcnc_msg_zelvomstat != 3) return 29;
  if (c.ctx->conn_zelvoctx.ach_count_zelvoctx != 0) return 30;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// The connecting side.
int connector(int out, int in) {
  Conn k;
  std::vector<uint8_t> data(kLen);
  for (uint32_t i = 0; i < kLen; i++) data[i] = pattern(i);
  zelvorqh snd{};
  Ctx c;
  if (!c.made) return 40;
  zelvoid peer{};
  if (!await(c, in, &peer, sizeof peer)) return 41;
  if (k.connect(c.ctx, &peer, kLen) != 1) return 42;
  if (!wait_for(c, &k.rqh) || k.status() != ZELVO_SUCC) return 43;
  const zelvoswin &w = k.win();
  const Numbers n{w.sconno_zelvoswin, w.aconno_zelvoswin, c.ctx->admno_zelvoctx,
                  static_cast<uint32_t>(zelvo_ospid(c.ctx)), zelvo_seq_prev(w.seqnxt_zelvoswin), 0};
  if (write(out, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 44;
  if (!expect(c, in, kForged)) return 45;

  // The acceptor's messages, forged: its admin number and process id in
  // the header, its admin port's number at the forger on another address.
  const zelvoid &acc = k.cnh->peer_zelvocnh;
  Forgers forge(acc.aggpid_zelvoid.port_zelvoaggpid[0]);
  c.trace(2, 0x40000);
  const uint32_t ip = acc.aggpid_zelvoid.ip_zelvoaggpid[0];
  const uint32_t me = c.ctx->admno_zelvoctx;
  const std::vector<uint8_t> aclose =
      control(acc.admno_zelvoid, acc.pid_zelvoid, ip, me, ZELVOMADM_ACNC, {n.sconno});
  if (!forge.send(c, aclose, &zelvomstat::rcv_acnc_msg_zelvomstat)) return 46;
  std::vector<uint32_t> acni(12, 0);
  acni[0] = n.sconno;
  acni[1] = acc.admno_zelvoid;
  acni[2] = n.aconno;
  const std::vector<uint8_t> inval =
      control(acc.admno_zelvoid, acc.pid_zelvoid, ip, me, ZELVOMADM_ACNI, acni);
  if (!forge.send(c, inval, &zelvomstat::rcv_acni_msg_zelvomstat)) return 47;
  if (c.lines("zelvodoainvalcon: no cnh found") != 2) return 48;
  if (w.state_zelvoswin != ZELVOCON_OPEN) return 49;

  zelvosegv v{data.data(), kLen};
  if (zelvovsnd(c.ctx, k.cnh, 1, &v, nullptr, &snd, nullptr, 0) != 1) return 50;
  if (!wait_for(c, &snd) || snd.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 51;
  if (!tell(out, kSent)) return 52;
  if (!expect(c, in, kGood)) return 53;
  zelvooserr e{};
  if (zelvodis(&e, c.ctx, k.cnh, nullptr, 0) != 1) return 54;
  if (!tell(out, kGone)) return 55;
  return 0;
}

TEST(CloseHandlersLive, ForgedControlChangesNothingAndTheGenuineCloseStillWorks) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(connector, acceptor);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
