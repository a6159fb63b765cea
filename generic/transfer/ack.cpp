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
#include "core/conn_hooks.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "osd/clock.h"
#include "osd/ipstr.h"
#include "core/region_hooks.h"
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
static_assert(kDumpMsgLen <= sizeof(zelvoctxconn{}.admmsg_zelvoctx));

inline int16_t diff16(uint32_t a, uint32_t b) { return static_cast<int16_t>(a - b); }

// The send window an acknowledgement is for, as its reports show it: the
// window, the peer's address and the owner's name.
struct target {
  zelvoswin *w;
  uint32_t peerip;
  const char *owner;
};

target target_of(zelvocnh *cnh, zelvomcph *mcph) {
  if (cnh != nullptr)
    return {&cnh->win_zelvocnh, cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0], "cnh"};
  return {&mcph->swin_zelvomcph, mcph->admpid_zelvomcph.ip_zelvoaggpid[0], "mcph"};
}

uint16_t host16(uint16_t v, uint32_t transform) { return transform ? __builtin_bswap16(v) : v; }
uint32_t host32(uint32_t v, uint32_t transform) { return transform ? __builtin_bswap32(v) : v; }

// The received message, the window and the context, after a bad one. An
// acknowledgement's handler leaves the admin area beyond the datagram as
// it was; the dump shows it zero there, as far as it reaches.
void dump_bad(zelvoctx *ctx, const target &t) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  if (c.admlen_zelvoctx != 0 && c.admlen_zelvoctx < kDumpMsgLen)
    std::memset(c.admmsg_zelvoctx + c.admlen_zelvoctx, 0, kDumpMsgLen - c.admlen_zelvoctx);
  iovec v[3] = {{&c.admmhdr_zelvoctx, sizeof c.admmhdr_zelvoctx},
                {&c.admfhdr_zelvoctx, sizeof c.admfhdr_zelvoctx},
                {c.admmsg_zelvoctx, kDumpMsgLen}};
  zelvo_dmp_msg(ctx, nullptr, nullptr, 3, v, 2, 0, 0);
  zelvodmpswin(ctx, t.owner, 0, t.w, 2, 0, 0);
  zelvoidmpctx(ctx, nullptr, 2, 0, 0, 0);
}

uint32_t ip_of(const target &t, const szelvoptid *from) {
  return from != nullptr ? from->ip_szelvoptid : t.peerip;
}

[[gnu::noinline, gnu::cold]] void bad_ack(zelvoctx *ctx, zelvocnh *cnh, zelvomcph *mcph,
                                          const szelvoptid *from, uint16_t ackseq,
                                          uint64_t lastts) {
  const target t = target_of(cnh, mcph);
  const zelvoswin &w = *t.w;
  ZELVO_TRACE_IP_IF(zelvo_trace_on, ctx, 0, 0,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD ACK message from %s, sconno "
                    "0x%x, lseqno=%d lastack=%d ackseqno=%d lastts 0x%llx\n",
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD ACK message from(redacted) "
                    "%s, sconno 0x%x, lseqno=%d lastack=%d ackseqno=%d lastts 0x%llx\n",
                    static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
                    ZELVO_IPTXT(ip_of(t, from)), w.sconno_zelvoswin,
                    static_cast<int>(w.seqnxt_zelvoswin), static_cast<int>(w.last_ack_zelvoswin),
                    static_cast<int>(ackseq), static_cast<unsigned long long>(lastts));
  dump_bad(ctx, t);
}

[[gnu::noinline, gnu::cold]] void bad_slot(zelvoctx *ctx, zelvocnh *cnh, zelvomcph *mcph,
                                           const szelvoptid *from, uint16_t ackseq) {
  const target t = target_of(cnh, mcph);
  const zelvoswin &w = *t.w;
  ZELVO_TRACE_IP_IF(zelvo_trace_on, ctx, 0, 0,
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD SLOT STATE message from %s, "
                    "sconno 0x%x, lseqno=%d lastack=%d ackseqno=%d\n",
                    "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: BAD SLOT STATE message from "
                    "(redacted)%s, sconno 0x%x, lseqno=%d lastack=%d ackseqno=%d\n",
                    static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
                    ZELVO_IPTXT(ip_of(t, from)), w.sconno_zelvoswin,
                    static_cast<int>(w.seqnxt_zelvoswin), static_cast<int>(w.last_ack_zelvoswin),
                    static_cast<int>(ackseq));
  dump_bad(ctx, t);
}

