// Station entries of the monitor block and station liveness: the entry of
// a station id, its moves between unconfigured, UP and DOWN that keep the
// working map's station bits in step, the expiry sweep, and the local
// interface changes reported into the working map.
#pragma once

#include <cstdint>

#include "core/monitor_rec.h"

struct zelvoctx;

// The station entry of a station id (the map gives the layout: CIDR16A one
// network of 65536 stations, the others four of 4096). An id outside the
// layout is a broken invariant.
zelvomcbe *ZELVOMCBE_FROM_NSMID(zelvoctx *ctx, const void *map, uint32_t nsmid);
// Station lifetime: interval x 1000 x miss count ms, in 64 bits.
uint64_t zelvo_station_lifetime(const zelvoctx *ctx);
// First contact: the unconfigured station becomes UP with the port number.
void zelvo_configure_mcbe(zelvoctx *ctx, uint32_t nsmid, uint32_t ptno, const char *tag);
// Station alive: a DOWN station comes back UP; the expiry is renewed.
void zelvo_markup_mcbe(zelvoctx *ctx, uint32_t nsmid, const char *tag);
// Every path to a station answered its beat: marked up, and active again in
// the working map when an interface report had cleared its bit.
void zelvo_markup_answered(zelvoctx *ctx, uint32_t nsmid, const char *tag);
// Station expired: UP to DOWN; the working map's bit is cleared when set.
void zelvo_markdown_mcbe(zelvoctx *ctx, zelvomcbe *mcbe, const char *tag);
// The expiry sweep: UP stations whose expiry has passed go DOWN.
void zelvo_check_for_heart_beat_expire(zelvoctx *ctx);
// A local interface address changed state (status 1 UP, else DOWN): the
// working map's bit follows; the station entry stays as it is.
void zelvo_local_status_change(zelvoctx *ctx, uint32_t ip, uint32_t nsmid, uint16_t status);
