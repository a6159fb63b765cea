// Test kit of the health-monitor tests: a master made in place around a
// built working map and a monitor block (station liveness without
// sockets), and a master made by zelvocini in a private namespace on a
// virtual clock, with its network status map in client memory.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../netcfg/nsmkit.h"
#include "core/ctx.h"
#include "health/station_entry.h"
#include "netcfg/nsm.h"
#include "osd/proto.h"
#include "zelvofault.h"
#include "zt_madectx.h"
#include "zt_udppeer.h"
#include "zelvo_test.h"

namespace monkit {

using nsmkit::nip;

// ---- a master made in place ----
struct LiveCtx : nsmkit::MapCtx {
  std::unique_ptr<zelvomcb> mcb{new zelvomcb};
  LiveCtx(uint32_t type, std::initializer_list<const char *> ips, uint32_t bits,
          uint32_t interval = 5, uint32_t miss = 3, uint32_t opts = 0)
      : nsmkit::MapCtx(type, ZELVO_ANT_MASTER, opts) {
    auto built = nsmkit::build(type, ips, bits, opts);
    *wmap() = *built;
    netmap()->a_zelvonetmap = *built;
    netmap()->b_zelvonetmap = *built;
    std::memset(static_cast<void *>(mcb.get()), 0, sizeof *mcb);
    szelvoq_init(&mcb->up_zelvomcb);
    szelvoq_init(&mcb->down_zelvomcb);
    for (szelvoq &q : mcb->meidx_zelvomcb) szelvoq_init(&q);
    mcb->hbseq_zelvomcb = ZELVO_MCB_FIRST_HBSEQ;
    ctx()->ant_zelvoctx.mcb_zelvoctx = mcb.get();
    ctx()->prm_zelvoctx.ifdetect_zelvoprmst = interval;
    ctx()->ant_zelvoctx.misscount_zelvoctx = miss;
    szelvoq_init(&ctx()->ant_zelvoctx.meq_zelvoctx);
    szelvoq_init(&ctx()->ant_zelvoctx.nopath_zelvoctx);
  }
  void now(uint64_t t) { ctx()->xfer_zelvoctx.now_zelvoctx = t; }
  // The station id of an address in the working map.
  uint32_t id(const char *dotted) {
    return ZELVO_MAP_IP_TO_NSMID(ctx(), wmap(), nip(dotted), "test");
  }
  zelvomcbe *ent(uint32_t nsmid) { return ZELVOMCBE_FROM_NSMID(ctx(), wmap(), nsmid); }
  bool active(uint32_t nsmid) { return ZELVO_CHECK_PORT_ACTIVE(ctx(), wmap(), nsmid) != 0; }
  // Makes the station an own station of the admin port (member k).
  void own(uint32_t k, uint32_t nsmid) {
    zelvoaggpt &a = ctx()->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    a.pt_zelvoaggpt[k].nsmid_zelvoaggmem = nsmid;
    if (a.ptcnt_zelvoaggpt <= k) a.ptcnt_zelvoaggpt = k + 1;
  }
};

// Entries of a station list, in order.
inline std::vector<zelvomcbe *> list(szelvoq *head) {
  std::vector<zelvomcbe *> v;
  for (szelvoq *q = head->next_szelvoq; q != head && v.size() < 70000; q = q->next_szelvoq)
    v.push_back(SZELVOQ_ENTRY(q, zelvomcbe, link_zelvomcbe));
  return v;
}
inline std::vector<zelvome *> entries(szelvoq *head) {
  std::vector<zelvome *> v;
  if (szelvoq_isempty(head)) return v;
  for (szelvoq *q = head->next_szelvoq; q != head && v.size() < 70000; q = q->next_szelvoq)
    v.push_back(zelvo_me_of(q));
  return v;
}

// A location text as the error record keeps it (cut to its field).
inline std::string loc(const char *full) {
  return std::string(full).substr(0, sizeof(zelvooserr{}.loc_zelvooserr) - 1);
}

// ---- a master made by zelvocini ----
inline uint64_t g_clock = 5000000;
inline uint64_t clock_now() { return g_clock; }

struct MasterOpts {
  std::vector<const char *> ips{"127.1.0.2"};  // the used addresses, in a namespace
  uint32_t role = 0x1;                          // role word: master
  uint32_t flags = 0;                           // zelvocini flags
  std::vector<std::pair<const char *, uint32_t>> params;
  const zelvonetmap *netmap_from = nullptr;     // a slave's or client's map, copied in
  bool rds = false;                             // over the RDS stand-in
  bool faultlib = false;                        // UDP socket calls through the fault library
};

struct Master : zt_madectx {
  std::unique_ptr<uint8_t[]> netmapbuf{new uint8_t[20880]()};
  std::vector<uint32_t> list;
  zelvoipspec spec{};
  explicit Master(const MasterOpts &o = {}) : zt_madectx("montest") {
    clock(&clock_now);
    for (const auto &[n, v] : o.params) client.params[n] = v;
    for (const char *ip : o.ips) list.push_back(inet_addr(ip));
    spec = {ZELVO_IPSPEC_IPV4LIST, list.data(), static_cast<uint32_t>(list.size())};
    args.role_word_zelvociniargs = o.role;
    if (o.netmap_from != nullptr) {
      auto *nm = reinterpret_cast<zelvonetmap *>(netmapbuf.get());
      std::memcpy(static_cast<void *>(nm), o.netmap_from, sizeof *nm);
      nm->cur_zelvonetmap = &nm->a_zelvonetmap;
      nm->work_zelvonetmap = &nm->b_zelvonetmap;
    }
    args.netmap_zelvociniargs = netmapbuf.get();
    args.ipspec_zelvociniargs = &spec;
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (o.rds) {
      // Kept loaded for the program's life: the stand-in's state lives in it.
      static void *keep = dlopen(ZELVO_RDSLIB, RTLD_NOW);
      (void)keep;
      client.params["_zelvo_dynamic_protocol"] = 3;
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_RDSLIB, 1);
    }
    if (o.faultlib) setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
    create(o.flags);
    unsetenv(SSZELVO_ENV_SOCKLIB);
    if (made && o.faultlib)
      faultlib = ctx->osctx_zelvoctx.lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP]
                     .lib_sszelvosockproto;
  }
  void *faultlib = nullptr;
  // Replaces the fault library's setting: 0, or -1.
  int faults(const char *fspec) {
    auto fn = reinterpret_cast<zelvofault_configure_fn>(
        faultlib != nullptr ? dlsym(faultlib, "zelvofault_configure") : nullptr);
    return fn != nullptr ? fn(fspec) : -1;
  }
  ~Master() {
    if (made) destroy();
  }
  zelvoctxant &ant() { return ctx->ant_zelvoctx; }
  zelvomcb *mcb() { return static_cast<zelvomcb *>(ctx->ant_zelvoctx.mcb_zelvoctx); }
  nsm *wmap() { return static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet); }
  zelvonetmap *netmap() { return static_cast<zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet); }
  uint32_t id(uint32_t ip) { return ZELVO_MAP_IP_TO_NSMID(ctx, wmap(), ip, "test"); }
  // The admin port's address i and port (network order).
  uint32_t admin_ip(uint32_t i = 0) const {
    return ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.ip_zelvoaggpid[i];
  }
  uint16_t admin_port(uint32_t i = 0) const {
    return ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.port_zelvoaggpid[i];
  }
  int add(const zelvoid &pid, uint64_t cookie) {
    zelvoid copy = pid;
    return zelvonetmapmonitoradd(&err, ctx, &copy, cookie);
  }
  int remove(const zelvoid &pid) {
    zelvoid copy = pid;
    return zelvonetmapmonitorremove(&err, ctx, &copy);
  }
  int pop(uint64_t *cookie) { return zelvogetnopathportid(&err, ctx, cookie); }
  int wait(uint32_t ms) {
    zelvorqh *r = nullptr;
    return zelvowait(&err, ctx, nullptr, &r, ms, nullptr, 0);
  }
  // A wait that keeps the request it hands back, if any.
  int wait(uint32_t ms, std::vector<zelvorqh *> &got) {
    zelvorqh *r = nullptr;
    const int res = zelvowait(&err, ctx, nullptr, &r, ms, nullptr, 0);
    if (r != nullptr) got.push_back(r);
    return res;
  }
};

