// Station ids: the mapping of an address to its station in a map, and back
// from an id to its network, station, address and mask length.
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/error.h"
#include "core/monitor_hooks.h"
#include "core/dump.h"
#include "netcfg/nsmtrc.h"

namespace {

// IPBASED station of an id: its index must lie within the layout.
uint32_t n2b_index(zelvoctx *ctx, uint32_t id, const char *tag) {
  const uint32_t idx = zelvo_nsmid_station(id);
  // The limit is what the layout can hold, not how many addresses are listed, so a caller that
  // needs a listed address must also compare with zelvonsm2b_numip.
  if (!(idx < zelvonsm2b_maxip(ctx, nullptr)))
    zelvo_assert(ctx, tag, "(idx) < zelvonsm2b_maxip(ctx, nsm2b)", __LINE__);
  return idx;
}

}  // namespace

// Checks both halves of an id before they are used as indexes. On failure it traces the limits,
// dumps the map and the context's network status map, and then asserts with the caller's line.
void zelvo_check_nsmid(zelvoctx *ctx, const nsm *map, uint32_t id, const char *name,
                       uint32_t line) {
  const uint32_t type = zelvo_nsm_type(ctx);
  // A CIDR16A map has one network, so only index 0 passes. Every other type gets the nsm1 limits,
  // IPBASED too, which is why its index is checked again in n2b_index.
  const uint32_t maxnet = type == ZELVO_NSM_CIDR16A ? 1 : ZELVO_NSM1_NETS;
  const uint32_t maxsta = type == ZELVO_NSM_CIDR16A ? ZELVO_NSM16A_STATIONS : ZELVO_NSM1_STATIONS;
  const uint32_t n = zelvo_nsmid_netidx(id), s = zelvo_nsmid_station(id);
  if (n < maxnet && s < maxsta) return;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVO_CHECK_NSMID: fail at %s %s nsmid=0x%x %u/%u max %u/%u "
              "mtype=%d (line %u)\n",
              "(null)", name, id, n, s, maxnet, maxsta, static_cast<int>(type), line);
  ZELVO_DUMP_MAP(ctx, map, 0, 0);
  zelvodmpnetstatmap(ctx, ctx->net_zelvoctx.netmap_zelvoctxnet, 0, 0);
  zelvo_assert(ctx, "zelvo_check_nsmid", "FALSE", static_cast<int>(line));
}

// Linear search for a network-order address in the host-order list. Returns the number of
// addresses when there is no match, so the result must be compared with that number before use.
uint32_t ZELVO_FIND_STATION_IPBASED(zelvoctx *, const nsm *map, uint32_t ip) {
  const nsm2b *m = &map->n2b_nsm;
  const uint32_t h = ntohl(ip), n = zelvonsm2b_numip(m);
  for (uint32_t i = 0; i < n; ++i)
    if (zelvonsm2b_ip(m, i) == h) return i;
  return n;
}

// Takes the address in network order. A lookup that can change the map: on the ant master an
// unknown address is added to an IPBASED map. Otherwise an address without a station gives
// ZELVO_NSMID_INVALID.
uint32_t ZELVO_MAP_IP_TO_NSMID(zelvoctx *ctx, nsm *map, uint32_t ip, const char *loc) {
  const uint32_t h = ntohl(ip);
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT: {
      const nsm1 *m = &map->n1_nsm;
      const uint32_t i = zelvonsm1_netidx(m, h);
      const bool found = i < m->netcnt_nsm1 && i < ZELVO_NSM1_NETS;
      // Here the id names only a network, with station 0. An address outside the listed networks
      // is given the last one instead of an invalid id.
      if (zelvo_nsm_antoff(ctx))
        return zelvo_nsmid((found ? i : m->netcnt_nsm1 - 1) & 0xFF, 0);
      if (!found) return ZELVO_NSMID_INVALID;
      const uint32_t s = h & ~m->mask_nsm1[i] & 0xFFFF;
      // A network wider than its vector cannot name this station.
      if (s >= ZELVO_NSM1_STATIONS) return ZELVO_NSMID_INVALID;
      return zelvo_nsmid(i, s);
    }
    case ZELVO_NSM_CIDR16A:
      if ((h & ZELVO_NSM16A_NETMASK) != map->n16a_nsm.net_nsm16a) return ZELVO_NSMID_INVALID;
      return zelvo_nsmid(0, h & 0xFFFF);
    case ZELVO_NSM_IPBASED: {
      const nsm2b *m = &map->n2b_nsm;
      const uint32_t i = ZELVO_FIND_STATION_IPBASED(ctx, map, ip);
      // The id carries the position in the address list, not the host part; the functions that
      // turn it back must look the address up.
      if (i < zelvonsm2b_numip(m) && zelvonsm2b_ip(m, i) == h) return zelvo_nsmid(0, i);
      // Only the ant master may extend the map; elsewhere an unknown address is simply invalid.
      if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER)) return ZELVO_NSMID_INVALID;
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_map_ip_to_nsmid: ant master mapping %s\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvo_map_ip_to_nsmid: ant master mapping "
                     "%s(redacted)\n",
                     ZELVO_IPTXT(ip));
      zelvonsmaddr rec{};
      rec.ip_zelvonsmaddr = ip;
      rec.maskbits_zelvonsmaddr = ZELVO_NSM2B_MASKBITS;
      // The error record stays local: the caller learns of a failed add only through the invalid
      // id and the trace line, which names loc.
      zelvooserr err{};
      zelvo_err_clear(&err);
      uint32_t id = ZELVO_NSMID_INVALID;
      if (ZELVO_MAP_ADD_IP(&err, ctx, map, &rec, &id, loc)) return id;
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_map_ip_to_nsmid: ipbased failed to map %s at "
                     "'%s'.\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvo_map_ip_to_nsmid: ipbased failed to map "
                     "%s(redacted) at '%s'.\n",
                     ZELVO_IPTXT(ip), loc);
      return ZELVO_NSMID_INVALID;
    }
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvo_map_ip_to_nsmid", "zelvo_map_ip_to_nsmid: map type");
  }
}

