// Mapping and unmapping through the exported calls: refusals, the slot
// table's growth and reuse, ids and keys, library-allocated memory, the
// descriptor pool a map grows, failures that clean up, and the balance of
// every allocation after the context is deleted.
#include <gtest/gtest.h>

#include "rgnkit.h"
#include "region/map.h"

using namespace rgnkit;

namespace {

TEST(RegionMap, CallerErrorsAreRefused) {
  ZT_NETNS({}, [&] {
    Rgn r, other;
    Mem m;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    struct Case {
      const char *name;
      zelvorgn *rgn;
      bool nobase;
      uint64_t base, size;
      uint32_t flags;
      const char *loc;
    } cases[] = {
        {"no base pointer", r.get(), true, m.base(), 4096, 0, "zelvommap1"},
        {"no region", nullptr, false, m.base(), 4096, 0, "zelvommap1"},
        {"refused flag", r.get(), false, m.base(), 4096, 0x2, "zelvommap2"},
        {"base + size past 2^64", r.get(), false, ~uint64_t{0} - 100, 4096, 0, "zelvommap4"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      k.err = {};
      uint64_t b = c.base;
      EXPECT_EQ(zelvommap(&k.err, k.ctx, c.rgn, c.nobase ? nullptr : &b, c.size, c.flags),
                ZELVO_FAIL);
      EXPECT_EQ(loc(k.err), c.loc);
      EXPECT_EQ(k.ctx->rgn_zelvoctx.nrgns_zelvoctx, 0u);
      EXPECT_EQ(k.st().nslots_zelvorgnstate, 0u);
    }
    // A mapped record is not mapped again: its links stay intact.
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    const uint16_t id = r->id_zelvorgn;
    EXPECT_EQ(map(k, r, m), ZELVO_FAIL);
    EXPECT_EQ(loc(k.err), "zelvommap3");
    EXPECT_EQ(r->id_zelvorgn, id);
    EXPECT_TRUE(on_list(&k.st().rgnq_zelvorgnstate, &r->link_zelvorgn));
    // Unmapping what is not mapped: a record never mapped, one whose
    // memory claims to be mapped, one unmapped already.
    k.err = {};
    EXPECT_EQ(zelvounmap(&k.err, k.ctx, other.get(), 0), ZELVO_FAIL);
    EXPECT_EQ(op(k.err), "bad rgn");
    EXPECT_EQ(loc(k.err), "zelvounmap");
    other->state_zelvorgn = ZELVO_RGNST_MAPPED;
    other->idx_zelvorgn = 0;
    EXPECT_EQ(zelvounmap(&k.err, k.ctx, other.get(), 0), ZELVO_FAIL);
    EXPECT_EQ(zelvounmap(&k.err, k.ctx, nullptr, 0), ZELVO_FAIL);
    EXPECT_EQ(zelvounmap(&k.err, k.ctx, r.get(), 0), ZELVO_SUCC);
    EXPECT_EQ(zelvounmap(&k.err, k.ctx, r.get(), 0), ZELVO_FAIL);
    EXPECT_EQ(op(k.err), "bad rgn");
    EXPECT_EQ(r->idx_zelvorgn, 0xffff);
  });
}

TEST(RegionMap, SlotTableGrowsFrom32To512KeepingItsPointers) {
  ZT_NETNS({}, [&] {
    std::vector<Rgn> r(ZELVO_MAX_RGNS + 1);
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    k.st().nxtrgnno_zelvorgnstate = 65530;
    for (uint32_t i = 0; i < 32; i++) ASSERT_EQ(map(k, r[i], m), ZELVO_SUCC) << i;
    EXPECT_EQ(k.st().nslots_zelvorgnstate, 32u);
    zelvorgn **first = k.st().mapped_rgns_zelvorgnstate;
    ASSERT_EQ(map(k, r[32], m), ZELVO_SUCC);
    EXPECT_EQ(k.st().nslots_zelvorgnstate, 512u);
    EXPECT_NE(k.st().mapped_rgns_zelvorgnstate, first);
    for (uint32_t i = 0; i <= 32; i++) {
      EXPECT_EQ(r[i]->idx_zelvorgn, i);
      EXPECT_EQ(k.st().mapped_rgns_zelvorgnstate[i], r[i].get());
      EXPECT_NE(r[i]->key_zelvorgn, 0u);
    }
    // Ids count on from the counter and skip 0 when they wrap.
    EXPECT_EQ(r[0]->id_zelvorgn, 65531);
    EXPECT_EQ(r[4]->id_zelvorgn, 65535);
    EXPECT_EQ(r[5]->id_zelvorgn, 1);
    EXPECT_EQ(r[6]->id_zelvorgn, 2);
    // The old table went back; up to the limit, then the detail text.
    EXPECT_EQ(k.tag("zelvomem:rgnarr").allocs, 2u);
    EXPECT_EQ(k.tag("zelvomem:rgnarr").frees, 1u);
    for (uint32_t i = 33; i < ZELVO_MAX_RGNS; i++) ASSERT_EQ(map(k, r[i], m), ZELVO_SUCC) << i;
    EXPECT_EQ(map(k, r[ZELVO_MAX_RGNS], m), ZELVO_FAIL);
    EXPECT_STREQ(k.err.oi_zelvooserr, "maximum(512) number of regions/context exeeded 512");
    EXPECT_EQ(loc(k.err), "zelvomap1");
    EXPECT_EQ(op(k.err), "zelvommap");
    // The pool stops at its limit: 65000 descriptors and the chunk past it.
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate, 65010u / 30);
  });
}

TEST(RegionMap, SlotsAreReusedLowestFirst) {
  ZT_NETNS({}, [&] {
    std::vector<Rgn> r(6);
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    for (int i = 0; i < 5; i++) ASSERT_EQ(map(k, r[i], m), ZELVO_SUCC);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r[3].get(), 0), ZELVO_SUCC);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r[1].get(), 0), ZELVO_SUCC);
    EXPECT_EQ(k.st().max_rgns_mapped_zelvorgnstate, 5u);
    ASSERT_EQ(map(k, r[5], m), ZELVO_SUCC);
    EXPECT_EQ(r[5]->idx_zelvorgn, 1);
    ASSERT_EQ(map(k, r[3], m), ZELVO_SUCC);
    EXPECT_EQ(r[3]->idx_zelvorgn, 3);
    EXPECT_EQ(k.st().max_rgns_mapped_zelvorgnstate, 5u);
    // The list keeps the order of mapping.
    const szelvoq *h = &k.st().rgnq_zelvorgnstate;
    EXPECT_EQ(h->prev_szelvoq, &r[3]->link_zelvorgn);
    EXPECT_EQ(h->prev_szelvoq->prev_szelvoq, &r[5]->link_zelvorgn);
    // The slot look-up wants slot, id and key.
    zelvorgn *g = r[2].get();
    EXPECT_EQ(zelvorpc_get_rgn(k.ctx, 2, g->id_zelvorgn, g->key_zelvorgn), g);
    EXPECT_EQ(zelvorpc_get_rgn(k.ctx, 2, g->id_zelvorgn, g->key_zelvorgn + 1), nullptr);
    EXPECT_EQ(zelvorpc_get_rgn(k.ctx, 2, static_cast<uint16_t>(g->id_zelvorgn + 1),
                               g->key_zelvorgn),
              nullptr);
    EXPECT_EQ(zelvorpc_get_rgn(k.ctx, 3, g->id_zelvorgn, g->key_zelvorgn), nullptr);
    EXPECT_EQ(zelvorpc_get_rgn(k.ctx, 40, g->id_zelvorgn, g->key_zelvorgn), nullptr);
    EXPECT_EQ(zelvorpc_get_rgn(k.ctx, 600, g->id_zelvorgn, g->key_zelvorgn), nullptr);
  });
}

