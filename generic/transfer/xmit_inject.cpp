// Failure injection of the transmit pass for memory copies that go by
// zero copy (the test mode of the zero-copy flags). When an injection is
// due, either the copy about to be pushed is marked so that its RDMA goes
// with key 0 and fails, or, with ZELVO_ZCPY_INJPENDING, the first copy
// of the same memory-copy handle whose RDMA is in flight is cancelled and
// marked to be pushed again. Either way the push of the copy at hand
// follows; only an injection made moves the time of the last one.
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/region_hooks.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/zcpy_inject.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "transfer/send.h"

namespace {

// The address a copy's target buffer id names for its network, and the
// key, as the injection lines print them.
struct target {
  uint32_t ip;
  unsigned long long hidden;
  unsigned long long key;
};
target target_of(const zelvorqh *rqh) {
  const zelvobid &b = rqh->mcpbid_zelvorqh;
  const uint32_t ip = b.aggpid_zelvobid.ip_zelvoaggpid[(b.flags_zelvobid >> 4) & 0x3u];
  return {ip, static_cast<unsigned long long>(szelvo_rawip_redact(ip)),
          static_cast<unsigned long long>(b.zkey_zelvobid)};
}

void *zslot(zelvorqh *rqh) { return &rqh->zb_zelvorqh.zreq_zelvozblk; }

}  // namespace

void zelvo_xmit_inject(zelvoctx *ctx, zelvorqh *rqh) {
  const target t = target_of(rqh);
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: inject failure on rqh=%p ip=%x key=%llx\n",
              static_cast<void *>(rqh), t.ip, t.key);
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: inject failure on rqh=%p ip(redacted)=%llX "
              "key=%llx\n",
              static_cast<void *>(rqh), t.hidden, t.key);
  if (!(ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_INJPENDING)) {
    rqh->mcpy_flags_zelvorqh |= ZELVO_ZF_INJECT;
    zelvo_zcpy_injected(ctx);
    zelvoidmpctx(ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0);
    return;
  }
  zelvorqh *z = zelvo_mcph_first_zreq(static_cast<zelvomcph *>(rqh->mcph_zelvorqh));
  if (z == nullptr) return;
  if (!(z->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: inject failure rqh %p zreq %p not pending\n",
                static_cast<void *>(rqh), zslot(z));
    return;
  }
  if (z->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_RETRY) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: inject failure rqh %p zreq %p in retry\n",
                static_cast<void *>(rqh), zslot(z));
    return;
  }
  zelvoidmpctx(ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0);
  zelvooserr own{};
  // The cancel takes the transfer's completion off the queue; the copy is
  // then pushed again by the retry pass of the zero-copy pass. A cancel
  // that got no completion leaves the copy to its handle's close: it is
  // not pushed again.
  if (zelvo_cancelrdma(&own, ctx, z) != ZELVO_SUCC) return;
  z->rdmares_zelvorqh = ZELVO_RDMA_RETRY;
  z->mcpy_flags_zelvorqh |= ZELVO_RQH_MCPY_RETRY;
  const target m = target_of(z);
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: inject failure marked rqh=%p zreq=%p ip=%x "
              "key=%llx\n",
              static_cast<void *>(rqh), zslot(z), m.ip, m.key);
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: inject failure marked rqh=%p zreq=%p "
              "ip(redacted)=%llX key=%llx\n",
              static_cast<void *>(rqh), zslot(z), m.hidden, m.key);
  zelvo_zcpy_injected(ctx);
}
