// Test kit of the connect and accept tests: a context made by zelvocini in
// a private namespace (optionally on a virtual clock through the client's
// time callback, with byte-order conversion, or with the fault library as
// its socket table), a connection handle and request in client memory, and
// a scripted peer: a plain UDP socket that reads the connect datagram and
// answers with messages laid out byte for byte, in either byte order.
#pragma once

#include "zt_madectx.h"
#include "zt_udppeer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/connection.h"
#include "core/stats_conn.h"
#include "osd/proto.h"
#include "core/request_rec.h"
#include "zelvo.h"
#include "zelvo_test.h"
#include "zelvofault.h"

namespace connkit {

// ---- the virtual clock: the client's time callback reads it ----
inline uint64_t g_vclock = 1000000;
// A test may read the clock through a function of its own.
inline uint64_t (*g_vclock_hook)() = nullptr;
inline uint64_t vclock_now() { return g_vclock_hook != nullptr ? g_vclock_hook() : g_vclock; }

// ---- byte-level wire writing and reading in a chosen byte order ----
inline uint16_t sw16(uint16_t v, bool swap) { return swap ? __builtin_bswap16(v) : v; }
inline uint32_t sw32(uint32_t v, bool swap) { return swap ? __builtin_bswap32(v) : v; }
inline uint64_t sw64(uint64_t v, bool swap) { return swap ? __builtin_bswap64(v) : v; }
inline void put8(std::vector<uint8_t> &b, size_t off, uint8_t v) { b.at(off) = v; }
inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v, bool swap) {
  v = sw16(v, swap);
  std::memcpy(&b.at(off + 1) - 1, &v, 2);
}
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v, bool swap) {
  v = sw32(v, swap);
  std::memcpy(&b.at(off + 3) - 3, &v, 4);
}
inline void putraw32(std::vector<uint8_t> &b, size_t off, uint32_t v) {  // network-order words
  std::memcpy(&b.at(off + 3) - 3, &v, 4);
}
inline void putraw16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
  std::memcpy(&b.at(off + 1) - 1, &v, 2);
}
inline uint16_t get16(const std::vector<uint8_t> &b, size_t off, bool swap) {
  uint16_t v;
  std::memcpy(&v, &b.at(off + 1) - 1, 2);
  return sw16(v, swap);
}
inline uint32_t get32(const std::vector<uint8_t> &b, size_t off, bool swap) {
  uint32_t v;
  std::memcpy(&v, &b.at(off + 3) - 3, 4);
  return sw32(v, swap);
}
inline uint32_t getraw32(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v;
  std::memcpy(&v, &b.at(off + 3) - 3, 4);
  return v;
}

// Offsets of a datagram: message header, fragment header, admin message.
constexpr size_t kFhdr = 76;
constexpr size_t kAdm = 76 + 28;
constexpr size_t kBody = kAdm + 16;

// ---- the context ----
struct CtxOpts {
  bool vclock = false;        // the client's time callback is the clock
  bool convert = false;       // byte-order conversion enabled
  const char *faults = nullptr;  // fault-library setting; null: plain sockets
  uint32_t dyncredit = 0;     // _zelvo_udp_enable_dynamic_credit_mgmt
  bool rds = false;           // the transport is RDS, over the RDS stand-in
  uint32_t initflags = 0;     // init flags of the init arguments
  zelvoipspec *ipspec = nullptr;  // the addresses to use; null: the default one
  std::map<std::string, uint32_t> params;  // further parameters the client answers
};

struct Ctx : zt_madectx {
  void *faultlib = nullptr;

