// Admin datagrams built byte for byte, as a plain socket that plays a peer
// sends them: one fragment holding the message header with the sender's
// identity, the fragment header, the admin header and the message's body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelvo_wire.h"

namespace admkit {

inline constexpr size_t kFhdr = 76;        // the fragment header
inline constexpr size_t kAdm = 76 + 28;    // the admin header
inline constexpr size_t kBody = kAdm + 16;  // the admin message's body

// Who sends: the message header's admin number, process id and address,
// and the stamp of its send and echo times.
struct From {
  uint32_t admno = 0;
  uint32_t pid = 0;
  uint32_t ip = 0;
  uint32_t stamp = 77;
};

// The admin message kind for dstadmno with blen bytes of body.
inline std::vector<uint8_t> datagram(const From &from, uint16_t kind, uint32_t dstadmno,
                                     const void *body, size_t blen) {
  std::vector<uint8_t> d(kBody + blen, 0);
  zelvomhdr m{};
  m.estr_zelvomhdr = ZELVO_ESTR;
  m.btime_zelvomhdr[0] = m.etime_zelvomhdr[0] = from.stamp;
  m.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  m.vers_zelvomhdr = 3;
  m.admno_zelvomhdr = from.admno;
  m.ip_zelvomhdr = from.ip;
  m.pid_zelvomhdr = from.pid;
  std::memcpy(d.data(), &m, sizeof m);
  zelvofhdr f{};
  f.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  f.flen_zelvofhdr = f.ulen_zelvofhdr = static_cast<uint32_t>(16 + blen);
  f.fragno_zelvofhdr = 0xffff;
  f.tot_frags_zelvofhdr = 1;
  std::memcpy(d.data() + kFhdr, &f, sizeof f);
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = kind;
  h.admno_zelvomadm = dstadmno;
  std::memcpy(d.data() + kAdm, &h, sizeof h);
  if (blen != 0) std::memcpy(d.data() + kBody, body, blen);
  return d;
}

}  // namespace admkit
