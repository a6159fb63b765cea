// The dumps that the lower layers of the generic code print through: the
// context dump of a failed assertion, memory and the address records of
// the wire structures, which the diagnostics subsystem defines; and the
// station-map and network-status-map dumps, which netcfg defines with the
// station maps and the context dump prints through. The linker resolves
// them, so no floor includes the one that defines them.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/port_ids.h"

struct zelvoctx;
struct nsm;
struct zelvonetmap;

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

// The station maps, called by the context dump (diag) and by health's
// event history and map dumps. Multi-line dump of a station map by its
// type; level 0 prints always.
void ZELVO_DUMP_MAP(zelvoctx *ctx, const nsm *map, uint32_t mask, uint32_t level);
// Compact one-line dumps of a station map and of a network status map,
// each beginning with the label.
void zelvodmpnsm1(zelvoctx *ctx, const nsm *map, const char *label, uint32_t mask,
                  uint32_t level);
void zelvodmpnetstatmap1(zelvoctx *ctx, const zelvonetmap *nm, const char *label, uint32_t mask,
                         uint32_t level);
