// Landing of a region update: a datagram on a region port that names a
// prepared buffer by its locator. Its headers come from the network, so
// every field is checked against the region and the descriptor before the
// armed request is handed to the receive path; a refused update is
// traced, the cached update handle is dropped and the datagram is read
// away, the request staying exactly as it was.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/segment_rec.h"
#include "core/trace.h"
#include "conn/control_send.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "core/copy_handles.h"
#include "core/region_hooks.h"
#include "region/handles.h"
#include "transfer/recv.h"
#include "transfer/window.h"

namespace {

constexpr uint8_t kZcpy = 1u << ZELVOSEGSLOT_ZCPY;
constexpr uint8_t kImmd = 1u << ZELVOSEGSLOT_IMMD;
constexpr uint8_t kRetransmitted = 0x01;   // message-header flags: sent again

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

struct landing {
  zelvoctx *ctx;
  zelvorgn *rgn;
  const szelvoptid *local;
  const zelvomhdr *mh;
  const zelvofhdr *fh;
  const szelvoptid *src;
  zelvomupdh **muhp;
  zelvorbd *bd;
  zelvorqh *rqh;
  zelvomupdh *muh;
  bool rds;
  bool zc;
  bool closed = false;    // a handle was closed on the way
};

uint64_t update_key(const zelvomhdr *mh) {
  return (uint64_t{mh->acqn_zelvomhdr} << 32) | mh->bsconno_zelvomhdr;
}

// Refuses the update: three lines (two without a descriptor), the headers
// dumped unless it was a duplicate, the cached handle dropped.
zelvorqh *discard(landing &l, const char *why, bool dup = false) {
  zelvoctx *ctx = l.ctx;
  uint32_t cat = ZELVO_TRC_ERR;
  uint32_t level = 2;
  if (l.closed && l.rds) {
    cat = 0;
    level = 0;
  } else if (l.muh != nullptr && !l.rds) {
    level = 3;
  }
  const zelvomhdr *mh = l.mh;
  zelvo_trace(ctx, cat, level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOPRCRDMA: discarding MUPD [%s] - rgn(%p) rqh(%p) "
              "index(%d) locator: %x bseqno(%x) seqno(%x) size(%x) %s\n",
              why, static_cast<void *>(l.rgn), static_cast<void *>(l.rqh),
              static_cast<int>(mh->locator_zelvomhdr), static_cast<unsigned>(mh->locator_zelvomhdr),
              static_cast<unsigned>(mh->bseqno_zelvomhdr), static_cast<unsigned>(l.fh->seqn_zelvofhdr),
              static_cast<unsigned>(l.fh->flen_zelvofhdr), dup ? "SAME" : "");
  zelvo_trace(ctx, cat, level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}:       region id(%x) msg region id(%x) key (%d) msg key (%d) "
              "rqh state(%d) mupdh(%p)\n",
              static_cast<unsigned>(l.rgn->id_zelvorgn), static_cast<unsigned>(mh->rgnid_zelvomhdr),
              static_cast<int>(l.rgn->key_zelvorgn), static_cast<int>(mh->bsconno_zelvomhdr),
              l.rqh != nullptr ? static_cast<int>(l.rqh->mupstate_zelvorqh) : 0,
              static_cast<void *>(l.muh));
  if (const zelvorbd *bd = l.bd)
    zelvo_trace(ctx, cat, level, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:     bd base: %p bd flag: %x bd size: %d bd port: %d bd "
                "bsiz: %d bd zpick: %d bd used: %d bd seqn: %d\n",
                reinterpret_cast<void *>(static_cast<uintptr_t>(bd->buffer_zelvorbd)),
                bd->flags_zelvorbd, static_cast<int>(bd->len_zelvorbd),
                static_cast<int>(bd->port_zelvorbd), static_cast<int>(bd->bsiz_zelvorbd),
                static_cast<int>(bd->zpick_zelvorbd), static_cast<int>(bd->used_zelvorbd),
                static_cast<int>(bd->seqno_zelvorbd));
  if (!dup) {
    const iovec v[2] = {{const_cast<zelvomhdr *>(mh), ZELVO_MHDR_LEN},
                        {const_cast<zelvofhdr *>(l.fh), ZELVO_FHDR_LEN}};
    zelvo_dmp_msg(ctx, nullptr, l.src, 2, v, 2, cat, level);
  }
  if (l.muhp != nullptr) *l.muhp = nullptr;
  return nullptr;
}

