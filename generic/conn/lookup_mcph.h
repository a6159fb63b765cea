// The pending-connect lookup by connection number, which reads memory-copy
// handles; conn's accepts and close handlers and region's memory-copy
// accepts use it. (The memory-copy handle lookup that transfer also makes
// is in core/conn_hooks.h.)
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// The pending connect whose handle's window (memory-copy handle's window
// when mcpy is nonzero) carries sconno, or null.
zelvorqh *zelvolookupscon(zelvoctx *ctx, uint32_t sconno, uint32_t mcpy);
