// Wire layouts as data: each wire structure is described once as a list of
// fields (offset, bytes, kind), from which the byte-order converters are
// derived. Nested structures refer to their own layout and are flattened at
// compile time into a plain list of (offset, width) swaps. The checks below
// run in static_asserts next to every layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

enum class zelvowk : uint8_t {
  U16,    // reversed two bytes at a time
  U32,    // four bytes at a time
  U64,    // eight bytes at a time
  BYTES,  // never converted: u8, byte arrays, addresses, ports, gaps
  NEST,   // embedded structures of another layout
};

struct zelvowlayout;

// One field, or an array of equal fields, of a structure.
struct zelvowfield {
  uint32_t off;                // offset in the enclosing structure
  uint32_t bytes;              // bytes the field covers (all elements)
  zelvowk kind;
  const zelvowlayout *nest;    // NEST: the layout of one element
};

struct zelvowlayout {
  const char *name;
  uint32_t size;
  std::span<const zelvowfield> fields;
};

// Stands for "no layout" where a table needs an entry (the compiler cannot
// compare object addresses with null at compile time under every option).
inline constexpr zelvowlayout zwl_none{"none", 0, {}};

// One byte reversal of a flattened layout.
struct zelvowswap {
  uint16_t off;   // from the start of the top-level structure
  uint8_t width;  // 2, 4 or 8
};

constexpr uint32_t zelvow_width(zelvowk k) {
  return k == zelvowk::U16 ? 2 : k == zelvowk::U32 ? 4 : k == zelvowk::U64 ? 8 : 1;
}

// Not constexpr: reaching it in a constant evaluation stops the build.
void zelvow_layout_error(const char *why);

// Builds a field entry from a structure member; the member's element type
// must have the width the kind says.
template <class M>
consteval zelvowfield zelvow_member(uint32_t off, zelvowk k, const zelvowlayout *nest = nullptr) {
  using E = std::remove_all_extents_t<M>;
  const uint32_t bytes = sizeof(M);
  if (k == zelvowk::U16 || k == zelvowk::U32 || k == zelvowk::U64) {
    if (sizeof(E) != zelvow_width(k) || !std::is_unsigned_v<E>) zelvow_layout_error("field width");
  }
  if (k == zelvowk::NEST && sizeof(M) % nest->size != 0)
    zelvow_layout_error("nested layout size");
  return {off, bytes, k, nest};
}

#define ZW_FIELD(T, m, k) zelvow_member<decltype(T::m)>(offsetof(T, m), zelvowk::k)
#define ZW_NEST(T, m, layout) zelvow_member<decltype(T::m)>(offsetof(T, m), zelvowk::NEST, &(layout))

// ---- compile-time checks ----

// Fields in strictly rising order of offset.
constexpr bool zelvow_sorted(const zelvowlayout &l) {
  for (size_t i = 1; i < l.fields.size(); ++i)
    if (l.fields[i].off <= l.fields[i - 1].off) return false;
  return true;
}

// No field reaches into the next one.
constexpr bool zelvow_disjoint(const zelvowlayout &l) {
  for (size_t i = 1; i < l.fields.size(); ++i)
    if (l.fields[i - 1].off + l.fields[i - 1].bytes > l.fields[i].off) return false;
  return true;
}

// Every field ends inside the structure.
constexpr bool zelvow_inside(const zelvowlayout &l) {
  for (const zelvowfield &f : l.fields)
    if (f.bytes == 0 || f.off + f.bytes > l.size) return false;
  return true;
}

// Every byte is described (gaps are listed as BYTES), so nothing is
// forgotten when a structure grows.
constexpr bool zelvow_covers(const zelvowlayout &l) {
  uint32_t pos = 0;
  for (const zelvowfield &f : l.fields) {
    if (f.off != pos) return false;
    pos += f.bytes;
  }
  return pos == l.size;
}