// Still the request the descriptor was armed with, waiting for its
// update: not yet landed, not handed back and not armed elsewhere since.
bool pending(const landing &l) {
  const zelvorqh *rqh = l.rqh;
  if (rqh == nullptr || rqh->mupstate_zelvorqh != ZELVO_MUPD_PENDING ||
      rqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS)
    return false;
  if (l.rgn->flags_zelvorgn & ZELVO_RGN_RPC) return true;
  return rqh->rgn_zelvorqh == l.rgn && rqh->rqs_zelvorqh.cval_zelvorqs == l.bd->buffer_zelvorbd;
}

bool same_sender(const landing &l) {
  const zelvorbd *bd = l.bd;
  const zelvomhdr *mh = l.mh;
  return bd->lip_zelvorbd == l.src->ip_szelvoptid && bd->lport_zelvorbd == l.src->port_szelvoptid &&
         bd->ladmno_zelvorbd == mh->admno_zelvomhdr && bd->lsconno_zelvorbd == mh->sconno_zelvomhdr &&
         bd->lbtime_zelvorbd[0] == mh->btime_zelvomhdr[0] &&
         bd->lbtime_zelvorbd[1] == mh->btime_zelvomhdr[1];
}

void record_sender(landing &l) {
  zelvorbd *bd = l.bd;
  bd->lip_zelvorbd = l.src->ip_szelvoptid;
  bd->lport_zelvorbd = l.src->port_szelvoptid;
  bd->ladmno_zelvorbd = l.mh->admno_zelvomhdr;
  bd->lsconno_zelvorbd = l.mh->sconno_zelvomhdr;
  bd->lbtime_zelvorbd[0] = l.mh->btime_zelvomhdr[0];
  bd->lbtime_zelvorbd[1] = l.mh->btime_zelvomhdr[1];
}

void count_duplicate(landing &l) {
  if (zelvomstat *m = l.ctx->mstat_zelvoctx) m->dupmupdrcvd_zelvomstat++;
}

void trace_rds_duplicate(landing &l) {
  const zelvorbd *bd = l.bd;
  zelvo_trace_ip(l.ctx, 0, 0,
                 "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: duplicate update from %s:%d (pid "
                 "%d) admno %x seqno %d btime %llu\n",
                 "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: duplicate update from "
                 "(redacted)%s:%d (pid %d) admno %x seqno %d btime %llu\n",
                 ZELVO_IPTXT(bd->lip_zelvorbd), static_cast<int>(ntohs(bd->lport_zelvorbd)),
                 static_cast<int>(l.mh->pid_zelvomhdr), bd->ladmno_zelvorbd,
                 static_cast<int>(bd->lsconno_zelvorbd),
                 static_cast<unsigned long long>((uint64_t{bd->lbtime_zelvorbd[1]} << 32) |
                                                 bd->lbtime_zelvorbd[0]));
}

