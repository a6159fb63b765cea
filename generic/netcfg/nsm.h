// Network station maps: which stations (IPv4 addresses of the interconnect
// networks) exist and which of them are active.
//
// A map is one 10432-byte record in one of three layouts, chosen by the
// context's map type and never by the map's contents. The layouts are an
// interchange format between processes (the client copies map images between
// contexts), so every offset is fixed and checked below; all fields are in
// the host's byte order, addresses and masks included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "core/sizes.h"
#include "netcfg/netcfg.h"
#include "osd/iattr.h"

struct zelvoctx;

// Map types. Only 3, 4 and 5 are ever a context's type; 0 and 1 are results
// of the map checks, 2 has a name only.
enum : uint32_t {
  ZELVO_NSM_INVALID = 0,
  ZELVO_NSM_EMPTY = 1,
  ZELVO_NSM_DONTUSEOFF = 2,
  ZELVO_NSM_NORMALANT = 3,
  ZELVO_NSM_IPBASED = 4,
  ZELVO_NSM_CIDR16A = 5,
};

inline constexpr uint32_t ZELVO_NSM_IMAGE = 2084;   // exchanged part of NORMALANT/IPBASED maps

// NORMALANT: up to four networks of 4096 stations.
inline constexpr uint32_t ZELVO_NSM1_NETS = 4;
inline constexpr uint32_t ZELVO_NSM1_STATIONS = 4096;
inline constexpr uint32_t ZELVO_NSM1_VECBYTES = ZELVO_NSM1_STATIONS / 8;
inline constexpr uint32_t ZELVO_NSM1_MINBITS = 20;  // narrowest network the vectors can index

struct nsm1 {
  uint32_t net_nsm1[ZELVO_NSM1_NETS];     // network address (address AND mask); 0 when unused
  uint32_t mask_nsm1[ZELVO_NSM1_NETS];
  uint8_t stations_nsm1[ZELVO_NSM1_NETS][ZELVO_NSM1_VECBYTES];
  uint32_t netcnt_nsm1;                   // slots 0 .. netcnt-1 are in use
};
static_assert(sizeof(nsm1) == ZELVO_NSM_IMAGE);
static_assert(offsetof(nsm1, mask_nsm1) == 16);
static_assert(offsetof(nsm1, stations_nsm1) == 32);
static_assert(offsetof(nsm1, netcnt_nsm1) == 2080);

// IPBASED: up to 256 explicitly listed stations, numbered in joining order.
inline constexpr uint32_t ZELVON2B_MAX_NODES = 256;
inline constexpr uint32_t ZELVO_NSM2B_NIP = 64;     // stations 0..63 in ip_nsm2b
inline constexpr uint32_t ZELVO_NSM2B_NIPX = 192;   // stations 64..255 in ipx_nsm2b
inline constexpr uint32_t ZELVO_NSM2B_VECBITS = 4096;
inline constexpr uint8_t ZELVO_NSM2B_MASKBITS = 20; // every station counts as a /20 member
inline constexpr uint32_t ZELVO_NSM2B_MASK = 0xFFFFF000u;
inline constexpr char ZELVO_NSM2B_TAG[4] = {'b', '2', 'm', 's'};
inline constexpr char ZELVO_NSM2B_MAGIC[] = "zelvonsm2bmagic!cigam;#";
inline constexpr uint32_t ZELVO_NSM2B_MAGIC_HEAD = 15;  // "zelvonsm2bmagic"
inline constexpr char ZELVO_NSM2B_MAGIC_TAIL[] = "cigam;#";

struct nsm2b {
  uint32_t nonet_nsm2b;                   // always 0
  char tag_nsm2b[4];                      // "b2ms"
  uint32_t ip_nsm2b[ZELVO_NSM2B_NIP];
  uint8_t maskbits_nsm2b[ZELVO_NSM2B_NIP];
  uint32_t mask_nsm2b[ZELVO_NSM2B_NIP];
  uint8_t stations_nsm2b[ZELVO_NSM2B_VECBITS / 8];
  uint32_t nip_nsm2b;                     // stations held in ip_nsm2b
  char magic_nsm2b[64];
  uint32_t nipx_nsm2b;                    // stations held in ipx_nsm2b
  uint32_t ipx_nsm2b[ZELVO_NSM2B_NIPX];
};
static_assert(sizeof(nsm2b) == 1936);
static_assert(offsetof(nsm2b, tag_nsm2b) == 4);
static_assert(offsetof(nsm2b, ip_nsm2b) == 8);
static_assert(offsetof(nsm2b, maskbits_nsm2b) == 264);
static_assert(offsetof(nsm2b, mask_nsm2b) == 328);
static_assert(offsetof(nsm2b, stations_nsm2b) == 584);
static_assert(offsetof(nsm2b, nip_nsm2b) == 1096);
static_assert(offsetof(nsm2b, magic_nsm2b) == 1100);
static_assert(offsetof(nsm2b, nipx_nsm2b) == 1164);
static_assert(offsetof(nsm2b, ipx_nsm2b) == 1168);

