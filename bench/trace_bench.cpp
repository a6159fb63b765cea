// Cost of a trace line: one that the filter rejects (on every hot path) and
// one delivered to a client callback.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "core/ctx.h"
#include "core/trace.h"
#include "transfer/window.h"  // ZELVO_TRC_CON

namespace {

// Every benchmark builds its own Setup, a context with one label callback and a filter of level 3
// and category ZELVO_TRC_ERR, then traces once per iteration. The level and category passed to the
// call decide whether the filter or the callback is measured, and the callback given to Setup
// decides what delivery costs.
void noop_lbl(uint64_t, void *, const char *, ...) {}

// A client that formats the line, as a real one would.
__attribute__((format(printf, 3, 4))) void format_lbl(uint64_t, void *, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Makes the buffer count as read, so the compiler cannot drop the formatting.
  benchmark::DoNotOptimize(buf);
}

// The context points at the cb member of this same object, so a Setup must stay in place and
// outlive every use of its ctx.
struct Setup {
  Setup(zelvocb_trclbl lbl) : ctx(std::make_unique<zelvoctx>()) {
    cb = {};
    cb.trclbl_zelvoclientcb = lbl;
    ctx->cb_zelvoctx = &cb;
    ctx->callflags = ZELVO_CALL_INLIB;
    ctx->trc_zelvoctx.trclevel_zelvoctx = 3;
    ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_ERR;
  }
  std::unique_ptr<zelvoctx> ctx;
  zelvoclientcb cb;
};

void BM_TraceFilteredByLevel(benchmark::State &state) {
  Setup s(noop_lbl);
  zelvoctx *ctx = s.ctx.get();
  // Hides the pointer from the optimizer, which could otherwise fold the filter's settings into
  // constants.
  benchmark::DoNotOptimize(ctx);
  uint64_t n = 0;
  for (auto _ : state) {
    // Level 5 exceeds the 3 in Setup while the category matches, so the level alone rejects the
    // line.
    zelvo_trace(ctx, ZELVO_TRC_ERR, 5, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: sent %d bytes to %d\n",
                static_cast<int>(n), 3);
    ++n;
    // Forces memory to be read again, so the filter check cannot be hoisted out of the loop.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceFilteredByLevel);

void BM_TraceFilteredByCategory(benchmark::State &state) {
  Setup s(noop_lbl);
  zelvoctx *ctx = s.ctx.get();
  benchmark::DoNotOptimize(ctx);
  for (auto _ : state) {
    // Here level 1 is within 3, and the category is the one that does not match.
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 1, "ZELVO:[%llx.%lld]{%s}: to %s:%d\n",
                   "ZELVO:[%llx.%lld]{%s}: to %s(redacted):%d\n", ZELVO_IPTXT(0x0100000au), 5000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceFilteredByCategory);

void BM_TraceDeliveredNoop(benchmark::State &state) {
  Setup s(noop_lbl);
  zelvoctx *ctx = s.ctx.get();
  for (auto _ : state) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: sent %d bytes to %d\n",
                42, 3);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceDeliveredNoop);

void BM_TraceDeliveredFormatted(benchmark::State &state) {
  Setup s(format_lbl);
  zelvoctx *ctx = s.ctx.get();
  for (auto _ : state) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: sent %d bytes to %d\n",
                42, 3);
  }
}
BENCHMARK(BM_TraceDeliveredFormatted);

void BM_TraceTwinDelivered(benchmark::State &state) {
  Setup s(noop_lbl);
  zelvoctx *ctx = s.ctx.get();
  for (auto _ : state) {
    // Both format strings take the same arguments, so one argument list serves either.
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 1, "ZELVO:[%llx.%lld]{%s}: to %s:%d\n",
                   "ZELVO:[%llx.%lld]{%s}: to %s(redacted):%d\n", ZELVO_IPTXT(0x0100000au), 5000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceTwinDelivered);

}  // namespace
