// Trace output of the OS-dependent layer. The OS layer traces through the
// callback pairs that context creation copies into the OS context, with the
// prefix "ZELVO:[%llx.%llu]{%s}: " (trace id, unsigned line sequence, tag);
// the id and the sequence are those of the trace-owning OS context, so OS
// lines and generic lines share one numbering.
//
//   szelvo_trace(os, oflags, level, label, fmt, ...)    tag "E" on error lines, else "-"
//   szelvo_trace_tag(os, oflags, level, label, tag, fmt, ...)
//   szelvo_trace_ip(os, oflags, level, tag, fmt7, fmt9, ...)   clear and redacted twin,
//                                                        addresses as ZELVO_IPTXT(ip)
//   szelvo_trace_dmp(os, spec, label, fmt, ...)         dump line under a dump specification
//   szelvo_trace_dmp_ip(os, spec, fmt7, fmt9, ...)
//   szelvo_trace_always(os, label, tag, fmt, ...)       whenever tracing is enabled
//
// Filters run before anything is formatted; arguments are checked against
// the format at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osd/osctx.h"
#include "osd/ipstr.h"

// OS trace flags.
inline constexpr uint32_t SZELVO_TRC_ERR = 0x1;    // error lines (tag "E")
inline constexpr uint32_t SZELVO_TRC_INFO = 0x2;
inline constexpr uint32_t SZELVO_TRC_KEYREL = 0x4;  // region key releases
inline constexpr uint32_t SZELVO_TRC_DATA = 0x100;
inline constexpr uint32_t SZELVO_TRC_MEM = 0x200;

// Category bits of the mask word handed to a leveled callback, of either
// layer; the label takes the four bits above them.
inline constexpr uint32_t SZELVO_TRC_CATBITS = 0x0fffffff;
inline constexpr unsigned SZELVO_TRC_LBLSHIFT = 28;

inline bool szelvo_trace_on(const szelvoctx *os, uint32_t oflags, uint32_t level) {
  return os->trcon_szelvoctx != 0 && (oflags & os->trcflags_szelvoctx) != 0 &&
         os->trclevel_szelvoctx >= level;
}

// A dump line of level 0 always passes; otherwise as szelvo_trace_on.
inline bool szelvo_trace_spec_on(const szelvoctx *os, const szelvotrcspec *spec) {
  if (os->trcon_szelvoctx == 0) return false;
  return spec->level_szelvotrcspec == 0 ||
         szelvo_trace_on(os, spec->mask_szelvotrcspec, spec->level_szelvotrcspec);
}

inline const char *szelvo_trace_spectag(const szelvotrcspec *spec) {
  return spec->tag_szelvotrcspec != nullptr ? spec->tag_szelvotrcspec : "-";
}

// szelvotrcspec (flags or dump mask, level, tag) is the OS context's.

// ---- emission machinery used by the macros ----

enum : uint32_t {
  SZELVO_TRCWAY_NONE = 0,
  SZELVO_TRCWAY_BUF,
  SZELVO_TRCWAY_LVL,
  SZELVO_TRCWAY_LBL,
  SZELVO_TRCWAY_PRT,
};

struct szelvotrcroute {
  uint32_t way_szelvotrcroute;
  uint32_t mask_szelvotrcroute;     // mask word of the leveled pair
  unsigned long long id_szelvotrcroute;
  unsigned long long seq_szelvotrcroute;
};

// Chooses the pair for one line and takes the owner's id and sequence.
void szelvo_trace_route(szelvoctx *os, uint32_t oflags, uint32_t level, uint32_t label,
                        szelvotrcroute *r);
// Advances the owner's sequence; every OS line does, delivered or not.
void szelvo_trace_next(szelvoctx *os);

// Every line handed out ends with a line end. The format of one line: fmt
// itself when it ends with '\n', else fmt with "\n" added, copied into buf
// (fmt unchanged when it does not fit there).
inline constexpr size_t SZELVO_TRC_FMTMAX = 512;
const char *szelvo_trace_endfmt(const char *fmt, char (&buf)[SZELVO_TRC_FMTMAX]);
// Adds the missing line end of a formatted text of length len in a buffer
// of cap bytes, when there is room; returns the new length.
size_t szelvo_trace_endtext(char *text, size_t len, size_t cap);

inline void szelvo_trace_fmtchk(const char *, ...) __attribute__((format(printf, 1, 2)));
inline void szelvo_trace_fmtchk(const char *, ...) {}

template <typename... A>
[[gnu::noinline]] void szelvo_trace_emit(szelvoctx *os, uint32_t oflags, uint32_t level,
                                         uint32_t label, const char *tag, const char *fmt,
                                         A... a) {
  szelvotrcroute r;
  szelvo_trace_route(os, oflags, level, label, &r);
  char endfmt[SZELVO_TRC_FMTMAX];
  if (r.way_szelvotrcroute != SZELVO_TRCWAY_NONE) fmt = szelvo_trace_endfmt(fmt, endfmt);
  const unsigned long long id = r.id_szelvotrcroute, seq = r.seq_szelvotrcroute;
  switch (r.way_szelvotrcroute) {
    case SZELVO_TRCWAY_BUF:
      os->buffered_szelvoctx.fn(label, os->buffered_szelvoctx.hdl, fmt, id, seq, tag, a...);
      break;
    case SZELVO_TRCWAY_LVL:
      os->leveled_szelvoctx.fn(os->leveled_szelvoctx.hdl, r.mask_szelvotrcroute, level, fmt, id,
                               seq, tag, a...);
      break;
    case SZELVO_TRCWAY_LBL:
      os->labelled_szelvoctx.fn(static_cast<uint64_t>(label) << 48, os->labelled_szelvoctx.hdl,
                                fmt, id, seq, tag, a...);
      break;
    case SZELVO_TRCWAY_PRT:
      os->printf_szelvoctx.fn(os->printf_szelvoctx.hdl, fmt, id, seq, tag, a...);
      break;
    default:
      break;
  }
  szelvo_trace_next(os);
}

