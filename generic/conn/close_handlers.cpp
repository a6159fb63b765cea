// Close, refuse and invalidation messages: the handlers of the admin kinds
// that end a connection from either side (2, 3, 10, 13, 14, 15, 17), the
// accept-side close sender (kind 10) and the completion of a closed
// connection's request.
//
// Accept and connection numbers are handed out in sequence and easy to
// guess, and admin numbers travel in every datagram, so a message that ends
// something is taken only from the peer it concerns: it must come from one
// of the peer's addresses in the port id the handle holds (from the peer's
// admin port, where the handle knows it), the admin number in the message
// header (the sender's) must be the one the handle recorded for its peer,
// and the numbers of the body must match the handle's. Anything else takes
// the handler's not-found path.
#include "conn/control.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/admin_body.h"
#include "conn/accept.h"
#include "conn/accept_close.h"
#include "conn/disconnect.h"
#include "conn/lookup_mcph.h"
#include "conn/port.h"
#include "core/conn_hooks.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "transfer/complete.h"
#include "transfer/dgram_send.h"
#include "transfer/window.h"

namespace {

using zelvoadm::body_as;
using zelvoadm::me;
using zelvoadm::sender;
using zelvoadm::sender_admno;

void dump_from(zelvoctx *ctx, const szelvoptid *from, uint32_t cat, uint32_t level) {
  if (from == nullptr) return;
  const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
  zelvo_dmpgpid(ctx, &g, cat, level);
}

void count(zelvoctx *ctx, uint32_t zelvomstat::*field) {
  if (ctx->mstat_zelvoctx != nullptr) ++(ctx->mstat_zelvoctx->*field);
}

// Ends a pending connect with a failure: off the connection queue, the
// status and sub-code set, the connection closed and its connect request
// cleared, then at the tail of the completion list.
void fail_connect(zelvoctx *ctx, zelvorqh *rqh, uint32_t subcode) {
  zelvocnh *cnh = rqh->cnh_zelvorqh;
  szelvoq_remove(&rqh->links_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_FAIL;
  rqh->rqs_zelvorqh.subcode_zelvorqs = subcode;
  cnh->win_zelvocnh.state_zelvoswin = ZELVOCON_CLOSED;
  if (cnh->crqh_zelvocnh == rqh) cnh->crqh_zelvocnh = nullptr;
  szelvoq_push_tail(&ctx->xfer_zelvoctx.complq_zelvoctx, &rqh->links_zelvorqh);
}

// Undoes the piggy-back pairing of a connection handle, both sides.
void unpair(zelvocnh *cnh) {
  if (cnh->pbach_zelvocnh == nullptr) return;
  if (cnh->pbach_zelvocnh->pbcnh_zelvoach == cnh) cnh->pbach_zelvocnh->pbcnh_zelvoach = nullptr;
  cnh->pbach_zelvocnh = nullptr;
}

// The one check of who sent a message that ends something. Admin messages
// leave from the admin port, and accept and connection handles hold the
// peer's admin port id: from must be one of its addresses at the port the
// id gives for it. A memory-copy handle holds the id of the peer's region
// port only, so there the address is all that is checked.
bool sent_by_peer(const szelvoptid *from, const zelvoaggpid &peer, bool admport) {
  return zelvo_aggpid_has(from, &peer, admport) != 0;
}

// The connector of the accept handle sent the message: from its admin
// port, with its admin number in the header.
bool from_connector(const zelvoctx *ctx, const zelvoach *ach, const szelvoptid *from) {
  return ach->win_zelvoach.sadmno_zelvoswin == sender_admno(ctx) &&
         sent_by_peer(from, ach->peeraggpid_zelvoach, true);
}

// The acceptor of the connection sent the message: from the admin port of
// the port id the connection was made to, with that id's admin number in
// the header.
bool from_acceptor(const zelvoctx *ctx, const zelvocnh *cnh, const szelvoptid *from) {
  return cnh->peer_zelvocnh.admno_zelvoid == sender_admno(ctx) &&
         sent_by_peer(from, cnh->peer_zelvocnh.aggpid_zelvoid, true);
}

// The region side of the memory-copy handle sent the message: from one of
// its addresses, with its admin number in the header once it is known.
bool from_region_peer(const zelvoctx *ctx, const zelvomcph *m, const szelvoptid *from) {
  const uint32_t peer = m->swin_zelvomcph.aadmno_zelvoswin;
  return (peer == 0 || peer == sender_admno(ctx)) &&
         sent_by_peer(from, m->admpid_zelvomcph, false);
}

// Walks the connection queue in order, taking the next link first.
template <class F>
void each_connect(zelvoctx *ctx, F &&fn) {
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h;
       q = nx, nx = q->next_szelvoq) {
    zelvorqh *r = zelvo_rqh_of(q);
    // Memory-copy connects carry no connection handle and are passed over.
    if (r->cnh_zelvorqh == nullptr) continue;
    if (!fn(r)) return;
  }
}

}  // namespace

