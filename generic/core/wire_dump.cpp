// Dumps of wire structures that the connection code prints itself.
#include "core/wire_dump.h"
#include "core/dump.h"

void zelvo_dmpaggpid(zelvoctx *ctx, const zelvoaggpid *aggpid, uint32_t cat, uint32_t level) {
  zelvo_dmpaggpid_int(ctx, aggpid, "", cat, level);
}
