// Buffer descriptors: made thirty at a time in chunks that live until the
// context is deleted, hashed by chunk number so that a locator (the
// descriptor's fixed 16-bit number) finds its descriptor again. A
// descriptor is free, on the context's free queue, or used, on the used
// queue of the region whose buffer it describes.
#include <cstring>

#include "zelvo_pal.h"
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/trace.h"
#include "region/map.h"

namespace {

// Locators are 16 bits: no chunk may hold a descriptor past 65535.
constexpr uint32_t kLocators = 65536;

zelvorgnstate &state(zelvoctx *ctx) { return ctx->rgn_zelvoctx.rgnst_zelvoctx; }

void clear_links(zelvorbd *bd) {
  bd->zlnk_zelvorbd.next_szelvoq = bd->zlnk_zelvorbd.prev_szelvoq = nullptr;
}

}  // namespace

// The configured maximum counts only up to ZELVO_MAXBDS; a larger setting is cut to that constant
// before zelvo_bd_pool_may_grow compares against it.
uint32_t zelvo_bd_cap(const zelvoctx *ctx) {
  const uint32_t m = ctx->rgn_zelvoctx.rgnst_zelvoctx.maxbds_zelvorgnstate;
  return static_cast<uint16_t>(m < ZELVO_MAXBDS ? m : ZELVO_MAXBDS);
}

// The limit decides whether another chunk may be started and does not bound the pool exactly. With
// a cap of 100, a pool of 90 still grows to 120, and then 120 <= 100 fails and growth stops. Free
// and used are added in 64 bits so that the sum cannot wrap.
bool zelvo_bd_pool_may_grow(const zelvoctx *ctx) {
  const zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  return uint64_t{st.nfreebd_zelvorgnstate} + st.nusedbd_zelvorgnstate <= zelvo_bd_cap(ctx);
}

// Adds one chunk and puts its descriptors on the free queue. It does not ask
// zelvo_bd_pool_may_grow; callers do that first. On null no chunk was added and the counts are
// unchanged.
zelvbrd_chunk *zelvo_add_newbdchunk(zelvoctx *ctx, zelvooserr *err) {
  zelvorgnstate &st = state(ctx);
  // The whole new chunk must fit the locator range: 2184 chunks give 65520 descriptors and are
  // accepted, while one more would give 65550 and is refused.
  if ((uint64_t{st.nbdchunks_zelvorgnstate} + 1) * ZELVO_BDCHUNK_BDS > kLocators) {
    if (err != nullptr) {
      oserrFillInt(err, "bdchunk");
      oserrOtherInfo(err, "locators past 65535");
    }
    return nullptr;
  }
  // The bucket array is made once, with the first chunk. It is stored before the chunk is
  // allocated, so if that allocation fails the next call finds the array and reuses it.
  if (st.bdchunkqbuckets_zelvorgnstate == nullptr) {
    auto *b = static_cast<szelvoq *>(zelvo_alloci(err, ctx,
                                                  sizeof(szelvoq) * ZELVO_BDCHUNK_BUCKETS,
                                                  ZELVO_ALLOC_ZERO,
                                                  "zelvomem:bdchunkqbuckets:6304", 6304));
    if (b == nullptr) return nullptr;
    for (uint32_t i = 0; i < ZELVO_BDCHUNK_BUCKETS; i++) szelvoq_init(&b[i]);
    st.bdchunkqbuckets_zelvorgnstate = b;
  }
  auto *c = static_cast<zelvbrd_chunk *>(zelvo_alloci(err, ctx, sizeof(zelvbrd_chunk),
                                                      ZELVO_ALLOC_ZERO,
                                                      "zelvomem:zelvbrd_chunk:6319", 6319));
  if (c == nullptr) return nullptr;
  // A null next pointer means the queue head was never initialised. Initialising it on every call
  // would drop the free descriptors already queued.
  if (st.freebdq_zelvorgnstate.next_szelvoq == nullptr) szelvoq_init(&st.freebdq_zelvorgnstate);
  const uint32_t n = st.nbdchunks_zelvorgnstate;
  // Chunk numbers start at 0, so the fourth chunk has number 3 and its first locator is 90.
  // zelvo_findbd_by_locator computes the same number and bucket in reverse.
  c->first_zelvbrd_chunk = static_cast<uint16_t>(n * ZELVO_BDCHUNK_BDS);
  szelvoq_push_tail(&st.bdchunkqbuckets_zelvorgnstate[n % ZELVO_BDCHUNK_BUCKETS],
                    &c->link_zelvbrd_chunk);
  st.nbdchunks_zelvorgnstate = n + 1;
  for (uint32_t i = 0; i < ZELVO_BDCHUNK_BDS; i++) {
    zelvorbd *bd = &c->bd_zelvbrd_chunk[i];
    bd->index_zelvorbd = static_cast<uint16_t>(c->first_zelvbrd_chunk + i);
    // zelvo_clear_bd leaves the index, the port and the queue links alone, which is why they are
    // set separately here.
    zelvo_clear_bd(bd);
    bd->port_zelvorbd = ZELVO_RBD_NOPORT;
    clear_links(bd);
    szelvoq_push_tail(&st.freebdq_zelvorgnstate, &bd->link_zelvorbd);
    st.nfreebd_zelvorgnstate++;
  }
  return c;
}

