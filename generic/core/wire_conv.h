// Byte-order converters of the wire structures, derived from their field
// lists. A converter reverses every u16, u32 and u64 field of a structure
// in place, each by itself, and leaves everything else alone.
//
// The direction is 0 when the structure arrived in the other byte order and
// is brought to the host's order, 1 when a host-order structure is prepared
// for a peer of the other order. Only the admin message cares: its body is
// chosen by the kind as it reads in host order, so with direction 0 the
// header is converted first and with direction 1 last.
#pragma once

#include <cstdint>

#include "zelvo_wire.h"
#include "core/transform.h"

// ---- top-level converters (structure, direction) ----
// The buffer must hold the whole structure; an admin message must hold the
// header and the whole body of its kind. Through zelvotransform_int only
// the fields inside the given size are converted.
void meblordan_convert_zelvomhdr(void *st, uint32_t direction);
void meblordan_convert_zelvofhdr(void *st, uint32_t direction);
void meblordan_convert_zelvomadm(void *st, uint32_t direction);
void meblordan_convert_zelvoid(void *st, uint32_t direction);
void meblordan_convert_zelvoaggpid(void *st, uint32_t direction);
void meblordan_convert_zelvoepid(void *st, uint32_t direction);
void meblordan_convert_zelvobid(void *st, uint32_t direction);
void meblordan_convert_zelvomconextv1(void *st, uint32_t direction);

// Converts the fields of a known top-level structure that lie wholly inside
// size bytes. False when conv is not one of the converters above.
bool zelvo_convert_bounded(zelvoconvfn conv, void *st, uint32_t size, uint32_t direction);

// ---- embedded converters (structure, direction, top-level start, status) ----
// For a structure embedded in another one: top is the start of the
// top-level structure, status gets bit 0 for every u64 converted, and a u64
// that is not at a multiple of 8 from top stops the process.
#define ZELVO_REAL_CONVERTERS(X)                                                      \
  X(zelvosconno) X(zelvoadmno) X(zelvoseqno) X(zelvofragno) X(zelvorgnno) X(ub4_a2) \
  X(ub4_a8) X(zelkey) X(zelvoaggpid) X(zelvoid) X(zelvoepid) X(zelvocid) X(zelvobid) \
  X(zelvomhdr) X(zelvofhdr) X(zelvomconextv1) X(zelvomadm_hdr) X(zelvomcon)            \
  X(zelvomcnc) X(zelvomcni) X(zelvomdctx) X(zelvompost) X(zelvomrply) X(zelvomacnc)    \
  X(zelvomack) X(zelvomapt) X(zelvomacni) X(zelvomcnr) X(zelvomcd) X(zelvompti)        \
  X(zelvomqry) X(zelvomschg) X(zelvomhb) X(zelvomdmsg) X(zelvomcqry) X(zelvomcresp)    \
  X(zelvomhbr) X(zelvordmaqry) X(zelvordmaresp) X(zelvomconu) X(zelvomconr)            \
  X(zelvomaptu) X(zelvomaptr) X(zelvomcpng)

#define ZELVO_REAL_DECL(t) \
  void meblordan_convert_##t##_real(void *st, uint32_t direction, const void *top, uint32_t *status);
ZELVO_REAL_CONVERTERS(ZELVO_REAL_DECL)
#undef ZELVO_REAL_DECL

// The body of an admin message (at offset 16) by the kind its header reads
// now; kinds without a body are left alone.
void meblordan_convert_composite_type_zelvomadm(void *msg, uint32_t direction, const void *top,
                                                uint32_t *status);

// Stops the process with "transformation failed" when condition is 0.
void zelvo_vorsk_assert(int condition, const char *text, int value);
