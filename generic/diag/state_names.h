// Names of the state byte of a sliding window: the short name of every
// state, and the names the connection and accept-handle dumps give the
// states of their own side ("invalid state" for any other).
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoswin;

struct zelvostatename {
  uint8_t value;
  const char *name;   // zelvo_state_str
  const char *cnh;    // connection handle dump
  const char *ach;    // accept handle dump
};

inline constexpr const char *ZELVO_STATE_INVALID = "invalid state";
inline constexpr zelvostatename ZELVO_STATE_NAMES[] = {
    {1, "CONN CLOSED", "ZELVOCON_CLOSED (1)", ZELVO_STATE_INVALID},
    {2, "CONN START", ZELVO_STATE_INVALID, ZELVO_STATE_INVALID},
    {3, "CONN SENT", "ZELVOCON_CONN_SENT (3)", ZELVO_STATE_INVALID},
    {4, "CONN OPEN", "ZELVOCON_OPEN (4)", ZELVO_STATE_INVALID},
    {10, "PASSIVE CLOSED", ZELVO_STATE_INVALID, "AZELVOCON_CLOSED (10)"},
    {40, "PASSIVE OPEN", ZELVO_STATE_INVALID, "AZELVOCON_OPEN (40)"},
    {80, "PASSIVE CLOSEWAIT", ZELVO_STATE_INVALID, ZELVO_STATE_INVALID},
};

// The text of one column for a state value, or dflt for a value the table
// does not hold.
inline constexpr const char *zelvo_state_col(uint8_t v, const char *zelvostatename::*col,
                                             const char *dflt) {
  for (const zelvostatename &n : ZELVO_STATE_NAMES)
    if (n.value == v) return n.*col;
  return dflt;
}
inline constexpr const char *zelvo_state_name(uint8_t v) {
  return zelvo_state_col(v, &zelvostatename::name, "UNKNOWN");
}
inline constexpr const char *zelvo_state_cnh_name(uint8_t v) {
  return zelvo_state_col(v, &zelvostatename::cnh, ZELVO_STATE_INVALID);
}
inline constexpr const char *zelvo_state_ach_name(uint8_t v) {
  return zelvo_state_col(v, &zelvostatename::ach, ZELVO_STATE_INVALID);
}
static_assert(zelvo_state_name(80)[8] == 'C' && zelvo_state_name(0)[0] == 'U');