// True when each of the n numbers from ackseq - 1 down was sent and is
// still unacknowledged: its slot is in use (the skipped 0 excepted).
bool range_in_use(const zelvoswin &w, uint16_t ackseq, int32_t n) {
  const uint32_t mask = w.tot_cdts_zelvoswin - 1;
  uint16_t s = static_cast<uint16_t>(ackseq - 1);
  for (int32_t i = 0; i < n; i++, s--)
    if (w.status_zelvoswin[s & mask] != ZELVO_SWIN_SLOT_INUSE && s != 0) return false;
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

// The message of rq is acknowledged in full: Conn tells a connection's
// window (cnh, its statistics cs) from a memory-copy handle's.
template <bool Conn>
[[gnu::always_inline]] inline void complete_send(zelvoctx *ctx, zelvocnh *cnh, zelvocstat *cs,
                                                 const zelvoswin &w, zelvorqh *rq, uint16_t s,
                                                 uint32_t tc, const szelvoptid *from) {
  if (Conn && cs != nullptr) {
    cs->bytes_sent_zelvocstat += rq->rqs_zelvorqh.len_zelvorqs;
    cs->num_suc_zelvocstat++;
  }
  if (!Conn) {
    // A memory copy reports the bytes of its buffer: the acknowledged
    // fragments also carried its immediate data.
    uint64_t &len = rq->rqs_zelvorqh.len_zelvorqs;
    const uint32_t imd = rq->seg_zelvorqh.immdlen_zelvosegfmt;
    len = len >= imd ? len - imd : 0;
  }
  rq->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
  szelvoq_remove(&rq->links_zelvorqh);
  const uint32_t type = rq->type_zelvorqh;
  const bool rpc = (rq->flags_zelvorqh & ZELVORQH_RPC) != 0;
  if (type == zelvorqtypSND && rpc) [[unlikely]] {
    if (Conn && from != nullptr) rpc_order(ctx, cnh, rq);
  } else if (type == zelvorqtypSND || type == zelvorqtypMCPY) {
    szelvoq *cq = &ctx->xfer_zelvoctx.complq_zelvoctx;
    if (cq->next_szelvoq == nullptr) [[unlikely]] szelvoq_init(cq);
    szelvoq_push_tail(cq, &rq->links_zelvorqh);
  }
  zelvo_trace(ctx, Conn ? ZELVO_TRC_SND : ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: successfully completed async send rqh "
              "%p type %s sconno 0x%x seq %d tc %d\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
              static_cast<void *>(rq), zelvo_rqh_kindname(type), w.sconno_zelvoswin,
              static_cast<int>(s), static_cast<int>(tc));
}

[[gnu::noinline, gnu::cold]] void badseq(zelvoctx *ctx, szelvot *port, const szelvoptid *from,
                                         zelvocnh *cnh, uint16_t ackseq, uint64_t lastts) {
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

// The skipped number 0 inside an acknowledged range: its credit comes
// back. A sender that has not stepped over 0 yet (next number 0) steps
// over it now instead, so the credit is neither taken nor returned.
[[gnu::noinline]] void skip_zero(zelvoswin &w) {
  if (w.seqnxt_zelvoswin == 0)
    w.seqnxt_zelvoswin = 1;
  else
    w.credits_zelvoswin++;
}

[[gnu::noinline, gnu::cold]] void trace_converted(zelvoctx *ctx, const zelvoswin &w, uint32_t cat,
                                                  const zelvoswslot &slot, uint16_t ackseq) {
  zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVODOACK: cnh_seqno: %u trans_seqno: %u "
              "trans_fragno: %u ack_seqno: %u\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
              static_cast<uint32_t>(w.seqnxt_zelvoswin),
              static_cast<uint32_t>(__builtin_bswap16(slot.fhdr_zelvoswslot.seqn_zelvofhdr)),
              static_cast<uint32_t>(__builtin_bswap16(slot.fhdr_zelvoswslot.fragno_zelvofhdr)),
              static_cast<uint32_t>(ackseq));
}

// A connection with RPC replies waiting that left the transmit list joins
// the reply list.
[[gnu::noinline]] void join_reply(zelvoctx *ctx, zelvocnh *cnh) {
  ZELVO_ASSERTX(ctx, "zelvodoack:in_reply_q", !(cnh->iflags_zelvocnh & ZELVOCNH_ONREPLY_Q),
                "!bit(cnh->iflags_zelvocnh, ZELVOCNH_ONREPLY_Q)");
  szelvoq *rq = &ctx->xfer_zelvoctx.replyq_zelvoctx;
  if (rq->next_szelvoq == nullptr) szelvoq_init(rq);
  szelvoq_push_tail(rq, &cnh->xmitq_zelvocnh);
  cnh->iflags_zelvocnh |= ZELVOCNH_ONREPLY_Q;
}

// What the freed slots of one acknowledgement add up to: whether none was
// sent more than once, how many there were and the earliest first send.
struct freed_run {
  uint32_t clean = 1;
  uint32_t freed = 0;
  uint64_t earliest = 0;
};

// Frees the in-use slot of number s of the send window w (of cnh when
// Conn, whose statistics are cs) and completes its message when s is the
// message's last fragment.
template <bool Conn>
[[gnu::always_inline]] inline void free_slot(zelvoctx *ctx, zelvocnh *cnh, zelvocstat *cs,
                                             zelvoswin &w, uint16_t s, uint16_t ackseq,
                                             const szelvoptid *from, freed_run &r) {
  const uint32_t cat = Conn ? ZELVO_TRC_SND : ZELVO_TRC_MCPY;
  const uint32_t mask = w.tot_cdts_zelvoswin - 1;
  const uint32_t tf = w.transform_side_zelvoswin;
  zelvoswslot &slot = w.slots_zelvoswin[s & mask];
  if (tf) [[unlikely]]
    if (zelvo_trace_on(ctx, cat, 3)) trace_converted(ctx, w, cat, slot, ackseq);
  ZELVO_ASSERTX(ctx, "zelvodoack:invl_seqno0",
                host16(slot.fhdr_zelvoswslot.seqn_zelvofhdr, tf) == s, "seqno == seqno_at_index");
  zelvorqh *rq = slot.rqh_zelvoswslot;
  ZELVO_ASSERTX(ctx, "zelvodoack:sync_rqh", !(rq->rqs_zelvorqh.zelvorqsflg & ZELVOSYNC),
                "!bit(srqh->rqs_zelvorqh.zelvorqsflg, ZELVOSYNC)");
  if (Conn && cs != nullptr && cs->on_wire_zelvocstat != 0) cs->on_wire_zelvocstat--;
  w.status_zelvoswin[s & mask] = ZELVO_SWIN_SLOT_FREE;
  if (r.earliest == 0 || slot.sent_zelvoswslot < r.earliest) r.earliest = slot.sent_zelvoswslot;
  if (slot.ntx_zelvoswslot > 1) r.clean = 0;
  rq->rqs_zelvorqh.len_zelvorqs += host32(slot.fhdr_zelvoswslot.flen_zelvofhdr, tf);
  if (s == rq->seg_zelvorqh.last_seqn_zelvosegfmt)
    complete_send<Conn>(ctx, cnh, cs, w, rq, s, slot.ntx_zelvoswslot, from);
  w.credits_zelvoswin++;
  r.freed++;
}

// The window update of an acknowledgement of every number before ackseq,
// for a connection (Conn, cnh) or a memory-copy handle (mcph). inwin: the
// caller has already found ackseq within the window.
template <bool Conn, bool inwin>
[[gnu::always_inline]] inline void update(zelvoctx *ctx, zelvocnh *cnh, zelvomcph *mcph,
                                          uint16_t ackseq, uint64_t lastts,
                                          const szelvoptid *from) {
  zelvoswin &w = Conn ? cnh->win_zelvocnh : mcph->swin_zelvomcph;
  const uint32_t cat = Conn ? ZELVO_TRC_SND : ZELVO_TRC_MCPY;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  zelvo_trace(ctx, cat, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOACK: ack message received sconno 0x%x "
              "seqno %d\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(w.peerpid_zelvoswin),
              w.sconno_zelvoswin, static_cast<int>(ackseq));
  zelvocstat *const cs = Conn ? cnh->cstat_zelvocnh : nullptr;
  if (Conn) {
    cnh->nacks_zelvocnh++;
    cnh->lastack_zelvocnh = now;
  }
  const uint16_t a = w.last_ack_zelvoswin;
  // Beyond the window, or covering a fragment never sent: the window is
  // left as it was and the connection stays open.
  if (!inwin && diff16(w.tot_cdts_zelvoswin + a, ackseq) < 0) [[unlikely]] {
    bad_ack(ctx, cnh, mcph, from, ackseq, lastts);
    return;
  }
  // The numbers acknowledged now, ackseq - 1 down to a, newest first. The
  // usual one is a single number other than the skipped 0.
  const int32_t n = diff16(ackseq, a) > 0 ? diff16(ackseq, a) : 0;
  freed_run r;
  if (n == 1 && a != 0) [[likely]] {
    if (w.status_zelvoswin[a & (w.tot_cdts_zelvoswin - 1)] != ZELVO_SWIN_SLOT_INUSE) [[unlikely]] {
      bad_slot(ctx, cnh, mcph, from, ackseq);
      return;
    }
    free_slot<Conn>(ctx, cnh, cs, w, a, ackseq, from, r);
  } else {
    if (!range_in_use(w, ackseq, n)) [[unlikely]] {
      bad_slot(ctx, cnh, mcph, from, ackseq);
      return;
    }
    uint16_t s = static_cast<uint16_t>(ackseq - 1);
    for (int32_t i = 0; i < n; i++, s--) {
      if (s == 0)
        skip_zero(w);
      else
        free_slot<Conn>(ctx, cnh, cs, w, s, ackseq, from, r);
    }
  }

  if (n > 0) {
    if (Conn && cs != nullptr) cs->last_ack_zelvocstat = ackseq;
    if (lastts != 0) {
      w.peerts_zelvoswin = lastts;
      w.peertstaken_zelvoswin = now;
    }
    w.last_ack_zelvoswin = ackseq;
  }

  if (Conn && w.credits_zelvoswin == w.tot_cdts_zelvoswin &&
      szelvoq_isempty(&cnh->sndq_zelvocnh) && (cnh->iflags_zelvocnh & ZELVOCNH_ONPQ)) {
    // The window and the send queue are empty: the connection leaves the
    // transmit list.
    szelvoq_remove(&cnh->xmitq_zelvocnh);
    cnh->iflags_zelvocnh &= ~ZELVOCNH_ONPQ;
    if (!szelvoq_isempty(&cnh->rpcq_zelvocnh)) [[unlikely]] join_reply(ctx, cnh);
  }

  uint32_t *rtt = Conn ? zelvo_cnh_rtt(cnh) : mcph->rtt_zelvomcph;
  if (r.freed != 0) [[likely]]
    zelvo_ertt_sample(ctx->xfer_zelvoctx.now_zelvoctx, r.earliest, r.clean, rtt);
  else
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: no sends completed from ack sconno %x seqno %d\n",
                w.sconno_zelvoswin, static_cast<int>(ackseq));
  if (Conn && cs != nullptr) cs->errt_zelvocstat = rtt[0];
}

