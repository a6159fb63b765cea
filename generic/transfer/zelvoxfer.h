// Message transfer and the wait loop: the operations behind the request
// entry points and the services other subsystems call.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

int zelvowaiti(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word, void *a5,
               uint32_t flags);
int zelvoivsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, void *z1, void *z2,
               void *z3, void *a4, zelvorqh *rqh, void *a6, uint32_t flags, uint32_t z4);
int zelvoivrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, void *bufv, uint32_t word,
               zelvorqh *rqh, void *ext, zelvobid *bid, void *a9, void *a10, uint32_t flags);
int zelvoicncl(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh, void *a3, uint32_t word);
int zelvoipost(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word);
int zelvoi_get_rq_data_loss(zelvoctx *ctx, void *a1, void *a2, uint32_t word);
int zelvorqhi_mcpy_md(zelvorqh *rqh, zelvorqs *info);

// Completes a request: unlinks it when asked, stores status and sub-code and
// appends it to the completion list.
void zelvorqhcomplete(zelvoctx *ctx, zelvorqh *rqh, uint32_t status, uint32_t subcode,
                      uint32_t unlink);
