// Segment fix-up on the receive side. The first fragment of a message that
// lands fixes the request's format (actual sizes, offsets, fragment size,
// count and sequence range); every later fragment must agree with it, and
// every fragment must sit where its sequence number puts it and carry
// exactly the bytes of that position. Fragment headers come from the
// network: a disagreement is a result, never an assertion.
#include <algorithm>

#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/copy_handles.h"
#include "transfer/recv.h"
#include "transfer/segment_cut.h"

namespace {

constexpr uint32_t kMupdFragsz = 32832;   // region update without a handle

const char *kind_name(uint32_t k) { return k == zelvorqtypRCV ? "RCV" : "MUPD"; }
uint32_t kind_cat(uint32_t k) { return k == zelvorqtypRCV ? ZELVO_TRC_RCV : ZELVO_TRC_MUPD; }

// The entry line, also the first line of the failure dump (tag "\t").
void entry_line(zelvoctx *ctx, uint32_t cat, uint32_t level, const char *tag, zelvorqh *rqh,
                const zelvofhdr *f) {
  const zelvosegfmt &s = rqh->seg_zelvorqh;
  zelvo_trace(ctx, cat, level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: %s(%s): rqh: %p <0x%x,%d,%d,%d> fhdr <0x%x,%d,%d,%d> fnum %d "
              "flen %d\n",
              tag, kind_name(rqh->type_zelvorqh), static_cast<void *>(rqh),
              static_cast<unsigned>(s.fset_zelvosegfmt), static_cast<int>(s.ulen_zelvosegfmt),
              static_cast<int>(s.ddplen_zelvosegfmt), static_cast<int>(s.immdlen_zelvosegfmt),
              static_cast<unsigned>(f->contents_zelvofhdr), static_cast<int>(f->ulen_zelvofhdr),
              static_cast<int>(f->ddplen_zelvofhdr), static_cast<int>(f->immdlen_zelvofhdr),
              static_cast<int>(f->fragno_zelvofhdr), static_cast<int>(f->flen_zelvofhdr));
}

// The failure dump: in the error category at level 2, or at any level
// after a line traced at any level.
void fail_dump(zelvoctx *ctx, zelvorqh *rqh, const zelvofhdr *f, bool anylevel) {
  const uint32_t cat = anylevel ? 0 : ZELVO_TRC_ERR;
  const uint32_t lvl = anylevel ? 0 : 2;
  const zelvosegfmt &s = rqh->seg_zelvorqh;
  entry_line(ctx, cat, lvl, "\t", rqh, f);
  zelvo_trace(ctx, cat, lvl, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \t[segfix]: ffseqn: %d fffseqn: %d\n",
              static_cast<int>(s.first_seqn_zelvosegfmt), static_cast<int>(f->first_seqn_zelvofhdr));
  zelvo_trace(ctx, cat, lvl, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \tseg slots {\n");
  for (uint32_t i = 0; i < ZELVOSEGSLOT_MAX; ++i) {
    if (!(f->contents_zelvofhdr & zelvo_slotbit(i))) continue;
    const zelvosegslot &sl = s.slot_zelvosegfmt[i];
    zelvo_trace(ctx, cat, lvl, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: \t[segfix]:   [%s: o:%d, a:%d, s:%d]\n", zelvosegslotnames[i],
                static_cast<int>(sl.off_zelvosegslot), static_cast<int>(sl.asize_zelvosegslot),
                static_cast<int>(sl.size_zelvosegslot));
  }
  zelvo_trace(ctx, cat, lvl, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \t}\n");
}

// One specific failure line in the error category at level 2.
#define SEGFIX_LINE(ctx, fmt, ...) \
  zelvo_trace((ctx), ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

int fail(zelvoctx *ctx, zelvorqh *rqh, const zelvofhdr *f, int result) {
  fail_dump(ctx, rqh, f, false);
  return result;
}

// The fragment size the message is cut with.
uint32_t frag_size(zelvorqh *rqh) {
  if (rqh->type_zelvorqh == zelvorqtypRCV) {
    auto *ach = static_cast<zelvoach *>(rqh->bphandle_zelvorqh);
    return ach != nullptr ? ach->win_zelvoach.fragsz_zelvoswin : 0;
  }
  auto *muh = static_cast<zelvomupdh *>(rqh->bphandle_zelvorqh);
  const zelvoswin *w = muh != nullptr ? zelvo_mupdh_window(muh) : nullptr;
  return w != nullptr ? w->fragsz_zelvoswin : kMupdFragsz;
}

// Position of sequence number s in a message starting at first; 0 is
// never used, so a run that passes it loses one.
uint32_t seq_position(uint16_t first, uint16_t s) {
  uint32_t d = static_cast<uint16_t>(s - first);
  if (s < first) d -= 1;
  return d;
}

}  // namespace

int zelvoseg_fixup(zelvoctx *ctx, zelvorqh *rqh, const zelvofhdr *f) {
  ZELVO_ASSERTX(ctx, "zelvosegfix1", rqh != nullptr, "rqh");
  if (rqh->type_zelvorqh != zelvorqtypRCV && rqh->type_zelvorqh != zelvorqtypMUPD) {
    zelvodmprqh_int(ctx, rqh, "", 0, 0);
    zelvo_assert(ctx, "zelvosegfix2", "FALSE", __LINE__);
  }
  zelvosegfmt &s = rqh->seg_zelvorqh;
  const uint32_t cat = kind_cat(rqh->type_zelvorqh);
  const bool fixed = s.is_fixed_zelvosegfmt != 0;
  // The filter is checked here: the line's arguments are many.
  const bool trc3 = zelvo_trace_on(ctx, cat, 3);
  if (trc3) {
    entry_line(ctx, cat, 3, "zelvosegfix", rqh, f);
    if (fixed) entry_line(ctx, cat, 4, "zelvosegfix", rqh, f);
  }

  uint32_t fragsz = frag_size(rqh);
  ZELVO_ASSERTX(ctx, "zelvosegfix", fragsz > 0, "frag_sz > 0");

  const uint8_t contents = f->contents_zelvofhdr;
  if (contents & ~s.fset_zelvosegfmt) {
    SEGFIX_LINE(ctx, "zelvosegfix: unexpected slots");
    return fail(ctx, rqh, f, ZELVO_FAIL);
  }
  if (fixed && contents != s.ffix_zelvosegfmt) {
    SEGFIX_LINE(ctx, "zelvosegfix: unexpected slots in fixed seg");
    return fail(ctx, rqh, f, ZELVO_FAIL);
  }

  // The slots: actual sizes and offsets of a first fragment, checked
  // against those fixed by an earlier one.
  uint64_t total;
  uint32_t zcpylen;
  const uint32_t ulen = f->ulen_zelvofhdr;
  if (!trc3 && !fixed && contents == zelvo_slotbit(ZELVOSEGSLOT_USR) &&
      ulen <= s.ulen_zelvosegfmt) {
    // The user slot alone and within the receive: the slots before it are
    // empty at 0, those after it empty where it ends, as the slot walk
    // below gives them (a traced fix-up takes the walk).
    for (uint32_t i = 0; i < ZELVOSEGSLOT_USR; ++i) {
      s.slot_zelvosegfmt[i].asize_zelvosegslot = 0;
      s.slot_zelvosegfmt[i].off_zelvosegslot = 0;
    }
    s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].asize_zelvosegslot = ulen;
    s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot = 0;
    for (uint32_t i = ZELVOSEGSLOT_USR + 1; i < ZELVOSEGSLOT_MAX; ++i) {
      s.slot_zelvosegfmt[i].asize_zelvosegslot = 0;
      s.slot_zelvosegfmt[i].off_zelvosegslot = ulen;
    }
    total = ulen;
    zcpylen = 0;
  } else {
    // Length slots, in slot order: the message's lengths against the
    // capacities. 0 when the slot agrees, else the result.
    auto check_len = [&](uint32_t slot, uint32_t len, uint32_t cap, const char *trunc,
                         const char *notfixed) -> int {
      if (!(contents & zelvo_slotbit(slot))) return 0;
      zelvosegslot &sl = s.slot_zelvosegfmt[slot];
      if (len > cap) {
        SEGFIX_LINE(ctx, "%s", trunc);
        return fail(ctx, rqh, f, ZELVO_TRUNCATED);
      }
      if (fixed) {
        if (len != sl.asize_zelvosegslot) {
          SEGFIX_LINE(ctx, "%s", notfixed);
          return fail(ctx, rqh, f, ZELVO_FAIL);
        }
      } else {
        sl.asize_zelvosegslot = len;
      }
      return 0;
    };
    if (const int r = check_len(ZELVOSEGSLOT_IMMD, f->immdlen_zelvofhdr, s.immdlen_zelvosegfmt,
                              "zelvosegfix: truncated imdlen", "zelvosegfix: imdlen not fixed"))
      return r;
    if (const int r = check_len(ZELVOSEGSLOT_USR, ulen, s.ulen_zelvosegfmt,
                              "zelvosegfix: user truncated", "zelvosegfix: user not fixed"))
      return r;
    if (const int r = check_len(ZELVOSEGSLOT_DDP, f->ddplen_zelvofhdr, s.ddplen_zelvosegfmt,
                              "zelvosegfix: ddp truncated", "zelvosegfix: ddp not fixed"))
      return r;

    zcpylen = (contents & zelvo_slotbit(ZELVOSEGSLOT_ZCPY))
                  ? (rqh->type_zelvorqh == zelvorqtypRCV ? f->ddplen_zelvofhdr : f->ulen_zelvofhdr)
                  : 0;

    // Offsets: slot data follow each other in index order.
    uint64_t off = 0;
#pragma GCC unroll 6
    for (uint32_t i = 0; i < ZELVOSEGSLOT_MAX; ++i) {
      zelvosegslot &sl = s.slot_zelvosegfmt[i];
      const bool in = (contents & zelvo_slotbit(i)) != 0;
      const bool lenslot =
          i == ZELVOSEGSLOT_IMMD || i == ZELVOSEGSLOT_USR || i == ZELVOSEGSLOT_DDP;
      if (!fixed) {
        if (in && !lenslot) {
          if (sl.asize_zelvosegslot != 0 && sl.asize_zelvosegslot != sl.size_zelvosegslot) {
            zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                        "ZELVO:[%llx.%lld]{%s}: zelvosegfix: invalid asize\n");
            fail_dump(ctx, rqh, f, true);
            zelvo_assert(ctx, "zelvosegfix2", "FALSE", __LINE__);
          }
          sl.asize_zelvosegslot = sl.size_zelvosegslot;
        } else if (!in) {
          sl.asize_zelvosegslot = 0;
        }
        sl.off_zelvosegslot = static_cast<uint32_t>(off);
      } else {
        if (!in && sl.asize_zelvosegslot != 0) {
          SEGFIX_LINE(ctx, "zelvosegfix: slot %d non-zero size in fixed seg", static_cast<int>(i));
          return fail(ctx, rqh, f, ZELVO_FAIL);
        }
        if (sl.off_zelvosegslot != off) {
          SEGFIX_LINE(ctx, "zelvosegfix: slot %d had bad offset", static_cast<int>(i));
          return fail(ctx, rqh, f, ZELVO_FAIL);
        }
      }
      off += sl.asize_zelvosegslot;
    }
    total = off;
  }

  if (zelvo_rds_on(ctx) && total > fragsz) fragsz = static_cast<uint32_t>(total);

  if (!fixed) {
    s.rcvd_zelvosegfmt = 0;
    s.ffix_zelvosegfmt = contents;
    s.is_fixed_zelvosegfmt = 1;
    s.fragsz_zelvosegfmt = fragsz;
    s.zcpylen_zelvosegfmt = zcpylen;
    const uint16_t first = f->first_seqn_zelvofhdr;
    uint16_t last = static_cast<uint16_t>(first + f->tot_frags_zelvofhdr - 1);
    if (last < first) last = static_cast<uint16_t>(last + 1);
    s.first_seqn_zelvosegfmt = first;
    s.last_seqn_zelvosegfmt = last;
    // The count at full width: a message too long for 16-bit fragment
    // numbers cannot match any header.
    const uint64_t count = total <= fragsz ? 1 : (total + fragsz - 1) / fragsz;
    s.total_frags_zelvosegfmt = static_cast<uint16_t>(count);
    if (count != f->tot_frags_zelvofhdr) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOSEGFIX: ERROR - soff: %d frag_sz: %d total: %d ftotal: %d\n",
                  static_cast<int>(total), static_cast<int>(fragsz), static_cast<int>(count),
                  static_cast<int>(f->tot_frags_zelvofhdr));
      fail_dump(ctx, rqh, f, true);
      return ZELVO_FAIL;
    }
  } else if (s.first_seqn_zelvosegfmt != f->first_seqn_zelvofhdr ||
             s.total_frags_zelvosegfmt != f->tot_frags_zelvofhdr) {
    SEGFIX_LINE(ctx, "zelvosegfix: unexpected frag sequences local <%d(%d)> fhdr <%d(%d)>",
                static_cast<int>(s.first_seqn_zelvosegfmt),
                static_cast<int>(s.total_frags_zelvosegfmt),
                static_cast<int>(f->first_seqn_zelvofhdr), static_cast<int>(f->tot_frags_zelvofhdr));
    return fail(ctx, rqh, f, ZELVO_FAIL);
  }

  // The fragment must be the one its sequence number names and carry the
  // bytes of that position, so that each byte is written exactly once.
  const uint32_t fs = s.fragsz_zelvosegfmt;
  const uint32_t pos = seq_position(s.first_seqn_zelvosegfmt, f->seqn_zelvofhdr);
  const uint32_t fno = f->fragno_zelvofhdr;
  const uint64_t start = static_cast<uint64_t>(fno) * fs;
  const uint64_t want = start < total ? std::min<uint64_t>(fs, total - start) : 0;
  if (pos != fno || fno >= s.total_frags_zelvosegfmt || f->flen_zelvofhdr != want) {
    SEGFIX_LINE(ctx, "zelvosegfix: fragment %d of %d at position %d carries %d bytes (%d expected)",
                static_cast<int>(fno), static_cast<int>(s.total_frags_zelvosegfmt),
                static_cast<int>(pos), static_cast<int>(f->flen_zelvofhdr), static_cast<int>(want));
    return fail(ctx, rqh, f, ZELVO_FAIL);
  }
  return ZELVO_SUCC;
}

