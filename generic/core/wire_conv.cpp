// Top-level byte-order converters: thin wrappers over the flattened field
// lists, and the admin message, whose body depends on its kind.
#include <cstring>

#include "core/wire_conv.h"
#include "core/wire_swap.h"
#include "core/wire_tables.h"

namespace {

constexpr uint32_t kAdmMax = ZELVOW_ADMHDR + sizeof(zelvomadm_body);

// A structure holding any u64 must be a whole number of 8-byte words long.
constexpr bool size_fits_u64(const zelvowlayout &l) {
  // With a u64 inside, a size of 24 passes and 20 fails, since 20 % 8 leaves 4.
  return !zelvow_has_u64(l) || l.size % 8 == 0;
}
static_assert(size_fits_u64(zwl_zelvomhdr) && size_fits_u64(zwl_zelvofhdr) &&
                  size_fits_u64(zwl_zelvoid) && size_fits_u64(zwl_zelvoaggpid) &&
                  size_fits_u64(zwl_zelvoepid) && size_fits_u64(zwl_zelvobid) &&
                  size_fits_u64(zwl_zelvomconextv1),
              "ub8_struct_size_not_8");

// Straight-line converter of a flattened layout.
template <const auto &A>
void fixed(void *st) {
  zelvow_apply_all<A>(static_cast<uint8_t *>(st));
}

using bodyfn = void (*)(void *);

template <size_t K>
constexpr bodyfn body_fn() {
  // A kind without a body yields null, which adm_body tests before calling. The other layouts are
  // flattened with ZELVOW_ADMHDR as base, so their offsets count from the message start and the
  // function takes the message, not a pointer to the body.
  if constexpr (zelvow_admbody[K]->size == 0)
    return nullptr;
  else
    return fixed<zelvow_flat<*zelvow_admbody[K], ZELVOW_ADMHDR>>;
}

// Entry K belongs to kind K, so the table can be indexed directly with the kind from the header.
template <size_t... K>
constexpr std::array<bodyfn, sizeof...(K)> body_fns(std::index_sequence<K...>) {
  return {body_fn<K>()...};
}

// The whole-body converter of each kind.
constexpr auto kBodyFns = body_fns(std::make_index_sequence<ZELVOMADM_MAXKIND + 1>{});

uint16_t kind_of(const uint8_t *msg) {
  uint16_t kind;
  std::memcpy(&kind, msg + offsetof(zelvomadm_hdr, kind_zelvomadm), sizeof kind);
  return kind;
}

// The body of the kind that the header reads now, within limit bytes of
// the message start.
void adm_body(uint8_t *msg, uint32_t limit) {
  // The kind must lie wholly inside limit; otherwise it would be read from past the end of the
  // data.
  if (limit < offsetof(zelvomadm_hdr, kind_zelvomadm) + 2) return;
  const uint16_t kind = kind_of(msg);
  // The kind comes from the message, so it is range-checked before it indexes kBodyFns or the
  // pool.
  if (kind > ZELVOMADM_MAXKIND || kBodyFns[kind] == nullptr) return;
  if (limit >= ZELVOW_ADMHDR + zelvow_admbody[kind]->size) {
    kBodyFns[kind](msg);
    return;
  }
  // The body is cut short: take this kind's slice of the shared pool, from start[kind] up to
  // start[kind + 1], and let limit decide which swaps are applied.
  const auto &p = zelvow_admpool;
  const std::span<const zelvowswap> body(p.swaps.data() + p.start[kind],
                                         p.start[kind + 1] - p.start[kind]);
  zelvow_apply(msg, body, limit);
}

void adm_header(uint8_t *msg, uint32_t limit) {
  if (limit >= ZELVOW_ADMHDR)
    fixed<zelvow_flat_admhdr>(msg);
  else
    zelvow_apply(msg, zelvow_flat_admhdr, limit);
}

void adm_convert(void *st, uint32_t limit, uint32_t direction) {
  uint8_t *msg = static_cast<uint8_t *>(st);
  // A kind of 5 from a peer of the other order reads 0x0500 until the header is converted, so the
  // header goes first here. When sending, it reads 5 only until the header is converted, so the
  // body goes first.
  if (direction == 0) {
    adm_header(msg, limit);
    adm_body(msg, limit);
  } else {
    adm_body(msg, limit);
    adm_header(msg, limit);
  }
}

struct convdesc {
  zelvoconvfn fn;
  std::span<const zelvowswap> swaps;  // empty for the admin message
  uint32_t size;
  void (*whole)(void *);
};

const convdesc kConverters[] = {
    {meblordan_convert_zelvomhdr, zelvow_flat_mhdr, sizeof(zelvomhdr), fixed<zelvow_flat_mhdr>},
    {meblordan_convert_zelvofhdr, zelvow_flat_fhdr, sizeof(zelvofhdr), fixed<zelvow_flat_fhdr>},
    {meblordan_convert_zelvomadm, {}, 0, nullptr},
    {meblordan_convert_zelvoid, zelvow_flat_id, sizeof(zelvoid), fixed<zelvow_flat_id>},
    {meblordan_convert_zelvoaggpid, zelvow_flat_aggpid, sizeof(zelvoaggpid),
     fixed<zelvow_flat_aggpid>},
    {meblordan_convert_zelvoepid, zelvow_flat_epid, sizeof(zelvoepid), fixed<zelvow_flat_epid>},
    {meblordan_convert_zelvobid, zelvow_flat_bid, sizeof(zelvobid), fixed<zelvow_flat_bid>},
    {meblordan_convert_zelvomconextv1, zelvow_flat_conext, sizeof(zelvomconextv1),
     fixed<zelvow_flat_conext>},
};

}  // namespace

void meblordan_convert_zelvomhdr(void *st, uint32_t) { fixed<zelvow_flat_mhdr>(st); }
void meblordan_convert_zelvofhdr(void *st, uint32_t) { fixed<zelvow_flat_fhdr>(st); }
void meblordan_convert_zelvoid(void *st, uint32_t) { fixed<zelvow_flat_id>(st); }
void meblordan_convert_zelvoaggpid(void *st, uint32_t) { fixed<zelvow_flat_aggpid>(st); }
void meblordan_convert_zelvoepid(void *st, uint32_t) { fixed<zelvow_flat_epid>(st); }
void meblordan_convert_zelvobid(void *st, uint32_t) { fixed<zelvow_flat_bid>(st); }
void meblordan_convert_zelvomconextv1(void *st, uint32_t) { fixed<zelvow_flat_conext>(st); }
void meblordan_convert_zelvomadm(void *st, uint32_t direction) { adm_convert(st, kAdmMax, direction); }

// Looks the converter up by its function address. On false the driver calls conv itself, without
// any size limit, so a new top-level converter needs an entry in kConverters to stay bounded.
bool zelvo_convert_bounded(zelvoconvfn conv, void *st, uint32_t size, uint32_t direction) {
  for (const convdesc &c : kConverters) {
    if (c.fn != conv) continue;
    // This test has to come before the size comparison: the admin entry has size 0, so any size
    // would pass and the null whole would be called.
    if (c.whole == nullptr)
      adm_convert(st, size < kAdmMax ? size : kAdmMax, direction);
    else if (size >= c.size)
      c.whole(st);
    else
      zelvow_apply(static_cast<uint8_t *>(st), c.swaps, size);
    return true;
  }
  return false;
}
