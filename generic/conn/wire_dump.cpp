// Dumps of wire structures that the connection code prints itself.
#include "conn/wire_dump.h"
#include "diag/zelvodiag.h"

void zelvo_dmpaggpid(zelvoctx *ctx, const zelvoaggpid *aggpid, uint32_t cat, uint32_t level) {
  zelvo_dmpaggpid_int(ctx, aggpid, "", cat, level);
}
