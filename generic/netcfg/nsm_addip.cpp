// Adding a peer address to a map. NORMALANT and CIDR16A maps have a fixed
// set of stations: the address must lie in one of the map's networks with
// the same mask. An IPBASED map lists its stations: an unknown address joins
// as the next station, active from the start.
//
// Failure texts name the peer in clear while they are traced, and the
// caller's error record keeps only their redacted form.
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/monitor_hooks.h"
#include "core/monitor_rec.h"
#include "netcfg/nsmtrc.h"
#include "osd/oserr.h"
#include "osd/textcut.h"
#include "zelvo_pal.h"

namespace {

// The trace line a failure is reported with.
enum failline : uint32_t { FL_NORMAL_NET, FL_NORMAL_MASK, FL_16A_NET, FL_16A_MASK, FL_N2B_FULL };

// Only the two network formats print loc as an argument of their own; the mask and full-map
// formats rely on the text, which already ends with it. The label comes from the caller, so one
// format serves both the clear and the redacted line.
void trace_fail(zelvoctx *ctx, failline which, uint32_t label, const char *loc,
                const char *text) {
  switch (which) {
    case FL_NORMAL_NET:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, label, "ZELVO:[%llx.%lld]{%s}: MAP_ADD_IP(%s): %s\n", loc,
                  text);
      break;
    case FL_NORMAL_MASK:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, label,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_add_ip: normalant - %s\n", text);
      break;
    case FL_16A_NET:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, label, "ZELVO:[%llx.%lld]{%s}: MAP_ADD_IP16(%s): %s\n",
                  loc, text);
      break;
    case FL_16A_MASK:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, label,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_add_ip: cidr16a - %s\n", text);
      break;
    case FL_N2B_FULL:
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, label,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_add_ip: ipbased - %s\n", text);
      break;
  }
}

// One failure: the clear text into the record and the trace, then the
// redacted text replaces it in the record and is traced as the twin.
struct failtxt {
  char clear[SZELVO_ERR_DETAIL_MAX + 1];
  char redacted[SZELVO_ERR_DETAIL_MAX + 1];
};

// op and where are what tell failures apart in the record, since the code passed with them is 0
// for each of them.
void report(zelvooserr *err, zelvoctx *ctx, failline which, const char *op, const char *where,
            const char *loc, const failtxt &t) {
  oserrFillErr(err, ZELVO_PAL_OSERR_OS, 0, op, where);
  oserrOtherInfo(err, t.clear);
  trace_fail(ctx, which, ZELVO_LBL_CLEAR, loc, t.clear);
  // Keep this after the clear detail. With the two calls swapped, the caller's record would be
  // left holding the peer address in clear.
  oserrOtherInfo(err, t.redacted);
  trace_fail(ctx, which, ZELVO_LBL_VAR, loc, t.redacted);
}

using iptxt = szelvoiptxt2;  // text of an address, clear and redacted

// Finds the network, compares its mask, then takes the host bits as the station number. The map is
// only read: the peer's station exists already, and its active bit is neither tested nor set. id
// is written on success only; each failure fills err through report and returns 0.
uint32_t add_normal(zelvooserr *err, zelvoctx *ctx, const nsm *map, const zelvonsmaddr *a,
                    uint32_t *id, const char *loc) {
  const nsm1 *m = &map->n1_nsm;
  // The peer address arrives in network byte order while the map keeps host order. Matching uses
  // the converted value h; the address text is made from the unconverted one.
  const uint32_t h = ntohl(a->ip_zelvonsmaddr);
  const iptxt peer(a->ip_zelvonsmaddr);
  failtxt t;
  const uint32_t i = zelvonsm1_netidx(m, h);
  // An index at or past the network count means no match. The second test holds the index inside
  // the arrays even if the count in the map is larger than they are, because mask_nsm1[i] is read
  // next.
  if (i >= m->netcnt_nsm1 || i >= ZELVO_NSM1_NETS) {
    szelvo_cut(t.clear, sizeof t.clear, "Could not find a matching subnet for peer ip %s (%s)",
               peer.c, loc);
    szelvo_cut(t.redacted, sizeof t.redacted,
               "Could not find a matching subnet for peer ip %s(redacted) (%s)", peer.r, loc);
    report(err, ctx, FL_NORMAL_NET, "find netidx", "zelvomapip", loc, t);
    return 0;
  }
  // The peer gives a prefix length, the map holds a mask, so the length is converted first. A peer
  // that says 20 is refused by a network with a 24-bit mask even though its address lies in that
  // network.
  if (zelvo_bits2mask(a->maskbits_zelvonsmaddr) != m->mask_nsm1[i]) {
    szelvo_cut(t.clear, sizeof t.clear,
               "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv must "
               "be the same on both this node as well as %s. (%s)",
               peer.c, loc);
    szelvo_cut(t.redacted, sizeof t.redacted,
               "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv must "
               "be the same on both this node as well as %s(redacted). (%s)",
               peer.r, loc);
    report(err, ctx, FL_NORMAL_MASK, "compare mask", "zelvoaddip", loc, t);
    return 0;
  }
  // The bits outside the mask number the station: 0x0A000105 with mask 0xFFFFFF00 gives station 5.
  const uint32_t s = h & ~m->mask_nsm1[i] & 0xFFFF;
  // A network wider than its station vector cannot name this peer.
  if (s >= ZELVO_NSM1_STATIONS) {
    szelvo_cut(t.clear, sizeof t.clear, "Peer ip %s is outside the station map (%s)", peer.c, loc);
    szelvo_cut(t.redacted, sizeof t.redacted,
               "Peer ip %s(redacted) is outside the station map (%s)", peer.r, loc);
    // This shares the trace format of the missing-network failure; the operation text "station
    // range" is what separates the two in the record.
    report(err, ctx, FL_NORMAL_NET, "station range", "zelvomapip", loc, t);
    return 0;
  }
  *id = zelvo_nsmid(i, s);
  return 1;
}

