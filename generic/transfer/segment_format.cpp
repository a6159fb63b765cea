// Segment format of a request: its buffer ids, immediate data, user
// buffers and DDP buffer laid out as the slots of one message data stream,
// the fragment size that stream is cut with, and the request's own
// message-header template. The template every datagram starts with is
// written here too, where the format of a request takes it in line.
#include <cstdio>
#include <cstring>

#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/aggport_rec.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/copy_handles.h"
#include "core/rpc.h"
#include "transfer/segment.h"
#include "transfer/window.h"

namespace {

constexpr uint8_t kMhdrVersion = 3;

// The context moves data by zero copy: RDS with zero copy on, over an own
// port whose sockets take it.
bool zcapable(const zelvoctx *ctx) {
  return zelvo_rds_on(ctx) && ctx->prm_zelvoctx.zcpyon_zelvoprmst != 0 &&
         (ctx->iflags_zelvoctx & ZELVO_IFLG_ZCADM) != 0;
}

// The message-header template, in line in the format of a request.
[[gnu::always_inline]] inline void write_template(zelvoctx *ctx, zelvomhdr *mhdr) {
  std::memset(mhdr, 0, sizeof *mhdr);
  // One clock reading gives btime, its copy etime and the context's time.
  const uint64_t now = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
  ctx->xfer_zelvoctx.now_zelvoctx = now;
  mhdr->estr_zelvomhdr = ZELVO_ESTR;
  mhdr->btime_zelvomhdr[0] = static_cast<uint32_t>(now);
  mhdr->btime_zelvomhdr[1] = static_cast<uint32_t>(now >> 32);
  mhdr->etime_zelvomhdr[0] = mhdr->btime_zelvomhdr[0];
  mhdr->etime_zelvomhdr[1] = mhdr->btime_zelvomhdr[1];
  mhdr->magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) mhdr->flgs_zelvomhdr = ZELVOMHDR_FLG_ANT;
  mhdr->vers_zelvomhdr = kMhdrVersion;
  mhdr->admno_zelvomhdr = ctx->admno_zelvoctx;
  mhdr->ip_zelvomhdr = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.ip_zelvoaggpid[0];
  mhdr->pid_zelvomhdr = ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid;
}

}  // namespace

void zelvoseginit_common(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr) {
  if (seg) {
    std::memset(seg, 0, sizeof *seg);
    seg->v_zelvoseg[0] = {mhdr, ZELVO_MHDR_LEN};
    seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};
    seg->vcnt_zelvoseg = 2;
  }
  write_template(ctx, mhdr);
}

const char *zelvo_rqh_kindname(uint32_t type) {
  switch (type) {
    case zelvorqtypCON: return "CON";
    case zelvorqtypISC: return "ISC";
    case zelvorqtypSND: return "SND";
    case zelvorqtypMUPD: return "MUPD";
    case zelvorqtypRCV: return "RCV";
    case zelvorqtypMCPY: return "MCPY";
    default: return "invalid rqh type";
  }
}

