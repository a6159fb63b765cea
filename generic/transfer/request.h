// Routines over request handles used by the request-info, data-loss and
// zero-copy receive code.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;
struct zelvot;

// The first receive of port, among the accept handles with pending
// zero-copy receives, whose receive flags share a bit with mask; null when
// none.
zelvorqh *zelvo_get_rqh_from_pzcpy(zelvoctx *ctx, zelvot *port, uint32_t mask);

// Data loss of a request and the information of a memory copy.
int zelvoi_get_rq_data_loss(zelvoctx *ctx, void *a1, void *a2, uint32_t word);
int zelvorqhi_mcpy_md(zelvorqh *rqh, zelvorqs *info);
