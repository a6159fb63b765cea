// Dumps of the two ends of a memory-copy connection: the copier's
// connect handle with its send window, the region port it copies to, the
// user ports it mapped, its counters and its pending zero copies; and the
// region side's update handle with its receive statistics, window, the
// port it answers and its acknowledgement segment.
#include "diag/diag.h"
#include "diag/dump_opts.h"

#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/dump.h"
#include "core/lookup.h"
#include "core/trace.h"
#include "core/wire_dump.h"

namespace {

using ull = unsigned long long;

bool q_linked(const szelvoq &h) { return h.next_szelvoq != nullptr && h.next_szelvoq != &h; }

}  // namespace

void zelvodmpmcph_int(zelvoctx *ctx, zelvomcph *m, uint32_t detail, const zelvodmpopt *opt) {
  if (m == nullptr) return;
  static constexpr zelvodmpopt kAll{};
  if (opt == nullptr) opt = &kAll;
  const uint32_t mask = opt->mask_zelvodmpopt, level = opt->level_zelvodmpopt;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: RDMA Connect Handle: %p flags: %u rgnno: 0x%x crqh: %p\n",
               static_cast<void *>(m), unsigned{m->flags_zelvomcph}, unsigned{m->rgnno_zelvomcph},
               static_cast<void *>(m->crqh_zelvomcph));
  zelvodmpswin(ctx, "RDMA Connect Handle", m, &m->swin_zelvomcph, detail, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    RDMA Adm Portid\n");
  zelvo_dmpaggpid(ctx, &m->admpid_zelvomcph, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    RDMA Adm Port\n");
  zelvo_dmpaggpt(ctx, &m->admpt_zelvomcph, mask, level);
  // A damaged count never reads past the 32 user ports.
  const int32_t nu = m->num_rdma_user_ports_zelvomcph;
  for (int32_t i = 0; i < nu && i < static_cast<int32_t>(ZELVO_RGN_MAX_SHARE_PT_RMT); ++i) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:    RDMA User Port[%d]\n",
                 static_cast<int>(i));
    zelvo_dmpaggpt(ctx, &m->userpt_zelvomcph[i], mask, level);
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    Num. RDMA Writes: %llu Num. Retried Fragments: %llu\n",
               static_cast<ull>(m->rdma_writes_zelvomcph), static_cast<ull>(m->retried_frags_zelvomcph));
  // The round-trip record: the estimate, four times the deviation, eight
  // times the smoothed round trip.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    ertt: %u delta: %u avg: %u\n", m->rtt_zelvomcph[0],
               m->rtt_zelvomcph[1], m->rtt_zelvomcph[2]);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    RDMA pending zcopies\n");
  if (!q_linked(m->zcpyq_zelvomcph)) return;
  zelvo_dmp_walk(ctx, &m->zcpyq_zelvomcph, opt, [&](szelvoq *e) {
    zelvodmprqh_int(ctx, zelvo_rqh_of(e), "\t", mask, level);
    return true;
  });
}

void zelvodmpmcph(zelvoctx *ctx, zelvomcph *m, uint32_t detail, uint32_t, uint32_t) {
  const zelvodmpopt opt{0, 0, 0};
  zelvodmpmcph_int(ctx, m, detail, &opt);
}

void zelvodmpmupdh(zelvoctx *ctx, zelvomupdh *u, uint32_t detail, uint32_t mask, uint32_t level) {
  if (u == nullptr) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: RDMA Accept Handle: %p flags: %u rgnno: 0x%x\n",
               static_cast<void *>(u), u->flags_zelvomupdh, unsigned{u->rgnno_zelvomupdh});
  const zelvostalebd &st = u->stale_zelvomupdh;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: RDMA Accept Handle:    norbd ts %llu .rtx %llu .qack %llu "
               ".oor %llu rexmit ts %llu .cnt %llu\n",
               static_cast<ull>(st.ts_zelvostalebd), static_cast<ull>(st.rtx_zelvostalebd),
               static_cast<ull>(st.qack_zelvostalebd), static_cast<ull>(st.oor_zelvostalebd),
               static_cast<ull>(u->rexmit_ts_zelvomupdh), static_cast<ull>(u->rexmit_cnt_zelvomupdh));
  zelvodmpswin(ctx, "RDMA Accept Handle", u, &u->win_zelvomupdh, detail, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    Dumping RDMA Port\n");
  zelvo_dmpaggpt(ctx, &u->dest_zelvomupdh, mask, level);
  if (zelvo_rds_on(ctx)) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:    Dumping ACK Segment\n");
  zelvodmpseg(ctx, &u->ackseg_zelvomupdh, 1, mask, level);
}
