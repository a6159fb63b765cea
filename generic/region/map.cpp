// Mapping and unmapping of memory regions. A map gives the region an id,
// a random key and a slot of the slot table (which grows from 32 to 512
// entries), opens or shares its region port and grows the descriptor pool
// for it; the unmap takes all of it down again and unprepares every
// buffer of the region.
#include <cstdio>
#include <cstring>

#include "zelvo_pal.h"
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "osd/proc.h"
#include "region/entry.h"
#include "region/handles.h"
#include "region/map.h"
#include "region/rpc.h"
#include "core/wait_hooks.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kMapRefused = 0x2;      // map flag the library refuses
constexpr uint16_t kNoSlot = 0xffff;

zelvorgnstate &state(zelvoctx *ctx) { return ctx->rgn_zelvoctx.rgnst_zelvoctx; }

// A region key is never 0: after eight zero draws in a row the key becomes 1.
uint32_t key32(zelvoctx *ctx) {
  uint32_t k = 0;
  // A 48-bit value that is never 0 may still have 32 low zero bits.
  for (int i = 0; i < 8 && k == 0; i++) k = szelvo_rand(zelvo_osctx(ctx));
  return k != 0 ? k : 1;
}

// The slot for a new region, growing the table when the high-water mark
// reaches its capacity; kNoSlot when the table could not be allocated.
uint32_t take_slot(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn) {
  zelvorgnstate &st = state(ctx);
  uint32_t i = 0;
  // The high-water mark counts slots ever used, nrgns the regions mapped now. With a mark of 5 and
  // 4 regions there is a hole, which the scan finds and reuses. When the two are equal every slot
  // below the mark is taken, and the new region goes at the mark.
  if (st.max_rgns_mapped_zelvorgnstate > st.nrgns_zelvorgnstate) {
    while (i < st.max_rgns_mapped_zelvorgnstate && st.mapped_rgns_zelvorgnstate[i] != nullptr) i++;
    ZELVO_ASSERTX(ctx, "zelvoimmap: clean1", i < st.max_rgns_mapped_zelvorgnstate,
                  "i < rgnst->max_rgns_mapped_zelvorgnstate");
  } else {
    i = st.max_rgns_mapped_zelvorgnstate;
    ZELVO_ASSERTX(ctx, "zelvoimmap: maxrgn", i < ZELVO_MAX_RGNS,
                  "rgnst->max_rgns_mapped_zelvorgnstate < ZELVO_RGN_MAXCOUNT");
    if (i >= st.nslots_zelvorgnstate) {
      // There are just two sizes: the first table has 32 slots, and when these are used up it is
      // replaced by one of 512.
      const uint32_t cap = st.nslots_zelvorgnstate == 0 ? ZELVO_RGN_SLOTS_FIRST : ZELVO_MAX_RGNS;
      zelvo_err_clear(err);
      auto *t = static_cast<zelvorgn **>(zelvo_alloci(err, ctx, sizeof(zelvorgn *) * cap,
                                                      ZELVO_ALLOC_ZERO, "zelvomem:rgnarr:18798",
                                                      18798));
      // Nothing has changed yet at this point: the old table, the mark and the region's index are
      // as they were.
      if (t == nullptr) return kNoSlot;
      if (st.mapped_rgns_zelvorgnstate != nullptr) {
        // Only the entries below the mark can be in use; the rest of the new table is already
        // zero. The table itself moves here, so a pointer to one of its slots must not be kept
        // across a map.
        std::memcpy(t, st.mapped_rgns_zelvorgnstate,
                    sizeof(zelvorgn *) * st.max_rgns_mapped_zelvorgnstate);
        zelvo_freei(ctx, st.mapped_rgns_zelvorgnstate, "zelvomem:(rgnarr):18812", 18812);
      }
      st.mapped_rgns_zelvorgnstate = t;
      st.nslots_zelvorgnstate = cap;
    }
    // The mark only rises. A slot given up by undo_map or zelvoiunmap stays below it as a hole for
    // a later map.
    st.max_rgns_mapped_zelvorgnstate++;
    ZELVO_ASSERTX(ctx, "zelvoimmap: clean2", st.mapped_rgns_zelvorgnstate[i] == nullptr,
                  "rgnst->mapped_rgns_zelvorgnstate[i] == NULL");
  }
  rgn->idx_zelvorgn = static_cast<uint16_t>(i);
  st.mapped_rgns_zelvorgnstate[i] = rgn;
  return i;
}

