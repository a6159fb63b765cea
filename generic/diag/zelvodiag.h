// Diagnostics: context and object dumps and the statistics table
// definitions.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// Context dump at the given detail.
void zelvoidmpctx(zelvoctx *ctx, void *a1, uint32_t detail, uint32_t a3, uint32_t a4,
                  uint32_t ssflag);
// Dump of one object of the given kind.
void zelvodmpobj_int(zelvoctx *ctx, uint32_t type, void *obj, uint32_t a3, uint32_t a4,
                     uint32_t ssflag);
// Statistics column table of a table id.
int zelvoigettabledef(zelvooserr *err, zelvoctx *ctx, uint32_t tableid, void *table, void *rows);
