// A datagram of this library's format turned from one byte order to the
// other, as a peer of the other order would send or read it: its message
// and fragment headers, and its admin message when it is one. Direction 0
// brings a received datagram to this host's order, 1 prepares a host-order
// one for the other order (an admin body is chosen by its kind as it reads
// in host order). Payload bytes stay as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvo_wire.h"
#include "core/wire_conv.h"

namespace flipkit {

inline constexpr size_t kAdmOff = 76 + 28;

inline void flip(std::vector<uint8_t> &d, uint32_t direction) {
  if (d.size() < kAdmOff) return;
  const bool admin_msg = d.size() >= kAdmOff + 16 && d[76] == ZELVO_FTYPE_ADMIN;
  meblordan_convert_zelvomhdr(d.data(), direction);
  meblordan_convert_zelvofhdr(d.data() + 76, direction);
  if (admin_msg) meblordan_convert_zelvomadm(d.data() + kAdmOff, direction);
}

}  // namespace flipkit
