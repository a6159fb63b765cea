// Test kit of the monitor set-up tests: a context prepared up to the
// network set-up (setup_kit.h) with the monitor's traces on, the loader
// run on it, hand-made golden maps and the client buffer helpers.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "core/ctx_health.h"
#include "core/monitor_rec.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/nsm.h"
#include "core/trace.h"
#include "setup_kit.h"
#include "osd/ipstr.h"

namespace antkit {

inline uint32_t hip(const char *dotted) { return ntohl(inet_addr(dotted)); }
inline std::string redact(uint32_t nip) {
  char b[SZELVO_IPSTR_LEN];
  return szelvo_ipstr_redact(nip, b, sizeof b);
}

// Parameters that let the client answer _zelvo_ant_options.
inline constexpr std::pair<const char *, uint32_t> kAllNames{"_zelvog_last_parameter", 27};

struct AntCtx : setupkit::Ctx {
  explicit AntCtx(std::initializer_list<std::pair<const char *, uint32_t>> params = {})
      : setupkit::Ctx(params) {
    ctx->trc_zelvoctx.trclevel_zelvoctx = 3;
    ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_CON;
  }
  ~AntCtx() { zelvocini_free_ant(ctx); }
  int load(uint32_t role, void *netmap) {
    return zelvocini_load_ant_param(&err, ctx, role, netmap);
  }
  zelvoctxant &ant() { return ctx->ant_zelvoctx; }
  zelvonetmap *netmap() { return static_cast<zelvonetmap *>(net().netmap_zelvoctxnet); }
  nsm *wmap() { return static_cast<nsm *>(net().wmap_zelvoctxnet); }
};

// A network status map buffer of client memory.
inline std::unique_ptr<zelvonetmap> new_netmap(uint8_t fill = 0) {
  std::unique_ptr<zelvonetmap> b(new zelvonetmap);
  std::memset(static_cast<void *>(b.get()), fill, sizeof *b);
  return b;
}

// Golden NORMALANT map: the networks (host order) with every station active.
inline nsm normal_map(std::initializer_list<std::pair<const char *, uint32_t>> nets) {
  nsm m{};
  uint32_t j = 0;
  for (const auto &[net, bits] : nets) {
    m.n1_nsm.net_nsm1[j] = hip(net);
    m.n1_nsm.mask_nsm1[j] = zelvo_bits2mask(bits);
    std::memset(m.n1_nsm.stations_nsm1[j], 0xFF, ZELVO_NSM1_VECBYTES);
    ++j;
  }
  m.n1_nsm.netcnt_nsm1 = j;
  return m;
}

// Golden IPBASED map of the stations in order, short magic.
inline nsm ipbased_map(std::initializer_list<const char *> ips) {
  nsm m{};
  nsm2b &b = m.n2b_nsm;
  std::memcpy(b.tag_nsm2b, "b2ms", 4);
  uint32_t i = 0;
  for (const char *ip : ips) {
    b.ip_nsm2b[i] = hip(ip);
    b.maskbits_nsm2b[i] = 20;
    b.mask_nsm2b[i] = 0xFFFFF000u;
    ++i;
  }
  b.nip_nsm2b = i;
  std::memset(b.stations_nsm2b, 0xFF, 256 / 8);
  std::memcpy(b.magic_nsm2b, "zelvonsm2bmagic\0cigam;#", 24);
  return m;
}

// Golden CIDR16A map, identity words copied from the map under test (they
// hold the build time).
inline nsm cidr16a_map(const char *first, const char *last, const nsm &built) {
  nsm m{};
  nsm16a &c = m.n16a_nsm;
  std::memcpy(c.magic_nsm16a, "CIDR16A", 8);
  std::memcpy(c.uid_nsm16a, built.n16a_nsm.uid_nsm16a, sizeof c.uid_nsm16a);
  c.firstip_nsm16a = hip(first);
  c.lastip_nsm16a = hip(last);
  c.net_nsm16a = hip(first) & 0xFFFF0000u;
  std::memset(c.stations_nsm16a, 0xFF, sizeof c.stations_nsm16a);
  return m;
}

inline bool same(const nsm &a, const nsm &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace antkit