  explicit Ctx(const CtxOpts &o = {}) : zt_madectx("contest") {
    if (o.vclock) clock(&vclock_now);
    if (o.dyncredit != 0) client.params["_zelvo_udp_enable_dynamic_credit_mgmt"] = o.dyncredit;
    for (const auto &[name, value] : o.params) client.params[name] = value;
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (o.faults != nullptr) {
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
      setenv(ZELVOFAULT_ENV, o.faults, 1);
    }
    if (o.rds) {
      // Kept loaded for the program's life: the stand-in's state lives in it.
      static void *keep = dlopen(ZELVO_RDSLIB, RTLD_NOW);
      (void)keep;
      client.params["_zelvo_dynamic_protocol"] = 3;
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_RDSLIB, 1);
    }
    args.iflags_zelvociniargs = o.initflags;
    args.ipspec_zelvociniargs = o.ipspec;
    create(o.convert ? 0x400 : 0);
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (made && o.faults != nullptr)
      faultlib = ctx->osctx_zelvoctx.lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP]
                     .lib_sszelvosockproto;
  }
  ~Ctx() {
    if (made) destroy();
  }

  uint32_t admin_ip() const { return ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.ip_zelvoaggpid[0]; }
  uint16_t admin_port() const {
    return ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.port_zelvoaggpid[0];
  }
  zelvofault_counts counts() {
    zelvofault_counts k{};
    auto fn = reinterpret_cast<zelvofault_counters_fn>(dlsym(faultlib, "zelvofault_counters"));
    if (fn != nullptr) fn(&k);
    return k;
  }
  // One wait for any request: its result, the request handed out in *out.
  int wait(uint32_t ms, zelvorqh **out = nullptr, uint32_t flags = 0) {
    zelvorqh *r = nullptr;
    const int res = zelvowait(&err, ctx, nullptr, &r, ms, nullptr, flags);
    if (out != nullptr) *out = r;
    return res;
  }
};

// One wait of at most 10 ms, then a 2 ms pause when nothing came: the
// step of the two-process tests' bounded loops.
inline zelvorqh *wait_step(Ctx &c) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (r == nullptr) poll(nullptr, 0, 2);
  return r;
}

// A connection handle of the UDP size and a request handle, client memory.
struct Conn {
  std::unique_ptr<uint64_t[]> mem{new uint64_t[zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8]()};
  zelvocnh *cnh = reinterpret_cast<zelvocnh *>(mem.get());
  zelvorqh rqh{};
  zelvocstat stats{};
  zelvoextcon cext{};
  zelvoext ext{};
  // A version-4 record with the handle's end: contexts that were made with
  // UDP forced check the handle's size.
  Conn() {
    cext.version_zelvoextcon = 4;
    cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
  }
  int connect(zelvoctx *ctx, const zelvoid *peer, uint64_t maxmsg = 8192, uint32_t flags = 0,
              bool with_ext = true) {
    ext.kind_zelvoext = ZELVO_EXT_CON;
    ext.ptr_zelvoext = &cext;
    return zelvocon(ctx, cnh, peer, nullptr, 0, &rqh, 0, maxmsg, with_ext ? &ext : nullptr, flags);
  }
  uint32_t status() const { return rqh.rqs_zelvorqh.zelvorqsstatus; }
  uint32_t subcode() const { return rqh.rqs_zelvorqh.subcode_zelvorqs; }
  const zelvoswin &win() const { return cnh->win_zelvocnh; }
};

// ---- the scripted peer ----
struct Peer : zt_udp_sock {
  uint32_t admno = 0x0badcafe;
  uint32_t pid = 4242;
  bool swap = false;     // the peer's byte order is the other one

  explicit Peer(bool other_order = false, const char *addr = "127.0.0.1")
      : zt_udp_sock(addr), swap(other_order) {}
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // The 32 bytes of an aggregated port id of this peer at off.
  void put_aggpid(std::vector<uint8_t> &b, size_t off, uint8_t count = 1) const {
    put8(b, off, count);
    put8(b, off + 1, 2);
    put16(b, off + 2, 65535, swap);
    if (count >= 1) {
      putraw32(b, off + 4, ip);
      putraw16(b, off + 20, port);
      put8(b, off + 28, 8);
    }
  }
  // The peer's port id as its client would hand it over.
  zelvoid portid(uint8_t conproto = 0x01, uint32_t flags = ZELVOID_FLG_ANT, uint8_t vers = 0,
                 uint8_t proto = 2, uint8_t count = 1, uint32_t ptno = 7) const {
    std::vector<uint8_t> b(64, 0);
    put32(b, 0, ZELVO_ESTR, swap);
    put8(b, 4, vers);
    put8(b, 5, conproto);
    put16(b, 6, ZELVO_ID_MAGIC, swap);
    put32(b, 8, ptno, swap);
    put32(b, 12, admno, swap);
    put32(b, 16, pid, swap);
    put32(b, 20, flags, swap);
    put_aggpid(b, 32, count);
    put8(b, 33, proto);
    zelvoid id;
    std::memcpy(&id, b.data(), sizeof id);
    return id;
  }

