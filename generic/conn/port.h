// Ports: creation and deletion behind zelvopini and zelvopdel.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;
struct zelvot;

int zelvoipini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *a4,
               zelvoextpini *ext, uint32_t flags);
int zelvoipdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *a3, uint32_t word);
