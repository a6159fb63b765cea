// Network set-up at context creation: the IP lists, the transport and the
// interface records of the addresses the context works with.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "osd/iattr.h"
#include "zelvo.h"
#include "core/flags.h"

struct zelvoctx;

// Limits of an IP specification and of one context.
inline constexpr uint32_t ZELVO_IPSPEC_MAX = ZELVO_MAX_IPS;
inline constexpr uint32_t ZELVO_MAX_USED_IPS = 4;

// Context flag words written by the set-up.
inline constexpr uint32_t ZELVO_MTU_DEFAULT = 1500;

// Generic transport numbers ZELVO_PROTO_UDP and ZELVO_PROTO_RDS are the
// client's, in zelvo.h (the OS layer's are 1 UDP, 2 RDS).

// Context creation's network step. sflags: the init flags (used interfaces
// must be running and up with ZELVO_INIT_PORTOPT; records of the unused
// addresses are kept with ZELVO_INIT_BIGSND); role: the monitor role word
// (ZELVO_ROLE_*). 1, or 2 with err filled.
int zelvocini_setup_network(zelvooserr *err, zelvoctx *ctx, const zelvoipspec *spec,
                            uint32_t sflags, uint32_t role);

// The addresses of an IP specification: all of them (at most 64, and at
// most allcap) and, when used is given, those this process uses (at most
// usedcap), each without duplicates and ascending by host-order value. ctx
// may be null. 1, or 2 with err filled at location loc.
int zelvo_ipspec_to_v4arr(zelvooserr *err, zelvoctx *ctx, const zelvoipspec *spec, uint32_t *all,
                          uint32_t allcap, uint32_t *nall, uint32_t *used, uint32_t usedcap,
                          uint32_t *nused, const char *loc);

// Removes duplicates, then sorts ascending by host-order value; addresses
// stay in network order. Returns the new count.
uint32_t zelvo_sort_ip_unique(uint32_t *ips, uint32_t n);

// Result of zelvo_ifinfo_int when no interface carries the address and the
// caller asked not to wait.
inline constexpr int ZELVO_IFINFO_RETRY = 110;

// Interface record of ip through the OS layer (sproto null: the context's
// protocol, which must not change); the context's netmask override replaces
// the netmask. 1, ZELVO_IFINFO_RETRY, or 2 with err filled.
int zelvo_ifinfo_int(zelvooserr *err, zelvoctx *ctx, uint8_t *sproto, uint32_t ip, iattr *rec,
                     uint32_t flags);

// Netmask with `bits` leading ones, in network order (16 <= bits <= 31).
constexpr uint32_t ZELVO_GET_MASK_OVERRIDE_HOST(uint32_t bits) {
  return bits == 0 ? 0u : (bits >= 32 ? 0xffffffffu : 0xffffffffu << (32 - bits));
}
inline uint32_t ZELVO_GET_MASK_OVERRIDE(const zelvoctx *, uint32_t bits) {
  return htonl(ZELVO_GET_MASK_OVERRIDE_HOST(bits));
}

// The transport that _zelvo_dynamic_protocol chooses, given whether RDS is
// linked (hint): 1 with *sproto (0 any, 1 UDP, 2 RDS) and *forced (UDP
// chosen although RDS is linked), or 0 for a value that is refused.
int zelvo_setup_choose_proto(uint32_t value, int hint, uint8_t *sproto, bool *forced);

// Entry i of the interface-record list that the monitor's interface check
// walks: the used records, then the records of the peer-network block;
// null past the end.
iattr *zelvo_ifrec(zelvoctx *ctx, uint32_t i);
