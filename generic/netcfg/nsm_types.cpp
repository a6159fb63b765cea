// Map type names and the CIDR16A magic: how a CIDR16A map is marked when it
// is built and recognised when it comes from elsewhere.
#include <cstdio>
#include <cstring>

#include "netcfg/nsm.h"
#include "osd/clock.h"
#include "osd/proc.h"

namespace {

struct typename_ {
  const char *name;
  const char *code;
};
// Indexed by the map type value, so the rows must keep the order of the type constants.
constexpr typename_ kTypeNames[] = {
    {"INVALID", "-"}, {"EMPTY", "0"},   {"DONTUSEOFF", "^"},
    {"NORMALANT", "1"}, {"IPBASED", "I"}, {"CIDR16A", "C"},
};

}  // namespace

const char *zelvo_map_type_stri(uint32_t type, uint32_t shrt) {
  if (type >= sizeof kTypeNames / sizeof kTypeNames[0]) return shrt ? "?" : "UNKNOWN";
  return shrt ? kTypeNames[type].code : kTypeNames[type].name;
}

// A matching magic needs a network, and an empty magic needs a zero network to count as EMPTY;
// anything else is INVALID.
uint32_t zelvocidr16_check_map_type(zelvoctx *, const nsm *map, const char **reason) {
  const nsm16a *m = &map->n16a_nsm;
  const char *why = nullptr;
  uint32_t type;
  // The size limits the comparison to the field, even if a foreign map has no NUL in it.
  if (std::strncmp(m->magic_nsm16a, ZELVO_NSM16A_MAGIC, sizeof m->magic_nsm16a) == 0) {
    type = m->net_nsm16a != 0 ? ZELVO_NSM_CIDR16A : ZELVO_NSM_INVALID;
    if (type == ZELVO_NSM_INVALID) why = "no_net";
  } else if (m->magic_nsm16a[0] == '\0') {
    type = m->net_nsm16a == 0 ? ZELVO_NSM_EMPTY : ZELVO_NSM_INVALID;
    if (type == ZELVO_NSM_INVALID) why = "no_magic";
  } else {
    type = ZELVO_NSM_INVALID;
    why = "bad_magic";
  }
  // reason is written only for an invalid map, so the caller must set it beforehand.
  if (reason != nullptr && why != nullptr) *reason = why;
  return type;
}

// Does not set the network: until that is filled in, the check above answers INVALID with no_net.
void zelvocidr16a_setup_magic(const zelvomapcfg *, nsm *map) {
  nsm16a *m = &map->n16a_nsm;
  std::snprintf(m->magic_nsm16a, sizeof m->magic_nsm16a, "%s", ZELVO_NSM16A_MAGIC);
  m->uid_nsm16a[0] = szelvo_getmicrosecs();
  m->uid_nsm16a[1] = static_cast<uint32_t>(szelvo_get_clk_ticks());
  m->uid_nsm16a[2] = static_cast<uint64_t>(static_cast<int64_t>(szelvo_getpid()));
  m->uid_nsm16a[3] = 1;
}
