// The IPBASED prefix rule: a station keeps its index and address for the
// context's life and maps only grow at the end, so the working map's
// stations always extend those of the spare and the current map. Checked
// after the working map changed and before it is published.
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/monitor_hooks.h"
#include "core/trace.h"
#include "core/dump.h"
#include "health/netmap.h"
#include "netcfg/nsmtrc.h"

namespace {

// Compares the working map with the spare and the current map, station by station, and stops the
// process through this helper when either is not a prefix of it. No map is changed, and a caller
// gets control back only if the rule holds. The helper dumps the published maps and then the
// working map, which lies outside the network status map and needs a dump of its own, before the
// assertion ends the run.
[[noreturn]] void broken(zelvoctx *ctx, const zelvonetmap *nm, const nsm *w, const char *tag) {
  zelvodmpnetstatmap(ctx, nm, 0, 0);
  ZELVO_DUMP_MAP(ctx, w, 0, 0);
  zelvo_assert(ctx, tag, "FALSE", __LINE__);
}

}  // namespace

void ZELVO_ANT_SYNCHRONIZE_MAPS(zelvoctx *ctx) {
  if (zelvo_nsm_antoff(ctx))
    ZELVO_NSM_BAD_TYPE(ctx, "zelvo_ant_synchronize_maps:off",
                       "zelvo_ant_synchronize_maps:off: map type");
  // The two other map types leave here before any map is read, so callers may call this for each
  // type without testing it first.
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
    case ZELVO_NSM_CIDR16A:
      return;
    case ZELVO_NSM_IPBASED:
      break;
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvo_ant_synchronize_maps", "zelvo_ant_synchronize_maps: map type");
  }
  const auto *nm = static_cast<const zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
  const auto *w = static_cast<const nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  if (nm == nullptr || w == nullptr) return;
  const nsm *o = nm->work_zelvonetmap, *n = nm->cur_zelvonetmap;
  const uint32_t wc = zelvonsm2b_numip(&w->n2b_nsm);
  const uint32_t oc = zelvonsm2b_numip(&o->n2b_nsm), nc = zelvonsm2b_numip(&n->n2b_nsm);
  // Growth is allowed and shrinking is not: 5 working stations against 4 and 4 pass, 3 against 4
  // do not. After this test, the loop up to wc covers every station of both published maps.
  if (wc < oc || wc < nc) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ANT_SYNC_MAP: count w:%u(%p) o:%u(%p) n:%u(%p)\n", wc,
                static_cast<const void *>(w), oc, static_cast<const void *>(o), nc,
                static_cast<const void *>(n));
    broken(ctx, nm, w, "zelvo_ant_synchronize_maps: num ips differ");
  }
  for (uint32_t i = 0; i < wc; ++i) {
    const uint32_t wi = zelvonsm2b_ip(&w->n2b_nsm, i);
    const uint32_t oi = zelvonsm2b_ip(&o->n2b_nsm, i), ni = zelvonsm2b_ip(&n->n2b_nsm, i);
    // Each published map is held to its own count. With wc 3, oc 2 and nc 2, stations 0 and 1 must
    // agree, while station 2 is new and matches no earlier entry.
    if ((i < oc && oi != wi) || (i < nc && ni != wi)) {
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: ANT_SYNC_MAP: ip mismatch at %u w:%s(%p) o:%s(%p) "
                     "n:%s(%p)\n",
                     "ZELVO:[%llx.%lld]{%s}: ANT_SYNC_MAP: ip mismatch at %u w:%s(redacted)(%p) "
                     "o:%s(redacted)(%p) n:%s(redacted)(%p)\n",
                     i, ZELVO_IPTXT(htonl(wi)), static_cast<const void *>(w),
                     ZELVO_IPTXT(htonl(oi)), static_cast<const void *>(o), ZELVO_IPTXT(htonl(ni)),
                     static_cast<const void *>(n));
      broken(ctx, nm, w, "zelvo_ant_synchronize_maps: ip arrays differ");
    }
  }
}
