// The region side of a memory-copy connect: a connect (kind 1 or 29) that
// reached a region's port makes a memory-update handle with a passive
// receive window, hashed by its accept number, and is answered with the
// accept (kind 12 or 31). A repeated connect finds its handle and is
// answered again. The connect comes from the network: one shorter than its
// kind, for another region, with numbers the window cannot take or from an
// unreachable connector is dropped without answer (the connector repeats
// it until its time-out ends the attempt).
#include <cstring>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/connect_msg.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/handles.h"
#include "core/trace.h"
#include "conn/accept.h"
#include "conn/endpoint_id.h"
#include "conn/path.h"
#include "diag/diag.h"
#include "core/wire_dump.h"
#include "core/accept_handle.h"
#include "region/rpc_ping.h"
#include "transfer/window.h"

namespace {

constexpr uint64_t kEvtReconnect = 0x2000;
constexpr uint32_t kSiteReconnect = 25950;

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

void give_back(zelvoctx *ctx, zelvomupdh *muh) {
  muh->win_zelvomupdh.state_zelvoswin = AZELVOCON_CLOSED;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED) {
    zelvo_freei(ctx, muh, "zelvomem:(mupdh):25887", 25887);
    ctx->rgn_zelvoctx.mupdh_alloc_zelvoctx--;
  } else {
    szelvoq_push_tail(&ctx->rgn_zelvoctx.mupdh_zelvoctx, &muh->hlinks_zelvomupdh);
  }
}

// A handle from the free queue, or a new one inside a library call only.
zelvomupdh *take_handle(zelvoctx *ctx) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (szelvoq *q = szelvoq_pop_head(&r.mupdh_zelvoctx)) return zelvo_mupdh_of_hash(q);
  if (!zelvo_call_in_progress(ctx)) return nullptr;
  void *p = zelvo_alloci(nullptr, ctx, zelvo_mupdh_size(ZELVO_MAX_WINDOW_SLOTS(ctx)), 1,
                         "zelvomem:mupdh:25887", 25887);
  if (p == nullptr) return nullptr;
  r.mupdh_alloc_zelvoctx++;
  return static_cast<zelvomupdh *>(p);
}

// The first RPC write bid of the region prepared for the connect's local
// address, while the connector has the one address the connect came from;
// its port id then answers for the region.
const zelvoaggpid *acceptor_port(zelvoctx *ctx, zelvorgn *rgn, const zelvomcon *body,
                                 uint32_t srcip, uint32_t lclip) {
  const zelvoaggpid &c = body->aggpid_zelvomcon;
  if ((c.ptcnt_zelvoaggpid & 0x7u) != 1 || c.ip_zelvoaggpid[0] != srcip) return nullptr;
  szelvoq *h = &rgn->usedbdq_zelvorgn;
  if (h->next_szelvoq == nullptr) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    const zelvorbd *bd = SZELVOQ_ENTRY(q, zelvorbd, link_zelvorbd);
    const zelvorqh *rqh = bd->rqh_zelvorbd;
    // Only buffers armed with an RPC's client request carry its write bid.
    if (rqh == nullptr || !(rqh->flags_zelvorqh & ZELVORQH_RPC) || rqh->rpc_zelvorqh == nullptr ||
        bd->rpcrcv_zelvorbd)
      continue;
    const auto *rpc = static_cast<const zelvorpc *>(rqh->rpc_zelvorqh);
    if (rpc->rqh_zelvorpc != rqh) continue;
    const zelvobid &w = rpc->wbid_zelvorpc;
    if (w.seqno_zelvobid != bd->seqno_zelvorbd || w.locator_zelvobid != bd->index_zelvorbd ||
        bd->rgn_zelvorbd != rgn->idx_zelvorgn) {
      zelvo_trace(ctx, ZELVO_TRC_MUPD, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_do_rdma_con: bd %p does not agree with its write "
                  "bid (seqno %u/%u locator %u/%u)\n",
                  static_cast<const void *>(bd), static_cast<unsigned>(w.seqno_zelvobid),
                  static_cast<unsigned>(bd->seqno_zelvorbd), static_cast<unsigned>(w.locator_zelvobid),
                  static_cast<unsigned>(bd->index_zelvorbd));
      continue;
    }
    if (w.aggpid_zelvobid.ip_zelvoaggpid[0] == lclip) return &w.aggpid_zelvobid;
  }
  return nullptr;
}

