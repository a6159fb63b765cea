// Stand-in for the accept-handle close not built yet: no accept handle is
// made while the passive side is missing, so there is none to close.
#include "conn/accept_close.h"

void zelvocloseach(zelvoctx *, zelvoach *, uint32_t, const char *) {}
