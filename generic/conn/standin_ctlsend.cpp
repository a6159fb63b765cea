// Stand-ins for the connection-control answers and the port lookup that
// the admin channel provides: the same signatures, built the way the
// connection-invalid answer is, so that the accept side can refuse and
// report unknown ports until the channel's own senders replace them.
#include <cstring>

#include "core/ctx.h"
#include "core/trace.h"
#include "core/wire_conv.h"
#include "conn/admin.h"
#include "conn/lookup.h"
#include "core/port.h"
#include "core/transform.h"
#include "diag/diag.h"
#include "transfer/admin_send.h"
#include "transfer/transfer.h"

namespace {

// Sends header and body as one admin datagram to dst; 1 when sent.
int send_answer(zelvoctx *ctx, const szelvoptid *dst, uint16_t kind, uint32_t admno,
                const void *body, uint32_t blen) {
  // The zero fill covers any byte that the header and body leave unwritten. Header plus blen must
  // stay within these 64 bytes, because the copies below do not check it.
  alignas(8) uint8_t msg[16 + 48] = {};
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = kind;
  h.admno_zelvomadm = admno;
  std::memcpy(msg, &h, sizeof h);
  std::memcpy(msg + sizeof h, body, blen);
  const uint32_t len = static_cast<uint32_t>(sizeof h) + blen;
  zelvomhdr mhdr;
  zelvoseg seg;
  const zelvosegv buf{msg, len};
  // This has to come before the conversion: mhdr has no contents until it is set up here, and buf
  // points at msg itself, so the segment describes the same bytes that are converted next.
  zelvoseginit(ctx, &seg, &mhdr, 1, &buf);
  if (ctx->conn_zelvoctx.swapped_zelvoctx) {
    zelvotransform_int(ctx, &mhdr, nullptr, sizeof mhdr, meblordan_convert_zelvomhdr, nullptr, 0,
                       0, 1, __LINE__);
    // Header and body are converted together over len bytes, so callers fill their body in this
    // machine's byte order.
    zelvotransform_int(ctx, msg, nullptr, len, meblordan_convert_zelvomadm, nullptr, 0, 0, 1,
                       __LINE__);
  }
  // The error details stay in this local; callers learn of a failure only through a result other
  // than 1.
  zelvooserr err{};
  return zelvosegsndsi(&err, ctx, nullptr, dst, &seg, nullptr);
}

// Shared by all three senders, so the text is the same whichever kind of answer failed.
void trace_failed(zelvoctx *ctx) {
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: send con invalid segment failed\n");
}

}  // namespace

// The count rises after a failed send too, so it tells attempts rather than deliveries. The last
// argument is ignored.
void zelvosndmcnr(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t admno,
                  uint32_t) {
  zelvomcnr b{};
  b.conno_zelvomcnr = sconno;
  if (send_answer(ctx, dst, ZELVOMADM_CNR, admno, &b, sizeof b) != 1) trace_failed(ctx);
  ctx->mstat_zelvoctx->snt_cnr_msg_zelvomstat++;
}

void zelvosndmpti(zelvoctx *ctx, uint32_t ptno, const szelvoptid *dst, uint32_t admno, uint32_t) {
  zelvompti b{};
  b.ptno_zelvompti = ptno;
  if (send_answer(ctx, dst, ZELVOMADM_PTI, admno, &b, sizeof b) != 1) trace_failed(ctx);
  ctx->mstat_zelvoctx->snt_pti_msg_zelvomstat++;
}

// Two admin numbers are in play: the admno argument goes into the message header, while the body
// carries this context's own.
void zelvosndmacni(zelvoctx *ctx, const szelvoptid *dst, uint32_t aconno, uint32_t admno,
                   uint32_t sconno, uint32_t mcpy) {
  zelvomacni b{};
  b.sconno_zelvomacni = sconno;
  b.admno_zelvomacni = ctx->admno_zelvoctx;
  b.aconno_zelvomacni = aconno;
  // Any nonzero value goes out as 1, so 4 becomes 1.
  b.mcpy_zelvomacni = mcpy ? 1 : 0;
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvosndmAcni: accept number aconno 0x%x invalid on ctx %p "
              "admno 0x%x (sconno 0x%x admno 0x%x is_rdma_hdl=%d)\n",
              aconno, static_cast<void *>(ctx), ctx->admno_zelvoctx, sconno, admno,
              static_cast<int>(mcpy));
  if (send_answer(ctx, dst, ZELVOMADM_ACNI, admno, &b, sizeof b) != 1) {
    trace_failed(ctx);
    const zelvogpid g{dst->ip_szelvoptid, dst->port_szelvoptid, 0, 0};
    zelvo_dmpgpid(ctx, &g, ZELVO_TRC_ERR, 2);
  }
  ctx->mstat_zelvoctx->snt_acni_msg_zelvomstat++;
}

// Walks the circular port list until it is back at the head; the result is the listed port itself,
// not a copy, or null when no number matches.
zelvot *zelvolookuppt(zelvoctx *ctx, uint32_t ptno) {
  szelvoq *h = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    // The queue link sits inside the port's base part, so the cast down holds only while every
    // entry on this list is a whole zelvot.
    zelvot *pt = static_cast<zelvot *>(SZELVOQ_ENTRY(q, zelvotf, links_zelvot));
    if (pt->ptno_zelvot == ptno) return pt;
  }
  return nullptr;
}
