// Buffer descriptors: locators and their chunks and buckets, look-ups of
// locators a peer may send, the refusal of chunks whose locators would
// pass 65535, and the counts that must balance.
#include <gtest/gtest.h>

#include "rgnkit.h"
#include "region/map.h"

using namespace rgnkit;

namespace {

TEST(BdChunk, LocatorsFindTheirDescriptors) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    // No chunk yet: every locator is outside the pool.
    k.trace(2, ZELVO_TRC_ERR);
    EXPECT_EQ(zelvo_findbd_by_locator(k.ctx, 0, 0), nullptr);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    const uint32_t pool = k.st().nbdchunks_zelvorgnstate * ZELVO_BDCHUNK_BDS;
    struct Case {
      uint32_t locator;
      bool found;
    } cases[] = {{0, true}, {29, true}, {30, true}, {pool - 1, true}, {pool, false},
                 {65535, false}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.locator);
      const zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, static_cast<uint16_t>(c.locator), 0);
      ASSERT_EQ(bd != nullptr, c.found);
      if (bd == nullptr) continue;
      EXPECT_EQ(bd->index_zelvorbd, c.locator);
      const auto *chunk = reinterpret_cast<const zelvbrd_chunk *>(
          reinterpret_cast<const char *>(bd - c.locator % 30) - offsetof(zelvbrd_chunk,
                                                                          bd_zelvbrd_chunk));
      EXPECT_EQ(chunk->first_zelvbrd_chunk, c.locator / 30 * 30);
    }
    EXPECT_EQ(k.lines("WARNING: bdchunk alloc index incosistencies detected"), 3u);
    EXPECT_EQ(k.lines("bd locator: 65535  ctx freebdq count: 150, ctx usedbdq count: 0"), 1u);
    // Locator 30 begins chunk 1; chunk 512 shares bucket 0 with chunk 0.
    for (uint32_t n = k.st().nbdchunks_zelvorgnstate; n <= 512; n++)
      ASSERT_NE(zelvo_add_newbdchunk(k.ctx), nullptr);
    const szelvoq *b0 = &k.st().bdchunkqbuckets_zelvorgnstate[0];
    const auto *c0 = SZELVOQ_ENTRY(b0->next_szelvoq, zelvbrd_chunk, link_zelvbrd_chunk);
    const auto *c512 =
        SZELVOQ_ENTRY(b0->next_szelvoq->next_szelvoq, zelvbrd_chunk, link_zelvbrd_chunk);
    EXPECT_EQ(c0->first_zelvbrd_chunk, 0);
    EXPECT_EQ(c512->first_zelvbrd_chunk, 512 * 30);
    EXPECT_EQ(b0->next_szelvoq->next_szelvoq->next_szelvoq, b0);
    EXPECT_EQ(zelvo_findbd_by_locator(k.ctx, 512 * 30 + 7, 1), &c512->bd_zelvbrd_chunk[7]);
    EXPECT_EQ(k.st().nfreebd_zelvorgnstate + k.st().nusedbd_zelvorgnstate,
              k.st().nbdchunks_zelvorgnstate * 30);
  });
}

// A context whose descriptor limit were raised still never makes a
// descriptor past locator 65535; every caller keeps to 65000.
TEST(BdChunk, NoChunkPassesLocator65535) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    k.st().maxbds_zelvorgnstate = 70000;
    EXPECT_EQ(zelvo_bd_cap(k.ctx), 65000u);
    uint32_t made = 0;
    while (zelvo_add_newbdchunk(k.ctx, &k.err) != nullptr && made < 3000) made++;
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate, 65536u / 30);
    EXPECT_EQ(loc(k.err), "bdchunk");
    const zelvorbd *last = zelvo_findbd_by_locator(k.ctx, 65535 / 30 * 30 - 1, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->index_zelvorbd, 65535 / 30 * 30 - 1);
    EXPECT_EQ(zelvo_findbd_by_locator(k.ctx, 65535, 0), nullptr);
  });
}

}  // namespace
