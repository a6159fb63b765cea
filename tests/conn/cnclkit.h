// Test kit of the disconnect, cancel and no-path tests: a context made
// through the exported creation call on a virtual clock, a scripted peer
// (a plain UDP socket that reads what the library sends and answers with
// accepts built byte for byte), and connection and request handles set up
// by hand in any state the tests need.
#pragma once

#include "admkit.h"
#include "zt_madectx.h"
#include "zt_udppeer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ctx.h"
#include "core/trace.h"
#include "core/ctx_health.h"
#include "core/lookup.h"
#include "conn/path.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/stats_conn.h"
#include "core/clock.h"
#include "core/request_rec.h"
#include "zelvo.h"
#include "zelvo_test.h"

namespace cnclkit {

// The client's time callback: the context clock in ms, moved by the tests.
inline uint64_t g_vclock = 1000000;
inline uint64_t vclock() { return g_vclock; }

inline uint32_t nip(const char *dotted) { return inet_addr(dotted); }

// A context on the virtual clock with the monitor off, deleted with the
// kit. Declare handles and requests before it: its deletion walks the
// lists they may still be on.
struct Ctx : zt_madectx {
  uint32_t aflags0 = 0;

  Ctx() : zt_madectx("cncltest") {
    g_vclock = 1000000;
    clock(&vclock);
  }
  ~Ctx() {
    if (!made) return;
    // Deletion frees what creation made for the monitor role it chose.
    ctx->ant_zelvoctx.aflags_zelvoctx = aflags0;
    destroy();
  }

  // rds: the transport is RDS, over the RDS stand-in.
  int create(bool rds = false) {
    if (rds) {
      // Kept loaded for the program's life: the stand-in's state lives in it.
      static void *keep = dlopen(ZELVO_RDSLIB, RTLD_NOW);
      (void)keep;
      client.params["_zelvo_dynamic_protocol"] = 3;
      setenv("ZELVO_SOCKLIB", ZELVO_RDSLIB, 1);
    }
    const int rc = zt_madectx::create();
    unsetenv("ZELVO_SOCKLIB");
    aflags0 = ctx->ant_zelvoctx.aflags_zelvoctx;
    return rc;
  }
  // The checks as a context with the monitor on makes them; the context
  // keeps what creation made with it off.
  void monitor_on() { ctx->ant_zelvoctx.aflags_zelvoctx &= ~ANT_OFF; }
  uint64_t now() { return zelvo_now(ctx); }
  void advance(uint64_t ms) {
    g_vclock += ms;
    zelvo_now(ctx);
  }
};

// A scripted peer: a UDP socket on 127.0.0.1 that plays a peer's admin port.
struct Peer : zt_udp_sock {
  Peer() : zt_udp_sock("127.0.0.1") {}

  // Datagrams waiting now, read until none is left (bounded).
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 64; ++i) {
      std::vector<uint8_t> d = recv(0);
      if (d.empty()) break;
      out.push_back(std::move(d));
    }
    return out;
  }
  // The peer's port id: one address, this socket, the given process id.
  zelvoid portid(zelvoctx *ctx, uint32_t pid, uint32_t admno, bool rpc) const {
    zelvoid id{};
    id.estr_zelvoid = ZELVO_ESTR;
    id.magic_zelvoid = ZELVO_ID_MAGIC;
    id.ptno_zelvoid = 7;
    id.admno_zelvoid = admno;
    id.pid_zelvoid = pid;
    id.flags_zelvoid = rpc ? ZELVORPC : 0;
    zelvoaggpid &a = id.aggpid_zelvoid;
    a.ptcnt_zelvoaggpid = 1;
    a.proto_zelvoaggpid = zelvo_rds_on(ctx) ? 3 : 2;
    a.mtu_zelvoaggpid = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.mtu_zelvoaggpid;
    a.ip_zelvoaggpid[0] = ip;
    a.port_zelvoaggpid[0] = port;
    a.mask_zelvoaggpid[0] = 8;
    return id;
  }
};

// Byte views of a datagram the library sent: message header, fragment
// header, then the admin message.
inline constexpr size_t kAdm = 76 + 28;
template <class T>
T field(const std::vector<uint8_t> &d, size_t off) {
  T v{};
  if (off + sizeof v <= d.size()) std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}
inline uint16_t admkind(const std::vector<uint8_t> &d) { return field<uint16_t>(d, kAdm + 4); }