// Arrays hold whole elements, and nested layouts are sound themselves.
constexpr bool zelvow_elements(const zelvowlayout &l) {
  for (const zelvowfield &f : l.fields) {
    const uint32_t w = f.kind == zelvowk::NEST ? f.nest->size : zelvow_width(f.kind);
    if (f.bytes % w != 0) return false;
    if (f.kind != zelvowk::BYTES && f.kind != zelvowk::NEST && f.off % w != 0) return false;
    if (f.kind == zelvowk::NEST) {
      const zelvowlayout &n = *f.nest;
      if (!zelvow_sorted(n) || !zelvow_disjoint(n) || !zelvow_inside(n) || !zelvow_covers(n) ||
          !zelvow_elements(n))
        return false;
    }
  }
  return true;
}

// Every u64 lies at a multiple of 8 from the start of the top-level
// structure, when the layout itself starts at base.
constexpr bool zelvow_u64_aligned(const zelvowlayout &l, uint32_t base = 0) {
  for (const zelvowfield &f : l.fields) {
    if (f.kind == zelvowk::U64 && (base + f.off) % 8 != 0) return false;
    if (f.kind == zelvowk::NEST)
      for (uint32_t e = 0; e < f.bytes; e += f.nest->size)
        if (!zelvow_u64_aligned(*f.nest, base + f.off + e)) return false;
  }
  return true;
}

constexpr bool zelvow_has_u64(const zelvowlayout &l) {
  for (const zelvowfield &f : l.fields) {
    if (f.kind == zelvowk::U64) return true;
    if (f.kind == zelvowk::NEST && zelvow_has_u64(*f.nest)) return true;
  }
  return false;
}

constexpr bool zelvow_valid(const zelvowlayout &l, uint32_t base = 0) {
  return zelvow_sorted(l) && zelvow_disjoint(l) && zelvow_inside(l) && zelvow_covers(l) &&
         zelvow_elements(l) && zelvow_u64_aligned(l, base);
}

// ---- flattening ----

constexpr uint32_t zelvow_nswaps(const zelvowlayout &l) {
  uint32_t n = 0;
  for (const zelvowfield &f : l.fields) {
    if (f.kind == zelvowk::NEST)
      n += (f.bytes / f.nest->size) * zelvow_nswaps(*f.nest);
    else if (f.kind != zelvowk::BYTES)
      n += f.bytes / zelvow_width(f.kind);
  }
  return n;
}

constexpr void zelvow_fill(const zelvowlayout &l, uint32_t base, zelvowswap *out, uint32_t &i) {
  for (const zelvowfield &f : l.fields) {
    if (f.kind == zelvowk::NEST) {
      for (uint32_t e = 0; e < f.bytes; e += f.nest->size) zelvow_fill(*f.nest, base + f.off + e, out, i);
    } else if (f.kind != zelvowk::BYTES) {
      const uint32_t w = zelvow_width(f.kind);
      for (uint32_t e = 0; e < f.bytes; e += w)
        out[i++] = {static_cast<uint16_t>(base + f.off + e), static_cast<uint8_t>(w)};
    }
  }
}

// The swaps of a layout placed at base, in rising order of offset.
template <const zelvowlayout &L, uint32_t Base = 0>
constexpr std::array<zelvowswap, zelvow_nswaps(L)> zelvow_flatten() {
  std::array<zelvowswap, zelvow_nswaps(L)> a{};
  uint32_t i = 0;
  zelvow_fill(L, Base, a.data(), i);
  return a;
}

// Holds the flattened swaps of a layout in static storage.
template <const zelvowlayout &L, uint32_t Base = 0>
inline constexpr auto zelvow_flat = zelvow_flatten<L, Base>();

template <size_t N>
constexpr bool zelvow_flat_sorted(const std::array<zelvowswap, N> &a) {
  for (size_t i = 1; i < N; ++i)
    if (a[i].off < a[i - 1].off + a[i - 1].width) return false;
  return true;
}
