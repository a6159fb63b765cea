// Wait history dumps: the ring of the latest 16 waits and alarm passes,
// the extended history of 1024-ms slots, and the one-line wait state that
// the RPC time-out check prints. Oldest entries come first; entries and
// slots that were never written are skipped only until the ring has
// wrapped once.
#include "core/clock.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/whist_rec.h"
#include "diag/diag.h"
#include "diag/dump_opts.h"

// Prints recorded waits as tables, oldest first, and a one-line summary of the present wait state.
// zelvoctx_dump_whist walks the short ring and zelvoctx_dump_whistst the ring of saved slots, both
// starting at the stored index and wrapping by modulo; the second also prints the slot still being
// filled, using slot_line for both kinds. Runs of unwritten entries are gathered into one
// "skipped" line, printed just before the next written entry. The two table functions need a
// non-null options pointer, while zelvodmpctxwtonly takes mask and level directly.
void zelvoctx_dump_whist(zelvoctx *ctx, const zelvodmpopt *opt) {
  const uint32_t m = opt->mask_zelvodmpopt, l = opt->level_zelvodmpopt;
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: WAIT HISTORY\n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}: Wait Time  Time since     Fast reaps  Wait Type  Return "
               "Code\n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}:   (ms)     prev wait(ms)  before                           \n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}: ---------  -------------- ----------- ---------  "
               "-----------\n");
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // The index is where the oldest entry of a full ring sits, so starting there and wrapping gives
  // time order. With index 5, the walk visits 5 to 15 and then 0 to 4.
  const uint32_t c = x.whidx_zelvoctx;
  uint32_t skipped = 0;
  for (uint32_t k = 0; k < ZELVO_WHIST_ENTRIES; k++) {
    const uint32_t p = (c + k) % ZELVO_WHIST_ENTRIES;
    const zelvowhent &e = x.whring_zelvoctx[p];
    // Positions from the index upward are unwritten until the ring wraps, and a zero code marks
    // them. Lower positions have been written, so they are printed even if their code is 0.
    if (p >= c && e.rc_zelvowhent == 0) {
      skipped++;
      continue;
    }
    // With index 5 in a ring that has not wrapped, eleven entries are skipped, and this line
    // reports 11 before entry 0. If nothing follows the skipped entries, no such line appears.
    if (skipped != 0) {
      zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:  ... skipped %d empty entries\n",
                   static_cast<int>(skipped));
      skipped = 0;
    }
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %-10u %-14u %-11u %-10s %s\n",
                 e.wtime_zelvowhent, e.gap_zelvowhent, static_cast<unsigned>(e.fastreaps_zelvowhent),
                 e.kind_zelvowhent == 2 ? "ALARM" : "NORMAL", zelvoretcode2str(e.rc_zelvowhent));
  }
}

namespace {

// Prints one row for a saved slot or for the current one. The caller works out the age, because
// the two kinds measure it from different stamps.
void slot_line(zelvoctx *ctx, uint32_t m, uint32_t l, uint64_t age, const zelvowhper &s) {
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %10llu %9d %9u %9u %9u %9u %9u %10u %11x \n",
               static_cast<unsigned long long>(age), static_cast<int>(s.prev_zelvowhper),
               s.ncomp_zelvowhper, s.nwait_zelvowhper, s.nloop_zelvowhper, s.nsel_zelvowhper,
               s.select_zelvowhper, s.nosvc_zelvowhper, s.events_zelvowhper);
}

}  // namespace

void zelvoctx_dump_whistst(zelvoctx *ctx, const zelvodmpopt *opt) {
  const uint64_t now = zelvo_now(ctx);
  const auto *h = static_cast<const zelvowhistst *>(ctx->xfer_zelvoctx.whist_zelvoctx);
  // The extended history is optional: without its record the function prints nothing, not even the
  // headings.
  if (h == nullptr) return;
  const uint32_t m = opt->mask_zelvodmpopt, l = opt->level_zelvodmpopt;
  const uint32_t c = h->idx_zelvowhistst;
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: EXTENDED WAIT HISTORY STATS\n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}: Time       Prev      Ncomp     Nwait     Nloop     Nsel      "
               "Select    No Svc     Events      \n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}: (-ms)      (ms)                                              "
               "(ms)      (ms)                   \n");
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST,
               "ZELVO:[%llx.%lld]{%s}: ---------- --------- --------- --------- --------- --------- "
               "--------- ---------- ----------- \n");
  uint32_t skipped = 0;
  for (uint32_t k = 0; k < ZELVO_WHISTST_PERIODS; k++) {
    const uint32_t p = (c + k) % ZELVO_WHISTST_PERIODS;
    const zelvowhper &s = h->saved_zelvowhistst[p];
    // Same rule as in the short ring, but here a zero time stamp marks a slot that was never
    // written.
    if (p >= c && s.time_zelvowhper == 0) {
      skipped++;
      continue;
    }
    if (skipped != 0) {
      zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:  ...skipped %d empty entries\n",
                   static_cast<int>(skipped));
      skipped = 0;
    }
    // Age of the saved slot: with now at 9000 and a slot time of 7952, the first column shows
    // 1048.
    slot_line(ctx, m, l, now - s.time_zelvowhper, s);
  }
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: current (%d)\n",
               static_cast<int>(c));
  // The slot being filled lives outside the saved array, so the loop does not reach it. Its age
  // counts from the start of the slot, and printing it last keeps the table in time order.
  slot_line(ctx, m, l, now - h->start_zelvowhistst, h->cur_zelvowhistst);
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
}

// Prints stored values only and reads no clock, so the times are those last recorded in the
// context. A null prefix is taken as empty text.
void zelvodmpctxwtonly(zelvoctx *ctx, const char *prefix, uint32_t mask, uint32_t level) {
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %sctxts %llu ms clk %llux wtts %llu ms twait %d s (blk %d) "
               "loop.c %llux loopts %llu (w: -%llu) npid %llu wtid %llu\n",
               prefix != nullptr ? prefix : "", static_cast<unsigned long long>(x.now_zelvoctx),
               static_cast<unsigned long long>(ctx->clk_zelvoctx),
               static_cast<unsigned long long>(x.lastwait_zelvoctx),
               static_cast<int>(ctx->prm_zelvoctx.twait_zelvoprmst),
               static_cast<int>(x.twbusy_zelvoctx),
               static_cast<unsigned long long>(x.loopc_zelvoctx),
               static_cast<unsigned long long>(x.loopts_zelvoctx),
               static_cast<unsigned long long>(x.lastwait_zelvoctx - x.loopts_zelvoctx),
               static_cast<unsigned long long>(x.nopathruns_zelvoctx),
               static_cast<unsigned long long>(x.rounds_zelvoctx));
}