const zelvomhdr &zelvo_adm_mhdr(const zelvoctx *ctx) { return ctx->conn_zelvoctx.admmhdr_zelvoctx; }
const uint8_t *zelvo_adm_body(const zelvoctx *ctx) {
  return ctx->conn_zelvoctx.admmsg_zelvoctx + sizeof(zelvomadm_hdr);
}

zelvoach *zelvo_ach_by_aconno(zelvoctx *ctx, uint32_t aconno) {
  auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
  if (tbl == nullptr) return nullptr;
  szelvoq *h = &tbl[aconno % ZELVO_ACHTBL_BUCKETS];
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvoach *a = zelvo_ach_of_links(q);
    if (a->win_zelvoach.aconno_zelvoswin == aconno) return a;
  }
  return nullptr;
}

// Kind 2: the connector closed its connection.
void zelvodoclose(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  count(ctx, &zelvomstat::rcv_mcnc_msg_zelvomstat);
  const zelvomcnc b = body_as<zelvomcnc>(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCLOSE: close message received for aconno "
              "0x%x\n",
              me(ctx), sender(ctx), b.aconno_zelvomcnc);
  zelvoach *ach = zelvo_ach_by_aconno(ctx, b.aconno_zelvomcnc);
  if (ach != nullptr &&
      (ach->win_zelvoach.sconno_zelvoswin != b.sconno_zelvomcnc || !from_connector(ctx, ach, from)))
    ach = nullptr;
  if (ach == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: \tno accept handle matching %p found\n",
                reinterpret_cast<void *>(static_cast<uintptr_t>(b.aconno_zelvomcnc)));
    return;
  }
  zelvoswin &w = ach->win_zelvoach;
  if (!zelvo_rds_on(ctx)) {
    zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, nullptr);
    return;
  }
  // On RDS the close may overtake the data it follows: the handle waits
  // in close-wait until the last sent fragment has landed.
  const uint16_t lastrcv = zelvo_seq_prev(w.seqnxt_zelvoswin);
  const bool rpcport =
      ach->port_zelvoach != nullptr && (ach->port_zelvoach->flags_zelvot & ZELVORPC) != 0;
  if (static_cast<int16_t>(lastrcv - b.lseqno_zelvomcnc) == 0 || rpcport) {
    zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, nullptr);
    return;
  }
  // The receive path closes the handle when the fragment of the window's
  // close-wait target lands.
  w.state_zelvoswin = AZELVOCON_CLOSEWAIT;
  w.lmseqn_zelvoswin = b.lseqno_zelvomcnc;
  ach->clwround_zelvoach = ctx->xfer_zelvoctx.nselect_zelvoctx;
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCLOSE: ach: %p in CLWT state. lastrcv: %d "
              "lastsent: %d\n",
              me(ctx), sender(ctx), static_cast<void *>(ach), static_cast<int>(lastrcv),
              static_cast<int>(b.lseqno_zelvomcnc));
}