#define szelvo_trace_tag(os, oflags, level, label, tag, fmt, ...)                             \
  do {                                                                                        \
    szelvoctx *szelvo_to_ = (os);                                                             \
    const uint32_t szelvo_tf_ = (oflags), szelvo_tl_ = (level);                               \
    if (szelvo_trace_on(szelvo_to_, szelvo_tf_, szelvo_tl_)) {                                \
      if (false) szelvo_trace_fmtchk(fmt, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);         \
      szelvo_trace_emit(szelvo_to_, szelvo_tf_, szelvo_tl_, (label), (tag),                   \
                        fmt __VA_OPT__(, ) __VA_ARGS__);                                      \
    }                                                                                         \
  } while (0)

#define szelvo_trace(os, oflags, level, label, fmt, ...)                                      \
  szelvo_trace_tag(os, oflags, level, label, ((oflags) & SZELVO_TRC_ERR) ? "E" : "-",         \
                   fmt __VA_OPT__(, ) __VA_ARGS__)

#define szelvo_trace_ip(os, oflags, level, tag, fmt7, fmt9, ...)                              \
  do {                                                                                        \
    szelvoctx *szelvo_to_ = (os);                                                             \
    const uint32_t szelvo_tf_ = (oflags), szelvo_tl_ = (level);                               \
    if (szelvo_trace_on(szelvo_to_, szelvo_tf_, szelvo_tl_)) {                                \
      const char *szelvo_tt_ = (tag);                                                         \
      bool zelvo_redact_ = false;                                                             \
      if (false) szelvo_trace_fmtchk(fmt7, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);        \
      szelvo_trace_emit(szelvo_to_, szelvo_tf_, szelvo_tl_, 7u, szelvo_tt_,                   \
                        fmt7 __VA_OPT__(, ) __VA_ARGS__);                                     \
      zelvo_redact_ = true;                                                                   \
      if (false) szelvo_trace_fmtchk(fmt9, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);        \
      szelvo_trace_emit(szelvo_to_, szelvo_tf_, szelvo_tl_, 9u, szelvo_tt_,                   \
                        fmt9 __VA_OPT__(, ) __VA_ARGS__);                                     \
      (void)zelvo_redact_;                                                                    \
    }                                                                                         \
  } while (0)

#define szelvo_trace_dmp(os, spec, label, fmt, ...)                                           \
  do {                                                                                        \
    szelvoctx *szelvo_to_ = (os);                                                             \
    const szelvotrcspec *szelvo_ts_ = (spec);                                                 \
    if (szelvo_trace_spec_on(szelvo_to_, szelvo_ts_)) {                                       \
      if (false) szelvo_trace_fmtchk(fmt, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);         \
      szelvo_trace_emit(szelvo_to_, szelvo_ts_->mask_szelvotrcspec,                           \
                        szelvo_ts_->level_szelvotrcspec, (label), szelvo_trace_spectag(szelvo_ts_), \
                        fmt __VA_OPT__(, ) __VA_ARGS__);                                      \
    }                                                                                         \
  } while (0)

#define szelvo_trace_dmp_ip(os, spec, fmt7, fmt9, ...)                                        \
  do {                                                                                        \
    szelvoctx *szelvo_to_ = (os);                                                             \
    const szelvotrcspec *szelvo_ts_ = (spec);                                                 \
    if (szelvo_trace_spec_on(szelvo_to_, szelvo_ts_)) {                                       \
      bool zelvo_redact_ = false;                                                             \
      if (false) szelvo_trace_fmtchk(fmt7, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);        \
      szelvo_trace_emit(szelvo_to_, szelvo_ts_->mask_szelvotrcspec,                           \
                        szelvo_ts_->level_szelvotrcspec, 7u, szelvo_trace_spectag(szelvo_ts_), \
                        fmt7 __VA_OPT__(, ) __VA_ARGS__);                                     \
      zelvo_redact_ = true;                                                                   \
      if (false) szelvo_trace_fmtchk(fmt9, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);        \
      szelvo_trace_emit(szelvo_to_, szelvo_ts_->mask_szelvotrcspec,                           \
                        szelvo_ts_->level_szelvotrcspec, 9u, szelvo_trace_spectag(szelvo_ts_), \
                        fmt9 __VA_OPT__(, ) __VA_ARGS__);                                     \
      (void)zelvo_redact_;                                                                    \
    }                                                                                         \
  } while (0)

#define szelvo_trace_always(os, label, tag, fmt, ...)                                         \
  do {                                                                                        \
    szelvoctx *szelvo_to_ = (os);                                                             \
    if (szelvo_to_->trcon_szelvoctx != 0) {                                                   \
      if (false) szelvo_trace_fmtchk(fmt, 0ULL, 0ULL, "" __VA_OPT__(, ) __VA_ARGS__);         \
      szelvo_trace_emit(szelvo_to_, 0u, 0u, (label), (tag), fmt __VA_OPT__(, ) __VA_ARGS__);  \
    }                                                                                         \
  } while (0)
