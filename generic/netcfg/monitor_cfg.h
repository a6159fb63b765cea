// Monitor role and station-map configuration at context creation: the
// monitor parameters, the role and its blocks, the map type, the network
// status map with the working map and the history ring, and the context's
// own station ids.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"
#include "netcfg/netcfg.h"
#include "osd/iattr.h"

struct zelvoctx;

// Role word of the init arguments: the first of master, slave, client that
// is set decides; none of them turns the monitor off.
inline constexpr uint32_t ZELVO_ROLE_MASTER = 0x1;
inline constexpr uint32_t ZELVO_ROLE_SLAVE = 0x2;
inline constexpr uint32_t ZELVO_ROLE_CLIENT = 0x4;
inline constexpr uint32_t ZELVO_ROLE_EARLYNFY = 0x8;  // early heart-beat-miss notification

// Compatible network map size before a map is built, and after.
inline constexpr uint32_t ZELVO_NETMAP_COMPAT_SMALL = 4184;   // NORMALANT, IPBASED
inline constexpr uint32_t ZELVO_NETMAP_COMPAT_16A = 10448;    // CIDR16A

// Creation's monitor step (role word and the client's network status map
// buffer of the init arguments): 1, or 2 with err filled. What it allocated
// stays in the context for creation's unwinding (zelvocini_free_ant).
int zelvocini_load_ant_param(zelvooserr *err, zelvoctx *ctx, uint32_t role, void *netmap);

// Frees the monitor block, the context's own network status map (monitor
// off), the working map and the history ring, each only when set, and
// clears their pointers; the history row count becomes 0.
void zelvocini_free_ant(zelvoctx *ctx);

// Map type for a configuration and the interface records: 3 with the
// monitor off, else 4 for the IPBASED option, else 5 when the CIDR16A rules
// agree, else 3.
uint32_t zelvo_choose_map_type(zelvooserr *err, const zelvomapcfg *cfg, const iattr *recs,
                               uint32_t count);
// 1 when a CIDR16A map fits: the option asks for it, or the longest mask
// among the records is exactly 16 bits. Without records only the option
// counts.
uint32_t zelvocidr16_choose_map_type(const zelvomapcfg *cfg, const iattr *recs, uint32_t count);
