// The heart-beat round: a beat on every path of every part of every
// watched entry (or of one new entry), unanswered rounds counted, the
// expiries of fully answered parts renewed, the RDS backoff, the early
// miss seen at send time and the trace of entries without a usable path.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <cstring>

#include "core/assert.h"
#include "core/clock.h"
#include "core/ctx.h"
#include "health/heart_beat.h"
#include "health/station_entry.h"
#include "core/segment_rec.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "health/station_data.h"
#include "netcfg/nsm.h"
#include "osd/send.h"
#include "transfer/dgram_send.h"
#include "transfer/segment.h"

namespace {

// Builds and sends heart beats and keeps the books that the response handler and the expiry check
// work from. zelvo_send_heart_beat sets up one hbround with a single time, segment and message
// buffer, and entry reuses it for each monitor entry, adapting the byte order to the peer. After
// the paths of a part are done, entry either counts another unanswered round or lets renew start a
// new expiry; early_at_send then updates the notification state of the whole entry.
constexpr uint64_t kEarlyWindow = 100;
constexpr uint32_t kBackoffFrom = 10;
// For RDS, counts 1 to 9 still send, 10 to 59 are skipped, 60 sends, 61 to 119 are skipped and 120
// sends again.
constexpr uint32_t kBackoffEvery = 60;
constexpr uint32_t kMsgLen = sizeof(zelvomadm_hdr) + sizeof(zelvomhb);

struct hbmsg {
  zelvomadm_hdr h;
  zelvomhb b;
};
// The message is sent as one block of kMsgLen bytes, so padding between header and body or at the
// end would break the length put in the frame header.
static_assert(sizeof(hbmsg) == kMsgLen);

int me_pid(zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }
int peer_pid(const zelvome *me) { return static_cast<int>(me->pid_zelvome.pid_zelvoid); }

// Runs only when no path was pending before this round, so the expiry dates from the first
// unanswered beat and later rounds do not push it out.
void renew(zelvoctx *ctx, nsm *w, zelvome1 &part, uint64_t now) {
  part.expiry_zelvome1 = now + zelvo_station_lifetime(ctx);
  // Starting at 1 makes the expiry check consider the part from now on.
  part.hb_not_responded_zelvome1 = 1;
  zelvomcbe *re = ZELVOMCBE_FROM_NSMID(ctx, w, part.nsmid_zelvome1);
  // Only a station that is up gets the new expiry; one in another state keeps the value it has.
  if (re->status_zelvomcbe == ZELVO_STATUS_UP) re->expiry_zelvomcbe = part.expiry_zelvome1;
  for (uint32_t p = 0; p < zelvo_aggpt_count(&part.paths_zelvome1); ++p) {
    // Each path is marked, also one whose send failed in this round, so a beat that never left
    // counts as unanswered.
    part.hb_pending_zelvome1[p] = 1;
    const uint32_t lidx = part.paths_zelvome1.pt_zelvoaggpt[p].lidx_zelvoaggmem;
    if (lidx >= ZELVO_MAXPT) continue;
    const uint32_t own = ctx->net_zelvoctx.ownid_zelvoctxnet[lidx];
    if (!zelvo_is_nsmid_valid(ctx, w, own)) continue;
    zelvomcbe *le = ZELVOMCBE_FROM_NSMID(ctx, w, own);
    // The local station behind each path shares the expiry, under the same condition as the remote
    // one.
    if (le->status_zelvomcbe == ZELVO_STATUS_UP) le->expiry_zelvomcbe = part.expiry_zelvome1;
  }
}

void early_at_send(zelvoctx *ctx, zelvome *me, bool allmissed, uint64_t now) {
  uint32_t &af = ctx->ant_zelvoctx.aflags_zelvoctx;
  uint8_t &st = me->early_nfy_state_zelvome;
  if (allmissed) {
    // Both flags must be set and the state must be NONE, so a miss is raised once and not again in
    // each round.
    if ((af & (ZELVO_ANT_MASTER | ZELVO_ANT_EARLYNFY)) != (ZELVO_ANT_MASTER | ZELVO_ANT_EARLYNFY) ||
        st != ZELVO_EARLY_NFY_STATE_NONE)
      return;
    const void *vme = me;
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO: Failed to receive heartbeat response, "
                "detected during SEND_HB for me %p (cur_state: %u) within RTT: %u cur_ts: %lu\n",
                me_pid(ctx), peer_pid(me), vme, static_cast<unsigned>(st),
                static_cast<unsigned>(kEarlyWindow), static_cast<unsigned long>(now));
    for (uint32_t i = 0; i < me->nparts_zelvome && i < ZELVO_ME_PARTS; ++i)
      zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:    ZELVO: [%u] Early Exp: %llu Exp: %llu\n", i,
                  static_cast<unsigned long long>(me->part_zelvome[i].early_zelvome1),
                  static_cast<unsigned long long>(me->part_zelvome[i].expiry_zelvome1));
    st = ZELVO_EARLY_NFY_HB_MISS_REALIZED;
    af |= ZELVO_ANT_NFYCHG;
  } else if (st == ZELVO_EARLY_NFY_HB_MISS_DELIVERED) {
    st = ZELVO_EARLY_NFY_HB_MISS_CLEARED;
    af |= ZELVO_ANT_NFYCHG;
  }
}

