// Aggregated ports: creation with one OS port per used address (or per
// configured address in all-addresses mode), the aggregated port id that
// describes them to peers, the port poll array once many ports are in use,
// the ports' receive buffers and deletion.
#include <arpa/inet.h>

#include <cstring>

#include "core/conn_hooks.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/trace.h"
#include "conn/aggport.h"
#include "conn/qos.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"
#include "osd/port.h"
#include "osd/proc.h"
#include "osd/sockbuf.h"

namespace {

constexpr uint32_t kQosLevel = 4;
constexpr const char *kLoc = "zelvocpt";

// Where member i goes: the address it binds and what the context knows of
// that address.
struct memberplan {
  uint32_t ip;
  uint32_t nsmid;
  uint8_t maskbits;
  uint8_t lidx;
};

// The members to make, in order. All-addresses mode takes the configured
// list, at most four of it, each address standing in for network 0.
uint32_t plan_members(zelvoctx *ctx, bool allips, memberplan *out) {
  const zelvoctxnet &n = ctx->net_zelvoctx;
  const uint32_t nused = n.nusedif_zelvoctxnet < ZELVO_MAXPT ? n.nusedif_zelvoctxnet : ZELVO_MAXPT;
  if (nused == 0) return 0;
  if (allips) {
    const uint32_t cnt = n.nips_zelvoctxnet < ZELVO_MAXPT ? n.nips_zelvoctxnet : ZELVO_MAXPT;
    const uint8_t bits = static_cast<uint8_t>(zelvo_kvtnet_to_maskbits(ctx, 0));
    for (uint32_t i = 0; i < cnt; i++)
      out[i] = {n.ips_zelvoctxnet[i], n.ownid_zelvoctxnet[0], bits, 0};
    return cnt;
  }
  for (uint32_t i = 0; i < nused; i++)
    out[i] = {n.usedif_zelvoctxnet[i].ip_iattr, n.ownid_zelvoctxnet[i],
              static_cast<uint8_t>(zelvo_kvtnet_to_maskbits(ctx, i)), static_cast<uint8_t>(i)};
  return nused;
}

// The port poll array of the wait loop, allocated by the first creation
// that finds ZELVO_PTARR_MINPORTS ports in use. 1, or 2 with err filled.
int port_array(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvorgnstate &r = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  const uint32_t rdma = (ctx->iflags_zelvoctx & ZELVO_IFLG_RDMAPT) ? 1 : 0;
  const int64_t used = int64_t{c.npt_zelvoctx} + 1 + c.nsports_zelvoctx + r.nrgns_zelvorgnstate -
                       int64_t{r.nshrgns_zelvorgnstate} + rdma;
  if (used < ZELVO_PTARR_MINPORTS || c.ptarr_zelvoctx != nullptr) return ZELVO_SUCC;
  const uint32_t nip = ctx->net_zelvoctx.nusedif_zelvoctxnet;
  const uint32_t entries = nip * ZELVO_PTARR_PERIP + ZELVO_PTARR_EXTRA;
  zelvo_err_clear(err);
  void *p = zelvo_alloci(err, ctx, uint64_t{entries} * ZELVO_PTARR_ENTRY, ZELVO_ALLOC_ZERO,
                         "zelvomem:ptarr:38991", 38991);
  if (p == nullptr) {
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_createport: sport malloc failed - ipcnt: %d npt: %d "
                "nshpt: %d nrgn: %d nshrgn: %d rdma: %d used: %d default: %d max: %d\n",
                static_cast<int>(nip), static_cast<int>(c.npt_zelvoctx),
                static_cast<int>(c.nsports_zelvoctx), static_cast<int>(r.nrgns_zelvorgnstate),
                static_cast<int>(r.nshrgns_zelvorgnstate), static_cast<int>(rdma),
                static_cast<int>(used), static_cast<int>(ZELVO_PTARR_MINPORTS),
                static_cast<int>(entries));
    return ZELVO_FAIL;
  }
  c.ptarr_zelvoctx = p;
  zelvo_pollset_changed(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvo_createport: sport alloced - ipcnt: %d npt: %d nshpt: %d "
              "nrgn: %d nshrgn: %d rdma: %d used: %d default: %d max: %d\n",
              static_cast<int>(nip), static_cast<int>(c.npt_zelvoctx),
              static_cast<int>(c.nsports_zelvoctx), static_cast<int>(r.nrgns_zelvorgnstate),
              static_cast<int>(r.nshrgns_zelvorgnstate), static_cast<int>(rdma), static_cast<int>(used),
              static_cast<int>(ZELVO_PTARR_MINPORTS), static_cast<int>(entries));
  return ZELVO_SUCC;
}

