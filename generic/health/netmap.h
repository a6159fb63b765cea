// The client's network-map buffers: pull from the master, push into a
// slave, compare two buffers change by change and apply one change to the
// working map, and the publication that makes the working map current.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/sizes.h"
#include "netcfg/nsm.h"

struct zelvoctx;

// The map image inside a client buffer.
inline nsm *zelvo_netmapbuf_image(void *buf) {
  return reinterpret_cast<nsm *>(static_cast<zelvonetmapbuf *>(buf)->image_zelvonetmapbuf);
}
inline const nsm *zelvo_netmapbuf_image(const void *buf) {
  return reinterpret_cast<const nsm *>(
      static_cast<const zelvonetmapbuf *>(buf)->image_zelvonetmapbuf);
}

// Bytes of the map image a pull writes and a push copies for a map type:
// the whole map for CIDR16A, the NORMALANT layout's 2084 bytes otherwise.
inline constexpr uint32_t zelvo_netmap_image_len(uint32_t type) {
  return type == ZELVO_NSM_CIDR16A ? ZELVO_NSM_SIZE : ZELVO_NSM_IMAGE;
}

// ---- compare ----

// Compare cursor of the network walk: old network, new network, station.
inline constexpr uint32_t zelvo_ncmp_cursor(uint32_t o, uint32_t n, uint32_t s) {
  return o << 24 | (n & 0xFF) << 16 | s;
}

// The networks of one map as the network walk sees them.
struct zelvonetwalk {
  const nsm *map;
  const uint32_t *nets;             // network addresses, host order
  uint32_t count;
  const uint8_t *vecs;              // count vectors of bits / 8 bytes each
};

int ZELVOINETMAPCOMPARE_NORMAL(zelvooserr *err, zelvoctx *ctx, uint32_t bits,
                               const zelvonetwalk &o, const zelvonetwalk &n,
                               zelvonetmapchg *chg, uint32_t *cursor);
int ZELVOINETMAPCOMPARE_IPBASED(zelvooserr *err, zelvoctx *ctx, const nsm *oldmap,
                                const nsm *newmap, zelvonetmapchg *chg, uint32_t *cursor);
// 1 with *idx the first network equal to net, else 0 (idx may be null).
uint32_t ZELVONETMAP_FINDNETWORK_NORMAL(zelvoctx *ctx, const uint32_t *nets, uint32_t count,
                                        uint32_t net, uint32_t *idx);
// 1 with *station the first station from *station (0 when null) up to
// bits - 1 whose bit differs between the vectors or, without an old
// vector, is clear in the new one; else 0 and *station unchanged.
uint32_t ZELVONETMAP_FINDCHANGE_NORMAL(zelvoctx *ctx, uint32_t bits, const uint8_t *oldvec,
                                       const uint8_t *newvec, uint32_t *station);
void zelvonetmap_reportchange(zelvoctx *ctx, zelvonetmapchg *chg, const nsm *oldmap,
                              const nsm *newmap, uint32_t oldidx, uint32_t newidx, uint32_t ip,
                              uint32_t status);

// ---- apply ----

// The networks of a working map as apply sees them.
struct zelvonetapply {
  const uint32_t *nets;
  const uint32_t *masks;
  uint32_t count;
  uint8_t *vecs;
};
int ZELVOINETMAPAPPLY_NORMAL(zelvooserr *err, zelvoctx *ctx, nsm *map, uint32_t bits,
                             const zelvonetapply &w, const zelvonetmapchg *chg);
int ZELVO_ANT_NEW_NETWORK_NORMAL(zelvooserr *err, zelvoctx *ctx, nsm *map, uint32_t net,
                                 uint32_t mask);
int ZELVOINETMAPAPPLY_IPBASED(zelvooserr *err, zelvoctx *ctx, nsm *map,
                              const zelvonetmapchg *chg);

// ---- push ----

// Merges a checked IPBASED image into the working map by address: 1, or 2
// with err filled and nothing changed when the stations would pass 256.
int ZELVOINETMAPPUSH_IPBASED(zelvooserr *err, zelvoctx *ctx, const nsm *image);
// Checks that the working map's IPBASED stations extend those of both
// published maps; a broken prefix is fatal.
void ZELVO_ANT_SYNCHRONIZE_MAPS(zelvoctx *ctx);