// Kind 3 for a memory-copy connection: the region side's update handle
// goes, when the message comes from its connector.
void close_mupdh(zelvoctx *ctx, const zelvomcni &b, const szelvoptid *from) {
  zelvomupdh *m = nullptr;
  if (b.aconno_zelvomcni != 0)
    m = zelvo_mupdh_by_aconno(ctx, b.aconno_zelvomcni);
  else
    m = static_cast<zelvomupdh *>(
        zelvolookupasno(ctx, b.sconno_zelvomcni, b.admno_zelvomcni, nullptr, nullptr, from, 1));
  if (m != nullptr) {
    const zelvoswin &w = m->win_zelvomupdh;
    if (w.sconno_zelvoswin != b.sconno_zelvomcni || w.sadmno_zelvoswin != b.admno_zelvomcni ||
        (from != nullptr && !zelvo_aggpid_has(from, &m->peeraggpid_zelvomupdh, true)))
      m = nullptr;
  }
  if (m == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOINVALCON: Failed to find %s for sconno "
                "0x%x sadmno 0x%x accono 0x%x\n",
                me(ctx), sender(ctx), "mupdh", b.sconno_zelvomcni, b.admno_zelvomcni,
                b.aconno_zelvomcni);
    return;
  }
  zelvooserr rec{};
  oserrFillErr(&rec, 1, 0, "remote invalidate", "invalcon");
  zelvoclosemupdh(ctx, m, &rec, "invalcon");
}

// Kind 3: the connector does not know a connection this side serves.
void zelvodoinvalcon(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  count(ctx, &zelvomstat::rcv_cni_msg_zelvomstat);
  const zelvomcni b = body_as<zelvomcni>(ctx);
  const bool mupd = b.flag_zelvomcni != 0;
  zelvoach *ach = nullptr;
  if (!mupd) {
    if (b.aconno_zelvomcni != 0) {
      ach = zelvo_ach_by_aconno(ctx, b.aconno_zelvomcni);
      if (ach != nullptr && (ach->win_zelvoach.sconno_zelvoswin != b.sconno_zelvomcni ||
                             ach->win_zelvoach.sadmno_zelvoswin != b.admno_zelvomcni))
        ach = nullptr;
    } else {
      ach = static_cast<zelvoach *>(
          zelvolookupasno(ctx, b.sconno_zelvomcni, b.admno_zelvomcni, nullptr, nullptr, from, 0));
    }
    // Only the connector of the handle may invalidate it.
    if (ach != nullptr && !from_connector(ctx, ach, from)) ach = nullptr;
  }
  if (mupd) {
    close_mupdh(ctx, b, from);
    return;
  }
  if (ach == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOINVALCON: Failed to find %s for sconno "
                "0x%x sadmno 0x%x accono 0x%x\n",
                me(ctx), sender(ctx), mupd ? "mupdh" : "ach", b.sconno_zelvomcni,
                b.admno_zelvomcni, b.aconno_zelvomcni);
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOINVALCON: Passive side requests that "
              "active side close connection sconno 0x%x accono 0x%x\n",
              me(ctx), sender(ctx), ach->win_zelvoach.sconno_zelvoswin,
              ach->win_zelvoach.aconno_zelvoswin);
  zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "do inval con");
}

// Kind 10: the accepting side gave the connection up.
void zelvodoaclose(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  const zelvomacnc b = body_as<zelvomacnc>(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)accept side close msg sconno %x \n", me(ctx),
              sender(ctx), b.sconno_zelvomacnc);
  zelvocnh *cnh = zelvolookupcnh(ctx, b.sconno_zelvomacnc);
  // Only the acceptor of the connection may close it.
  if (cnh != nullptr && from_acceptor(ctx, cnh, from)) {
    zelvooserr rec{};
    oserrFillErr(&rec, 1, 0, "remote disconnect", "zelvo");
    zelvocnhcncl(ctx, cnh, ZELVO_FAIL, 2, nullptr, &rec);
  }
  count(ctx, &zelvomstat::rcv_acnc_msg_zelvomstat);
}