// The map has a single network, so the id uses network index 0 and the low 16 address bits as the
// station: 0x0A010203 becomes station 0x0203. As in add_normal, the map is not changed.
uint32_t add_cidr16a(zelvooserr *err, zelvoctx *ctx, const nsm *map, const zelvonsmaddr *a,
                     uint32_t *id, const char *loc) {
  const uint32_t h = ntohl(a->ip_zelvonsmaddr);
  const uint32_t net = map->n16a_nsm.net_nsm16a;
  const iptxt peer(a->ip_zelvonsmaddr);
  failtxt t;
  if ((h & ZELVO_NSM16A_NETMASK) != net) {
    // net is in host order and the text is made from network order, hence the conversion back.
    const iptxt local(htonl(net));
    szelvo_cut(t.clear, sizeof t.clear,
               "Subnet for peer ip %s/%u did not match local subnet %s (%s)", peer.c,
               a->maskbits_zelvonsmaddr, local.c, loc);
    szelvo_cut(t.redacted, sizeof t.redacted,
               "Subnet for peer ip %s(redacted)/%u did not match local subnet %s(redacted) (%s)",
               peer.r, a->maskbits_zelvonsmaddr, local.r, loc);
    report(err, ctx, FL_16A_NET, "find netidx16", "zelvomapip", loc, t);
    return 0;
  }
  // ZELVO_ANTOPT_MASK16 waives only the prefix length. The network comparison above has already
  // been passed, so a peer from another network is refused with or without the option.
  if (!(ctx->ant_zelvoctx.antopts_zelvoctx & ZELVO_ANTOPT_MASK16) && a->maskbits_zelvonsmaddr != 16) {
    szelvo_cut(t.clear, sizeof t.clear,
               "Subnet mask in the ipaddressX parameters in brickcfg.tmv must be the same on "
               "both this node as well as %s. (%s)",
               peer.c, loc);
    szelvo_cut(t.redacted, sizeof t.redacted,
               "Subnet mask in the ipaddressX parameters in brickcfg.tmv must be the same on "
               "both this node as well as %s(redacted). (%s)",
               peer.r, loc);
    report(err, ctx, FL_16A_MASK, "compare mask16", "zelvoaddip", loc, t);
    return 0;
  }
  *id = zelvo_nsmid(0, h & 0xFFFF);
  return 1;
}

