// Port dumps: the live port of a connection between two processes with
// receives posted through the receive call (counted, dumped up to the
// limit by detail), queued empty receives, accept handles waiting to
// acknowledge and with pending RDMA reads; the guarded scan of a context
// whose client names ask for it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/flags.h"
#include "livekit.h"

using namespace dumpkit;
using livekit::AchCopy;

namespace {

// The dump's text is compared with these templates character by character, so a change in the
// dumper's wording or field order has to be made here too. The pointer argument is cast to void *
// and the counters to int because that is what the conversions take.
constexpr const char *kHead = "ZELVOT %p portno = %d";
constexpr const char *kFlags = "\tflags=%x nreqs=%d free_rbufs=%d msgsz=%d min_frag_sz_ach=%d";

// First lines of accept-handle blocks.
size_t ach_blocks(const std::vector<zt_line> &lines) {
  size_t n = 0;
  for (const zt_line &l : lines) {
    const std::string b = zt_line_body(l.text);
    // A handle's block is recognised by its first line alone: rfind with position 0 is a prefix
    // test, and " on port " keeps out further lines that begin the same way. The truth value adds
    // 0 or 1 to the count.
    n += b.rfind("ZELVOACH 0", 0) == 0 && b.find(" on port ") != std::string::npos;
  }
  return n;
}

// Runs the internal port dump with a chosen detail and the default options, except for ss: 0 walks
// the queues directly, a nonzero value asks for the guarded scan.
std::vector<zt_line> dump(Ctx &c, zelvot *pt, uint32_t detail, uint32_t ss = 0) {
  const zelvodmpopt opt{0, 0, ss};
  return capture(c, [&] { zelvodmppt_int(c.ctx, pt, detail, &opt); });
}

// One receive and its buffer, allocated together. The port's queue links run through the request
// itself, so its address must not change while it is posted; holding each one by unique_ptr keeps
// it in place when the vector grows.
struct Posted {
  zelvorqh r{};
  uint8_t buf[64] = {};
};


}  // namespace

