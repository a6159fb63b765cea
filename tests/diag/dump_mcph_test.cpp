// Memory-copy and memory-update handle dumps: handles in library-sized
// memory on a UDP context and on the RDS stand-in, the window dump at
// detail 0 and 1, user ports and their bound, the pending zero-copy list
// walked directly and with the guarded scan, and the acknowledgement
// segment on UDP only.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/copy_handles.h"
#include "dumpkit.h"

using namespace dumpkit;

namespace {


// A handle record followed by its window's slots, zeroed, with the
// context's admin port as its ports and one slot in use.
template <typename H>
struct Handle {
  std::vector<uint64_t> mem;
  H *h;
  explicit Handle(zelvoctx *ctx) {
    const size_t bytes = sizeof(H) + ZELVO_SWIN_SLOTS_UDP * ZELVO_SWSLOT_SIZE;
    mem.assign(bytes / 8 + 1, 0);
    h = reinterpret_cast<H *>(mem.data());
    zelvoswin &w = win();
    w.slots_zelvoswin = reinterpret_cast<zelvoswslot *>(h + 1);
    w.kind_zelvoswin = ZELVO_SWIN_RDMA;
    w.tot_cdts_zelvoswin = 4;
    w.status_zelvoswin[1] = ZELVO_SWIN_SLOT_INUSE;
    w.slots_zelvoswin[1].fhdr_zelvoswslot.seqn_zelvofhdr = 9;
    (void)ctx;
  }
  zelvoswin &win();
};
template <>
zelvoswin &Handle<zelvomcph>::win() { return h->swin_zelvomcph; }
template <>
zelvoswin &Handle<zelvomupdh>::win() { return h->win_zelvomupdh; }

std::vector<zt_line> mcph(Ctx &c, zelvomcph *m, uint32_t detail, uint32_t ss = 0) {
  const zelvodmpopt opt{0, 0, ss};
  return capture(c, [&] { zelvodmpmcph_int(c.ctx, m, detail, &opt); });
}

}  // namespace

// The memory-copy block: its head line, the window (header only at detail
// 0, with its slot at 1), the admin port id and port, the counters, and an
// empty pending list as the last line; user ports up to 32.
TEST(DumpMcph, Block) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    Handle<zelvomcph> k(c.ctx);
    zelvomcph *m = k.h;
    m->flags_zelvomcph = 0x4;
    m->rgnno_zelvomcph = 0x12;
    zelvorqh crq{};
    m->crqh_zelvomcph = &crq;
    m->admpid_zelvomcph = c.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    m->admpt_zelvomcph = c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    m->rdma_writes_zelvomcph = 7;
    m->retried_frags_zelvomcph = 3;
    m->rtt_zelvomcph[0] = 16;
    m->rtt_zelvomcph[1] = 32;
    m->rtt_zelvomcph[2] = 128;
    szelvoq_init(&m->zcpyq_zelvomcph);
    const uint32_t napt = zelvo_aggpt_count(&m->admpt_zelvomcph);
    const uint32_t naddr = m->admpid_zelvomcph.ptcnt_zelvoaggpid & 7u;
    for (const uint32_t detail : {0u, 1u}) {
      SCOPED_TRACE(detail);
      const std::vector<zt_line> lines = mcph(c, m, detail);
      ASSERT_GE(lines.size(), 5u);
      EXPECT_EQ(zt_line_body(lines[0].text),
                "RDMA Connect Handle: " + ptr(m) + " flags: 4 rgnno: 0x12 crqh: " + ptr(&crq));
      EXPECT_TRUE(zt_line_matches(lines[1], "(%d<->%d) %s %p : RDMA: %s Active: %s State: %s (%u)",
                                  {"", "", "RDMA Connect Handle", ptr(m), "Yes", "No"}));
      const size_t adm = find_line(lines, "   RDMA Adm Portid");
      EXPECT_EQ(adm, detail == 0 ? 5u : 5u + 2 + 3);  // the window's four lines, then slot 1
      EXPECT_EQ(count_lines(lines, "   Slot: 1 State: INUSE"), detail == 0 ? 0u : 1u);
      const size_t port = find_line(lines, "   RDMA Adm Port", adm + 1);
      EXPECT_EQ(port, adm + 1 + 2 * naddr);
      EXPECT_TRUE(zt_line_matches(lines[port + 1], "zelvo_dmpaggpt: %p flags: 0x%x",
                                  {ptr(&m->admpt_zelvomcph)}));
      const size_t wr = port + 2 + 2 * napt;
      ASSERT_LT(wr + 2, lines.size());
      EXPECT_EQ(zt_line_body(lines[wr].text), "   Num. RDMA Writes: 7 Num. Retried Fragments: 3");
      EXPECT_EQ(zt_line_body(lines[wr + 1].text), "   ertt: 16 delta: 32 avg: 128");
      EXPECT_EQ(zt_line_body(lines[wr + 2].text), "   RDMA pending zcopies");
      EXPECT_EQ(lines.size(), wr + 3);
      EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));
    }
    // User ports: two, then a count past the 32 kept.
    m->userpt_zelvomcph[1] = m->admpt_zelvomcph;
    for (const int32_t n : {2, 40, -1}) {
      SCOPED_TRACE(n);
      m->num_rdma_user_ports_zelvomcph = n;
      const std::vector<zt_line> lines = mcph(c, m, 0);
      const size_t want = n < 0 ? 0 : n > 32 ? 32 : static_cast<size_t>(n);
      EXPECT_EQ(count_lines(lines, "   RDMA User Port["), want);
      if (want > 0) {
        const size_t u1 = find_line(lines, "   RDMA User Port[1]");
        ASSERT_LT(u1 + 1, lines.size());
        EXPECT_TRUE(zt_line_matches(lines[u1 + 1], "zelvo_dmpaggpt: %p flags: 0x%x",
                                    {ptr(&m->userpt_zelvomcph[1])}));
      }
    }
    m->num_rdma_user_ports_zelvomcph = 0;
  });
}

