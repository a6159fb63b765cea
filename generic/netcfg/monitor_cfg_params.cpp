// The monitor and RPC-timeout parameters that context creation reads with
// the monitor role.
#include "core/ctx.h"
#include "core/error.h"
#include "core/param.h"
#include "core/trace.h"
#include "netcfg/monitor_cfg_steps.h"

namespace {

constexpr uint32_t kMissDefault = 3;
constexpr uint32_t kNoPathDefault = 5;
constexpr int32_t kRpcTmoMin = 10;
constexpr int32_t kRpcTmoMax = 7200;
constexpr uint32_t kRpcTmoDefault = 300;
// Floor for the derived monitor-off timeout only; a configured value is stored as given.
constexpr uint32_t kAntOffRpcTmoMin = 10;

// The parameters are signed counts: a value with the top bit set is below
// every lower bound.
int32_t as_signed(uint32_t v) { return static_cast<int32_t>(v); }

// A refused value: the operation names the parameter; no text.
int refuse(zelvooserr *err, const char *op) {
  zelvo_err(err, 0, op, "zelvocini");
  // Emptied after zelvo_err has filled the record, so the operation name is left to identify the
  // parameter.
  if (err != nullptr) err->oi_zelvooserr[0] = '\0';
  return ZELVO_FAIL;
}

}  // namespace

// Stops at the first refused value, leaving the fields after it unset. A bad miss count or no-path
// interval fails creation, while an RPC timeout out of range is only traced and replaced by the
// default.
int zelvo_ant_load_params(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxant &a = ctx->ant_zelvoctx;

  const uint32_t miss = zelvo_getparam3(ctx, ZELVO_PRM_ANT_MISSCOUNT);
  // The unset marker is tested before the sign, so it selects the default whatever its bits would
  // mean as a signed count.
  if (miss == ZELVO_PRM_UNSET) {
    a.misscount_zelvoctx = kMissDefault;
  } else if (as_signed(miss) < 1) {
    return refuse(err, "ant_misscount_invl");
  } else {
    a.misscount_zelvoctx = miss;
  }

  const uint32_t nopath = zelvo_getparam3(ctx, ZELVO_PRM_RPC_NOPATH_SECS);
  if (nopath == ZELVO_PRM_UNSET) {
    a.nopathint_zelvoctx = kNoPathDefault;
  } else if (as_signed(nopath) < 0) {
    return refuse(err, "rpc_check_nopath_invl");
  } else {
    a.nopathint_zelvoctx = nopath;
  }
  // The interval is in seconds and the creation time in milliseconds: the default 5 adds 5000.
  // Widening before the multiplication keeps large intervals from wrapping, and an interval of 0
  // makes the first check due at creation time.
  a.nopathnext_zelvoctx = ctx->crtime_zelvoctx + uint64_t{a.nopathint_zelvoctx} * 1000;

  const uint32_t tmo = zelvo_getparam3(ctx, ZELVO_PRM_RPC_TIMEOUT_SECS);
  if (tmo == ZELVO_PRM_UNSET) {
    a.rpctmo_zelvoctx = kRpcTmoDefault;
  } else if (as_signed(tmo) < kRpcTmoMin || as_signed(tmo) > kRpcTmoMax) {
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Invalid value for %s Parameter. Valid Range is %d to %d "
                "both inclusive\n",
                "_zelvo_gen_rpc_timeout_in_sec", static_cast<int>(kRpcTmoMin),
                static_cast<int>(kRpcTmoMax));
    a.rpctmo_zelvoctx = kRpcTmoDefault;
  } else {
    a.rpctmo_zelvoctx = tmo;
  }

  const uint32_t offtmo = zelvo_getparam3(ctx, ZELVO_PRM_ANTOFF_RPC_TIMEOUT_SECS);
  if (offtmo == ZELVO_PRM_UNSET) {
    // Uses the RPC timeout settled just above, so this must come after it. The default 300 gives
    // 30, while 60 gives 6 and is raised to 10.
    const uint32_t derived = a.rpctmo_zelvoctx / 10;
    a.antoffrpctmo_zelvoctx = derived < kAntOffRpcTmoMin ? kAntOffRpcTmoMin : derived;
  } else {
    a.antoffrpctmo_zelvoctx = offtmo;
  }

  const uint32_t opts = zelvo_getparam3(ctx, ZELVO_PRM_ANT_OPTIONS);
  // zelvo_ant_alloc_maps reads these options for its trace choice, so the parameters have to be
  // loaded before it runs.
  a.antopts_zelvoctx = opts == ZELVO_PRM_UNSET ? 0 : opts;
  return ZELVO_SUCC;
}
