// The steps of the monitor set-up at creation, each in a file of its own;
// zelvocini_load_ant_param runs them in this order.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// Miss count, no-path interval (and the first no-path check time), RPC
// timeouts and options: 1, or 2 with err filled for a refused value.
int zelvo_ant_load_params(zelvooserr *err, zelvoctx *ctx);

// The role from the role word with its monitor flags; a master's monitor
// block, the context's own network status map with the monitor off: 1, or
// 2 when an allocation failed.
int zelvo_ant_set_role(zelvooserr *err, zelvoctx *ctx, uint32_t role);

// QoS switches of flags1.
void zelvo_ant_set_qos(zelvoctx *ctx);

// Master and slave: the working map and the history ring, then the
// configuration trace lines. 1, or 2 when the working map could not be made.
int zelvo_ant_alloc_maps(zelvooserr *err, zelvoctx *ctx, uint32_t role);

// Master or monitor off: builds the map into both maps of the network
// status map. 1, or 2 with err filled.
int zelvo_ant_build_maps(zelvooserr *err, zelvoctx *ctx, uint32_t role);

// Slave or client: the client's buffer is checked, never rebuilt; a slave
// copies its current map into the working map. 1, or 2 with err filled.
int zelvo_ant_check_maps(zelvooserr *err, zelvoctx *ctx);

// Station ids of the used addresses. 1, or 2 with err filled.
int zelvo_ant_own_ids(zelvooserr *err, zelvoctx *ctx);
