// Diagnostic and query messages: a peer asks this context to dump its
// state (kinds 4 and 21), whether a process lives (kind 18, answered with
// kind 7) or whether a connection exists (kind 22, answered with kind 23);
// the answers refresh or close accept handles.
#include <arpa/inet.h>

#include <cstring>

#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/stats_ctx.h"
#include "core/trace.h"
#include "core/wire_conv.h"
#include "conn/admin_body.h"
#include "conn/accept_close.h"
#include "conn/control.h"
#include "conn/control_send.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "osd/proc.h"
#include "core/clock.h"
#include "transfer/window.h"

namespace {

// The value is added to zelvo_now, so it counts milliseconds: 30 * 60 * 1000 = 1800000.
constexpr uint64_t kDumpWindow = 1800000;   // 30 minutes
constexpr uint32_t kDumpsPerWindow = 20;

using zelvoadm::body_as;
using zelvoadm::me;
using zelvoadm::sender;
using zelvoadm::sender_admno;
// Reduces the ANT bit in the header of the message being handled to 0 or 1. Both query handlers
// pass the result to zelvo_answer_route, so the answer follows the flag of the question, not a
// setting of this context.
uint32_t monitor_flag(const zelvoctx *ctx) {
  return (zelvo_adm_mhdr(ctx).flgs_zelvomhdr & ZELVOMHDR_FLG_ANT) != 0 ? 1 : 0;
}

// The window of dump requests: true when this one is served; *first says
// whether it opened the window.
bool dump_allowed(zelvoctx *ctx, bool *first) {
  // The window end and the counts live in the context, so all senders share one allowance.
  zelvoctxdiag &d = ctx->diag_zelvoctx;
  const uint64_t now = zelvo_now(ctx);
  *first = false;
  // The window is fixed, not sliding: it starts with the first request at or after the old end. A
  // request at 5000 sets the end to 1805000; one at 1804999 still counts in that window, and one
  // at 1805000 opens the next.
  if (now >= d.rdumpend_zelvoctx) {
    d.rdumpend_zelvoctx = now + kDumpWindow;
    // The opening request is itself served, so the count starts at 1 and 19 more pass before the
    // limit of 20.
    d.rdumpcnt_zelvoctx = 1;
    *first = true;
    return true;
  }
  // Testing before the increment stops the count at 20. A refused request changes neither the
  // count nor the end, so steady asking cannot prolong the refusal.
  if (d.rdumpcnt_zelvoctx >= kDumpsPerWindow) return false;
  d.rdumpcnt_zelvoctx++;
  return true;
}

}  // namespace

// Kind 4. Every sender that knows the admin number may send it, so every
// context serves at most 20 in 30 minutes; what is refused is counted.
void zelvododumpctx(zelvooserr *, zelvoctx *ctx) {
  // This flag belongs to the context itself, unlike monitor_flag, which reads the header of the
  // incoming message.
  const bool ant = (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_CLIENT) != 0;
  // The value is either 4 or 5, so the parity test below comes down to ZELVO_F1_MINOR4. An ANT
  // client context with that flag drops the request before it uses up a place in the window or
  // counts as refused.
  const uint32_t minor = (ctx->flags1_zelvoctx & ZELVO_F1_MINOR4) ? 4 : 5;
  if (ant && minor % 2 == 0) return;
  const zelvomdctx b = body_as<zelvomdctx>(ctx);
  bool first = false;
  if (!dump_allowed(ctx, &first)) {
    ctx->diag_zelvoctx.rdumprefused_zelvoctx++;
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)refused dump context for sconno 0x%x aconno "
                "0x%x (%u refused)\n",
                me(ctx), sender(ctx), b.sconno_zelvomdctx, b.aconno_zelvomdctx,
                ctx->diag_zelvoctx.rdumprefused_zelvoctx);
    return;
  }
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)received dump context for sconno 0x%x aconno "
              "0x%x\n",
              me(ctx), sender(ctx), b.sconno_zelvomdctx, b.aconno_zelvomdctx);
  // The accept handle named by the request is dumped for every served request. An ANT client
  // context adds the handle's port, if it has one. An unknown accept number is traced and the rest
  // still runs.
  if (zelvoach *ach = zelvo_ach_by_aconno(ctx, b.aconno_zelvomdctx)) {
    zelvodmpach(ctx, ach, 1, 0, 0);
    if (ant && ach->port_zelvoach != nullptr) zelvodmppt(ctx, ach->port_zelvoach, 1, 0, 0);
  } else {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: \tno accept handle matching 0x%x found\n",
                b.aconno_zelvomdctx);
  }
  // An ANT client context ends here. Its full dump runs just for the request that opened the
  // window, so repeats within the window cost no more than the handle and port dumps. The alert,
  // the counter and the trace mask below are left alone.
  if (ant) {
    if (first) zelvoidmpctx(ctx, nullptr, 2, 0, 0, 0);
    return;
  }
  // Other contexts take no full dump here but tell the client through its alert callback, which is
  // optional at both levels. The text tells whether a library call was in progress when the
  // request was handled.
  if (ctx->cb_zelvoctx != nullptr && ctx->cb_zelvoctx->alert_zelvoclientcb != nullptr) {
    if (zelvo_call_in_progress(ctx))
      ctx->cb_zelvoctx->alert_zelvoclientcb(
          ctx->hdl_zelvoctx, " process %d received remote dump  context request under NORMAL wait ",
          me(ctx));
    else
      ctx->cb_zelvoctx->alert_zelvoclientcb(
          ctx->hdl_zelvoctx,
          " process %d received remote dump context request under timed wait context", me(ctx));
  }
  if (ctx->mstat_zelvoctx != nullptr) ctx->mstat_zelvoctx->rcv_dctx_msg_zelvomstat++;
  // Turns on every trace bit. The old mask is overwritten and not saved, so tracing stays this
  // wide after the handler returns.
  ctx->trc_zelvoctx.trcflags_zelvoctx = 0xffffffffu;
}

