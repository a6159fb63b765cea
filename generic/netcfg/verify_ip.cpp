// IP verification: which of a list of addresses are usable, told by the
// context's current station map when the monitor keeps one that can say,
// else by the local interfaces. The caller's list is only read; every
// address is verified at most once, so no more entries are written than
// were given.
#include <arpa/inet.h>

#include "core/ctx.h"
#include "core/error.h"
#include "core/ctx_health.h"
#include "netcfg/default_map.h"
#include "netcfg/nsm.h"
#include "netcfg/netcfg.h"
#include "osd/oserr.h"
#include "osd/ipstr.h"
#include "zelvo_pal.h"

namespace {

constexpr uint32_t kMapMax = 4;  // verified addresses a map path reports at most
constexpr uint32_t kVfySubnet = 0x1;
constexpr uint32_t kVfyNoWait = 0x2;

// The verified addresses, in network order, each at most once.
struct outlist {
  uint32_t *out;
  uint32_t n;
  uint32_t cap;
  bool has(uint32_t ip) const {
    for (uint32_t i = 0; i < n; ++i)
      if (out[i] == ip) return true;
    return false;
  }
  // False once the list is full.
  bool add(uint32_t ip) {
    if (!has(ip)) out[n++] = ip;
    return n < cap;
  }
};

int no_network(zelvooserr *err, zelvoctx *ctx, const char *reason, uint32_t lno,
               uint32_t firstnet_nip) {
  char dotted[SZELVO_IPSTR_LEN];
  szelvoFillErr(err, 1, 0, "verify", "zelvovfyip",
                "IP verification could not be done (reason [%s] lno=%u ctx=%p type=%u farg=%s)",
                reason, lno, static_cast<void *>(ctx), zelvo_nsm_type(ctx),
                szelvo_ipstr(firstnet_nip, dotted, sizeof dotted));
  return ZELVO_FAIL;
}

// NORMALANT: network slot by network slot, the given addresses of that
// network whose station is active.
int by_normal(zelvooserr *err, zelvoctx *ctx, const nsm *map, const uint32_t *ips, uint32_t n,
              outlist *o) {
  const nsm1 *m = &map->n1_nsm;
  bool anynet = false;
  for (uint32_t j = 0; j < ZELVO_NSM1_NETS; ++j) anynet = anynet || m->net_nsm1[j] != 0;
  if (m->netcnt_nsm1 == 0 || !anynet)
    return no_network(err, ctx, "empty_network_map", 50924, htonl(m->net_nsm1[0]));
  for (uint32_t j = 0; j < ZELVO_NSM1_NETS; ++j) {
    const uint32_t net = m->net_nsm1[j], mask = m->mask_nsm1[j];
    if (net == 0) continue;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t h = ntohl(ips[i]);
      if ((h & mask) != (net & mask)) continue;
      // The client's map may name a network wider than its vector.
      const uint32_t s = h & ~mask;
      if (s >= ZELVO_NSM1_STATIONS || !ZELVO_BITVEC_TEST(m->stations_nsm1[j], s)) continue;
      if (!o->add(ips[i])) return ZELVO_SUCC;
    }
  }
  return ZELVO_SUCC;
}

// CIDR16A: the given addresses of the /16 network whose station is active.
int by_cidr16a(zelvooserr *err, zelvoctx *ctx, const nsm *map, const uint32_t *ips, uint32_t n,
               outlist *o) {
  const nsm16a *m = &map->n16a_nsm;
  const uint32_t net = m->net_nsm16a & ZELVO_NSM16A_NETMASK;
  if (net == 0) return no_network(err, ctx, "empty_network_map16a", 50971, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t h = ntohl(ips[i]);
    if ((h & ZELVO_NSM16A_NETMASK) != net || !ZELVO_BITVEC_TEST(m->stations_nsm16a, h & 0xFFFF))
      continue;
    if (!o->add(ips[i])) return ZELVO_SUCC;
  }
  return ZELVO_SUCC;
}

// The current map, when it still designates one of the buffer's two maps.
const nsm *current_map(zelvoctx *ctx) {
  const auto *nm = static_cast<const zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
  if (nm == nullptr) return nullptr;
  const nsm *cur = nm->cur_zelvonetmap;
  return (cur == &nm->a_zelvonetmap || cur == &nm->b_zelvonetmap) ? cur : nullptr;
}

