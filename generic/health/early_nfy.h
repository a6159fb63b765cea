// Early heart-beat-miss notification: the check that finds entries whose
// beats missed their early deadline (their delivery into an
// interface-status request: health/entry.h).
#pragma once

struct zelvoctx;

void zelvo_check_early_nfy_hb_miss(zelvoctx *ctx);
