// The context dump: its frame through the exported call, the switches that
// change it (full detail, hex dumps, the default statistics record, QoS,
// debug settings), the memory-copy handle counts, a context that is not
// initialised, the failure-injection caller below its trace level; the
// wait-result and QoS-level names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dumpkit.h"

#include "core/aggport_rec.h"
#include "core/flags.h"
#include "core/param_state.h"

using namespace dumpkit;

namespace {

constexpr const char *kFirst = "ZELVOCTX: 0x%p ctx %s %s %s";
constexpr const char *kStart = "Dump start: %llu (gtod usec)";
constexpr const char *kComplete = "ZELVOCTX: 0x%p complete";

// Lines of the exported call: it sets the direct output itself.
std::vector<zt_line> exported(Ctx &c, uint32_t detail) {
  c.client.lines.clear();
  zelvodmpctx(c.ctx, nullptr, detail);
  return zt_trace_lines(c.client.lines);
}

size_t count(const std::vector<zt_line> &lines, const std::string &body) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const zt_line &l) {
    return zt_line_body(l.text) == body;
  }));
}
bool has_prefix(const std::vector<zt_line> &lines, const std::string &p) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const zt_line &l) { return zt_line_body(l.text).rfind(p, 0) == 0; });
}
size_t index_of(const std::vector<zt_line> &lines, const std::string &body) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (zt_line_body(lines[i].text) == body) return i;
  return lines.size();
}

}  // namespace

// The frame, labels and twins of a dump of a live context, at each detail.
TEST(DumpCtx, FrameAtEveryDetail) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    for (uint32_t detail : {0u, 1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(detail);
      const std::vector<zt_line> lines = exported(c, detail);
      ASSERT_GT(lines.size(), 40u);
      EXPECT_TRUE(zt_line_matches(lines[0], kFirst,
                                  {ptr(c.ctx), c.ctx->cname_zelvoctx, c.ctx->rname_zelvoctx,
                                   c.ctx->desc_zelvoctx}));
      EXPECT_TRUE(zt_line_matches(lines[1], kStart));
      EXPECT_TRUE(zt_line_matches(lines[lines.size() - 2], kComplete, {ptr(c.ctx)}));
      EXPECT_EQ(zt_line_body(lines.back().text), "");
      EXPECT_EQ(lines.back().label, 10u);
      EXPECT_EQ(zt_line_tag(lines[0].text), "ctx");
      // A UDP context of this build.
      EXPECT_EQ(count(lines, "ZELVO Versions: 3.3.4.2.h2.c1.7(3.2.4.1)"), 1u);
      for (const char *t : {"done Queue", "connection Queue", "sends waiting to be transmitted",
                            "pending ack Queue", "Vrpc requests pending reply", "Port queue",
                            "Region queue", "time handle"})
        EXPECT_EQ(count(lines, t), 1u) << t;
      EXPECT_EQ(count(lines, "\tno completed requests"), 1u);
      EXPECT_EQ(count(lines, "\tno send requests pending ack"), 1u);
      EXPECT_EQ(count(lines, "post port: "), 1u);
      EXPECT_EQ(count(lines, "  not configured"),
                (c.ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) ? 0u : 1u);
      const bool full = detail >= 3;
      EXPECT_EQ(count(lines, "Full connect hdl table"), full ? 1u : 0u);
      EXPECT_EQ(count(lines, "Full mupdh hdl table"), full ? 1u : 0u);
      // No monitor role: the map section only at full detail.
      EXPECT_EQ(count(lines, "Network status map"), full ? 1u : 0u);
      // Without the extended wait history there is no end-time line.
      EXPECT_EQ(has_prefix(lines, "Dump end:"), c.ctx->xfer_zelvoctx.whist_zelvoctx != nullptr);
      // The compact station-map dumps mark their redactions their own way.
      const size_t nm = index_of(lines, "Network status map");
      EXPECT_TRUE(zt_check_twins({lines.begin(), lines.begin() + static_cast<long>(nm)}, {}));
      for (const zt_line &l : lines) {
        const std::string b = zt_line_body(l.text);
        if (l.label == 7) continue;
        // Constant lines carry label 10, lines with values label 9.
        EXPECT_TRUE(l.label == 9 || l.label == 10) << b;
      }
    }
    // The operation tag is cleared again.
    EXPECT_EQ(c.ctx->optag_zelvoctx, nullptr);
  });
}

