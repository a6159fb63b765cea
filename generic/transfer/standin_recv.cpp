// Stand-in for a service the receive side calls whose own code is not
// built yet: the search of the zero-copy receive lists (there are none yet).
#include "core/ctx.h"
#include "core/port.h"
#include "core/request.h"
#include "transfer/recv.h"

zelvorqh *zelvo_get_rqh_from_pzcpy(zelvoctx *, zelvot *, uint32_t) { return nullptr; }
