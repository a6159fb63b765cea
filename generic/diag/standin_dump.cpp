// Stand-ins for the object dumps not built yet: they print nothing.
#include "core/standin.h"
#include "diag/diag.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/window_rec.h"

// The bodies ignore their arguments and return at once, so a null object or title pointer is never
// read here, and no level or flag argument changes the result. The parameters are unnamed, which
// keeps the empty bodies free of unused-parameter warnings while the signatures stay complete for
// callers.
void zelvodmprgnstate(zelvoctx *, const zelvorgnstate *, uint32_t, uint32_t) {}
void zelvodmpbid(zelvoctx *, const zelvobid *, const char *, uint32_t, uint32_t) {}
void zelvodmpcnh(zelvoctx *, zelvocnh *, uint32_t, uint32_t) {}
void zelvodmprqh_int(zelvoctx *, zelvorqh *, const char *, uint32_t, uint32_t) {}
void zelvodmpmcph(zelvoctx *, zelvomcph *, uint32_t, uint32_t, uint32_t) {}
void zelvodmpach(zelvoctx *, zelvoach *, uint32_t, uint32_t, uint32_t) {}
void zelvodmppt(zelvoctx *, zelvot *, uint32_t, uint32_t, uint32_t) {}

void zelvodmprgn_int(zelvoctx *, zelvorgn *, uint32_t, uint32_t, uint32_t) {}
void zelvodmpmupdh(zelvoctx *, zelvomupdh *, uint32_t, uint32_t) {}
void zelvodmpswin(zelvoctx *, const char *, uint32_t, const zelvoswin *, uint32_t, uint32_t,
                  uint32_t) {}
