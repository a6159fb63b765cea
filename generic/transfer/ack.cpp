// Acknowledgements on the sending side. A kind-11 message says that every
// fragment numbered before its ackseq has arrived: the handler finds the
// send window it is meant for and checks that the number is plausible; the
// window update frees the acknowledged slots from the newest down, returns
// their credits, completes each message whose last fragment is covered and
// feeds the round-trip estimate.
//
// A peer can send any number: an acknowledgement is first checked over
// its whole range, and one that reaches beyond the window or covers a
// fragment never sent is reported and dropped with the window unchanged.
// An acknowledgement for a connection is taken only from the acceptor's
// admin number, so that a stray datagram cannot free unacknowledged slots.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/stats_conn.h"
#include "core/trace.h"
#include "core/conn_events.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "osd/clock.h"
#include "osd/ipstr.h"
#include "core/region_ops.h"
#include "core/rpc.h"
#include "transfer/segment.h"
#include "transfer/ack.h"
#include "transfer/window.h"

namespace {

constexpr int32_t kBehindMax = 2000;
// Region events: a later round acknowledged with an earlier time, an
// earlier round acknowledged with a later time.
constexpr uint64_t kEvtOrderLow = ZELVO_EVT_ACKLOW;
constexpr uint64_t kEvtOrderHigh = ZELVO_EVT_ACKHIGH;
constexpr uint32_t kSiteLow = 27693;
constexpr uint32_t kSiteHigh = 27725;
constexpr uint32_t kDumpMsgLen = ZELVO_ACK_DUMPLEN;

inline int16_t diff16(uint32_t a, uint32_t b) { return static_cast<int16_t>(a - b); }

// The send window an acknowledgement is for: the window, the handle's
// round-trip record, the trace category and the peer's address.
struct target {
  zelvocnh *cnh;
  zelvomcph *mcph;
  zelvoswin *w;
  uint32_t *rtt;
  uint32_t cat;
  uint32_t peerip;
  const char *owner;
};

target target_of(zelvocnh *cnh, zelvomcph *mcph) {
  if (cnh != nullptr)
    return {cnh, nullptr, &cnh->win_zelvocnh, zelvo_cnh_rtt(cnh), ZELVO_TRC_SND,
            cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0], "cnh"};
  return {nullptr, mcph, &mcph->swin_zelvomcph, mcph->rtt_zelvomcph, ZELVO_TRC_MCPY,
          mcph->admpid_zelvomcph.ip_zelvoaggpid[0], "mcph"};
}

uint16_t host16(uint16_t v, uint32_t transform) { return transform ? __builtin_bswap16(v) : v; }
uint32_t host32(uint32_t v, uint32_t transform) { return transform ? __builtin_bswap32(v) : v; }

// The received message, the window and the context, after a bad one.
void dump_bad(zelvoctx *ctx, const target &t) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  iovec v[3] = {{&c.admmhdr_zelvoctx, sizeof c.admmhdr_zelvoctx},
                {&c.admfhdr_zelvoctx, sizeof c.admfhdr_zelvoctx},
                {c.admmsg_zelvoctx, kDumpMsgLen}};
  zelvo_dmp_msg(ctx, nullptr, nullptr, 3, v, 2, 0, 0);
  zelvodmpswin(ctx, t.owner, 0, t.w, 2, 0, 0);
  zelvoidmpctx(ctx, nullptr, 2, 0, 0, 0);
}

void bad_ack(zelvoctx *ctx, const target &t, uint32_t ip, uint16_t ackseq, uint64_t lastts) {
  const zelvoswin &w = *t.w;
  ZELVO_TRACE_IP_IF(zelvo_trace_on, ctx, 0, 0,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD ACK message from %s, sconno "
                    "0x%x, lseqno=%d lastack=%d ackseqno=%d lastts 0x%llx\n",
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD ACK message from(redacted) "
                    "%s, sconno 0x%x, lseqno=%d lastack=%d ackseqno=%d lastts 0x%llx\n",
                    static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
                    ZELVO_IPTXT(ip), w.sconno_zelvoswin, static_cast<int>(w.seqnxt_zelvoswin),
                    static_cast<int>(w.last_ack_zelvoswin), static_cast<int>(ackseq),
                    static_cast<unsigned long long>(lastts));
  dump_bad(ctx, t);
}

