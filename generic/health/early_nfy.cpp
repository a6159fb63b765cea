// Early heart-beat-miss notification on a master made with it: every
// 100 ms the wait loop looks for monitor entries whose beats went
// unanswered past their early deadline on every address, and the first
// interface-status request completed afterwards carries one entry's
// notice (a miss, or the end of a delivered miss) with its cookie.
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "health/early_nfy.h"
#include "health/entry.h"
#include "core/request_rec.h"
#include "core/trace.h"

namespace {

constexpr uint32_t kRtt = 100;   // the early deadline follows a beat by 100 ms

// Every part unanswered and past its early deadline; an entry without
// parts has nothing that answers.
bool missed(const zelvome *me, uint64_t now) {
  const uint32_t n = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
  for (uint32_t i = 0; i < n; ++i) {
    const zelvome1 &p = me->part_zelvome[i];
    if (p.hb_not_responded_zelvome1 == 0 || p.early_zelvome1 > now) return false;
  }
  return true;
}

// The local address of a part's first path, as a host-order number.
uint32_t first_local(const zelvome1 &p) {
  if (p.paths_zelvome1.ptcnt_zelvoaggpt == 0) return 0;
  const szelvot *d = zelvo_aggpt_os(&p.paths_zelvome1, 0);
  return d->local_szelvot != nullptr ? ntohl(d->local_szelvot->ip_szelvot) : 0;
}

void report_miss(zelvoctx *ctx, const zelvome *me, uint64_t now) {
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO: Failed to receive heartbeat response, "
              "detected during HB_EXP_CHK for me %p (cur_state: %u) within RTT: %u cur_ts: %lu\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(me->pid_zelvome.pid_zelvoid),
              static_cast<const void *>(me), static_cast<unsigned>(me->early_nfy_state_zelvome),
              kRtt, static_cast<unsigned long>(now));
  const zelvoaggpid &a = me->pid_zelvome.aggpid_zelvoid;
  const uint32_t n = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
  for (uint32_t i = 0; i < n; ++i) {
    const zelvome1 &p = me->part_zelvome[i];
    // The redacted twin shows no local address: 0 stands after "s0".
    zelvo_trace_ip(ctx, 0, 0,
                   "ZELVO:[%llx.%lld]{%s}:    ZELVO: [%u] %s/%u id 0x%x s0 0x%x Early Exp: %llu "
                   "Exp: %llu\n",
                   "ZELVO:[%llx.%lld]{%s}:    ZELVO: [%u](redacted) %s/%u id 0x%x s0 0x%x Early "
                   "Exp: %llu Exp: %llu\n",
                   i, ZELVO_IPTXT(a.ip_zelvoaggpid[i]), static_cast<unsigned>(a.mask_zelvoaggpid[i]),
                   p.nsmid_zelvome1, zelvo_redact_ ? 0u : first_local(p),
                   static_cast<unsigned long long>(p.early_zelvome1),
                   static_cast<unsigned long long>(p.expiry_zelvome1));
  }
}

}  // namespace

void zelvo_check_early_nfy_hb_miss(zelvoctx *ctx) {
  zelvoctxant &ant = ctx->ant_zelvoctx;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  szelvoq *h = &ant.meq_zelvoctx;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvome *me = zelvo_me_of(q);
    if (!missed(me, now)) continue;
    // A miss already known, or a clear notice not yet delivered, stays as
    // it is until a request takes it.
    if (me->early_nfy_state_zelvome != ZELVO_EARLY_NFY_STATE_NONE) continue;
    report_miss(ctx, me, now);
    me->early_nfy_state_zelvome = ZELVO_EARLY_NFY_HB_MISS_REALIZED;
    ant.aflags_zelvoctx |= ZELVO_ANT_NFYCHG;
  }
}

void zelvo_check_me_with_pending_nfy(zelvoctx *ctx, zelvorqh *rqh) {
  zelvoctxant &ant = ctx->ant_zelvoctx;
  zelvorqs &s = rqh->rqs_zelvorqh;
  bool delivered = false;
  szelvoq *h = &ant.meq_zelvoctx;
  for (szelvoq *q = szelvoq_isempty(h) ? h : h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvome *me = zelvo_me_of(q);
    uint8_t &st = me->early_nfy_state_zelvome;
    if (st == ZELVO_EARLY_NFY_STATE_NONE || st == ZELVO_EARLY_NFY_HB_MISS_DELIVERED) continue;
    ZELVO_ASSERTX(ctx, "zelvo_check_me_with_pending_nfy:invlstate",
                  st == ZELVO_EARLY_NFY_HB_MISS_REALIZED || st == ZELVO_EARLY_NFY_HB_MISS_CLEARED,
                  "me->early_nfy_state_zelvome");
    // A second pending entry waits for the next request: the flag stays.
    if (delivered) return;
    if (st == ZELVO_EARLY_NFY_HB_MISS_REALIZED) {
      s.zelvorqsflg |= ZELVO_RQS_EARLYNFY;
      st = ZELVO_EARLY_NFY_HB_MISS_DELIVERED;
    } else {
      s.zelvorqsflg &= ~ZELVO_RQS_EARLYNFY;
      st = ZELVO_EARLY_NFY_STATE_NONE;
    }
    s.cval_zelvorqs = me->cookie_zelvome;
    delivered = true;
  }
  if (!delivered) {
    s.cval_zelvorqs = 0;
    s.zelvorqsflg &= ~ZELVO_RQS_EARLYNFY;
  }
  ant.aflags_zelvoctx &= ~ZELVO_ANT_NFYCHG;
}