// Direct landing: one fragment, reconciled with the request's format. A
// fragment the format cannot take leaves the format as it was; *trunc
// tells whether it was longer than the request.
const char *land_direct(landing &l, bool *trunc = nullptr) {
  if (l.fh->tot_frags_zelvofhdr != 1) {
    zelvo_trace(l.ctx, 0, 0, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: frag did not have single packet\n");
    return "not single frag";
  }
  const zelvosegfmt saved = l.rqh->seg_zelvorqh;
  const int fx = zelvoseg_fixup(l.ctx, l.rqh, l.fh);
  if (fx != ZELVO_SUCC) {
    l.rqh->seg_zelvorqh = saved;
    if (trunc != nullptr) *trunc = fx == ZELVO_TRUNCATED;
    return "fixup failed";
  }
  return nullptr;
}

void trace_accepted(landing &l) {
  const zelvorbd *bd = l.bd;
  zelvo_trace_ip(l.ctx, ZELVO_TRC_MUPD, 2,
                 "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: update on %s:%d rgnno %u idx %u "
                 "seqno %u len %u rnet %d zpick %d\n",
                 "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: update on (redacted)%s:%d rgnno "
                 "%u idx %u seqno %u len %u rnet %d zpick %d\n",
                 ZELVO_IPTXT(l.local->ip_szelvoptid), static_cast<int>(ntohs(l.local->port_szelvoptid)),
                 static_cast<unsigned>(l.rgn->id_zelvorgn), static_cast<unsigned>(bd->index_zelvorbd),
                 static_cast<unsigned>(bd->seqno_zelvorbd), static_cast<unsigned>(bd->bsiz_zelvorbd),
                 static_cast<int>(bd->rnet_zelvorbd), static_cast<int>(bd->zpick_zelvorbd));
}

// Why the handle's window cannot take the fragment, or null. A request
// whose first fragment landed through another update handle is bound to
// that handle's window; and the expected number whose slot still holds a
// fragment (every slot filled in order before the completions ran) has no
// room. Only a peer that ignores its credits or sends one reply through
// two handles gets here.
const char *window_refusal(const landing &l, const zelvoswin *w) {
  const void *bound = l.rqh->bphandle_zelvorqh;
  if (bound != nullptr && bound != l.muh) return "rqh on another mupdh";
  const uint16_t s = l.fh->seqn_zelvofhdr;
  const uint32_t i = s & ((1u << static_cast<uint32_t>(w->cdt_bits_zelvoswin)) - 1u);
  if (s == w->seqnxt_zelvoswin && i < ZELVO_SWIN_SLOTS_UDP &&
      w->status_zelvoswin[i] != ZELVO_SWIN_SLOT_FREE)
    return "window full";
  return nullptr;
}

// A reply longer than the caller's reply buffer, or with more immediate
// data than the caller's: the RPC ends now, failed as truncated. On UDP
// the handle is closed, since its window could never pass the fragment,
// and the copier is told with the accept-number-invalid message, which
// ends its copy (the reply buffer is gone, so nothing later would).
zelvorqh *refuse_truncated(landing &l) {
  zelvorqh *rqh = l.rqh;
  if (rqh->rpc_zelvorqh != nullptr) {
    rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_FAIL;
    rqh->rqs_zelvorqh.subcode_zelvorqs = ZELVO_SUB_TRUNC;
    rqh->rqs_zelvorqh.len_zelvorqs = 0;
    zelvorpc_reply_landed(l.ctx, rqh, nullptr);
  }
  if (l.muh != nullptr && !l.rds) {
    zelvo_trace(l.ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: bad update - closing mupdh %p\n",
                static_cast<void *>(l.muh));
    zelvooserr err{};
    zelvo_err(&err, 0, "zelvo_rdma", "bad update");
    zelvoclosemupdh(l.ctx, l.muh, &err, "bad update");
    l.closed = true;
    const zelvomhdr *mh = l.mh;
    zelvosndmacni(l.ctx, l.src, mh->acno_zelvomhdr, mh->admno_zelvomhdr, mh->sconno_zelvomhdr, 1);
  }
  return discard(l, "fixup failed");
}

// The update handle of an update to an RPC region, or null after the
// refusal was made.
zelvomupdh *find_handle(landing &l, const char **why) {
  zelvomupdh *muh = l.muh;
  const zelvomhdr *mh = l.mh;
  if (muh != nullptr) return muh;
  muh = zelvo_mupdh_by_aconno(l.ctx, mh->acno_zelvomhdr);
  if (muh == nullptr) {
    zelvosndmacni(l.ctx, l.src, mh->acno_zelvomhdr, mh->admno_zelvomhdr, mh->sconno_zelvomhdr, 1);
    if (l.zc) {
      zelvo_trace(l.ctx, 0, 0, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: zcpy did not have mupdh\n");
      const iovec v[2] = {{const_cast<zelvomhdr *>(mh), ZELVO_MHDR_LEN},
                          {const_cast<zelvofhdr *>(l.fh), ZELVO_FHDR_LEN}};
      zelvo_dmp_msg(l.ctx, nullptr, l.src, 2, v, 2, 0, 0);
      zelvodmprgn_int(l.ctx, l.rgn, 0, 0, 0);
    }
    *why = "rpc without mupdh";
    return nullptr;
  }
  if (!zelvo_mupdh_matches(muh, mh, l.rgn)) {
    *why = "mupdh mismatch";
    return nullptr;
  }
  return muh;
}

}  // namespace

zelvorqh *zelvo_process_rdma_rcv(zelvoctx *ctx, zelvorgn *rgn, const szelvoptid *local,
                                 const zelvomhdr *mh, const zelvofhdr *fh, const szelvoptid *src,
                                 zelvomupdh **muhp, zelvorbd *bd) {
  landing l{ctx,
            rgn,
            local,
            mh,
            fh,
            src,
            muhp,
            bd,
            bd != nullptr ? bd->rqh_zelvorbd : nullptr,
            muhp != nullptr ? *muhp : nullptr,
            zelvo_rds_on(ctx),
            (fh->contents_zelvofhdr & kZcpy) != 0};
  if (bd == nullptr) return discard(l, "bd locator out-of-range");
  // The carrier of an RDMA read: nothing lands here.
  if (l.zc && fh->tot_frags_zelvofhdr == 0) return nullptr;
  if (rgn->id_zelvorgn != mh->rgnid_zelvomhdr) return discard(l, "rgn id mismatch");
  const bool keyed = rgn->key_zelvorgn == mh->bsconno_zelvomhdr;
  if (!l.zc && !keyed) return discard(l, "rgn key mismatch");
  if (bd->seqno_zelvorbd == 0 || bd->seqno_zelvorbd != mh->bseqno_zelvomhdr ||
      bd->rgn_zelvorbd != rgn->idx_zelvorgn) {
    if (!l.rds && (mh->flgs_zelvomhdr & kRetransmitted) && l.muh != nullptr) {
      zelvo_process_rdma_rcv_stale_bd(ctx, rgn, local, mh, fh, src, l.muh);
      return discard(l, "retransmit bd mismatch");
    }
    return discard(l, "bd seqno mismatch");
  }
  // Zero copy wrote into the buffer under its registration key: only that
  // key, never the region's, vouches for what the buffer now holds.
  // An RPC copy names the region's key for its update handle instead, and
  // the handle match vouches for it.
  if (l.zc) {
    if (!(rgn->flags_zelvorgn & ZELVO_RGN_RPC) &&
        (bd->zkey_zelvorbd == 0 || bd->zkey_zelvorbd != update_key(mh)))
      return discard(l, "zkey mismatch");
    bd->flags_zelvorbd |= ZELVO_RBD_ZLANDED;
  }
  if (l.rqh == nullptr || l.rqh->mupstate_zelvorqh == 0) return discard(l, "rqh not pending");
  const bool plain = (rgn->flags_zelvorgn & ZELVO_RGN_RPC) == 0;
  if (plain && same_sender(l)) {
    count_duplicate(l);
    if (!l.rds) return discard(l, "duplicate udp", true);
    trace_rds_duplicate(l);
  }
  if (!pending(l)) return discard(l, "rqh not pending");

  // Immediate data has its slot: a length without the slot is a format
  // the request cannot take.
  if (!(fh->contents_zelvofhdr & kImmd) && fh->immdlen_zelvofhdr != 0)
    return discard(l, "fixup failed");

  bool complete = true;
  bool ackdue = false;
  if (plain) {
    if (const char *why = land_direct(l)) return discard(l, why);
  } else {
    const char *why = nullptr;
    l.muh = find_handle(l, &why);
    if (l.muh == nullptr) return discard(l, why);
    zelvo_mupdh_count_update(l.muh);
    if (l.rds) {
      bool trunc = false;
      if (const char *w = land_direct(l, &trunc)) return trunc ? refuse_truncated(l) : discard(l, w);
    } else {
      zelvoswin *win = zelvo_mupdh_window(l.muh);
      if (win == nullptr) return discard(l, "fixup failed");
      if (const char *w = window_refusal(l, win)) return discard(l, w);
      uint32_t landed = 0;
      ackdue = zelvo_window_land_recv(ctx, win, mh, fh, l.rqh, l.muh, &landed, nullptr, src) != 0;
      if (landed == ZELVO_LAND_TRUNC) return refuse_truncated(l);
      if (landed != 1) {
        if (!ackdue) return discard(l, "fixup failed");
        // Held already (sent again, its acknowledgement lost): nothing is
        // received, the acknowledgement goes out again.
        zelvo_mupdh_queue_ack(rgn, l.muh);
        if (muhp != nullptr) *muhp = l.muh;
        trace_accepted(l);
        return nullptr;
      }
      // Complete once the window expects the number after the message's last.
      const uint16_t last = l.rqh->seg_zelvorqh.last_seqn_zelvosegfmt;
      complete = static_cast<int16_t>(win->seqnxt_zelvoswin - last) > 0;
      // A fragment before the message's last is received into the
      // request too; the window's completion pass ends the request.
      if (!complete) {
        if (ackdue) zelvo_mupdh_queue_ack(rgn, l.muh);
        if (muhp != nullptr) *muhp = l.muh;
        trace_accepted(l);
        return l.rqh;
      }
    }
  }

  if (!pending(l) || bd->seqno_zelvorbd != mh->bseqno_zelvomhdr) {
    if (l.muh != nullptr) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvo_process_rdma_rcv: bad update - closing mupdh %p\n",
                  static_cast<void *>(l.muh));
      zelvooserr err{};
      zelvo_err(&err, 0, "zelvo_rdma", "bad update");
      zelvoclosemupdh(ctx, l.muh, &err, "bad update");
      l.closed = true;
    }
    return discard(l, "accepted but rqh bad");
  }
  if (l.muh != nullptr) {
    if (!l.rds && ackdue) zelvo_mupdh_queue_ack(rgn, l.muh);
    if (muhp != nullptr) *muhp = l.muh;
  } else {
    record_sender(l);
  }
  trace_accepted(l);
  return l.rqh;
}

