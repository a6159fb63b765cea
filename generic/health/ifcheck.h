// The check of the context's own interfaces.
#pragma once

struct zelvoctx;

// Queries every interface record, alerts on changes and, in the master,
// reports changes of usability into the working map. Leaves
// ZELVO_ANT_IFPROB set while a query problem is suspected.
void zelvo_detect_interface_problems(zelvoctx *ctx);