// The region's record of its memory-copy connector: written on the first
// connect, and on later ones unless the first is to be kept; the first
// connect after a missing-copy alert raises the recovery alert.
void record_connector(zelvoctx *ctx, zelvorgn *rgn, const zelvomupdh *muh,
                      const zelvoaggpid &connector) {
  zelvorgnrpcd &r = rgn->rpcd_zelvorgn;
  const uint32_t ena = ctx->rgn_zelvoctx.rpcd_zelvoctx.ena_zelvorpcdiag;
  const bool first = r.mcpc_zelvorgnrpcd == 0;
  if (!first) zelvorpc_record_event(ctx, rgn, nullptr, kEvtReconnect, kSiteReconnect);
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  if (first || !(ena & ZELVO_RPCENA_MCPFIRST)) {
    const zelvoswin &w = muh->win_zelvomupdh;
    r.mcpip_zelvorgnrpcd = connector.ip_zelvoaggpid[0];
    r.mcpport_zelvorgnrpcd = connector.port_zelvoaggpid[0];
    r.mcpmask_zelvorgnrpcd = connector.mask_zelvoaggpid[0];
    r.mcpm_zelvorgnrpcd = w.sadmno_zelvoswin;
    r.mcps_zelvorgnrpcd = w.sconno_zelvoswin;
    r.mcpa_zelvorgnrpcd = w.aconno_zelvoswin;
    rgn->pstamp_zelvorgn[1] = now;
    rgn->penterw_zelvorgn[1] = ctx->xfer_zelvoctx.enterw_zelvoctx;
    if (first && (ena & ZELVO_RPCENA_MCPALERT) && rgn->mcpwarn_zelvorgn != 0)
      zelvorgnrpc_alert_mcp_missing_recover(ctx, rgn);
  }
  r.mcpc_zelvorgnrpcd++;
  rgn->lastcon_ts_zelvorgn = now;
  rgn->lastcon_c_zelvorgn = ++ctx->clk_zelvoctx;
}

}  // namespace

void zelvo_do_rdma_con(zelvoctx *ctx, zelvorgn *rgn, const zelvorgnrcv *rcv, uint32_t srcip,
                       uint32_t lclip, const zelvomconr *prefix, const zelvomcon *body) {
  const int peer = static_cast<int>(rcv->mhdr_zelvorgnrcv->pid_zelvomhdr);
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  auto *tbl = static_cast<szelvoq *>(r.mupdhtbl_zelvoctx);
  // 1. A repeated connect.
  auto *muh = static_cast<zelvomupdh *>(
      zelvolookupasno(ctx, 0, 0, nullptr, body, rcv->src_zelvorgnrcv, ZELVO_APT_MUPDH));
  const bool repeat = muh != nullptr;
  if (!repeat) {
    // 2. A new one.
    zelvo_trace(ctx, ZELVO_TRC_CON | ZELVO_TRC_MUPD, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMACON: New Connect to rgn %p id: %d idx: "
                "%d from sconno 0x%x\n",
                me(ctx), peer, static_cast<void *>(rgn), static_cast<int>(rgn->id_zelvorgn),
                static_cast<int>(rgn->idx_zelvorgn), body->sconno_zelvomcon);
    if (tbl == nullptr) return;   // the region was never prepared for RPCs
    // 3. Address counts, when they must agree.
    const uint32_t theirs = body->aggpid_zelvomcon.ptcnt_zelvoaggpid & 0x7u;
    const uint32_t own = ctx->net_zelvoctx.nusedif_zelvoctxnet;
    if (ctx->conn_zelvoctx.eqipcnt_zelvoctx != 0 && theirs != own) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMACON: IP count mismatch. myCtx_ip: "
                  "%u peerCtx_ip: %u\n",
                  me(ctx), peer, own, theirs);
      zelvo_dmpaggpid(ctx, &body->aggpid_zelvomcon, 0, 0);
      return;
    }
    // 4. The handle.
    muh = take_handle(ctx);
    if (muh == nullptr) return;
    // 5. Cleared up to the window; the passive window from the connect.
    std::memset(static_cast<void *>(muh), 0, ZELVO_MUPDH_WIN_OFFSET);
    zelvoswin &w = muh->win_zelvomupdh;
    w.slots_zelvoswin = zelvo_mupdh_slots(muh);
    const uint8_t upd = prefix != nullptr ? prefix->b5_zelvomconr : 0;
    if (zelvo_setup_sliding_window(ctx, &w, &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                                   ZELVO_SWIN_RDMA, 0, rcv->swapped_zelvorgnrcv, body, 0,
                                   body->cid_zelvomcon.ospid_zelvocid, rcv->ant_zelvorgnrcv, upd,
                                   ZELVORPC) != 1) {
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MUPD, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMACON: connect sconno 0x%x refused: "
                  "window numbers out of range\n",
                  me(ctx), peer, body->sconno_zelvomcon);
      give_back(ctx, muh);
      return;
    }
    muh->flags_zelvomupdh = 0;
    szelvoq_init(&muh->ackl_zelvomupdh);
    szelvoq_init(&muh->hlinks_zelvomupdh);
    muh->rgn_zelvomupdh = rgn;
    muh->rgnno_zelvomupdh = rgn->id_zelvorgn;
    muh->key_zelvomupdh = rgn->key_zelvorgn;
    // 6. The peer the region serves, and the acknowledgement message.
    if (!(r.rpcd_zelvoctx.dis_zelvorpcdiag & ZELVO_RPCDIS_NOCIP) && rgn->cip_zelvorgn == 0)
      rgn->cip_zelvorgn = body->aggpid_zelvomcon.ip_zelvoaggpid[0];
    zelvo_initialize_ackseg(ctx, &w, &muh->ackmhdr_zelvomupdh,
                            reinterpret_cast<zelvomadm *>(muh->ackmsg_zelvomupdh),
                            &muh->ackseg_zelvomupdh);
    // 7. Paths to the connector's admin port.
    zelvooserr perr{};
    if (zelvo_id2pt_rte(ctx, &body->aggpid_zelvomcon, &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                        &muh->dest_zelvomupdh, &perr, 0, rcv->ant_zelvorgnrcv, nullptr, 0, nullptr,
                        "mupdh:adm") != ZELVO_SUCC) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_do_rdma_con: could not covert connector pid to "
                  "pt\n");
      zelvo_dmpaggpid(ctx, &body->aggpid_zelvomcon, 0, 0);
      give_back(ctx, muh);
      return;
    }
    muh->peeraggpid_zelvomupdh = body->aggpid_zelvomcon;
    // 8. Region diagnostics, statistics record, table.
    record_connector(ctx, rgn, muh, body->aggpid_zelvomcon);
    if (prefix != nullptr) {
      zelvo_set_ep_stats_ptr(ctx, &prefix->epid_zelvomconr, &w);
    } else {
      zelvoepid epid;
      zelvo_build_epid(ctx, &body->aggpid_zelvomcon, 0, 0, &epid);
      zelvo_set_ep_stats_ptr(ctx, &epid, &w);
    }
    szelvoq_push_tail(&tbl[w.aconno_zelvoswin % ZELVO_MUPDHTBL_BUCKETS], &muh->hlinks_zelvomupdh);
  }
  // 9. Accepted.
  const zelvoswin &w = muh->win_zelvomupdh;
  zelvo_trace(ctx, ZELVO_TRC_CON, repeat ? 3 : 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMACON: accepted rgn: %p sconno 0x%x aconno "
              "0x%x fragsz: %u seqno %d\n",
              me(ctx), peer, static_cast<void *>(rgn), w.sconno_zelvoswin, w.aconno_zelvoswin,
              w.fragsz_zelvoswin, static_cast<int>(w.seqnxt_zelvoswin));
  // 10. and 11. The accept.
  const zelvoaggpid *apid = acceptor_port(ctx, rgn, body, srcip, lclip);
  zelvosndmapt(ctx, &muh->dest_zelvomupdh, &muh->win_zelvomupdh,
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(muh)), ZELVO_APT_MUPDH, apid,
               muh->key_zelvomupdh);
}