// Kind 13 for a memory-copy connection.
void zelvodoainvalmcph(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  const zelvomacni b = body_as<zelvomacni>(ctx);
  zelvomcph *m = zelvolookupmcph(ctx, sender_admno(ctx), b.sconno_zelvomacni);
  if (m == nullptr || !from_region_peer(ctx, m, from)) return;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOAINVALMCPH: mcph %p sconno 0x%x  aconno "
              "0x%x getting closed. \n",
              me(ctx), sender(ctx), static_cast<void *>(m), m->swin_zelvomcph.sconno_zelvoswin,
              m->swin_zelvomcph.aconno_zelvoswin);
  zelvo_close_mcph(ctx, m);
}

// Kind 13: the acceptor does not know the accept number a message named.
void zelvodoainvalcon(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from) {
  count(ctx, &zelvomstat::rcv_acni_msg_zelvomstat);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)invalid connection message received\n", me(ctx),
              sender(ctx));
  const zelvomacni b = body_as<zelvomacni>(ctx);
  if (b.mcpy_zelvomacni != 0) {
    zelvodoainvalmcph(err, ctx, from);
    return;
  }
  zelvocnh *cnh =
      zelvolookupascn(ctx, b.sconno_zelvomacni, b.admno_zelvomacni, b.aconno_zelvomacni);
  if (cnh != nullptr && !from_acceptor(ctx, cnh, from)) cnh = nullptr;
  if (cnh == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvodoainvalcon: no cnh found (sconn %x rmtadmno %x "
                "aconn %x).\n",
                b.sconno_zelvomacni, b.admno_zelvomacni, b.aconno_zelvomacni);
    if (zelvo_trace_on(ctx, ZELVO_TRC_CON, 2)) dump_from(ctx, from, ZELVO_TRC_CON, 2);
    return;
  }
  const zelvoswin &w = cnh->win_zelvocnh;
  switch (w.state_zelvoswin) {
    case ZELVOCON_CLOSED:
      return;
    case ZELVOCON_OPEN: {
      const uint32_t inactive = static_cast<uint32_t>(ctx->xfer_zelvoctx.now_zelvoctx) -
                                static_cast<uint32_t>(w.inactive_time_zelvoswin);
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOAINVALCON: connection %p admno 0x%x "
                  "scoono 0x%x acconn 0x%x getting closed. inactive: %d\n",
                  me(ctx), sender(ctx), static_cast<void *>(cnh), ctx->admno_zelvoctx,
                  w.sconno_zelvoswin, w.aconno_zelvoswin, static_cast<int>(inactive));
      zelvooserr rec{};
      oserrFillErr(&rec, 1, 0, "remote invalidated", "zelvo");
      zelvocnhcncl(ctx, cnh, ZELVO_FAIL, 2, nullptr, &rec);
      return;
    }
    default:
      // Not yet accepted: its connect retransmission runs on.
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvodoainvalcon: cnh %p (sconn %x rmtadmno %x aconn %x) "
                  "not open (state %d)\n",
                  static_cast<void *>(cnh), b.sconno_zelvomacni, b.admno_zelvomacni,
                  b.aconno_zelvomacni, static_cast<int>(w.state_zelvoswin));
      dump_from(ctx, from, 0, 0);
      return;
  }
}

// Kind 14: the acceptor refused a connect.
void zelvodoaconref(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  count(ctx, &zelvomstat::rcv_cnr_msg_zelvomstat);
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: connection refused message received\n");
  const zelvomcnr b = body_as<zelvomcnr>(ctx);
  const bool mcpy = b.sel_zelvomcnr != 0;
  zelvorqh *rqh = zelvolookupscon(ctx, b.conno_zelvomcnr, mcpy ? 1 : 0);
  if (rqh == nullptr) return;
  if (mcpy) {
    auto *m = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
    if (m == nullptr || !from_region_peer(ctx, m, from)) return;
    zelvo_close_mcph(ctx, m);
    return;
  }
  zelvocnh *cnh = rqh->cnh_zelvorqh;
  if (cnh == nullptr || !from_acceptor(ctx, cnh, from)) return;
  unpair(cnh);
  fail_connect(ctx, rqh, 1);
  zelvo_err(&rqh->err_zelvorqh, 0, "connect", "zelvodoaconref");
  oserrOtherInfo(&rqh->err_zelvorqh, "remote process rejected connection");
}

