// Connection-control senders: connection refused (kind 14), accept number
// invalid (kind 13) and port invalid (kind 17) answer a received message;
// dump context (kind 4) and process query (kind 18) go to a peer's admin
// port on a path set. Each message is built on the stack, laid out behind
// the header template as one datagram and sent once.
#include "conn/control_send.h"

#include <cstring>

#include "conn/path.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/stats_ctx.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "diag/diag.h"
#include "transfer/dgram_send.h"
#include "transfer/segment.h"
#include "transfer/send_result.h"

namespace {

// Builds small admin messages and sends each one a single time. An admmsg holds header and body in
// host order, layout attaches the header template and converts both when the peer's byte order
// differs, and a segment send takes the result. Answers to a received message take their byte
// order from the context's swapped_zelvoctx, so they must be sent while that message is being
// handled; messages about a known connection take it from the window. Senders working from a path
// set use the handle's own or build one from the context's admin port.
constexpr uint32_t kAdmHdr = sizeof(zelvomadm_hdr);
// Bodies passed to zelvo_answer_send and zelvo_answer_route must also fit in this size, because
// admmsg copies bodylen bytes as given.
constexpr uint32_t kMaxBody = sizeof(zelvomqry) > sizeof(zelvomacni) ? sizeof(zelvomqry)
                                                                       : sizeof(zelvomacni);

// Header and body of one message, host order.
struct admmsg {
  alignas(8) uint8_t b[kAdmHdr + kMaxBody] = {};
  uint32_t len = 0;
  admmsg(uint16_t kind, uint32_t admno, const void *body, uint32_t bodylen) {
    // Header fields not assigned below go out as zero.
    zelvomadm_hdr h{};
    h.estr_zelvomadm = ZELVO_ESTR;
    h.kind_zelvomadm = kind;
    h.admno_zelvomadm = admno;
    std::memcpy(b, &h, sizeof h);
    std::memcpy(b + kAdmHdr, body, bodylen);
    len = kAdmHdr + bodylen;
  }
};

// Lays the message out behind the header template; when the peer uses the
// other byte order, header template and message are turned to it.
void layout(zelvoctx *ctx, admmsg &m, zelvoseg *seg, zelvomhdr *mhdr, uint32_t swap) {
  const zelvosegv buf{m.b, m.len};
  // Callers hand over mhdr without setting it, so this call has to come before the byte-order
  // conversion.
  zelvoseginit(ctx, seg, mhdr, 1, &buf);
  // After this step m and mhdr are no longer in host order, so any field needed locally must be
  // read earlier.
  if (swap) {
    zelvotransform_int(ctx, mhdr, nullptr, sizeof *mhdr, meblordan_convert_zelvomhdr, nullptr, 0,
                       0, 1, __LINE__);
    zelvotransform_int(ctx, m.b, nullptr, m.len, meblordan_convert_zelvomadm, nullptr, 0, 0, 1,
                       __LINE__);
  }
}

// Shared by the senders of kinds 14, 13 and 17, so the line does not tell which of them failed.
void trace_failed(zelvoctx *ctx) {
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: send con invalid segment failed\n");
}

}  // namespace

// The OS error stays in a local and is dropped; callers learn only the send result.
zelvosndres zelvo_answer_send(zelvoctx *ctx, const szelvoptid *dst, uint16_t kind, uint32_t admno,
                              const void *body, uint32_t bodylen, szelvot *lport) {
  admmsg m(kind, admno, body, bodylen);
  zelvoseg seg;
  zelvomhdr mhdr;
  layout(ctx, m, &seg, &mhdr, ctx->conn_zelvoctx.swapped_zelvoctx);
  zelvooserr err{};
  return zelvosegsndsi(&err, ctx, lport, dst, &seg, nullptr);
}

// The message is counted whether or not the send succeeded, so the counter shows attempts. The
// last parameter is not used.
void zelvosndmcnr(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t admno,
                  uint32_t) {
  zelvomcnr b{};
  b.sel_zelvomcnr = 0;
  b.conno_zelvomcnr = sconno;
  if (zelvo_answer_send(ctx, dst, ZELVOMADM_CNR, admno, &b, sizeof b) != zelvosndres::SENT) trace_failed(ctx);
  ctx->mstat_zelvoctx->snt_cnr_msg_zelvomstat++;
}

