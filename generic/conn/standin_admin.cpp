// Stand-in for the dump request not built yet: it sends nothing.
#include "core/standin.h"
#include "core/ctx.h"
#include "conn/admin.h"

void zelvosndmdctx(zelvoctx *, zelvocnh *) {}
