// The accept of a memory-copy connect (kind 31, or kind 12 with its RDMA
// byte set), read from the admin receive buffer. It comes from the
// network: it is taken only for a pending connect of the same connection
// number, from the owner the handle connected to, carrying the connect's
// own time stamp, while the handle is connecting. A late or forged accept
// is answered as an unknown connection; a repeated one for an open handle
// is ignored.
#include <arpa/inet.h>

#include <cstring>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/conn_events.h"
#include "core/conn_hooks.h"
#include "core/lookup.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "conn/accept.h"
#include "conn/lookup_mcph.h"
#include "conn/path.h"
#include "diag/diag.h"
#include "core/wire_dump.h"
#include "osd/ipstr.h"
#include "core/admin_kinds.h"
#include "core/region_hooks.h"
#include "core/connection.h"

namespace {

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

struct accept_msg {
  uint16_t kind;
  const zelvomapt *apt;
  uint8_t prefix5;          // the owner's update byte (kind 31)
  const zelvoepid *epid;    // kind 31
};

accept_msg read_accept(zelvoctx *ctx) {
  const zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvomadm_hdr h;
  std::memcpy(&h, c.admmsg_zelvoctx, sizeof h);
  const uint8_t *body = c.admmsg_zelvoctx + sizeof h;
  accept_msg a{h.kind_zelvomadm, nullptr, 0, nullptr};
  if (a.kind == ZELVOMADM_APTR) {
    const auto *r = reinterpret_cast<const zelvomaptr *>(body);
    a.apt = &r->apt_zelvomaptr;
    a.prefix5 = r->b5_zelvomaptr;
    a.epid = &r->epid_zelvomaptr;
  } else {
    a.apt = reinterpret_cast<const zelvomapt *>(body);
  }
  return a;
}

uint64_t stamp(const zelvomapt *a) {
  return a->w72_zelvomapt[0] | (uint64_t{a->w72_zelvomapt[1]} << 32);
}

// The pending connect this accept answers, or null.
zelvorqh *pending_for(zelvoctx *ctx, const zelvomapt *a, uint32_t admno) {
  zelvorqh *rqh = zelvolookupscon(ctx, a->sconno_zelvomapt, 1);
  if (rqh == nullptr) return nullptr;
  auto *m = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
  if (m == nullptr || m->crqh_zelvomcph != rqh) return nullptr;
  const zelvoswin &w = m->swin_zelvomcph;
  if (w.aadmno_zelvoswin != admno || w.creqtime_zelvoswin != stamp(a)) return nullptr;
  if (w.state_zelvoswin != ZELVOCON_CONN_SENT && w.state_zelvoswin != ZELVOCON_START)
    return nullptr;
  return rqh;
}

// The line of an accept with the sender's address: a warning at level 2,
// or (level 0) a line whatever the settings.
#define ZELVO_ACPT_LINE(ctx, level, text, peer, from)                                              \
  do {                                                                                             \
    const uint32_t ip_ = (from) != nullptr ? (from)->ip_szelvoptid : 0;                          \
    const int port_ = (from) != nullptr ? static_cast<int>(ntohs((from)->port_szelvoptid)) : 0;  \
    if ((level) == 0)                                                                              \
      ZELVO_TRACE_IP_IF(zelvo_trace_on, ctx, 0, 0,                                                 \
                        "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: " text "%s:%d\n",   \
                        "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: " text                \
                        "(redacted)%s:%d\n",                                                   \
                        me(ctx), peer, ZELVO_IPTXT(ip_), port_);                                  \
    else                                                                                           \
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, level,                                   \
                     "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: " text "%s:%d\n",      \
                     "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: " text                   \
                     "(redacted)%s:%d\n",                                                      \
                     me(ctx), peer, ZELVO_IPTXT(ip_), port_);                                     \
  } while (0)

}  // namespace

