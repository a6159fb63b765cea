// Guarded queue scan: what it records and visits, in which order, when it
// stops and what its truncation report says, against the direct walk.
#include <gtest/gtest.h>

#include <vector>

#include "dumpkit.h"

using namespace dumpkit;

namespace {

constexpr const char *kTrunc = "\t TRUNCATED! qllscan  (%d elem) fail:[ %s%s] l:[n:%p p:%p]";

constexpr int kHeadNull = -2;  // the head's own back link is null

struct ScanCase {
  const char *name;
  int n;                 // elements
  int nullprev;          // element whose back link is null (-1 none, kHeadNull the head's)
  uint32_t level;        // options' level, under mask 0x40000
  uint32_t trclevel;     // context trace level (categories 0x40000)
  int first, last;       // elements visited, in list order (last < first: none)
  uint32_t cause;        // ZELVO_QLL_CAUSE_*
  int count;             // recorded count in the report
  bool report;           // the report line passes the filter
};

const ScanCase kCases[] = {
    {"empty", 0, -1, 0, 0, 0, -1, 0, 0, false},
    {"one", 1, -1, 0, 0, 0, 0, 0, 0, false},
    {"thousand", 1000, -1, 0, 0, 0, 999, 0, 0, false},
    {"thousand_and_one", 1001, -1, 0, 0, 1, 1000, ZELVO_QLL_CAUSE_MAXELEM, 1000, true},
    {"null_back_link", 6, 2, 0, 0, 3, 5, ZELVO_QLL_CAUSE_BADLINK, 3, true},
    {"null_back_link_of_last", 4, 3, 0, 0, 0, -1, ZELVO_QLL_CAUSE_BADLINK, 0, true},
    {"null_back_link_of_head", 3, kHeadNull, 0, 0, 0, -1, ZELVO_QLL_CAUSE_BADLINK, 0, true},
    {"report_above_trace_level", 1001, -1, 3, 2, 1, 1000, ZELVO_QLL_CAUSE_MAXELEM, 1000, false},
    {"report_at_trace_level", 1001, -1, 2, 2, 1, 1000, ZELVO_QLL_CAUSE_MAXELEM, 1000, true},
};

struct List {
  szelvoq head;
  std::vector<szelvoq> e;
  explicit List(int n) : e(static_cast<size_t>(n)) {
    szelvoq_init(&head);
    for (szelvoq &q : e) szelvoq_push_tail(&head, &q);
  }
  int index(const szelvoq *q) const { return static_cast<int>(q - e.data()); }
};

std::vector<int> walk(Ctx &c, List &l, uint32_t ssflag, uint32_t level) {
  std::vector<int> seen;
  const zelvodmpopt opt{0x40000, level, ssflag};
  zelvo_dmp_walk(c.ctx, &l.head, &opt, [&](szelvoq *q) {
    seen.push_back(l.index(q));
    return seen.size() < 5000;
  });
  return seen;
}

}  // namespace

TEST(QueueScan, Table) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    for (const ScanCase &k : kCases) {
      SCOPED_TRACE(k.name);
      set_trace(c.ctx, k.trclevel, 0x40000);
      List l(k.n);
      std::vector<int> want;
      for (int i = k.first; i <= k.last; ++i) want.push_back(i);
      const bool sound = k.nullprev == -1 && k.cause == 0;
      if (sound) {
        // The direct walk visits the same elements in the same order.
        EXPECT_EQ(walk(c, l, 0, k.level), want);
      }
      if (k.nullprev == kHeadNull) l.head.prev_szelvoq = nullptr;
      else if (k.nullprev >= 0) l.e[static_cast<size_t>(k.nullprev)].prev_szelvoq = nullptr;

      // The record itself.
      zelvoqll rec;
      const zelvodmpopt opt{0x40000, k.level, 1};
      zelvoqfor_lockless_init(c.ctx, &l.head, &rec, &opt);
      EXPECT_EQ(rec.cause_zelvoqll, k.cause);
      EXPECT_EQ(rec.cnt_zelvoqll, static_cast<uint32_t>(want.size()));
      EXPECT_EQ(rec.left_zelvoqll, rec.cnt_zelvoqll);
      EXPECT_EQ(rec.mask_zelvoqll, 0x40000u);
      EXPECT_EQ(rec.level_zelvoqll, k.level);
      // Stop links: the head's when complete, the failing element's on a
      // bad link, the first left out's at the limit.
      const szelvoq *stop = &l.head;
      if (k.cause == ZELVO_QLL_CAUSE_MAXELEM) stop = &l.e[0];
      if (k.cause == ZELVO_QLL_CAUSE_BADLINK)
        stop = k.nullprev == kHeadNull ? nullptr : &l.e[static_cast<size_t>(k.nullprev)];
      if (stop != nullptr) {
        EXPECT_EQ(rec.stopnext_zelvoqll, stop->next_szelvoq);
        EXPECT_EQ(rec.stopprev_zelvoqll, stop->prev_szelvoq);
      } else {
        EXPECT_EQ(rec.stopnext_zelvoqll, nullptr);
        EXPECT_EQ(rec.stopprev_zelvoqll, nullptr);
      }

      // The walk through the guarded scan and its report.
      std::vector<int> seen;
      const std::vector<zt_line> lines = capture(c, [&] { seen = walk(c, l, 1, k.level); });
      EXPECT_EQ(seen, want);
      if (!k.report) {
        EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0].text);
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].label, 9u);
      EXPECT_TRUE(zt_line_matches(lines[0], kTrunc));
      const std::string body = fmt(kTrunc, k.count,
                    (k.cause & ZELVO_QLL_CAUSE_BADLINK) ? "badlink " : "",
                    (k.cause & ZELVO_QLL_CAUSE_MAXELEM) ? "maxelem " : "",
                    static_cast<void *>(rec.stopnext_zelvoqll),
                    static_cast<void *>(rec.stopprev_zelvoqll));
      EXPECT_EQ(zt_line_body(lines[0].text), body);
      EXPECT_TRUE(zt_check_twins(lines, {}));
    }
  });
}

// A visitor that stops early still gets the report, and an end call on a
// scan that was complete prints nothing.
TEST(QueueScan, EarlyStopAndQuietEnd) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    List l(1001);
    std::vector<int> seen;
    const zelvodmpopt opt{0, 0, 1};
    const std::vector<zt_line> lines = capture(c, [&] {
      zelvo_dmp_walk(c.ctx, &l.head, &opt, [&](szelvoq *q) {
        seen.push_back(l.index(q));
        return seen.size() < 3;
      });
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("(1000 elem) fail:[ maxelem ]"), std::string::npos);

    List small(3);
    zelvoqll rec;
    zelvoqfor_lockless_init(c.ctx, &small.head, &rec, &opt);
    EXPECT_EQ(rec.cause_zelvoqll, 0u);
    EXPECT_TRUE(capture(c, [&] { zelvoqfor_lockless_end(&rec); }).empty());
  });
}