TEST(RegionMap, LibraryMemoryIsAllocatedAndFreedClientMemoryNever) {
  ZT_NETNS({}, [&] {
    Rgn a, b;
    Mem m(8192);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    uint64_t base = 0;
    ASSERT_EQ(zelvommap(&k.err, k.ctx, a.get(), &base, 100000, 0), ZELVO_SUCC);
    EXPECT_NE(base, 0u);
    EXPECT_EQ(a->base_zelvorgn, base);
    EXPECT_EQ(a->size_zelvorgn, 100000u);
    EXPECT_EQ(a->state_zelvorgn, ZELVO_RGNST_LIBBASE | ZELVO_RGNST_MAPPED);
    EXPECT_EQ(k.tag("zelvomem:rgnbase:18736").bytes, 100000u);
    std::memset(reinterpret_cast<void *>(base), 0x5a, 100000);  // it is ours to write
    ASSERT_EQ(map(k, b, m), ZELVO_SUCC);
    EXPECT_EQ(b->state_zelvorgn, ZELVO_RGNST_MAPPED);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, a.get(), 0), ZELVO_SUCC);
    EXPECT_EQ(a->base_zelvorgn, 0u);
    EXPECT_EQ(a->state_zelvorgn, 0);
    EXPECT_EQ(k.tag("zelvomem:rgnbase:18736").frees, 1u);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, b.get(), 0), ZELVO_SUCC);
    EXPECT_EQ(b->base_zelvorgn, m.base());
    EXPECT_EQ(k.tag("zelvomem:rgnbase").allocs, 1u);
    // The first map made the extended wait history (once).
    EXPECT_NE(k.ctx->xfer_zelvoctx.whist_zelvoctx, nullptr);
    EXPECT_EQ(k.tag("zelvomem:whistst").allocs, 1u);
  });
}

