// Interface record: what the library knows of the local interface that
// carries one IPv4 address. The context keeps one per configured address.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SZELVO_IFNAME_LEN = 256;

// Device families of family_iattr.
enum : uint32_t {
  SZELVO_IFFAM_NONE = 0,        // not queried
  SZELVO_IFFAM_ETHER = 1,       // hardware type 1
  SZELVO_IFFAM_IB = 2,          // hardware type 32
  SZELVO_IFFAM_OTHER = 254,     // any other hardware type
  SZELVO_IFFAM_FAILED = 255,    // the hardware query failed
};

struct iattr {
  uint32_t ip_iattr;                  // address asked for, network order
  uint32_t mtu_iattr;                 // at most 65535
  uint32_t failed_iattr;              // 1: a query failed, the record is unusable
  uint32_t running_iattr;             // IFF_RUNNING (always 1 on RDS)
  uint32_t up_iattr;                  // IFF_UP
  uint32_t family_iattr;              // SZELVO_IFFAM_*
  uint32_t mask_iattr;                // netmask, network order
  char name_iattr[SZELVO_IFNAME_LEN]; // NUL-terminated, the rest zero
};
static_assert(sizeof(iattr) == 284);
static_assert(offsetof(iattr, mtu_iattr) == 4);
static_assert(offsetof(iattr, failed_iattr) == 8);
static_assert(offsetof(iattr, running_iattr) == 12);
static_assert(offsetof(iattr, up_iattr) == 16);
static_assert(offsetof(iattr, family_iattr) == 20);
static_assert(offsetof(iattr, mask_iattr) == 24);
static_assert(offsetof(iattr, name_iattr) == 28);