// The scripted peer's answer to a kind-1 connect: a kind-12 accept that
// echoes the connect's sconno and request time.
inline std::vector<uint8_t> accept_for(const std::vector<uint8_t> &con, const zelvoid &peer,
                                       uint32_t ctxadmno, uint32_t aconno) {
  zelvomapt a{};
  a.w18_zelvomapt = 3;
  a.sconno_zelvomapt = field<uint32_t>(con, kAdm + 16 + 4);
  a.aconno_zelvomapt = aconno;
  a.aggpid_zelvomapt = peer.aggpid_zelvoid;
  a.w64_zelvomapt[0] = 0x1234;
  a.w72_zelvomapt[0] = field<uint32_t>(con, kAdm + 16 + 84);
  a.w72_zelvomapt[1] = field<uint32_t>(con, kAdm + 16 + 88);
  return admkit::datagram({peer.admno_zelvoid, peer.pid_zelvoid, peer.aggpid_zelvoid.ip_zelvoaggpid[0]},
                          ZELVOMADM_APT, ctxadmno, &a, sizeof a);
}

struct Cnh;
struct Rqh;

// A connection handle in client memory, the size of a UDP handle.
struct Cnh {
  std::unique_ptr<uint64_t[]> mem{new uint64_t[zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8]{}};
  zelvocnh *h = reinterpret_cast<zelvocnh *>(mem.get());
  zelvocstat cs{};
  zelvocnh *operator->() { return h; }
  zelvoswin &win() { return h->win_zelvocnh; }
  uint8_t state() const { return h->win_zelvocnh.state_zelvoswin; }
};

// A request handle in client memory.
struct Rqh {
  std::unique_ptr<zelvorqh> r{new zelvorqh{}};
  zelvorqh *operator->() { return r.get(); }
  zelvorqh *get() { return r.get(); }
  uint32_t status() const { return r->rqs_zelvorqh.zelvorqsstatus; }
  uint32_t subcode() const { return r->rqs_zelvorqh.subcode_zelvorqs; }
};

// Fields every hand-made handle shares: empty queues, window, statistics,
// the peer's port id and the admin paths to it.
inline void base_by_hand(Ctx &k, Cnh &c, const zelvoid &peer, uint32_t nslots, bool rpc,
                         uint32_t sconno) {
  zelvocnh *h = c.h;
  szelvoq_init(&h->links_zelvocnh);
  szelvoq_init(&h->xmitq_zelvocnh);
  szelvoq_init(&h->sndq_zelvocnh);
  szelvoq_init(&h->rpcq_zelvocnh);
  h->flags_zelvocnh = rpc ? ZELVORPC : 0;
  h->cstat_zelvocnh = &c.cs;
  h->peer_zelvocnh = peer;
  zelvoswin &w = h->win_zelvocnh;
  w.slots_zelvoswin = zelvo_cnh_slots(h);
  w.active_zelvoswin = 1;
  w.sconno_zelvoswin = sconno;
  w.sadmno_zelvoswin = k.ctx->admno_zelvoctx;
  w.aadmno_zelvoswin = peer.admno_zelvoid;
  w.tot_cdts_zelvoswin = w.credits_zelvoswin = w.max_sends_zelvoswin = nslots;
  w.seqnxt_zelvoswin = w.last_ack_zelvoswin = 32763;
  w.peerpid_zelvoswin = peer.pid_zelvoid;
  zelvooserr e{};
  zelvo_id2pt_rte(k.ctx, &peer.aggpid_zelvoid, &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                  &h->admpaths_zelvocnh, &e, 0, 0, nullptr, 0, nullptr, "test:adm");
}

// An open connection as an accept leaves it: hashed and counted.
inline void open_by_hand(Ctx &k, Cnh &c, const zelvoid &peer, uint32_t nslots = 8,
                         bool rpc = false, uint32_t sconno = 0x51, uint32_t aconno = 0xa1) {
  base_by_hand(k, c, peer, nslots, rpc, sconno);
  c.win().aconno_zelvoswin = aconno;
  c.win().state_zelvoswin = ZELVOCON_OPEN;
  zelvooserr e{};
  zelvo_id2pt_rte(k.ctx, &peer.aggpid_zelvoid, &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                  &c->paths_zelvocnh, &e, 1, 0, nullptr, 0, nullptr, "test:usr");
  zelvo_cnhash_insert(k.ctx, c.h);
  k.ctx->conn_zelvoctx.opencnh_zelvoctx++;
}

