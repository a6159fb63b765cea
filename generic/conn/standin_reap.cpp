// Stand-ins for reaping and keep-alive not built yet: nothing to reap, no
// pings to send.
#include "conn/reap.h"

void zelvoreapach(zelvoctx *, uint32_t) {}
void zelvo_keep_alive(zelvoctx *) {}
