// One fragment held in a window slot, sent for the first time or again.
// The slot keeps the schedule: a first retransmission one ertt after the
// first send (or the acknowledgement delay when given), then intervals
// doubling up to 1024 ms. A fragment offered before its time is not sent.
// The body is inline so that the transmit pass sends a fresh fragment
// without a call of its own; zelvofragsnd (transfer/send.h) is the same
// out of line.
#pragma once

#include <arpa/inet.h>
#include <sys/uio.h>

#include <cstdint>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "transfer/window.h"
#include "core/aggport_rec.h"
#include "core/connection.h"
#include "core/stats_conn.h"
#include "diag/diag.h"
#include "osd/send.h"
#include "transfer/dgram_send.h"
#include "transfer/path_lookup.h"
#include "core/clock.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "transfer/send.h"

namespace zelvo_fragsnd {

inline constexpr uint64_t kMaxInterval = 1024;
inline constexpr uint32_t kMaxShift = 32;
inline constexpr uint64_t kHeaderBytes = ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;

// Estat columns.
enum : unsigned { kEstatBytesTrans = 0, kEstatBytesRetrans = 1 };

// Clears the context's path-check flag when the send ends.
struct pathchk_scope {
  zelvoctx *ctx;
  ~pathchk_scope() { ctx->xfer_zelvoctx.pathchk_zelvoctx = 0; }
};

// The interval after the n-th retransmission.
inline uint64_t backoff(uint32_t ertt, uint32_t n) {
  if (n >= kMaxShift) return kMaxInterval;
  const uint64_t v = static_cast<uint64_t>(ertt) << n;
  if (v > UINT32_MAX) return kMaxInterval;
  return v < kMaxInterval ? v : kMaxInterval;
}

}  // namespace zelvo_fragsnd

