// The accept message, both sides: the accepting side's repeated-connect
// lookup, acknowledgement preparation and accept send; the connecting
// side's handling of a received accept.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"

struct zelvoctx;
struct zelvoaggpt;
struct zelvoswin;
struct zelvoseg;

// Accept message lengths by kind.
inline constexpr uint32_t ZELVO_APTMSG_LEN = 16 + 88;     // kind 12
inline constexpr uint32_t ZELVO_APTUMSG_LEN = 16 + 152;   // kind 30
inline constexpr uint32_t ZELVO_APTRMSG_LEN = 16 + 136;   // kind 31
inline constexpr uint32_t ZELVO_ACKMSG_LEN = 16 + 72;     // kind 11
inline constexpr uint16_t ZELVO_APT_U16 = 3;              // the u16 at offset 18 of an accept

// zelvosndmapt modes.
inline constexpr uint32_t ZELVO_APT_ACH = 0;    // accept handle
inline constexpr uint32_t ZELVO_APT_MUPDH = 1;  // memory-update handle

// The accept handle (mode 0) or memory-update handle (mode != 0) of a
// connect, or null. With a connect body its sconno, sender admno and
// request time replace sconno and admno; the handle must come from the
// same sender (the body's aggregated port id, else from).
void *zelvolookupasno(zelvoctx *ctx, uint32_t sconno, uint32_t admno, void *spare,
                      const zelvomcon *body, const szelvoptid *from, uint32_t mode);

// Prepares the acknowledgement message kept in an accept or memory-update
// handle and its segment.
void zelvo_initialize_ackseg(zelvoctx *ctx, zelvoswin *win, zelvomhdr *mhdr, zelvomadm *ack,
                             zelvoseg *seg);

// Sends the accept of a window once on the path set.
void zelvosndmapt(zelvoctx *ctx, zelvoaggpt *paths, zelvoswin *win, uint64_t hid, uint32_t mode,
                  const zelvoaggpid *aggpid, uint32_t w20);

// Handles the accept (kind 12 or 30) held in the admin receive area.
void zelvodoaccept(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);

// Points the window at the endpoint statistics registered for epid.
void zelvo_set_ep_stats_ptr(zelvoctx *ctx, const zelvoepid *epid, zelvoswin *win);