// CIDR16A: one /16 network of 65536 stations.
inline constexpr uint32_t ZELVO_NSM16A_STATIONS = 65536;
inline constexpr uint32_t ZELVO_NSM16A_NETMASK = 0xFFFF0000u;
inline constexpr char ZELVO_NSM16A_MAGIC[] = "CIDR16A";

struct nsm16a {
  uint8_t zero0_nsm16a[2088];
  char magic_nsm16a[12];                  // "CIDR16A", NUL-padded
  uint32_t zero1_nsm16a;
  uint64_t uid_nsm16a[4];                 // wall-clock us, clock ticks, pid, 1
  uint32_t firstip_nsm16a;                // first configured address
  uint32_t lastip_nsm16a;                 // last configured address
  uint8_t zero2_nsm16a[80];
  uint32_t net_nsm16a;                    // the /16 network; 0 in a map without one
  uint8_t zero3_nsm16a[12];
  uint8_t stations_nsm16a[ZELVO_NSM16A_STATIONS / 8];
};
static_assert(sizeof(nsm16a) == ZELVO_NSM_SIZE);
static_assert(offsetof(nsm16a, magic_nsm16a) == 2088);
static_assert(offsetof(nsm16a, zero1_nsm16a) == 2100);
static_assert(offsetof(nsm16a, uid_nsm16a) == 2104);
static_assert(offsetof(nsm16a, firstip_nsm16a) == 2136);
static_assert(offsetof(nsm16a, lastip_nsm16a) == 2140);
static_assert(offsetof(nsm16a, zero2_nsm16a) == 2144);
static_assert(offsetof(nsm16a, net_nsm16a) == 2224);
static_assert(offsetof(nsm16a, stations_nsm16a) == 2240);

// The station map: the three layouts overlay one another.
struct nsm {
  union {
    nsm1 n1_nsm;
    nsm2b n2b_nsm;
    nsm16a n16a_nsm;
    uint8_t raw_nsm[ZELVO_NSM_SIZE];
  };
};
static_assert(sizeof(nsm) == ZELVO_NSM_SIZE);
static_assert(alignof(nsm) == 8);

// Network status map buffer: the current and the work map of a double
// buffer, each pointer designating map A or map B.
struct zelvonetmap {
  nsm *cur_zelvonetmap;
  nsm *work_zelvonetmap;
  nsm a_zelvonetmap;
  nsm b_zelvonetmap;
};
static_assert(sizeof(zelvonetmap) == ZELVO_NETMAP_SIZE);
static_assert(offsetof(zelvonetmap, a_zelvonetmap) == 16);
static_assert(offsetof(zelvonetmap, b_zelvonetmap) == 10448);

// Station ids: 0x14 in the top byte, the network index in bits 23..16, the
// station in bits 15..0.
inline constexpr uint32_t ZELVO_NSMID_MARK = 0x14000000u;
inline constexpr uint32_t ZELVO_NSMID_INVALID = 0xFFFFFFu;
inline constexpr uint32_t zelvo_nsmid(uint32_t netidx, uint32_t station) {
  return ZELVO_NSMID_MARK + (netidx << 16) + station;
}
inline constexpr uint32_t zelvo_nsmid_netidx(uint32_t id) { return (id >> 16) & 0xFF; }
inline constexpr uint32_t zelvo_nsmid_station(uint32_t id) { return id & 0xFFFF; }

// Host-order summary of an interface record.
struct zelvohiattr {
  uint32_t ip_zelvohiattr;
  uint32_t mask_zelvohiattr;
  uint32_t net_zelvohiattr;                // ip AND mask
  uint8_t maskbits_zelvohiattr;
  uint8_t pad_zelvohiattr[3];
};
static_assert(sizeof(zelvohiattr) == 16);

// A peer address as the monitor has it (the shape of heart-beat station
// data): address in network order, port and mask length of its network.
struct zelvonsmaddr {
  uint32_t ip_zelvonsmaddr;
  uint16_t port_zelvonsmaddr;              // not read by the map code
  uint8_t maskbits_zelvonsmaddr;
  uint8_t pad_zelvonsmaddr;
};
static_assert(sizeof(zelvonsmaddr) == 8);