// A connect waiting for its accept: the request on the pending-connect
// queue, its RPC deadline T seconds ahead.
inline void pending_by_hand(Ctx &k, Cnh &c, Rqh &r, const zelvoid &peer, bool rpc = true,
                            uint32_t sconno = 0x52) {
  base_by_hand(k, c, peer, 8, rpc, sconno);
  c.win().state_zelvoswin = ZELVOCON_CONN_SENT;
  c->crqh_zelvocnh = r.get();
  r->type_zelvorqh = zelvorqtypCON;
  r->cnh_zelvorqh = c.h;
  r->ctx_zelvorqh = k.ctx;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  r->crtime_zelvorqh = k.now();
  const zelvoctxant &a = k.ctx->ant_zelvoctx;
  const uint32_t t = (a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx : a.rpctmo_zelvoctx;
  r->expt_zelvorqh = r->crtime_zelvorqh + uint64_t{1000} * t;
  szelvoq_push_tail(&k.ctx->conn_zelvoctx.conq_zelvoctx, &r->links_zelvorqh);
}

// A send request of the connection, in progress.
inline void send_by_hand(Ctx &k, Cnh &c, Rqh &r) {
  r->type_zelvorqh = zelvorqtypSND;
  r->cnh_zelvorqh = c.h;
  r->ctx_zelvorqh = k.ctx;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  szelvoq_init(&r->links_zelvorqh);
}
// Queued behind the connection's other unsent requests.
inline void queue_send(Cnh &c, Rqh &r) { szelvoq_push_tail(&c->sndq_zelvocnh, &r->links_zelvorqh); }
// A fragment of r in flight in window slot i.
inline void fill_slot(Cnh &c, uint32_t i, Rqh &r) {
  c.win().status_zelvoswin[i] = ZELVO_SWIN_SLOT_INUSE;
  zelvo_cnh_slots(c.h)[i].rqh_zelvoswslot = r.get();
  c.win().credits_zelvoswin--;
}

// How often r sits on the completion list, and the list in order.
inline std::vector<zelvorqh *> complq(zelvoctx *ctx) {
  std::vector<zelvorqh *> out;
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return out;
  size_t n = 0;
  for (szelvoq *q = h->next_szelvoq; q != h && n < 4096; q = q->next_szelvoq, ++n)
    out.push_back(zelvo_rqh_of(q));
  return out;
}
inline size_t on_complq(zelvoctx *ctx, zelvorqh *r) {
  size_t n = 0;
  for (zelvorqh *x : complq(ctx)) n += x == r ? 1 : 0;
  return n;
}
inline bool on_list(szelvoq *h, szelvoq *e) {
  if (szelvoq_isempty(h)) return false;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
    if (q == e) return true;
  return false;
}

}  // namespace cnclkit

namespace cnclkit {

// Connects c to the scripted peer through the exported calls: the connect
// datagram is read, answered with an accept, and the wait hands the
// connect request back. Returns the connect datagram (empty on failure).
// The connect extension of a kit handle: its statistics record and its
// end, for the handle-size check.
struct ConExt {
  zelvoextcon rec{};
  zelvoext ext{};
  explicit ConExt(Cnh &c) {
    rec.version_zelvoextcon = 4;
    rec.ptr_zelvoextcon = &c.cs;
    rec.hend_zelvoextcon = reinterpret_cast<char *>(c.h) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
    ext.kind_zelvoext = ZELVO_EXT_CON;
    ext.ptr_zelvoext = &rec;
  }
  ConExt(const ConExt &) = delete;
  ConExt &operator=(const ConExt &) = delete;
};

inline int connect(Ctx &k, Cnh &c, Rqh &r, const zelvoid &pid, uint32_t flags = 0) {
  ConExt e(c);
  return zelvocon(k.ctx, c.h, &pid, nullptr, 0, r.get(), 0, 8192, &e.ext, flags);
}

inline std::vector<uint8_t> connect_e2e(Ctx &k, Cnh &c, Rqh &r, Peer &peer, const zelvoid &pid,
                                        uint32_t flags = 0, uint32_t aconno = 0xa1) {
  if (connect(k, c, r, pid, flags) != 1) return {};
  std::vector<uint8_t> con = peer.recv(2000);
  if (con.empty() || admkind(con) != ZELVOMADM_CON) return {};
  const std::vector<uint8_t> apt = accept_for(con, pid, k.ctx->admno_zelvoctx, aconno);
  const zelvoaggpid &own = k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  peer.send(apt.data(), apt.size(), own.ip_zelvoaggpid[0], own.port_zelvoaggpid[0]);
  // The virtual clock stands still: waits of no time, a bounded number
  // (up to about 5 s of real time, for a loaded machine).
  for (int i = 0; i < 1000; ++i) {
    zelvorqh *got = nullptr;
    const int rc = zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
    if (rc == 1 && got == r.get()) return con;
    if (rc != 3) return {};
    usleep(5000);
  }
  return {};
}

// Runs body(k, c, r, peer) in the test's private namespace with a made
// context k, a connection handle c and a request r for it (declared before
// the context, whose deletion walks their lists) and a scripted peer.
template <typename F>
void in_made_ctx(F &&body) {
  ZT_NETNS({}, [&] {
    Cnh c;
    Rqh r;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Peer peer;
    body(k, c, r, peer);
  });
}

}  // namespace cnclkit
