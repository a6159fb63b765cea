// Path choice of a datagram (zelvo_map_lookup, declared with the admin
// sends): the round robin over the destination record's paths inline, the
// path-checked choice out of line.
#pragma once

#include <cstdint>

#include "core/aggport_rec.h"
#include "core/ctx.h"
#include "core/flags.h"

// The path-checked choice among the n paths of dst: the next whose two
// stations the map shows active, else null with the failure traced.
szelvot *zelvo_map_lookup_checked(zelvoctx *ctx, zelvoaggpt *dst, const zelvogpid *peer,
                                  uint8_t *idx, uint32_t n);

// The path of dst to send on, its index into idx when asked, for a
// datagram whose path check is pathchk (the context's flag for it).
inline szelvot *zelvo_map_pick(zelvoctx *ctx, zelvoaggpt *dst, const zelvogpid *peer,
                               uint32_t pathchk, uint8_t *idx) {
  const uint32_t n = zelvo_aggpt_count(dst);
  if (n == 0) return nullptr;
  if (pathchk != 0 && !(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) [[unlikely]]
    return zelvo_map_lookup_checked(ctx, dst, peer, idx, n);
  const uint32_t i = n == 1 ? 0 : dst->rtrover_zelvoaggpt % n;
  dst->rtrover_zelvoaggpt++;
  if (idx != nullptr) *idx = static_cast<uint8_t>(i);
  return zelvo_aggpt_os(dst, i);
}
