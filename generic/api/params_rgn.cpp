// Region-port counts from _zelvo_rgn_ports: low byte the maximum, next byte
// the minimum, the high half region flags.
#include "core/ctx.h"
#include "api/params.h"

namespace {

// Splits one parameter into a minimum, a maximum and flags, and stores a usable pair whatever was
// given: unusable values are replaced or clamped and, if the init flags allow, reported through
// the client's alert callback. The default maximum depends on the RDS setting and the diagnostics
// disable word, so both must be settled before this runs.
constexpr uint32_t kMaxRgnPorts = 16;
constexpr uint32_t kRgnFlagOpt = 0x8;
constexpr const char *kName = "_zelvo_rgn_ports";

void alert(zelvoctx *ctx, uint32_t initflags, const char *fmt, uint32_t v, uint32_t b,
           uint32_t a) {
  // Without this flag or a callback the adjustment is still made, only silently.
  if ((initflags & ZELVO_INIT_BIGSND) == 0) return;
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr || cb->alert_zelvoclientcb == nullptr) return;
  cb->alert_zelvoclientcb(ctx->hdl_zelvoctx, fmt, static_cast<int>(v), kName,
                          static_cast<int>(b), static_cast<int>(a),
                          static_cast<int>(kMaxRgnPorts));
}

}  // namespace

void zelvocini_load_rgn_ports(zelvoctx *ctx, uint32_t initflags) {
  zelvoprmst &p = ctx->prm_zelvoctx;
  const uint32_t v = zelvo_getparam(ctx, ZELVO_PRM_RGN_PORTS);
  uint32_t a = v & 0xff;
  uint32_t b = (v >> 8) & 0xff;
  uint32_t f = v >> 16;

  // Bit 0x1 of the diagnostics switch word opens the shared-port maximum.
  const uint32_t dflt_a =
      ((ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag & ZELVO_RPCDIS_NOPINGS) != 0 || zelvo_rds_on(ctx)) ? kMaxRgnPorts
                                                                                     : 1;
  if (v == 0) {
    a = dflt_a;
    b = 1;
  } else if (a < b) {
    alert(ctx, initflags,
          "Parameter: invalid value %d for [%s]: min=%d max=%d.  (Max is limited to %d).\n", v,
          b, a);
    a = dflt_a;
    b = 1;
  } else if (a > kMaxRgnPorts) {
    alert(ctx, initflags,
          "Parameter: value %d for [%s]: min=%d max=%d.  Adjusting to internal max %d\n", v, b, a);
    // For 0x10214 the maximum is 20, the minimum 2 and the flags 1; the result is maximum 16,
    // minimum 2 and no flags.
    a = kMaxRgnPorts;
    if (b >= kMaxRgnPorts) b = kMaxRgnPorts;
    f = 0;
  }
  // Catches a value with only the high half set, such as 0x10000, which passes the tests above
  // with both counts at 0.
  if (a == 0) a = 1;
  if (b == 0) b = 1;
  p.rgnpmin_zelvoprmst = b;
  p.rgnpmax_zelvoprmst = a;
  if ((f & 0x1) != 0) p.rgnflags_zelvoprmst |= kRgnFlagOpt;
}
