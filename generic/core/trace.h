// Trace emitter and deferred-trace buffer.
//
// Every line of the generic layer is emitted with zelvo_trace(ctx, cat,
// level, label, fmt, ...): fmt begins with the "ZELVO:[%llx.%lld]{%s}: "
// prefix, whose three values (trace id, line sequence, operation tag) the
// emitter supplies; the remaining arguments follow as in printf and are
// checked against fmt at compile time. The line is filtered by level and
// category before anything is formatted, then handed to the client's
// callbacks with the original format and arguments, or stored in the
// deferred-trace buffer while no library call runs. Every line ends with a
// line end: a format without a final '\n' is handed over with one added.
//
// A line that shows an address is emitted as a twin with zelvo_trace_ip:
// first with label 7 and the address in clear, then with label 9 and the
// redacted format; each address argument is written ZELVO_IPTXT(ip) and
// prints as dotted text in the first line and as "R:%llX" in the second.
// Arguments of a twin are evaluated once per line.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/ctx.h"
#include "osd/ipstr.h"
#include "osd/trace.h"

// Security labels of trace lines.
inline constexpr uint32_t ZELVO_LBL_CLEAR = 7;     // shows an address in clear
inline constexpr uint32_t ZELVO_LBL_VAR = 9;       // variable content, no clear address
inline constexpr uint32_t ZELVO_LBL_CONST = 10;    // constant text

// Trace categories: the bits of the category mask a line is filtered by,
// each named once. A line of several categories ORs them; the trace bits of
// the creation arguments turn them on one by one.
inline constexpr uint32_t ZELVO_TRC_CON = 0x40000;     // connections, ports, paths, set-up
inline constexpr uint32_t ZELVO_TRC_SND = 0x80000;     // sends and their windows
inline constexpr uint32_t ZELVO_TRC_RCV = 0x100000;    // accept handles, windows, receives
inline constexpr uint32_t ZELVO_TRC_WAIT = 0x200000;   // the wait call and its hand-out
inline constexpr uint32_t ZELVO_TRC_CNCL = 0x400000;   // request cancels
inline constexpr uint32_t ZELVO_TRC_POST = 0x800000;   // posts
inline constexpr uint32_t ZELVO_TRC_BIT24 = 0x1000000; // set by creation; no line uses it
// Category of error lines; their placeholder tag is "E".
inline constexpr uint32_t ZELVO_TRC_ERR = 0x2000000;
inline constexpr uint32_t ZELVO_TRC_MCPY = 0x4000000;  // memory copies
inline constexpr uint32_t ZELVO_TRC_MUPD = 0x8000000;  // memory-update handles

// True when a line of this category and level passes the filter.
inline bool zelvo_trace_on(const zelvoctx *ctx, uint32_t cat, uint32_t level) {
  const zelvotrcst &t = ctx->trc_zelvoctx;
  return (level == 0 || level <= t.trclevel_zelvoctx) &&
         (cat == 0 || (cat & t.trcflags_zelvoctx) != 0);
}

// True when the next exported call must replay the deferred-trace buffer:
// it holds lines, or lines were lost since the last replay.
inline bool zelvo_trace_due(const zelvoctx *ctx) {
  const zelvotrcst &t = ctx->trc_zelvoctx;
  return t.dwpos_zelvotrcst != 0 || (t.dflags_zelvotrcst & (ZELVO_TRC_TRUNC | ZELVO_TRC_FMTERR)) != 0;
}

