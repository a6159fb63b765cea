// The one loop every converter runs: reverse each listed field that lies
// wholly inside the limit. Buffers need no alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "core/wire_layout.h"

inline void zelvow_swap_at(uint8_t *p, uint8_t width) {
  switch (width) {
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      v = __builtin_bswap16(v);
      std::memcpy(p, &v, 2);
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      v = __builtin_bswap32(v);
      std::memcpy(p, &v, 4);
      break;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      v = __builtin_bswap64(v);
      std::memcpy(p, &v, 8);
      break;
    }
  }
}

// The swaps are sorted by offset, so the first one past the limit ends it.
inline void zelvow_apply(uint8_t *base, std::span<const zelvowswap> swaps, uint32_t limit) {
  for (const zelvowswap &s : swaps) {
    if (s.off + s.width > limit) break;
    zelvow_swap_at(base + s.off, s.width);
  }
}

// The same for a whole structure known at compile time: one straight run
// of reversals, no loop and no width test.
template <uint8_t W>
inline void zelvow_swap_w(uint8_t *p) {
  if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
  } else if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  } else {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
}

template <const auto &A, size_t... I>
inline void zelvow_apply_fixed(uint8_t *p, std::index_sequence<I...>) {
  (zelvow_swap_w<A[I].width>(p + A[I].off), ...);
}

template <const auto &A>
inline void zelvow_apply_all(uint8_t *p) {
  zelvow_apply_fixed<A>(p, std::make_index_sequence<A.size()>{});
}
