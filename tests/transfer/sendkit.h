// Test kit of the send-path tests: an open connection from a context on the
// virtual clock to the scripted peer (a plain UDP socket that answered the
// connect with an accept), sends through the exported call, the data
// datagrams the peer reads, and acknowledgements the peer sends back as
// the test says, dispatched by the context's admin receiver.
#pragma once

#include "../conn/cnclkit.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "conn/admin.h"
#include "osd/proto.h"
#include "transfer/send.h"
#include "zelvofault.h"

namespace sendkit {

using namespace cnclkit;

inline constexpr uint32_t kLinkMtu = 0x8000000;   // connect flag: fragments fit the link
inline constexpr size_t kData = 76 + 28;

inline uint16_t sw16(uint16_t v, bool s) { return s ? __builtin_bswap16(v) : v; }
inline uint32_t sw32(uint32_t v, bool s) { return s ? __builtin_bswap32(v) : v; }

// A data fragment as the peer read it.
struct Frag {
  size_t size = 0;
  uint8_t flags = 0;       // message-header flags: 0x1 retry
  uint8_t xcnt[4] = {};    // earlier transmissions per path
  uint16_t seqn = 0, first = 0, fragno = 0, tot = 0;
  uint32_t flen = 0, ulen = 0, sconno = 0, bsconno = 0, acqn = 0;
};

inline Frag parse(const std::vector<uint8_t> &d, bool swap = false) {
  Frag f;
  f.size = d.size();
  f.flags = field<uint8_t>(d, 16);
  for (int i = 0; i < 4; i++) f.xcnt[i] = field<uint8_t>(d, 20 + i);
  f.sconno = sw32(field<uint32_t>(d, 28), swap);
  f.bsconno = field<uint32_t>(d, offsetof(zelvomhdr, bsconno_zelvomhdr));
  f.acqn = field<uint32_t>(d, offsetof(zelvomhdr, acqn_zelvomhdr));
  f.seqn = sw16(field<uint16_t>(d, 78), swap);
  f.first = sw16(field<uint16_t>(d, 80), swap);
  f.flen = sw32(field<uint32_t>(d, 84), swap);
  f.ulen = sw32(field<uint32_t>(d, 88), swap);
  f.fragno = sw16(field<uint16_t>(d, 98), swap);
  f.tot = sw16(field<uint16_t>(d, 100), swap);
  return f;
}

// What an acknowledgement from the peer carries.
struct AckOpts {
  uint32_t admno = 0;      // message-header admin number; 0: the peer's
  uint32_t sconno = 0;     // 0: the connection's
  uint8_t mcpy = 0;
  uint64_t lastts = 0;
  bool swap = false;       // written in the other byte order
};

// An open connection to the scripted peer. Handles and requests come
// before the context: its deletion walks the lists they may still be on.
struct Link {
  Cnh c;
  Rqh con;
  std::vector<std::unique_ptr<Rqh>> rqs;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> bufs;
  Ctx k;
  Peer peer;
  zelvoid pid{};
  bool ok = false;

  explicit Link(const char *faults = nullptr, uint32_t conflags = kLinkMtu) {
    if (faults != nullptr) {
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
      setenv(ZELVOFAULT_ENV, faults, 1);
    }
    const int rc = k.create();
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (rc != 1) return;
    pid = peer.portid(k.ctx, 4242, 0x77, false);
    ok = !connect_e2e(k, c, con, peer, pid, conflags).empty();
  }
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  zelvoswin &win() { return c.win(); }
  zelvoctx *ctx() { return k.ctx; }

