// Fixed-size client-memory objects. An object's fields are declared in a
// plain structure F; zelvo_sized<F, N> pads it to the interface size N, so
// later fields are added to F without moving anything the client sizes.
// Fields that fill the size exactly need no pad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <class F, std::size_t N, bool = (sizeof(F) < N)>
struct zelvo_sized : F {
  static_assert(std::is_trivially_copyable_v<F>, "client memory holds plain data only");
  std::uint8_t zelvo_tail_pad[N - sizeof(F)];
};
template <class F, std::size_t N>
struct zelvo_sized<F, N, false> : F {
  static_assert(sizeof(F) == N, "object outgrew its interface size");
  static_assert(std::is_trivially_copyable_v<F>, "client memory holds plain data only");
};
