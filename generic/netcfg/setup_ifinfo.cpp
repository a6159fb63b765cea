// Interface records through the OS layer, with the context's netmask
// override, and the list of records the monitor's interface check walks.
#include "core/param_state.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "netcfg/setup.h"
#include "osd/iface.h"

int zelvo_ifinfo_int(zelvooserr *err, zelvoctx *ctx, uint8_t *sproto, uint32_t ip, iattr *rec,
                     uint32_t flags) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  uint8_t l_sproto = n.ssproto_zelvoctx;
  uint8_t *p = sproto != nullptr ? sproto : &l_sproto;
  const int rc = szelvo_ifinfoex(err, zelvo_osctx(ctx), p, ip, rec, flags | SZELVO_IF_FILL);
  ZELVO_ASSERTX(ctx, "zelvo_ifinfo: sproto changed.", p != &l_sproto || *p == n.ssproto_zelvoctx,
                "sproto != &l_sproto || *sproto == ctx->ssproto_zelvoctx");
  if (rc == SZELVO_SUCC) {
    if (n.maskovr_zelvoctxnet != 0) rec->mask_iattr = n.maskovr_zelvoctxnet;
    return ZELVO_SUCC;
  }
  return rc == SRETRY ? ZELVO_IFINFO_RETRY : ZELVO_FAIL;
}

iattr *zelvo_ifrec(zelvoctx *ctx, uint32_t i) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  if (i >= n.nifrec_zelvoctxnet) return nullptr;
  const uint32_t nused = n.nusedif_zelvoctxnet;
  if (i < nused) return i < ZELVO_MAX_USED_IPS ? &n.usedif_zelvoctxnet[i] : nullptr;
  // The block holds a failure-time slot per configured address, then a
  // record per configured address, filled from the start.
  if (n.rprocnets_zelvoctxnet == nullptr || i >= n.nips_zelvoctxnet) return nullptr;
  auto *slots = static_cast<uint64_t *>(n.rprocnets_zelvoctxnet);
  auto *recs = reinterpret_cast<iattr *>(slots + n.nips_zelvoctxnet);
  return &recs[i - nused];
}

int zelvo_setup_choose_proto(uint32_t value, int hint, uint8_t *sproto, bool *forced) {
  *forced = false;
  const bool linked = hint != 0;
  if (value == ZELVO_PRM_UNSET || value == 0) {
    *sproto = linked ? SZELVO_PROTO_RDS : SZELVO_PROTO_NONE;
  } else if (value == 2) {
    *sproto = SZELVO_PROTO_UDP;
    *forced = linked;
  } else if (value == 3) {
    *sproto = SZELVO_PROTO_RDS;
  } else if (value == 4096) {
    *sproto = linked ? SZELVO_PROTO_RDS : SZELVO_PROTO_UDP;
  } else {
    return 0;
  }
  return 1;
}