// Receives posted on the live port: the counts at detail 1, at most 100
// dumped at detail 2 (also with exactly 100), all from detail 3, and the
// empty list's line; queued empty receives and the thin entry point.
TEST(DumpPort, LiveReceives) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    zelvot *pt = s.pt();
    std::vector<std::unique_ptr<Posted>> rq;
    for (int i = 0; i < 150; i++) {
      rq.push_back(std::make_unique<Posted>());
      zelvosegv v{rq.back()->buf, sizeof rq.back()->buf};
      ASSERT_EQ(zelvovrcv(c.ctx, pt, 1, &v, 0, &rq.back()->r, nullptr, 0), 1);
    }
    std::vector<zt_line> lines = dump(c, pt, 1);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(zt_line_body(lines[0].text), fmt(kHead, static_cast<void *>(pt), int(pt->ptno_zelvot)));
    EXPECT_EQ(zt_line_body(lines[1].text),
              fmt(kFlags, pt->flags_zelvot, int(pt->nreqs_zelvot), int(pt->free_rbufs_zelvot),
                  int(pt->msgsz_zelvot), int(pt->min_frag_sz_ach)));
    EXPECT_EQ(zt_line_body(lines[2].text), "  OS Level Port");
    EXPECT_TRUE(zt_line_matches(lines[3], "zelvo_dmpaggpt: %p flags: 0x%x", {ptr(&pt->addr_zelvot)}));
    const size_t id = find_line(lines, "  OS Level Port ID");
    // Four lines come first (heading, flags, "OS Level Port" and the aggregate line), then two for
    // each port in the aggregate. With one port the id heading is therefore at index 6.
    EXPECT_EQ(id, 4 + 2 * zelvo_aggpt_count(&pt->addr_zelvot));
    EXPECT_TRUE(zt_line_matches(lines[id + 1], "%s  ZELVOGPID Internet address %s %s port number %d, mask %d",
                                {"", "127.0.0.1"}));
    const size_t pend = find_line(lines, "  Pending receive requests");
    // find_line gives lines.size() when nothing matches, so this assertion also ends the test on a
    // missing heading, before the indexes below run past the end.
    ASSERT_LT(pend + 1, lines.size());
    EXPECT_EQ(zt_line_body(lines[pend + 1].text), "\tThere are 150 pending receive requests on this port");
    EXPECT_EQ(zt_line_body(lines[pend + 2].text), "  queued empty receive requests");
    EXPECT_EQ(zt_line_body(lines[pend + 3].text), "\tNo queued empty receive requests");
    EXPECT_EQ(zt_line_body(lines[pend + 4].text), "   Accept handles with Pending Acks");
    EXPECT_EQ(zt_line_body(lines[pend + 5].text), "\tNo pending acks to deliver on this port");
    EXPECT_EQ(zt_line_body(lines[pend + 6].text), "   Accept handles with Pending RDMAs");
    // The RDMA heading at pend + 6 is the last line: an empty pending-RDMA list prints no count
    // and no "none" line.
    EXPECT_EQ(lines.size(), pend + 7);
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));
    // The thin entry point: detail 1.
    EXPECT_EQ(bodies(capture(c, [&] { zelvodmppt(c.ctx, pt, 1, 0, 0); })), bodies(lines));

    // For each detail: how many requests are dumped, whether the truncation line appears, and the
    // number in the closing count line. At detail 2 that number is 100 although 150 are queued,
    // because the walk stops at the limit.
    struct Case {
      uint32_t detail;
      size_t dumped;
      bool trunc;
      int shown;
    } cases[] = {{0, 0, false, 150}, {2, 100, true, 100}, {3, 150, false, 150}};
    for (const Case &k : cases) {
      SCOPED_TRACE(k.detail);
      lines = dump(c, pt, k.detail);
      // A dumped request takes three lines: the main line, its redacted twin with the same start,
      // and the segment line. At detail 2 that makes 200 request lines and 100 segment lines.
      EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 2 * k.dumped);
      EXPECT_EQ(count_lines(lines, "\t   seg: "), k.dumped);
      const size_t p = find_line(lines, "  Pending receive requests");
      if (k.dumped > 0) {
        EXPECT_TRUE(zt_line_matches(lines[p + 1], "%sZELVORQH %p %s", {"\t", ptr(&rq[0]->r)}));
        // Request number i, from 0, starts at p + 1 + 3 * i. For the last of 100 this is p + 298,
        // which is what p + 3 * dumped - 2 gives; checking it shows that the dump keeps the
        // posting order.
        EXPECT_TRUE(zt_line_matches(lines[p + 3 * k.dumped - 2], "%sZELVORQH %p %s",
                                    {"\t", ptr(&rq[k.dumped - 1]->r)}));
      }
      const size_t t = find_line(lines, "\ttruncated entries");
      EXPECT_EQ(t < lines.size(), k.trunc);
      if (k.trunc) {
        EXPECT_EQ(t, p + 1 + 3 * k.dumped);
      }
      // The count line follows the blocks and, if present, the truncation line: p + 1 at detail 0,
      // p + 302 at detail 2, p + 451 at detail 3.
      EXPECT_EQ(zt_line_body(lines[p + 1 + 3 * k.dumped + (k.trunc ? 1 : 0)].text),
                "\tThere are " + std::to_string(k.shown) + " pending receive requests on this port");
    }

    // Exactly 100: the hundredth dump reaches the limit.
    zelvooserr err{};
    // Cancelling the last fifty leaves rq[0] to rq[99] posted. The dump that follows expects the
    // cancelled ones to be off the queue already.
    for (int i = 100; i < 150; i++) zelvocncl(&err, c.ctx, &rq[i]->r, nullptr, 0);
    lines = dump(c, pt, 2);
    EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 200u);
    const size_t t = find_line(lines, "\ttruncated entries");
    ASSERT_LT(t + 1, lines.size());
    EXPECT_EQ(zt_line_body(lines[t + 1].text), "\tThere are 100 pending receive requests on this port");

    // Queued empty receives.
    std::vector<zelvorqh> empty(3);
    // These requests are linked in by hand, not posted. The vector has its full size from the
    // start, so the elements do not move while the port's queue points at them.
    for (zelvorqh &r : empty) {
      r.type_zelvorqh = zelvorqtypRCV;
      szelvoq_push_tail(&pt->emptyq_zelvot, &r.links_zelvorqh);
    }
    lines = dump(c, pt, 2);
    // Unlinked before any assertion: a failing ASSERT leaves the lambda at once, and the live port
    // would keep links into a destroyed vector.
    for (zelvorqh &r : empty) szelvoq_remove(&r.links_zelvorqh);
    const size_t e = find_line(lines, "  queued empty receive requests");
    ASSERT_LT(e + 10, lines.size());
    EXPECT_TRUE(zt_line_matches(lines[e + 1], "%sZELVORQH %p %s", {"\t", ptr(&empty[0])}));
    // Three requests of three lines each put the count line at e + 1 + 9.
    EXPECT_EQ(zt_line_body(lines[e + 10].text), "\tThere are 3 queued empty requests on this port");

    for (int i = 0; i < 100; i++) zelvocncl(&err, c.ctx, &rq[i]->r, nullptr, 0);
    // Gives the library up to 400 turns to let go of the cancelled requests, whose memory goes
    // away with rq. The loop ends early once none is busy.
    for (int i = 0; i < 400; i++) {
      bool busy = false;
      for (auto &p : rq) busy = busy || zelvo_rqh_busy(&p->r);
      if (!busy) break;
      c.wait(0);
    }
    lines = dump(c, pt, 2);
    const size_t p = find_line(lines, "  Pending receive requests");
    ASSERT_LT(p + 2, lines.size());
    EXPECT_EQ(zt_line_body(lines[p + 1].text), "\tNo pending receive requests");
    EXPECT_EQ(zt_line_body(lines[p + 2].text), "  queued empty receive requests");
  });
}

