// RDS parameters: zero-copy thresholds, the zero-copy flags word and the
// one-subnet mark that lets the region layer use every configured address.

#include "core/assert.h"
#include "core/ctx.h"
#include "api/params.h"

namespace {

// Derives the zero-copy settings from parameters and from the interfaces already chosen.
// zelvocini_load_rds_param starts with everything off, enables thresholds only for RDS over a
// transport other than TCP, and computes the flags word in either case. It needs the
// used-interface count, address and mask in the context beforehand, because one_subnet and the
// default threshold depend on them.
constexpr uint32_t kOff = 0xffffffffu;
constexpr uint32_t kZcpyOneIf = 8192;
constexpr uint32_t kZcpyMultiIf = 16385;
constexpr uint32_t kRgnZcpy = 65536;
constexpr uint32_t kZcpyDefault = 0x3005824;
constexpr uint32_t kZcpyXor = 0x10000000;
constexpr uint32_t kZcpyKeep = 0xf00000;
constexpr uint16_t kRdsTransTcp = 2;

uint32_t zcpy_flags(uint32_t z) {
  if (z == ZELVO_PRM_UNSET || z == 0) return kZcpyDefault;
  if ((z & kZcpyXor) == 0) return z;
  // With the kZcpyXor bit set, the value toggles bits of the default: 0x10000004 gives 0x13005820,
  // with bit 0x4 switched off and the marker bit still present.
  if ((z & kZcpyKeep) == 0) return z ^ kZcpyDefault;
  return (z & kZcpyKeep) | ((z ^ kZcpyDefault) & ~kZcpyKeep);
}

bool one_subnet(const zelvoctx *ctx) {
  const zelvoprmst &p = ctx->prm_zelvoctx;
  const zelvoctxnet &n = ctx->net_zelvoctx;
  const uint32_t nused = p.nusedif_zelvoprmst;
  const uint32_t nips = n.nips_zelvoctxnet;
  // Passes only if there are unused addresses to gain: with 2 interfaces used, 3 or 4 configured
  // addresses qualify, but 2 or 5 do not.
  if (nused > 2 || nips <= nused || nips > 4) return false;
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_IFDOWN) != 0) return false;
  const uint32_t mask = p.usedmask0_zelvoprmst;
  const uint32_t net = p.usedip0_zelvoprmst & mask;
  for (uint32_t i = 0; i < nips; ++i)
    if ((n.ips_zelvoctxnet[i] & mask) != net) return false;
  return true;
}

}  // namespace

int zelvocini_load_rds_param(zelvooserr *, zelvoctx *ctx) {
  zelvoprmst &p = ctx->prm_zelvoctx;
  const bool rds = zelvo_rds_on(ctx);
  // A named RDS transport implies RDS; the network set-up refuses it otherwise.
  if (ctx->rdstrans_zelvoctx != 0)
    ZELVO_ASSERTX(ctx, "zlcrdsprm1", rds, "zelvocini_load_rds_param: ssproto != RDS");

  p.minzcpy_zelvoprmst = kOff;
  p.minrpczcpy_zelvoprmst = kOff;
  p.zcpyon_zelvoprmst = 0;
  if (rds && ctx->rdstrans_zelvoctx != kRdsTransTcp) {
    const uint32_t z = zelvo_getparam3(ctx, ZELVO_PRM_MIN_ZCPY_LEN);
    if (z != 0) {
      const uint32_t dflt = p.nusedif_zelvoprmst == 1 ? kZcpyOneIf : kZcpyMultiIf;
      p.minzcpy_zelvoprmst = z == ZELVO_PRM_UNSET ? dflt : z;
      const uint32_t r = zelvo_getparam3(ctx, ZELVO_PRM_MIN_RPC_RCV_ZCPY_LEN);
      uint32_t rmin = r == ZELVO_PRM_UNSET ? dflt : (r == 0 ? kOff : r);
      // Keeps the RPC threshold from falling below the general one. With one interface and the
      // general value unset, that is 8192, so an RPC value of 4096 is raised to 8192; 0 became
      // kOff above and stays off.
      if (rmin < p.minzcpy_zelvoprmst) rmin = p.minzcpy_zelvoprmst;
      p.minrpczcpy_zelvoprmst = rmin;
      p.rgnzcpy_zelvoprmst = kRgnZcpy;
      p.zcpyon_zelvoprmst = 1;
    }
  }

  ctx->zcpyflg_zelvoctx = zcpy_flags(zelvo_getparam3(ctx, ZELVO_PRM_ZCPY_FLAGS));

  // Must follow the threshold code, since it tests the switch set there.
  if (p.zcpyon_zelvoprmst != 0 && one_subnet(ctx)) ctx->iflags_zelvoctx |= ZELVO_IFLG_ALLIPS;
  return ZELVO_SUCC;
}