// Stores one line in the deferred-trace buffer: a label byte, the formatted
// text, its NUL. Also the buffered trace function of the OS layer (handle =
// the context). Without a buffer the line goes straight to the callbacks.
void zelvo_trace_alarm(uint32_t label, void *ctx, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Replays the deferred-trace buffer to the client's callbacks, reports lost
// lines, and resets the buffer.
void zelvo_trace_flush(zelvoctx *ctx);

// Body of zelvotrace: sets the effective and the configured trace mask and
// passes the settings down to the OS layer. Result 1.
int zelvoitrace(zelvooserr *err, zelvoctx *ctx, void *spare, uint32_t mask);
// Hands the OS layer its trace flags (built from mask) and level.
void zelvoosdtrace(zelvoctx *ctx, void *spare, uint32_t mask);
// OS trace flags that a category mask turns on.
uint32_t zelvo_trc2osflags(uint32_t mask);
// Trace-flag mapper of the OS layer: the category mask of an OS line.
uint32_t zelvo_mapsstrace(void *hdl, uint32_t osflags, uint32_t level);

// ---- emission machinery used by the macros below ----

enum : uint32_t {
  ZELVO_TRCWAY_NONE = 0,  // no callback: the line is dropped
  ZELVO_TRCWAY_BUF,       // deferred-trace buffer
  ZELVO_TRCWAY_LVL,       // leveled callback (slot 22)
  ZELVO_TRCWAY_LBL,       // labelled callback (slot 32)
  ZELVO_TRCWAY_PRT,       // printf-like callback (slot 0)
};

// Where one line goes and the prefix values it prints.
struct zelvotrcroute {
  uint32_t way_zelvotrcroute;
  uint32_t mask_zelvotrcroute;      // mask word of the leveled callback
  void *hdl_zelvotrcroute;
  unsigned long long id_zelvotrcroute;
  long long seq_zelvotrcroute;
  const char *tag_zelvotrcroute;
};

// Takes the line's trace id, sequence and tag and chooses its way. direct:
// a line of the replay or the assertion routine (labelled, else printf-like;
// never leveled, never buffered).
void zelvo_trace_route(zelvoctx *ctx, uint32_t cat, uint32_t level, uint32_t label, bool direct,
                       zelvotrcroute *r);

// Compile-time format check only; never called.
inline void zelvo_trace_fmtchk(const char *, ...) __attribute__((format(printf, 1, 2)));
inline void zelvo_trace_fmtchk(const char *, ...) {}

// The callers' formats are literals checked by zelvo_trace_fmtchk in the
// macros below; here they are only passed on, so the check of a non-literal
// format is off for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... A>
[[gnu::noinline]] void zelvo_trace_emit(zelvoctx *ctx, uint32_t cat, uint32_t level,
                                        uint32_t label, bool direct, const char *fmt, A... a) {
  zelvotrcroute r;
  zelvo_trace_route(ctx, cat, level, label, direct, &r);
  char endfmt[SZELVO_TRC_FMTMAX];
  if (r.way_zelvotrcroute != ZELVO_TRCWAY_NONE) fmt = szelvo_trace_endfmt(fmt, endfmt);
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  switch (r.way_zelvotrcroute) {
    case ZELVO_TRCWAY_BUF:
      zelvo_trace_alarm(label, ctx, fmt, r.id_zelvotrcroute, r.seq_zelvotrcroute,
                        r.tag_zelvotrcroute, a...);
      break;
    case ZELVO_TRCWAY_LVL:
      cb->trclvl_zelvoclientcb(r.hdl_zelvotrcroute, r.mask_zelvotrcroute, level, fmt,
                               r.id_zelvotrcroute, r.seq_zelvotrcroute, r.tag_zelvotrcroute, a...);
      break;
    case ZELVO_TRCWAY_LBL:
      cb->trclbl_zelvoclientcb(static_cast<uint64_t>(label) << 48, r.hdl_zelvotrcroute, fmt,
                               r.id_zelvotrcroute, r.seq_zelvotrcroute, r.tag_zelvotrcroute, a...);
      break;
    case ZELVO_TRCWAY_PRT:
      cb->trace_zelvoclientcb(r.hdl_zelvotrcroute, fmt, r.id_zelvotrcroute, r.seq_zelvotrcroute,
                              r.tag_zelvotrcroute, a...);
      break;
    default:
      break;
  }
}
#pragma GCC diagnostic pop

// One line through the filter `on` (zelvo_trace_on or zelvo_dump_on).
#define ZELVO_TRACE_IF(on, ctx, cat, level, label, fmt, ...)                                  \
  do {                                                                                        \
    zelvoctx *zelvo_tc_ = (ctx);                                                              \
    const uint32_t zelvo_tm_ = (cat), zelvo_tl_ = (level);                                    \
    if (on(zelvo_tc_, zelvo_tm_, zelvo_tl_)) {                                                \
      if (false) zelvo_trace_fmtchk(fmt, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);           \
      zelvo_trace_emit(zelvo_tc_, zelvo_tm_, zelvo_tl_, (label), false,                       \
                       fmt __VA_OPT__(, ) __VA_ARGS__);                                       \
    }                                                                                         \
  } while (0)

// A twin through the filter `on`: the clear line (label 7) from fmt7, then
// the redacted line (label 9) from fmt9. Address arguments are
// ZELVO_IPTXT(ip).
#define ZELVO_TRACE_IP_IF(on, ctx, cat, level, fmt7, fmt9, ...)                               \
  do {                                                                                        \
    zelvoctx *zelvo_tc_ = (ctx);                                                              \
    const uint32_t zelvo_tm_ = (cat), zelvo_tl_ = (level);                                    \
    if (on(zelvo_tc_, zelvo_tm_, zelvo_tl_)) {                                                \
      bool zelvo_redact_ = false;                                                             \
      if (false) zelvo_trace_fmtchk(fmt7, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);          \
      zelvo_trace_emit(zelvo_tc_, zelvo_tm_, zelvo_tl_, ZELVO_LBL_CLEAR, false,               \
                       fmt7 __VA_OPT__(, ) __VA_ARGS__);                                      \
      zelvo_redact_ = true;                                                                   \
      if (false) zelvo_trace_fmtchk(fmt9, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);          \
      zelvo_trace_emit(zelvo_tc_, zelvo_tm_, zelvo_tl_, ZELVO_LBL_VAR, false,                 \
                       fmt9 __VA_OPT__(, ) __VA_ARGS__);                                      \
      (void)zelvo_redact_;                                                                    \
    }                                                                                         \
  } while (0)

// One line of level `level` and categories `cat` with a security label.
#define zelvo_trace(ctx, cat, level, label, fmt, ...) \
  ZELVO_TRACE_IF(zelvo_trace_on, ctx, cat, level, label, fmt __VA_OPT__(, ) __VA_ARGS__)

// A line that shows addresses, as a twin.
#define zelvo_trace_ip(ctx, cat, level, fmt7, fmt9, ...) \
  ZELVO_TRACE_IP_IF(zelvo_trace_on, ctx, cat, level, fmt7, fmt9 __VA_OPT__(, ) __VA_ARGS__)

// Dumps have their own filter: a line of level 0 is always written, any
// other when its level is at most the trace level and its mask shares a bit
// with the trace categories. The line still carries the mask as its
// category and the level as its level.
inline bool zelvo_dump_on(const zelvoctx *ctx, uint32_t mask, uint32_t level) {
  const zelvotrcst &t = ctx->trc_zelvoctx;
  return level == 0 || (level <= t.trclevel_zelvoctx && (mask & t.trcflags_zelvoctx) != 0);
}
#define zelvo_dtrace(ctx, mask, level, label, fmt, ...) \
  ZELVO_TRACE_IF(zelvo_dump_on, ctx, mask, level, label, fmt __VA_OPT__(, ) __VA_ARGS__)
#define zelvo_dtrace_ip(ctx, mask, level, fmt7, fmt9, ...) \
  ZELVO_TRACE_IP_IF(zelvo_dump_on, ctx, mask, level, fmt7, fmt9 __VA_OPT__(, ) __VA_ARGS__)

// An address argument of zelvo_trace_ip or szelvo_trace_ip (network order):
// dotted text in the clear line, the redaction text in the redacted one.
#define ZELVO_IPTXT(ip) (szelvo_iptxt(zelvo_redact_, (ip)).txt_szelvoiptxt)

// A line that bypasses filter and buffer: labelled callback, else printf-like.
#define zelvo_trace_direct(ctx, label, fmt, ...)                                              \
  do {                                                                                        \
    if (false) zelvo_trace_fmtchk(fmt, 0ULL, 0LL, "" __VA_OPT__(, ) __VA_ARGS__);             \
    zelvo_trace_emit((ctx), 0u, 0u, (label), true, fmt __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)
