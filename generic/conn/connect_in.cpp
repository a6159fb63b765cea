// Accepting side of the connect handshake: a connect (kind 1, or kind 28
// with the connector's endpoint id and an optional extension carrying a
// connect cookie) is answered by an accept, refused (kind 14), reported as
// aimed at an unknown port (kind 17) or left for the connector's
// retransmission. A new connect makes an accept handle and enters it in the
// context's and the port's tables. The steps run in a fixed order, and the
// order decides which answer wins.
#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "core/accept_handle.h"
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/conn_hooks.h"
#include "core/flags.h"
#include "core/port_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/accept.h"
#include "conn/accept_close.h"
#include "conn/admin.h"
#include "conn/control_send.h"
#include "conn/aggport.h"
#include "conn/connect.h"
#include "conn/endpoint_id.h"
#include "core/lookup.h"
#include "conn/path.h"
#include "core/port_ids.h"
#include "core/wire_dump.h"
#include "diag/diag.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kBodyOff = 16;                    // admin header
constexpr uint32_t kConuLen = sizeof(zelvomconu);    // 256
constexpr uint32_t kExtHdrMin = 16;
constexpr uint32_t kExtMax = 300;
constexpr uint32_t kCookieMax = 256;
constexpr uint64_t kBufMin = 0x20000;
constexpr uint64_t kBufMaxUdp = 0x200000;
constexpr uint64_t kBufMaxRds = 0x400000;
constexpr uint32_t kAckDelayNum = 3;
constexpr uint32_t kAckDelayDen = 4;
constexpr uint32_t kNoBirth = 0xFFFFFFFF;
constexpr uint64_t kMark0 = 1000;
constexpr int kAchFreeLine = 25414;

// The connection-hash slot of the services block, called with the
// arguments the accept gives it.
using conhash_fn = int (*)(void *hdl, uint32_t cand, const void *cookie, uint32_t cookielen,
                           uint32_t *hash, void *out, uint32_t *outlen, uint32_t zero);

// What the handler takes from the received connect.
struct rcvdcon {
  uint16_t kind;
  zelvomcon con;
  zelvoepid epid;             // kind 28
  uint8_t minor;              // protocol minor version, 0 for kind 1
  const uint8_t *cookie;      // inside the receive area, or null
  uint32_t cookielen;
  uint8_t qos;
  uint32_t peerpid;           // the sender's process id
  uint16_t seqn;              // the connect's fragment sequence number
};

// Clears the byte-swapped note on every way out, after any answer that
// reads it has gone.
struct swapped_note {
  zelvoctx *ctx;
  ~swapped_note() { ctx->conn_zelvoctx.swapped_zelvoctx = 0; }
};

