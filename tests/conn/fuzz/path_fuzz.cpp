// Fuzz target of the port-id and path checks: an arbitrary peer aggregated
// port id, route bytes and mask, path options and map type, against a
// context made in place whose admin port has one to four members. Besides
// memory safety it checks that an id with an impossible count or mask is
// refused with no paths, that a built set has the expected number of paths,
// each towards the peer address it should take and from a member of the
// local port, and that the matcher and the endpoint id stay in bounds.
//
// Input: byte 0 options (bit 0 single, 1 check, 2 monitor off, 3 RDS, 4-5
// map type, 6 station-id check, 7 route mask), byte 1 local member count
// (low 2 bits + 1) and bit 2 for a local port other than the admin port,
// byte 2 route byte count, bytes 3-6 route bytes, 7-22 route mask, 23-54
// the peer's aggregated port id. Missing bytes read as 0.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/ctx.h"
#include "conn/path.h"
#include "conn/endpoint_id.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"

namespace {

constexpr size_t kInput = 55;
constexpr uint32_t kTypes[4] = {ZELVO_NSM_NORMALANT, ZELVO_NSM_CIDR16A, ZELVO_NSM_IPBASED,
                                ZELVO_NSM_NORMALANT};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void sink(void *, const char *, ...) {}
void sink_lvl(void *, uint32_t, uint32_t, const char *, ...) {}
void sink_lbl(uint64_t, void *, const char *, ...) {}

struct world {
  zelvoclientcb cb{};
  zelvoctx ctx;
  zelvonetmap netmap;
  nsm wmap;
  nsm maps[3];  // NORMALANT, CIDR16A, IPBASED as built
};

world *make_world() {
  auto *w = new world();
  std::memset(static_cast<void *>(&w->ctx), 0, sizeof w->ctx);
  w->cb.trace_zelvoclientcb = sink;
  w->cb.trclvl_zelvoclientcb = sink_lvl;
  w->cb.trclbl_zelvoclientcb = sink_lbl;
  w->ctx.cb_zelvoctx = &w->cb;
  w->ctx.callflags = ZELVO_CALL_INLIB;
  w->ctx.trc_zelvoctx.trclevel_zelvoctx = 9;
  w->ctx.trc_zelvoctx.trcflags_zelvoctx = 0xffffffffu;
  // Networks 10.1.0.0/24 .. 10.4.0.0/24; the /16 of 10.1.
  nsm1 &n = w->maps[0].n1_nsm;
  for (uint32_t i = 0; i < 4; i++) {
    n.net_nsm1[i] = 0x0a000000u | ((i + 1) << 16);
    n.mask_nsm1[i] = 0xffffff00u;
  }
  n.netcnt_nsm1 = 4;
  w->maps[1].n16a_nsm.net_nsm16a = 0x0a010000u;
  nsm2b &b = w->maps[2].n2b_nsm;
  for (uint32_t i = 0; i < 4; i++) b.ip_nsm2b[i] = 0x0a000001u | ((i + 1) << 16);
  b.nip_nsm2b = 4;
  w->ctx.net_zelvoctx.netmap_zelvoctxnet = &w->netmap;
  w->ctx.net_zelvoctx.wmap_zelvoctxnet = &w->wmap;
  w->netmap.cur_zelvonetmap = &w->netmap.a_zelvonetmap;
  w->netmap.work_zelvonetmap = &w->netmap.b_zelvonetmap;
  return w;
}

// Members on 10.x.0.1, each its own OS port record (no socket).
void fill_port(zelvoaggpt *apt, uint32_t l, uint32_t type) {
  std::memset(static_cast<void *>(apt), 0, sizeof *apt);
  for (uint32_t i = 0; i < l; i++) {
    zelvoaggmem &m = apt->pt_zelvoaggpt[i];
    m.pt_zelvoaggmem.ip_szelvot = htonl(0x0a000001u | ((i + 1) << 16));
    m.pt_zelvoaggmem.port_szelvot = htons(static_cast<uint16_t>(7000 + i));
    m.pt_zelvoaggmem.local_szelvot = &m.pt_zelvoaggmem;
    m.pt_zelvoaggmem.sock_szelvot.fd_sszelvosock = -1;
    m.nsmid_zelvoaggmem = type == ZELVO_NSM_NORMALANT ? zelvo_nsmid(i, 1) : zelvo_nsmid(0, i + 1);
    m.idx_zelvoaggmem = m.lidx_zelvoaggmem = static_cast<uint8_t>(i);
  }
  apt->ptcnt_zelvoaggpt = l;
  apt->flags_zelvoaggpt = ZELVO_APT_ORDINARY;
}

// The path count, worked out apart from the code under test.
uint32_t want_target(uint32_t p, uint32_t l, bool single_rds) {
  if (single_rds) return 1;
  const uint32_t mn = p < l ? p : l, mx = p < l ? l : p;
  if (mn == 1) return mx;
  return (p % mn == 0 && l % mn == 0) ? mx : mn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  static world *w = make_world();
  uint8_t in[kInput] = {};
  if (n != 0) std::memcpy(in, data, n < kInput ? n : kInput);

  const uint8_t opt = in[0];
  const uint32_t single = opt & 1, type = kTypes[(opt >> 4) & 3];
  const bool antoff = (opt & 4) != 0, rds = (opt & 8) != 0;
  // The monitor's check is defined for NORMALANT and CIDR16A maps only.
  const uint32_t chk = ((opt & 2) && (antoff || type != ZELVO_NSM_IPBASED)) ? 1 : 0;
  const uint32_t l = (in[1] & 3) + 1;
  const bool other_local = (in[1] & 4) != 0;
  const uint32_t nroutes = in[2] % 5;
  const uint8_t *routes = in + 3;
  uint64_t mask[2];
  std::memcpy(mask, in + 7, sizeof mask);
  zelvoaggpid peer;
  std::memcpy(&peer, in + 23, sizeof peer);

  zelvoctx *ctx = &w->ctx;
  const uint32_t ti = type == ZELVO_NSM_NORMALANT ? 0 : type == ZELVO_NSM_CIDR16A ? 1 : 2;
  std::memcpy(w->netmap.cur_zelvonetmap, &w->maps[ti], sizeof(nsm));
  std::memcpy(&w->wmap, &w->maps[ti], sizeof(nsm));
  ctx->net_zelvoctx.maptype_zelvoctxnet = type;
  ctx->net_zelvoctx.proto_zelvoctxnet = rds ? ZELVO_PROTO_RDS : ZELVO_PROTO_UDP;
  // A monitor master always has the monitor on.
  ctx->ant_zelvoctx.aflags_zelvoctx = antoff ? ANT_OFF : ((in[1] & 8) ? ZELVO_ANT_MASTER : 0);
  ctx->iflags_zelvoctx = (opt & 0x40) ? ZELVO_IFLG_ANTIPB : 0;
  zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  fill_port(adm, l, type);
  static zelvoaggpt other;
  zelvoaggpt *local = adm;
  if (other_local) {
    fill_port(&other, l, type);
    local = &other;
  }

  const uint32_t p = peer.ptcnt_zelvoaggpid & 7;
  bool valid = p >= 1 && p <= ZELVO_MAXPT;
  for (uint32_t i = 0; valid && i < p; i++) valid = peer.mask_zelvoaggpid[i] <= 32;

  auto paths = std::make_unique<zelvoaggpt>();
  std::memset(static_cast<void *>(paths.get()), 0xa5, sizeof *paths);
  zelvooserr err{};
  const int rc = zelvo_id2pt_rte(ctx, &peer, local, paths.get(), &err, single, chk, routes,
                                 nroutes, (opt & 0x80) ? mask : nullptr, "fuzz");
  if (!valid) {
    check(rc == 2);
    check(paths->ptcnt_zelvoaggpt == 0);
    check(err.code_zelvooserr != 0);
  } else if (rc == 1) {
    const uint32_t target = want_target(p, l, single != 0 && rds);
    check(paths->ptcnt_zelvoaggpt == target);
    for (uint32_t k = 0; k < target; k++) {
      const zelvoaggmem &m = paths->pt_zelvoaggpt[k];
      const uint32_t j = k % p;
      check(m.pt_zelvoaggmem.ip_szelvot == peer.ip_zelvoaggpid[j]);
      check(m.pt_zelvoaggmem.port_szelvot == peer.port_zelvoaggpid[j]);
      const szelvot *src = m.pt_zelvoaggmem.local_szelvot;
      bool found = false;
      for (uint32_t i = 0; i < l; i++) found = found || src == zelvo_aggpt_os(local, i);
      check(found);
      check(m.idx_zelvoaggmem == k);
      check(m.route_zelvoaggmem == (j < nroutes ? routes[j] : 0));
      // A route byte that names a member is obeyed.
      const uint8_t rb = j < nroutes ? routes[j] : 0;
      const uint32_t mi = static_cast<uint32_t>(
          reinterpret_cast<const zelvoaggmem *>(src) - local->pt_zelvoaggpt);
      if ((rb & ((1u << l) - 1)) != 0) check((rb >> mi) & 1);
    }
    for (uint32_t k = target; k < ZELVO_MAXPT; k++)
      check(paths->pt_zelvoaggpt[k].pt_zelvoaggmem.ip_szelvot == 0);
  } else {
    // Only the monitor's check refuses a well-formed id.
    check(chk != 0 && !antoff);
    check(paths->ptcnt_zelvoaggpt == 0);
    check(err.code_zelvooserr != 0);
  }

  const int m = zelvo_match_portid(ctx, &peer, 0, 0);
  check(m == 0 || m == 1);
  if (!valid || p != l) check(m == 0);

  zelvoepid e;
  zelvo_build_epid(ctx, &peer, 0, 0, &e);
  check(e.cnt_zelvoepid <= ZELVO_MAXPT);
  check(e.cnt_zelvoepid == (p <= ZELVO_MAXPT ? p : ZELVO_MAXPT));
  return 0;
}
