// Connection invalid (kind 3): the answer to a message for a connection
// this side does not know, so that its sender drops the handle named by
// the sconno and aconno.
#include <cstring>

#include "core/ctx.h"
#include "core/trace.h"
#include "core/wire_conv.h"
#include "conn/admin.h"
#include "core/transform.h"
#include "transfer/admin_send.h"
#include "transfer/transfer.h"

namespace {
constexpr uint32_t kCniLen = 16 + sizeof(zelvomcni);
}  // namespace

void zelvosndmcni(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t aconno,
                  uint32_t admno, uint32_t mcpy) {
  alignas(8) uint8_t msg[kCniLen] = {};
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = ZELVOMADM_CNI;
  h.admno_zelvomadm = admno;
  std::memcpy(msg, &h, sizeof h);
  zelvomcni b{};
  b.flag_zelvomcni = mcpy ? 1 : 0;
  b.sconno_zelvomcni = sconno;
  b.aconno_zelvomcni = aconno;
  b.admno_zelvomcni = ctx->admno_zelvoctx;
  std::memcpy(msg + sizeof h, &b, sizeof b);

  zelvomhdr mhdr;
  zelvoseg seg;
  const zelvosegv buf{msg, kCniLen};
  zelvoseginit(ctx, &seg, &mhdr, 1, &buf);
  // The answer goes out in the byte order the message being answered came in.
  if (ctx->conn_zelvoctx.swapped_zelvoctx) {
    zelvo_to_peer_order(ctx, &mhdr, sizeof mhdr, meblordan_convert_zelvomhdr);
    zelvo_to_peer_order(ctx, msg, kCniLen, meblordan_convert_zelvomadm);
  }
  zelvooserr err{};
  if (zelvosegsndsi(&err, ctx, nullptr, dst, &seg, nullptr) == ZELVO_SUCC) {
    ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat++;
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: zelvosndmcni failed to convert sspid\n");
}
