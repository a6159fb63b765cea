// Stand-ins for the services the receive side calls whose own code is not
// built yet: the segment layout of a request and the cutting of its
// message into fragments (enough of both for receives and plain sends),
// the release of parked receives (releases none) and the search of the
// zero-copy receive lists (there are none yet).
#include <algorithm>
#include <cstring>

#include "core/ctx.h"
#include "core/port.h"
#include "core/request.h"
#include "transfer/recv.h"
#include "transfer/transfer.h"

void zelvosegformat_rqh(zelvoctx *ctx, zelvorqh *rqh, uint32_t nbufs, const zelvosegv *bufv,
                        void *ddp, uint64_t ddplen, const void *imd, uint32_t imdlen) {
  zelvosegfmt &s = rqh->seg_zelvorqh;
  std::memset(&s, 0, sizeof s);
  zelvoseginit_common(ctx, nullptr, &rqh->mhdr_zelvorqh);
  if (nbufs > ZELVO_ATTR_MVZ) nbufs = ZELVO_ATTR_MVZ;
  s.ddp_zelvosegfmt = ddp;
  s.ddplen_zelvosegfmt = static_cast<uint32_t>(ddplen);
  s.immd_zelvosegfmt = const_cast<void *>(imd);
  s.immdlen_zelvosegfmt = imdlen;
  const bool rpc = (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0;
  if (rpc) {
    zelvosegslot &w = s.slot_zelvosegfmt[ZELVOSEGSLOT_WBID];
    w.size_zelvosegslot = w.asize_zelvosegslot = ZELVO_BID_LEN;
    s.fset_zelvosegfmt |= zelvosegslot_bit(ZELVOSEGSLOT_WBID);
    s.wbid_zelvosegfmt = rqh->bid_zelvorqh;
  }
  if (imdlen != 0 &&
      (rqh->type_zelvorqh == zelvorqtypMCPY || rqh->type_zelvorqh == zelvorqtypMUPD)) {
    zelvosegslot &m = s.slot_zelvosegfmt[ZELVOSEGSLOT_IMMD];
    m.size_zelvosegslot = m.asize_zelvosegslot = imdlen;
    s.fset_zelvosegfmt |= zelvosegslot_bit(ZELVOSEGSLOT_IMMD);
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < nbufs && bufv != nullptr; ++i) {
    s.ubufv_zelvosegfmt[i] = bufv[i];
    sum += bufv[i].len_zelvosegv;
  }
  s.ulen_zelvosegfmt = static_cast<uint32_t>(sum);
  if (sum != 0) {
    zelvosegslot &u = s.slot_zelvosegfmt[ZELVOSEGSLOT_USR];
    u.size_zelvosegslot = u.asize_zelvosegslot = static_cast<uint32_t>(sum);
    s.fset_zelvosegfmt |= zelvosegslot_bit(ZELVOSEGSLOT_USR);
    s.nubufs_zelvosegfmt = static_cast<uint16_t>(nbufs);
  }
  if (ddp != nullptr) {
    zelvosegslot &d = s.slot_zelvosegfmt[ZELVOSEGSLOT_DDP];
    d.size_zelvosegslot = d.asize_zelvosegslot = static_cast<uint32_t>(ddplen);
    s.fset_zelvosegfmt |= zelvosegslot_bit(ZELVOSEGSLOT_DDP);
  }
  uint64_t off = 0;
  for (zelvosegslot &sl : s.slot_zelvosegfmt) {
    sl.off_zelvosegslot = static_cast<uint32_t>(off);
    off += sl.asize_zelvosegslot;
  }
  s.ffix_zelvosegfmt = s.fset_zelvosegfmt;
  s.total_frags_zelvosegfmt = 1;
}

void zelvoseg_format2(zelvoctx *, zelvorqh *rqh, zelvoseg *seg, uint32_t fragno) {
  zelvosegfmt &s = rqh->seg_zelvorqh;
  std::memset(seg, 0, sizeof *seg);
  seg->v_zelvoseg[0] = {&rqh->mhdr_zelvorqh, ZELVO_MHDR_LEN};
  seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};
  seg->vcnt_zelvoseg = 2;
  const uint64_t start = static_cast<uint64_t>(fragno) * s.fragsz_zelvosegfmt;
  uint64_t pos = start;
  uint64_t left = s.fragsz_zelvosegfmt;
  auto add = [&](void *p, uint64_t len) {
    if (len == 0 || seg->vcnt_zelvoseg >= ZELVO_SEG_PIECES) return;
    seg->v_zelvoseg[seg->vcnt_zelvoseg++] = {p, len};
    pos += len;
    left = len < left ? left - len : 0;
  };
  for (uint32_t i = 0; i < ZELVOSEGSLOT_MAX && left != 0; ++i) {
    if (!(s.fset_zelvosegfmt & zelvosegslot_bit(i))) continue;
    const zelvosegslot &sl = s.slot_zelvosegfmt[i];
    const uint64_t end = uint64_t{sl.off_zelvosegslot} + sl.asize_zelvosegslot;
    if (end <= pos) continue;
    const uint64_t in = pos - sl.off_zelvosegslot;
    switch (i) {
      case ZELVOSEGSLOT_WBID: add(s.wbid_zelvosegfmt, ZELVO_BID_LEN); break;
      case ZELVOSEGSLOT_RBID: add(s.rbid_zelvosegfmt, ZELVO_BID_LEN); break;
      case ZELVOSEGSLOT_IMMD: add(s.immd_zelvosegfmt, sl.asize_zelvosegslot); break;
      case ZELVOSEGSLOT_USR: {
        uint64_t u = 0;
        for (uint32_t b = 0; b < s.nubufs_zelvosegfmt && left != 0; ++b) {
          const zelvosegv &v = s.ubufv_zelvosegfmt[b];
          if (u >= sl.asize_zelvosegslot) break;
          const uint64_t bend = std::min<uint64_t>(u + v.len_zelvosegv, sl.asize_zelvosegslot);
          const uint64_t at = pos - sl.off_zelvosegslot;
          if (at < bend && at >= u) {
            const uint64_t n = std::min(bend - at, left);
            add(static_cast<char *>(v.ptr_zelvosegv) + (at - u), n);
          }
          u += v.len_zelvosegv;
        }
        break;
      }
      case ZELVOSEGSLOT_DDP:
        add(static_cast<char *>(s.ddp_zelvosegfmt) + in,
            std::min<uint64_t>(sl.asize_zelvosegslot - in, left));
        break;
      default: break;
    }
  }
  seg->dlen_zelvoseg = static_cast<uint32_t>(pos - start);
}

void zelvo_release_ach_with_ram(zelvoctx *, zelvot *) {}

zelvorqh *zelvo_get_rqh_from_pzcpy(zelvoctx *, zelvot *, uint32_t) { return nullptr; }
