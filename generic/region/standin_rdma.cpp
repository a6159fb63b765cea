// Stand-in for the memory-copy handle service the RDMA pieces need: no
// handle exists yet, so none has a zero-copy request pending.
#include "core/standin.h"
#include "core/region_ops.h"

zelvorqh *zelvo_mcph_first_zreq(zelvomcph *) { return nullptr; }
