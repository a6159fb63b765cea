// Stand-ins for the poll-set and alarm operations not built yet: no port
// is listed and the alarm does nothing.
#include "core/standin.h"
#include "transfer/transfer.h"

uint32_t zelvo_enumerate_ports(zelvoctx *, uint32_t, szelvot **, uint32_t, int32_t *, uint32_t) {
  return 0;
}

void zelvo_twait(void *, void *) {}