// Accept handles waiting to acknowledge, and the context's pending-RDMA
// list: twelve of the port's handles (ten dumped at detail 1, all at
// detail 2), one of another port not counted, none of the port: count 0.
TEST(DumpPort, HandleLists) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    zelvot *pt = s.pt();
    zelvot other{};
    std::vector<std::unique_ptr<AchCopy>> hs;
    // Thirteen copies of the connection's accept handle; number 5 belongs to the other port, which
    // leaves twelve for pt.
    for (int i = 0; i < 13; i++) hs.push_back(std::make_unique<AchCopy>(s.ach, i == 5 ? &other : pt));
    szelvoq *rdma = &c.ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx;
    const szelvoq saved = *rdma;
    // The list has to be empty here, because the initialisation below would drop whatever was
    // linked on it.
    ASSERT_TRUE(szelvoq_isempty(rdma));
    szelvoq_init(rdma);
    for (auto &h : hs) szelvoq_push_tail(rdma, &h->a->pzcpylink_zelvoach);
    // Handle 0 is now on two lists at once, which works because each list has its own link member
    // in the handle.
    szelvoq_push_tail(&pt->ackq_zelvot, &hs[0]->a->ackl_zelvoach);

    for (const uint32_t detail : {1u, 2u}) {
      SCOPED_TRACE(detail);
      const std::vector<zt_line> lines = dump(c, pt, detail);
      const size_t acks = find_line(lines, "   Accept handles with Pending Acks");
      const size_t rd = find_line(lines, "   Accept handles with Pending RDMAs");
      ASSERT_LT(rd, lines.size());
      EXPECT_TRUE(zt_line_matches(lines[acks + 1], "ZELVOACH %p on port %p %s", {ptr(hs[0]->a), ptr(pt)}));
      EXPECT_EQ(find_line(lines, "\tNo pending acks to deliver on this port"), lines.size());
      // Counting starts at the RDMA heading, otherwise handle 0's block in the acknowledge section
      // would be counted as well.
      std::vector<zt_line> tail(lines.begin() + static_cast<long>(rd), lines.end());
      EXPECT_EQ(ach_blocks(tail), detail == 1 ? 10u : 12u);
      // The total stays 12 at detail 1 too, where just ten blocks are printed: the limit stops the
      // dumping, not the counting.
      EXPECT_EQ(zt_line_body(lines.back().text),
                "\tThere are 12 accept handles with pending RDMA READS on this port");
      EXPECT_EQ(lines.back().label, 9u);
      EXPECT_EQ(count_lines(tail, "ZELVOACH " + ptr(hs[5]->a)), 0u);
    }
    // The port outlives the handle copies, so its acknowledge queue must not keep a link to one of
    // them.
    szelvoq_remove(&hs[0]->a->ackl_zelvoach);

    // The list holds only another port's handle.
    szelvoq_init(rdma);
    szelvoq_push_tail(rdma, &hs[5]->a->pzcpylink_zelvoach);
    std::vector<zt_line> lines = dump(c, pt, 1);
    EXPECT_EQ(zt_line_body(lines.back().text),
              "\tThere are 0 accept handles with pending RDMA READS on this port");
    *rdma = saved;
    szelvoq_init(rdma);
    lines = dump(c, pt, 1);
    // A truly empty list ends the dump at the heading, unlike the list above with only a foreign
    // handle, which still printed a count of 0.
    EXPECT_EQ(zt_line_body(lines.back().text), "   Accept handles with Pending RDMAs");
  });
}