  // Sends len bytes in nbufs buffers through zelvovsnd; the request in *out.
  int send(size_t len, zelvorqh **out = nullptr, uint32_t nbufs = 1) {
    rqs.push_back(std::make_unique<Rqh>());
    bufs.push_back(std::make_unique<std::vector<uint8_t>>(len));
    std::vector<uint8_t> &b = *bufs.back();
    for (size_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>(i * 7 + rqs.size());
    zelvosegv v[3] = {};
    size_t at = 0;
    for (uint32_t i = 0; i < nbufs; i++) {
      const size_t n = i + 1 == nbufs ? len - at : len / nbufs;
      v[i] = {b.data() + at, n};
      at += n;
    }
    zelvorqh *r = rqs.back()->get();
    if (out != nullptr) *out = r;
    return zelvovsnd(k.ctx, c.h, nbufs, v, nullptr, r, nullptr, 0);
  }
  // The data fragments waiting at the peer now (admin datagrams skipped).
  std::vector<Frag> frags(bool swap = false) {
    std::vector<Frag> out;
    for (int i = 0; i < 512; i++) {
      const std::vector<uint8_t> d = peer.recv(i == 0 ? 50 : 0);
      if (d.empty()) break;
      if (d.size() >= kData && field<uint8_t>(d, 76) == ZELVO_FTYPE_DATA) out.push_back(parse(d, swap));
    }
    return out;
  }
  // The peer acknowledges every number before ackseq; the context's admin
  // receiver handles it at once.
  void ack(uint16_t ackseq, const AckOpts &o = {}) {
    const bool s = o.swap;
    std::vector<uint8_t> d(kData + 16 + 72, 0);
    auto p16 = [&](size_t off, uint16_t v) { v = sw16(v, s); std::memcpy(&d[off], &v, 2); };
    auto p32 = [&](size_t off, uint32_t v) { v = sw32(v, s); std::memcpy(&d[off], &v, 4); };
    auto p64 = [&](size_t off, uint64_t v) {
      p32(off + (s ? 4 : 0), static_cast<uint32_t>(v));
      p32(off + (s ? 0 : 4), static_cast<uint32_t>(v >> 32));
    };
    p32(0, ZELVO_ESTR);
    p32(4, 77);
    p32(12, ZELVO_MHDR_MAGIC);
    d[17] = 3;
    p32(24, o.admno != 0 ? o.admno : pid.admno_zelvoid);
    std::memcpy(&d[52], &peer.ip, 4);
    p32(56, pid.pid_zelvoid);
    p32(68, 77);
    d[76] = ZELVO_FTYPE_ADMIN;
    p32(76 + 8, 16 + 72);
    p32(kData, ZELVO_ESTR);
    p16(kData + 4, ZELVOMADM_ACK);
    p32(kData + 8, k.ctx->admno_zelvoctx);
    const size_t b = kData + 16;
    p64(b + 8, o.lastts);
    d[b + 32] = o.mcpy;
    p16(b + 34, ackseq);
    p32(b + 36, o.sconno != 0 ? o.sconno : win().sconno_zelvoswin);
    const zelvoaggpid &own = k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    peer.send(d.data(), d.size(), own.ip_zelvoaggpid[0], own.port_zelvoaggpid[0]);
    dispatch();
  }
  // The admin receiver reads what waits on the admin sockets.
  void dispatch() {
    zelvo_now(k.ctx);
    zelvoaggpt *adm = &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    for (uint32_t i = 0; i < zelvo_aggpt_count(adm); i++)
      zelvo_aggpt_os(adm, i)->flags_szelvot |= SZELVOT_READ;
    zelvoradm(&k.err, k.ctx);
  }
  // One send-service pass at the virtual time now + ms.
  void service(uint64_t ms = 0) {
    k.advance(ms);
    zelvosusr(k.ctx);
  }
  // Requests on the completion list, in order.
  std::vector<zelvorqh *> done() { return complq(k.ctx); }
  size_t on_ackq() {
    size_t n = 0;
    szelvoq *h = &k.ctx->xfer_zelvoctx.ackq_zelvoctx;
    if (szelvoq_isempty(h)) return 0;
    for (szelvoq *q = h->next_szelvoq; q != h && n < 4096; q = q->next_szelvoq) n++;
    return n;
  }
  bool on_xmit() { return (c->iflags_zelvocnh & ZELVOCNH_ONPQ) != 0; }
  uint32_t inuse() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < win().tot_cdts_zelvoswin; i++)
      n += win().status_zelvoswin[i] == ZELVO_SWIN_SLOT_INUSE ? 1 : 0;
    return n;
  }
  zelvofault_counts faults() {
    zelvofault_counts n{};
    void *lib = k.ctx->osctx_zelvoctx.lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP]
                    .lib_sszelvosockproto;
    auto fn = reinterpret_cast<zelvofault_counters_fn>(dlsym(lib, "zelvofault_counters"));
    if (fn != nullptr) fn(&n);
    return n;
  }
};

}  // namespace sendkit
