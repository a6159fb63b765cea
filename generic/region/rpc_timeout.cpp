// Whether an RPC past its deadline has really timed out: at once when it is
// quiesced (no exchange with the peer and no memory-copy connection for its
// reply region for T before the latest wait round), else once it has been
// asked more than five times and more than 2 T after its first check.
#include <algorithm>

#include "core/ctx.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/map.h"

namespace {

constexpr uint64_t kMaxTMs = 30000;
constexpr uint32_t kTriesBeforeExpiry = 5;

using ull = unsigned long long;

// T: the RPC timeout in force, at most 30 s; the signed seconds times 1000
// compare as an unsigned 64-bit value, so a negative timeout gives 30 s.
uint64_t timeout_ms(const zelvoctx *ctx) {
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const auto secs = static_cast<int32_t>((a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx
                                                                       : a.rpctmo_zelvoctx);
  return std::min(static_cast<uint64_t>(int64_t{secs} * 1000), kMaxTMs);
}

}  // namespace

uint32_t zelvorpc_check_timeout_real(zelvoctx *ctx, zelvorpc *rpc) {
  const uint64_t T = timeout_ms(ctx);
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint64_t now = x.now_zelvoctx;
  const bool first = rpc->chk_ts_zelvorpc == 0;
  if (first) rpc->chk_ts_zelvorpc = now;
  const bool nopoll = rpc->xchg_c_zelvorpc > x.loopc_zelvoctx;
  const zelvorgn *rgn = rpc->wrgn_zelvorpc;
  // The region record is read only while its slot still holds it: after an
  // unmap it may be the client's memory again.
  const bool mapped = rgn != nullptr && zelvorpc_get_rgn(ctx, rpc->rgnidx_zelvorpc,
                                                         rpc->rgnno_zelvorpc,
                                                         rpc->rgnkey_zelvorpc) == rgn;
  const uint64_t conts = mapped ? rgn->lastcon_ts_zelvorgn : 0;
  const uint64_t conc = mapped ? rgn->lastcon_c_zelvorgn : 0;

  const char *verdict = "";
  bool tries = false, thresh = false;
  uint32_t result = 0;
  uint32_t level = 3;
  if (rpc->xchg_c_zelvorpc != 0 && rpc->xchg_ts_zelvorpc + T < x.loopts_zelvoctx &&
      conts + T < x.loopts_zelvoctx) {
    verdict = " quiesced";
    result = 1;
    level = 1;
  } else {
    rpc->edc_zelvorpc++;
    const bool expired = rpc->chk_ts_zelvorpc + 2 * T < now;
    if (rpc->edc_zelvorpc > kTriesBeforeExpiry) {
      tries = true;
      if (expired) {
        verdict = " retry_exceeded";
        thresh = true;
        result = 1;
        level = 1;
      }
    } else {
      thresh = expired;
    }
  }
  if (result == 0 && !first) return 0;

  zelvorqh *rqh = rpc->rqh_zelvorpc;
  {
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, level,
                   "ZELVO:[%llx.%lld]{%s}: rpc_chk_to_real():%s%s%s%s%s %u@%s:%u mthrs %llu\n",
                   "ZELVO:[%llx.%lld]{%s}: rpc_chk_to_real():%s%s%s%s%s %u@(redacted)%s:%u mthrs "
                   "%llu\n",
                   verdict, first ? " init_to -" : "", nopoll ? " no poll after last exchange" : "",
                   tries ? " exc_tries" : "", thresh ? " exc_thrsh" : "", rqh->peerpid_zelvorqh,
                   ZELVO_IPTXT(rqh->peerip_zelvorqh),
                   unsigned{static_cast<uint16_t>(__builtin_bswap16(rqh->peerport_zelvorqh))},
                   static_cast<ull>(T));
    zelvo_trace(ctx, ZELVO_TRC_ERR, level, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: rpc=%p rqh %p xchg.c %llux (ts %llu) curts %llu loop %llu "
                "(-%llu) rgn %p lastcon.c %llux (ts %llu)\n",
                static_cast<void *>(rpc), static_cast<void *>(rqh),
                static_cast<ull>(rpc->xchg_c_zelvorpc), static_cast<ull>(rpc->xchg_ts_zelvorpc),
                static_cast<ull>(now), static_cast<ull>(x.loopts_zelvoctx),
                static_cast<ull>(now - x.loopts_zelvoctx), static_cast<const void *>(rgn),
                static_cast<ull>(conc), static_cast<ull>(conts));
  }
  zelvodmprpconly(ctx, rpc, "  ", ZELVO_TRC_ERR, level);
  zelvodmpctxwtonly(ctx, "", ZELVO_TRC_ERR, level);
  return result;
}
