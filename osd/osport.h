// OS port: one socket of one transport bound to one local IPv4 address and
// port. The same record, filled from a peer's OS port id, serves as a
// destination record; the creation extension and the records exchanged with
// the client's inet context live here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Flags byte of an OS port (and of an external-descriptor record). The poll
// sets READ and WRITE and asks for what READPENDING and WRITEPENDING say; the
// upper four are names the dump shows and the OS layer never touches.
enum : uint8_t {
  SZELVOT_READ = 0x1,
  SZELVOT_WRITE = 0x2,
  SZELVOT_READPENDING = 0x4,
  SZELVOT_WRITEPENDING = 0x8,
  SZELVOT_MON_CONG = 0x10,
  SZELVOT_BUFSZ_SET = 0x20,
  SZELVOT_LOCAL = 0x40,
  SZELVOT_ZCAP = 0x80,
};

// Socket flags of a socket record.
enum : uint8_t {
  SSZELVOSOCK_ZCOPY = 0x2,    // zero-copy capable (RDS over InfiniBand)
  SSZELVOSOCK_INETLKUP = 0x4, // addresses are keys of the inet context
};

// Send space counts in 64 KB units.
inline constexpr uint32_t SZELVOT_SNDSPC_UNIT = 65536;

// OS port id: IPv4 address and port, both in network order.
struct szelvoptid {
  uint32_t ip_szelvoptid;
  uint16_t port_szelvoptid;
  uint16_t pad_szelvoptid;
};
static_assert(sizeof(szelvoptid) == 8);

// Socket record. A record without a socket holds the descriptor -1.
struct sszelvosock {
  int32_t fd_sszelvosock;
  uint8_t flags_sszelvosock;  // SSZELVOSOCK_*
  uint8_t proto_sszelvosock;  // SZELVO_PROTO_* (1 UDP, 2 RDS)
  uint16_t pad_sszelvosock;
  void *inet_sszelvosock;     // the client's inet context for an inet-lookup socket
};
static_assert(sizeof(sszelvosock) == 16);

struct szelvot {
  uint32_t ip_szelvot;      // network order (an address key on inet-lookup ports)
  uint16_t port_szelvot;    // network order
  uint8_t flags_szelvot;    // SZELVOT_*
  uint8_t pad0_szelvot;
  uint16_t sndspc_szelvot;  // send buffer in 64 KB units as last raised; 0 until then
  uint16_t pad1_szelvot;
  uint32_t lerr_szelvot;    // errno of the last failed send, 0 after a success
  // The port itself in an OS port; in a destination record the local OS
  // port whose socket reaches the destination. Only a record that points at
  // itself owns its socket.
  szelvot *local_szelvot;
  sszelvosock sock_szelvot;
  void *cinet_szelvot;      // inet context of the creation extension, or null
  uint8_t rsv_szelvot[16];  // keeps the record at the size aggregated ports embed
};
inline constexpr std::size_t ZELVO_OSPORT_SIZE = 64;
static_assert(sizeof(szelvot) == ZELVO_OSPORT_SIZE);
static_assert(offsetof(szelvot, port_szelvot) == 4);
static_assert(offsetof(szelvot, flags_szelvot) == 6);
static_assert(offsetof(szelvot, sndspc_szelvot) == 8);
static_assert(offsetof(szelvot, lerr_szelvot) == 12);
static_assert(offsetof(szelvot, local_szelvot) == 16);
static_assert(offsetof(szelvot, sock_szelvot) == 24);
static_assert(offsetof(szelvot, cinet_szelvot) == 40);
static_assert(std::is_trivially_copyable_v<szelvot>, "client memory holds plain data only");

// Creation extension, zeroed by its builder.
inline constexpr uint32_t SZELVOCPTEXT_MAGIC = 0xaa00c97eu;
enum : uint32_t {
  SZELVOCPTEXT_REUSE = 0x1,  // reuse the port number of the group (UDP)
  SZELVOCPTEXT_INET = 0x4,   // inet-lookup port
  SZELVOCPTEXT_RDSTRANS = 0x8,
};
// RDS transport requests.
enum : uint16_t {
  SZELVO_RDSTRANS_NONE = 0,
  SZELVO_RDSTRANS_IB = 1,
  SZELVO_RDSTRANS_TCP = 2,
};
struct szelvocptext {
  uint32_t magic_szelvocptext;
  uint32_t flags_szelvocptext;    // SZELVOCPTEXT_*
  uint16_t port_szelvocptext;     // group port, network order; 0 before the first
  void *inet_szelvocptext;        // for SZELVOCPTEXT_INET
  uint16_t rdstrans_szelvocptext; // SZELVO_RDSTRANS_*
};
static_assert(sizeof(szelvocptext) == 32);

// Socket-creation flags.
enum : uint32_t {
  SZELVO_SOCK_INUSE_ANY = 0x1,  // port in use: take one of the kernel's choice
  SZELVO_SOCK_TRC_RDS = 0x2,    // trace the RDS transport read-back problems
};

// Address record exchanged with the client's inet context.
struct szelvoinetaddr {
  uint16_t family_szelvoinetaddr;  // 2 IPv4, 10 IPv6
  uint16_t port_szelvoinetaddr;
  uint8_t addr_szelvoinetaddr[16]; // an IPv4 address in the first four
  uint32_t scope_szelvoinetaddr;
};
static_assert(sizeof(szelvoinetaddr) == 24);

// The client's inet context: its second word points to its table of
// operations, of which entry 5 maps a key to an address record and entry 9
// an address record to a key; both answer -1 on failure.
using szelvoinet_op = void (*)();
using szelvoinet_addr_fn = int (*)(void *ictx, uint32_t key, szelvoinetaddr *out);
using szelvoinet_key_fn = int (*)(void *ictx, const szelvoinetaddr *in, uint32_t *key);
inline constexpr unsigned SZELVOINET_OP_ADDR = 5;
inline constexpr unsigned SZELVOINET_OP_KEY = 9;
struct szelvoinetctx {
  void *priv_szelvoinetctx;
  const szelvoinet_op *ops_szelvoinetctx;
};