// ---- small shared operations ----

// Left shifts until the mask becomes zero, at most 32: the length of a
// contiguous mask, 32 minus the trailing zeros of any other.
inline constexpr uint32_t zelvomaskbits(uint32_t mask) {
  uint32_t n = 0;
  while (mask != 0 && n < 32) {
    mask <<= 1;
    ++n;
  }
  return n;
}
// The mask of a prefix length (0: empty, 32 and more: all ones).
inline constexpr uint32_t zelvo_bits2mask(uint32_t bits) {
  return bits == 0 ? 0u : bits >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - bits);
}
// True when the mask is some ones followed by zeros only.
inline constexpr bool zelvo_mask_contiguous(uint32_t mask) {
  const uint32_t host = ~mask;
  return (host & (host + 1)) == 0;
}

void ZELVOIATTR_TO_HOST(const iattr *rec, zelvohiattr *out);

// Sets the first (n + 7) / 8 bytes of a station vector to 0xFF.
inline void ZELVO_SET_PORTVEC_ACTIVE(uint8_t *vec, uint32_t n) {
  for (uint32_t i = 0; i < (n + 7) / 8; ++i) vec[i] = 0xFF;
}
// The bit's value within its byte (1 << (s mod 8)) when station s is active.
inline constexpr uint32_t ZELVO_BITVEC_TEST(const uint8_t *vec, uint32_t s) {
  return vec[s / 8] & (1u << (s % 8));
}

// Station count of an IPBASED map. Counts past their arrays are not believed,
// so a walk over the stations never leaves the record.
inline uint32_t zelvonsm2b_numip(const nsm2b *m) {
  const uint32_t nip = m->nip_nsm2b < ZELVO_NSM2B_NIP ? m->nip_nsm2b : ZELVO_NSM2B_NIP;
  const uint32_t nipx = m->nipx_nsm2b < ZELVO_NSM2B_NIPX ? m->nipx_nsm2b : ZELVO_NSM2B_NIPX;
  return nip + nipx;
}
inline constexpr uint32_t zelvonsm2b_maxip(const zelvoctx *, const nsm2b *) {
  return ZELVON2B_MAX_NODES;
}
// Address (host order) of IPBASED station i, i below 256.
inline uint32_t zelvonsm2b_ip(const nsm2b *m, uint32_t i) {
  return i < ZELVO_NSM2B_NIP ? m->ip_nsm2b[i] : m->ipx_nsm2b[i - ZELVO_NSM2B_NIP];
}
// First NORMALANT slot whose network holds the host-order address h, or the
// number of slots searched when none does.
inline uint32_t zelvonsm1_netidx(const nsm1 *m, uint32_t h) {
  const uint32_t nc = m->netcnt_nsm1 < ZELVO_NSM1_NETS ? m->netcnt_nsm1 : ZELVO_NSM1_NETS;
  for (uint32_t i = 0; i < nc; ++i)
    if ((h & m->mask_nsm1[i]) == m->net_nsm1[i]) return i;
  return nc;
}

// The context's map type, monitor flags and maps.
uint32_t zelvo_nsm_type(const zelvoctx *ctx);
bool zelvo_nsm_antoff(const zelvoctx *ctx);
// The current map of the context's network status map.
nsm *zelvonsm_curmap(zelvoctx *ctx);
// The map the context works on: the working map on the monitor master, the
// current map otherwise.
nsm *zelvonsm_ctxmap(zelvoctx *ctx);

// ---- map types (names, the CIDR16A magic) ----

// Name of a map type, or with shrt its one-character code.
const char *zelvo_map_type_stri(uint32_t type, uint32_t shrt);
// 5 for a CIDR16A map, 1 for an empty one, 0 with *reason ("no_magic",
// "bad_magic", "no_net") when it is neither. reason may be null.
uint32_t zelvocidr16_check_map_type(zelvoctx *ctx, const nsm *map, const char **reason);
// Writes the CIDR16A magic and the map's identity.
void zelvocidr16a_setup_magic(const zelvomapcfg *cfg, nsm *map);

// ---- building ----

// Builds a zeroed map of the given type from interface records (network
// order, ascending): 1, or 2 with err filled. ctx may be null.
uint32_t ZELVO_BUILD_MAP(zelvooserr *err, const zelvomapcfg *cfg, uint32_t type, nsm *map,
                         const iattr *recs, uint32_t count, zelvoctx *ctx);

// ---- validation ----

