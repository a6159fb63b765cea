// The log-line throttle: the counts that grant a line, the next threshold
// and the lines left, the ends of the count's range, and the deadline.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "core/log_throttle.h"

TEST(LogThrottle, GrantsByCountAndDeadline) {
  std::set<uint64_t> by_count;
  for (uint64_t n = 0; n <= 3100; n++)
    if (zelvo_thr_counted(n)) by_count.insert(n);
  EXPECT_EQ(by_count, (std::set<uint64_t>{1, 2, 3, 12, 13, 48, 49, 192, 193, 768, 769, 3072, 3073}));
  const struct {
    uint64_t n, next;
    uint32_t left;
  } cases[] = {{1, 12, 2}, {3, 12, 0}, {11, 12, 0}, {12, 48, 1}, {13, 48, 0}, {50, 192, 0},
               {192, 768, 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(zelvo_thr_next(c.n), c.next) << c.n;
    EXPECT_EQ(zelvo_thr_left(c.n), c.left) << c.n;
  }
  EXPECT_FALSE(zelvo_thr_counted(UINT64_MAX));
  EXPECT_EQ(zelvo_thr_next(UINT64_MAX), UINT64_MAX);
  uint64_t dl = 0;
  EXPECT_TRUE(zelvo_thr_grant(1, 100, &dl));
  EXPECT_EQ(dl, 100 + ZELVO_THR_INTERVAL);
  EXPECT_FALSE(zelvo_thr_grant(5, 100 + ZELVO_THR_INTERVAL - 1, &dl));
  EXPECT_EQ(dl, 100 + ZELVO_THR_INTERVAL);
  EXPECT_TRUE(zelvo_thr_grant(6, 100 + ZELVO_THR_INTERVAL, &dl));
  EXPECT_EQ(dl, 100 + 2 * ZELVO_THR_INTERVAL);
}
