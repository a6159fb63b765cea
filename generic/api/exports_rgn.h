// What the region entry points share with the attribute query: the
// extended copy it hands out and the immediate data of the old-style copy.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// The extended copy the attribute query hands out (zelvomcpyargs, zelvo.h).
int zelvomcpyex(zelvooserr *err, zelvoctx *ctx, zelvomcpyargs *args);

// ZELVOUNRM, the copy flag of an unregistered buffer, is the client's
// (zelvo.h).
inline constexpr uint32_t ZELVO_ATTR_OLD_IMSZ = 32;
extern const uint8_t zelvo_imz[32];
