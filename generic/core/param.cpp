// The parameter table: names by number, spare numbering for clients that
// know fewer names, and the readers every loader goes through.
#include <array>
#include <cstdio>

#include "core/ctx.h"
#include "core/param.h"

namespace {

// Resolves numbered parameters by asking the client's callback for each one under a name.
// zelvocini_build_params fills the context's table from kNames and must run first, since a reader
// finding a null name reports unset. All readers go through zelvo_getparam3, which queries the
// client on each call; the ruled reader then applies defaults and limits. Slot 0 is null so that
// parameter numbers index the array directly.
constexpr std::array<const char *, ZELVO_NPARAMS + 1> kNames = {
    nullptr,
    "_zelvo_reaping",
    "_zelvo_udp_hiwat_warn",
    "_zelvo_udp_ach_reaping_time",
    "_zelvo_udp_timed_wait_seconds",
    "_zelvo_udp_timed_wait_buffering",
    "_zelvo_udp_keep_alive_ping_timer_secs",
    "_zelvo_udp_interface_detection_time_secs",
    "_zelvo_udp_use_tcb",
    "_zelvo_udp_lmp_on",
    "_zelvo_udp_lmp_mtusize",
    "_wbmn_testing",
    "_zelvo_udp_enable_dynamic_credit_mgmt",
    "_zelvo_udp_ack_delay",
    "_zelvo_gen_ant_ping_misscount",
    "_zelvo_gen_rpc_no_path_check_in_sec",
    "_zelvo_gen_rpc_timeout_in_sec",
    "_zelvo_gen_ant_off_rpc_timeout_in_sec",
    "_zelvo_min_zcpy_len",
    "_zelvo_min_rpc_rcv_zcpy_len",
    "_zelvo_zcpy_flags",
    "_zelvo_ctx_flags1",
    "_zelvo_ctx_flags1mask",
    "_zelvo_dynamic_protocol",
    "_zelvo_inets",
    "_zelvo_rgn_ports",
    "_zelvog_last_parameter",
    "_zelvo_ant_options",
};

constexpr uint32_t kNoMax = 0xffffffffu;
constexpr zelvoprmrule kPlain = {0, 0, 0, kNoMax};

// Parameters whose rule is a default and a clamp; the others are derived by
// their loaders.
constexpr zelvoprmrule rule_of(unsigned n) {
  switch (n) {
    case ZELVO_PRM_REAPING:
    case ZELVO_PRM_HIWAT_WARN: return {1000, 1000, 0, kNoMax};
    case ZELVO_PRM_ACH_REAPING_TIME: return {60, 0, 0, kNoMax};
    case ZELVO_PRM_TWAIT_SECONDS: return {0, 0, 0, 60};
    case ZELVO_PRM_IFDETECT_SECS: return {5, 0, 0, kNoMax};
    // Zero is tested before the clamp, so 0 stays 0 although lo is 1000; 500 becomes 1000 and
    // unset gives 2000.
    case ZELVO_PRM_ACK_DELAY: return {2000, 0, 1000, 60000};
    case ZELVO_PRM_ANT_MISSCOUNT: return {3, 1, 1, kNoMax};
    case ZELVO_PRM_RPC_NOPATH_SECS: return {5, 0, 0, kNoMax};
    // Unset gives 300, but an explicit 0 gives 10, as 5 does; 9000 is cut to 7200.
    case ZELVO_PRM_RPC_TIMEOUT_SECS: return {300, 10, 10, 7200};
    default: return kPlain;
  }
}

constexpr uint32_t kLastDefault = ZELVO_PRM_LAST_PARAMETER;
constexpr const char *kSparePrefix = "_zelvo_spare_param";

}  // namespace

const char *zelvo_param_name(unsigned n) { return n <= ZELVO_NPARAMS ? kNames[n] : nullptr; }

zelvoprmrule zelvo_param_rule(unsigned n) { return rule_of(n); }

uint32_t zelvo_getparam3(zelvoctx *ctx, unsigned n) {
  if (n < 1 || n > ZELVO_NPARAMS) return ZELVO_PRM_UNSET;
  zelvoprmst &p = ctx->prm_zelvoctx;
  zelvoprment &e = p.tbl_zelvoprmst[n];
  const char *name = e.name_zelvoprment;
  if (name == nullptr) return ZELVO_PRM_UNSET;

  // Past the client's last named number a parameter goes by a spare name,
  // when the client offers that many spares. The last-parameter entry itself
  // is always asked for by its name.
  char spare[40];
  // With last 20 and 3 spares, parameter 22 is asked for as _zelvo_spare_param2, while 24 would
  // need spare 4 and is unset without a call.
  if (n != ZELVO_PRM_LAST_PARAMETER && n > p.last_zelvoprmst) {
    const uint32_t k = n - p.last_zelvoprmst;
    if (k > p.nspare_zelvoprmst) return ZELVO_PRM_UNSET;
    std::snprintf(spare, sizeof spare, "%s%u", kSparePrefix, k);
    // This name lives on the stack, so the pointer is valid only until the function returns.
    name = spare;
  }

  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr || cb->getparam_zelvoclientcb == nullptr) return ZELVO_PRM_UNSET;
  // Starts as an unset pattern, so a callback that reports success without writing a value still
  // counts as unset.
  uint32_t value = 0x7fffffffu;
  uint32_t aux = 0;
  const int known = cb->getparam_zelvoclientcb(ctx->hdl_zelvoctx, name, &e.cache_zelvoprment,
                                               &value, &aux, 0, 0x7fffffff);
  if (known == 0 || zelvo_param_unset(value)) return ZELVO_PRM_UNSET;
  return value;
}

uint32_t zelvo_getparam2(zelvoctx *ctx, unsigned n) { return zelvo_getparam3(ctx, n); }

uint32_t zelvo_getparam(zelvoctx *ctx, unsigned n) {
  const uint32_t v = zelvo_getparam3(ctx, n);
  return v == ZELVO_PRM_UNSET ? 0 : v;
}

// Unset must be tested first: 0xffffffff would otherwise pass as a huge value and be clamped to
// hi.
uint32_t zelvo_getparam_ruled(zelvoctx *ctx, unsigned n) {
  const zelvoprmrule r = rule_of(n);
  const uint32_t v = zelvo_getparam3(ctx, n);
  if (v == ZELVO_PRM_UNSET) return r.unset;
  if (v == 0) return r.ifzero;
  if (v < r.lo) return r.lo;
  if (v > r.hi) return r.hi;
  return v;
}

void zelvocini_build_params(zelvoctx *ctx) {
  zelvoprmst &p = ctx->prm_zelvoctx;
  for (unsigned n = 1; n <= ZELVO_NPARAMS; ++n) p.tbl_zelvoprmst[n].name_zelvoprment = kNames[n];
  p.last_zelvoprmst = kLastDefault;
  p.nspare_zelvoprmst = 0;
  // Needs the names and the default last number already stored, because zelvo_getparam3 reads
  // both.
  const uint32_t v = zelvo_getparam3(ctx, ZELVO_PRM_LAST_PARAMETER);
  if (v == ZELVO_PRM_UNSET) return;
  // The low half is the last named number, the high half the spare count: 0x00030014 gives 20 and
  // 3.
  p.last_zelvoprmst = v & 0xffffu;
  p.nspare_zelvoprmst = v >> 16;
}