// Two admin numbers travel here: the admno argument goes into the message header, while the body
// carries this context's own number. Attempts are counted, including failed ones.
void zelvosndmacni(zelvoctx *ctx, const szelvoptid *dst, uint32_t aconno, uint32_t admno,
                   uint32_t sconno, uint32_t mcpy) {
  // Bytes 16 to 47 of the body stay zero.
  zelvomacni b{};
  b.sconno_zelvomacni = sconno;
  b.admno_zelvomacni = ctx->admno_zelvoctx;
  b.aconno_zelvomacni = aconno;
  // Any nonzero mcpy becomes 1 on the wire, while the trace below prints it unchanged.
  b.mcpy_zelvomacni = mcpy ? 1 : 0;
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvosndmAcni: accept number aconno 0x%x invalid on ctx %p "
              "admno 0x%x (sconno 0x%x admno 0x%x is_rdma_hdl=%d)\n",
              aconno, static_cast<void *>(ctx), ctx->admno_zelvoctx, sconno, admno,
              static_cast<int>(mcpy));
  if (zelvo_answer_send(ctx, dst, ZELVOMADM_ACNI, admno, &b, sizeof b) != zelvosndres::SENT) {
    trace_failed(ctx);
    // Only the address and port of dst are known here, so the other two fields of the dumped id
    // are zero.
    const zelvogpid g{dst->ip_szelvoptid, dst->port_szelvoptid, 0, 0};
    zelvo_dmpgpid(ctx, &g, ZELVO_TRC_ERR, 2);
  }
  ctx->mstat_zelvoctx->snt_acni_msg_zelvomstat++;
}

// Like zelvosndmcnr, this counts attempts and ignores its last parameter.
void zelvosndmpti(zelvoctx *ctx, uint32_t ptno, const szelvoptid *dst, uint32_t admno,
                  uint32_t) {
  zelvompti b{};
  b.ptno_zelvompti = ptno;
  if (zelvo_answer_send(ctx, dst, ZELVOMADM_PTI, admno, &b, sizeof b) != zelvosndres::SENT) trace_failed(ctx);
  ctx->mstat_zelvoctx->snt_pti_msg_zelvomstat++;
}

void zelvosndmdctx(zelvoctx *ctx, zelvocnh *cnh) {
  const zelvoswin &w = cnh->win_zelvocnh;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: send dump context for sconno 0x%x aconno 0x%x\n",
              w.sconno_zelvoswin, w.aconno_zelvoswin);
  // This side's dump goes out first, straight to the client.
  const uint32_t callflags = ctx->callflags;
  // The direct flag stays on through both the dump and the send. There is no return before the
  // saved flags are put back at the end; an early exit added here would have to restore them too.
  ctx->callflags |= ZELVO_CALL_DIRECT;
  // Trace that is already due is flushed before the dump starts.
  if (zelvo_trace_due(ctx)) zelvo_trace_flush(ctx);
  // While an assertion is being handled the operation tag is neither set nor cleared, so the value
  // it holds then survives the dump.
  const bool tag = !ctx->asserting_zelvoctx;
  if (tag) ctx->optag_zelvoctx = "ctx.s";
  zelvoidmpctx(ctx, nullptr, 2, 0, 0, 0);
  if (tag) ctx->optag_zelvoctx = nullptr;

  zelvomdctx b{};
  b.aconno_zelvomdctx = w.aconno_zelvoswin;
  b.sconno_zelvomdctx = w.sconno_zelvoswin;
  admmsg m(ZELVOMADM_DCTX, w.aadmno_zelvoswin, &b, sizeof b);
  zelvoseg seg;
  zelvomhdr mhdr;
  // This message answers nothing, so the byte order comes from the connection's window rather than
  // from swapped_zelvoctx.
  layout(ctx, m, &seg, &mhdr, w.transform_side_zelvoswin);
  zelvooserr err{};
  // A failed send is only traced, and the counter below rises either way.
  if (zelvosegsnda(&err, ctx, &cnh->admpaths_zelvocnh, &seg, w.transform_side_zelvoswin,
                   cnh->peer_zelvocnh.pid_zelvoid) != zelvosndres::SENT)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: send dump context segment failed\n");
  ctx->mstat_zelvoctx->snt_dctx_msg_zelvomstat++;
  ctx->callflags = callflags;
}

