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