TEST(RegionMap, TwoMapsGrowThePoolTo256Descriptors) {
  ZT_NETNS({}, [&] {
    Rgn a, b;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, a, m), ZELVO_SUCC);
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate, 5u);
    ASSERT_EQ(map(k, b, m), ZELVO_SUCC);
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate, 9u);
    EXPECT_EQ(k.st().nfreebd_zelvorgnstate, 270u);
    EXPECT_EQ(k.st().nusedbd_zelvorgnstate, 0u);
    EXPECT_EQ(a->maxbids_zelvorgn, 128u);
    EXPECT_EQ(k.tag("zelvomem:bdchunkqbuckets").allocs, 1u);
    EXPECT_EQ(k.st().mmapcnt_zelvorgnstate, 2u);
    EXPECT_EQ(k.st().nrgns_zelvorgnstate, 2u);
    EXPECT_EQ(k.st().nshrgns_zelvorgnstate, 2u);
  });
}

// A map that fails frees what it made: the library's base (the caller gets
// 0 back), the slot, and when not even one descriptor exists also the port
// balancing and the count.
TEST(RegionMap, FailedMapsCleanUp) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    struct Case {
      const char *tag;
      bool libbase;
    } cases[] = {
        // In the order the map first needs them: each later case finds the
        // earlier blocks made.
        {"zelvomem:rgnarr", true},
        {"zelvomem:rgnport", true},
        {"zelvomem:bdchunkqbuckets", false},
        {"zelvomem:zelvbrd_chunk", true},
        {"zelvomem:rgnbase", true},
    };
    const int fds = zt_count_fds();
    for (const Case &c : cases) {
      SCOPED_TRACE(c.tag);
      k.client.fail_tag = c.tag;
      uint64_t base = c.libbase ? 0 : m.base();
      k.err = {};
      EXPECT_EQ(zelvommap(&k.err, k.ctx, r.get(), &base, 4096, 0), ZELVO_FAIL);
      EXPECT_NE(k.err.code_zelvooserr, 0u);
      if (c.libbase) {
        EXPECT_EQ(base, 0u);
      }
      EXPECT_EQ(k.ctx->rgn_zelvoctx.nrgns_zelvoctx, 0u);
      EXPECT_EQ(k.st().nrgns_zelvorgnstate, 0u);
      EXPECT_EQ(k.st().nshrgns_zelvorgnstate, 0u);
      EXPECT_EQ(k.st().nports_zelvorgnstate, 0u);
      EXPECT_TRUE(szelvoq_isempty(&k.st().rgnq_zelvorgnstate));
      if (k.st().mapped_rgns_zelvorgnstate != nullptr) {
        EXPECT_EQ(k.st().mapped_rgns_zelvorgnstate[0], nullptr);
      }
      EXPECT_EQ(k.tag("zelvomem:rgnbase").bytes, 0u);
      EXPECT_EQ(zt_count_fds(), fds);
      k.client.fail_tag.clear();
    }
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    EXPECT_EQ(r->idx_zelvorgn, 0);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 1u);
  });
}

// Everything a region's life allocates is freed by the context deletion,
// regions still mapped and buffers still prepared included.
TEST(RegionMap, DeletionBalancesEveryAllocation) {
  ZT_NETNS({}, [&] {
    std::vector<Rgn> r(40);
    std::vector<Rqh> q(50);
    std::vector<zelvobid> bid(50);
    Mem m(1 << 20);
    const int fds0 = zt_count_fds();
    auto k = std::make_unique<Ctx>();
    k->client.params["_zelvo_rgn_ports"] = 0x0203;
    ASSERT_EQ(k->create(), 1);
    for (auto &x : r) ASSERT_EQ(map(*k, x, m), ZELVO_SUCC);
    for (int i = 0; i < 50; i++)
      ASSERT_EQ(prepare(*k, r[i % 3], &bid[i], q[i], m.base() + 1000 * i, 1000), ZELVO_SUCC);
    ASSERT_EQ(zelvounmap(&k->err, k->ctx, r[5].get(), 0), ZELVO_SUCC);
    EXPECT_EQ(k->st().nports_zelvorgnstate, 2u);
    ASSERT_EQ(k->destroy(), ZELVO_SUCC);
    k->made = false;
    EXPECT_EQ(zt_count_fds(), fds0);
    for (const char *t : {"zelvomem:rgnarr", "zelvomem:zelvbrd_chunk", "zelvomem:bdchunkqbuckets",
                          "zelvomem:rgnport", "zelvomem:rgnpts", "zelvomem:whistst"}) {
      SCOPED_TRACE(t);
      const zt_tagcount c = k->tag(t);
      EXPECT_GT(c.allocs, 0u);
      EXPECT_EQ(c.allocs, c.frees);
      EXPECT_EQ(c.bytes, 0u);
    }
    EXPECT_EQ(k->client.outstanding_bytes, 0u);
    EXPECT_EQ(k->client.bad_frees, 0u);
    // The requests armed in the regions are the client's again, unlinked.
    for (auto &x : q) {
      EXPECT_EQ(x->mupstate_zelvorqh, 0);
      EXPECT_EQ(x->rgn_zelvorqh, nullptr);
    }
  });
}

}  // namespace