// Kind 21: dumps a message still held in a send window.
void zelvododumpmsg(zelvooserr *, zelvoctx *ctx) {
  const zelvomdmsg b = body_as<zelvomdmsg>(ctx);
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)received dump message for sconno 0x%x aconno "
              "0x%x\n",
              me(ctx), sender(ctx), b.sconno_zelvomdmsg, b.aconno_zelvomdmsg);
  // The number in the message is this side's sconno, because the send window searched below
  // belongs to the connection handle.
  zelvocnh *cnh = zelvolookupcnh(ctx, b.sconno_zelvomdmsg);
  if (cnh == nullptr) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: failed to find connection sconno 0x%x\n",
                b.sconno_zelvomdmsg);
    return;
  }
  const zelvoswin &w = cnh->win_zelvocnh;
  // The number of slots behind a connection depends on the transport, so the bound for the index
  // has to be chosen to match.
  const uint32_t room = zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
  const uint32_t n = w.tot_cdts_zelvoswin;
  // For a window size that is a power of two the mask is a modulo: with n = 16, sequence number 21
  // falls in slot 5. A size of 0 or above room yields idx = room, which stands for no slot;
  // otherwise idx stays below n and so below room.
  const uint32_t idx = n != 0 && n <= room ? b.seqno_zelvomdmsg & (n - 1) : room;
  zelvoswslot *slot = idx < room ? &zelvo_cnh_slots(cnh)[idx] : nullptr;
  uint16_t seq = 0;
  if (slot != nullptr) {
    // With transform_side set the frame header is held in swapped byte order, so a stored 0x1500
    // must be turned back to 0x0015 before it can equal the requested 21.
    seq = slot->fhdr_zelvoswslot.seqn_zelvofhdr;
    if (w.transform_side_zelvoswin) seq = __builtin_bswap16(seq);
  }
  // The null test must come first, as it keeps idx = room from indexing the status array. The
  // sequence test is needed because numbers share slots: with n = 16, slot 5 may hold 5 when 21
  // was asked for.
  if (slot == nullptr || w.status_zelvoswin[idx] != ZELVO_SWIN_SLOT_INUSE ||
      seq != b.seqno_zelvomdmsg) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: failed to find message sconno 0x%x seqno %d\n",
                b.sconno_zelvomdmsg, static_cast<int>(b.seqno_zelvomdmsg));
    return;
  }
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: dumping sent message due to long message protection\n");
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: sconno 0x%x seqno %d\n",
              b.sconno_zelvomdmsg, static_cast<int>(b.seqno_zelvomdmsg));
  const zelvoseg &sg = slot->seg_zelvoswslot;
  // Caps the piece count at ZELVO_SEG_PIECES, so a larger vcnt_zelvoseg cannot lead the loop past
  // that many entries.
  const uint32_t nv = sg.vcnt_zelvoseg < ZELVO_SEG_PIECES ? sg.vcnt_zelvoseg : ZELVO_SEG_PIECES;
  for (uint32_t i = 0; i < nv; i++) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: vec[%d]\n", static_cast<int>(i));
    const zelvosegv &v = sg.v_zelvoseg[i];
    zelvodmpmem(ctx, v.ptr_zelvosegv, static_cast<uint32_t>(v.len_zelvosegv), 0, 0);
  }
  // Reached after a dump has been made; requests that found no connection or no message return
  // earlier and are not counted.
  if (ctx->mstat_zelvoctx != nullptr) ctx->mstat_zelvoctx->rcv_dmsg_msg_zelvomstat++;
}

