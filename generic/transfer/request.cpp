// Small routines over request handles: the receive of a port that waits on
// a zero-copy transfer, the data-loss record of an RPC update and the
// advice the request-info call gives about a memory copy.
#include <arpa/inet.h>

#include <algorithm>

#include "core/ctx.h"
#include "core/trace.h"
#include "core/accept_handle.h"
#include "core/ctx_health.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/lookup.h"
#include "core/copy_handles.h"
#include "transfer/request.h"
#include "zelvo_pal.h"

namespace {
// The two states are compared for equality with the state byte of the handle's send window, while
// the retry value is a bit tested in the handle's own flags.
constexpr uint8_t kMcphConnSent = 3;
constexpr uint8_t kMcphOpen = 4;
constexpr uint8_t kMcphRetrySend = 0x2;

// A reason of the memory-copy advice: its text, the advice written into
// the caller's sub-code (0: none) and the number its trace line shows. A
// request without a context ("NULL ctx", 1) gets neither advice nor line.
struct reason {
  const char *text;
  uint32_t advice;
  uint32_t id;
};
constexpr reason kNotImpl{"not impl", 0, 2};
constexpr reason kNotActive{"not active", 0, 3};
constexpr reason kNoCon{"no con", 0, 4};
constexpr reason kBadConRqh{"bad con rqh", 0, 5};
constexpr reason kAcptPend{"accept pending", 0, 6};
constexpr reason kConQueued{"conrqh queued", 4, 7};
constexpr reason kRdmaPend{"rdma pending", 0, 8};
constexpr reason kRekey{"rekey pending", 0, 9};
constexpr reason kRetryRdma{"retry rdma", 4, 10};
constexpr reason kCongested{"congested", 1, 11};
constexpr reason kRetrySend{"retry send", 4, 12};
constexpr reason kOpen{"", 0, 13};
constexpr reason kConInvalid{"con invalid", 0, 14};

// The tests run in a fixed order and the first match wins, so a reason also says that the earlier
// ones did not apply. An open handle that is congested while its request has the retry bit set
// gives "retry rdma" with advice 4, not "congested" with advice 1.
reason mcpy_reason(const zelvorqh *rqh) {
  zelvoctx *ctx = rqh->ctx_zelvorqh;
  if (!(rqh->flags_zelvorqh & ZELVORQH_RPC) || !zelvo_rds_on(ctx)) return kNotImpl;
  if (rqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS) return kNotActive;
  const auto *mcph = static_cast<const zelvomcph *>(rqh->mcph_zelvorqh);
  if (mcph == nullptr) return kNoCon;
  const uint8_t state = mcph->swin_zelvomcph.state_zelvoswin;
  if (state == kMcphConnSent) {
    const zelvorqh *c = mcph->crqh_zelvomcph;
    // The connect request must have ended its own wait while the handle still shows the connect as
    // sent; one that is missing, of another kind or in progress cannot tell accept pending from
    // queued.
    if (c == nullptr || c->type_zelvorqh != zelvorqtypCON ||
        c->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS)
      return kBadConRqh;
    if (c->rcvt_zelvorqh[1] & ZELVORQH_CON_ACPTPEND) return kAcptPend;
    return kConQueued;
  }
  if (state == kMcphOpen) {
    const uint32_t f = rqh->rcv_flags_zelvorqh;
    if (f & ZELVO_ZF_DUE) return kRdmaPend;
    if (f & ZELVO_RQH_MCPY_REKEY) return kRekey;
    if (f & ZELVO_RQH_MCPY_RETRY) return kRetryRdma;
    if (mcph->congest_zelvomcph != 0) return kCongested;
    if (mcph->flags_zelvomcph & kMcphRetrySend) return kRetrySend;
    return kOpen;
  }
  return kConInvalid;
}
}  // namespace

// Walks two nested circular lists, handles and then their receives, each ending when the link
// comes back to its head. The request found stays linked, and a mask of 0 matches nothing.
zelvorqh *zelvo_get_rqh_from_pzcpy(zelvoctx *ctx, zelvot *port, uint32_t mask) {
  szelvoq *h = &ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvoach *ach = zelvo_ach_of_pzcpy(q);
    szelvoq *rq = &ach->zcpyq_zelvoach;
    // The handle list belongs to the context, so handles of other ports turn up here and are
    // passed over.
    if (szelvoq_isempty(rq) || ach->port_zelvoach != port) continue;
    for (szelvoq *e = rq->next_szelvoq; e != rq; e = e->next_szelvoq) {
      zelvorqh *r = zelvo_rqh_of(e);
      if (r->rcv_flags_zelvorqh & mask) return r;
    }
  }
  return nullptr;
}

// Returns 1 with two words written to a2, or 2 with a2 untouched.
int zelvoi_get_rq_data_loss(zelvoctx *ctx, void *a1, void *a2, uint32_t) {
  auto *rqh = static_cast<zelvorqh *>(a1);
  auto *out = static_cast<uint32_t *>(a2);
  if (rqh == nullptr || out == nullptr) return 2;
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_CLIENT)) return 2;
  // The flags are compared as a whole: a request with any bit besides the RPC one is refused.
  if (rqh->type_zelvorqh != zelvorqtypMUPD || rqh->flags_zelvorqh != ZELVORQH_RPC ||
      rqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC)
    return 2;
  // The request holds four counters: never more are read, whatever the
  // interface count says.
  const uint32_t n = std::min<uint32_t>(ctx->net_zelvoctx.nusedif_zelvoctxnet, ZELVO_MAXPT);
  uint32_t best = 0;
  uint32_t most = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The strict comparison keeps the lowest index on a tie: counters 3, 7, 7, 0 give index 1 and
    // loss 7. With all counters zero the answer is interface 0 and loss 0.
    if (rqh->loss_zelvorqh[i] > most) {
      most = rqh->loss_zelvorqh[i];
      best = i;
    }
  }
  const iattr &ia = ctx->net_zelvoctx.usedif_zelvoctxnet[best];
  out[0] = ntohl(ia.ip_iattr & ia.mask_iattr);
  out[1] = most;
  return 1;
}

int zelvorqhi_mcpy_md(zelvorqh *rqh, zelvorqs *info) {
  zelvoctx *ctx = rqh->ctx_zelvorqh;
  if (ctx == nullptr) return 1;
  const reason r = mcpy_reason(rqh);
  // Without advice the caller's sub-code keeps its earlier value, which the trace line below then
  // shows.
  if (r.advice != 0 && info != nullptr) info->subcode_zelvorqs = r.advice;
  if (ctx->magic_zelvoctx == ZELVO_VALID_MAGIC)
    zelvo_trace(ctx, ZELVO_TRC_MCPY, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvorqhi_mcpy_md: rqh %p ret %u sts %u err %u rsn [%s] "
                "line %u\n",
                static_cast<void *>(rqh), 1u, rqh->rqs_zelvorqh.zelvorqsstatus,
                info != nullptr ? info->subcode_zelvorqs : 0u, r.text, r.id);
  return 1;
}
