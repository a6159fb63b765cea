// Connect, active side: checks the handle and the peer's port id, sets up
// the handle and its send window, computes the paths to the peer's admin
// port, builds the connect message in the handle and sends it at once. The
// request stays in progress on the pending-connect queue until the accept
// arrives, a transmission fails or the connect is cancelled.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "conn/accept.h"
#include "conn/connect_request.h"
#include "conn/connect.h"
#include "core/lookup.h"
#include "conn/path.h"
#include "transfer/window.h"
#include "core/wire_conv.h"
#include "core/connection.h"
#include "conn/endpoint_id.h"
#include "core/transform.h"
#include "core/stats_conn.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "netcfg/selftest.h"
#include "core/region_hooks.h"
#include "osd/ipstr.h"
#include "core/clock.h"
#include "core/request_rec.h"
#include "zelvo_pal.h"

namespace {

constexpr uint32_t kRqhClear = 256;
constexpr uint32_t kRpcVfyMask = 0x4e;
constexpr uint32_t kInitialRto = 16;

// Every refusal: the request failed with its sub-code, off every list.
int refuse(zelvocnh *cnh, zelvorqh *rqh, uint32_t subcode) {
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_FAIL;
  rqh->rqs_zelvorqh.subcode_zelvorqs = subcode;
  if (cnh != nullptr) {
    cnh->crqh_zelvocnh = nullptr;
    if (cnh->win_zelvocnh.state_zelvoswin != 0) cnh->win_zelvocnh.state_zelvoswin = ZELVOCON_CLOSED;
  }
  return ZELVO_FAIL;
}

int refuse_int(zelvocnh *cnh, zelvorqh *rqh, const char *loc, uint32_t subcode = 0) {
  oserrFillInt(&rqh->err_zelvorqh, loc);
  return refuse(cnh, rqh, subcode);
}

void prepare_request(zelvoctx *ctx, zelvorqh *rqh) {
  std::memset(static_cast<void *>(rqh), 0, kRqhClear);
  rqh->ctx_zelvorqh = ctx;
  rqh->type_zelvorqh = zelvorqtypCON;
  rqh->flags_zelvorqh = 0;
  rqh->rqs_zelvorqh.type_zelvorqs = zelvorqtypCON;
  rqh->crtime_zelvorqh = ctx->xfer_zelvoctx.now_zelvoctx;
  rqh->crround_zelvorqh = ctx->xfer_zelvoctx.rounds_zelvoctx;
  rqh->serial_zelvorqh = ++ctx->xfer_zelvoctx.rqserial_zelvoctx;
  rqh->cmsg_zelvorqh = nullptr;
  rqh->cflags_zelvorqh = 0;
  std::memset(&rqh->tgtpid_zelvorqh, 0, sizeof rqh->tgtpid_zelvorqh);
  std::memset(&rqh->err_zelvorqh, 0, sizeof rqh->err_zelvorqh);
  rqh->rqs_zelvorqh.err_zelvorqs = &rqh->err_zelvorqh;
}

// RPC connections: the flag must agree with the peer's port; the first on
// RDS runs the socket self-test.
int check_rpc(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, uint32_t flags) {
  const bool peer_rpc = (cnh->peer_zelvocnh.flags_zelvoid & ZELVOID_FLG_RPC) != 0;
  const bool rpc = (flags & ZELVORPC) != 0;
  if (peer_rpc && !rpc) return refuse_int(cnh, rqh, "zelvocon6");
  if (!peer_rpc && rpc) return refuse_int(cnh, rqh, "zelvocon7");
  if (!rpc) {
    cnh->flags_zelvocnh &= ~ZELVORPC;
    return ZELVO_SUCC;
  }
  cnh->flags_zelvocnh |= ZELVORPC;
  if (zelvo_rds_on(ctx) && !(ctx->iflags_zelvoctx & ZELVO_IFLG_RDSVFY)) {
    if (zelvovfynet(&rqh->err_zelvorqh, ctx, kRpcVfyMask) != 1) return refuse(cnh, rqh, 0);
    ctx->iflags_zelvoctx |= ZELVO_IFLG_RDSVFY;
  }
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const uint32_t secs = (a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx : a.rpctmo_zelvoctx;
  rqh->expt_zelvorqh = ctx->xfer_zelvoctx.now_zelvoctx + uint64_t{1000} * secs;
  ctx->iflags_zelvoctx |= ZELVO_IFLG_RPCCON;
  return ZELVO_SUCC;
}

// The instance triple of the peer: every connect of a context names the
// same instance and third word.
int check_instance(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, const zelvoextcon *ext) {
  const uint32_t *w = ext->word_zelvoextcon;
  if (ctx->svc_zelvoctx.reconfig_zelvoclientsvc != nullptr && (w[0] == 0 || w[1] == 0 || w[2] == 0)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 4, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOCON: reaping disabled for cnh %p\n",
                static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid),
                static_cast<void *>(cnh));
    return ZELVO_SUCC;
  }
  uint32_t *c = ctx->conn_zelvoctx.inst_zelvoctx;
  if (c[0] == 0) {
    c[0] = w[0];
    c[2] = w[2];
  } else if (c[0] != w[0] || c[2] != w[2]) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCON instance number binc check failed cached %d/%d "
                "args %d/%d\n",
                static_cast<int>(c[0]), static_cast<int>(c[2]), static_cast<int>(w[0]),
                static_cast<int>(w[2]));
    return refuse_int(cnh, rqh, "con_inst_check", ZELVOCON_SUB_INST);
  }
  c[1] = w[1];
  return ZELVO_SUCC;
}