namespace {

// What the kind of the request decides before the slots are filled.
struct choice {
  const zelvoswin *win = nullptr;   // window whose numbers the template takes
  uint32_t fragsz = 0;              // 0: the kind has no fragment size here
  bool has_fragsz = false;
  bool ddp_expected = false;
  bool ddp_zcpy = false;            // the DDP goes by zero copy
  bool usr_zcpy = false;            // a memory copy's user data go by zero copy
  bool mupd_zcpy = false;           // a region update carries the zero-copy slot
};

choice decide(zelvoctx *ctx, zelvorqh *rqh, const void *ddp, uint32_t ddplen) {
  choice c;
  const bool rpc = (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0;
  switch (rqh->type_zelvorqh) {
    case zelvorqtypSND: {
      const zelvocnh *cnh = rqh->cnh_zelvorqh;
      c.win = &cnh->win_zelvocnh;
      c.fragsz = c.win->fragsz_zelvoswin;
      c.has_fragsz = true;
      c.ddp_expected = rpc && ddp != nullptr;
      // Only RDS moves a DDP by zero copy, and only to an acceptor that
      // announced the capability in its accept (kept in the window).
      const bool acceptor_zcpy = c.win->ptflag_zelvoswin != 0;
      c.ddp_zcpy = c.ddp_expected && zelvo_rds_on(ctx) && acceptor_zcpy &&
                   ddplen >= ctx->prm_zelvoctx.minrpczcpy_zelvoprmst;
      break;
    }
    case zelvorqtypRCV: {
      const zelvot *pt = rqh->port_zelvorqh;
      c.ddp_expected = rpc && pt != nullptr && (pt->flags_zelvot & ZELVO_PT_RDMA_RBUF) != 0;
      // The DDP is read by RDMA when the port's sockets take zero copy.
      c.ddp_zcpy = c.ddp_expected && zcapable(ctx) &&
                   (pt->addr_zelvot.flags_zelvoaggpt & ZELVO_APT_ZCOPY) == ZELVO_APT_ZCOPY;
      break;
    }
    case zelvorqtypMCPY: {
      if (rpc && rqh->mcph_zelvorqh != nullptr) {
        c.win = &static_cast<const zelvomcph *>(rqh->mcph_zelvorqh)->swin_zelvomcph;
        c.fragsz = c.win->fragsz_zelvoswin;
      } else {
        c.fragsz = ZELVO_MCPY_FRAGSZ;
      }
      c.has_fragsz = true;
      c.usr_zcpy = zcapable(ctx) &&
                   !(rqh->rqs_zelvorqh.zelvorqsflg & ZELVOSYNC) &&
                   (rqh->mcpbid_zelvorqh.flags_zelvobid & ZELVO_RDS_ZCOPY_BID) != 0;
      break;
    }
    case zelvorqtypMUPD:
      // A context that moves data by zero copy takes updates written by
      // RDMA: the slot stays empty for an update that brings its data.
      c.mupd_zcpy = zcapable(ctx);
      break;
    default:
      break;
  }
  return c;
}

// The entry line, out of line: the caller checks the filter.
[[gnu::noinline, gnu::cold]] void trace_start(zelvoctx *ctx, zelvorqh *rqh, uint32_t cat,
                                              uint32_t nbufs, const zelvosegv *bufv, void *ddp,
                                              uint32_t ddplen, void *immd, uint32_t immdlen) {
  char list[3 * 48 + 1] = "";
  size_t at = 0;
  for (uint32_t i = 0; i < nbufs && at < sizeof list; i++) {
    const int n = std::snprintf(list + at, sizeof list - at, "[%p(%d)] ", bufv[i].ptr_zelvosegv,
                                static_cast<int>(bufv[i].len_zelvosegv));
    if (n < 0) break;
    at += static_cast<size_t>(n);
  }
  zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvoseginit(%s): rqh %p flags 0x%x nbufs %d %s ddp [%p(%u)] "
              "imd [%p(%u)]\n",
              zelvo_rqh_kindname(rqh->type_zelvorqh), static_cast<void *>(rqh), rqh->flags_zelvorqh,
              static_cast<int>(nbufs), list, ddp, ddplen, immd, immdlen);
}

// Clears a format, padding included, in whole 16-byte stores: a plain
// clear of this size becomes a string instruction that steps per word.
void clear_format(zelvosegfmt &f) {
  using v16 = unsigned char __attribute__((vector_size(16)));
  static_assert(sizeof f == 12 * 16 + 8);
  auto *p = reinterpret_cast<unsigned char *>(&f);
  const v16 z{};
#pragma GCC unroll 12
  for (size_t i = 0; i < 12 * 16; i += 16) std::memcpy(p + i, &z, sizeof z);
  std::memset(p + 12 * 16, 0, 8);
}

// The usual send or receive: no RPC, one caller buffer, no immediate data
// or DDP, a message within the datagram limit that a send's window takes
// in one fragment. Gives the format and template the general path gives
// them, without its per-kind choice and per-slot work; false leaves both
// untouched for the general path.
bool format_plain(zelvoctx *ctx, zelvorqh *rqh, uint32_t nbufs, const zelvosegv *bufv,
                  const void *ddp, uint32_t ddplen, void *immd, uint32_t immdlen) {
  const uint32_t type = rqh->type_zelvorqh;
  if (nbufs != 1 || ddp != nullptr || immdlen != 0 || (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0 ||
      (type != zelvorqtypSND && type != zelvorqtypRCV))
    return false;
  const uint64_t len = bufv[0].len_zelvosegv;
  if (len > ZELVO_ATTR_DGRAM_MTU_MAX) return false;
  const zelvoswin *win = type == zelvorqtypSND ? &rqh->cnh_zelvorqh->win_zelvocnh : nullptr;
  const uint32_t fragsz = win != nullptr ? win->fragsz_zelvoswin : 0;
  if (win != nullptr && (fragsz == 0 || len > fragsz)) return false;

  write_template(ctx, &rqh->mhdr_zelvorqh);
  if (win != nullptr) {
    rqh->mhdr_zelvorqh.sconno_zelvomhdr = win->sconno_zelvoswin;
    rqh->mhdr_zelvorqh.acno_zelvomhdr = win->aconno_zelvoswin;
  }
  // The user slot alone; the slots after it start where it ends.
  const uint32_t u = static_cast<uint32_t>(len);
  zelvosegfmt &f = rqh->seg_zelvorqh;
  clear_format(f);
  f.slot_zelvosegfmt[ZELVOSEGSLOT_USR].size_zelvosegslot = u;
  f.slot_zelvosegfmt[ZELVOSEGSLOT_USR].asize_zelvosegslot = u;
  f.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].off_zelvosegslot = u;
  f.slot_zelvosegfmt[ZELVOSEGSLOT_ZCPY].off_zelvosegslot = u;
  if (u != 0) {
    f.fset_zelvosegfmt = zelvo_slotbit(ZELVOSEGSLOT_USR);
    f.ffix_zelvosegfmt = zelvo_slotbit(ZELVOSEGSLOT_USR);
    f.nubuf_zelvosegfmt = 1;
  }
  f.immd_zelvosegfmt = immd;
  f.ubuf_zelvosegfmt[0] = bufv[0];
  f.ulen_zelvosegfmt = u;
  f.ddplen_zelvosegfmt = ddplen;
  f.total_frags_zelvosegfmt = 1;
  f.fragsz_zelvosegfmt = fragsz;
  return true;
}

void set_slot(zelvosegfmt &f, uint32_t slot, uint32_t size) {
  f.slot_zelvosegfmt[slot].size_zelvosegslot = size;
  f.slot_zelvosegfmt[slot].asize_zelvosegslot = size;
  f.fset_zelvosegfmt |= zelvo_slotbit(slot);
}

}  // namespace

