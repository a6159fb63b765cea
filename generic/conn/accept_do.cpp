// Connecting side of the accept. An accept is peer input: it opens a
// connection only when it names a pending connect by its sconno and echoes
// that connect's request time, and when the aggregated port id it carries
// is one this side can build paths to. Anything else is an accept for a
// connection this side does not know, answered with connection invalid.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/accept.h"
#include "conn/connect.h"
#include "core/lookup.h"
#include "conn/lookup_mcph.h"
#include "conn/path.h"
#include "transfer/window.h"
#include "core/wire_dump.h"
#include "core/connection.h"
#include "conn/admin.h"
#include "core/port_ids.h"
#include "core/stats_conn.h"
#include "diag/diag.h"
#include "core/admin_kinds.h"
#include "core/region_hooks.h"
#include "core/clock.h"
#include "core/request_rec.h"
#include "transfer/complete.h"

namespace {

constexpr uint32_t kRdmaDump = 272;
constexpr uint32_t kReapUnit = 1024;

// What the received message says, copied out of the receive area.
struct rcvdapt {
  uint16_t kind;
  zelvomapt apt;
  const uint8_t *prefix;       // kind 30: the 8-byte prefix
  const zelvomaptu *aptu;      // kind 30
  uint32_t peerpid;            // the sender's process id
  uint32_t sadmno;             // the sender's admin number
};

uint64_t u64_of(const ub4_a2 w) { return w[0] | (static_cast<uint64_t>(w[1]) << 32); }

// The accepting port's address the connector uses on RDS: the one the
// accept advertises, or for an RPC connection over a single local address
// the first from there that an admin path has a route to.
uint32_t rds_address(zelvoctx *ctx, const zelvocnh *h, const zelvoaggpid &p, uint8_t adv) {
  const uint32_t n = p.ptcnt_zelvoaggpid & 0x7u;
  uint32_t i = adv % n;
  const zelvoaggpt &adm = h->admpaths_zelvocnh;
  if (zelvo_aggpt_count(&ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot) == 1 &&
      (h->flags_zelvocnh & ZELVORPC) && zelvo_aggpt_count(&adm) <= 2) {
    for (uint32_t t = 0; t < n; t++) {
      const uint32_t c = (i + t) % n;
      for (uint32_t k = 0; k < zelvo_aggpt_count(&adm); k++) {
        if (zelvo_aggpt_os(&adm, k)->ip_szelvot == p.ip_zelvoaggpid[c] &&
            adm.pt_zelvoaggpt[k].route_zelvoaggmem != 0)
          return c;
      }
    }
  }
  return i;
}

// The connect ends without a connection: closed, failed, on the
// completion list.
void close_connect(zelvoctx *ctx, zelvocnh *h, zelvorqh *rqh, uint32_t subcode) {
  h->win_zelvocnh.state_zelvoswin = ZELVOCON_CLOSED;
  h->crqh_zelvocnh = nullptr;
  zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, subcode, 1);
}

void trace_invalid(zelvoctx *ctx, const rcvdapt &a, const szelvoptid *from) {
  zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACCEPT: received invalid accept req sconno "
              "0x%x accono 0x%x bndl 0x%x from ...\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(a.peerpid),
              a.apt.sconno_zelvomapt, a.apt.aconno_zelvomapt, a.apt.w20_zelvomapt);
  if (zelvo_trace_on(ctx, ZELVO_TRC_ERR | ZELVO_TRC_CON, 2) && from != nullptr) {
    const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
    zelvo_dmpgpid(ctx, &g, ZELVO_TRC_ERR | ZELVO_TRC_CON, 2);
  }
}

void open_stats(zelvoctx *ctx, zelvocnh *h, const zelvomapt &m) {
  zelvocstat *st = h->cstat_zelvocnh;
  if (st == nullptr) return;
  std::snprintf(st->state_zelvocstat, sizeof st->state_zelvocstat, "%s", "OPEN");
  st->etime_zelvocstat = ctx->xfer_zelvoctx.now_zelvoctx;
  st->ach_zelvocstat = u64_of(m.w64_zelvomapt);
  std::memcpy(st->rkey_zelvocstat, &m.key_zelvomapt, sizeof st->rkey_zelvocstat);
  st->atime_zelvocstat = u64_of(m.w72_zelvomapt);
  st->dplx_sconno_zelvocstat = m.w20_zelvomapt;
}