// Another mapped region with the same id is accepted; one with the same
// id and key too gets the new region a new key, once.
void check_duplicates(zelvoctx *ctx, zelvorgn *rgn) {
  // Ids are 16 bits and wrap, so a new region can meet an old one with its id; id and key together
  // must still tell them apart.
  zelvorgnstate &st = state(ctx);
  bool redrawn = false;
  uint32_t i = 0;
  while (i < st.max_rgns_mapped_zelvorgnstate) {
    zelvorgn *o = st.mapped_rgns_zelvorgnstate[i];
    if (o == nullptr || o == rgn || o->id_zelvorgn != rgn->id_zelvorgn) {
      i++;
      continue;
    }
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvommap: rgn %p at idx %d and %p at idx %d have the same "
                "id %d (cnt = %d)\n",
                static_cast<void *>(rgn), static_cast<int>(rgn->idx_zelvorgn),
                static_cast<void *>(o), static_cast<int>(i), static_cast<int>(rgn->id_zelvorgn), 0);
    if (o->key_zelvorgn != rgn->key_zelvorgn) {
      i++;
      continue;
    }
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvommap:     also has same key %d\n",
                static_cast<int>(rgn->key_zelvorgn));
    // A second full match, after the key was already drawn again, is an assertion failure.
    ZELVO_ASSERTX(ctx, "zelvommap: duplicate id/key", !redrawn, "retry");
    redrawn = true;
    rgn->key_zelvorgn = key32(ctx);
    // The scan starts over because the new key could equal that of a region already passed.
    i = 0;
  }
}

// Undoes a map that failed after it took a slot.
void undo_map(zelvoctx *ctx, zelvorgn *rgn) {
  zelvorgnstate &st = state(ctx);
  if (rgn->state_zelvorgn & ZELVO_RGNST_LIBBASE) {
    rgn->state_zelvorgn &= static_cast<uint16_t>(~ZELVO_RGNST_LIBBASE);
    zelvo_freei(ctx, reinterpret_cast<void *>(static_cast<uintptr_t>(rgn->base_zelvorgn)),
                "zelvomem:(rgnbase):18934", 18934);
  }
  // The slot is cleared only if it points to this record. When take_slot failed, the index is
  // still 0 from the memset, and slot 0 may belong to another region.
  if (rgn->idx_zelvorgn < st.nslots_zelvorgnstate &&
      st.mapped_rgns_zelvorgnstate[rgn->idx_zelvorgn] == rgn) {
    st.mapped_rgns_zelvorgnstate[rgn->idx_zelvorgn] = nullptr;
    rgn->idx_zelvorgn = 0;
  }
}

// Grows the descriptor pool to 128 descriptors per mapped region, within
// its limit. False when not even one chunk exists afterwards.
bool grow_pool(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn) {
  // The new region must already be counted in nrgns. Three regions of 128 descriptors want 384,
  // which takes thirteen chunks, or 390 descriptors.
  zelvorgnstate &st = state(ctx);
  const uint64_t want = uint64_t{st.nrgns_zelvorgnstate} * rgn->maxbids_zelvorgn;
  while (uint64_t{st.nbdchunks_zelvorgnstate} * ZELVO_BDCHUNK_BDS < want) {
    if (!zelvo_bd_pool_may_grow(ctx)) break;
    if (zelvo_add_newbdchunk(ctx, err) == nullptr) break;
  }
  // Falling short of the wanted number is no failure, and chunks left by earlier maps count too.
  // The error of a failed last chunk is therefore cleared; zelvo_take_bd may try to grow the pool
  // again later.
  if (st.nbdchunks_zelvorgnstate != 0) {
    zelvo_err_clear(err);
    return true;
  }
  return false;
}

}  // namespace

// The flag alone proves nothing, because zelvoimmap asks this about a record it has not cleared
// yet. The index is held against the table's capacity before it is used, and the slot must point
// back to the same record.
bool zelvo_rgn_mapped(const zelvoctx *ctx, const zelvorgn *rgn) {
  const zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  return rgn != nullptr && (rgn->state_zelvorgn & ZELVO_RGNST_MAPPED) &&
         rgn->idx_zelvorgn < st.nslots_zelvorgnstate &&
         st.mapped_rgns_zelvorgnstate[rgn->idx_zelvorgn] == rgn;
}

