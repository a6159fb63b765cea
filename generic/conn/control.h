// Connection control: the handlers of the messages that end connections,
// the operations they share with the rest of the library, and the lookup of
// an accept handle by its accept number.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"

struct zelvoctx;
struct zelvoach;
struct zelvomhdr;

// The accept handle of aconno in the accept-number table, or null (also
// when no table was made yet).
zelvoach *zelvo_ach_by_aconno(zelvoctx *ctx, uint32_t aconno);

// Marks the request's connection closed and completes the request with
// success, unlinked from its queue.
void zelvodiscmpl(zelvoctx *ctx, zelvorqh *rqh);
// Sends the accept-side close (kind 10) of ach to its connector once; a
// failed send is not reported, the caller closes the handle regardless.
void zelvoaclose(zelvoctx *ctx, zelvoach *ach);

// The message header and the body of the admin message being handled.
const zelvomhdr &zelvo_adm_mhdr(const zelvoctx *ctx);
const uint8_t *zelvo_adm_body(const zelvoctx *ctx);
