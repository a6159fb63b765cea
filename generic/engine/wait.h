// The wait loop: the client's wait, one pass of it, and the steps a pass
// is made of.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/wait_hooks.h"

struct szelvot;

// Wait: the client's wait and one pass of the loop, with the same
// arguments (port or null, pointer to a request pointer, timeout in ms,
// query extension or null, flags).
int zelvowaiti(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word, void *a5,
               uint32_t flags);
// A pass begins with a reading of the context clock; the client's wait
// hands its pass the reading it has just taken for the pass's history
// (start), any other caller leaves the pass to read the clock itself.
// A pass that hands out a request right after a round's own reading of
// the clock, with only the checks before the poll run since, leaves that
// reading in *end as the pass's end; otherwise *end is left alone.
inline constexpr uint64_t ZELVO_WAIT_NOW_UNREAD = UINT64_MAX;
int zelvoiwait(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word, void *a5,
               uint32_t flags, uint64_t start = ZELVO_WAIT_NOW_UNREAD, uint64_t *end = nullptr);

// Builds the poll set: lists the member OS ports of the context's
// aggregated ports (and, with a descriptor array, their descriptors) while
// they fit, and returns how many there are.
uint32_t zelvo_enumerate_ports(zelvoctx *ctx, uint32_t rdinterest, szelvot **socks,
                               uint32_t sockcap, int32_t *fds, uint32_t fdcap);

// The wait round's poll set, kept across rounds: built afresh when the
// poll-set generation moved, the round's interests differ from the kept
// set's or keep is false; otherwise the kept sockets are asked again.
// Returns how many sockets the set has (those past cap are not listed).
uint32_t zelvo_pollset(zelvoctx *ctx, szelvot **socks, uint32_t cap, bool keep);
// Poll entries of the context's port array: 594 per used address plus 32.
inline constexpr uint32_t zelvo_ptarr_entries(uint32_t nused) { return nused * 594 + 32; }

// Wait flags (ZELVO_WAIT_*) are the client's, in zelvo.h.

// Local poll set used while the context has no port array.
inline constexpr uint32_t ZELVO_WAIT_LOCAL_POLLSET = 136;

// The array the kept set lives in (the port array, or one the first wait
// makes), or null when none could be made; and its freeing at deletion.
// The making is out of line, the look-up of a present array inline.
szelvot **zelvo_pollset_array_make(zelvoctx *ctx, uint32_t *cap);
inline szelvot **zelvo_pollset_array(zelvoctx *ctx, uint32_t *cap) {
  if (ctx->conn_zelvoctx.ptarr_zelvoctx != nullptr) {
    *cap = zelvo_ptarr_entries(ctx->net_zelvoctx.nusedif_zelvoctxnet);
    return static_cast<szelvot **>(ctx->conn_zelvoctx.ptarr_zelvoctx);
  }
  if (ctx->xfer_zelvoctx.psarr_zelvoctx == nullptr) return zelvo_pollset_array_make(ctx, cap);
  *cap = ZELVO_WAIT_LOCAL_POLLSET;
  return static_cast<szelvot **>(ctx->xfer_zelvoctx.psarr_zelvoctx);
}
void zelvo_pollset_free(zelvoctx *ctx);

// What one wait was asked for.
struct zelvowaitargs {
  zelvot *port;
  zelvorqh **rqp;
  uint32_t flags;
  zelvowaitqry *qry;                // port query, or null
};
inline zelvorqh *zelvo_wait_wanted(const zelvowaitargs &w) {
  return w.rqp != nullptr ? *w.rqp : nullptr;
}

// Hand-out: the request the wait may take off the completion list now, or
// null; and the taking, which returns 1, or 10 when the caller accepts it
// and more are queued (fast: the driver's immediate hand-out).
// A wait for any request takes the oldest one, inline; a wait for a port
// or a request searches the list out of line.
zelvorqh *zelvo_wait_pick_search(zelvoctx *ctx, const zelvowaitargs &w);
inline zelvorqh *zelvo_wait_pick(zelvoctx *ctx, const zelvowaitargs &w) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  if (w.port == nullptr && zelvo_wait_wanted(w) == nullptr) return zelvo_rqh_of(h->next_szelvoq);
  return zelvo_wait_pick_search(ctx, w);
}
int zelvo_wait_give(zelvoctx *ctx, const zelvowaitargs &w, zelvorqh *rqh, bool fast);
bool zelvo_wait_on_complq(zelvoctx *ctx, const zelvorqh *rqh);

// Interface-status hand-over (zelvo_isc_pending, health/wait_services.h, says
// when one waits): completes the first queued interface-status request and
// publishes a changed map.
void zelvo_isc_handover(zelvoctx *ctx);

// Port queries at the end of a round, for a wait with a query; true when a
// kind-20 query reported ports.
bool zelvo_wait_port_queries(zelvoctx *ctx, const zelvowaitargs &w, uint32_t capacity);

// Refuses a caller error of a wait: result 2, an internal error at tag.
int zelvo_wait_refuse(zelvooserr *err, const char *tag);