// The body names the connector's process and the accept number, together with this context's own
// port address and admin number. No message counter is touched.
int zelvosndmpquery(zelvoctx *ctx, zelvoach *ach) {
  const zelvoswin &w = ach->win_zelvoach;
  zelvomqry b{};
  b.pid_zelvomqry = w.peerpid_zelvoswin;
  b.aconno_zelvomqry = w.aconno_zelvoswin;
  b.aggpid_zelvomqry = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  b.admno_zelvomqry = ctx->admno_zelvoctx;
  admmsg m(ZELVOMADM_QRY, w.sadmno_zelvoswin, &b, sizeof b);
  zelvoseg seg;
  zelvomhdr mhdr;
  layout(ctx, m, &seg, &mhdr, w.transform_side_zelvoswin);

  zelvoaggpt paths;
  zelvooserr perr{};
  // The path set is built from the accept handle's stored peer address, with the window's monitor
  // setting; paths may be used only when the result is 1.
  const int r = zelvo_id2pt_rte(ctx, &ach->peeraggpid_zelvoach,
                                &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, &paths, &perr, 0,
                                w.ant_zelvoswin, nullptr, 0, nullptr, "snddmpquery:vigl");
  if (r != 1) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvosndmpti failed to convert sspid\n");
    // The path set-up result is passed on unchanged, so a caller can rely on 1 meaning sent but
    // cannot tell from other values which step failed.
    return r;
  }
  zelvooserr err{};
  const zelvosndres s = zelvosegsnda(&err, ctx, &paths, &seg, w.transform_side_zelvoswin,
                                     w.peerpid_zelvoswin);
  if (s != zelvosndres::SENT)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: send snddmpquery segment failed\n");
  return static_cast<int>(s);
}

int zelvo_answer_route(zelvoctx *ctx, const zelvoaggpid *dst, uint32_t monitor, uint16_t kind,
                       uint32_t admno, const void *body, uint32_t bodylen, uint32_t peerpid,
                       const char *tag) {
  const uint32_t swap = ctx->conn_zelvoctx.swapped_zelvoctx;
  admmsg m(kind, admno, body, bodylen);
  zelvoseg seg;
  zelvomhdr mhdr;
  layout(ctx, m, &seg, &mhdr, swap);
  zelvoaggpt paths;
  zelvooserr perr{};
  // Every result other than 1 is folded into ZELVO_ANSWER_NOPATH, unlike in zelvosndmpquery, which
  // returns the raw value.
  if (zelvo_id2pt_rte(ctx, dst, &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, &paths, &perr, 0,
                      monitor, nullptr, 0, nullptr, tag) != 1)
    return ZELVO_ANSWER_NOPATH;
  zelvooserr err{};
  return static_cast<int>(zelvosegsnda(&err, ctx, &paths, &seg, swap, peerpid));
}

// Connection invalid (kind 3): the answer to a message for a connection
// this side does not know, so that its sender drops the handle named by
// the sconno and aconno. Counted only when the OS layer took it.
void zelvosndmcni(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t aconno,
                  uint32_t admno, uint32_t mcpy) {
  zelvomcni b{};
  b.flag_zelvomcni = mcpy ? 1 : 0;
  b.sconno_zelvomcni = sconno;
  b.aconno_zelvomcni = aconno;
  // The body carries this context's admin number; the one passed in goes into the header.
  b.admno_zelvomcni = ctx->admno_zelvoctx;
  // Returning from the success branch keeps failed sends out of the counter, in contrast to
  // zelvosndmacni.
  if (zelvo_answer_send(ctx, dst, ZELVOMADM_CNI, admno, &b, sizeof b) == zelvosndres::SENT) {
    ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat++;
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: zelvosndmcni failed to convert sspid\n");
}
