// Tagged allocation and its counters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/ctx.h"
#include "core/alloc.h"
#include "zelvo_test.h"

namespace {

// The context is value-initialised for each test, so the counters start at zero. The reference m
// points into that context, which is why ctx must be declared before it: members are initialised
// in declaration order.
struct AllocTest : ::testing::Test {
  std::unique_ptr<zelvoctx> ctx{new zelvoctx{}};
  zelvomemctr &m = ctx->mem_zelvoctx;
};

TEST_F(AllocTest, FreeOfTheLastBlockBalances) {
  void *p = zelvo_alloci(nullptr, ctx.get(), 100, ZELVO_ALLOC_ZERO, "zelvomem:t:1", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(p)[99], 0);
  EXPECT_EQ(m.out_zelvomemctr, 100u);
  zelvo_freei(ctx.get(), p, "zelvomem:t:1", 2);
  EXPECT_EQ(m.out_zelvomemctr, 0u);
  EXPECT_EQ(m.lost_zelvomemctr, 0u);
  EXPECT_EQ(m.allocs_zelvomemctr, 1u);
  EXPECT_EQ(m.frees_zelvomemctr, 1u);
}

TEST_F(AllocTest, FreeOfAnEarlierBlockCountsAsLost) {
  void *a = zelvo_alloci(nullptr, ctx.get(), 10, 0, "zelvomem:a:1", 1);
  void *b = zelvo_alloci(nullptr, ctx.get(), 20, 0, "zelvomem:b:1", 1);
  zelvo_freei(ctx.get(), a, "zelvomem:a:1", 1);
  // Only a free of the most recently allocated block is subtracted. Here a is not the last one, so
  // its 10 bytes stay in the outstanding sum (10 + 20 = 30) and the free is counted as lost.
  EXPECT_EQ(m.out_zelvomemctr, 30u);
  EXPECT_EQ(m.lost_zelvomemctr, 1u);
  // The maximum follows the largest single block, 20, and not the running sum of 30.
  EXPECT_EQ(m.max_zelvomemctr, 20u);
  zelvo_freei(ctx.get(), b, "zelvomem:b:1", 1);
  // Block b is still the last pointer, so its 20 bytes come off and the 10 of a remain for good.
  EXPECT_EQ(m.out_zelvomemctr, 10u);
  // A null pointer while the last pointer is null counts neither way.
  zelvo_freei(ctx.get(), nullptr, "x", 1);
  EXPECT_EQ(m.lost_zelvomemctr, 1u);
}

TEST_F(AllocTest, ClientCallbacksAndFailureText) {
  zt_client client;
  ctx->svc_zelvoctx = client.svc;
  client.fail_tag = "zelvomem:big:7";
  zelvooserr err{};
  void *p = zelvo_alloci(&err, ctx.get(), 4096, 0, "zelvomem:big:7", 7);
  EXPECT_EQ(p, nullptr);
  // A refused request is counted before its result is known, so the counters still show one
  // allocation and 4096 bytes.
  EXPECT_EQ(m.allocs_zelvomemctr, 1u);
  EXPECT_EQ(m.out_zelvomemctr, 4096u);
  EXPECT_GE(m.max_zelvomemctr, 4096u);
  EXPECT_STREQ(err.op_zelvooserr, "cb_alloc");
  EXPECT_STREQ(err.loc_zelvooserr, "zelvoalo");
  EXPECT_STREQ(err.oi_zelvooserr, "Failed to allocate 4096 bytes (zelvomem:big:7)");

  void *q = zelvo_alloci(&err, ctx.get(), 64, 0, "zelvomem:ok:8", 8);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(client.tags["zelvomem:ok:8"].allocs, 1u);
  zelvo_freei(ctx.get(), q, "zelvomem:ok:8", 9);
  EXPECT_EQ(client.tags["zelvomem:ok:8"].frees, 1u);
}

TEST_F(AllocTest, OneSidedCallbacksFallBackToThePlatformPair) {
  zt_client client;
  ctx->svc_zelvoctx = client.svc;
  // With one callback of the pair missing, neither is used. Otherwise memory from the client's
  // allocator would be released by a different one.
  ctx->svc_zelvoctx.free_zelvoclientsvc = nullptr;
  zelvooserr err{};
  void *p = zelvo_alloci(&err, ctx.get(), 32, 0, "zelvomem:one:1", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(client.tags.count("zelvomem:one:1"), 0u) << "the client's allocator was not used";
  zelvo_freei(ctx.get(), p, "zelvomem:one:1", 1);  // released by the allocator that made it
}

}  // namespace