// The segment points at msg and fh inside this struct, so it is passed by reference and must not
// be copied or moved once the segment is set up.
struct hbround {
  zelvoctx *ctx;
  nsm *w;
  uint64_t now;
  bool single;
  bool rds;
  zelvomhdr mhdr;
  zelvoseg seg;
  zelvofhdr fh{};
  hbmsg msg{};
  bool hdr_swapped = false;
};

void entry(hbround &r, zelvome *me) {
  zelvoctx *ctx = r.ctx;
  const bool swap = me->swap_zelvome != 0;
  // The message header is shared by all entries and converted in place, so it is turned only when
  // the order changes. For peers with swap 1, 1, 0 it is converted at the first and turned back at
  // the third.
  if (swap != r.hdr_swapped) {
    zelvotransform_int(ctx, &r.mhdr, nullptr, sizeof r.mhdr, meblordan_convert_zelvomhdr, nullptr,
                       0, 0, 1, __LINE__);
    r.hdr_swapped = swap;
  }
  r.fh.flen_zelvofhdr = swap ? __builtin_bswap32(kMsgLen) : kMsgLen;

  // On UDP the entry has no path until one usable path is seen; on RDS it has one until an
  // unusable path is seen.
  bool allmissed = true, nopath = !r.rds;
  uint32_t reported = 0;
  const uint32_t np = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
  for (uint32_t i = 0; i < np; ++i) {
    zelvome1 &part = me->part_zelvome[i];
    rnsmdata d{};
    zelvome_to_rnsmdata(ctx, r.w, part.nsmid_zelvome1, &d);
    const uint32_t pcount = zelvo_aggpt_count(&part.paths_zelvome1);
    const uint32_t pip = me->pid_zelvome.aggpid_zelvoid.ip_zelvoaggpid[i];
    bool pending_before = false;
    for (uint32_t p = 0; p < pcount; ++p) {
      zelvoaggmem &pm = part.paths_zelvome1.pt_zelvoaggpt[p];
      szelvot *dst = &pm.pt_zelvoaggmem;
      if (pm.nsmid_zelvoaggmem != part.nsmid_zelvome1 || dst->ip_szelvot != pip) {
        const void *vme = me;
        zelvo_trace_ip(ctx, 0u, 0u,
                       "ZELVO:[%llx.%lld]{%s}: ZELVO_SEND_HEART_BEAT: nsmid mismatch - me %p me1 "
                       "nsmid/ip = 0x%x/%s aggpt[%d] nsmid/ip = 0x%x/%s\n",
                       "ZELVO:[%llx.%lld]{%s}: ZELVO_SEND_HEART_BEAT: nsmid mismatch - me %p me1 "
                       "nsmid/ip = 0x%x/%s(redacted) aggpt[%d] nsmid/ip = 0x%x/%s(redacted)\n",
                       vme, part.nsmid_zelvome1, ZELVO_IPTXT(pip), static_cast<int>(p),
                       pm.nsmid_zelvoaggmem, ZELVO_IPTXT(dst->ip_szelvot));
        zelvo_assert(ctx, "ZELVO_SEND_HEART_BEAT: nsmid mismatch", "FALSE", __LINE__);
      }
      const void *vpart = &part;
      zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3u,
                     "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT:send heartbeat ptno "
                     "0x%x me1 %p nsmid 0x%x ip %s useqno: %u meaidx: %u %s\n",
                     "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT:send heartbeat ptno "
                     "0x%x me1 %p nsmid 0x%x ip(redacted) %s useqno: %u meaidx: %u %s\n",
                     me_pid(ctx), peer_pid(me), me->pid_zelvome.ptno_zelvoid, vpart,
                     part.nsmid_zelvome1, ZELVO_IPTXT(pip), static_cast<unsigned>(me->useqno_zelvome),
                     me->meaidx_zelvome, part.hb_pending_zelvome1[p] ? "hb_pending" : "");
      // The old mark must be read before the send below sets it, or each round would look
      // unanswered.
      pending_before = pending_before || part.hb_pending_zelvome1[p] != 0;
      ctx->xfer_zelvoctx.sndtries_zelvoctx++;

      // The message afresh for each path, then into the peer's order.
      hbmsg &m = r.msg;
      // The conversion further down works in place, so the buffer may still hold the previous
      // path's message in the peer's order.
      std::memset(&m, 0, sizeof m);
      m.h.estr_zelvomadm = ZELVO_ESTR;
      m.h.kind_zelvomadm = ZELVOMADM_HB;
      m.h.admno_zelvomadm = me->pid_zelvome.admno_zelvoid;
      m.b.admno_zelvomhb = ctx->admno_zelvoctx;
      m.b.useqno_zelvomhb = me->useqno_zelvome;
      m.b.ptno_zelvomhb = me->pid_zelvome.ptno_zelvoid;
      m.b.net_zelvomhb = d.net_rnsmdata;
      m.b.station_zelvomhb = d.station_rnsmdata;
      m.b.meaidx_zelvomhb = static_cast<uint16_t>(me->meaidx_zelvome);
      // The response handler uses the path index, like the entry index, port and sequence number,
      // to find its way back to this path.
      m.b.pathidx_zelvomhb = static_cast<uint8_t>(p);
      m.b.maskbits_zelvomhb = d.maskbits_rnsmdata;
      // This comes after the last field is set, as a field written later would stay in our own
      // order.
      if (swap) zelvo_to_peer_order(ctx, &m, sizeof m, meblordan_convert_zelvomadm);

      // A beat skipped by the backoff keeps this value and so is not traced as a failed send.
      int res = SZELVO_SUCC;
      // The count is raised only after the path loop, so all paths of the part take the same
      // backoff decision from the rounds before this one.
      const uint32_t nr = part.hb_not_responded_zelvome1;
      if (r.rds && part.hb_pending_zelvome1[p] && nr >= kBackoffFrom && nr % kBackoffEvery != 0) {
        zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3u,
                       "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT:skipped due to "
                       "backoff ptno 0x%x me1 %p nsmid 0x%x ip %s useqno: %u meaidx: %u "
                       "hb_not_responded_zelvome1: %u\n",
                       "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT:skipped due to "
                       "backoff ptno 0x%x me1 %p nsmid 0x%x ip(redacted) %s useqno: %u meaidx: %u "
                       "hb_not_responded_zelvome1: %u\n",
                       me_pid(ctx), peer_pid(me), me->pid_zelvome.ptno_zelvoid, vpart,
                       part.nsmid_zelvome1, ZELVO_IPTXT(pip),
                       static_cast<unsigned>(me->useqno_zelvome), me->meaidx_zelvome, nr);
      } else {
        iovec iov[ZELVO_SEG_PIECES];
        const uint32_t n = zelvo_seg_iov(&r.seg, iov, ZELVO_SEG_PIECES);
        zelvooserr lerr{};
        res = szelvo_sndmsg(&lerr, zelvo_osctx(ctx), dst->local_szelvot, dst, iov, n);
        if (res == SZELVO_SUCC) {
          part.hb_pending_zelvome1[p] = 1;
          // The limit is kept per part, not per path, in the unit of zelvo_now: a round at 5000
          // sets 5100. A response resets it to all ones.
          part.early_zelvome1 = r.now + kEarlyWindow;
        }
      }
      const bool usable =
          ZELVO_CHECK_PORTS_ACTIVE(ctx, r.w, part.nsmid_zelvome1, pm.lidx_zelvoaggmem) != 0;
      if (!r.rds && usable) nopath = false;
      if (r.rds && !usable) nopath = true;
      if (nopath) reported = pip;
      // The beat to one entry comes on top of the regular rounds, so the response handler is told
      // to accept one duplicate answer.
      if (res == SZELVO_SUCC && r.single) part.pflags_zelvome1[p] |= ZELVO_ME1_EXTRA;
      // A failed send to a station already marked down is expected and would only repeat itself in
      // the trace.
      if (res != SZELVO_SUCC && ZELVO_CHECK_PORT_ACTIVE(ctx, r.w, part.nsmid_zelvome1))
        zelvo_trace_ip(ctx, 0u, 0u,
                       "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT: failed to send "
                       "heart beat to [%s/%d]\n",
                       "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT: failed to send "
                       "heart beat to [%s(redacted)/%d]\n",
                       me_pid(ctx), peer_pid(me), ZELVO_IPTXT(dst->ip_szelvot),
                       static_cast<int>(ntohs(dst->port_szelvot)));
    }
    // One path still pending from before makes the whole part unanswered, even if its other paths
    // have answered.
    if (pcount != 0 && pending_before) {
      part.hb_not_responded_zelvome1++;
      if (part.early_zelvome1 > r.now) allmissed = false;
    } else {
      renew(ctx, r.w, part, r.now);
      allmissed = false;
    }
  }
  early_at_send(ctx, me, allmissed, r.now);
  if (nopath) {
    const void *vme = me;
    zelvo_trace_ip(ctx, 0u, 0u,
                   "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT: NO PATH to Monitor "
                   "entry: %p ipX %s\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT: NO PATH to Monitor "
                   "entry: %p ipX(redacted) %s\n",
                   me_pid(ctx), peer_pid(me), vme, ZELVO_IPTXT(reported));
  }
}

}  // namespace