// Returns the network in host order. The check comes first because the network index goes straight
// into the array.
uint32_t ZELVONSMID_TO_NETWORK(zelvoctx *ctx, const nsm *map, uint32_t id) {
  ZELVO_CHECK_NSMID(ctx, map, id, "nsmid_to_network");
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      return map->n1_nsm.net_nsm1[zelvo_nsmid_netidx(id)];
    case ZELVO_NSM_CIDR16A:
      return map->n16a_nsm.net_nsm16a;
    case ZELVO_NSM_IPBASED:
      return zelvonsm2b_ip(&map->n2b_nsm, n2b_index(ctx, id, "zelvonsmid2network-ip: idx")) &
             ZELVO_NSM2B_MASK;
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvonsmid_to_network", "zelvonsmid_to_network: map type");
  }
}

// Must not be called with zelvo_nsm_antoff set, as that ends in the bad-type assertion.
uint32_t ZELVONSMID_TO_STATION(zelvoctx *ctx, const nsm *map, uint32_t id) {
  ZELVO_CHECK_NSMID(ctx, map, id, "nsmid_to_station");
  if (zelvo_nsm_antoff(ctx))
    ZELVO_NSM_BAD_TYPE(ctx, "zelvonsmid_to_station:off", "zelvonsmid_to_station:off: map type");
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
    case ZELVO_NSM_CIDR16A:
      return zelvo_nsmid_station(id);
    case ZELVO_NSM_IPBASED:
      // The id holds only a list position, so the station is cut from the address found there.
      return zelvonsm2b_ip(&map->n2b_nsm, n2b_index(ctx, id, "zelvonsmid2station-ip: idx")) &
             ~ZELVO_NSM2B_MASK;
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvonsmid_to_station", "zelvonsmid_to_station: map type");
  }
}

// Returns a host-order address, or 0 with zelvo_nsm_antoff, where no single station is told apart.
uint32_t ZELVONSMID_TO_IP(zelvoctx *ctx, const nsm *map, uint32_t id) {
  ZELVO_CHECK_NSMID(ctx, map, id, "nsmid_to_ip");
  if (zelvo_nsm_antoff(ctx)) return 0;
  const uint32_t s = zelvo_nsmid_station(id);
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      return map->n1_nsm.net_nsm1[zelvo_nsmid_netidx(id)] | s;
    case ZELVO_NSM_CIDR16A:
      return map->n16a_nsm.net_nsm16a | s;
    case ZELVO_NSM_IPBASED: {
      const uint32_t idx = n2b_index(ctx, id, "zelvonsmid2ip-ip: idx");
      // An index that fits the layout but lies past the listed addresses leaves the switch and
      // ends in the bad-type assertion.
      if (idx < zelvonsm2b_numip(&map->n2b_nsm)) return zelvonsm2b_ip(&map->n2b_nsm, idx);
      break;
    }
    default:
      break;
  }
  ZELVO_NSM_BAD_TYPE(ctx, "zelvonsmid_to_ip", "zelvonsmid_to_ip: map type");
}

// Same address in network order, as the text makers take it; 0 stays 0.
uint32_t zelvonsmid_to_ip_diag(zelvoctx *ctx, const nsm *map, uint32_t id) {
  return htonl(ZELVONSMID_TO_IP(ctx, map, id));
}

uint32_t ZELVONSMID_TO_MASKBITS(zelvoctx *ctx, const nsm *map, uint32_t id) {
  ZELVO_CHECK_NSMID(ctx, map, id, "nsmid_to_maskbits");
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      return zelvomaskbits(map->n1_nsm.mask_nsm1[zelvo_nsmid_netidx(id)]);
    case ZELVO_NSM_CIDR16A:
      return 16;
    case ZELVO_NSM_IPBASED:
      return ZELVO_NSM2B_MASKBITS;
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvonsmid_to_maskbits", "zelvonsmid_to_maskbits: map type");
  }
}

uint32_t zelvo_kvtnet_to_maskbits(zelvoctx *ctx, uint32_t lidx) {
  // lidx indexes the context's own ids, so it is checked before the array is read.
  ZELVO_ASSERT(ctx, "zelvo_kvtnet_to_maskbits: lidx", lidx < 4);
  return ZELVONSMID_TO_MASKBITS(ctx, zelvonsm_ctxmap(ctx), ctx->net_zelvoctx.ownid_zelvoctxnet[lidx]);
}
