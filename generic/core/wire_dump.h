// Dumps of wire structures that the connection code prints itself.
#pragma once

#include <cstdint>

#include "zelvo_wire.h"

struct zelvoctx;

// An aggregated port id under a trace category and level, with no line
// prefix.
void zelvo_dmpaggpid(zelvoctx *ctx, const zelvoaggpid *aggpid, uint32_t cat, uint32_t level);