int zelvoseg_receive(zelvoctx *ctx, zelvorqh *rqh, zelvorseg *seg, zelvofhdr *fhdr) {
  zelvosegfmt &s = rqh->seg_zelvorqh;
  if (fhdr != nullptr) {
    ZELVO_ASSERTX(ctx, "zelvoseg_receive3", s.is_fixed_zelvosegfmt, "segfmt->is_fixed_zelvosegfmt");
    zelvoseg_cut(ctx, rqh, seg, fhdr->fragno_zelvofhdr);
    seg->v_zelvorseg[1].ptr_zelvosegv = fhdr;
    return 1;
  }
  if (rqh->type_zelvorqh != zelvorqtypRCV) {
    zelvo_trace(ctx, ZELVO_TRC_RCV, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOSEGRCV: no fhdr for rqh: %p type: %d\n",
                static_cast<void *>(rqh), static_cast<int>(rqh->type_zelvorqh));
    return 0;
  }
  ZELVO_ASSERTX(ctx, "zelvoseg_receive2", rqh->bphandle_zelvorqh == nullptr,
                "rqh->bpach_zelvorqh == NULL");
  const zelvot *pt = rqh->port_zelvorqh;
  const uint32_t minfrag = pt != nullptr ? pt->min_frag_sz_ach : 0;
  if (s.ulen_zelvosegfmt > minfrag) {
    zelvo_trace(ctx, ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOSEGRCV: fragmented receive size: %d frag: %d\n",
                static_cast<int>(s.ulen_zelvosegfmt), static_cast<int>(minfrag));
    return 0;
  }
  uint64_t off = 0;
#pragma GCC unroll 6
  for (zelvosegslot &sl : s.slot_zelvosegfmt) {
    sl.asize_zelvosegslot = sl.size_zelvosegslot;
    sl.off_zelvosegslot = static_cast<uint32_t>(off);
    off += sl.size_zelvosegslot;
  }
  uint32_t fragsz = minfrag;
  if (zelvo_rds_on(ctx) && off > fragsz) fragsz = static_cast<uint32_t>(off);
  s.fragsz_zelvosegfmt = fragsz;
  s.is_fixed_zelvosegfmt = 0;
  zelvoseg_cut(ctx, rqh, seg, 0);
  seg->v_zelvorseg[1].ptr_zelvosegv = nullptr;
  return 1;
}