// Index, id and key must all match. A slot is reused after an unmap, so the index alone could lead
// to a later region than the one meant.
zelvorgn *zelvorpc_get_rgn(zelvoctx *ctx, uint16_t idx, uint16_t id, uint32_t key) {
  const zelvorgnstate &st = state(ctx);
  if (idx >= ZELVO_MAX_RGNS || idx >= st.nslots_zelvorgnstate) return nullptr;
  zelvorgn *r = st.mapped_rgns_zelvorgnstate[idx];
  if (r == nullptr || r->idx_zelvorgn != idx || r->id_zelvorgn != id || r->key_zelvorgn != key)
    return nullptr;
  return r;
}

// The arguments are checked before the record is touched. Then come memory, identity, slot, port
// and descriptors, each undone if a later step fails. Only after the last step that can fail the
// map is the region queued and marked as mapped.
int zelvoimmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint64_t *base, uint64_t size,
               uint32_t flags) {
  zelvorgnstate &st = state(ctx);
  const uint64_t b = base != nullptr ? *base : 0;
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOMMAP: rgn %p base 0x%p size 0x%lul flags 0x%x unix pid "
              "%d\n",
              static_cast<void *>(rgn), reinterpret_cast<void *>(static_cast<uintptr_t>(b)),
              static_cast<unsigned long>(size), flags, static_cast<int>(zelvo_ospid(ctx)));
  if (base == nullptr || rgn == nullptr || !(ctx->flags_zelvoctx & ZELVO_INITED)) {
    oserrFillInt(err, "zelvommap1");
    return ZELVO_FAIL;
  }
  if (flags & kMapRefused) {
    oserrFillInt(err, "zelvommap2");
    return ZELVO_FAIL;
  }
  // Clearing a mapped record would cut the list links it is on.
  if (zelvo_rgn_mapped(ctx, rgn)) {
    oserrFillInt(err, "zelvommap3");
    oserrOtherInfo(err, "the region is mapped");
    return ZELVO_FAIL;
  }
  // The end address itself must fit in 64 bits. With b at 2^64 - 4096 a size of 4095 passes and
  // 4096 is refused.
  if (b != 0 && size > UINT64_MAX - b) {
    oserrFillInt(err, "zelvommap4");
    oserrOtherInfo(err, "base + size past 2^64");
    return ZELVO_FAIL;
  }
  if (ctx->rgn_zelvoctx.nrgns_zelvoctx >= ZELVO_MAX_RGNS) {
    char text[160];
    std::snprintf(text, sizeof text, "maximum(%d) number of regions/context exeeded %d",
                  static_cast<int>(ZELVO_MAX_RGNS),
                  static_cast<int>(ctx->rgn_zelvoctx.nrgns_zelvoctx));
    oserrOtherInfo(err, text);
    zelvo_err(err, 0, "zelvommap", "zelvomap1");
    return ZELVO_FAIL;
  }
  uint64_t addr = b;
  bool allocated = false;
  if (addr == 0) {
    zelvo_err_clear(err);
    void *m = zelvo_alloci(err, ctx, size, 0, "zelvomem:rgnbase:18736", 18736);
    if (m == nullptr) return ZELVO_FAIL;
    addr = reinterpret_cast<uintptr_t>(m);
    *base = addr;
    allocated = true;
  }

  std::memset(static_cast<void *>(rgn), 0, sizeof(zelvorgn));
  // This has to follow the memset, which would wipe the flag. The flag tells undo_map and
  // zelvoiunmap that the memory is the library's to free.
  if (allocated) rgn->state_zelvorgn = ZELVO_RGNST_LIBBASE;
  rgn->iclk_zelvorgn = ++ctx->clk_zelvoctx;
  rgn->base_zelvorgn = addr;
  rgn->size_zelvorgn = size;
  uint16_t id = static_cast<uint16_t>(st.nxtrgnno_zelvorgnstate + 1);
  // Id 0 is skipped: after 65535 the numbering goes on with 1.
  if (id == 0) id = 1;
  st.nxtrgnno_zelvorgnstate = id;
  rgn->id_zelvorgn = id;
  st.mmapcnt_zelvorgnstate++;
  rgn->key_zelvorgn = key32(ctx);
  rgn->ctx_zelvorgn = ctx;
  szelvoq_init(&rgn->mupdq_zelvorgn);
  szelvoq_init(&rgn->ackq_zelvorgn);
  szelvoq_init(&rgn->zlnkq_zelvorgn);
  szelvoq_init(&rgn->link_zelvorgn);
  if (st.flags_zelvorgnstate & ZELVO_RGNSTF_EXCLUSIVE) rgn->flags_zelvorgn = ZELVO_RGN_OWNPORT;

  // A failed map frees the memory it allocated and gives the caller its 0 back.
  auto fail = [&](int rc) {
    undo_map(ctx, rgn);
    if (allocated) *base = 0;
    return rc;
  };
  if (take_slot(err, ctx, rgn) == kNoSlot) return fail(ZELVO_FAIL);
  // The region is in the table by now, so the scan passes over its own entry by address.
  check_duplicates(ctx, rgn);
  rgn->maxbids_zelvorgn = ZELVO_RGN_MAXBIDS;
  szelvoq_init(&rgn->usedbdq_zelvorgn);

  const int pr = zelvorgn_port_normalize(err, ctx, ZELVO_RGNPT_MMAP, rgn, nullptr, 0);
  if (pr != ZELVO_SUCC) return fail(pr);
  // Counted before grow_pool, which multiplies this number by the descriptors per region.
  st.nrgns_zelvorgnstate++;
  if (!grow_pool(err, ctx, rgn)) {
    // Not one descriptor: the port balancing and the count are undone too.
    st.nrgns_zelvorgnstate--;
    // The port step reports into a scratch record, so the reason for the failed pool growth stays
    // in err.
    zelvooserr scratch{};
    zelvorgn_port_normalize(&scratch, ctx, ZELVO_RGNPT_UNMAP, rgn, nullptr, 0);
    // When the pool limit stopped the growth no allocation was tried and err may be empty, so a
    // reason is supplied here.
    if (err != nullptr && err->code_zelvooserr == 0)
      zelvo_err(err, 0, "no descriptors", "zelvomap2");
    return fail(ZELVO_FAIL);
  }

  rgn->last_sub_zelvorgn = ctx->xfer_zelvoctx.now_zelvoctx;
  szelvoq_push_tail(&st.rgnq_zelvorgnstate, &rgn->link_zelvorgn);
  zelvo_pollset_changed(ctx);
  ctx->rgn_zelvoctx.nrgns_zelvoctx++;
  rgn->state_zelvorgn |= ZELVO_RGNST_MAPPED;
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}:   rgn %p mapped[%d] - id: %d key: %d\n",
              static_cast<void *>(rgn), static_cast<int>(rgn->idx_zelvorgn),
              static_cast<int>(rgn->id_zelvorgn), static_cast<int>(rgn->key_zelvorgn));
  // The extended wait history; its failure does not fail the map.
  zelvo_whistst_make(err, ctx, "zelvomem:whistst:18922", 18922);
  return ZELVO_SUCC;
}

