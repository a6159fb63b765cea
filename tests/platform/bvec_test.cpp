// First set bit of a bit vector.
#include <cstdint>
#include <vector>

#include "zelvo_pal.h"
#include "zelvo_test.h"

namespace {

// Checks that bvecffs returns the lowest set bit, counted from bit 0 of the first 32-bit word, or
// -1 if none lies below nbits.
struct FfsCase {
  std::vector<uint32_t> vec;
  int nbits;
  int want;
};

TEST(BitVector, FirstSetBit) {
  // Bit 4 of the third word is 2 * 32 + 4 = 68, so 69 bits are needed.
  const FfsCase cases[] = {
      {{0x0}, 32, -1},
      {{0x1}, 32, 0},
      {{0x80000000u}, 32, 31},
      {{0x80000000u}, 31, -1},  // the set bit lies beyond nbits
      {{0x0, 0x1}, 64, 32},
      {{0x0, 0x0, 0x10}, 96, 68},
      {{0x0, 0x0, 0x10}, 68, -1},
      {{0x0, 0x0, 0x10}, 69, 68},
      {{0xfffffff0u}, 4, -1},
      {{0xfffffff0u}, 5, 4},
      {{0x6}, 32, 1},
      {{0x1}, 1, 0},
      {{0x1}, 0, -1},
      {{0x1}, -3, -1},
  };
  for (const FfsCase &c : cases) {
    EXPECT_EQ(bvecffs(c.vec.data(), c.nbits), c.want) << "nbits " << c.nbits;
  }
  EXPECT_EQ(bvecffs(nullptr, 32), -1);
}

}  // namespace
