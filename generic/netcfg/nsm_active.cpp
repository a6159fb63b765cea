// Station activity: one bit per station, set while the monitor hears from
// the station. The send path asks for both ends of a path on every try, so
// the checks are two range tests and two bit tests.
#include "core/ctx_health.h"
#include "netcfg/nsmtrc.h"

namespace {

struct vecinfo {
  const uint8_t *vec;
  uint32_t size;    // bits
  uint32_t usable;  // stations that can exist
};

// The vector of a checked id; the monitor state is the caller's business.
// getvec names the asking operation in the invalid-type report.
vecinfo vector_of(zelvoctx *ctx, const nsm *map, uint32_t id, bool getvec) {
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      return {map->n1_nsm.stations_nsm1[zelvo_nsmid_netidx(id)], ZELVO_NSM1_STATIONS,
              ZELVO_NSM1_STATIONS};
    case ZELVO_NSM_IPBASED:
      return {map->n2b_nsm.stations_nsm2b, ZELVO_NSM2B_VECBITS, ZELVON2B_MAX_NODES};
    case ZELVO_NSM_CIDR16A:
      return {map->n16a_nsm.stations_nsm16a, ZELVO_NSM16A_STATIONS, ZELVO_NSM16A_STATIONS};
    default:
      if (getvec)
        ZELVO_NSM_BAD_TYPE(ctx, "zelvo_get_bitvec", "zelvo_get_bitvec: map type");
      ZELVO_NSM_BAD_TYPE(ctx, "zelvo_check_port_active", "zelvo_check_port_active: map type");
  }
}

// Active bit of a checked id. A station the layout cannot hold (an IPBASED
// station past 256) is inactive whatever its bit says.
uint32_t active(zelvoctx *ctx, const nsm *map, uint32_t id) {
  if (zelvo_nsm_antoff(ctx)) return 1;
  const vecinfo v = vector_of(ctx, map, id, false);
  const uint32_t s = zelvo_nsmid_station(id);
  if (s >= v.usable) return 0;
  return ZELVO_BITVEC_TEST(v.vec, s);
}

}  // namespace

uint8_t *ZELVO_GET_BITVEC(zelvoctx *ctx, nsm *map, uint32_t id, uint32_t *size,
                          uint32_t *usable) {
  if (size) *size = 0;
  if (usable) *usable = 0;
  if (zelvo_nsm_antoff(ctx)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_get_bitvec:off: ctx %p map type %d invalid\n",
                static_cast<void *>(ctx), static_cast<int>(zelvo_nsm_type(ctx)));
    zelvo_assert(ctx, "zelvo_get_bitvec:off: map type", "FALSE", __LINE__);
  }
  const vecinfo v = vector_of(ctx, map, id, true);
  if (size) *size = v.size;
  if (usable) *usable = v.usable;
  return const_cast<uint8_t *>(v.vec);
}

uint32_t ZELVO_CHECK_PORT_ACTIVE(zelvoctx *ctx, const nsm *map, uint32_t id) {
  ZELVO_CHECK_NSMID(ctx, map, id, "check_port_active");
  return active(ctx, map, id);
}

uint32_t ZELVO_CHECK_PORTS_ACTIVE(zelvoctx *ctx, const nsm *map, uint32_t rid, uint32_t lidx) {
  ZELVO_ASSERT(ctx, "zelvo_check_ports_active: lidx", lidx < 4);
  const uint32_t own = ctx->net_zelvoctx.ownid_zelvoctxnet[lidx];
  ZELVO_CHECK_NSMID(ctx, map, rid, "check_ports_active");
  ZELVO_CHECK_NSMID(ctx, map, own, "check_port_active2");
  if (!active(ctx, map, rid)) return 0;
  return active(ctx, map, own) ? 1 : 0;
}

void ZELVO_UPDATE_PORT_ACTIVE(zelvoctx *ctx, nsm *map, uint32_t id, uint16_t status) {
  ZELVO_CHECK_NSMID(ctx, map, id, "update_port_active");
  uint32_t size, usable;
  uint8_t *vec = ZELVO_GET_BITVEC(ctx, map, id, &size, &usable);
  const uint32_t s = zelvo_nsmid_station(id);
  if (s >= usable) {
    const uint32_t type = zelvo_nsm_type(ctx);
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: UPDATE_PORT_ACTIVE: type %u station %u out of bounds, "
                "type %u max %u usable %u nsmid %u nsm %p stations %p\n",
                type, s, type, size, usable, id, static_cast<const void *>(map),
                static_cast<void *>(vec));
    zelvo_assert(ctx, "UPDATE_PORT_ACTIVE: bad station", "FALSE", __LINE__);
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (s % 8));
  if (status == 1)
    vec[s / 8] |= bit;
  else
    vec[s / 8] &= static_cast<uint8_t>(~bit);
}
