// Named parameters fetched through the client, the loaders that turn them
// into context settings, the debug setting files and the user key.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "api/prmstate.h"

struct zelvoctx;

// Default and limits of one parameter: unset gives `unset`, 0 gives
// `ifzero`, any other value is clamped to lo..hi.
struct zelvoprmrule {
  uint32_t unset;
  uint32_t ifzero;
  uint32_t lo;
  uint32_t hi;
};

// Name of parameter n (1..27), or null.
const char *zelvo_param_name(unsigned n);
// Rule of parameter n; parameters with rules of their own get a plain rule
// (unset 0, no clamp).
zelvoprmrule zelvo_param_rule(unsigned n);
// A value whose low 31 bits are all ones means unset.
constexpr bool zelvo_param_unset(uint32_t v) { return (v & 0x7fffffffu) == 0x7fffffffu; }

// Stores the 27 names and reads the client's last named parameter and its
// spare count. Runs once, on a zeroed parameter area.
void zelvocini_build_params(zelvoctx *ctx);

// Readers: the value of parameter n; unset gives 0xffffffff (getparam3,
// getparam2) or 0 (getparam).
uint32_t zelvo_getparam3(zelvoctx *ctx, unsigned n);
uint32_t zelvo_getparam2(zelvoctx *ctx, unsigned n);
uint32_t zelvo_getparam(zelvoctx *ctx, unsigned n);
// The value of parameter n with its default and clamp applied.
uint32_t zelvo_getparam_ruled(zelvoctx *ctx, unsigned n);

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
void zelvodbg_load_paramsi(zelvoctx *ctx, uint32_t initial);
// The same at a given time (ms of the context clock).
void zelvodbg_load_paramsi_at(zelvoctx *ctx, uint32_t initial, uint64_t now_ms);
using zelvodbgreload = void (*)(zelvoctx *ctx, zelvodbgst *st, uint32_t initial, uint32_t *status);
struct zelvodbgparamdef {
  const char *name;
  zelvodbgreload reload;
  uint32_t key;
  uint32_t enabled;
};
inline constexpr uint32_t ZELVO_DBG_BDP_KEY = 0x42445031u;
// The diagnostics parameter table ("VOID", "BDP").
const zelvodbgparamdef *zelvodbg_paramdefs(unsigned *count);
// Reload function of "BDP": the RPC diagnostics words from p1, p2, p3.
void zelvorpc_reload_params(zelvoctx *ctx, zelvodbgst *st, uint32_t initial, uint32_t *status);

// User key: key 1, 16 bytes, settable once.
int zelvoi_set_param(zelvooserr *err, zelvoctx *ctx, uint32_t key, void *value, uint32_t length);
