// Conversions between a station id and the station data of heart beats.
#include "health/station_data.h"

#include <arpa/inet.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "netcfg/nsm.h"

// Translates both ways between a map's station id and the network, station and prefix length that
// travel in a beat. Going out, the map supplies all three parts; coming in, the address is
// rebuilt, looked up and, on request, added to the map.
void zelvome_to_rnsmdata(zelvoctx *ctx, nsm *map, uint32_t nsmid, rnsmdata *out) {
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)
    zelvo_assert(ctx, "zelvome_to_rnsmdata:off", "FALSE", __LINE__);
  const uint32_t t = zelvo_nsm_type(ctx);
  if (t != ZELVO_NSM_NORMALANT && t != ZELVO_NSM_IPBASED && t != ZELVO_NSM_CIDR16A)
    zelvo_assert(ctx, "zelvome_to_rnsmdata", "FALSE", __LINE__);
  out->net_rnsmdata = ZELVONSMID_TO_NETWORK(ctx, map, nsmid);
  out->station_rnsmdata = static_cast<uint16_t>(ZELVONSMID_TO_STATION(ctx, map, nsmid));
  out->maskbits_rnsmdata = static_cast<uint8_t>(ZELVONSMID_TO_MASKBITS(ctx, map, nsmid));
}

uint32_t zelvornsmdata_to_nsmid(zelvoctx *ctx, nsm *map, const rnsmdata *d, uint32_t add,
                                const char *loc) {
  const uint32_t ip = htonl(d->net_rnsmdata | d->station_rnsmdata);
  uint32_t id = ZELVO_MAP_IP_TO_NSMID(ctx, map, ip, loc);
  if (zelvo_is_nsmid_valid(ctx, map, id)) return id;
  if (add) {
    zelvooserr err{};
    zelvonsmaddr a{};
    a.ip_zelvonsmaddr = ip;
    a.maskbits_zelvonsmaddr = d->maskbits_rnsmdata;
    // A nonzero result is not enough: the id must also be valid in this map, otherwise the failure
    // is traced and the invalid id returned.
    if (ZELVO_MAP_ADD_IP(&err, ctx, map, &a, &id, loc) != 0 && zelvo_is_nsmid_valid(ctx, map, id))
      return id;
  }
  zelvo_trace_ip(ctx, 0u, 0u,
                 "ZELVO:[%llx.%lld]{%s}: zelvornsmdata_to_nsmid: at %s, failed to get nsmid. ip %s "
                 "maskbits %d, map_new=%d\n",
                 "ZELVO:[%llx.%lld]{%s}: zelvornsmdata_to_nsmid: at %s, failed to get nsmid. "
                 "ip(redacted) %s maskbits %d, map_new=%d\n",
                 loc, ZELVO_IPTXT(ip), static_cast<int>(d->maskbits_rnsmdata), static_cast<int>(add));
  return ZELVO_NSMID_INVALID;
}