uint32_t le32(const uint8_t *b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void dump_from(zelvoctx *ctx, const szelvoptid *from, uint32_t cat, uint32_t level) {
  if (from == nullptr) return;
  const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
  zelvo_dmpgpid(ctx, &g, cat, level);
}

void dump_headings(zelvoctx *ctx, const szelvoptid *from, const zelvoaggpid *aggpid,
                   uint32_t cat, uint32_t level) {
  zelvo_dtrace(ctx, cat, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   Dumping From:\n");
  dump_from(ctx, from, cat, level);
  zelvo_dtrace(ctx, cat, level, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}:   Dumping Connector's Admin AGGPID:\n");
  zelvo_dmpaggpid(ctx, aggpid, cat, level);
}

void refuse(zelvoctx *ctx, const szelvoptid *from, const rcvdcon &m) {
  zelvosndmcnr(ctx, from, m.con.sconno_zelvomcon, m.con.admno_zelvomcon, m.peerpid);
}

// Kind 28: the prefix and the extension. False when the extension is not
// understood and the connect is refused.
bool read_extension(zelvoctx *ctx, const szelvoptid *from, rcvdcon &m) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  uint8_t *body = c.admmsg_zelvoctx + kBodyOff;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m.peerpid);
  m.minor = body[5];
  if (body[4] != 1) return true;
  uint8_t *ext = body + kConuLen;
  // What of the extension arrived; the header, cookie and trailing admin
  // number copy must all lie inside it.
  const uint32_t have = c.admlen_zelvoctx > kBodyOff + kConuLen
                            ? c.admlen_zelvoctx - kBodyOff - kConuLen
                            : 0;
  auto not_understood = [&] {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: did not understand con extension\n",
                me, peer);
    zelvodmpmem(ctx, ext, have < 8 ? have : 8, ZELVO_TRC_ERR, 0);
    dump_from(ctx, from, 0, 0);
    return false;
  };
  if (have < kExtHdrMin) return not_understood();
  if (c.swapped_zelvoctx)
    zelvotransform_int(ctx, ext, nullptr, kExtHdrMin, meblordan_convert_zelvomconextv1, nullptr,
                       0, 0, 0, __LINE__);
  zelvomconextv1 x;
  std::memcpy(&x, ext, sizeof x);
  if (le32(x.admno_zelvomconextv1) != m.con.admno_zelvomcon || x.extlen_zelvomconextv1 < kExtHdrMin)
    return true;
  // The sums at full width: a 16-bit sum would wrap and let a cookie be
  // read from far past the message.
  const uint32_t hl = x.hdrlen_zelvomconextv1;
  const uint32_t cl = x.cookielen_zelvomconextv1;
  const uint32_t sum = hl + cl;
  if (hl == 0 || sum + 4 > x.extlen_zelvomconextv1 || sum >= kExtMax || hl < kExtHdrMin ||
      cl > kCookieMax || hl % 8 != 0 || sum + 4 > have)
    return not_understood();
  if (le32(ext + sum) != m.con.admno_zelvomcon) return not_understood();
  m.cookie = cl != 0 ? ext + hl : nullptr;
  m.cookielen = cl;
  m.qos = x.qos_zelvomconextv1;
  return true;
}

void dispose(zelvoctx *ctx, zelvot *pt, zelvoach *ach) {
  ach->win_zelvoach.state_zelvoswin = AZELVOCON_CLOSED;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED) {
    zelvo_freei(ctx, ach, "zelvomem:(ach):25414", kAchFreeLine);
    return;
  }
  szelvoq_init(&ach->anhlinks_zelvoach);
  szelvoq_init(&ach->hlinks_zelvoach);
  szelvoq_push_tail(zelvo_ptq(&pt->freeach_zelvot), &ach->links_zelvoach);
  pt->nfreeach_zelvot++;
}

void init_links(zelvoach *ach) {
  for (szelvoq *q : {&ach->links_zelvoach, &ach->anhlinks_zelvoach, &ach->hlinks_zelvoach,
                     &ach->pzcpylink_zelvoach, &ach->ackl_zelvoach, &ach->raml_zelvoach,
                     &ach->zcpyq_zelvoach, &ach->pblinks_zelvoach, &ach->winrq_zelvoach})
    szelvoq_init(q);
}

// Reaping switch and its line.
void set_reaping(zelvoctx *ctx, zelvoach *ach, const rcvdcon &m) {
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m.peerpid);
  const zelvoaggpid &pa = m.con.id_zelvomcon.aggpid_zelvoid;
  const uint32_t inst = m.con.w156_zelvomcon[0], inc = m.con.w156_zelvomcon[1],
                 birth = m.con.w156_zelvomcon[2];
  ach->reap_zelvoach = 1;
  if (ctx->prm_zelvoctx.achreap_zelvoprmst == 0) {
    ach->reap_zelvoach = 0;
  } else if (inst == 0) {
    ach->reap_zelvoach = 0;
    zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: reaping disabled for ach %p invalid "
                "instance number 0\n",
                me, peer, static_cast<void *>(ach));
  } else if (birth == kNoBirth) {
    ach->reap_zelvoach = 0;
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: reaping disabled for ach %p invalid "
                "binc number -1\n",
                me, peer, static_cast<void *>(ach));
  } else if (pa.ip_zelvoaggpid[0] == 0) {
    ach->reap_zelvoach = 0;
    zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: reaping disabled for ach %p invalid "
                "monitor IP address 0\n",
                me, peer, static_cast<void *>(ach));
  } else if (pa.port_zelvoaggpid[0] == 0) {
    ach->reap_zelvoach = 0;
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: reaping disabled for ach %p UDP "
                "monitor port address 0\n",
                me, peer, static_cast<void *>(ach));
  } else {
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3,
                   "ZELVO:[%llx.%lld]{%s}:   reaping enabled for ach %p <%d,%d,%d> viglid "
                   "[%s:%d/%x]\n",
                   "ZELVO:[%llx.%lld]{%s}:   reaping enabled for ach %p <%d,%d,%d> viglid "
                   "[%s(redacted):%d/%x]\n",
                   static_cast<void *>(ach), static_cast<int>(inst), static_cast<int>(inc),
                   static_cast<int>(birth), ZELVO_IPTXT(pa.ip_zelvoaggpid[0]),
                   static_cast<int>(ntohs(pa.port_zelvoaggpid[0])), m.con.id_zelvomcon.admno_zelvoid);
  }
}