void fill_stats(zelvoctx *ctx, zelvocnh *cnh, zelvot *port) {
  zelvocstat *st = cnh->cstat_zelvocnh;
  const zelvoid &id = cnh->peer_zelvocnh;
  const zelvoaggpid &ap = id.aggpid_zelvoid;
  st->cnh_zelvocstat = cnh;
  std::memcpy(st->key_zelvocstat, ctx->ukey_zelvoctx, sizeof st->key_zelvocstat);
  st->stime_zelvocstat = ctx->xfer_zelvoctx.now_zelvoctx;
  st->sconno_zelvocstat = cnh->win_zelvocnh.sconno_zelvoswin;
  st->tot_credits_zelvocstat = cnh->win_zelvocnh.tot_cdts_zelvoswin;
  const uint32_t n = ap.ptcnt_zelvoaggpid & 0x7u;
  for (uint32_t i = 0; i < ZELVO_MAXPT; i++) {
    if (i < n) {
      szelvo_ipstr(ap.ip_zelvoaggpid[i], st->rem_ip_zelvocstat[i], sizeof st->rem_ip_zelvocstat[i]);
      st->rem_port_zelvocstat[i] = ntohs(ap.port_zelvoaggpid[i]);
    }
  }
  st->rem_pid_zelvocstat = id.pid_zelvoid;
  st->ptno_zelvocstat = id.ptno_zelvoid;
  std::snprintf(st->state_zelvocstat, sizeof st->state_zelvocstat, "%s", "PENDING");
  st->errt_zelvocstat = kInitialRto;
  st->lptno_zelvocstat = port != nullptr ? port->ptno_zelvot : 0;
}

// The datagram goes out in the peer's byte order: header, fragment header,
// admin message and a connect extension, converted once here.
void convert_for_peer(zelvoctx *ctx, zelvocnh *cnh) {
  zelvoconmsg &m = cnh->conmsg_zelvocnh;
  zelvo_to_peer_order(ctx, &m.mhdr_zelvoconmsg, sizeof m.mhdr_zelvoconmsg,
                      meblordan_convert_zelvomhdr);
  zelvo_to_peer_order(ctx, &m.slot_zelvoconmsg.fhdr_zelvoswslot, sizeof(zelvofhdr),
                      meblordan_convert_zelvofhdr);
  const uint32_t admlen = cnh->extp_zelvocnh != nullptr ? ZELVO_CONMSG_LEN_CONU : m.len_zelvoconmsg;
  zelvo_to_peer_order(ctx, m.msg_zelvoconmsg, admlen, meblordan_convert_zelvomadm);
  if (cnh->extp_zelvocnh != nullptr)
    zelvo_to_peer_order(ctx, cnh->extp_zelvocnh, ZELVO_CONEXT_HDRLEN,
                        meblordan_convert_zelvomconextv1);
}

}  // namespace

