// Socket self-test: the context's admin port must carry a datagram of the
// largest size the library sends, from its first socket back to itself.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"

struct zelvoctx;

// Attribute codes whose answer is the test size.
inline constexpr uint32_t ZELVO_VFY_CODE_CREATE = 61;  // at context creation
inline constexpr uint32_t ZELVO_VFY_CODE_RDS = 78;     // once before the first RDS use

// Stray datagrams the test discards before it gives up.
inline constexpr uint32_t ZELVO_VFY_MAX_STRAYS = 16;

// 1 passed or skipped; on failure 1 when flags1 has ZELVO_F1_VFYSOFT, else
// 0, with err holding the cause.
int zelvovfynet(zelvooserr *err, zelvoctx *ctx, uint32_t code);