// A member that could not be made takes down the members made before it,
// so that a failed creation leaves no socket behind. The first failure
// stays in err.
void close_made(zelvoctx *ctx, zelvoaggpt *apt, uint32_t made) {
  for (uint32_t i = 0; i < made; i++) {
    szelvot *pt = zelvo_aggpt_os(apt, i);
    const bool owns = pt->local_szelvot == pt && pt->sock_szelvot.fd_sszelvosock >= 0;
    zelvooserr scratch{};
    szelvo_deleteport(&scratch, zelvo_osctx(ctx), pt);
    if (owns) ctx->sockseq_zelvoctx++;
  }
  apt->ptcnt_zelvoaggpt = 0;
  zelvo_pollset_changed(ctx);
}

// RDS ports carry the context's QoS level when QoS was asked for and the
// sockets support it; the admin port finds out whether they do.
void rds_qos(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt, uint32_t flags) {
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS) return;
  if (apt == &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot) zelvo_check_qos_support(err, ctx, flags);
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS) || !(ctx->iflags_zelvoctx & ZELVO_IFLG_QOSREQ))
    return;
  const uint32_t level = (ctx->iflags_zelvoctx & ZELVO_IFLG_QOS2LANE) ? 0 : kQosLevel;
  // A level has one QoS port: the first port made with it keeps it.
  if (ctx->conn_zelvoctx.qos_port_zelvoctx[level] != nullptr) return;
  zelvo_trace(ctx, ZELVO_TRC_CON, 1u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvo_createport: setting QOS to %u for KVT-IPC\n", level);
  zelvo_set_qos_pt(ctx, apt, level);
}

}  // namespace

int zelvo_createport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt, zelvoaggpid *aggpid,
                     szelvocptext *ext, uint32_t flags) {
  // The extension record: the caller's, or the default one.
  szelvocptext def;
  if (ext == nullptr) {
    std::memset(&def, 0, sizeof def);
    def.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
    def.flags_szelvocptext = SZELVOCPTEXT_REUSE;
    ext = &def;
  }
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_INETCTX) {
    ext->flags_szelvocptext |= SZELVOCPTEXT_INET;
    ext->inet_szelvocptext = ctx->ipcctx_zelvoctx[1];
  }
  if (ctx->rdstrans_zelvoctx == SZELVO_RDSTRANS_IB || ctx->rdstrans_zelvoctx == SZELVO_RDSTRANS_TCP) {
    ext->flags_szelvocptext |= SZELVOCPTEXT_RDSTRANS;
    ext->rdstrans_szelvocptext = ctx->rdstrans_zelvoctx;
  }

  // Transport and addresses.
  const bool rds = zelvo_rds_on(ctx);
  const uint8_t sproto = rds ? SZELVO_PROTO_RDS : SZELVO_PROTO_UDP;
  const bool allips = (flags & ZELVO_CPT_ALLIPS) && (ctx->iflags_zelvoctx & ZELVO_IFLG_ALLIPS);
  const uint32_t sflags = (flags & ZELVO_CPT_SOCKTRC)
                              ? (SZELVO_SOCK_INUSE_ANY | SZELVO_SOCK_TRC_RDS)
                              : SZELVO_SOCK_INUSE_ANY;
  std::memset(static_cast<void *>(apt), 0, sizeof *apt);
  memberplan plan[ZELVO_MAXPT];
  const uint32_t cnt = plan_members(ctx, allips, plan);
  if (cnt == 0) {
    zelvo_err(err, 0, "no local address", kLoc);
    return ZELVO_FAIL;
  }

  // The port poll array, before any socket exists.
  if (port_array(err, ctx) != ZELVO_SUCC) return ZELVO_FAIL;

  // The members.
  bool allzc = true;
  const zelvoctxnet &n = ctx->net_zelvoctx;
  for (uint32_t i = 0; i < cnt; i++) {
    zelvoaggmem &m = apt->pt_zelvoaggpt[i];
    szelvoptid bound{};
    if (szelvo_createportex(err, zelvo_osctx(ctx), sproto, plan[i].ip, 0, &m.pt_zelvoaggmem, &bound,
                            ext, sflags) != SZELVO_SUCC) {
      close_made(ctx, apt, i);
      return ZELVO_FAIL;
    }
    ctx->sockseq_zelvoctx++;
    if (allips) {
      for (uint32_t u = 0; u < n.nusedif_zelvoctxnet && u < ZELVO_MAXPT; u++) {
        if (n.usedif_zelvoctxnet[u].ip_iattr != plan[i].ip) continue;
        apt->affips_zelvoaggpt[apt->affipcnt_zelvoaggpt++] = static_cast<uint8_t>(i);
        break;
      }
    }
    if (!(m.pt_zelvoaggmem.sock_szelvot.flags_sszelvosock & SSZELVOSOCK_ZCOPY)) allzc = false;
    m.nsmid_zelvoaggmem = plan[i].nsmid;
    m.idx_zelvoaggmem = static_cast<uint8_t>(i);
    m.lidx_zelvoaggmem = plan[i].lidx;
    aggpid->ip_zelvoaggpid[i] = bound.ip_szelvoptid;
    aggpid->port_zelvoaggpid[i] = bound.port_szelvoptid;
    aggpid->mask_zelvoaggpid[i] = plan[i].maskbits;
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 1u,
                   "ZELVO:[%llx.%lld]{%s}: zelvo_createport: aggpt[%d] %s:%d (r:%d,nsm:0x%x)\n",
                   "ZELVO:[%llx.%lld]{%s}: zelvo_createport: aggpt[%d] %s(redacted):%d "
                   "(r:%d,nsm:0x%x)\n",
                   static_cast<int>(i), ZELVO_IPTXT(bound.ip_szelvoptid),
                   static_cast<int>(ntohs(bound.port_szelvoptid)),
                   static_cast<int>(m.lidx_zelvoaggmem), m.nsmid_zelvoaggmem);
  }

  // Count, random values, flags.
  aggpid->ptcnt_zelvoaggpid = static_cast<uint8_t>((aggpid->ptcnt_zelvoaggpid & ~0x7u) | cnt);
  apt->ptcnt_zelvoaggpt = cnt;
  zelvo_pollset_changed(ctx);
  apt->rtrover_zelvoaggpt = szelvo_rand(zelvo_osctx(ctx));
  apt->affiprover_zelvoaggpt = szelvo_rand(zelvo_osctx(ctx));
  uint16_t fl = allips ? ZELVO_APT_ALLIPS : ZELVO_APT_ORDINARY;
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) fl |= ZELVO_APT_MONON;
  if (allzc) fl |= ZELVO_APT_ZCOPY;
  apt->flags_zelvoaggpt = fl;

  // Transport and MTU; QoS on RDS.
  if (!rds) {
    aggpid->proto_zelvoaggpid = ZELVO_PROTO_UDP;
    aggpid->mtu_zelvoaggpid = static_cast<uint16_t>(n.mtu_zelvoctxnet);
    return ZELVO_SUCC;
  }
  aggpid->proto_zelvoaggpid = ZELVO_PROTO_RDS;
  aggpid->mtu_zelvoaggpid = 0;
  rds_qos(err, ctx, apt, flags);
  return ZELVO_SUCC;
}