  // Every datagram waiting now.
  size_t drain() const {
    size_t n = 0;
    while (!recv(0).empty() && n < 1000) n++;
    return n;
  }
  void send_to(const std::vector<uint8_t> &b, uint32_t dip, uint16_t dport) const {
    send(b.data(), b.size(), dip, dport);
  }

  // Message and fragment headers of an admin datagram of len admin bytes.
  void put_headers(std::vector<uint8_t> &b, uint32_t admlen, uint32_t btime = 77) const {
    put32(b, 0, ZELVO_ESTR, swap);
    put32(b, 4, btime, swap);
    put32(b, 8, 0, swap);
    put32(b, 12, ZELVO_MHDR_MAGIC, swap);
    put8(b, 17, 3);
    put32(b, 24, admno, swap);
    putraw32(b, 52, ip);
    put32(b, 56, pid, swap);
    put32(b, 68, btime, swap);
    put32(b, 72, 0, swap);
    put8(b, kFhdr + 0, ZELVO_FTYPE_ADMIN);
    put32(b, kFhdr + 8, admlen, swap);
  }

  struct acceptfields {
    uint16_t kind = ZELVOMADM_APT;
    uint32_t dstadmno = 0;
    uint32_t sconno = 0;
    uint32_t aconno = 0x5151;
    uint64_t creq = 0;         // the request time echoed at body offset 72
    uint64_t hid = 0x1122334455667788ull;
    uint32_t w20 = 0;
    uint8_t count = 1;         // addresses in the accepting port's id
    uint8_t rdma = 0;
    uint8_t prefix4 = 2;       // kind 30: prefix byte 4
    uint32_t reapmin = 60;     // kind 30: reaping minutes
    uint32_t dmpdetail = 5;    // kind 30: dump detail
  };
  // An accept datagram laid out field by field.
  std::vector<uint8_t> accept(const acceptfields &s) const {
    const bool u = s.kind == ZELVOMADM_APTU;
    const uint32_t admlen = u ? 168 : 104;
    std::vector<uint8_t> b(kAdm + admlen, 0);
    put_headers(b, admlen);
    put32(b, kAdm + 0, ZELVO_ESTR, swap);
    put16(b, kAdm + 4, s.kind, swap);
    put32(b, kAdm + 8, s.dstadmno, swap);
    size_t a = kBody;
    if (u) {
      put8(b, kBody + 4, s.prefix4);
      put8(b, kBody + 5, 2);
      a = kBody + 8;
    }
    for (size_t i = 0; i < 16; i++) put8(b, a + i, static_cast<uint8_t>(0xa0 + i));
    put8(b, a + 16, s.rdma);
    put8(b, a + 17, 1);
    put16(b, a + 18, 3, swap);
    put32(b, a + 20, s.w20, swap);
    put32(b, a + 24, s.sconno, swap);
    put32(b, a + 28, s.aconno, swap);
    put_aggpid(b, a + 32, s.count);
    put32(b, a + 64, static_cast<uint32_t>(s.hid), swap);
    put32(b, a + 68, static_cast<uint32_t>(s.hid >> 32), swap);
    put32(b, a + 72, static_cast<uint32_t>(s.creq), swap);
    put32(b, a + 76, static_cast<uint32_t>(s.creq >> 32), swap);
    if (u) {
      // The accepting side's endpoint id at body offset 96.
      put32(b, kBody + 96, ZELVO_ESTR, swap);
      putraw32(b, kBody + 100, ip);
      put8(b, kBody + 104, 8);
      put8(b, kBody + 132, 1);
      put32(b, kBody + 136, s.reapmin, swap);
      put32(b, kBody + 144, s.dmpdetail, swap);
    }
    return b;
  }
};

// What the connect datagram says, read in the byte order it was sent in.
struct ConMsg {
  std::vector<uint8_t> b;
  bool swap = false;
  bool ok() const { return b.size() >= kBody; }
  uint16_t kind() const { return get16(b, kAdm + 4, swap); }
  // Offset of the zelvomcon body.
  size_t con() const { return kind() == ZELVOMADM_CON ? kBody : kBody + 8; }
  uint32_t sconno() const { return get32(b, con() + 4, swap); }
  uint64_t creq() const {
    return get32(b, con() + 84, swap) | (static_cast<uint64_t>(get32(b, con() + 88, swap)) << 32);
  }
  uint16_t seqn() const { return get16(b, kFhdr + 2, swap); }
};

}  // namespace connkit