void zelvo_send_heart_beat(zelvoctx *ctx, zelvome *one) {
  if (ctx->ant_zelvoctx.mcb_zelvoctx == nullptr) return;
  hbround r{};
  r.ctx = ctx;
  r.w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  // The time is read once, so the expiries and early limits set in one round agree across all
  // entries.
  r.now = zelvo_now(ctx);
  r.single = one != nullptr;
  r.rds = zelvo_rds_on(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: zelvo_send_heart_beat - enter\n");
  const zelvosegv buf{&r.msg, kMsgLen};
  zelvoseginit(ctx, &r.seg, &r.mhdr, 1, &buf);
  r.fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  // The frame header takes piece 1 after zelvoseginit has set up the segment. Its length is filled
  // in per entry, because it depends on the peer's byte order.
  r.seg.v_zelvoseg[1] = {&r.fh, sizeof r.fh};
  // A single entry is handled directly, without a look at the monitor queue.
  if (one != nullptr) {
    entry(r, one);
    return;
  }
  szelvoq *head = &ctx->ant_zelvoctx.meq_zelvoctx;
  if (szelvoq_isempty(head)) return;
  for (szelvoq *q = head->next_szelvoq, *nx = nullptr; q != head; q = nx) {
    nx = q->next_szelvoq;
    entry(r, zelvo_me_of(q));
  }
}