// Step 4: the pending connect of h is answered.
void open_connection(zelvoctx *ctx, zelvorqh *rqh, zelvocnh *h, const rcvdapt &a) {
  zelvoswin &w = h->win_zelvocnh;
  szelvoq_remove(&rqh->links_zelvorqh);
  if (a.kind == ZELVOMADM_APTU) {
    w.impl_zelvoswin = a.prefix[5];
    h->peerreap_zelvocnh =
        a.prefix[4] != 0 ? uint64_t{a.aptu->w136_zelvomaptu[0]} * kReapUnit : 0;
    if (a.prefix[4] >= 2) h->peerdmp_zelvocnh = a.aptu->w136_zelvomaptu[2];
  }

  // The accepting port's id decides the data paths: it must hold 1 to 4
  // usable addresses, or the connect fails.
  zelvoaggpid p = a.apt.aggpid_zelvomapt;
  if (zelvo_check_peer_aggpid(&rqh->err_zelvorqh, ctx, &p, "con:usr") != 1) {
    close_connect(ctx, h, rqh, ZELVOCON_SUB_PATH);
    return;
  }
  if (zelvo_rds_on(ctx)) {
    const uint32_t i = rds_address(ctx, h, p, a.apt.b80_zelvomapt);
    zelvo_aggpid_narrow(p, i);
  }

  // Route bytes of the admin paths carry over to the peer's data port.
  const zelvoaggpt &adm = h->admpaths_zelvocnh;
  uint8_t routes[ZELVO_MAXPT] = {};
  uint32_t nroutes = 0;
  const uint32_t pn = p.ptcnt_zelvoaggpid & 0x7u;
  if (adm.flags_zelvoaggpt & ZELVO_APT_ROUTES) {
    for (uint32_t k = 0; k < zelvo_aggpt_count(&adm); k++) {
      for (uint32_t b = 0; b < pn; b++) {
        if (zelvo_aggpt_os(&adm, k)->ip_szelvot != p.ip_zelvoaggpid[b]) continue;
        routes[b] = adm.pt_zelvoaggpt[k].route_zelvoaggmem;
        if (b + 1 > nroutes) nroutes = b + 1;
      }
    }
  }
  const uint64_t *rtmask = (adm.flags_zelvoaggpt & ZELVO_APT_RTMASK) ? adm.ipsroutes_zelvoaggpt : nullptr;
  zelvoaggpt *lcl = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  if (zelvo_id2pt_rte(ctx, &p, lcl, &h->paths_zelvocnh, &rqh->err_zelvorqh, 1, w.ant_zelvoswin,
                      nroutes ? routes : nullptr, nroutes, rtmask, "con:usr") != 1) {
    close_connect(ctx, h, rqh, ZELVOCON_SUB_PATH);
    return;
  }
  if (!zelvo_rds_on(ctx) && (adm.flags_zelvoaggpt & ZELVO_APT_ORDINARY) &&
      !(h->paths_zelvocnh.flags_zelvoaggpt & ZELVO_APT_ORDINARY)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 3, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvodoaccept: peer user port does not replicate admin "
                "port structure.\n");
    if (zelvo_trace_on(ctx, ZELVO_TRC_ERR, 3)) zelvo_dmpaggpid(ctx, &p, ZELVO_TRC_ERR, 3);
  }
  zelvorpc_cnh_ipt_setup_dest(ctx, h, 2, &p, w.aadmno_zelvoswin);

  w.ptflag_zelvoswin = (ctx->iflags_zelvoctx & ZELVO_IFLG_ZCADM) ? a.apt.b17_zelvomapt : 0;
  h->acptu16_zelvocnh = a.apt.w18_zelvomapt;
  w.aconno_zelvoswin = a.apt.aconno_zelvomapt;
  zelvo_trace(ctx, ZELVO_TRC_CON | ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACCEPT: sconno 0x%x connected to accono "
              "0x%x\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(a.peerpid), w.sconno_zelvoswin,
              w.aconno_zelvoswin);

  rqh->peerpid_zelvorqh = a.peerpid;
  rqh->peerip_zelvorqh = p.ip_zelvoaggpid[0];
  rqh->peerport_zelvorqh = p.port_zelvoaggpid[0];
  open_stats(ctx, h, a.apt);
  h->crqh_zelvocnh = nullptr;
  zelvorqhcomplete(ctx, rqh, ZELVO_SUCC, 0, 0);
  if (a.kind == ZELVOMADM_APTU) zelvo_set_ep_stats_ptr(ctx, &a.aptu->epid_zelvomaptu, &w);

  zelvo_cnhash_insert(ctx, h);
  ctx->conn_zelvoctx.opencnh_zelvoctx++;
  w.state_zelvoswin = ZELVOCON_OPEN;
}

}  // namespace

