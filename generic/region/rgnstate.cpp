// The region state at context creation and deletion. Creation seeds the
// region and bid counters, the size buckets and their rovers and the port
// limits read from the parameters; deletion frees what the region layer
// allocated for the context.
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/region.h"
#include "region/entry.h"
#include "osd/proc.h"

namespace {

constexpr uint64_t kFirstBucket = 1024;   // 1 KiB, then 4 KiB, ... 1 GiB

uint32_t rand32(zelvoctx *ctx) { return szelvo_rand(zelvo_osctx(ctx)); }

}  // namespace

void zelvo_rgnstate_init(zelvoctx *ctx) {
  zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  szelvoq_init(&st.rgnq_zelvorgnstate);
  szelvoq_init(&st.freebdq_zelvorgnstate);
  szelvoq_init(&ctx->rgn_zelvoctx.zcompq_zelvoctx);
  // The first small VIP transfer takes the first "VIP Small" level.
  ctx->rgn_zelvoctx.vipsmall_zelvoctx = 5;
  st.nxtrgnno_zelvorgnstate = static_cast<uint16_t>(rand32(ctx));
  st.bseqno_zelvorgnstate = static_cast<uint16_t>(rand32(ctx));
  st.maxbds_zelvorgnstate = ZELVO_MAXBDS;
  for (unsigned i = 0; i < ZELVO_RGN_BUCKETS; i++) {
    st.bktlimits_zelvorgnstate[i] = kFirstBucket << (2 * i);
    st.rovers_zelvorgnstate[i] = rand32(ctx);
    st.netrovers_zelvorgnstate[i] = rand32(ctx);
  }
  const zelvoprmst &p = ctx->prm_zelvoctx;
  st.minports_zelvorgnstate = p.rgnpmin_zelvoprmst;
  st.maxports_zelvorgnstate = p.rgnpmax_zelvoprmst;
  if (p.rgnflags_zelvoprmst & ZELVO_RGNSTF_EXCLUSIVE)
    st.flags_zelvorgnstate |= ZELVO_RGNSTF_EXCLUSIVE;
}

void zelvo_rgnstate_free(zelvoctx *ctx) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  zelvorgnstate &st = r.rgnst_zelvoctx;
  if (szelvoq *b = st.bdchunkqbuckets_zelvorgnstate) {
    for (uint32_t i = 0; i < ZELVO_BDCHUNK_BUCKETS; i++) {
      while (szelvoq *q = szelvoq_pop_head(&b[i]))
        zelvo_freei(ctx, SZELVOQ_ENTRY(q, zelvbrd_chunk, link_zelvbrd_chunk),
                    "zelvomem:(zelvbrd_chunk):12190", 12190);
    }
    zelvo_freei(ctx, b, "zelvomem:(bdchunkqbuckets):12196", 12196);
    st.bdchunkqbuckets_zelvorgnstate = nullptr;
  }
  szelvoq_init(&st.freebdq_zelvorgnstate);
  st.nbdchunks_zelvorgnstate = st.nfreebd_zelvorgnstate = st.nusedbd_zelvorgnstate = 0;
  if (zelvorgnport **pts = st.rgnpts_zelvorgnstate) {
    for (uint32_t i = 0; i < ZELVO_RGN_MAXPORTS; i++)
      if (pts[i] != nullptr) zelvo_freei(ctx, pts[i], "zelvomem:(rgnport):12200", 12200);
    zelvo_freei(ctx, pts, "zelvomem:(rgnpts):12202", 12202);
    st.rgnpts_zelvorgnstate = nullptr;
  }
  if (st.mapped_rgns_zelvorgnstate != nullptr) {
    zelvo_freei(ctx, st.mapped_rgns_zelvorgnstate, "zelvomem:(rgnarr):12272", 12272);
    st.mapped_rgns_zelvorgnstate = nullptr;
  }
  st.nslots_zelvorgnstate = 0;
  if (r.mupdhtbl_zelvoctx != nullptr) {
    zelvo_freei(ctx, r.mupdhtbl_zelvoctx, "zelvomem:(mupdhtbl):12206", 12206);
    r.mupdhtbl_zelvoctx = nullptr;
  }
}
