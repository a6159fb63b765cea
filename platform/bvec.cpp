// Platform bit vectors: 32-bit words, bit 0 is the low bit of word 0.
#include "zelvo_pal.h"

extern "C" int bvecffs(const uint32_t *vec, int nbits) {
  if (vec == nullptr || nbits <= 0) return -1;
  const int nwords = (nbits + 31) / 32;
  for (int w = 0; w < nwords; w++) {
    uint32_t word = vec[w];
    // The last word may hold bits beyond nbits; they do not count.
    const int tail = nbits - w * 32;
    if (tail < 32) word &= (uint32_t{1} << tail) - 1;
    if (word != 0) return w * 32 + __builtin_ctz(word);
  }
  return -1;
}