// Switches of the context that change the dump.
TEST(DumpCtx, SwitchTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvoctx *ctx = c.ctx;
    const uint32_t f1 = ctx->flags1_zelvoctx, ifl = ctx->iflags_zelvoctx;

    // flags1 0x400 raises detail 0 to full; detail 5 stays 5.
    ctx->flags1_zelvoctx = f1 | ZELVO_F1_ASSERTDMP;
    EXPECT_EQ(count(exported(c, 0), "Full connect hdl table"), 1u);
    EXPECT_EQ(count(exported(c, 5), "Full accept hdl table"), 1u);
    ctx->flags1_zelvoctx = f1;

    // flags1 0x4000: hex dumps, one of the whole context at least.
    ctx->flags1_zelvoctx = f1 | ZELVO_F1_HEXDUMP;
    {
      const std::vector<zt_line> lines = exported(c, 0);
      const std::string start = fmt("START MEMORY DUMP, %p, for %u bytes",
                                    static_cast<void *>(ctx), unsigned(sizeof(zelvoctx)));
      EXPECT_EQ(count(lines, start), 1u);
    }
    ctx->flags1_zelvoctx = f1;
    EXPECT_FALSE(has_prefix(exported(c, 0), "START MEMORY DUMP"));

    // The three statistics lines only with the client's own record.
    ctx->iflags_zelvoctx = ifl | ZELVO_IFLG_DEFSTAT;
    EXPECT_FALSE(has_prefix(exported(c, 0), "timed wait receives"));
    ctx->iflags_zelvoctx = ifl & ~ZELVO_IFLG_DEFSTAT;
    {
      const std::vector<zt_line> lines = exported(c, 0);
      EXPECT_TRUE(has_prefix(lines, "blocked "));
      EXPECT_TRUE(has_prefix(lines, "timed wait receives "));
      EXPECT_TRUE(has_prefix(lines, "fast reaps since last wait "));
    }
    ctx->iflags_zelvoctx = ifl;

    // Debug settings: a zero prints nothing, a negative value with its sign.
    uint32_t *dbg = ctx->prm_zelvoctx.dbg_zelvoprmst;
    const uint32_t d1 = dbg[ZELVO_DBG_POST_SIG], d2 = dbg[ZELVO_DBG_DEV_POLL];
    dbg[ZELVO_DBG_POST_SIG] = static_cast<uint32_t>(-7);
    dbg[ZELVO_DBG_DEV_POLL] = 0;
    {
      const std::vector<zt_line> lines = exported(c, 0);
      EXPECT_EQ(count(lines, "DBG post_sig: -7"), 1u);
      EXPECT_FALSE(has_prefix(lines, "DBG dev_poll"));
    }
    dbg[ZELVO_DBG_POST_SIG] = d1;
    dbg[ZELVO_DBG_DEV_POLL] = d2;

    // QoS: the settings line with the level's name and the flag words; a
    // port that is admin and RDMA port names both, admin first.
    zelvoctxconn &cc = ctx->conn_zelvoctx;
    zelvoaggpt *adm = &cc.port_zelvoctx.apt_zelvot;
    zelvoaggpt *const rdma0 = ctx->rgn_zelvoctx.rdmapt_zelvoctx;
    const uint8_t lvl0 = cc.adm_qos_level_zelvoctx;
    ctx->rgn_zelvoctx.rdmapt_zelvoctx = adm;
    cc.qos_port_zelvoctx[3] = adm;
    struct qcase {
      uint8_t level;
      const char *name;
    };
    for (const qcase &q : {qcase{5, "VIP Small"}, qcase{7, "UNKNOWN QOS LEVEL"}}) {
      SCOPED_TRACE(q.level);
      cc.adm_qos_level_zelvoctx = q.level;
      ctx->iflags_zelvoctx = ifl | ZELVO_IFLG_ADMQOS | ZELVO_IFLG_QOSPT | ZELVO_IFLG_NOQOS;
      const std::vector<zt_line> lines = exported(c, 0);
      const std::string qline =
          fmt("qos adm %d/%d -> %d %s rdma %d -> %d flags %s%s", cc.adm_qos_type_zelvoctx,
              cc.adm_qos_msgsz_zelvoctx, q.level, q.name, cc.rdma_qos_type_zelvoctx,
              cc.rdma_qos_level_zelvoctx, "dis ", "has ");
      const size_t qi = index_of(lines, qline);
      ASSERT_LT(qi, lines.size());
      EXPECT_EQ(zt_line_body(lines[qi + 1].text),
                fmt("qos port[%d] = %p %s%s", 3, static_cast<void *>(adm), "admin ", "rdma "));
    }
    // Ports without the settings line get the empty line before them.
    ctx->iflags_zelvoctx = ifl | ZELVO_IFLG_QOSPT;
    {
      const std::vector<zt_line> lines = exported(c, 0);
      const size_t pi = index_of(lines, fmt("qos port[%d] = %p %s%s", 3,
                                            static_cast<void *>(adm), "admin ", "rdma "));
      ASSERT_LT(pi, lines.size());
      EXPECT_EQ(zt_line_body(lines[pi - 1].text), "");
      EXPECT_FALSE(has_prefix(lines, "qos adm "));
    }
    ctx->iflags_zelvoctx = ifl;
    cc.qos_port_zelvoctx[3] = nullptr;
    cc.adm_qos_level_zelvoctx = lvl0;
    ctx->rgn_zelvoctx.rdmapt_zelvoctx = rdma0;

    // The RDMA source port lines by their own bits.
    ctx->iflags_zelvoctx = ifl | ZELVO_CTX_RDMAPT_IS_ADMPT;
    {
      const std::vector<zt_line> lines = exported(c, 0);
      EXPECT_EQ(count(lines, "RDMA source port is same as admin port:"), 1u);
      EXPECT_EQ(count(lines, "RDMA source port:"), 0u);
    }
    ctx->iflags_zelvoctx = ifl;
  });
}

