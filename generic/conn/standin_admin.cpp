// Stand-ins for the admin-message handlers of connections not built yet:
// each handler drops its message.
#include "core/standin.h"
#include "core/ctx.h"
#include "conn/admin.h"
#include "core/admin_kinds.h"

// Close, refuse and invalidation messages.
void zelvodoclose(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoinvalcon(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoaclose(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoainvalcon(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoaconref(zelvooserr *, zelvoctx *) {}
void zelvodoconclosed(zelvoctx *) {}
void zelvodoportinval(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// Diagnostic and query messages.
void zelvododumpctx(zelvooserr *, zelvoctx *) {}
void zelvododumpmsg(zelvooserr *, zelvoctx *) {}
void zelvodopquery(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodopreply(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodocqry(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodocresp(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// Keep-alive pings.
void zelvo_do_keep_alive(zelvoctx *, const szelvoptid *) {}