// Check bits of ZELVO_VALIDATE_CONFIG_IPS.
enum : uint32_t {
  ZELVO_MAPCHK_MINLEN = 0x1,
  ZELVO_MAPCHK_EQMASK = 0x2,
  ZELVO_MAPCHK_SUBNET = 0x4,
  ZELVO_MAPCHK_EXACTLEN = 0x8,
};
uint32_t zelvo_get_map_checks(uint32_t type, const zelvomapcfg *cfg);
// 1 when the records suit the map type (also for none), 2 with err filled.
uint32_t ZELVO_VALIDATE_CONFIG_IPS(zelvooserr *err, const zelvomapcfg *cfg, uint32_t type,
                                   const iattr *recs, uint32_t count);
// The map's type when its contents show the context's map type, else 0 with
// err filled. loc and otherloc name the caller, line its source line.
uint32_t zelvocheckmap_typei(zelvooserr *err, zelvoctx *ctx, const nsm *map, const char *loc,
                             const char *otherloc, uint32_t line);
// Recognition bits of the IPBASED magic ANDed with want (0: all).
enum : uint32_t {
  ZELVO_N2BMODE_SHORT = 0x1,
  ZELVO_N2BMODE_TAIL = 0x2,
  ZELVO_N2BMODE_TRAIL = 0x4000000,
  ZELVO_N2BMODE_BAD = 0x8000000,
};
uint32_t ZELVO_GET_IPBASED_MAP_MODE(zelvoctx *ctx, const nsm *map, uint32_t want);

// ---- station ids ----

inline constexpr uint32_t zelvo_is_nsmid_valid(const zelvoctx *, const nsm *, uint32_t id) {
  return (id >> 24) != 0 ? 1 : 0;
}
// Range check of an id for the context's map type; an id outside is a broken
// invariant (traced, maps dumped, assertion).
void zelvo_check_nsmid(zelvoctx *ctx, const nsm *map, uint32_t id, const char *name,
                       uint32_t line);
#define ZELVO_CHECK_NSMID(ctx, map, id, name) zelvo_check_nsmid((ctx), (map), (id), (name), __LINE__)

// Station id of an address (network order), or ZELVO_NSMID_INVALID. On an
// IPBASED master an unknown address joins the map.
uint32_t ZELVO_MAP_IP_TO_NSMID(zelvoctx *ctx, nsm *map, uint32_t ip, const char *loc);
// Station index of an address in an IPBASED map, or the station count.
uint32_t ZELVO_FIND_STATION_IPBASED(zelvoctx *ctx, const nsm *map, uint32_t ip);
uint32_t ZELVONSMID_TO_NETWORK(zelvoctx *ctx, const nsm *map, uint32_t id);
uint32_t ZELVONSMID_TO_STATION(zelvoctx *ctx, const nsm *map, uint32_t id);
uint32_t ZELVONSMID_TO_IP(zelvoctx *ctx, const nsm *map, uint32_t id);
uint32_t zelvonsmid_to_ip_diag(zelvoctx *ctx, const nsm *map, uint32_t id);
uint32_t ZELVONSMID_TO_MASKBITS(zelvoctx *ctx, const nsm *map, uint32_t id);
// Mask length of the own station of a used address.
uint32_t zelvo_kvtnet_to_maskbits(zelvoctx *ctx, uint32_t lidx);

// ---- adding a station ----

// Finds or adds the address and writes its station id: 1, or 0 with err
// filled (its text redacted).
uint32_t ZELVO_MAP_ADD_IP(zelvooserr *err, zelvoctx *ctx, nsm *map, const zelvonsmaddr *addr,
                          uint32_t *id, const char *loc);

// ---- activity vectors ----

// The station vector of an id with its size and usable stations in bits.
uint8_t *ZELVO_GET_BITVEC(zelvoctx *ctx, nsm *map, uint32_t id, uint32_t *size,
                          uint32_t *usable);
// Nonzero when the station is active; 1 with the monitor off.
uint32_t ZELVO_CHECK_PORT_ACTIVE(zelvoctx *ctx, const nsm *map, uint32_t id);
// 1 when the remote station and the own station of used address lidx are
// both active.
uint32_t ZELVO_CHECK_PORTS_ACTIVE(zelvoctx *ctx, const nsm *map, uint32_t rid, uint32_t lidx);
// Status 1 sets the station's bit, any other value clears it.
void ZELVO_UPDATE_PORT_ACTIVE(zelvoctx *ctx, nsm *map, uint32_t id, uint16_t status);

// ---- dumps (level 0: always written) ----

void zelvodmpnetstatmaphdr(zelvoctx *ctx, const zelvonetmap *nm, const char *label,
                           uint32_t mask, uint32_t level);
