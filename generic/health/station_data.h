// Station data carried by heart beats and interface reports: the network
// part, the station part and the prefix length of a station's address.
#pragma once

#include <cstdint>

struct zelvoctx;
struct nsm;

struct rnsmdata {
  uint32_t net_rnsmdata;       // host order
  uint16_t station_rnsmdata;
  uint8_t maskbits_rnsmdata;
  uint8_t pad_rnsmdata;
};
static_assert(sizeof(rnsmdata) == 8);

// The station data of a station id in the map.
void zelvome_to_rnsmdata(zelvoctx *ctx, nsm *map, uint32_t nsmid, rnsmdata *out);
// The station id of station data's address, added to the map with add set:
// the id, or 0xffffff (traced).
uint32_t zelvornsmdata_to_nsmid(zelvoctx *ctx, nsm *map, const rnsmdata *d, uint32_t add,
                                const char *loc);
