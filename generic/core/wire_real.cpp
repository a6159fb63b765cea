// Embedded converters: one per named, composite and body type, for a
// structure that sits inside another. They check each u64 against the
// top-level start at run time, since only the caller knows where the
// structure was embedded.
#include <cstring>

#include "core/wire_conv.h"
#include "core/wire_swap.h"
#include "core/wire_tables.h"
#include "zelvo_pal.h"

namespace {

template <const zelvowlayout &L>
void real(void *st, const void *top, uint32_t *status) {
  uint8_t *p = static_cast<uint8_t *>(st);
  const uintptr_t base = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(top);
  for (const zelvowswap &s : zelvow_flat<L>) {
    if (s.width == 8) {
      zelvo_vorsk_assert((base + s.off) % 8 == 0, "ub8_not_at_8byte_offset",
                         static_cast<int>(base + s.off));
      if (status) *status |= 1;
    }
    zelvow_swap_at(p + s.off, s.width);
  }
}

}  // namespace

void zelvo_vorsk_assert(int condition, const char *text, int value) {
  // No context reaches a converter: the platform's assertion routine reports
  // the check's own text and the offset.
  if (!condition) palAssertFail(text, "transformation failed", "zelvog", value);
}

#define ZELVO_REAL_DEF(t)                                                                  \
  void meblordan_convert_##t##_real(void *st, uint32_t, const void *top, uint32_t *status) { \
    real<zwl_##t>(st, top, status);                                                        \
  }

// Named types keep their layout names without the prefix.
#define zwl_zelvosconno zwl_sconno
#define zwl_zelvoadmno zwl_admno
#define zwl_zelvoseqno zwl_seqno
#define zwl_zelvofragno zwl_fragno
#define zwl_zelvorgnno zwl_rgnno
ZELVO_REAL_CONVERTERS(ZELVO_REAL_DEF)
#undef zwl_zelvosconno
#undef zwl_zelvoadmno
#undef zwl_zelvoseqno
#undef zwl_zelvofragno
#undef zwl_zelvorgnno

void meblordan_convert_composite_type_zelvomadm(void *msg, uint32_t, const void *top,
                                                uint32_t *status) {
  uint8_t *m = static_cast<uint8_t *>(msg);
  uint16_t kind;
  std::memcpy(&kind, m + offsetof(zelvomadm_hdr, kind_zelvomadm), sizeof kind);
  if (kind > ZELVOMADM_MAXKIND) return;
  const uintptr_t base = reinterpret_cast<uintptr_t>(m) - reinterpret_cast<uintptr_t>(top);
  const auto &p = zelvow_admpool;
  for (uint32_t i = p.start[kind]; i < p.start[kind + 1]; ++i) {
    const zelvowswap &s = p.swaps[i];
    if (s.width == 8) {
      zelvo_vorsk_assert((base + s.off) % 8 == 0, "ub8_not_at_8byte_offset",
                         static_cast<int>(base + s.off));
      if (status) *status |= 1;
    }
    zelvow_swap_at(m + s.off, s.width);
  }
}