// A field of the received acknowledgement's body.
template <typename T>
T body_field(const zelvoctxconn &c, size_t off) {
  T v;
  std::memcpy(&v, c.admmsg_zelvoctx + sizeof(zelvomadm_hdr) + off, sizeof v);
  return v;
}

// An acknowledgement for no known window: traced and answered as invalid.
[[gnu::noinline, gnu::cold]] void unknown(zelvoctx *ctx, const szelvoptid *from, uint32_t sconno,
                                          uint32_t admno, bool mcpy) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvo_trace(ctx, ZELVO_TRC_SND | ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)zelvodoackmsg invalid sconno %x received\n",
              static_cast<int>(zelvo_ospid(ctx)),
              static_cast<int>(c.admmhdr_zelvoctx.pid_zelvomhdr), sconno);
  if (from != nullptr) zelvosndmcni(ctx, from, sconno, 0, admno, mcpy ? 1 : 0);
  c.swapped_zelvoctx = 0;
}

}  // namespace

void zelvodoack(zelvoctx *ctx, zelvocnh *cnh, zelvomcph *mcph, uint16_t ackseq, uint64_t lastts,
                const szelvoptid *from) {
  if (cnh != nullptr)
    update<true, false>(ctx, cnh, nullptr, ackseq, lastts, from);
  else
    update<false, false>(ctx, nullptr, mcph, ackseq, lastts, from);
}

