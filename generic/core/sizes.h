// Object sizes and version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

// Build constant: without a context, size, version and default-map queries
// answer for RDS.
inline constexpr int zelvo_rds_hint = 1;

size_t zelvoisz(uint32_t kind, void *ext, void *spare);
int zelvoiveri(const uint32_t *reqmajor, uint32_t *version, char *name, int namelen, void *ext);

// Sizes of the station map and of the network status map: netcfg lays the
// records out to them, the context dump prints them by size.
inline constexpr uint32_t ZELVO_NSM_SIZE = 10432;
inline constexpr uint32_t ZELVO_NETMAP_SIZE = 20880;

// Fixed answers of the attribute query that other subsystems size by: the
// largest UDP datagram payload the library sends (codes 61 and 67) and the
// RDS self-test size (code 78).
inline constexpr uint32_t ZELVO_ATTR_UDP_DGRAM = 32768;
inline constexpr uint32_t ZELVO_ATTR_RDS_TEST = 1048576;
// The query's answer to a size code of the self-test: one of the above, or
// 2 (failure) for any other code.
constexpr uint32_t zelvo_attr_test_size(uint32_t code) {
  if (code == 78) return ZELVO_ATTR_RDS_TEST;
  if (code == 61 || code == 67) return ZELVO_ATTR_UDP_DGRAM;
  return 2;
}