int by_map(zelvooserr *err, zelvoctx *ctx, const uint32_t *ips, uint32_t n, outlist *o) {
  static const nsm kEmpty{};
  const nsm *map = current_map(ctx);
  if (map == nullptr) map = &kEmpty;
  return zelvo_nsm_type(ctx) == ZELVO_NSM_CIDR16A ? by_cidr16a(err, ctx, map, ips, n, o)
                                                  : by_normal(err, ctx, map, ips, n, o);
}

// Interface path: an address is usable when its interface is running and
// up. A failed query only skips its address; the caller's record keeps the
// first such failure.
int by_interfaces(zelvooserr *err, szelvoctx *os, const zelvoctx *ctx, const uint32_t *ips,
                  uint32_t n, uint32_t vflags, outlist *o) {
  zelvooserr scratch{};
  zelvooserr *rep = err;
  bool haveref = false;
  uint32_t refnet = 0, refip = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t ip = ips[i];
    if (ip == 0 || o->has(ip)) continue;
    uint32_t qflags = SZELVO_IF_FILL | ((vflags & kVfyNoWait) ? SZELVO_IF_NOWAIT : 0);
    uint8_t proto = ctx != nullptr ? (zelvo_rds_on(ctx) ? uint8_t{SZELVO_PROTO_RDS}
                                                         : uint8_t{SZELVO_PROTO_UDP})
                                   : zelvo_standalone_ifproto(&qflags);
    zelvo_err_clear(rep);
    iattr rec{};
    if (szelvo_ifinfoex(rep, os, &proto, ip, &rec, qflags) != SZELVO_SUCC) {
      rep = &scratch;
      continue;
    }
    if (rec.running_iattr != 0 && rec.up_iattr != 0) o->add(ip);
    if (!(vflags & kVfySubnet)) continue;
    const uint32_t subnet = rec.ip_iattr & rec.mask_iattr;
    if (!haveref) {
      haveref = true;
      refnet = subnet;
      refip = ip;
    } else if (subnet != refnet) {
      char a[SZELVO_IPSTR_LEN], b[SZELVO_IPSTR_LEN], c[SZELVO_IPSTR_LEN], d[SZELVO_IPSTR_LEN];
      szelvoFillErr(err, 1, 0, "subnet0", "zelvovfyip",
                    "subnet %s for ip %s doesn't match %s for ip %s",
                    szelvo_ipstr(subnet, a, sizeof a), szelvo_ipstr(ip, b, sizeof b),
                    szelvo_ipstr(refnet, c, sizeof c), szelvo_ipstr(refip, d, sizeof d));
      o->n = 0;
      return ZELVO_FAIL;
    }
  }
  return ZELVO_SUCC;
}

}  // namespace

int zelvoivfyip(zelvooserr *err, zelvoctx *ctx, void *addrs, void *verified, void *count,
                void *, uint32_t flags) {
  zelvooserr own{};
  if (err == nullptr) err = &own;
  auto *cnt = static_cast<uint32_t *>(count);
  if (cnt == nullptr || (*cnt != 0 && (addrs == nullptr || verified == nullptr))) {
    oserrFillInt(err, "zelvovfyip");
    oserrOtherInfo(err, "IP verification needs a count, an address list and room for the result");
    return ZELVO_FAIL;
  }
  const auto *ips = static_cast<const uint32_t *>(addrs);
  const uint32_t n = *cnt;
  outlist o{static_cast<uint32_t *>(verified), 0, n};

  int rv;
  if (ctx != nullptr) {
    const uint32_t type = zelvo_nsm_type(ctx);
    if (!zelvo_nsm_antoff(ctx) && (type == ZELVO_NSM_NORMALANT || type == ZELVO_NSM_CIDR16A)) {
      o.cap = n < kMapMax ? n : kMapMax;
      rv = by_map(err, ctx, ips, n, &o);
    } else {
      rv = n == 0 ? 1 : by_interfaces(err, zelvo_osctx(ctx), ctx, ips, n, flags, &o);
    }
  } else {
    zelvo_err_clear(err);
    szelvoctx os;
    if (szelvo_cini(err, &os, nullptr) != SZELVO_SUCC) return ZELVO_FAIL;
    rv = n == 0 ? 1 : by_interfaces(err, &os, nullptr, ips, n, flags, &o);
    szelvo_crst(&os);
  }
  *cnt = o.n;
  return rv;
}