// A peer port id: addresses and ports (network order) with mask lengths,
// written in this machine's byte order or reversed.
struct PeerAddr {
  uint32_t ip;
  uint16_t port;
  uint8_t bits;
};
inline zelvoid peer_id(const std::vector<PeerAddr> &addrs, bool swapped = false,
                       uint32_t ptno = 9, uint32_t admno = 0x0badcafe, uint32_t pid = 4242,
                       uint8_t count = 0xff) {
  zelvoid id{};
  auto s32 = [&](uint32_t v) { return swapped ? __builtin_bswap32(v) : v; };
  auto s16 = [&](uint16_t v) { return swapped ? __builtin_bswap16(v) : v; };
  id.estr_zelvoid = s32(ZELVO_ESTR);
  id.conproto_zelvoid = 1;
  id.magic_zelvoid = s16(ZELVO_ID_MAGIC);
  id.ptno_zelvoid = s32(ptno);
  id.admno_zelvoid = s32(admno);
  id.pid_zelvoid = s32(pid);
  id.flags_zelvoid = s32(ZELVOID_FLG_ANT);
  zelvoaggpid &a = id.aggpid_zelvoid;
  a.ptcnt_zelvoaggpid = count != 0xff ? count : static_cast<uint8_t>(addrs.size());
  a.proto_zelvoaggpid = 2;
  a.mtu_zelvoaggpid = s16(65535);
  for (size_t i = 0; i < addrs.size() && i < 4; ++i) {
    a.ip_zelvoaggpid[i] = addrs[i].ip;
    a.port_zelvoaggpid[i] = addrs[i].port;
    a.mask_zelvoaggpid[i] = addrs[i].bits;
  }
  return id;
}