// A connect's segment lines are also those of a send.
uint32_t zelvo_rqh_trccat(uint32_t type) {
  return zelvo_rqh_kindcat(type) | (type == zelvorqtypCON ? ZELVO_TRC_SND : 0);
}

namespace {

// Every kind and shape, with the entry and buffer lines.
[[gnu::noinline]] void format_general(zelvoctx *ctx, zelvorqh *rqh, uint32_t nbufs,
                                      const zelvosegv *bufv, void *ddp, uint32_t ddplen,
                                      void *immd, uint32_t immdlen, uint32_t cat, bool trc3) {
  zelvosegfmt &f = rqh->seg_zelvorqh;
  clear_format(f);
  if (trc3) trace_start(ctx, rqh, cat, nbufs, bufv, ddp, ddplen, immd, immdlen);

  write_template(ctx, &rqh->mhdr_zelvorqh);
  f.ddp_zelvosegfmt = ddp;
  f.ddplen_zelvosegfmt = ddplen;
  f.immd_zelvosegfmt = immd;
  f.immdlen_zelvosegfmt = immdlen;

  const uint32_t type = rqh->type_zelvorqh;
  const bool rpc = (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0;
  const choice c = decide(ctx, rqh, ddp, ddplen);
  if (c.win != nullptr) {
    rqh->mhdr_zelvorqh.sconno_zelvomhdr = c.win->sconno_zelvoswin;
    rqh->mhdr_zelvorqh.acno_zelvomhdr = c.win->aconno_zelvoswin;
  }
  if ((ddp != nullptr) != c.ddp_expected) {
    zelvodmprqh_int(ctx, rqh, "zelvoseginit", 0, 0);
    zelvo_assert(ctx, "zelvoseginitsrddp1", ddp != nullptr ? "ddp_expected" : "!ddp_expected",
                 __LINE__);
  }

  // Buffer ids of an RPC.
  if (rpc && (type == zelvorqtypSND || type == zelvorqtypRCV)) {
    set_slot(f, ZELVOSEGSLOT_WBID, ZELVO_BID_LEN);
    if (type == zelvorqtypSND) {
      zelvo_rpc_seg_bids(static_cast<zelvorpc *>(rqh->rpc_zelvorqh), c.ddp_zcpy ? 1 : 0,
                         &f.wbid_zelvosegfmt, &f.rbid_zelvosegfmt);
    } else {
      f.wbid_zelvosegfmt = rqh->bid_zelvorqh;
      f.rbid_zelvosegfmt = &rqh->mcpbid_zelvorqh;
    }
    if (c.ddp_zcpy) set_slot(f, ZELVOSEGSLOT_RBID, ZELVO_BID_LEN);
  }

  // Immediate data belong to memory copies and region updates only.
  if (type == zelvorqtypMCPY || type == zelvorqtypMUPD) {
    set_slot(f, ZELVOSEGSLOT_IMMD, immdlen);
  } else {
    ZELVO_ASSERTX(ctx, "zelvoseginitimmd", immdlen == 0, "ddp_imdlen == 0");
  }

  // User buffers, summed at full width.
  uint64_t msize = 0;
  const bool trc4 = zelvo_trace_on(ctx, cat, 4);
  for (uint32_t i = 0; i < nbufs; i++) {
    f.ubuf_zelvosegfmt[i] = bufv[i];
    msize += bufv[i].len_zelvosegv;
    if (trc4)
      zelvo_trace(ctx, cat, 4, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:     bufv[%d] data: %p len: %u msz: %u\n",
                  static_cast<int>(i), bufv[i].ptr_zelvosegv,
                  static_cast<uint32_t>(bufv[i].len_zelvosegv), static_cast<uint32_t>(msize));
  }
  const bool unlimited = rpc && (type == zelvorqtypMCPY || type == zelvorqtypMUPD);
  if (!unlimited)
    ZELVO_ASSERTX(ctx, "zelvoseginit2", msize <= ZELVO_ATTR_DGRAM_MTU_MAX,
                  "msize <= ZELVO_ATTR_DGRAM_MTU_MAX(ctx)");
  ZELVO_ASSERTX(ctx, "zelvoseginit4", msize <= UINT32_MAX, "msize <= UINT32_MAX");
  f.ulen_zelvosegfmt = static_cast<uint32_t>(msize);
  if (msize != 0) {
    if (!(type == zelvorqtypMCPY && c.usr_zcpy))
      set_slot(f, ZELVOSEGSLOT_USR, static_cast<uint32_t>(msize));
    if ((type == zelvorqtypMCPY && c.usr_zcpy) || (type == zelvorqtypMUPD && c.mupd_zcpy))
      set_slot(f, ZELVOSEGSLOT_ZCPY, 0);
    f.nubuf_zelvosegfmt = static_cast<uint16_t>(nbufs);
  }

  // The DDP buffer: a zero-copy send replaces it by the zero-copy slot, a
  // zero-copy receive keeps it and adds that slot.
  if (ddp != nullptr) {
    if (!(type == zelvorqtypSND && c.ddp_zcpy)) set_slot(f, ZELVOSEGSLOT_DDP, ddplen);
    if (c.ddp_zcpy) set_slot(f, ZELVOSEGSLOT_ZCPY, 0);
  }

  if (type == zelvorqtypSND && c.ddp_zcpy)
    f.zcpylen_zelvosegfmt = ddplen;
  else if (type == zelvorqtypMCPY && c.usr_zcpy)
    f.zcpylen_zelvosegfmt = f.ulen_zelvosegfmt;

  // Offsets in index order, then the total, all at full width.
  uint64_t total = 0;
#pragma GCC unroll 6
  for (uint32_t s = 0; s < ZELVOSEGSLOT_MAX; s++) {
    f.slot_zelvosegfmt[s].off_zelvosegslot = static_cast<uint32_t>(total);
    total += f.slot_zelvosegfmt[s].asize_zelvosegslot;
  }
  ZELVO_ASSERTX(ctx, "zelvoseginit4", total <= UINT32_MAX, "msize <= UINT32_MAX");
  f.ffix_zelvosegfmt = f.fset_zelvosegfmt;

  uint64_t frags = 0;
  uint64_t fragsz = c.fragsz;
  if (c.has_fragsz) {
    // RDS carries the whole message as one datagram.
    if (zelvo_rds_on(ctx) && total > fragsz) fragsz = total;
    if (fragsz != 0) frags = (total + fragsz - 1) / fragsz;
    f.fragsz_zelvosegfmt = static_cast<uint32_t>(fragsz);
  }
  if (frags == 0) frags = 1;
  if (!rpc && frags > 1)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOSEGINIT: too many fragserror: soff: %d total: %d "
                "fragsz: %d\n",
                static_cast<int>(total), static_cast<int>(frags), static_cast<int>(fragsz));
  ZELVO_ASSERTX(ctx, "zelvoseginit4", frags < ZELVO_INVALID_FRAG_NO - 1u,
                "segfmt->total_frags_zelvosegfmt < ZELVO_INVALID_FRAG_NO - 1");
  f.total_frags_zelvosegfmt = static_cast<uint16_t>(frags);
}

}  // namespace

void zelvosegformat_rqh(zelvoctx *ctx, zelvorqh *rqh, uint32_t nbufs, const zelvosegv *bufv,
                        void *ddp, uint32_t ddplen, void *immd, uint32_t immdlen) {
  ZELVO_ASSERTX(ctx, "zelvoseginit1", nbufs <= ZELVO_ATTR_MVZ, "nbufs <= ZELVO_ATTR_MVZ");
  const uint32_t cat = zelvo_rqh_trccat(rqh->type_zelvorqh);
  // Without the entry line there are no buffer lines either; a traced
  // format takes the general path.
  const bool trc3 = zelvo_trace_on(ctx, cat, 3);
  if (!trc3 && format_plain(ctx, rqh, nbufs, bufv, ddp, ddplen, immd, immdlen)) return;
  format_general(ctx, rqh, nbufs, bufv, ddp, ddplen, immd, immdlen, cat, trc3);
}
