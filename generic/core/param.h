// The named-parameter table of a context: names, rules and the readers
// every subsystem uses.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/param_state.h"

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
