// Deferred-trace buffer: lines made while no library call runs are kept
// here as records of one label byte, the text and its NUL, and replayed by
// the next exported call. The writer runs in the alarm handler, so it
// formats in place and allocates nothing.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/trace.h"

namespace {

uint64_t &lost_traces(zelvoctx *ctx) {
  zelvomstat *ms = ctx->mstat_zelvoctx;
  if (ms == nullptr) ms = &ctx->diag_zelvoctx.defstat_zelvoctx;
  return ms->lost_traces_zelvomstat;
}

// No room left: stop storing until the next replay.
void mark_full(zelvotrcst &t) {
  t.dflags_zelvotrcst |= ZELVO_TRC_TRUNC;
  t.dbuf_zelvotrcst[t.dsize_zelvotrcst - 1] = '\0';
}

// Hands a finished line (prefix included) to the labelled callback, else
// the printf-like one, as "%s".
void hand_over(zelvoctx *ctx, uint32_t label, const char *text) {
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr) return;
  void *hdl = (ctx->flags1_zelvoctx & ZELVO_F1_CTXHDL) && ctx->osready_zelvoctx
                  ? static_cast<void *>(ctx)
                  : ctx->hdl_zelvoctx;
  if (cb->trclbl_zelvoclientcb != nullptr)
    cb->trclbl_zelvoclientcb(static_cast<uint64_t>(label) << 48, hdl, "%s", text);
  else if (cb->trace_zelvoclientcb != nullptr)
    cb->trace_zelvoclientcb(hdl, "%s", text);
}

// A context without a buffer hands the line over at once, as text.
void deliver_now(zelvoctx *ctx, uint32_t label, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void deliver_now(zelvoctx *ctx, uint32_t label, const char *fmt, va_list ap) {
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return;
  const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  szelvo_trace_endtext(line, len, sizeof line);
  hand_over(ctx, label, line);
}

}  // namespace

void zelvo_trace_alarm(uint32_t label, void *hdl, const char *fmt, ...) {
  zelvoctx *ctx = static_cast<zelvoctx *>(hdl);
  zelvotrcst &t = ctx->trc_zelvoctx;
  va_list ap;
  va_start(ap, fmt);
  if (t.dbuf_zelvotrcst == nullptr || t.dsize_zelvotrcst == 0) {
    deliver_now(ctx, label, fmt, ap);
    va_end(ap);
    return;
  }
  if (t.dflags_zelvotrcst & (ZELVO_TRC_TRUNC | ZELVO_TRC_FMTERR)) {
    ++lost_traces(ctx);
    va_end(ap);
    return;
  }
  int64_t remaining = static_cast<int64_t>(t.dsize_zelvotrcst) - t.dwpos_zelvotrcst;
  if (remaining < 2) {
    // Not even a label and an empty text fit: the line is lost.
    ++lost_traces(ctx);
    mark_full(t);
    va_end(ap);
    return;
  }
  char *w = t.dbuf_zelvotrcst + t.dwpos_zelvotrcst;
  w[0] = static_cast<char>(label);
  w[1] = '\0';
  t.dwpos_zelvotrcst += 1;
  remaining -= 1;

  const int n = std::vsnprintf(w + 1, static_cast<size_t>(remaining), fmt, ap);
  va_end(ap);
  if (n < 0) {
    t.dflags_zelvotrcst |= ZELVO_TRC_FMTERR;
    ++lost_traces(ctx);
    mark_full(t);
    return;
  }
  // A text without its line end gets one; a line that cannot hold it
  // whole is cut.
  const bool ended = n != 0 && w[n] == '\n';
  const int64_t need = static_cast<int64_t>(n) + (ended ? 1 : 2);
  if (need > remaining) {
    // The cut text stays behind the write position; the replay reports it.
    ++lost_traces(ctx);
    mark_full(t);
    return;
  }
  const size_t len = szelvo_trace_endtext(w + 1, static_cast<size_t>(n), static_cast<size_t>(remaining));
  const int stored = static_cast<int>(len);
  t.dwpos_zelvotrcst += static_cast<uint32_t>(stored) + 1;
  remaining -= stored + 1;
  if (remaining == 0) mark_full(t);
}

void zelvo_trace_flush(zelvoctx *ctx) {
  zelvotrcst &t = ctx->trc_zelvoctx;
  uint64_t &lost = lost_traces(ctx);
  const uint32_t flags = t.dflags_zelvotrcst;

  if (flags & ZELVO_TRC_FMTERR)
    zelvo_trace_direct(ctx, ZELVO_LBL_VAR,
                       "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: buffing failure %u traces lost\n",
                       static_cast<unsigned>(lost));
  if (flags & ZELVO_TRC_TRUNC)
    zelvo_trace_direct(ctx, ZELVO_LBL_VAR,
                       "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: output truncated %d traces lost\n",
                       static_cast<int>(lost));

  char *buf = t.dbuf_zelvotrcst;
  const uint32_t used = buf != nullptr ? t.dwpos_zelvotrcst : 0;
  if (used != 0) {
    zelvo_trace_direct(ctx, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: start\n");
    if (used < 2) {
      zelvo_trace_direct(ctx, ZELVO_LBL_CONST,
                         "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: buffer overrun - missing/invalid "
                         "security label and/or null terminated buffer\n");
    } else {
      uint32_t p = 0;
      bool replayed = false;
      bool skip_end = false;
      for (;;) {
        const uint32_t label = static_cast<uint8_t>(buf[p]);
        const char *text = buf + p + 1;
        const uint32_t left = used - (p + 1);
        const size_t len = strnlen(text, left);
        if (len >= left) {
          // The text's NUL lies beyond what was written: a broken record.
          zelvo_trace_direct(ctx, ZELVO_LBL_CONST,
                             "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: buffer overrun\n");
          skip_end = !replayed;  // the end line only follows a replayed record
          break;
        }
        hand_over(ctx, label, text);
        replayed = true;
        p += 1 + static_cast<uint32_t>(len) + 1;
        const uint32_t rest = used - p;
        if (rest == 0) break;
        if (rest < 2) {
          zelvo_trace_direct(ctx, ZELVO_LBL_CONST,
                             "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: buffer overrun - "
                             "missing/invalid security label\n");
          break;
        }
      }
      if (!skip_end)
        zelvo_trace_direct(ctx, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: ZELVO_TRACE_FLUSH: end\n");
    }
  }

  // Reset, whatever was found. A lost line may have left a cut text and the
  // closing NUL behind the write position: clear the whole buffer then.
  lost = 0;
  if (buf != nullptr) {
    const uint32_t dirty = (flags & (ZELVO_TRC_TRUNC | ZELVO_TRC_FMTERR)) ? t.dsize_zelvotrcst : used;
    std::memset(buf, 0, dirty);
  }
  t.dwpos_zelvotrcst = 0;
  t.dflags_zelvotrcst &= ~(ZELVO_TRC_TRUNC | ZELVO_TRC_FMTERR);
}