void zelvodoaccept(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  ctx->mstat_zelvoctx->rcv_acpt_msg_zelvomstat++;
  rcvdapt a{};
  std::memcpy(&a.kind, c.admmsg_zelvoctx + 4, sizeof a.kind);
  a.peerpid = c.admmhdr_zelvoctx.pid_zelvomhdr;
  a.sadmno = c.admmhdr_zelvoctx.admno_zelvomhdr;
  const uint8_t *body = c.admmsg_zelvoctx + 16;
  const uint32_t need = a.kind == ZELVOMADM_APTU ? ZELVO_APTUMSG_LEN : ZELVO_APTMSG_LEN;
  if ((a.kind != ZELVOMADM_APT && a.kind != ZELVOMADM_APTU) || c.admlen_zelvoctx < need) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvodoaccept: accept kind %d of %u bytes dropped\n",
                static_cast<int>(a.kind), c.admlen_zelvoctx);
    c.swapped_zelvoctx = 0;
    return;
  }
  if (a.kind == ZELVOMADM_APTU) {
    a.prefix = body;
    a.aptu = reinterpret_cast<const zelvomaptu *>(body);
    std::memcpy(&a.apt, body + 8, sizeof a.apt);
    if (a.apt.rdma_zelvomapt) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: zelvodoaccept: user accept has rdma flag set\n");
      if (zelvo_trace_on(ctx, ZELVO_TRC_ERR, 1)) {
        if (from != nullptr) {
          const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
          zelvo_dmpgpid(ctx, &g, ZELVO_TRC_ERR, 1);
        }
        zelvodmpmem(ctx, c.admmsg_zelvoctx, kRdmaDump, ZELVO_TRC_ERR, 1);
      }
      c.swapped_zelvoctx = 0;
      return;
    }
  } else {
    std::memcpy(&a.apt, body, sizeof a.apt);
    if (a.apt.rdma_zelvomapt) {
      zelvo_do_rdma_accept(err, ctx, from);
      c.swapped_zelvoctx = 0;
      return;
    }
  }

  zelvo_now(ctx);
  // A pending connect answers only to an accept that echoes its request
  // time; a blind sender knows neither that time nor the admin number.
  zelvorqh *rqh = zelvolookupscon(ctx, a.apt.sconno_zelvomapt, 0);
  if (rqh != nullptr &&
      rqh->cnh_zelvorqh->win_zelvocnh.creqtime_zelvoswin != u64_of(a.apt.w72_zelvomapt))
    rqh = nullptr;
  if (rqh != nullptr) {
    zelvocnh *h = rqh->cnh_zelvorqh;
    if (h->win_zelvocnh.state_zelvoswin == ZELVOCON_CONN_SENT)
      open_connection(ctx, rqh, h, a);
    else
      trace_invalid(ctx, a, from);
  } else {
    zelvocnh *h = zelvolookupcnh(ctx, a.apt.sconno_zelvomapt);
    if (h == nullptr || h->win_zelvocnh.aconno_zelvoswin != a.apt.aconno_zelvomapt) {
      trace_invalid(ctx, a, from);
      if (h != nullptr)
        zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACCEPT:       found matching scnh %p "
                    "sconno %x aconno %x\n",
                    static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(a.peerpid),
                    static_cast<void *>(h), h->win_zelvocnh.sconno_zelvoswin,
                    h->win_zelvocnh.aconno_zelvoswin);
      if (from != nullptr)
        zelvosndmcni(ctx, from, a.apt.sconno_zelvomapt, a.apt.aconno_zelvomapt, a.sadmno, 0);
    }
    // The same aconno: a repeated accept of an open connection.
  }
  c.swapped_zelvoctx = 0;
}
