// OS port: one socket bound to one local IPv4 address and port.
#pragma once

#include <cstddef>
#include <cstdint>

// Poll flags of an OS port (and of an external-descriptor record).
enum : uint8_t {
  SZELVOT_READ = 0x1,
  SZELVOT_WRITE = 0x2,
  SZELVOT_READPENDING = 0x4,
  SZELVOT_WRITEPENDING = 0x8,
};

// OS port id: IPv4 address and UDP port, both in network order.
struct szelvoptid {
  uint32_t ip_szelvoptid;
  uint16_t port_szelvoptid;
  uint16_t pad_szelvoptid;
};
static_assert(sizeof(szelvoptid) == 8);

// The same record, filled from a peer's OS port id, serves as a destination.
struct szelvot {
  int32_t fd_szelvot;               // -1 when the port holds no socket
  uint8_t pflags_szelvot;           // SZELVOT_* poll flags
  uint8_t proto_szelvot;            // SZELVO_PROTO_*
  uint16_t oflags_szelvot;
  szelvoptid ptid_szelvot;
  uint32_t lerr_szelvot;            // last send error, for trace suppression
  uint32_t pad_szelvot;
  uint64_t sndseq_szelvot;          // send sequence at the last error
  uint8_t rsv_szelvot[32];          // room for later OS-port words
};
inline constexpr std::size_t ZELVO_OSPORT_SIZE = 64;
static_assert(sizeof(szelvot) == ZELVO_OSPORT_SIZE);
