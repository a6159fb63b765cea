// The monitor's event history: rows per entry/exit pair, the ring's wrap,
// the row line with its map letters and suffix, the options that print
// every line and add map dumps, and client map buffers in netmap slots.
#include <gtest/gtest.h>

#include <cstdio>

#include "health/entry.h"
#include "health/event_history.h"
#include "monkit.h"

using namespace monkit;
using nsmkit::body;
using nsmkit::g_lines;
using nsmkit::ptr;

namespace {

struct HstCtx : LiveCtx {
  std::vector<zelvoanthstrow> ring = std::vector<zelvoanthstrow>(ZELVO_ANTHST_ROWS);
  explicit HstCtx(uint32_t opts = 0) : LiveCtx(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20, 5, 3, opts) {
    ctx()->ant_zelvoctx.anthst_zelvoctx = ring.data();
    ctx()->ant_zelvoctx.anthst_rows_zelvoctx = ZELVO_ANTHST_ROWS;
    ctx()->ant_zelvoctx.anthst_next_zelvoctx = 0;
  }
  void ev(uint16_t op, uint32_t exitv, const void *fn = nullptr, const void *fm = nullptr,
          const void *tn = nullptr, const void *tm = nullptr, uint32_t a1 = 0, uint32_t a2 = 0,
          uint8_t marks = 0, uint32_t dumpcur = 0) {
    zelvoanthst_eventi(ctx(), op, a1, a2, marks, 3, 513, this, fn, fm, tn, tm, dumpcur, exitv);
  }
  uint32_t next() { return ctx()->ant_zelvoctx.anthst_next_zelvoctx; }
};

std::string hex(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

TEST(Anthst, RowsPerPairAndTheRingWraps) {
  HstCtx h;
  h.now(4242);
  h.ev(ZELVO_ANTHST_PULL, 0);
  EXPECT_EQ(h.next(), 0u) << "an entry event does not move the ring";
  EXPECT_EQ(h.ring[0].op_zelvoanthstrow, ZELVO_ANTHST_PULL);
  EXPECT_EQ(h.ring[0].ctime_zelvoanthstrow, 4242u);
  h.ev(ZELVO_ANTHST_PUSH, 1);
  EXPECT_EQ(h.next(), 1u);
  EXPECT_EQ(h.ring[0].op_zelvoanthstrow, ZELVO_ANTHST_PUSH) << "the exit overwrote its row";
  EXPECT_EQ(h.ring[0].mi_zelvoanthstrow, 3u);
  EXPECT_EQ(h.ring[0].s_zelvoanthstrow, 513u);
  EXPECT_EQ(h.ring[0].obj_zelvoanthstrow, &h);
  EXPECT_NE(h.ring[0].wall_zelvoanthstrow, 0u);
  for (uint32_t i = 1; i < 1024; ++i) {
    h.ev(ZELVO_ANTHST_ADD, 0);
    h.ev(ZELVO_ANTHST_ADD, 2);
  }
  EXPECT_EQ(h.next(), 1024u);
  EXPECT_EQ(h.ring[1023].op_zelvoanthstrow, ZELVO_ANTHST_ADD);
  h.ev(ZELVO_ANTHST_RMV, 1);
  EXPECT_EQ(h.ring[0].op_zelvoanthstrow, ZELVO_ANTHST_RMV) << "the 1025th overwrote row 0";
  EXPECT_EQ(h.ring[1].op_zelvoanthstrow, ZELVO_ANTHST_ADD);
  EXPECT_TRUE(g_lines.empty()) << "trace level 0 without the option prints nothing";

  // A context without a ring records nothing.
  h.ctx()->ant_zelvoctx.anthst_rows_zelvoctx = 0;
  h.ev(ZELVO_ANTHST_PULL, 1);
  EXPECT_EQ(h.next(), 1025u);
}

TEST(Anthst, LineWithMapLettersAndSuffix) {
  HstCtx h;
  h.trace(3, ZELVO_TRC_CON);
  h.now(77);
  zelvonetmap other{};
  nsm stray{};
  zelvonetmap *own = h.netmap();
  h.aflags() |= ZELVO_ANT_MAPCHG;
  h.ev(ZELVO_ANTHST_CMP, 0, &other, h.wmap(), &other, &other.b_zelvonetmap, nip("10.1.0.9"),
       nip("10.1.0.10"), 0x11);
  h.ev(ZELVO_ANTHST_CMP, 5, nullptr, &own->a_zelvonetmap, own, &stray);
  h.ev(17, 1, nullptr, nullptr, nullptr, &own->b_zelvonetmap);
  ASSERT_EQ(g_lines.size(), 6u);
  char sfx[256];
  std::snprintf(sfx, sizeof sfx, "aM m1 fC s%p w%p ;gts=", static_cast<void *>(own),
                static_cast<void *>(h.wmap()));
  char head[256];
  std::snprintf(head, sizeof head,
                "    --> %-6s %10llums f:%#02x %15s%1s %-15s%1s mi:%#02x s:%-5u %p ", "CMP", 77ull, 0u,
                "10.1.0.9", "-", "10.1.0.10", "-", 3u, 513u, static_cast<void *>(&h));
  // The first event: from netmap and its map W, to netmap with its own b.
  const std::string l0 = body(g_lines[0].text);
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(l0.substr(0, std::string(head).size()), head);
  EXPECT_NE(l0.find(" fn" + hex(&other) + ":W tn" + hex(&other) + ":b "), std::string::npos) << l0;
  EXPECT_EQ(g_lines[1].label, 9u);
  EXPECT_EQ(body(g_lines[1].text).find("10.1.0.9"), std::string::npos) << "redacted twin";
  EXPECT_NE(body(g_lines[1].text).find(nsmkit::redact("10.1.0.9")), std::string::npos);
  // The second: the own netmap's A on the from side, a stray map; exit.
  const std::string l2 = body(g_lines[2].text);
  EXPECT_EQ(l2.substr(0, 8), "        ");
  EXPECT_NE(l2.find(" fn-:A tn" + hex(own) + ":" + hex(&stray) + " "), std::string::npos) << l2;
  // Op 17 has no name; B of the own netmap.
  const std::string l4 = body(g_lines[4].text);
  EXPECT_NE(l4.find("    (?]   "), std::string::npos) << l4;
  EXPECT_NE(l4.find(" fn-:- tn-:B "), std::string::npos) << l4;
  // The suffix closes every line.
  EXPECT_NE(l0.find(std::string("us ") + sfx), std::string::npos) << l0;
  EXPECT_EQ(h.next(), 2u);
}

// Level 3 by default, 0 (always) with option 0x100000; the ring moves on
// whether or not the line passed.
TEST(Anthst, TraceOptionPrintsEveryLine) {
  struct c {
    uint32_t opts, level, flags;
    size_t lines;
  };
  for (const c &k : {c{0, 2, ZELVO_TRC_CON, 0}, c{0, 3, ZELVO_TRC_ERR, 0}, c{0, 3, ZELVO_TRC_CON, 2},
                     c{ZELVO_ANTOPT_TRACE, 0, 0, 2}}) {
    HstCtx h(k.opts);
    g_lines.clear();
    h.trace(k.level, k.flags);
    h.ev(ZELVO_ANTHST_PULL, 1);
    EXPECT_EQ(g_lines.size(), k.lines) << k.opts << " " << k.level;
    EXPECT_EQ(h.next(), 1u);
  }
}

// Dump lines of a label, the clear twin of a line with addresses not
// counted.
size_t count_prefix(const std::string &p) {
  size_t n = 0;
  for (const auto &l : g_lines)
    if (l.label != 7 && body(l.text).rfind(std::string("           ") + p, 0) == 0) ++n;
  return n;
}

// Map dumps with option 0x200000: a map inside the netmap of its side is
// not dumped again; the current maps only with the flag and when not
// already given.
TEST(Anthst, MapDumpsWithTheirExclusions) {
  HstCtx h(ZELVO_ANTOPT_MAPDUMP);
  h.trace(3, ZELVO_TRC_CON);
  zelvonetmap other{};
  other.cur_zelvonetmap = &other.a_zelvonetmap;
  other.work_zelvonetmap = &other.b_zelvonetmap;
  nsm stray{};
  g_lines.clear();
  h.ev(ZELVO_ANTHST_PUSH, 1, &other, &other.a_zelvonetmap, h.netmap(), h.wmap(), 0, 0, 0, 1);
  EXPECT_EQ(count_prefix("Fn:"), 1u);
  EXPECT_EQ(count_prefix("f"), 0u) << "the from map lies in the from netmap";
  EXPECT_EQ(count_prefix("TSn:"), 1u);
  EXPECT_EQ(count_prefix("tWs:"), 1u);
  EXPECT_EQ(count_prefix("S"), 0u) << "the own netmap was the to netmap";
  EXPECT_EQ(count_prefix("W"), 0u) << "the working map was the to map";

  g_lines.clear();
  h.ev(ZELVO_ANTHST_PUSH, 1, nullptr, &stray, nullptr, nullptr, 0, 0, 0, 1);
  EXPECT_EQ(count_prefix("f s:"), 1u);
  EXPECT_EQ(count_prefix("SSn:"), 1u);
  EXPECT_EQ(count_prefix("WWs:"), 1u);
  g_lines.clear();
  h.ev(ZELVO_ANTHST_PUSH, 1, nullptr, &stray);
  EXPECT_EQ(count_prefix("S"), 0u);
  EXPECT_EQ(count_prefix("W"), 0u);
}

// A client map buffer in a netmap slot (PULL's to side, CMP's both sides)
// is dumped as a map image at buffer + 16; a garbage header is not read as
// map pointers, and nothing past the buffer's 4184 bytes is read.
TEST(Anthst, ClientBuffersInNetmapSlots) {
  HstCtx h(ZELVO_ANTOPT_MAPDUMP);
  h.trace(3, ZELVO_TRC_CON);
  std::unique_ptr<uint8_t[]> a(new uint8_t[4184]), b(new uint8_t[4184]);
  std::memset(a.get(), 0xA5, 4184);
  std::memset(b.get(), 0x5A, 4184);
  g_lines.clear();
  h.ev(ZELVO_ANTHST_PULL, 1, h.netmap(), h.wmap(), a.get());
  EXPECT_EQ(count_prefix("T s:" + std::string()), 1u);
  EXPECT_NE(body(g_lines.back().text).find(ptr(a.get() + 16)), std::string::npos);
  g_lines.clear();
  h.ev(ZELVO_ANTHST_CMP, 1, a.get(), nullptr, b.get());
  EXPECT_EQ(count_prefix("F s:"), 1u);
  EXPECT_EQ(count_prefix("T s:"), 1u);
  EXPECT_EQ(count_prefix("Fn:"), 0u);
}

}  // namespace