// Open count, report mark and watermarks.
void count_open(zelvoctx *ctx, zelvot *pt) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  c.ach_count_zelvoctx++;
  if (auto *st = static_cast<zelvopstat *>(pt->stats_zelvot)) {
    st->ach_zelvopstat++;
    st->acpt_zelvopstat++;
  }
  uint64_t &mark = ctx->prm_zelvoctx.hiwat64_zelvoprmst;
  if (mark == 0) mark = kMark0;
  if (c.ach_count_zelvoctx == mark) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: zelvodocon: ach count at %d\n",
                static_cast<int>(c.ach_count_zelvoctx));
    mark *= 2;
  }
  if (c.ach_count_zelvoctx > c.achhiwm_zelvoctx) {
    const uint32_t ol = c.achlowm_zelvoctx, oh = c.achhiwm_zelvoctx;
    ctx->flags_zelvoctx |= ZELVO_FLG_FASTREAP;
    c.achhiwm_zelvoctx = oh * 2;
    c.achlowm_zelvoctx = c.achhiwm_zelvoctx / 4;
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: adjust ach watermarks up [%u,%u] => [%u,%u] (count: %d) - "
                "schedule fast reap\n",
                ol, oh, c.achlowm_zelvoctx, c.achhiwm_zelvoctx,
                static_cast<int>(c.ach_count_zelvoctx));
  }
}

void enter_tables(zelvoctx *ctx, zelvot *pt, zelvoach *ach, const rcvdcon &m) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvoswin &w = ach->win_zelvoach;
  zelvoepid epid;
  if (m.kind == ZELVOMADM_CONU)
    epid = m.epid;
  else
    zelvo_build_epid(ctx, &m.con.aggpid_zelvomcon, 0, 0, &epid);
  zelvo_set_ep_stats_ptr(ctx, &epid, &w);
  auto *achtbl = static_cast<szelvoq *>(c.achtbl_zelvoctx);
  auto *anhtbl = static_cast<szelvoq *>(c.anhtbl_zelvoctx);
  ZELVO_ASSERTX(ctx, "zelvodocon: tables", achtbl != nullptr && anhtbl != nullptr,
                "ctx->achtbl_zelvoctx && ctx->anhtbl_zelvoctx");
  szelvoq_push_tail(zelvo_ptq(&achtbl[w.aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS]),
                    &ach->links_zelvoach);
  szelvoq_push_tail(zelvo_ptq(&anhtbl[w.sconno_zelvoswin % ZELVO_ANHTBL_BUCKETS]),
                    &ach->anhlinks_zelvoach);
  if (auto *ht = static_cast<szelvoq *>(pt->hashtbl)) {
    szelvoq *h = ach->hash_zelvoach == 0 ? zelvo_ptq(&pt->nohash_zelvot)
                                         : zelvo_ptq(&ht[ach->hash_zelvoach % ZELVO_HASHTBL_BUCKETS]);
    szelvoq_push_tail(h, &ach->hlinks_zelvoach);
  }
  zelvo_initialize_ackseg(ctx, &w, &ach->ackmhdr_zelvoach,
                          reinterpret_cast<zelvomadm *>(ach->ackmsg_zelvoach), &ach->ackseg_zelvoach);
}