// Two masters in two processes: pipe steps of one byte and the port ids
// they hand over, each read with a bound of 10 s.
inline bool put(int fd, char c) { return write(fd, &c, 1) == 1; }
inline char get(int fd) {
  char c = 0;
  return zt_read_full(fd, &c, 1, 10000) ? c : 0;
}
inline bool put_id(int fd, const zelvoid &id) { return write(fd, &id, sizeof id) == sizeof id; }
inline bool get_id(int fd, zelvoid *id) { return zt_read_full(fd, id, sizeof *id, 10000); }

// One round of one side: its clock moves on by the interval and the wait
// passes run the check, the beats and the answers.
inline void step(Master &m) {
  g_clock += 5000;
  for (int i = 0; i < 4; ++i) m.wait(15);
}

// The watched side of a two-master test: hands over its port id, watches
// the other side (cookie 2), then on 'r' runs a round, on 'q' ends, and on
// anything else stays silent; each step is answered 'k'.
inline int watched_side(const MasterOpts &o, int out, int in) {
  Master m(o);
  if (!m.made) return 10;
  if (!put_id(out, m.ctx->conn_zelvoctx.ptid_zelvoctx)) return 11;
  zelvoid peer{};
  if (!get_id(in, &peer) || m.add(peer, 2) != 1) return 12;
  for (char c; (c = get(in)) != 0;) {
    if (c == 'q') return 0;
    if (c == 'r') step(m);
    if (!put(out, 'k')) return 13;
  }
  return 14;
}

// The watching side's start: takes the watched side's port id, hands over
// its own and watches it with the cookie; *got, when given, receives the
// port id. False when a step failed.
inline bool watch(Master &m, int out, int in, uint64_t cookie, zelvoid *got = nullptr) {
  zelvoid peer{};
  const bool ok = m.made && get_id(in, &peer) &&
                  put_id(out, m.ctx->conn_zelvoctx.ptid_zelvoctx) && m.add(peer, cookie) == 1;
  if (got != nullptr) *got = peer;
  return ok;
}

}  // namespace monkit