// Kind 15: the acceptor says the connection is closed. Only the first
// pending connect of that connection number, and only from the peer it was
// sent to, is ended; it fails, since the connection never opened.
void zelvodoconclosed(zelvoctx *ctx, const szelvoptid *from) {
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)connection closed message received\n", me(ctx),
              sender(ctx));
  const zelvomcd b = body_as<zelvomcd>(ctx);
  each_connect(ctx, [&](zelvorqh *r) {
    zelvocnh *cnh = r->cnh_zelvorqh;
    if (cnh->win_zelvocnh.sconno_zelvoswin != b.sconno_zelvomcd || !from_acceptor(ctx, cnh, from))
      return true;
    unpair(cnh);
    fail_connect(ctx, r, 1);
    zelvo_err(&r->err_zelvorqh, 0, "connect", "zelvodoconclosed");
    oserrOtherInfo(&r->err_zelvorqh, "remote process closed connection");
    return false;
  });
}

// Kind 17: the port a connect named does not exist at that peer. Every
// pending connect to that port number at that address fails.
void zelvodoportinval(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  count(ctx, &zelvomstat::rcv_pti_msg_zelvomstat);
  const zelvompti b = body_as<zelvompti>(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d > %d)ZELVODOPORTINVAL: port invalid message received "
              "for zelvo port number 0x%x from ...\n",
              sender(ctx), me(ctx), b.ptno_zelvompti);
  if ((ctx->trc_zelvoctx.trcflags_zelvoctx & (ZELVO_TRC_ERR | ZELVO_TRC_CON)) ==
      (ZELVO_TRC_ERR | ZELVO_TRC_CON))
    dump_from(ctx, from, ZELVO_TRC_ERR | ZELVO_TRC_CON, 2);
  each_connect(ctx, [&](zelvorqh *r) {
    zelvocnh *cnh = r->cnh_zelvorqh;
    if (cnh->peer_zelvocnh.ptno_zelvoid != b.ptno_zelvompti || !from_acceptor(ctx, cnh, from) ||
        zelvo_idptcmp(ctx, from, &cnh->admpaths_zelvocnh) == 0)
      return true;
    zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODOPORTINVAL: failing connection %p to ...\n",
                static_cast<void *>(cnh));
    zelvodmpid(ctx, &cnh->peer_zelvocnh, ZELVO_TRC_ERR | ZELVO_TRC_CON, 1);
    unpair(cnh);
    fail_connect(ctx, r, 3);
    return true;
  });
}

void zelvodiscmpl(zelvoctx *ctx, zelvorqh *rqh) {
  if (zelvocnh *cnh = rqh->cnh_zelvorqh) {
    cnh->win_zelvocnh.state_zelvoswin = ZELVOCON_CLOSED;
    if (cnh->crqh_zelvocnh == rqh) cnh->crqh_zelvocnh = nullptr;
  }
  zelvorqhcomplete(ctx, rqh, ZELVO_SUCC, 0, 1);
}

void zelvoaclose(zelvoctx *ctx, zelvoach *ach) {
  const zelvoswin &w = ach->win_zelvoach;
  struct {
    zelvomadm_hdr hdr;
    zelvomacnc body;
  } msg{};
  static_assert(sizeof msg == 20);
  msg.hdr.estr_zelvomadm = ZELVO_ESTR;
  msg.hdr.kind_zelvomadm = ZELVOMADM_ACNC;
  msg.hdr.admno_zelvomadm = w.sadmno_zelvoswin;
  msg.body.sconno_zelvomacnc = w.sconno_zelvoswin;
  zelvooserr err{};
  zelvo_send_admin_msg(&err, ctx, &ach->dest_zelvoach, &msg, sizeof msg,
                       w.transform_side_zelvoswin, w.peerpid_zelvoswin);
  count(ctx, &zelvomstat::snt_acnc_msg_zelvomstat);
}