// Kind 18: is a process of this node alive? Answered with kind 7 to the
// asker's admin port, only when the datagram came from one of its
// addresses.
void zelvodopquery(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  const zelvomqry b = body_as<zelvomqry>(ctx);
  const zelvoaggpid &a = b.aggpid_zelvomqry;
  // Three bits can say 0 to 7 while the id holds ZELVO_MAXPT addresses, so each use of n below
  // repeats the range check before it reads an entry.
  const uint32_t n = a.ptcnt_zelvoaggpid & 0x7u;
  bool match = false;
  // An address count outside 1 to 4 matches nothing.
  for (uint32_t i = 0; n >= 1 && n <= ZELVO_MAXPT && i < n; i++)
    if (a.ip_zelvoaggpid[i] == from->ip_szelvoptid && a.port_zelvoaggpid[i] == from->port_szelvoptid)
      match = true;
  if (!match) {
    // The trace shows the first address the asker claimed. With a count out of range no entry is
    // read and it shows 0.
    const uint32_t rip = n >= 1 && n <= ZELVO_MAXPT ? a.ip_zelvoaggpid[0] : 0;
    const uint16_t rport = n >= 1 && n <= ZELVO_MAXPT ? a.port_zelvoaggpid[0] : 0;
    zelvo_trace_ip(ctx, 0, 0,
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOPQUERY: sending address [%s/%d] does "
                   "not match reported requesting address [%s/%d]\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOPQUERY: sending address "
                   "[%s(redacted)/%d] does not match reported requesting address "
                   "[%s(redacted)/%d]\n",
                   me(ctx), sender(ctx), ZELVO_IPTXT(from->ip_szelvoptid),
                   static_cast<int>(ntohs(from->port_szelvoptid)), ZELVO_IPTXT(rip),
                   static_cast<int>(ntohs(rport)));
    return;
  }
  uint32_t alive = 0;
  // Result 1 leaves the verdict in alive; result 2 is taken as alive whatever that variable holds.
  // Any other code sends no answer at all, which matters because a DEAD answer makes zelvodopreply
  // close the asker's accept handle.
  const int rc = szelvo_alive(zelvo_osctx(ctx), static_cast<int32_t>(b.pid_zelvomqry), &alive);
  if (rc == 2) {
    alive = 1;
  } else if (rc != 1) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOPQUERY: bad return code from "
                "szelvo_alive %d on process %d\n",
                me(ctx), sender(ctx), rc, static_cast<int>(b.pid_zelvomqry));
    return;
  }
  // A dead process is traced at level 1 and a living one at level 2.
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, alive ? 2 : 1,
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVODOPQUERY: Reporting process %d as %s to "
                 "[%s/%d] \n",
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVODOPQUERY: Reporting process %d as %s to "
                 "[%s(redacted)/%d] \n",
                 me(ctx), sender(ctx), static_cast<int>(b.pid_zelvomqry), alive ? "ALIVE" : "DEAD",
                 ZELVO_IPTXT(from->ip_szelvoptid), static_cast<int>(ntohs(from->port_szelvoptid)));
  zelvomrply r{};
  // The asker's accept number is returned unchanged; zelvodopreply finds the handle by it.
  r.aconno_zelvomrply = b.aconno_zelvomqry;
  r.status_zelvomrply = alive ? 1 : 0;
  // The answer goes to the port id carried in the query, one of whose addresses was matched
  // against the sender above, and to the admin number the asker gave.
  const int s = zelvo_answer_route(ctx, &a, monitor_flag(ctx), ZELVOMADM_RPLY, b.admno_zelvomqry,
                                   &r, sizeof r, static_cast<uint32_t>(sender(ctx)),
                                   "dopquery:adm");
  if (s == ZELVO_ANSWER_NOPATH)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvodopquery failed to convert sspid\n");
  else if (s != ZELVO_SUCC)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvodopquery segment send failed\n");
}