// Socket buffers of an aggregated port: every member sized alike, the
// receive buffer first.
void zelvo_set_udp_buf(zelvoctx *ctx, zelvoaggpt *apt, uint32_t size, uint32_t flags) {
  const uint32_t forced = (flags & ZELVO_UDPBUF_FORCED) ? 1 : 0;
  const uint32_t cnt = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < cnt; i++) {
    szelvot *pt = zelvo_aggpt_os(apt, i);
    if (flags & ZELVO_UDPBUF_RCV) szelvo_set_udp_buf(zelvo_osctx(ctx), pt, size, 0, forced);
    if (flags & ZELVO_UDPBUF_SND) szelvo_set_udp_buf(zelvo_osctx(ctx), pt, size, 1, forced);
  }
}

// The receive buffer takes 2 MB (insisting) for a big-send client, else
// 128 KB; the send buffer 256 KB. The self-test raises both from there.
void zelvo_size_admin_bufs(zelvoctx *ctx, bool big) {
  zelvoaggpt *apt = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const uint32_t rcv = big ? ZELVO_ADMBUF_RCV_BIG : ZELVO_ADMBUF_RCV;
  zelvo_set_udp_buf(ctx, apt, rcv, big ? (ZELVO_UDPBUF_RCV | ZELVO_UDPBUF_FORCED) : ZELVO_UDPBUF_RCV);
  zelvo_set_udp_buf(ctx, apt, ZELVO_ADMBUF_SND, ZELVO_UDPBUF_SND);
  ctx->rcvbuf_zelvoctx = rcv;
  ctx->sndbuf_zelvoctx = ZELVO_ADMBUF_SND;
}

// Aggregated port deletion: every member's socket is closed, also after
// one of them fails to close, so that a deleted port holds no descriptor.
int zelvo_deleteport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt) {
  int rc = ZELVO_SUCC;
  zelvooserr scratch{};
  const uint32_t cnt = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < cnt; i++) {
    szelvot *pt = zelvo_aggpt_os(apt, i);
    // Destination records and members closed before own no socket.
    const bool owns = pt->local_szelvot == pt && pt->sock_szelvot.fd_sszelvosock >= 0;
    if (szelvo_deleteport(rc == ZELVO_SUCC ? err : &scratch, zelvo_osctx(ctx), pt) != SZELVO_SUCC)
      rc = ZELVO_FAIL;
    if (owns) ctx->sockseq_zelvoctx++;
  }
  apt->ptcnt_zelvoaggpt = 0;
  zelvo_pollset_changed(ctx);
  return rc;
}