void bad_slot(zelvoctx *ctx, const target &t, uint32_t ip, uint16_t ackseq) {
  const zelvoswin &w = *t.w;
  ZELVO_TRACE_IP_IF(zelvo_trace_on, ctx, 0, 0,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD SLOT STATE message from %s, "
                    "sconno 0x%x, lseqno=%d lastack=%d ackseqno=%d\n",
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD SLOT STATE message from "
                    "(redacted)%s, sconno 0x%x, lseqno=%d lastack=%d ackseqno=%d\n",
                    static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
                    ZELVO_IPTXT(ip), w.sconno_zelvoswin, static_cast<int>(w.seqnxt_zelvoswin),
                    static_cast<int>(w.last_ack_zelvoswin), static_cast<int>(ackseq));
  dump_bad(ctx, t);
}

// True when every number from ackseq - 1 down to last_ack was sent and is
// still unacknowledged: its slot is in use (the skipped 0 excepted).
bool range_in_use(const zelvoswin &w, uint16_t ackseq) {
  const uint16_t a = w.last_ack_zelvoswin;
  const uint32_t mask = w.tot_cdts_zelvoswin - 1;
  for (uint16_t s = static_cast<uint16_t>(ackseq - 1); diff16(a, s) <= 0; --s) {
    if (s == 0) continue;
    if (w.status_zelvoswin[s & mask] != ZELVO_SWIN_SLOT_INUSE) return false;
  }
  return true;
}

// The ordering of acknowledged internal RPC sends: the latest pair
// (round, send time) moves forward only when both values do.
void rpc_order(zelvoctx *ctx, zelvocnh *cnh, const zelvorqh *rq) {
  const uint64_t p = rq->crround_zelvorqh, q = rq->crtime_zelvorqh;
  const uint64_t P = cnh->rpcord_zelvocnh[0], Q = cnh->rpcord_zelvocnh[1];
  if (p > P && q < Q) zelvorpc_record_event(ctx, nullptr, cnh, kEvtOrderLow, kSiteLow);
  if (p <= P && q > Q) zelvorpc_record_event(ctx, nullptr, cnh, kEvtOrderHigh, kSiteHigh);
  if (p > P && q >= Q) {
    const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
    cnh->rpcord_zelvocnh[0] = p;
    cnh->rpcord_zelvocnh[1] = q;
    if (cnh->rpcfirst_zelvocnh == 0) cnh->rpcfirst_zelvocnh = now;
    cnh->rpcordt_zelvocnh = now;
    cnh->rpcdur_zelvocnh = 0;
  }
}

// The message of rq is acknowledged in full.
void complete_send(zelvoctx *ctx, const target &t, zelvorqh *rq, uint16_t s, uint32_t tc,
                   const szelvoptid *from) {
  if (t.cnh != nullptr) {
    if (zelvocstat *cs = t.cnh->cstat_zelvocnh) {
      cs->bytes_sent_zelvocstat += rq->rqs_zelvorqh.len_zelvorqs;
      cs->num_suc_zelvocstat++;
    }
  }
  rq->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
  szelvoq_remove(&rq->links_zelvorqh);
  const uint32_t type = rq->type_zelvorqh;
  const bool rpc = (rq->flags_zelvorqh & ZELVORQH_RPC) != 0;
  if (type == zelvorqtypSND && rpc) {
    if (t.cnh != nullptr && from != nullptr) rpc_order(ctx, t.cnh, rq);
  } else if (type == zelvorqtypSND || type == zelvorqtypMCPY) {
    szelvoq *cq = &ctx->xfer_zelvoctx.complq_zelvoctx;
    if (cq->next_szelvoq == nullptr) szelvoq_init(cq);
    szelvoq_push_tail(cq, &rq->links_zelvorqh);
  }
  zelvo_trace(ctx, t.cat, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: successfully completed async send rqh "
              "%p type %s sconno 0x%x seq %d tc %d\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(t.w->peerpid_zelvoswin),
              static_cast<void *>(rq), zelvo_rqh_kindname(type), t.w->sconno_zelvoswin,
              static_cast<int>(s), static_cast<int>(tc));
}