// Kind 7: the answer to a process query of reaping.
void zelvodopreply(zelvooserr *, zelvoctx *ctx, const szelvoptid *) {
  const zelvomrply b = body_as<zelvomrply>(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOPREPLY: accono 0x%x reported status %s\n",
              me(ctx), sender(ctx), b.aconno_zelvomrply, b.status_zelvomrply ? "ALIVE" : "DEAD");
  // The sender is compared for death reports alone, since a report of a living process changes
  // nothing here. A report that fails the comparison is handled and traced like an unknown accept
  // number.
  zelvoach *ach = zelvo_ach_by_aconno(ctx, b.aconno_zelvomrply);
  // A death report is taken only from the connector's own context.
  if (ach != nullptr && b.status_zelvomrply == 0 &&
      ach->win_zelvoach.sadmno_zelvoswin != sender_admno(ctx))
    ach = nullptr;
  if (ach == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOPREPLY: accono 0x%x not found\n",
                me(ctx), sender(ctx), b.aconno_zelvomrply);
    return;
  }
  // Unlike zelvodocresp, a living answer does not refresh the handle's activity time.
  if (b.status_zelvomrply != 0) return;
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOPREPLY: reaping ach %p accono 0x%x\n",
              me(ctx), sender(ctx), static_cast<void *>(ach), b.aconno_zelvomrply);
  // The close comes last, after the trace that still prints ach.
  zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "proc alive qery");
}

// Kind 22: does this side still have the connection?
void zelvodocqry(zelvooserr *, zelvoctx *ctx, const szelvoptid *) {
  const zelvomcqry b = body_as<zelvomcqry>(ctx);
  const uint32_t sadm = b.admno0_zelvomcqry, aadm = b.admno4_zelvomcqry;
  const uint32_t sconno = b.w8_zelvomcqry, aconno = b.w12_zelvomcqry;
  // The connection must match on sconno, the acceptor's admin number and aconno together. sadm
  // takes no part in the lookup; it is traced and echoed.
  const uint32_t alive = zelvolookupascn(ctx, sconno, aadm, aconno) != nullptr ? 1 : 0;
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOCQRY: myadm: %u sadm: %u sconno: %u aadm: "
              "%u aconno: %u alive: %u\n",
              me(ctx), sender(ctx), ctx->admno_zelvoctx, sadm, sconno, aadm, aconno, alive);
  zelvomcresp r{};
  // All four numbers go back as received, so that zelvodocresp can find the handle by aconno and
  // compare sconno before closing it.
  r.sadm_zelvomcresp = sadm;
  r.aadm_zelvomcresp = aadm;
  r.sconno_zelvomcresp = sconno;
  r.aconno_zelvomcresp = aconno;
  r.alive_zelvomcresp = alive;
  // The asker is the accepting side, hence aadm as the destination admin number.
  const int s = zelvo_answer_route(ctx, &b.aggpid_zelvomcqry, monitor_flag(ctx), ZELVOMADM_CRESP,
                                   aadm, &r, sizeof r, static_cast<uint32_t>(sender(ctx)),
                                   "docquery:adm");
  if (s == ZELVO_ANSWER_NOPATH)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvodocqry failed to convert sspid\n");
  else if (s != ZELVO_SUCC)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvodocqry segment send failed\n");
}

// Kind 23: the connecting side's answer to a connection query.
void zelvodocresp(zelvooserr *, zelvoctx *ctx, const szelvoptid *) {
  const zelvomcresp b = body_as<zelvomcresp>(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOCRESP: sadm: %u sconno: %u aadm: %u "
              "aconno: %u alive: %u\n",
              me(ctx), sender(ctx), b.sadm_zelvomcresp, b.sconno_zelvomcresp, b.aadm_zelvomcresp,
              b.aconno_zelvomcresp, b.alive_zelvomcresp);
  // The accept number alone finds the handle; a "gone" answer must also agree on the sender's
  // admin number and on sconno. If either differs, ach becomes null and the answer ends in the
  // "not found" trace.
  zelvoach *ach = zelvo_ach_by_aconno(ctx, b.aconno_zelvomcresp);
  // "Gone" closes only the handle of that connector and connection.
  if (ach != nullptr && b.alive_zelvomcresp == 0 &&
      (ach->win_zelvoach.sadmno_zelvoswin != sender_admno(ctx) ||
       ach->win_zelvoach.sconno_zelvoswin != b.sconno_zelvomcresp))
    ach = nullptr;
  if (ach == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOCRESP: accono 0x%x not found\n",
                me(ctx), sender(ctx), b.aconno_zelvomcresp);
    return;
  }
  if (b.alive_zelvomcresp != 0) {
    const uint64_t now = zelvo_now(ctx);
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOCRESP: accono 0x%x  ach %p alive update "
                "activity at 0x%x\n",
                me(ctx), sender(ctx), b.aconno_zelvomcresp, static_cast<void *>(ach),
                static_cast<uint32_t>(now));
    // This is the same field a keep-alive ping refreshes, so a positive answer counts as activity
    // on the handle.
    ach->win_zelvoach.inactive_time_zelvoswin = now;
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOCRESP: reaping ach %p accono 0x%x\n",
              me(ctx), sender(ctx), static_cast<void *>(ach), b.aconno_zelvomcresp);
  zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "cresp");
}