// The fragment send. fresh: the slot's fragment has never gone out (its
// counts of transmissions, in all and per path, are 0), as the transmit
// pass knows of the fragment it has just cut.
template <bool fresh>
[[gnu::always_inline]] inline zelvosndres zelvo_frag_send(
    zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvoaggpt *dst, zelvoseg *seg,
    zelvoswslot *slot, uint16_t seqn, uint32_t ertt, uint32_t ackdelay, uint32_t peerpid,
    uint32_t transform, void *estat, uint32_t *loss, uint32_t *congested) {
  using namespace zelvo_fragsnd;
  const uint32_t cat = cnh != nullptr ? ZELVO_TRC_SND : ZELVO_TRC_MCPY;
  zelvocstat *cst = cnh != nullptr ? cnh->cstat_zelvocnh : nullptr;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // The context flag is the datagram's path check while it is sent.
  pathchk_scope scope{ctx};
  const uint32_t pathchk = (dst->flags_zelvoaggpt & ZELVO_APT_MONON) ? 1 : 0;
  x.pathchk_zelvoctx = pathchk;

  // The lookup comes before the due test: every offer moves the cursor.
  uint8_t pidx = 0;
  szelvot *path = zelvo_map_pick(ctx, dst, nullptr, pathchk, &pidx);
  if (path == nullptr) [[unlikely]] {
    if (cst != nullptr) cst->num_fail_zelvocstat++;
    zelvo_err(err, 0, "fragsnd", "nopath");
    return zelvosndres::FAILED;
  }
  const uint64_t now = x.now_zelvoctx;
  const uint32_t tc = fresh ? 0 : slot->ntx_zelvoswslot;
  if (tc > 0 && now < slot->due_zelvoswslot) {
    zelvo_trace(ctx, cat, 4, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSEGSND: Not re-transmiting segment "
                "[seqno(%d) bundled ack no (%d) retransmit count(%d) rt(%d) ttrt(%d)]\n",
                static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(peerpid),
                static_cast<int>(seqn), 0, static_cast<int>(tc), static_cast<int>(now),
                static_cast<int>(slot->due_zelvoswslot));
    return zelvosndres::HELD;
  }
  uint32_t flen = slot->fhdr_zelvoswslot.flen_zelvofhdr;
  if (transform) flen = __builtin_bswap32(flen);
  zelvo_trace_ip(ctx, cat, 3,
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSEGSND: xmit [seqno (%d) bndl ack (%d) "
                 "retrans (%d)len (%u)] -> [%s:%d]\n",
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSEGSND: xmit [seqno (%d) bndl ack (%d) "
                 "retrans (%d)len (%u)] -> [%s(redacted):%d]\n",
                 static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(peerpid),
                 static_cast<int>(seqn), 0, static_cast<int>(tc), flen,
                 ZELVO_IPTXT(path->ip_szelvot), static_cast<int>(ntohs(path->port_szelvot)));

  // Per-path transmission counts and the retry bit in the message header.
  auto *mhdr = static_cast<zelvomhdr *>(seg->v_zelvoseg[0].ptr_zelvosegv);
  if (mhdr != nullptr) {
    uint32_t nif = ctx->net_zelvoctx.nusedif_zelvoctxnet;
    if (nif == 0) nif = 1;
    if (nif > ZELVO_MAXPT) nif = ZELVO_MAXPT;
    // A fresh fragment's per-path counts are all 0.
    for (uint32_t i = 0; i < nif; i++)
      mhdr->xcnt_zelvomhdr[i] = fresh ? 0 : slot->pathtx_zelvoswslot[i];
    if (tc > 0) mhdr->flgs_zelvomhdr |= ZELVOMHDR_FLG_RETRY;
  }
  if (tc > 0 && cst != nullptr) cst->retrans_zelvocstat++;

  iovec iov[ZELVO_SEG_PIECES];
  const uint32_t n = zelvo_seg_iov(seg, iov, ZELVO_SEG_PIECES);
  if (tc == 0 && zelvo_trace_on(ctx, cat, 4)) [[unlikely]] {
    zelvo_trace(ctx, cat, 4, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: Dumping Out-going port\n");
    zelvo_dmpsspt(ctx, path, cat, 4);
    if (zelvo_trace_on(ctx, cat, 5)) {
      zelvo_trace(ctx, cat, 5, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: Dumping Out-going segment\n");
      zelvo_dmp_msg(ctx, nullptr, nullptr, n, iov, 1, cat, 5);
    }
  }

  if (congested != nullptr) *congested = 0;
  x.sndtries_zelvoctx++;
  const int r = szelvo_sndmsg(err, zelvo_osctx(ctx), path->local_szelvot, path, iov, n);

  auto *es = static_cast<uint64_t *>(estat);
  if (tc == 0) {
    slot->sent_zelvoswslot = now;
    slot->due_zelvoswslot = now + ((ackdelay != 0 && seqn != 0) ? ackdelay : ertt);
    if (es != nullptr) es[kEstatBytesTrans] += flen;
  } else {
    slot->due_zelvoswslot = now + backoff(ertt, tc);
    if (es != nullptr) es[kEstatBytesRetrans] += flen;
    const uint8_t last = slot->lastpath_zelvoswslot;
    if (r == SZELVO_SUCC && loss != nullptr && last < ZELVO_MAXPT) loss[last] += flen;
  }
  if (fresh) {
    if (pidx < ZELVO_MAXPT) slot->pathtx_zelvoswslot[pidx] = 1;
  } else if (pidx < ZELVO_MAXPT && slot->pathtx_zelvoswslot[pidx] != 255) {
    slot->pathtx_zelvoswslot[pidx]++;
  }
  slot->ntx_zelvoswslot = tc + 1;
  slot->lastpath_zelvoswslot = pidx;

  switch (r) {
    case SZELVO_SUCC: [[likely]] {
      zelvomstat *ms = ctx->mstat_zelvoctx;
      ms->sends_zelvomstat++;
      ms->proto_bytesx_zelvomstat += kHeaderBytes;
      ms->bytes_sent_zelvomstat += flen;
      if (cst != nullptr) cst->bytes_trans_zelvocstat += flen;
      if (cnh != nullptr) cnh->win_zelvocnh.inactive_time_zelvoswin = now;
      return zelvosndres::SENT;
    }
    case SFAIL:
      if (cst != nullptr) cst->num_fail_zelvocstat++;
      return zelvosndres::FAILED;
    case SCONGESTED:
      if (congested != nullptr) *congested = 1;
      zelvo_whistst_event(ctx, ZELVO_WHEV_SNDHELD);
      return zelvosndres::HELD;
    case SRETRY:
      zelvo_whistst_event(ctx, ZELVO_WHEV_SNDHELD);
      return zelvosndres::HELD;
    default:
      zelvo_assert(ctx, "zelvofragsnd1", "0", __LINE__);
  }
}