// Socket receive buffers, once per port, from its posted receives.
void size_buffers(zelvoctx *ctx, zelvot *pt, const rcvdcon &m) {
  if (pt->flags_zelvot & ZELVO_PT_BUFSIZED) return;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m.peerpid);
  if (pt->free_rbufs_zelvot == 0) {
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: WARNING: No receive requests "
                "postedto port %p\n",
                me, peer, static_cast<void *>(pt));
    if (zelvo_trace_on(ctx, ZELVO_TRC_ERR, 2)) zelvo_dmpaggpid(ctx, &pt->aggpid_zelvot, ZELVO_TRC_ERR, 2);
    return;
  }
  pt->flags_zelvot |= ZELVO_PT_BUFSIZED;
  const uint64_t n = pt->free_rbufs_zelvot;
  const uint64_t len = pt->msgsz_zelvot;
  uint64_t size = kBufMaxRds;
  // An RPC port takes the largest buffer.
  if (!(pt->flags_zelvot & ZELVORPC)) {
    // In 64 bits: many large receives would wrap a 32-bit product.
    size = 2 * n * len + kBufMin;
    const uint64_t cap = zelvo_rds_on(ctx) ? kBufMaxRds : kBufMaxUdp;
    if (size > cap) size = cap;
    if (size < kBufMin) size = kBufMin;
  }
  zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}:   set_udp_buf(port %p) nrcvbufs %d rcvbufsz %d sockbufsz "
              "%d\n",
              static_cast<void *>(pt), static_cast<int>(n), static_cast<int>(len),
              static_cast<int>(size));
  zelvo_set_udp_buf(ctx, &pt->apt_zelvot, static_cast<uint32_t>(size), ZELVO_UDPBUF_RCV);
}

}  // namespace