void badseq(zelvoctx *ctx, szelvot *port, const szelvoptid *from, zelvocnh *cnh, uint16_t ackseq,
            uint64_t lastts) {
  zelvoswin &w = cnh->win_zelvocnh;
  const zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvomhdr &m = c.admmhdr_zelvoctx;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const uint64_t btime = m.btime_zelvomhdr[0] | (uint64_t{m.btime_zelvomhdr[1]} << 32);
  const uint32_t sip = from != nullptr ? from->ip_szelvoptid : 0;
  const uint32_t sport = from != nullptr ? ntohs(from->port_szelvoptid) : 0;
  const uint32_t lip = port != nullptr ? port->ip_szelvot : 0;
  const uint32_t lport = port != nullptr ? ntohs(port->port_szelvot) : 0;
  char sclear[40], lclear[40], shid[40], lhid[40];
  szelvo_ipstr(sip, sclear, sizeof sclear);
  szelvo_ipstr(lip, lclear, sizeof lclear);
  szelvo_ipstr_redact(sip, shid, sizeof shid);
  szelvo_ipstr_redact(lip, lhid, sizeof lhid);
  const auto diff = static_cast<long long>(lastts - w.peerts_zelvoswin);
  const auto ldiff = static_cast<long long>(now - w.peertstaken_zelvoswin);
  const auto gts = static_cast<unsigned long long>(szelvo_getmicrosecs());
  const unsigned me = zelvo_ospid(ctx), peer = m.pid_zelvomhdr;
  char clear[1024], hidden[1024];
  std::snprintf(clear, sizeof clear,
                "BADSEQ(%u): ACK %u @ %s:%u -> %s:%u sconno %x aconno %x seqnxt %d lastack %d "
                "aseqno %d alts %llu (diff %lld ms, ldiff %lld ms) btime %llu ; s %llu c %llu ; "
                "gts=%llu",
                me, peer, sclear, sport, lclear, lport, w.sconno_zelvoswin, w.aconno_zelvoswin,
                static_cast<int>(w.seqnxt_zelvoswin), static_cast<int>(w.last_ack_zelvoswin),
                static_cast<int>(ackseq), static_cast<unsigned long long>(lastts), diff, ldiff,
                static_cast<unsigned long long>(btime),
                static_cast<unsigned long long>(w.badseq_zelvoswin),
                static_cast<unsigned long long>(ctx->diag_zelvoctx.badseq_zelvoctx), gts);
  std::snprintf(hidden, sizeof hidden,
                "BADSEQ(%u): ACK %u @ %s(redacted):%u -> %s(redacted):%u sconno %x aconno %x "
                "seqnxt %d lastack %d aseqno %d alts %llu (diff %lld ms, ldiff %lld ms) btime "
                "%llu ; s %llu c %llu ; gts=%llu",
                me, peer, shid, sport, lhid, lport, w.sconno_zelvoswin, w.aconno_zelvoswin,
                static_cast<int>(w.seqnxt_zelvoswin), static_cast<int>(w.last_ack_zelvoswin),
                static_cast<int>(ackseq), static_cast<unsigned long long>(lastts), diff, ldiff,
                static_cast<unsigned long long>(btime),
                static_cast<unsigned long long>(w.badseq_zelvoswin),
                static_cast<unsigned long long>(ctx->diag_zelvoctx.badseq_zelvoctx), gts);
  zelvo_badseq_report(ctx, &w, clear, hidden, 0);
}

}  // namespace