// The memory-copy handle pool line shows the context's own counts and the
// parked count at which cleanup starts, whatever the lists hold.
TEST(DumpCtx, MemoryCopyHandlePoolLineShowsTheContextsCounts) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvoctxrgn &r = c.ctx->rgn_zelvoctx;
    const uint32_t saved[4] = {r.mcph_alloc_zelvoctx, r.mcph_inuse_zelvoctx,
                               r.mcph_inactive_cnt_zelvoctx, r.mcph_thresh_zelvoctx};
    struct Case {
      uint32_t alloc, inuse, inactive, thresh;
    };
    for (const Case k : {Case{0, 0, 0, 0}, Case{3, 2, 1, 512}, Case{7, 0, 7, 512}}) {
      SCOPED_TRACE(k.alloc);
      r.mcph_alloc_zelvoctx = k.alloc;
      r.mcph_inuse_zelvoctx = k.inuse;
      r.mcph_inactive_cnt_zelvoctx = k.inactive;
      r.mcph_thresh_zelvoctx = k.thresh;
      const std::vector<zt_line> lines = exported(c, 0);
      EXPECT_EQ(count(lines, fmt("mcph alloc=%d inuse=%d inactive=%d thresh=%d hashtbl=%p",
                                 int(k.alloc), int(k.inuse), int(k.inactive), int(k.thresh),
                                 static_cast<void *>(r.mcphtbl_zelvoctx))),
                1u);
    }
    r.mcph_alloc_zelvoctx = saved[0];
    r.mcph_inuse_zelvoctx = saved[1];
    r.mcph_inactive_cnt_zelvoctx = saved[2];
    r.mcph_thresh_zelvoctx = saved[3];
  });
}