int zelvoicon(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer, zelvot *port, uint32_t timeout,
              zelvorqh *rqh, uint32_t maxsends, uint64_t maxmsg, zelvoextcon *ext,
              uint32_t flags) {
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvooserr *err = &rqh->err_zelvorqh;
  // A request still in progress or on a list would lose its links and
  // bookkeeping to the clear below: its own status and links first, then
  // the connect and completion lists, which a connect walks anyway.
  if (zelvo_rqh_busy(rqh) || zelvo_rqh_linked(ctx, rqh)) {
    oserrFillInt(err, "zelvocon:rqh");
    oserrOtherInfo(err, "connect request handle is still in use");
    return ZELVO_FAIL;
  }
  if (cnh == nullptr || peer == nullptr) {
    oserrFillInt(err, "zelvocon0");
    return ZELVO_FAIL;
  }
  // A synchronous connect is refused before anything is touched.
  if (flags & ZELVOSYNC) {
    oserrFillInt(err, "zelvocon1");
    return ZELVO_FAIL;
  }
  zelvoextcon dflt{};
  dflt.version_zelvoextcon = 1;
  if (ext == nullptr) ext = &dflt;
  // The request's start, its RPC deadline and the statistics are stamped
  // from the clock as it is now, not as the last wait left it.
  zelvo_now(ctx);

  // The request.
  prepare_request(ctx, rqh);
  // The handle's memory.
  const int hr = zelvoicon_chkhdl(ctx, cnh, rqh, ext, flags);
  if (hr != ZELVO_SUCC) return hr;
  // A handle still connecting or connected keeps its links.
  if (zelvo_cnh_linked(ctx, cnh)) {
    oserrFillInt(err, "zelvocon:cnh");
    oserrOtherInfo(err, "connection handle is still connecting or connected");
    return refuse(nullptr, rqh, ZELVOCON_SUB_PID);
  }
  // The handle.
  std::memset(static_cast<void *>(cnh), 0, ZELVO_CNH_CLEAR);
  cnh->cinit_zelvocnh = ++ctx->clk_zelvoctx;
  cnh->ctx_zelvocnh = ctx;
  cnh->win_zelvocnh.slots_zelvoswin = zelvo_cnh_slots(cnh);

  // The cookie.
  const uint32_t cookielen = ext->cookielen_zelvoextcon;
  if (cookielen > ZELVO_COOKIE_MAX) {
    char text[sizeof err->oi_zelvooserr];
    std::snprintf(text, sizeof text, "Peer cookie exceeded max length (%d, max %d).",
                  static_cast<int>(cookielen), static_cast<int>(ZELVO_COOKIE_MAX));
    oserrOtherInfo(err, text);
    return refuse_int(cnh, rqh, "zelvoicon1");
  }
  // The call as asked.
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOCON: cnh %p rqh %p portid %p to %d maxsnd %d msiz %d "
              "flags 0x%x inst <%d,%d,%d> stats %p cookie %p(%d)\n",
              static_cast<void *>(cnh), static_cast<void *>(rqh), static_cast<const void *>(peer),
              static_cast<int>(timeout), static_cast<int>(maxsends), static_cast<int>(maxmsg), flags,
              static_cast<int>(ext->word_zelvoextcon[0]), static_cast<int>(ext->word_zelvoextcon[1]),
              static_cast<int>(ext->word_zelvoextcon[2]), ext->ptr_zelvoextcon,
              ext->cookie_zelvoextcon, static_cast<int>(cookielen));
  // Statistics record and cookie.
  if (ext->ptr_zelvoextcon == nullptr) {
    cnh->iflags_zelvocnh |= ZELVOCNH_INTSTATS;
    cnh->cstat_zelvocnh = reinterpret_cast<zelvocstat *>(&ctx->diag_zelvoctx.defstat_zelvoctx);
  } else {
    cnh->cstat_zelvocnh = static_cast<zelvocstat *>(ext->ptr_zelvoextcon);
    std::memset(cnh->cstat_zelvocnh, 0, sizeof(zelvocstat));
  }
  cnh->cookielen_zelvocnh = cookielen;
  if (cookielen != 0 && ext->cookie_zelvoextcon != nullptr)
    std::memcpy(cnh->cookie_zelvocnh, ext->cookie_zelvoextcon, cookielen);
  else
    cnh->cookielen_zelvocnh = 0;

  // Only a created context connects; a message above the limit is refused.
  ZELVO_ASSERTX(ctx, "zelvocon1", ctx->flags_zelvoctx & ZELVO_INITED,
                "bit(ctx->flags_zelvoctx, ZELVO_INITED)");
  if (maxmsg > ZELVO_ATTR_DGRAM_MTU_MAX) return refuse_int(cnh, rqh, "zelvocon4b");

  // The peer's port id in this machine's order; whether it had to be
  // turned decides the byte order of everything sent on this connection.
  std::memcpy(&cnh->peer_zelvocnh, peer, sizeof cnh->peer_zelvocnh);
  cnh->callerpid_zelvocnh = peer;
  uint32_t converted = 0;
  if (zelvotransform_int(ctx, &cnh->peer_zelvocnh, nullptr, sizeof cnh->peer_zelvocnh,
                         meblordan_convert_zelvoid, &converted, 1, 1, 0, __LINE__) != 1) {
    zelvo_err(err, 0, "bad port id", "zelvocon");
    return refuse(cnh, rqh, ZELVOCON_SUB_PID);
  }
  const uint32_t transform = (converted && ctx->cvtaggpid_zelvoctx) ? 1 : 0;

  // The port id's fields.
  uint32_t sub = ZELVOCON_SUB_PID;
  if (zelvoicon_chkpid(ctx, cnh, err, &sub) != ZELVO_SUCC) return refuse(cnh, rqh, sub);
  // RPC flag, peer instance and fragment-size choice.
  if (check_rpc(ctx, cnh, rqh, flags) != ZELVO_SUCC) return ZELVO_FAIL;
  if (check_instance(ctx, cnh, rqh, ext) != ZELVO_SUCC) return ZELVO_FAIL;
  if (flags & ZELVOCON_LINKMTU) cnh->flags_zelvocnh |= ZELVOCON_LINKMTU;

  // The send window.
  zelvoswin *w = &cnh->win_zelvocnh;
  const uint32_t ant = (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) ? 0 : 1;
  zelvo_setup_sliding_window(ctx, w, nullptr, ZELVO_SWIN_USER, 1, transform, nullptr, maxmsg,
                             cnh->peer_zelvocnh.pid_zelvoid, ant, 0, cnh->flags_zelvocnh);
  w->aadmno_zelvoswin = cnh->peer_zelvocnh.admno_zelvoid;
  if (maxsends != 0) w->max_sends_zelvoswin = maxsends;
  cnh->peerpid_zelvocnh = cnh->peer_zelvocnh.pid_zelvoid;
  cnh->peeradmno_zelvocnh = cnh->peer_zelvocnh.admno_zelvoid;
  cnh->maxmsg_zelvocnh = maxmsg;
  cnh->maxsends_zelvocnh = maxsends;
  cnh->timeout_zelvocnh = timeout;
  cnh->port_zelvocnh = port;
  if (port != nullptr) cnh->iflags_zelvocnh |= ZELVOCNH_LCLPORT;

  // Statistics records: the connection's and the peer endpoint's.
  fill_stats(ctx, cnh, port);
  if (cnh->conproto_zelvocnh == 0) {
    zelvoepid epid;
    zelvo_build_epid(ctx, &cnh->peer_zelvocnh.aggpid_zelvoid, 0, 0, &epid);
    zelvo_set_ep_stats_ptr(ctx, &epid, w);
  }

  // Lists and the request in progress.
  szelvoq_init(&cnh->links_zelvocnh);
  szelvoq_init(&cnh->xmitq_zelvocnh);
  szelvoq_init(&cnh->sndq_zelvocnh);
  szelvoq_init(&cnh->rpcq_zelvocnh);
  szelvoq_init(&rqh->links_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  rqh->rqs_zelvorqh.len_zelvorqs = 0;
  rqh->rqs_zelvorqh.subcode_zelvorqs = 0;
  rqh->rqs_zelvorqh.zelvorqsflg = flags;
  rqh->cnh_zelvorqh = cnh;
  rqh->port_zelvorqh = nullptr;

  // Routes.
  if (zelvoicon_routes(ctx, cnh, ext, err) != ZELVO_SUCC) return refuse(cnh, rqh, 0);

  // Paths to the peer's admin port.
  zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const bool routed = ext->version_zelvoextcon >= 3 && ext->nroutes_zelvoextcon != 0;
  if (zelvo_id2pt_rte(ctx, &cnh->peer_zelvocnh.aggpid_zelvoid, adm, &cnh->admpaths_zelvocnh, err, 0,
                      w->ant_zelvoswin, routed ? cnh->routes_zelvocnh : nullptr,
                      cnh->nroutes_zelvocnh, routed ? cnh->rtmask_zelvocnh : nullptr,
                      "connect:adm") != ZELVO_SUCC) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: failed to convert portid to port\n");
    return refuse(cnh, rqh, ZELVOCON_SUB_PATH);
  }

  // RPC destinations and the round-trip state.
  zelvorpc_cnh_init_dests(ctx, cnh, &cnh->peer_zelvocnh);
  cnh->ackdelay_zelvocnh = 0;
  cnh->rto_zelvocnh = kInitialRto;
  cnh->rttvar4_zelvocnh = 0;
  cnh->srtt8_zelvocnh = 0;

  // QoS.
  if (zelvoicon_qos(ctx, ext, err) != ZELVO_SUCC) return refuse(cnh, rqh, 0);

  // The connect message, queued.
  zelvo_setup_con_request(ctx, rqh, cnh, &cnh->peer_zelvocnh, port, nullptr, nullptr, flags);
  zelvodmpid(ctx, &cnh->peer_zelvocnh, ZELVO_TRC_CON, 2);

  // The message in the peer's byte order, then its first transmission.
  if (w->transform_side_zelvoswin) convert_for_peer(ctx, cnh);
  zelvo_snd_con_req(ctx, rqh);
  return ZELVO_SUCC;
}