// The pending zero-copy list on the RDS stand-in: every request after the
// heading, directly; with the guarded scan the last 1000 of 1001 and the
// scan's report.
TEST(DumpMcph, PendingZeroCopies) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.rds = true;
    Ctx c(o);
    ASSERT_TRUE(made(c));
    Handle<zelvomcph> k(c.ctx);
    zelvomcph *m = k.h;
    szelvoq_init(&m->zcpyq_zelvomcph);
    std::vector<zelvorqh> rq(1001);
    for (zelvorqh &r : rq) {
      r.type_zelvorqh = zelvorqtypMCPY;
      szelvoq_push_tail(&m->zcpyq_zelvomcph, &r.links_zelvorqh);
    }
    for (const uint32_t ss : {0u, 1u}) {
      SCOPED_TRACE(ss);
      const std::vector<zt_line> lines = mcph(c, m, 1, ss);
      const size_t h = find_line(lines, "   RDMA pending zcopies");
      ASSERT_LT(h + 1, lines.size());
      const size_t shown = ss != 0 ? 1000 : 1001;
      EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 2 * shown);
      EXPECT_TRUE(zt_line_matches(lines[h + 1], "%sZELVORQH %p request type %s %s",
                                  {"\t", ptr(&rq[1001 - shown]), "MCPY"}));
      // On RDS a window has two slots at most: the one in use shows.
      EXPECT_EQ(count_lines(lines, "   Slot: "), 1u);
      const size_t t = find_line(lines, "\t TRUNCATED! qllscan  (1000 elem) fail:[ maxelem ]");
      EXPECT_EQ(t < lines.size(), ss != 0);
      if (ss != 0) {
        EXPECT_EQ(t, lines.size() - 1);
      }
    }
  });
}

// The memory-update block: two lines that begin "RDMA Accept Handle:", the
// window, the RDMA port, and the acknowledgement segment on UDP only.
TEST(DumpMcph, UpdateHandle) {
  ZT_NETNS({}, [&] {
    Ctx udp;
    ASSERT_TRUE(made(udp));
    CtxOpts o;
    o.rds = true;
    Ctx rds(o);
    ASSERT_TRUE(made(rds));
    for (Ctx *c : {&udp, &rds}) {
      const bool isrds = c == &rds;
      SCOPED_TRACE(isrds ? "rds" : "udp");
      Handle<zelvomupdh> k(c->ctx);
      zelvomupdh *u = k.h;
      u->rgnno_zelvomupdh = 0x21;
      u->flags_zelvomupdh = 1;
      u->stale_zelvomupdh = {100, 2, 1, 3, 0};
      u->rexmit_ts_zelvomupdh = 200;
      u->rexmit_cnt_zelvomupdh = 5;
      u->dest_zelvomupdh = c->ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
      u->ackmhdr_zelvomupdh.estr_zelvomhdr = 0x01020304;
      u->ackseg_zelvomupdh.v_zelvoseg[0] = {&u->ackmhdr_zelvomupdh, sizeof u->ackmhdr_zelvomupdh};
      u->ackseg_zelvomupdh.vcnt_zelvoseg = 3;
      const std::vector<zt_line> lines =
          capture(*c, [&] { zelvodmpmupdh(c->ctx, u, 1, 0, 0); });
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(zt_line_body(lines[0].text), "RDMA Accept Handle: " + ptr(u) + " flags: 1 rgnno: 0x21");
      EXPECT_EQ(zt_line_body(lines[1].text),
                "RDMA Accept Handle:    norbd ts 100 .rtx 2 .qack 1 .oor 3 rexmit ts 200 .cnt 5");
      EXPECT_TRUE(zt_line_matches(lines[2], "(%d<->%d) %s %p : RDMA: %s Active: %s State: %s (%u)",
                                  {"", "", "RDMA Accept Handle", ptr(u)}));
      const size_t port = find_line(lines, "   Dumping RDMA Port");
      EXPECT_EQ(port, 2u + 4 + 2 + 3);  // window header, its two lines, slot 1
      const size_t napt = zelvo_aggpt_count(&u->dest_zelvomupdh);
      const size_t seg = find_line(lines, "   Dumping ACK Segment");
      if (isrds) {
        EXPECT_EQ(seg, lines.size());
        EXPECT_EQ(lines.size(), port + 2 + 2 * napt);
      } else {
        EXPECT_EQ(seg, port + 2 + 2 * napt);
        ASSERT_LT(seg + 1, lines.size());
        EXPECT_TRUE(zt_line_matches(lines[seg + 1], "\tseg %p: vcnt[%u] dlen[%u]",
                                    {ptr(&u->ackseg_zelvomupdh), "3"}));
        EXPECT_EQ(lines.size(), seg + 7);
      }
      EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));
      // A level above the trace level: nothing.
      set_trace(c->ctx, 1, ZELVO_TRC_MUPD);
      EXPECT_TRUE(capture(*c, [&] { zelvodmpmupdh(c->ctx, u, 1, ZELVO_TRC_MUPD, 2); }).empty());
      set_trace(c->ctx, 0, 0);
    }
  });
}
