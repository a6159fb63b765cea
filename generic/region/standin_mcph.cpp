// Stand-ins for the path-ping and route services not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/admin_kinds.h"

void zelvorpc_cnh_init_dests(zelvoctx *, zelvocnh *, const zelvoid *) {}

void zelvorpc_cnh_ipt_setup_dest(zelvoctx *, zelvocnh *, uint32_t, const zelvoaggpid *,
                                 uint32_t) {}

void zelvorpc_cnh_ipt_pingi(zelvoctx *, zelvocnh *, uint32_t, uint32_t, uint64_t) {}