void zelvodoack(zelvoctx *ctx, zelvocnh *cnh, zelvomcph *mcph, uint16_t ackseq, uint64_t lastts,
                const szelvoptid *from) {
  const target t = target_of(cnh, mcph);
  zelvoswin &w = *t.w;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(w.peerpid_zelvoswin);
  zelvo_trace(ctx, t.cat, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: ack message received sconno 0x%x "
              "seqno %d\n",
              me, peer, w.sconno_zelvoswin, static_cast<int>(ackseq));
  if (cnh != nullptr) {
    cnh->nacks_zelvocnh++;
    cnh->lastack_zelvocnh = now;
  }
  const uint16_t a = w.last_ack_zelvoswin;
  const uint32_t ip = from != nullptr ? from->ip_szelvoptid : t.peerip;
  // Beyond the window, or covering a fragment never sent: the window is
  // left as it was and the connection stays open.
  if (diff16(w.tot_cdts_zelvoswin + a, ackseq) < 0) {
    bad_ack(ctx, t, ip, ackseq, lastts);
    return;
  }
  if (!range_in_use(w, ackseq)) {
    bad_slot(ctx, t, ip, ackseq);
    return;
  }

  const uint32_t mask = w.tot_cdts_zelvoswin - 1;
  const uint32_t tf = w.transform_side_zelvoswin;
  uint32_t clean = 1, freed = 0;
  uint64_t earliest = 0;
  for (uint16_t s = static_cast<uint16_t>(ackseq - 1); diff16(a, s) <= 0; --s) {
    if (s == 0) {
      // The skipped number: its credit comes back. A sender that has not
      // stepped over 0 yet (next number 0) steps over it now instead, so
      // the credit is neither taken nor returned.
      if (w.seqnxt_zelvoswin == 0)
        w.seqnxt_zelvoswin = 1;
      else
        w.credits_zelvoswin++;
      continue;
    }
    zelvoswslot &slot = w.slots_zelvoswin[s & mask];
    const uint16_t seqno = host16(slot.fhdr_zelvoswslot.seqn_zelvofhdr, tf);
    if (tf)
      zelvo_trace(ctx, t.cat, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVODOACK: cnh_seqno: %u trans_seqno: %u "
                  "trans_fragno: %u ack_seqno: %u\n",
                  me, peer, static_cast<uint32_t>(w.seqnxt_zelvoswin), static_cast<uint32_t>(seqno),
                  static_cast<uint32_t>(host16(slot.fhdr_zelvoswslot.fragno_zelvofhdr, tf)),
                  static_cast<uint32_t>(ackseq));
    ZELVO_ASSERTX(ctx, "zelvodoack:invl_seqno0", seqno == s, "seqno == seqno_at_index");
    zelvorqh *rq = slot.rqh_zelvoswslot;
    ZELVO_ASSERTX(ctx, "zelvodoack:sync_rqh", !(rq->rqs_zelvorqh.zelvorqsflg & ZELVOSYNC),
                  "!bit(srqh->rqs_zelvorqh.zelvorqsflg, ZELVOSYNC)");
    if (cnh != nullptr) {
      if (zelvocstat *cs = cnh->cstat_zelvocnh; cs != nullptr && cs->on_wire_zelvocstat != 0)
        cs->on_wire_zelvocstat--;
    }
    w.status_zelvoswin[s & mask] = ZELVO_SWIN_SLOT_FREE;
    if (earliest == 0 || slot.sent_zelvoswslot < earliest) earliest = slot.sent_zelvoswslot;
    if (slot.ntx_zelvoswslot > 1) clean = 0;
    rq->rqs_zelvorqh.len_zelvorqs += host32(slot.fhdr_zelvoswslot.flen_zelvofhdr, tf);
    if (s == rq->seg_zelvorqh.last_seqn_zelvosegfmt)
      complete_send(ctx, t, rq, s, slot.ntx_zelvoswslot, from);
    w.credits_zelvoswin++;
    freed++;
  }

  if (diff16(ackseq, a) > 0) {
    if (cnh != nullptr && cnh->cstat_zelvocnh != nullptr)
      cnh->cstat_zelvocnh->last_ack_zelvocstat = ackseq;
    if (lastts != 0) {
      w.peerts_zelvoswin = lastts;
      w.peertstaken_zelvoswin = now;
    }
    w.last_ack_zelvoswin = ackseq;
  }

  if (cnh != nullptr && w.credits_zelvoswin == w.tot_cdts_zelvoswin &&
      szelvoq_isempty(&cnh->sndq_zelvocnh) && (cnh->iflags_zelvocnh & ZELVOCNH_ONPQ)) {
    szelvoq_remove(&cnh->xmitq_zelvocnh);
    cnh->iflags_zelvocnh &= ~ZELVOCNH_ONPQ;
    if (!szelvoq_isempty(&cnh->rpcq_zelvocnh)) {
      ZELVO_ASSERTX(ctx, "zelvodoack:in_reply_q", !(cnh->iflags_zelvocnh & ZELVOCNH_ONREPLY_Q),
                    "!bit(cnh->iflags_zelvocnh, ZELVOCNH_ONREPLY_Q)");
      szelvoq *rq = &ctx->xfer_zelvoctx.replyq_zelvoctx;
      if (rq->next_szelvoq == nullptr) szelvoq_init(rq);
      szelvoq_push_tail(rq, &cnh->xmitq_zelvocnh);
      cnh->iflags_zelvocnh |= ZELVOCNH_ONREPLY_Q;
    }
  }

  if (freed != 0)
    zelvo_set_ertt(ctx, earliest, clean, t.rtt);
  else
    zelvo_trace(ctx, t.cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: no sends completed from ack sconno %x seqno %d\n",
                w.sconno_zelvoswin, static_cast<int>(ackseq));
  if (cnh != nullptr && cnh->cstat_zelvocnh != nullptr)
    cnh->cstat_zelvocnh->errt_zelvocstat = t.rtt[0];
}

