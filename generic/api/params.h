// Named parameters fetched through the client, the loaders that turn them
// into context settings, the debug setting files and the user key.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/param.h"

struct zelvoctx;

// Loaders, called in this order by context creation with other steps
// between them; each returns 1.
int zelvocini_load_ctx_param(zelvooserr *err, zelvoctx *ctx);
int zelvocini_load_debug(zelvoctx *ctx);
int zelvocini_load_alarm_param(zelvooserr *err, zelvoctx *ctx);
int zelvocini_load_timers_param(zelvooserr *err, zelvoctx *ctx);
int zelvocini_load_rds_param(zelvooserr *err, zelvoctx *ctx);
// Region-port counts from _zelvo_rgn_ports, read after the random seeds; the
// init flags decide whether refused values are reported to the operator.
void zelvocini_load_rgn_ports(zelvoctx *ctx, uint32_t initflags);

// Debug setting files under "/tmp/zelvodbg"; dir names another directory of
// the same layout (used by tests).
inline constexpr const char *ZELVO_DBG_DIR = "/tmp/zelvodbg";
int zelvocini_load_debug_from(zelvoctx *ctx, const char *dir);
const char *zelvo_dbg_setting_name(unsigned i);

// Diagnostics parameters.
uint32_t zelvodbg_get_param(zelvoctx *ctx, const char *name);
// The loader at the context clock's time (zelvodbg_load_paramsi_at, in
// core/api_hooks.h, where the region code's periodic hook reaches it).
void zelvodbg_load_paramsi(zelvoctx *ctx, uint32_t initial);
using zelvodbgreload = void (*)(zelvoctx *ctx, zelvodbgst *st, uint32_t initial, uint32_t *status);
struct zelvodbgparamdef {
  const char *name;
  zelvodbgreload reload;
  uint32_t key;
  uint32_t enabled;
};
// The diagnostics parameter table ("VOID", "BDP").
const zelvodbgparamdef *zelvodbg_paramdefs(unsigned *count);
// Reload function of "BDP": the RPC diagnostics words from p1, p2, p3.
void zelvorpc_reload_params(zelvoctx *ctx, zelvodbgst *st, uint32_t initial, uint32_t *status);

// User key: key 1, 16 bytes, settable once.
int zelvoi_set_param(zelvooserr *err, zelvoctx *ctx, uint32_t key, void *value, uint32_t length);
