// Sliding-window set-up: the numbers both windows of a connection start
// from. The connecting side chooses them; the accepting side copies them
// from the connect message after checking them, since they come from the
// network.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/window_rec.h"

struct zelvoctx;
struct zelvoaggpt;

// Fragment sizes (ZELVO_ATTR_DGRAM_MTU_MAX, ZELVO_FRAGSZ_RPC, ZELVO_FRAGSZ_RDS,
// ZELVO_FRAG_HDRROOM) are documented for the client in zelvo.h.
inline constexpr uint32_t ZELVO_CREDITS_UDP = 8;
inline constexpr uint32_t ZELVO_CREDITS_RDS = 2;
// The fragment-size hint is the connection's flags (ZELVORPC,
// ZELVOCON_LINKMTU).

// Largest window of the context's transport.
uint32_t ZELVO_MAX_WINDOW_SLOTS(const zelvoctx *ctx);

// Sets up win (its slots pointer kept): active from the context's numbers,
// passive from the connect body body with the local aggregated port
// local. 1, or 2 when a passive body carries numbers this side cannot use
// (credit shift, fragment size or first sequence number); the window is
// then left closed and the caller drops the connect.
int zelvo_setup_sliding_window(zelvoctx *ctx, zelvoswin *win, zelvoaggpt *local, uint32_t kind,
                               uint32_t active, uint32_t transform, const zelvomcon *body,
                               uint64_t maxmsg, uint32_t peerpid, uint32_t ant, uint8_t impl,
                               uint32_t hint);
// Credit count of a new window, a power of two; its log2 into shift.
uint32_t zelvo_get_credits(zelvoctx *ctx, uint64_t maxmsg, int16_t *shift);
// Largest fragment payload of a new window.
uint32_t zelvo_get_frag_sz(zelvoctx *ctx, uint32_t hint);
