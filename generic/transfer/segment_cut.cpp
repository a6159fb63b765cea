// Cutting a formatted message into fragments: the pieces of one fragment's
// datagram, taken slot by slot from the message data stream. A descriptor
// never gets more pieces than it holds.
#include <algorithm>
#include <bit>

#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "transfer/segment_cut.h"

namespace {

// The slot walk over the pieces of a descriptor; segp is the descriptor as
// the cut's lines show it.
void walk(zelvoctx *ctx, zelvorqh *rqh, const zelvosegpieces &d, void *segp, uint32_t fragno,
          bool trc) {
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  const uint32_t fragsz = f.fragsz_zelvosegfmt;
  if (trc)
    zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOSEGFMT(%s): rqh : %p segfmt: %p seg: %p mhdr: %p "
                "fset: %d fragsz: %d\n",
                zelvo_rqh_kindname(rqh->type_zelvorqh), static_cast<void *>(rqh),
                static_cast<const void *>(&f), segp, static_cast<void *>(&rqh->mhdr_zelvorqh),
                static_cast<int>(f.fset_zelvosegfmt), static_cast<int>(fragsz));
  if (fragsz == 0) return;

  // Positions at full width: a fragment number from the network can never
  // wrap into the data of another fragment.
  const uint64_t start = static_cast<uint64_t>(fragno) * fragsz;
  uint64_t pos = start;
  uint64_t bleft = fragsz;
  bool full = false;
  auto add = [&](void *ptr, uint64_t len) {
    if (*d.vcnt >= d.cap) {
      full = true;
      return;
    }
    if (trc)
      zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: \t\t[segfmt]: vec[%d] = {%p, %d} soff: %d\n",
                  static_cast<int>(*d.vcnt), ptr, static_cast<int>(len), static_cast<int>(pos));
    d.v[(*d.vcnt)++] = {ptr, len};
    pos += len;
    bleft -= len < bleft ? len : bleft;
  };
  auto at = [](void *base, uint64_t off) { return static_cast<uint8_t *>(base) + off; };

  // The slots of fset in index order: only their bits are visited.
  constexpr uint32_t kAll = (1u << ZELVOSEGSLOT_MAX) - 1u;
  for (uint32_t set = f.fset_zelvosegfmt & kAll; set != 0 && bleft != 0 && !full;
       set &= set - 1u) {
    const uint32_t s = static_cast<uint32_t>(std::countr_zero(set));
    const zelvosegslot &sl = f.slot_zelvosegfmt[s];
    const uint64_t off = sl.off_zelvosegslot, asize = sl.asize_zelvosegslot;
    if (off + asize <= pos) continue;
    if (trc)
      zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: \t[segfmt]:  slot[%s]: off: %d asize: %d soff: %d\n",
                  zelvosegslotnames[s], static_cast<int>(off), static_cast<int>(asize),
                  static_cast<int>(pos));
    const uint64_t in = pos > off ? pos - off : 0;   // position inside the slot
    switch (s) {
      case ZELVOSEGSLOT_WBID:
        add(f.wbid_zelvosegfmt, ZELVO_BID_LEN);
        break;
      case ZELVOSEGSLOT_RBID:
        add(f.rbid_zelvosegfmt, ZELVO_BID_LEN);
        break;
      case ZELVOSEGSLOT_IMMD:
        // Immediate data travel whole in one piece.
        add(f.immd_zelvosegfmt, asize);
        break;
      case ZELVOSEGSLOT_USR: {
        uint64_t u = 0;
        for (uint32_t i = 0; i < f.nubuf_zelvosegfmt && i < ZELVO_ATTR_MVZ; i++) {
          if (u >= asize) break;
          const uint64_t blen = f.ubuf_zelvosegfmt[i].len_zelvosegv;
          const uint64_t bend = u + blen < asize ? u + blen : asize;
          const uint64_t p = pos - off;
          uint64_t take = 0;
          if (p >= u && p < bend) {
            take = bend - p < bleft ? bend - p : bleft;
            add(at(f.ubuf_zelvosegfmt[i].ptr_zelvosegv, p - u), take);
          }
          if (trc)
            zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                        "ZELVO:[%llx.%lld]{%s}: \t\t\t[segfmt]: user - uidx: %d asize: %d soff: %d "
                        "suoff: %d cuoff: %d len: %d bleft: %d\n",
                        static_cast<int>(i), static_cast<int>(asize), static_cast<int>(pos),
                        static_cast<int>(p), static_cast<int>(u), static_cast<int>(take),
                        static_cast<int>(bleft));
          if (bleft == 0 || full) break;
          u += blen;
        }
        break;
      }
      case ZELVOSEGSLOT_DDP: {
        const uint64_t len = asize - in < bleft ? asize - in : bleft;
        add(at(f.ddp_zelvosegfmt, in), len);
        break;
      }
      default:
        break;   // the zero-copy slot has no bytes in the datagram
    }
  }
  *d.dlen = static_cast<uint32_t>(pos - start);
  if (trc)
    zelvo_trace(ctx, ZELVO_TRC_CON, 4, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: \t[segfmt]: DONE seg {vcnt: %d, dlen: %d}\n",
                static_cast<int>(*d.vcnt), static_cast<int>(*d.dlen));
}

}  // namespace

void zelvoseg_walk(zelvoctx *ctx, zelvorqh *rqh, zelvoseg *seg, uint32_t fragno, bool trc) {
  walk(ctx, rqh, zelvoseg_pieces(seg), seg, fragno, trc);
}

void zelvoseg_walk(zelvoctx *ctx, zelvorqh *rqh, zelvorseg *seg, uint32_t fragno, bool trc) {
  walk(ctx, rqh, zelvoseg_pieces(seg), seg, fragno, trc);
}

void zelvoseg_format2(zelvoctx *ctx, zelvorqh *rqh, zelvoseg *seg, uint32_t fragno) {
  zelvoseg_cut(ctx, rqh, seg, fragno);
}

void zelvoseg_format2(zelvoctx *ctx, zelvorqh *rqh, zelvorseg *seg, uint32_t fragno) {
  zelvoseg_cut(ctx, rqh, seg, fragno);
}
