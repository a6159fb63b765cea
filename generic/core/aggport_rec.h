// Aggregated port: up to four member OS ports, each with its station id.
// Every port of the system is one; so is the path set to a peer, whose
// members are destination records.
//
// Members hold OS port records that point at themselves (or, in a path
// set, at a member of the local port), so an aggregated port stays where
// it was made from creation to deletion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zelvo_wire.h"
#include "osd/osport.h"

// One member: the OS port (a destination record in a path set) and where
// it sits among the context's addresses.
struct zelvoaggmem {
  szelvot pt_zelvoaggmem;
  uint32_t nsmid_zelvoaggmem;       // station id of the member's (peer's) address
  uint8_t idx_zelvoaggmem;          // address index; in a path set the path index
  uint8_t lidx_zelvoaggmem;         // used-address index (of the local member in a path set)
  uint8_t route_zelvoaggmem;        // path set: local members allowed for the peer address
  uint8_t route_upd_zelvoaggmem;    // path set: the same for memory updates
};
static_assert(sizeof(zelvoaggmem) == ZELVO_OSPORT_SIZE + 8);
static_assert(offsetof(zelvoaggmem, nsmid_zelvoaggmem) == 64);
static_assert(offsetof(zelvoaggmem, idx_zelvoaggmem) == 68);
static_assert(offsetof(zelvoaggmem, route_upd_zelvoaggmem) == 71);

// flags_zelvoaggpt
enum : uint16_t {
  // Port: every member's socket is zero-copy capable, set as two bits. User
  // windows read the first, memory-copy windows, RPCs and region ports the
  // second; a path set copies the first from its local port.
  ZELVO_APT_ZCOPY1 = 0x1,     // path set: the local port is zero-copy capable
  ZELVO_APT_ZCOPYALL = 0x2,
  ZELVO_APT_ZCOPY = ZELVO_APT_ZCOPY1 | ZELVO_APT_ZCOPYALL,
  ZELVO_APT_ORDINARY = 0x4,   // one member per used address; path set: fits the map one by one
  ZELVO_APT_MONON = 0x8,      // port: the monitor is on; path set: station ids checked
  ZELVO_APT_ALLIPS = 0x10,    // one member per configured address, with the affinity list
  ZELVO_APT_BADNSM = 0x20,    // path set: some station id was invalid (with 0x8)
  ZELVO_APT_ROUTES = 0x40,    // path set: route bytes were given
  ZELVO_APT_RTMASK = 0x80,    // path set: a route mask was stored
};

struct zelvoaggpt {
  zelvoaggmem pt_zelvoaggpt[ZELVO_MAXPT];
  uint32_t ptcnt_zelvoaggpt;        // members in use, 0..4
  uint32_t rtrover_zelvoaggpt;      // random at creation; the round-robin counter of path choice
  uint16_t flags_zelvoaggpt;        // ZELVO_APT_*
  uint8_t affips_zelvoaggpt[ZELVO_MAXPT];  // all-addresses mode: member of each used address
  uint16_t pad_zelvoaggpt;
  uint32_t affiprover_zelvoaggpt;   // second random value drawn at creation
  uint32_t affipcnt_zelvoaggpt;     // entries of affips
  uint64_t ipsroutes_zelvoaggpt[2];      // path set: the caller's route mask
  uint64_t ipsroutes_upd_zelvoaggpt[2];  // its copy for memory updates
};
static_assert(sizeof(zelvoaggpt) == 344);
static_assert(offsetof(zelvoaggpt, ptcnt_zelvoaggpt) == 288);
static_assert(offsetof(zelvoaggpt, rtrover_zelvoaggpt) == 292);
static_assert(offsetof(zelvoaggpt, flags_zelvoaggpt) == 296);
static_assert(offsetof(zelvoaggpt, affips_zelvoaggpt) == 298);
static_assert(offsetof(zelvoaggpt, affiprover_zelvoaggpt) == 304);
static_assert(offsetof(zelvoaggpt, affipcnt_zelvoaggpt) == 308);
static_assert(offsetof(zelvoaggpt, ipsroutes_zelvoaggpt) == 312);
static_assert(offsetof(zelvoaggpt, ipsroutes_upd_zelvoaggpt) == 328);
static_assert(std::is_trivially_copyable_v<zelvoaggpt>, "client memory holds plain data only");

// The OS port of member i.
inline szelvot *zelvo_aggpt_os(zelvoaggpt *apt, uint32_t i) {
  return &apt->pt_zelvoaggpt[i].pt_zelvoaggmem;
}
inline const szelvot *zelvo_aggpt_os(const zelvoaggpt *apt, uint32_t i) {
  return &apt->pt_zelvoaggpt[i].pt_zelvoaggmem;
}
// Members that may be walked: never more than the array holds.
inline uint32_t zelvo_aggpt_count(const zelvoaggpt *apt) {
  return apt->ptcnt_zelvoaggpt < ZELVO_MAXPT ? apt->ptcnt_zelvoaggpt : ZELVO_MAXPT;
}