// Looks the address up first and appends it only if it is unknown, so adding the same address
// twice yields the same id and one entry. The peer's prefix length is not compared with anything.
uint32_t add_ipbased(zelvooserr *err, zelvoctx *ctx, nsm *map, const zelvonsmaddr *a,
                     uint32_t *id, const char *loc) {
  nsm2b *m = &map->n2b_nsm;
  const uint32_t n = zelvonsm2b_numip(m);
  const uint32_t i = ZELVO_FIND_STATION_IPBASED(ctx, map, a->ip_zelvonsmaddr);
  if (i < n) {
    *id = zelvo_nsmid(0, i);
    // A known station is returned as it stands. Its active bit is not touched, so a station marked
    // down stays down after being added again.
    return 1;
  }
  if (n >= ZELVON2B_MAX_NODES) {
    // Entries 0, 63 and n - 1 can be read here only because the map is full; do not move this
    // above the test.
    const iptxt first(htonl(zelvonsm2b_ip(m, 0))), mid(htonl(zelvonsm2b_ip(m, 63)));
    const iptxt last(htonl(zelvonsm2b_ip(m, n - 1))), peer(a->ip_zelvonsmaddr);
    failtxt t;
    szelvo_cut(t.clear, sizeof t.clear,
               "Max IPs exceeded for IPBASED map. first %s, (M %s), last %s, max %d, cur %s. "
               "(%s)",
               first.c, mid.c, last.c, static_cast<int>(n), peer.c, loc);
    szelvo_cut(t.redacted, sizeof t.redacted,
               "Max IPs exceeded for IPBASED map. first %s(redacted), (M %s(redacted)), last "
               "%s(redacted), max %d, cur %s(redacted). (%s)",
               first.r, mid.r, last.r, static_cast<int>(n), peer.r, loc);
    report(err, ctx, FL_N2B_FULL, "maxed out", "zelvoaddip", loc, t);
    return 0;
  }
  const uint32_t h = ntohl(a->ip_zelvonsmaddr);
  // Stations are numbered through both arrays: the first ZELVO_NSM2B_NIP go into ip_nsm2b, and
  // station ZELVO_NSM2B_NIP becomes ipx_nsm2b[0]. The second array may be used only once the first
  // is full, a rule n2b_counts in nsm_check.cpp enforces.
  if (n < ZELVO_NSM2B_NIP) {
    m->ip_nsm2b[n] = h;
    // Length and mask are the layout's constants, not what the peer sent. Stations in the second
    // array store neither.
    m->maskbits_nsm2b[n] = ZELVO_NSM2B_MASKBITS;
    m->mask_nsm2b[n] = ZELVO_NSM2B_MASK;
    ++m->nip_nsm2b;
  } else {
    m->ipx_nsm2b[n - ZELVO_NSM2B_NIP] = h;
    ++m->nipx_nsm2b;
  }
  // Station 10, for example, is bit 2 of byte 1, so 0x04 is set there.
  m->stations_nsm2b[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  // Reached only when a station was really appended; finding a known address does not flag a
  // change.
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER)
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
  *id = zelvo_nsmid(0, n);
  return 1;
}

}  // namespace

// Returns 1 with *id set, or 0 with err filled and *id untouched. The layout is chosen by the
// context's map type, not by looking at the map, so the two must agree. Only the IPBASED branch
// can modify the map.
uint32_t ZELVO_MAP_ADD_IP(zelvooserr *err, zelvoctx *ctx, nsm *map, const zelvonsmaddr *addr,
                          uint32_t *id, const char *loc) {
  const uint32_t ip = addr->ip_zelvonsmaddr;
  // Read once, so that the opening and closing events are either both recorded or both left out.
  const bool hst = ctx->ant_zelvoctx.anthst_zelvoctx != nullptr;
  if (hst) zelvoanthst_event_addr(ctx, ZELVO_ANTHST_ADDIP, ip, map, 0, 0);
  if (zelvo_nsm_antoff(ctx)) zelvo_assert(ctx, "ZELVO_MAP_ADD_IP:ANT_OFF", "FALSE", __LINE__);

  uint32_t nid = ZELVO_NSMID_INVALID, ok;
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      ok = add_normal(err, ctx, map, addr, &nid, loc);
      break;
    case ZELVO_NSM_CIDR16A:
      ok = add_cidr16a(err, ctx, map, addr, &nid, loc);
      break;
    case ZELVO_NSM_IPBASED:
      ok = add_ipbased(err, ctx, map, addr, &nid, loc);
      break;
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvo_map_add_ip", "zelvo_map_add_ip: map type");
  }

  if (ok) {
    *id = nid;
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 2,
                   "ZELVO:[%llx.%lld]{%s}: map_add_ip SUCC nsm=%p ip=%s loc=%s nsmid=0x%x\n",
                   "ZELVO:[%llx.%lld]{%s}: map_add_ip SUCC nsm=%p ip=%s(redacted) loc=%s "
                   "nsmid=0x%x\n",
                   static_cast<void *>(map), ZELVO_IPTXT(ip), loc, nid);
    // The dump can print a line for each station that is down, so it runs only when connection
    // tracing is on.
    if (ctx->trc_zelvoctx.trcflags_zelvoctx & ZELVO_TRC_CON)
      zelvodmpnetstatmap(ctx, ctx->net_zelvoctx.netmap_zelvoctxnet, ZELVO_TRC_CON, 2);
  } else {
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2,
                   "ZELVO:[%llx.%lld]{%s}: map_add_ip FAILED: nsm=%p ip=%s loc=%s\n",
                   "ZELVO:[%llx.%lld]{%s}: map_add_ip FAILED: nsm=%p ip=%s(redacted) loc=%s\n",
                   static_cast<void *>(map), ZELVO_IPTXT(ip), loc);
  }
  // ok is 1 for success and 0 for failure; the closing event takes the ZELVO_SUCC and ZELVO_FAIL
  // codes instead.
  if (hst)
    zelvoanthst_event_addr(ctx, ZELVO_ANTHST_ADDIP, ip, map, 0, ok ? ZELVO_SUCC : ZELVO_FAIL);
  return ok;
}
