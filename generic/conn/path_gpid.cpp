// The monitor's check of a peer address: it must lie in a network of the
// station map, with the same mask. Refusals name the peer in clear while
// traced; the mask and CIDR16A refusals leave only the redacted text in
// the caller's record.
#include <arpa/inet.h>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/path.h"
#include "netcfg/nsmtrc.h"
#include "osd/oserr.h"
#include "osd/ipstr.h"
#include "osd/textcut.h"
#include "zelvo_pal.h"

namespace {

constexpr const char *kOp = "check gpid";
constexpr const char *kLoc = "zelvochkgpid";

void trace_text(zelvoctx *ctx, uint32_t label, const char *text) {
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2u, label, "ZELVO:[%llx.%lld]{%s}: ANT_CHECK_GPID: %s\n", text);
}

// The clear text into the record and the trace; then, when there is one,
// the redacted text replaces it and is traced as the twin.
int refuse(zelvooserr *err, zelvoctx *ctx, const char *clear, const char *redacted) {
  oserrFillErr(err, ZELVO_PAL_OSERR_OS, 0, kOp, kLoc);
  oserrOtherInfo(err, clear);
  trace_text(ctx, ZELVO_LBL_CLEAR, err->oi_zelvooserr);
  if (redacted != nullptr) {
    oserrOtherInfo(err, redacted);
    trace_text(ctx, ZELVO_LBL_VAR, err->oi_zelvooserr);
  }
  return ZELVO_FAIL;
}

using iptxt = szelvoiptxt2;  // text of an address, clear and redacted

int check_normal(zelvooserr *err, zelvoctx *ctx, const nsm *map, const zelvogpid *a,
                 const char *tag) {
  char clear[SZELVO_ERR_DETAIL_MAX + 1], red[SZELVO_ERR_DETAIL_MAX + 1];
  const iptxt peer(a->ip_zelvogpid);
  const nsm1 *m = &map->n1_nsm;
  const uint32_t ni = ZELVO_FIND_NETIDX_NORMAL(ctx, map, a->ip_zelvogpid);
  if (ni >= m->netcnt_nsm1 || ni >= ZELVO_NSM1_NETS) {
    szelvo_cut(clear, sizeof clear, "Could not find a matching subnet for peer ip %s (%s)", peer.c,
               tag);
    return refuse(err, ctx, clear, nullptr);
  }
  const uint32_t pmask = zelvo_bits2mask(a->mask_zelvogpid);
  if (pmask == m->mask_nsm1[ni]) return ZELVO_SUCC;
  const iptxt pm(htonl(pmask)), net(htonl(m->net_nsm1[ni])), nm(htonl(m->mask_nsm1[ni]));
  szelvo_cut(clear, sizeof clear,
             "Peer subnet mask does not match local masks. Peer IP %s/%s, local network %s/%s (%s)",
             peer.c, pm.c, net.c, nm.c, tag);
  szelvo_cut(
      red, sizeof red,
      "Peer subnet mask does not match local masks. Peer IP %s(redacted)/%s(redacted), local "
      "network %s(readacted)/%sreadacted) (%s)",
      peer.r, pm.r, net.r, nm.r, tag);
  return refuse(err, ctx, clear, red);
}

int check_cidr16a(zelvooserr *err, zelvoctx *ctx, const nsm *map, const zelvogpid *a,
                  const char *tag) {
  const uint32_t net16 = map->n16a_nsm.net_nsm16a;
  if ((ntohl(a->ip_zelvogpid) & ZELVO_NSM16A_NETMASK) == net16) return ZELVO_SUCC;
  char clear[SZELVO_ERR_DETAIL_MAX + 1], red[SZELVO_ERR_DETAIL_MAX + 1];
  const iptxt peer(a->ip_zelvogpid), net(htonl(net16));
  szelvo_cut(clear, sizeof clear, "Could not find a matching subnet for peer ip %s (%s) (%s)",
             peer.c, net.c, tag);
  szelvo_cut(red, sizeof red,
             "Could not find a matching subnet for peer ip %s(redacted) (%s(redacted)) (%s)",
             peer.r, net.r, tag);
  return refuse(err, ctx, clear, red);
}

}  // namespace

uint32_t ZELVO_FIND_NETIDX_NORMAL(zelvoctx *, const nsm *map, uint32_t ip) {
  return zelvonsm1_netidx(&map->n1_nsm, ntohl(ip));
}

int ZELVO_ANT_CHECK_GPID(zelvooserr *err, zelvoctx *ctx, const nsm *map, const zelvogpid *addr,
                         const char *tag) {
  if (zelvo_nsm_antoff(ctx)) return ZELVO_SUCC;
  const uint32_t type = zelvo_nsm_type(ctx);
  if (map == nullptr && (type == ZELVO_NSM_NORMALANT || type == ZELVO_NSM_CIDR16A)) {
    char clear[SZELVO_ERR_DETAIL_MAX + 1];
    const iptxt peer(addr->ip_zelvogpid);
    szelvo_cut(clear, sizeof clear, "Could not find a matching subnet for peer ip %s (%s)", peer.c,
               tag);
    return refuse(err, ctx, clear, nullptr);
  }
  switch (type) {
    case ZELVO_NSM_NORMALANT:
      return check_normal(err, ctx, map, addr, tag);
    case ZELVO_NSM_CIDR16A:
      return check_cidr16a(err, ctx, map, addr, tag);
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvo_ant_check_gpid", "zelvo_ant_check_gpid: map type");
  }
}
