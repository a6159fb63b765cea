// Stand-ins for the memory-region operations not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/request_rec.h"

// No key query is answered yet.
void zelvodordmaqry(zelvoctx *, zelvorgn *, const szelvoptid *, zelvorbd *) {}

// No key query is sent yet.
#include "region/rdma_query.h"
void zelvosndrdmaqry(zelvoctx *, zelvorqh *, uint32_t) {}
void zelvomcpy_convertz2b(zelvoctx *, zelvorqh *) {}