void zelvo_process_rdma_rcv_stale_bd(zelvoctx *ctx, zelvorgn *rgn, const szelvoptid *local,
                                     const zelvomhdr *mh, const zelvofhdr *fh,
                                     const szelvoptid *src, zelvomupdh *muh) {
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  zelvostalebd &rs = rgn->stale_zelvorgn;
  zelvostalebd *hs = zelvo_mupdh_stale(muh);
  rs.ts_zelvostalebd = now;
  if (hs != nullptr) hs->ts_zelvostalebd = now;
  const zelvoswin *win = zelvo_mupdh_window(muh);
  const uint16_t next = win != nullptr ? win->seqnxt_zelvoswin : 0;
  const auto d = static_cast<int16_t>(static_cast<uint16_t>(fh->seqn_zelvofhdr - next));
  const char *text;
  const char *suffix = "";
  uint32_t cat;
  uint32_t level;
  if (d < 0) {
    rs.rtx_zelvostalebd++;
    if (hs != nullptr) hs->rtx_zelvostalebd++;
    if (zelvo_mupdh_queue_ack(rgn, muh)) {
      rs.qack_zelvostalebd++;
      if (hs != nullptr) hs->qack_zelvostalebd++;
      suffix = " queued";
    }
    text = "do_ack";
    cat = ZELVO_TRC_MUPD;
    level = 3;
  } else {
    rs.oor_zelvostalebd++;
    if (hs != nullptr) hs->oor_zelvostalebd++;
    text = "OUT-OF_RANGE";
    cat = (ZELVO_TRC_MUPD | ZELVO_TRC_ERR);
    level = 1;
  }
  if (!zelvo_trace_on(ctx, cat, level)) return;
  char line[512];
  std::snprintf(line, sizeof line,
                "(%d <- %d) rdma rcv stale bd rgn %p mupdh %p aconno 0x%x seqnxt %d (got %d) - %s%s",
                me(ctx), static_cast<int>(mh->pid_zelvomhdr), static_cast<void *>(rgn),
                static_cast<void *>(muh), zelvo_mupdh_aconno(muh), static_cast<int>(next),
                static_cast<int>(fh->seqn_zelvofhdr), text, suffix);
  zelvo_trace_ip(ctx, cat, level, "ZELVO:[%llx.%lld]{%s}: %s - %s:%d <- %s:%d\n",
                 "ZELVO:[%llx.%lld]{%s}: %s - (redacted)%s:%d <- (redacted)%s:%d\n", line,
                 ZELVO_IPTXT(local->ip_szelvoptid), static_cast<int>(ntohs(local->port_szelvoptid)),
                 ZELVO_IPTXT(src->ip_szelvoptid), static_cast<int>(ntohs(src->port_szelvoptid)));
}