// Requests and descriptors are detached while the region still has its slot and port. The slot,
// the port and library memory are given up last, because the port step for each descriptor needs
// the region.
int zelvoiunmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t) {
  zelvorgnstate &st = state(ctx);
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOUNMAP: rgn 0x%p id 0x%x\n",
              static_cast<void *>(rgn), rgn != nullptr ? unsigned{rgn->id_zelvorgn} : 0u);
  if (!zelvo_rgn_mapped(ctx, rgn)) {
    oserrFillErr(err, 1, 0, "bad rgn", "zelvounmap");
    return ZELVO_FAIL;
  }
  zelvorpc_handle_unmap(ctx, rgn);

  // Landed updates the wait has not handed out yet.
  szelvoq *cq = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (!szelvoq_isempty(cq)) {
    // The successor is read before the body runs, since removing q from the queue would lose the
    // way on.
    for (szelvoq *q = cq->next_szelvoq, *n = q->next_szelvoq; q != cq; q = n, n = q->next_szelvoq) {
      zelvorqh *rqh = static_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh));
      if (rqh->rqs_zelvorqh.type_zelvorqs != zelvorqtypMUPD || rqh->rgn_zelvorqh != rgn) continue;
      zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOUNMAP: deleting unreaped update notification rqh "
                  "%p\n",
                  static_cast<void *>(rqh));
      szelvoq_remove(q);
      // The request leaves the queue as cancelled and without a region pointer, as the region's
      // memory may be gone after this call.
      rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
      rqh->mupstate_zelvorqh = 0;
      rqh->rgn_zelvorqh = nullptr;
    }
  }
  if (rgn->flags_zelvorgn & ZELVO_RGN_RPC) zelvo_close_rgn_mupdhs(ctx, rgn);

  // Descriptors that hold a registration key.
  szelvoq *zq = &rgn->zlnkq_zelvorgn;
  for (szelvoq *q = zq->next_szelvoq; !szelvoq_isempty(zq) && q != zq;) {
    // Taken before zelvoimunpr, which may unlink the descriptor.
    szelvoq *next = q->next_szelvoq;
    zelvorbd *bd = SZELVOQ_ENTRY(q, zelvorbd, zlnk_zelvorbd);
    bd->rqh_zelvorbd = nullptr;
    // A node that is its own successor would never lead back to the list head. The head is then
    // made empty and the walk ends; the descriptor is left to the loop over the used queue below.
    const bool self = next == q;
    if (bd->zkey_zelvorbd == 0 || self) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: null key with zlnk active rgn: %p zlnk=%p bididx: %d\n",
                  static_cast<void *>(rgn), static_cast<void *>(q),
                  static_cast<int>(bd->index_zelvorbd));
      zelvodmprgnstate(ctx, &st, 0, 0);
      zelvodmprgn_int(ctx, rgn, 0, 0, 0);
    }
    if (self) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: corrupted list\n");
      szelvoq_init(zq);
      break;
    }
    zelvorqh *back = nullptr;
    zelvooserr scratch{};
    // The descriptor is passed directly, so no buffer id is needed. The armed request comes back
    // through the pointer and is marked cancelled here.
    zelvoimunpr(&scratch, ctx, rgn, bd, nullptr, &back, 0);
    if (back != nullptr) back->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
    q = next;
  }

  // Every other used descriptor; its armed request is not completed.
  szelvoq *uq = &rgn->usedbdq_zelvorgn;
  while (!szelvoq_isempty(uq)) {
    zelvorbd *bd = zelvo_rbd_of(uq->next_szelvoq);
    ZELVO_ASSERTX(ctx, "zelvoiunmap: used_zelvorbd not set", bd->used_zelvorbd != 0, "FALSE");
    // The port step comes before the clear, while the descriptor still holds its buffer's data.
    // The release then takes it off the used queue, which is what lets this loop end.
    zelvorgn_port_normalize(err, ctx, ZELVO_RGNPT_UNPREPARE, rgn, bd, 0);
    zelvo_clear_bd(bd);
    zelvo_release_usedbd(ctx, rgn, bd);
  }
  // Armed requests keep no link into the record.
  szelvoq *mq = &rgn->mupdq_zelvorgn;
  while (szelvoq *q = szelvoq_pop_head(mq)) {
    zelvorqh *rqh = static_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh));
    rqh->mupstate_zelvorqh = 0;
    rqh->rgn_zelvorqh = nullptr;
  }

  szelvoq_remove(&rgn->link_zelvorgn);
  zelvo_pollset_changed(ctx);
  ctx->rgn_zelvoctx.nrgns_zelvoctx--;
  ZELVO_ASSERTX(ctx, "zelvounmap: clean1", rgn->idx_zelvorgn < st.max_rgns_mapped_zelvorgnstate,
                "rgn->idx_zelvorgn < rgnst->max_rgns_mapped_zelvorgnstate");
  st.mapped_rgns_zelvorgnstate[rgn->idx_zelvorgn] = nullptr;
  // 65535 is beyond any table size, so a lookup with this stale index fails the capacity check.
  rgn->idx_zelvorgn = kNoSlot;
  st.nrgns_zelvorgnstate--;
  zelvorgn_port_normalize(err, ctx, ZELVO_RGNPT_UNMAP, rgn, nullptr, 0);
  rgn->state_zelvorgn &= static_cast<uint16_t>(~ZELVO_RGNST_MAPPED);
  // Memory supplied by the client is left alone. Clearing the flag and the base keeps the record
  // from naming freed memory.
  if (rgn->state_zelvorgn & ZELVO_RGNST_LIBBASE) {
    rgn->state_zelvorgn &= static_cast<uint16_t>(~ZELVO_RGNST_LIBBASE);
    zelvo_freei(ctx, reinterpret_cast<void *>(static_cast<uintptr_t>(rgn->base_zelvorgn)),
                "zelvomem:(rgnbase):19130", 19130);
    rgn->base_zelvorgn = 0;
  }
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOUNMAP: rgn 0x%p unmapped\n",
              static_cast<void *>(rgn));
  return ZELVO_SUCC;
}
