// Test kit of the memory-copy connect: the connect (kind 29 or 1) that a
// copier's handle sends to a region's port, built byte for byte for a
// plain socket that plays the copier.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../conn/admkit.h"
#include "rpckit.h"

namespace mconkit {

using rpckit::kPeerPid;
inline constexpr uint32_t kConnAdmno = 0x7070;
inline constexpr size_t kAdmOff = 76 + 28;
inline constexpr size_t kBodyOff = kAdmOff + 16;

struct ConOpts {
  uint16_t kind = ZELVOMADM_CONR;
  uint16_t rgnno = 0;
  uint32_t sconno = 0x4100;
  uint32_t stamp = 555;
  uint16_t creno = 3;
  uint32_t fragsz = 8192;
  size_t trim = 0;   // bytes left off the message
};

// A connect from the plain socket s, as a copier's handle sends it.
inline std::vector<uint8_t> connect_msg(zelvoctx *ctx, const zt_udp_sock &s, const ConOpts &o) {
  zelvomcon b{};
  b.sconno_zelvomcon = o.sconno;
  b.aggpid_zelvomcon.ptcnt_zelvoaggpid = 1;
  b.aggpid_zelvomcon.proto_zelvoaggpid = ZELVO_PROTO_UDP;
  b.aggpid_zelvomcon.ip_zelvoaggpid[0] = s.ip;
  b.aggpid_zelvomcon.port_zelvoaggpid[0] = s.port;
  b.aggpid_zelvomcon.mask_zelvoaggpid[0] = 8;
  b.rdma_zelvomcon = 1;
  b.rgnno_zelvomcon = o.rgnno;
  b.admno_zelvomcon = kConnAdmno;
  b.creno_zelvomcon = o.creno;
  b.fragsz_zelvomcon = o.fragsz;
  b.fseqno_zelvomcon = 32763;
  b.cid_zelvomcon.ospid_zelvocid = kPeerPid;
  b.crtime_zelvomcon[0] = o.stamp;
  std::vector<uint8_t> body;
  if (o.kind == ZELVOMADM_CONR) {
    zelvomconr r{};
    r.b5_zelvomconr = 2;
    r.con_zelvomconr = b;
    body.resize(sizeof r);
    std::memcpy(body.data(), &r, sizeof r);
  } else {
    body.resize(sizeof b);
    std::memcpy(body.data(), &b, sizeof b);
  }
  body.resize(body.size() - o.trim);
  return admkit::datagram({kConnAdmno, kPeerPid, 0, 99}, o.kind, ctx->admno_zelvoctx, body.data(),
                           body.size());
}

}  // namespace mconkit