void zelvodoackmsg(zelvooserr *, zelvoctx *ctx, szelvot *port, const szelvoptid *from) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const uint32_t admno = c.admmhdr_zelvoctx.admno_zelvomhdr;
  const uint32_t sconno = body_field<uint32_t>(c, offsetof(zelvomack, sconno_zelvomack));
  const uint16_t ackseq = body_field<uint16_t>(c, offsetof(zelvomack, ackseq_zelvomack));
  const uint64_t lastts = body_field<uint64_t>(c, offsetof(zelvomack, w0_zelvomack) + 8);
  const bool mcpy = body_field<uint8_t>(c, offsetof(zelvomack, mcpy_zelvomack)) != 0;

  if (!mcpy) [[likely]] {
    zelvocnh *cnh = zelvolookupcnh(ctx, sconno);
    if (cnh != nullptr && cnh->win_zelvocnh.aadmno_zelvoswin == admno) [[likely]] {
      const zelvoswin &w = cnh->win_zelvocnh;
      const uint16_t a = w.last_ack_zelvoswin;
      if (diff16(w.tot_cdts_zelvoswin + a, ackseq) < 0 || diff16(ackseq + kBehindMax, a) < 0)
          [[unlikely]] {
        badseq(ctx, port, from, cnh, ackseq, lastts);
        c.swapped_zelvoctx = 0;
        return;
      }
      update<true, true>(ctx, cnh, nullptr, ackseq, lastts, from);
      return;
    }
  } else if (zelvomcph *h = zelvolookupmcph(ctx, admno, sconno)) {
    update<false, false>(ctx, nullptr, h, ackseq, lastts, from);
    return;
  }
  unknown(ctx, from, sconno, admno, mcpy);
}
