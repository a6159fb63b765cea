// Seeded message contents, written and checked the same way by the loss
// soak and the performance tool: message i of a stream (its seed) is a run
// of seeded bytes whose first 8 bytes, when there is room, hold the index
// and a checksum of the rest, so that a wrong, stale or shifted message is
// told from the right one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ztpayload {

inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The bytes of message i of stream seed, one at a time.
struct Stream {
  uint64_t x;
  size_t k = 0;
  Stream(uint32_t seed, uint32_t i) : x(mix(seed ^ (static_cast<uint64_t>(i) << 20))) {}
  uint8_t next() {
    if ((k & 7) == 0) x = mix(x);
    return static_cast<uint8_t>(x >> (8 * (k++ & 7)));
  }
};

inline uint32_t checksum_step(uint32_t sum, uint8_t b) { return sum * 31 + b; }

// Writes message i of stream seed into the n bytes at b.
inline void fill(uint32_t seed, uint32_t i, uint8_t *b, size_t n) {
  Stream s(seed, i);
  uint32_t sum = 0;
  for (size_t k = 0; k < n; k++) {
    b[k] = s.next();
    if (k >= 8) sum = checksum_step(sum, b[k]);
  }
  if (n >= 8) {
    std::memcpy(b, &i, 4);
    std::memcpy(b + 4, &sum, 4);
  }
}

// True when the n bytes at b are message i of stream seed.
inline bool check(uint32_t seed, uint32_t i, const uint8_t *b, size_t n) {
  Stream s(seed, i);
  uint32_t sum = 0;
  for (size_t k = 0; k < n; k++) {
    const uint8_t want = s.next();
    if (k < 8 && n >= 8) continue;  // the index and checksum, below
    if (b[k] != want) return false;
    if (k >= 8) sum = checksum_step(sum, want);
  }
  if (n < 8) return true;
  uint32_t idx = 0, got = 0;
  std::memcpy(&idx, b, 4);
  std::memcpy(&got, b + 4, 4);
  return idx == i && got == sum;
}

}  // namespace ztpayload