// Moves the oldest free descriptor to the tail of the region's used queue, adding a chunk first if
// none is free. The region needs its slot index already, because the descriptor records it. Null
// means that the pool is at its limit or that the allocation failed.
zelvorbd *zelvo_take_bd(zelvoctx *ctx, zelvorgn *rgn) {
  zelvorgnstate &st = state(ctx);
  if (szelvoq_isempty(&st.freebdq_zelvorgnstate)) {
    if (!zelvo_bd_pool_may_grow(ctx)) return nullptr;
    if (zelvo_add_newbdchunk(ctx) == nullptr) return nullptr;
  }
  szelvoq *q = szelvoq_pop_head(&st.freebdq_zelvorgnstate);
  if (q == nullptr) return nullptr;
  zelvorbd *bd = zelvo_rbd_of(q);
  st.nfreebd_zelvorgnstate--;
  bd->rgn_zelvorbd = rgn->idx_zelvorgn;
  if (rgn->usedbdq_zelvorgn.next_szelvoq == nullptr) szelvoq_init(&rgn->usedbdq_zelvorgn);
  szelvoq_push_tail(&rgn->usedbdq_zelvorgn, &bd->link_zelvorbd);
  rgn->nusedbd_zelvorgn++;
  st.nusedbd_zelvorgnstate++;
  // The high-water mark holds the largest locator handed out so far; a release does not lower it.
  if (bd->index_zelvorbd > st.bdhiwater_zelvorgnstate)
    st.bdhiwater_zelvorgnstate = bd->index_zelvorbd;
  return bd;
}

// Resets what describes a buffer and its request. The index survives, so the descriptor keeps its
// locator for as long as its chunk exists.
void zelvo_clear_bd(zelvorbd *bd) {
  bd->buffer_zelvorbd = 0;
  bd->len_zelvorbd = 0;
  bd->flags_zelvorbd = 0;
  bd->seqno_zelvorbd = 0;
  bd->rqh_zelvorbd = nullptr;
  bd->zkey_zelvorbd = 0;
  bd->zpick_zelvorbd = ZELVO_RBD_DGRAM;
  bd->rnet_zelvorbd = ZELVO_RBD_DGRAM;
  bd->rpcrcv_zelvorbd = 0;
  std::memset(&bd->srbd_zelvorbd, 0, sizeof bd->srbd_zelvorbd);
  bd->lport_zelvorbd = 0;
  bd->lip_zelvorbd = 0;
  bd->ladmno_zelvorbd = 0;
  bd->lsconno_zelvorbd = 0;
  bd->lbtime_zelvorbd[0] = bd->lbtime_zelvorbd[1] = 0;
}

// The descriptor must be on the used queue of this very region, since that region's count is
// lowered. Its contents are not reset here: zelvoiunmap calls zelvo_clear_bd first.
void zelvo_release_usedbd(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd) {
  zelvorgnstate &st = state(ctx);
  szelvoq_remove(&bd->link_zelvorbd);
  rgn->nusedbd_zelvorgn--;
  st.nusedbd_zelvorgnstate--;
  szelvoq_push_tail(&st.freebdq_zelvorgnstate, &bd->link_zelvorbd);
  st.nfreebd_zelvorgnstate++;
}

// Splits the locator into a chunk number and a place in the chunk: 95 gives chunk 3, entry 5 and
// base 90. A free descriptor is found just as a used one is, so the caller must check its state.
zelvorbd *zelvo_findbd_by_locator(zelvoctx *ctx, uint16_t locator, uint32_t assert_mode) {
  zelvorgnstate &st = state(ctx);
  const uint32_t c = locator / ZELVO_BDCHUNK_BDS;
  const uint32_t e = locator % ZELVO_BDCHUNK_BDS;
  const uint32_t base = c * ZELVO_BDCHUNK_BDS;
  const uint64_t pool = uint64_t{st.nbdchunks_zelvorgnstate} * ZELVO_BDCHUNK_BDS;
  const uint64_t counted = uint64_t{st.nfreebd_zelvorgnstate} + st.nusedbd_zelvorgnstate;
  // Each descriptor is counted as either free or used, so both totals agree while the counters are
  // intact. A locator beyond either one is refused before any chunk is searched.
  if (locator >= pool || locator >= counted) {
    // Mode 0 makes the asserted condition true, so a bad locator is then only traced and answered
    // with null.
    ZELVO_ASSERTX(ctx, "bdchunkalloc: index corrupted", assert_mode == 0, "FALSE");
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: WARNING: bdchunk alloc index incosistencies detected: "
                "suspected remote bd locator Or suspected index corruption bdchunk base 0x%x, "
                "bdchunk idx %d, cnt bdchunks: %d chunk size: %d, bd locator: %u  ctx freebdq "
                "count: %d, ctx usedbdq count: %d\n",
                base, static_cast<int>(e), static_cast<int>(st.nbdchunks_zelvorgnstate),
                static_cast<int>(ZELVO_BDCHUNK_BDS), static_cast<unsigned>(locator),
                static_cast<int>(st.nfreebd_zelvorgnstate),
                static_cast<int>(st.nusedbd_zelvorgnstate));
    return nullptr;
  }
  if (st.bdchunkqbuckets_zelvorgnstate == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ERROR: bdchunkqbuckets null - not allocated rgnstate: %p\n",
                static_cast<void *>(&st));
    return nullptr;
  }
  szelvoq *h = &st.bdchunkqbuckets_zelvorgnstate[c % ZELVO_BDCHUNK_BUCKETS];
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    auto *chunk = SZELVOQ_ENTRY(q, zelvbrd_chunk, link_zelvbrd_chunk);
    // Chunks whose numbers differ by a multiple of ZELVO_BDCHUNK_BUCKETS share a bucket; the first
    // locator tells them apart.
    if (chunk->first_zelvbrd_chunk == base) return &chunk->bd_zelvbrd_chunk[e];
  }
  return nullptr;
}
