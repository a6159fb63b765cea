// Default network maps and IP verification without a library context: the
// DEFMAP request record of the attribute query and the protocol that
// context-free interface queries ask for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sizes.h"
#include "osd/osctx.h"
#include "osd/iface.h"

// DEFMAP request record (client memory): byte offsets are an interface.
struct zelvodefmapreq {
  uint32_t ver_zelvodefmapreq;       // 2 and more: the size pointer is present
  uint32_t pad0_zelvodefmapreq;
  uint32_t kind_zelvodefmapreq;      // object kind: 14, the network status map
  uint32_t pad1_zelvodefmapreq;
  void *netmap_zelvodefmapreq;       // buffer to fill
  void *ctx_zelvodefmapreq;          // source context when the flag is set
  uint32_t usectx_zelvodefmapreq;    // nonzero: addresses and options of that context
  uint8_t pad2_zelvodefmapreq[36];
  uint32_t opts_zelvodefmapreq;      // _zelvo_ant_options bits, flag clear
  uint32_t pad3_zelvodefmapreq;
  void *ipspec_zelvodefmapreq;       // zelvoipspec, flag clear
  uint8_t pad4_zelvodefmapreq[8];
  uint32_t *size_zelvodefmapreq;     // receives the compatible size (version 2 and more)
};
static_assert(offsetof(zelvodefmapreq, kind_zelvodefmapreq) == 8);
static_assert(offsetof(zelvodefmapreq, netmap_zelvodefmapreq) == 16);
static_assert(offsetof(zelvodefmapreq, ctx_zelvodefmapreq) == 24);
static_assert(offsetof(zelvodefmapreq, usectx_zelvodefmapreq) == 32);
static_assert(offsetof(zelvodefmapreq, opts_zelvodefmapreq) == 72);
static_assert(offsetof(zelvodefmapreq, ipspec_zelvodefmapreq) == 80);
static_assert(offsetof(zelvodefmapreq, size_zelvodefmapreq) == 96);
static_assert(sizeof(zelvodefmapreq) == 104);

// Protocol byte and extra request flags of an interface query made through
// a standalone OS context. A library built for RDS asks for either
// transport, so a host without RDS still answers under UDP.
inline uint8_t zelvo_standalone_ifproto(uint32_t *flags) {
  if constexpr (zelvo_rds_hint != 0) {
    *flags |= SZELVO_IF_PROTOANY;
    return SZELVO_PROTO_NONE;
  }
  return SZELVO_PROTO_UDP;
}