void zelvo_do_rdma_accept(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvomhdr &mh = c.admmhdr_zelvoctx;
  const int peer = static_cast<int>(mh.pid_zelvomhdr);
  const accept_msg a = read_accept(ctx);
  const uint32_t sconno = a.apt->sconno_zelvomapt, aconno = a.apt->aconno_zelvomapt;

  // 1. The pending connect it answers.
  zelvorqh *rqh = pending_for(ctx, a.apt, mh.admno_zelvomhdr);
  if (rqh == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: conn rqh identified by sconno "
                "0x%x aconno 0x%x not found\n",
                me(ctx), peer, sconno, aconno);
    if (zelvomcph *m = zelvolookupmcph(ctx, mh.admno_zelvomhdr, sconno);
        m != nullptr && m->swin_zelvomcph.state_zelvoswin == ZELVOCON_OPEN &&
        m->swin_zelvomcph.aconno_zelvoswin == aconno) {
      zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: duplicate accept. connection "
                  "already accepted and in OPEN state\n",
                  me(ctx), peer);
      c.swapped_zelvoctx = 0;
      return;
    }
    if (from != nullptr) zelvosndmcni(ctx, from, sconno, aconno, mh.admno_zelvomhdr, 1);
    c.swapped_zelvoctx = 0;
    return;
  }

  // 2. The handle leaves connecting.
  auto *m = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
  zelvoswin &w = m->swin_zelvomcph;
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODORDMA_ACPT: conn rqh %p sconno 0x%x aconno "
              "0x%x key: %u state %u accepted\n",
              me(ctx), peer, static_cast<void *>(rqh), sconno, aconno, a.apt->w20_zelvomapt,
              static_cast<unsigned>(w.state_zelvoswin));
  m->crqh_zelvomcph = nullptr;
  szelvoq_remove(&rqh->links_zelvorqh);

  // 3. Accept number, key, open.
  w.aconno_zelvoswin = aconno;
  m->key_zelvomcph = a.apt->w20_zelvomapt;
  w.state_zelvoswin = ZELVOCON_OPEN;
  if (a.kind == ZELVOMADM_APTR) m->acptbyte_zelvomcph = a.prefix5;

  // 4. An owner with a key names the port updates go to.
  if (m->key_zelvomcph == 0) {
    ZELVO_ACPT_LINE(ctx, 2, "CONNECTED TO OLD CLIENT - ", peer, from);
  } else {
    zelvooserr perr{};
    m->admpid_zelvomcph = a.apt->aggpid_zelvomapt;
    if (zelvo_id2pt_rte(ctx, &m->admpid_zelvomcph, &c.port_zelvoctx.apt_zelvot, &m->admpt_zelvomcph,
                        &perr, 0, w.ant_zelvoswin, nullptr, 0, nullptr,
                        "rpcmcpy2:adm") != ZELVO_SUCC) {
      ZELVO_ACPT_LINE(ctx, 0, "could not identify remote port from ", peer, from);
      zelvo_dmpaggpid(ctx, &a.apt->aggpid_zelvomapt, 0, 0);
      zelvo_freei(ctx, rqh, "zelvomem:(rqh):28339", 28339);
      zelvo_close_mcph(ctx, m);
      c.swapped_zelvoctx = 0;
      return;
    }
  }

  // 5. and 6. RDMA push, and the owner's endpoint statistics.
  m->rdmamode_zelvomcph = zelvo_rds_on(ctx) && a.apt->b17_zelvomapt != 0 &&
                                  (m->admpt_zelvomcph.flags_zelvoaggpt & ZELVO_APT_ZCOPY1) != 0
                              ? 1
                              : 0;
  if (a.kind == ZELVOMADM_APTR) zelvo_set_ep_stats_ptr(ctx, a.epid, &w);

  // 7. Copies already queued take the accept number.
  const uint32_t acn = w.transform_side_zelvoswin ? __builtin_bswap32(aconno) : aconno;
  for (szelvoq *q = m->sendq_zelvomcph.next_szelvoq; q != &m->sendq_zelvomcph; q = q->next_szelvoq)
    zelvo_rqh_of(q)->mhdr_zelvorqh.acno_zelvomhdr = acn;

  // 8. Active.
  szelvoq_remove(&m->links_zelvomcph);
  szelvoq_push_tail(&ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_ACTIVE], &m->links_zelvomcph);
  zelvo_freei(ctx, rqh, "zelvomem:(rqh):28365", 28365);
  c.swapped_zelvoctx = 0;
}