// The guarded-scan flag, set at creation for the client names that ask
// for it: 1500 pending requests at detail 1 count 1000 and end with the
// scan's report; walked directly they count 1500.
TEST(DumpPort, GuardedScan) {
  ZT_NETNS({}, [&] {
    for (const char *role : {"SendPort", "RemoteReceivePort", "Other"}) {
      SCOPED_TRACE(role);
      zt_madectx m("Vindral");
      m.args.role_zelvociniargs = role;
      ASSERT_EQ(m.create(), 1);
      const bool guarded = std::strcmp(role, "Other") != 0;
      EXPECT_EQ((m.ctx->iflags_zelvoctx & ZELVO_IFLG_GUARDED) != 0, guarded);
      if (guarded) {
        // A port made by hand, zeroed except for the three queue heads. Those need initialising
        // because the dump walks them, and an empty list is not all zeros.
        auto pt = std::make_unique<zelvot>();
        for (szelvoq *q : {&pt->rcvq_zelvot, &pt->emptyq_zelvot, &pt->ackq_zelvot}) szelvoq_init(q);
        std::vector<zelvorqh> rq(1500);
        for (zelvorqh &r : rq) szelvoq_push_tail(&pt->rcvq_zelvot, &r.links_zelvorqh);
        // The same queue is dumped twice: first with the flag the context got at creation, then
        // with 0 for the direct walk.
        for (const uint32_t ss : {m.ctx->iflags_zelvoctx & ZELVO_IFLG_GUARDED, 0u}) {
          m.client.lines.clear();
          const uint32_t saved = m.ctx->callflags;
          // The internal dump is entered directly, so the in-library call flag is set around it by
          // hand and the earlier flags are put back afterwards.
          zelvo_callflags_set(m.ctx, ZELVO_CALL_INLIB);
          const zelvodmpopt opt{0, 0, ss};
          zelvodmppt_int(m.ctx, pt.get(), 1, &opt);
          zelvo_callflags_set(m.ctx, saved);
          const std::vector<zt_line> lines = zt_trace_lines(m.client.lines);
          const size_t tr = find_line(lines, "\t TRUNCATED! qllscan  (1000 elem) fail:[ maxelem ]");
          const size_t n = find_line(lines, "\tThere are ");
          ASSERT_LT(n, lines.size());
          if (ss != 0) {
            // The scan gives up after 1000 elements and its report stands directly before the
            // count line. In the direct walk tr equals lines.size(), meaning no report.
            EXPECT_EQ(tr + 1, n);
            EXPECT_EQ(zt_line_body(lines[n].text), "\tThere are 1000 pending receive requests on this port");
          } else {
            EXPECT_EQ(tr, lines.size());
            EXPECT_EQ(zt_line_body(lines[n].text), "\tThere are 1500 pending receive requests on this port");
          }
        }
      }
      m.destroy();
    }
  });
}