void zelvo_process_rdma_connect(zelvoctx *ctx, zelvorgn *rgn, const zelvorgnrcv *rcv,
                                uint32_t srcip, uint32_t lclip) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvomadm_hdr h;
  std::memcpy(&h, c.admmsg_zelvoctx, sizeof h);
  const uint8_t *at = c.admmsg_zelvoctx + sizeof h;
  const bool conr = h.kind_zelvomadm == ZELVOMADM_CONR;
  const uint32_t need = conr ? ZELVO_CONMSG_LEN_CONU : ZELVO_CONMSG_LEN_CON;
  // A connect shorter than its kind would be read from stale bytes.
  if (c.admlen_zelvoctx < need) {
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MUPD, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODORDMACON: connect kind %u of %u bytes dropped (needs "
                "%u)\n",
                static_cast<unsigned>(h.kind_zelvomadm), c.admlen_zelvoctx, need);
    c.swapped_zelvoctx = 0;
    return;
  }
  zelvomconr prefix;
  zelvomcon body;
  if (conr) {
    std::memcpy(&prefix, at, sizeof prefix);
    body = prefix.con_zelvomconr;
  } else {
    std::memcpy(&body, at, sizeof body);
  }
  if (body.rgnno_zelvomcon != rgn->id_zelvorgn) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODORDMACON: Failed to process connect request connector "
                "admno: 0x%x admtype: %u rgnid: %u. rgn id: %d idx: %d\n",
                body.admno_zelvomcon, static_cast<unsigned>(h.kind_zelvomadm),
                static_cast<unsigned>(body.rgnno_zelvomcon), static_cast<int>(rgn->id_zelvorgn),
                static_cast<int>(rgn->idx_zelvorgn));
    c.swapped_zelvoctx = 0;
    return;
  }
  zelvo_do_rdma_con(ctx, rgn, rcv, srcip, lclip, conr ? &prefix : nullptr, &body);
  c.swapped_zelvoctx = 0;
}