void zelvodoackmsg(zelvooserr *, zelvoctx *ctx, szelvot *port, const szelvoptid *from) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvomhdr &m = c.admmhdr_zelvoctx;
  zelvomack b;
  std::memcpy(&b, c.admmsg_zelvoctx + sizeof(zelvomadm_hdr), sizeof b);
  const uint32_t admno = m.admno_zelvomhdr;
  const uint32_t sconno = b.sconno_zelvomack;
  const uint16_t ackseq = b.ackseq_zelvomack;
  const uint64_t lastts = b.w0_zelvomack[1];
  const bool mcpy = b.mcpy_zelvomack != 0;

  if (mcpy) {
    if (zelvomcph *h = zelvolookupmcph(ctx, admno, sconno)) {
      zelvodoack(ctx, nullptr, h, ackseq, lastts, from);
      return;
    }
  } else if (zelvocnh *cnh = zelvolookupcnh(ctx, sconno);
             cnh != nullptr && cnh->win_zelvocnh.aadmno_zelvoswin == admno) {
    const zelvoswin &w = cnh->win_zelvocnh;
    const uint16_t a = w.last_ack_zelvoswin;
    if (diff16(w.tot_cdts_zelvoswin + a, ackseq) < 0 || diff16(ackseq + kBehindMax, a) < 0) {
      badseq(ctx, port, from, cnh, ackseq, lastts);
      c.swapped_zelvoctx = 0;
      return;
    }
    zelvodoack(ctx, cnh, nullptr, ackseq, lastts, from);
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_SND | ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)zelvodoackmsg invalid sconno %x received\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(m.pid_zelvomhdr), sconno);
  if (from != nullptr) zelvosndmcni(ctx, from, sconno, 0, admno, mcpy ? 1 : 0);
  c.swapped_zelvoctx = 0;
}
