// Posts: wake-ups from one process to another. A post is one admin
// datagram of kind 6 sent outside any connection; the target's wait
// returns ZELVO_POSTED.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"
#include "osd/osport.h"

struct zelvoctx;

// Body of zelvopost: sends one post to the context whose client id cid
// points to. 1 when sent or dropped for lack of socket space, 2 with err
// filled otherwise. a3 and word are not read.
int zelvoipost(zelvooserr *err, zelvoctx *ctx, void *cid, void *a3, uint32_t word);

// Drains the post socket the last poll marked readable: 1, or 2 with err
// filled when a read failed or the context has no post socket.
int zelvorpost(zelvooserr *err, zelvoctx *ctx);

// Records the post held in the admin receive area, which came from src;
// rcvus is its receive time in microseconds, or 0.
void zelvodopost(zelvooserr *err, zelvoctx *ctx, const szelvoptid *src, uint64_t rcvus);