void zelvodocon(zelvoctx *ctx, const szelvoptid *from) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const swapped_note note{ctx};
  ctx->mstat_zelvoctx->rcv_con_msg_zelvomstat++;

  rcvdcon m{};
  std::memcpy(&m.kind, c.admmsg_zelvoctx + 4, sizeof m.kind);
  m.peerpid = c.admmhdr_zelvoctx.pid_zelvomhdr;
  m.seqn = c.admfhdr_zelvoctx.seqn_zelvofhdr;
  const uint8_t *body = c.admmsg_zelvoctx + kBodyOff;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m.peerpid);
  const uint32_t lvl = m.seqn < 3 ? 2 : 3;

  // The body and, for kind 28, the prefix and the extension.
  if (m.kind == ZELVOMADM_CONU) {
    const auto *u = reinterpret_cast<const zelvomconu *>(body);
    std::memcpy(&m.con, &u->con_zelvomconu, sizeof m.con);
    std::memcpy(&m.epid, &u->epid_zelvomconu, sizeof m.epid);
    if (!read_extension(ctx, from, m)) {
      refuse(ctx, from, m);
      return;
    }
  } else {
    std::memcpy(&m.con, body, sizeof m.con);
  }
  // A QoS level without a slot in the level table is taken as 0.
  if (m.qos >= ZELVO_QOS_LEVELS) m.qos = 0;

  if (m.con.rdma_zelvomcon) {
    zelvo_trace(ctx, ZELVO_TRC_CON, lvl, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: attempt to set up RDMA connect to "
                "user port ...\n",
                me, peer);
    return;
  }

  zelvot *pt = zelvolookuppt(ctx, m.con.ptno_zelvomcon);
  if (pt == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, lvl, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: attempt to connect to invalid zelvo "
                "port number 0x%x from ...\n",
                me, peer, m.con.ptno_zelvomcon);
    if (zelvo_trace_on(ctx, ZELVO_TRC_CON, lvl)) dump_from(ctx, from, ZELVO_TRC_CON, lvl);
    zelvosndmpti(ctx, m.con.ptno_zelvomcon, from, m.con.admno_zelvomcon, m.peerpid);
    return;
  }

  if (c.admmhdr_zelvoctx.flgs_zelvomhdr & ZELVOMHDR_FLG_RETRY) ctx->mstat_zelvoctx->rcv_conr_msg_zelvomstat++;
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: connect message received to port %p "
              "seqno %u sconno 0x%x\n",
              me, peer, static_cast<void *>(pt), static_cast<unsigned>(m.seqn),
              m.con.sconno_zelvomcon);

  auto *ach = static_cast<zelvoach *>(zelvolookupasno(ctx, 0, 0, nullptr, &m.con, from, 0));
  if (ach != nullptr && ach->win_zelvoach.state_zelvoswin == AZELVOCON_CLOSEWAIT) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: connect received on an ach (%p) in "
                "CLOSE_WAIT.\n",
                me, peer, static_cast<void *>(ach));
    dump_headings(ctx, from, &m.con.aggpid_zelvomcon, 0, 0);
    return;
  }
  if (ach != nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)  duplicate connect - sconno 0x%x accepted "
                "aconno 0x%x\n",
                me, peer, m.con.sconno_zelvomcon, ach->win_zelvoach.aconno_zelvoswin);
  } else {
    // A new connect.
    if (zelvo_dump_on(ctx, ZELVO_TRC_CON, 2)) dump_headings(ctx, from, &m.con.aggpid_zelvomcon, ZELVO_TRC_CON, 2);
    uint32_t cand = c.nxtaconno_zelvoctx + 1;
    if (cand == 0) cand = 1;
    const bool inlib = zelvo_call_in_progress(ctx);

    uint32_t hash = 0;
    uint8_t out[ZELVO_ACH_COOKIE_MAX] = {};
    uint32_t outlen = 0;
    // The slot is declared with the generic form of the callback; the
    // client's function takes the accept's arguments.
    const auto cb = reinterpret_cast<conhash_fn>(
        reinterpret_cast<void (*)()>(ctx->svc_zelvoctx.conhash_zelvoclientsvc));
    if (cb != nullptr && !(pt->extflags_zelvot & ZELVO_PINI_NOHASH)) {
      if (!inlib) {
        ctx->mstat_zelvoctx->twait_noacpt_zelvomstat++;
        zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON:can't accept new connections under "
                    "timed wait context with notifier\n",
                    me, peer);
        return;
      }
      outlen = ZELVO_ACH_COOKIE_MAX;
      const int r = cb(pt->hashhdl_zelvot, cand, m.cookie, m.cookielen, &hash, out, &outlen, 0);
      if (outlen > ZELVO_ACH_COOKIE_MAX) {
        // Nothing past the buffer is taken; the connect is refused.
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)zelvodocon: bad hash len (%d)\n", me, peer,
                    static_cast<int>(outlen));
        dump_from(ctx, from, 0, 0);
        refuse(ctx, from, m);
        return;
      }
      if (r != 0) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON:connection refused: client "
                    "rejected\n",
                    me, peer);
        dump_from(ctx, from, 0, 0);
        refuse(ctx, from, m);
        return;
      }
    }

    szelvoq *fl = zelvo_ptq(&pt->freeach_zelvot);
    if (!szelvoq_empty(fl)) {
      ach = zelvo_ach_of_links(szelvoq_pop_head(fl));
      pt->nfreeach_zelvot--;
      if (!inlib) ctx->mstat_zelvoctx->twait_accept_zelvomstat++;
      zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d) pull ach %p off free list\n", me, peer,
                  static_cast<void *>(ach));
    } else if (!inlib) {
      ctx->mstat_zelvoctx->twait_noacpt_zelvomstat++;
      zelvo_trace(ctx, ZELVO_TRC_ERR, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: ignoring connect under alarm "
                  "handler\n",
                  me, peer);
      return;
    } else {
      const uint32_t nslots = zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
      ach = static_cast<zelvoach *>(
          zelvo_alloci(nullptr, ctx, zelvo_ach_size(nslots), 0, "zelvomem:ach:25221", 25221));
      if (ach == nullptr) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON:connection refused: out of "
                    "memory\n",
                    me, peer);
        dump_from(ctx, from, 0, 0);
        refuse(ctx, from, m);
        return;
      }
      zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:   allocate new ach %p (count %d)\n",
                  static_cast<void *>(ach), static_cast<int>(c.ach_count_zelvoctx));
    }
    // A recycled handle is zeroed like a new one: a stale mark such as a
    // due acknowledgement must not reach the new connection.
    std::memset(static_cast<void *>(ach), 0, ZELVO_ACH_WIN_OFFSET);
    init_links(ach);
    ach->win_zelvoach.slots_zelvoswin = zelvo_ach_slots(ach);
    ach->port_zelvoach = pt;

    ach->hash_zelvoach = hash;
    ach->cookielen_zelvoach = outlen;
    std::memcpy(ach->cookie_zelvoach, out, outlen);
    ach->qos_zelvoach = m.qos;
    // A one-slot window cannot pass the skipped sequence number 0, and
    // numbers this side cannot use leave no window: both are refused.
    const bool oneslot = !zelvo_rds_on(ctx) && m.con.creno_zelvomcon == 0;
    if (oneslot ||
        zelvo_setup_sliding_window(ctx, &ach->win_zelvoach, &pt->apt_zelvot, ZELVO_SWIN_USER, 0,
                                   c.swapped_zelvoctx, &m.con, 0, m.con.cid_zelvomcon.ospid_zelvocid,
                                   ctx->xfer_zelvoctx.pathchk_zelvoctx, m.minor,
                                   pt->flags_zelvot & ZELVORPC) != 1) {
      refuse(ctx, from, m);
      dispose(ctx, pt, ach);
      return;
    }
    ach->cid_zelvoach = m.con.cid_zelvomcon;
    std::memcpy(ach->cidx_zelvoach, m.con.cidx_zelvomcon, sizeof ach->cidx_zelvoach);
    ach->peerid_zelvoach = m.con.id_zelvomcon;
    ach->inst_zelvoach = m.con.w156_zelvomcon[0];
    ach->inc_zelvoach = m.con.w156_zelvomcon[1];
    ach->birth_zelvoach = m.con.w156_zelvomcon[2];
    // The port's smallest fragment size: set by the first accept on a port
    // that has none yet (no receive posted, no handle), lowered by later
    // ones. Receives are read straight into their buffers only while they
    // fit one fragment of every handle.
    const uint32_t fragsz = ach->win_zelvoach.fragsz_zelvoswin;
    if (pt->min_frag_sz_ach == 0 || fragsz < pt->min_frag_sz_ach) pt->min_frag_sz_ach = fragsz;
    ach->ackdelay_zelvoach = m.con.w156_zelvomcon[3] * kAckDelayNum / kAckDelayDen;
    if (ach->ackdelay_zelvoach != 0)
      ach->flags_zelvoach |= ZELVOACH_DELAYACK;
    else
      ach->flags_zelvoach &= static_cast<uint8_t>(~ZELVOACH_DELAYACK);

    set_reaping(ctx, ach, m);

    zelvooserr err{};
    if (zelvo_id2pt_rte(ctx, &m.con.aggpid_zelvomcon, &c.port_zelvoctx.apt_zelvot,
                        &ach->dest_zelvoach, &err, 0, ctx->xfer_zelvoctx.pathchk_zelvoctx, nullptr,
                        0, nullptr, "ach:adm") != 1) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: zelvodocon: could not covert connector pid to pt\n");
      zelvo_dmpaggpid(ctx, &m.con.aggpid_zelvomcon, 0, 0);
      refuse(ctx, from, m);
      dispose(ctx, pt, ach);
      return;
    }
    ach->peeraggpid_zelvoach = m.con.aggpid_zelvomcon;
    count_open(ctx, pt);
    enter_tables(ctx, pt, ach, m);
  }

  // The accept, new or repeated; its loss is repaired by the connector's
  // next repetition.
  zelvosndmapt(ctx, &ach->dest_zelvoach, &ach->win_zelvoach,
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ach)), ZELVO_APT_ACH,
               &pt->aggpid_zelvot, 0);
  size_buffers(ctx, pt, m);
}

// On RDS a connect that did not go out is tried again within 16 ms.
void zelvo_snd_con_req_adjust_unxmit_ttrt_post(zelvoctx *ctx, zelvorqh *, uint64_t *due, int) {
  constexpr uint64_t kRdsRetry = 16;
  if (!zelvo_rds_on(ctx) || due == nullptr) return;
  const uint64_t limit = ctx->xfer_zelvoctx.now_zelvoctx + kRdsRetry;
  if (*due > limit) *due = limit;
}