// A context whose creation has not finished: the dump stops after the
// connection numbers.
TEST(DumpCtx, NotInitedStopsAfterTheConnectionNumbers) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    const uint32_t flags = c.ctx->flags_zelvoctx;
    c.ctx->flags_zelvoctx = flags & ~ZELVO_INITED;
    const std::vector<zt_line> lines =
        capture(c, [&] { zelvoidmpctx(c.ctx, nullptr, 3, 0, 0, 0); });
    c.ctx->flags_zelvoctx = flags;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(zt_line_matches(lines[lines.size() - 2], "ZELVOCTX: 0x%p complete (NOT INITED)",
                                {ptr(c.ctx)}));
    EXPECT_EQ(zt_line_body(lines.back().text), "");
    EXPECT_TRUE(zt_line_matches(lines[lines.size() - 4], "sconno [%x, %x]=%d aconno [%x, %x]=%d"));
    EXPECT_EQ(count(lines, "time handle"), 0u);
    EXPECT_EQ(count(lines, "done Queue"), 0u);
  });
}

// The failure-injection caller: category 0x2000000 at level 1 prints only
// when the context traces that category at that level.
TEST(DumpCtx, FailureInjectionCallerFollowsTheTraceSettings) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    set_trace(c.ctx, 0, ZELVO_TRC_ERR);
    for (const zt_line &l : capture(c, [&] { zelvoidmpctx(c.ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0); }))
      ADD_FAILURE() << l.text;
    set_trace(c.ctx, 1, 0);
    EXPECT_TRUE(capture(c, [&] { zelvoidmpctx(c.ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0); }).empty());
    set_trace(c.ctx, 1, ZELVO_TRC_ERR);
    const std::vector<zt_line> lines =
        capture(c, [&] { zelvoidmpctx(c.ctx, nullptr, 2, ZELVO_TRC_ERR, 1, 0); });
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(zt_line_matches(lines[0], kFirst));
    set_trace(c.ctx, 0, 0);
  });
}

// The exported frame refuses a context that is not one.
TEST(DumpCtx, InvalidContextPrintsNothing) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvodmpctx(nullptr, nullptr, 3);
    const uint32_t magic = c.ctx->magic_zelvoctx;
    c.ctx->magic_zelvoctx = 0;
    c.client.lines.clear();
    zelvodmpctx(c.ctx, nullptr, 3);
    c.ctx->magic_zelvoctx = magic;
    EXPECT_TRUE(zt_trace_lines(c.client.lines).empty());
  });
}

TEST(DumpCtx, ResultAndQosNames) {
  struct rc {
    uint32_t v;
    const char *name;
  };
  for (const rc &r : {rc{1, "SUCC"}, rc{2, "FAIL"}, rc{3, "TIMEDOUT"}, rc{4, "POSTED"},
                      rc{7, "NOTFOUND"}, rc{10, "MOREDATA"}, rc{0, "invalid status code"},
                      rc{5, "invalid status code"}, rc{6, "invalid status code"},
                      rc{8, "invalid status code"}, rc{9, "invalid status code"}})
    EXPECT_STREQ(zelvoretcode2str(r.v), r.name) << r.v;
  const char *const q[] = {"Normal Large", "VIP Small",  "VIP Small",        "VIP Large",
                           "Normal Small", "VIP Small",  "VIP Large",        "UNKNOWN QOS LEVEL"};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(zelvo_qos_level_name(i), q[i]) << i;
}
