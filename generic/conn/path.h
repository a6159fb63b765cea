// Paths from a peer's port id: which local member sends to which peer
// address, the station-map checks of a peer's addresses, and the check
// every peer id passes before its fields are used.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"
#include "core/aggport_rec.h"
#include "core/port_ids.h"
#include "netcfg/nsm.h"

struct zelvoctx;

// Builds the path set from a peer's aggregated port id over the local
// aggregated port. single: one path on RDS; check: each peer address must
// lie in a network of the station map. routes[j] (j < nroutes; none: null)
// names the local members allowed for peer address j; rtmask (two u64,
// or null) is kept in the set. tag names the caller in traces. 1 built,
// 2 failed with err filled, or the monitor check's other result.
int zelvo_id2pt_rte(zelvoctx *ctx, const zelvoaggpid *peer, zelvoaggpt *local, zelvoaggpt *paths,
                    zelvooserr *err, uint32_t single, uint32_t check, const uint8_t *routes,
                    uint32_t nroutes, const uint64_t *rtmask, const char *tag);

// A peer's aggregated port id that may be used: 1 to 4 addresses, mask
// lengths of at most 32. 1, or 2 with err filled (location "zelvoid2pt")
// and the refusal traced.
int zelvo_check_peer_aggpid(zelvooserr *err, zelvoctx *ctx, const zelvoaggpid *peer,
                            const char *tag);

// 1 when the peer's addresses fit the station map one by one against the
// context's admin port, else 0; never fails the caller.
int zelvo_match_portid(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat, uint32_t level);
int ZELVO_MATCH_PORTID_NORMAL(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat,
                              uint32_t level);
int ZELVO_MATCH_PORTID_CIDR16A(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat,
                               uint32_t level);

// The monitor's check of one peer address: 1 accepted, 2 refused with err
// filled (its text redacted where the address is).
int ZELVO_ANT_CHECK_GPID(zelvooserr *err, zelvoctx *ctx, const nsm *map, const zelvogpid *addr,
                         const char *tag);

// First network of a NORMALANT map holding ip (network order), or the
// map's network count.
uint32_t ZELVO_FIND_NETIDX_NORMAL(zelvoctx *ctx, const nsm *map, uint32_t ip);

// Mask of a prefix length as the matchers take it: all ones for 0 and 32.
inline constexpr uint32_t zelvo_match_mask(uint32_t bits) {
  return (bits == 0 || bits >= 32) ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - bits);
}
