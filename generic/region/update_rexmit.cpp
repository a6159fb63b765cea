// Retransmission accounting of the updates a region port receives over UDP:
// a data fragment the copier sent again, naming a memory-update handle by
// its accept number, is counted in the handle and in the handle's region
// before it goes on to its landing like any other fragment. The handle
// counts only when every number of the header is its own, so a forged or
// stray header moves no counter; and its region must still be the one the
// slot table holds at the region's index, otherwise the fragment is
// reported ("BAD_RGN", in the error category the first time per handle).
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/region_hooks.h"
#include "region/handles.h"
#include "core/trace.h"

namespace {

constexpr uint8_t kZcpy = 1u << ZELVOSEGSLOT_ZCPY;

using ull = unsigned long long;

// The header names the handle: its connector's numbers, its region, its
// key as the low word and nothing as the high word of the region key.
bool names_handle(const zelvomupdh *m, const zelvomhdr *mh) {
  const zelvoswin &w = m->win_zelvomupdh;
  return w.sconno_zelvoswin == mh->sconno_zelvomhdr && w.sadmno_zelvoswin == mh->admno_zelvomhdr &&
         m->rgnno_zelvomupdh == mh->rgnid_zelvomhdr && m->key_zelvomupdh == mh->bsconno_zelvomhdr &&
         mh->acqn_zelvomhdr == 0;
}

}  // namespace

zelvomupdh *zelvo_mupdh_rexmit(zelvoctx *ctx, const zelvomhdr *mh, const zelvofhdr *fh) {
  if (fh->ftype_zelvofhdr == ZELVO_FTYPE_ADMIN || !(mh->flgs_zelvomhdr & ZELVOMHDR_FLG_RETRY) ||
      mh->acno_zelvomhdr == 0 || (fh->contents_zelvofhdr & kZcpy) != 0)
    return nullptr;
  zelvomupdh *m = zelvo_mupdh_by_aconno(ctx, mh->acno_zelvomhdr);
  if (m == nullptr || !names_handle(m, mh)) return nullptr;

  const zelvorgnstate &rs = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  zelvorgn *rgn = m->rgn_zelvomupdh;
  const uint32_t ridx = rgn != nullptr ? rgn->idx_zelvorgn : 0;
  const zelvorgn *mapped = rgn != nullptr && rs.mapped_rgns_zelvorgnstate != nullptr &&
                                   ridx < rs.nslots_zelvorgnstate
                               ? rs.mapped_rgns_zelvorgnstate[ridx]
                               : nullptr;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const uint64_t last = m->rexmit_ts_zelvomupdh;
  zelvomupdh *taken = nullptr;
  uint32_t cat = ZELVO_TRC_MUPD;
  const char *word;
  if (rgn != nullptr && mapped == rgn) {
    rgn->rpcd_zelvorgn.rexmit_zelvorgnrpcd++;
    m->rexmit_cnt_zelvomupdh++;
    m->rexmit_ts_zelvomupdh = now;
    taken = m;
    word = "RETRANSMIT";
  } else {
    word = "BAD_RGN";
    if (!(m->flags_zelvomupdh & ZELVOMUPDH_BADRGN)) {
      m->flags_zelvomupdh |= ZELVOMUPDH_BADRGN;
      cat = ZELVO_TRC_MUPD | ZELVO_TRC_ERR;
    }
  }
  zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvo_recv_next_frag: udp rexmit [%s] mupdh %p aconno 0x%x "
              "m.seqnxt %u (fseq %u %u/%u) m.rgn %p m.ridx %u max %u mapped %p .id 0x%x - last ts "
              "%llu (cur %llu) count %llu\n",
              word, static_cast<void *>(m), m->win_zelvomupdh.aconno_zelvoswin,
              unsigned{m->win_zelvomupdh.seqnxt_zelvoswin}, unsigned{fh->seqn_zelvofhdr},
              unsigned{fh->fragno_zelvofhdr}, unsigned{fh->tot_frags_zelvofhdr},
              static_cast<void *>(rgn), ridx, rs.nslots_zelvorgnstate,
              static_cast<const void *>(mapped),
              mapped != nullptr ? unsigned{mapped->id_zelvorgn} : 0u, static_cast<ull>(last),
              static_cast<ull>(now), static_cast<ull>(m->rexmit_cnt_zelvomupdh));
  return taken;
}
