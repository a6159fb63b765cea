// The dumps that the lower layers of the generic code print through: the
// context dump of a failed assertion, memory and the address records of
// the wire structures. The diagnostics subsystem defines them.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/port_ids.h"

struct zelvoctx;

// Context dump at the given detail.
void zelvoidmpctx(zelvoctx *ctx, void *a1, uint32_t detail, uint32_t a3, uint32_t a4,
                  uint32_t ssflag);
// Aggregated port id, each line after prefix; its addresses one per line
// through the generic port id dump.
void zelvo_dmpaggpid_int(zelvoctx *ctx, const zelvoaggpid *aggpid, const char *prefix,
                         uint32_t mask, uint32_t level);
void zelvo_dmpgpid_int(zelvoctx *ctx, const zelvogpid *gpid, const char *prefix, uint32_t mask,
                       uint32_t level);
void zelvodmpmem(zelvoctx *ctx, const void *addr, uint32_t len, uint32_t mask, uint32_t level);
