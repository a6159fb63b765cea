// Region dumps on regions mapped and prepared through the exported calls:
// the region state (fresh, with freed slots, with a damaged count), its
// shared ports, a region on shared ports and one with its own port, the
// RPC diagnostics lines with their clear and redacted texts, the
// descriptors in use, and a buffer id fresh from a prepare.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../region/rgnkit.h"
#include "core/dump.h"
#include "diag/diag.h"
#include "zt_dumpmatch.h"

namespace {

using rgnkit::Ctx;
using rgnkit::Mem;
using rgnkit::Rgn;
using rgnkit::Rqh;

// The clear and the redacted template differ only in the "(redacted)" after the mcp address. Both
// take their values in the same order, so a field added to one has to be added to the other and to
// the fmt calls below.
constexpr const char *kBdsClear =
    "   BDSDIAG r:%4x.%x mcp %s s %x a %x m %x c=%u cip %x lsuc %lld lsucid %llu A %llu R %llu ts "
    "%lluevt %llx iclk %llu; gts=%llu";
constexpr const char *kBdsRed =
    "   BDSDIAG r:%4x.%x mcp %s(redacted) s %x a %x m %x c=%u cip %x lsuc %lld lsucid %llu A %llu "
    "R %llu ts %lluevt %llx iclk %llu; gts=%llu";
constexpr const char *kNps = "   BDSDIAG r:%4x.%x nps %llu cu %llu max %llu [0] %llu [1] %llu [2] %llu";
constexpr const char *kRds =
    "   RDSMRDIAG bidle %llux fdisconn %llux ldisconn %llux fainvcon %llux accumulated_mr %llu (r "
    "%llu) missed %llu nrpc %llu evt %llx";
constexpr const char *kUsed =
    "\tused rbd list[%d]: flags: %x rqh: %p base: %p size: %d bsiz: %d zkey: %llu port: %d "
    "seqno: %d index: %d rgn: %d";
// The two %s in the brackets take "P" and "idle", each present or empty on its own.
constexpr const char *kFlags =
    "   flags 0x%x state: 0x%x largest buf: %d [%s%s] - norbd ts %llu .rtx %llu .qack %llu .oor "
    "%llu rexmit .cnt %llu";
constexpr const char *kBids =
    "   num bids prepared: %d last_sub: %llu (%llu s) evt %llx last_conn.c %llux (ts %llu)";

// Runs one dump as if inside a library call and returns the trace lines it produced. The client's
// lines are cleared first, so indexes into the result count from the start of this dump.
std::vector<zt_line> capture(Ctx &k, const std::function<void()> &f) {
  k.client.lines.clear();
  k.in_call(true);
  f();
  k.in_call(false);
  return zt_trace_lines(k.client.lines);
}
std::vector<std::string> bodies(const std::vector<zt_line> &lines) {
  std::vector<std::string> out;
  for (const zt_line &l : lines) out.push_back(zt_line_body(l.text));
  return out;
}
// Index of the first line, at or after from, whose body begins with start. A miss returns
// lines.size(), which the tests use both to show absence and, through an ASSERT, to stop before
// indexing.
size_t find(const std::vector<zt_line> &lines, const std::string &start, size_t from = 0) {
  for (size_t i = from; i < lines.size(); i++)
    if (zt_line_body(lines[i].text).rfind(start, 0) == 0) return i;
  return lines.size();
}
std::string ptr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format is not a literal at the snprintf call, so the compiler does not check the arguments;
// callers must cast each one to the type its conversion expects. Text beyond 511 characters would
// be cut.
template <typename... A>
std::string fmt(const char *f, A... a) {
  char b[512];
  std::snprintf(b, sizeof b, f, a...);
  return b;
}
#pragma GCC diagnostic pop
// Builds the address text of a redacted line. The port is printed as the number passed in, without
// a byte swap: on a little-endian host htons(4000) is 0xa00f and appears as 40975.
std::string redact_port(uint32_t ip, uint16_t shown) {
  char b[SZELVO_IPSTR_LEN];
  szelvo_ipstr_redact(ip, b, sizeof b);
  return std::string(b) + ":" + std::to_string(shown);
}

std::vector<zt_line> state(Ctx &k) {
  return capture(k, [&] { zelvodmprgnstate(k.ctx, &k.st(), 0, 0); });
}
// Dumps one region; ss selects the direct walk (0) or the guarded scan over its descriptors.
std::vector<zt_line> region(Ctx &k, zelvorgn *r, uint32_t ss = 0) {
  return capture(k, [&] { zelvodmprgn_int(k.ctx, r, 0, 0, ss); });
}

}  // namespace

// A fresh state: the two array headings back to back. Three maps with the
// second unmapped: its slot prints null. The shared ports: each with its
// block; more than 16 counted open print 0 to 15. A count above the slot
// array's capacity, or no array: the walk stays inside it.
TEST(DumpRgn, RegionState) {
  ZT_NETNS({}, [&] {
    Rgn a, b, c;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    std::vector<zt_line> lines = state(k);
    // Seven lines describe the state, then come the two array headings. With nothing mapped and no
    // port open, no slot lines follow either heading.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(zt_line_body(lines[0].text), "ZELVORGNSTATE: " + ptr(&k.st()));
    EXPECT_EQ(zt_line_body(lines[1].text), "\trgns mapped: 0 num shared: 0 max: 0");
    EXPECT_EQ(zt_line_body(lines[4].text), "\tshared bids prepared: 0 hiwat: 0");
    EXPECT_EQ(zt_line_body(lines[7].text), "  REGION ARRAY");
    EXPECT_EQ(zt_line_body(lines[8].text), "  SHARED PORT ARRAY");
    EXPECT_EQ(lines[7].label, 10u);

    for (Rgn *r : {&a, &b, &c}) ASSERT_EQ(rgnkit::map(k, *r, m), ZELVO_SUCC);
    // Unmapping the second region empties slot 1 but does not lower the high-water mark: two
    // regions are mapped, the maximum stays 3, and the dump still visits three slots.
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, b.get(), 0), ZELVO_SUCC);
    const zelvorgnstate &st = k.st();
    ASSERT_EQ(st.nports_zelvorgnstate, 1u);
    lines = state(k);
    EXPECT_EQ(zt_line_body(lines[1].text), "\trgns mapped: 2 num shared: 2 max: 3");
    EXPECT_EQ(zt_line_body(lines[2].text),
              fmt("\tflags: %x bseqno: %d nxtrgnno: %d mmapcnt: %d", st.flags_zelvorgnstate,
                  int{st.bseqno_zelvorgnstate}, int{st.nxtrgnno_zelvorgnstate},
                  static_cast<int>(st.mmapcnt_zelvorgnstate)));
    EXPECT_EQ(zt_line_body(lines[3].text), "\tshared ports open: 1 limits (1,16)");
    // 32 is the capacity of the slot array, the bound that the damaged-count part below runs into.
    EXPECT_EQ(zt_line_body(lines[6].text),
              fmt("\trgnarr[%p(%d)] rgnpts[0]=%p", static_cast<void *>(st.mapped_rgns_zelvorgnstate),
                  32, static_cast<void *>(st.rgnpts_zelvorgnstate[0])));
    const std::vector<std::string> all = bodies(lines);
    // Guards the fixed indexes below: slots at 8 to 10, the port heading at 11, and the first
    // port's lines at 12 to 15.
    ASSERT_GE(all.size(), 16u);
    const std::vector<std::string> slots(all.begin() + 8, all.begin() + 11);
    EXPECT_EQ(slots, (std::vector<std::string>{"\trgn mapped[0] = " + ptr(a.get()),
                                               "\trgn mapped[1] = " + ptr(nullptr),
                                               "\trgn mapped[2] = " + ptr(c.get())}));
    EXPECT_EQ(zt_line_body(lines[11].text), "  SHARED PORT ARRAY");
    const zelvorgnport *rp = st.rgnpts_zelvorgnstate[0];
    EXPECT_EQ(zt_line_body(lines[12].text), "   rgn port[0]=" + ptr(rp));
    EXPECT_EQ(zt_line_body(lines[13].text), "\tZELVORGNPORT: " + ptr(rp));
    EXPECT_EQ(zt_line_body(lines[14].text),
              fmt("\tnbids: %d space: %llu used: %llu", static_cast<int>(rp->nbids_zelvorgnport),
                  static_cast<unsigned long long>(rp->space_zelvorgnport),
                  static_cast<unsigned long long>(rp->used_zelvorgnport)));
    EXPECT_TRUE(zt_line_matches(lines[15], "zelvo_dmpaggpt: %p flags: 0x%x", {ptr(&rp->pt_zelvorgnport)}));
    const size_t gp = find(lines, "  ZELVOGPID Internet address ");
    EXPECT_EQ(gp, 16 + 2 * zelvo_aggpt_count(&rp->pt_zelvorgnport));
    // The low three bits of ptcnt hold the number of addresses, and each address prints a clear
    // line and its redacted twin. Nothing follows them.
    EXPECT_EQ(lines.size(), gp + 2 * (rp->aggpid_zelvorgnport.ptcnt_zelvoaggpid & 7u));
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));

    // Damaged counts: 20 shared ports print 16 lines; a high-water mark
    // above the capacity prints the capacity's slots; no array, no slots.
    zelvorgnstate &w = k.st();
    // The whole state is copied before the counts are falsified, since the context goes on using
    // this record; the copy put back at the end also restores the array pointer that is set to
    // null.
    const zelvorgnstate saved = w;
    w.nports_zelvorgnstate = 20;
    // 400 is far above the 32 slots that exist, so a walk that trusted the mark would read past
    // the array.
    w.max_rgns_mapped_zelvorgnstate = 400;
    lines = state(k);
    size_t ports = 0, mapped = 0;
    for (const std::string &s : bodies(lines)) {
      ports += s.rfind("   rgn port[", 0) == 0;
      mapped += s.rfind("\trgn mapped[", 0) == 0;
    }
    EXPECT_EQ(ports, 16u);
    EXPECT_EQ(mapped, 32u);
    // Only one port is really open, so the higher slots are empty. The line for port 15 being the
    // last shows that an empty slot prints its pointer line and no block.
    EXPECT_EQ(find(lines, "   rgn port[15]="), lines.size() - 1);
    w.mapped_rgns_zelvorgnstate = nullptr;
    lines = state(k);
    // The mark is still 400 here: a null array alone must stop the walk.
    EXPECT_EQ(find(lines, "\trgn mapped["), lines.size());
    w = saved;
  });
}

// A region on shared ports: its lines in order, no port block, no RPC
// lines; the bracket texts; whole seconds since last_sub; descriptors in
// use numbered without gaps, walked directly and with the guarded scan.
TEST(DumpRgn, RegionAndDescriptors) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(65536);
    Rqh q[3];
    zelvobid bid[3];
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(rgnkit::map(k, r, m), ZELVO_SUCC);
    // The three buffers start 1024 bytes apart and are 100, 101 and 102 bytes long. The last
    // length is the "largest buf" expected in the flags line below.
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(rgnkit::prepare(k, r, &bid[i], q[i], m.base() + 1024 * i, 100 + i), ZELVO_SUCC);
    const uint64_t now = k.ctx->xfer_zelvoctx.now_zelvoctx;
    // 1999 ms before the context's cached clock must print as 1 s: the division rounds down, where
    // rounding to nearest would give 2.
    r->last_sub_zelvorgn = now - 1999;
    std::vector<zt_line> lines = region(k, r.get());
    // Five lines for the region, then one for each prepared descriptor.
    ASSERT_EQ(lines.size(), 5u + 3);
    EXPECT_EQ(zt_line_body(lines[0].text), "ZELVORGN: " + ptr(r.get()));
    EXPECT_EQ(zt_line_body(lines[1].text),
              fmt("   region id 0x%x rgn idx: %d rgn key: %d", unsigned{r->id_zelvorgn},
                  int{r->idx_zelvorgn}, static_cast<int>(r->key_zelvorgn)));
    EXPECT_EQ(zt_line_body(lines[2].text),
              fmt("   base address %p size: %llu", reinterpret_cast<void *>(m.base()), 65536ull));
    EXPECT_TRUE(zt_line_matches(lines[3], kFlags, {"", "2", "102", "", ""}));
    EXPECT_EQ(zt_line_body(lines[4].text),
              fmt(kBids, 3, static_cast<unsigned long long>(now - 1999), 1ull, 0ull, 0ull, 0ull));
    std::vector<zelvorbd *> bds;
    // The used list is circular with its head inside the region, so the walk ends on reaching the
    // head again. zelvo_rbd_of turns the embedded link into its descriptor.
    for (szelvoq *e = r->usedbdq_zelvorgn.next_szelvoq; e != &r->usedbdq_zelvorgn; e = e->next_szelvoq)
      bds.push_back(zelvo_rbd_of(e));
    ASSERT_EQ(bds.size(), 3u);
    for (int i = 0; i < 3; i++) {
      const zelvorbd *bd = bds[i];
      // Expected values are read from the descriptors in list order, so this pins the order of the
      // lines as well as their fields.
      EXPECT_EQ(zt_line_body(lines[5 + i].text),
                fmt(kUsed, i, bd->flags_zelvorbd, static_cast<void *>(bd->rqh_zelvorbd),
                    reinterpret_cast<void *>(bd->buffer_zelvorbd), static_cast<int>(bd->len_zelvorbd),
                    static_cast<int>(bd->bsiz_zelvorbd),
                    static_cast<unsigned long long>(bd->zkey_zelvorbd),
                    static_cast<int>(bd->port_zelvorbd), int{bd->seqno_zelvorbd},
                    int{bd->index_zelvorbd}, int{bd->rgn_zelvorbd}));
    }
    // The middle entry is the second prepare, the one switched off next.
    EXPECT_EQ(bds[1]->rqh_zelvorbd, q[1].get());

    // A descriptor not in use leaves no gap; the guarded scan the same.
    bds[1]->used_zelvorbd = 0;
    for (const uint32_t ss : {0u, 1u}) {
      lines = region(k, r.get(), ss);
      ASSERT_EQ(lines.size(), 7u);
      EXPECT_TRUE(zt_line_matches(lines[5], kUsed, {"0", "", ptr(q[0].get())}));
      EXPECT_TRUE(zt_line_matches(lines[6], kUsed, {"1", "", ptr(q[2].get())}));
    }
    // Put back because the checks below count on three descriptor lines again.
    bds[1]->used_zelvorbd = 1;

    // Brackets; the filter numbers lines it does not print.
    r->idlemarked_zelvorgn = 1;
    // Each bracket text is searched for with its surrounding blanks and dash, so "[P]" cannot be
    // satisfied by "[Pidle]".
    EXPECT_NE(zt_line_body(region(k, r.get())[3].text).find(" [P] - "), std::string::npos);
    r->idle_zelvorgn = 1;
    EXPECT_NE(zt_line_body(region(k, r.get())[3].text).find(" [Pidle] - "), std::string::npos);
    r->idlemarked_zelvorgn = 0;
    EXPECT_NE(zt_line_body(region(k, r.get())[3].text).find(" [idle] - "), std::string::npos);
    r->idle_zelvorgn = 0;

    // RDSMRDIAG only with one of its fields set.
    EXPECT_EQ(find(region(k, r.get()), "   RDSMRDIAG"), 8u);
    r->fdisconn_zelvorgn = 77;
    lines = region(k, r.get());
    const size_t d = find(lines, "   RDSMRDIAG");
    // When printed, the line comes between the "num bids prepared" line and the descriptors, which
    // move down by one.
    ASSERT_EQ(d, 5u);
    EXPECT_EQ(zt_line_body(lines[d].text),
              fmt(kRds, 0ull, 77ull, 0ull, 0ull, static_cast<unsigned long long>(r->accmr_zelvorgn),
                  static_cast<unsigned long long>(r->mrqrpc_zelvorgn),
                  static_cast<unsigned long long>(r->missed_zelvorgn),
                  static_cast<unsigned long long>(r->nrpc_zelvorgn), 0ull));
    r->fdisconn_zelvorgn = 0;

    // Filtered: nothing above the trace level.
    k.trace(1, ZELVO_TRC_MUPD);
    // The trace level is 1 and the dump is asked for at level 2, so no line may come out. The
    // trace setting is reset right after, or it would still apply to the last dump.
    EXPECT_TRUE(capture(k, [&] { zelvodmprgn_int(k.ctx, r.get(), ZELVO_TRC_MUPD, 2, 0); }).empty());
    k.trace(0, 0);

    // Once each buffer id is unprepared the used list is empty, and the dump shrinks to the
    // region's five lines.
    for (int i = 0; i < 3; i++) ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[i], nullptr, 0), ZELVO_SUCC);
    lines = region(k, r.get());
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(find(lines, "\tused rbd list"), lines.size());
  });
}

// An RPC region: before any memory-copy connect "lsuc -1" and 0.0.0.0:0;
// after one the clear and redacted mcp texts (the twin's port is the stored
// value), "cip" byte-swapped, and the completion line.
TEST(DumpRgn, RpcDiagnostics) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(rgnkit::map(k, r, m), ZELVO_SUCC);
    // The region was mapped without the RPC flag; setting it by hand is enough to make the dump
    // add the BDSDIAG lines.
    r->flags_zelvorgn |= ZELVO_RGN_RPC;
    const uint64_t now = k.ctx->xfer_zelvoctx.now_zelvoctx;
    std::vector<zt_line> lines = region(k, r.get());
    const size_t b = find(lines, "   BDSDIAG r:");
    ASSERT_EQ(b, 5u);
    ASSERT_GE(lines.size(), b + 3);
    EXPECT_EQ(lines[b].label, 7u);
    EXPECT_EQ(lines[b + 1].label, 9u);
    const unsigned id = r->id_zelvorgn, key = r->key_zelvorgn;
    // gts comes from the context and iclk from the region. Both are read once and expected in the
    // clear and the redacted line alike.
    const unsigned long long gts = k.ctx->rgn_zelvoctx.rpcd_zelvoctx.cgts_zelvorpcdiag;
    const unsigned long long iclk = r->iclk_zelvorgn;
    // With no connect recorded, lsuc prints -1 and not the distance from time 0, which would look
    // like a very old success.
    EXPECT_EQ(zt_line_body(lines[b].text),
              fmt(kBdsClear, id, key, "0.0.0.0:0", 0u, 0u, 0u, 0u, 0u, -1ll, 0ull, 0ull, 0ull,
                  static_cast<unsigned long long>(now), 0ull, iclk, gts));
    EXPECT_EQ(zt_line_body(lines[b + 1].text),
              fmt(kBdsRed, id, key, redact_port(0, 0).c_str(), 0u, 0u, 0u, 0u, 0u, -1ll, 0ull, 0ull,
                  0ull, static_cast<unsigned long long>(now), 0ull, iclk, gts));
    EXPECT_EQ(zt_line_body(lines[b + 2].text), fmt(kNps, id, key, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull));
    EXPECT_TRUE(zt_line_matches(lines[b], kBdsClear));
    EXPECT_TRUE(zt_line_matches(lines[b + 1], kBdsRed));
    EXPECT_TRUE(zt_check_twins(lines, {}));

    // The fields are filled in by hand in place of a real memory-copy connect. Address and port
    // are stored in network byte order, as a socket address would hold them.
    zelvorgnrpcd &d = r->rpcd_zelvorgn;
    d.mcpip_zelvorgnrpcd = inet_addr("127.0.0.5");
    d.mcpport_zelvorgnrpcd = htons(4000);
    d.mcps_zelvorgnrpcd = 0x11;
    d.mcpa_zelvorgnrpcd = 0x22;
    d.mcpm_zelvorgnrpcd = 0x33;
    d.mcpc_zelvorgnrpcd = 2;
    // lsuc is stored as a time and printed as an age: now - 250 appears as 250.
    d.lsuc_zelvorgnrpcd = now - 250;
    d.lsucid_zelvorgnrpcd = 9;
    d.nps_zelvorgnrpcd = 4;
    d.max_zelvorgnrpcd = 2;
    d.hist_zelvorgnrpcd[2] = 1;
    // The stored bytes are 10, 1, 2, 3; after the swap on a little-endian host the line shows
    // 0x0a010203, which reads in the order of the dotted address.
    r->cip_zelvorgn = inet_addr("10.1.2.3");
    r->evt_zelvorgn = 0x80;
    lines = region(k, r.get());
    const size_t c = find(lines, "   BDSDIAG r:");
    ASSERT_LT(c + 2, lines.size());
    EXPECT_EQ(zt_line_body(lines[c].text),
              fmt(kBdsClear, id, key, "127.0.0.5:4000", 0x11u, 0x22u, 0x33u, 2u, 0x0a010203u, 250ll,
                  9ull, 0ull, 0ull, static_cast<unsigned long long>(now), 0x80ull, iclk, gts));
    // The clear line shows port 4000 and this one the unswapped stored value, so the general twin
    // check would not see a matching pair here. That check is made further down, with a port that
    // reads the same both ways.
    EXPECT_EQ(zt_line_body(lines[c + 1].text),
              fmt(kBdsRed, id, key,
                  redact_port(inet_addr("127.0.0.5"), htons(4000)).c_str(), 0x11u, 0x22u, 0x33u, 2u,
                  0x0a010203u, 250ll, 9ull, 0ull, 0ull, static_cast<unsigned long long>(now), 0x80ull,
                  iclk, gts));
    // Values in order: nps 4, cu 0, max 2, then the three histogram cells 0, 0 and 1.
    EXPECT_EQ(zt_line_body(lines[c + 2].text), fmt(kNps, id, key, 4ull, 0ull, 2ull, 0ull, 0ull, 1ull));
    // evt set: the RDSMRDIAG line follows.
    EXPECT_EQ(find(lines, "   RDSMRDIAG"), c + 3);
    // A port that reads the same both ways: the twin matches the clear line.
    d.mcpport_zelvorgnrpcd = 0x0303;
    // 0x0303 is 771 with its bytes in either order, so both lines show the same port and differ
    // only in the address.
    EXPECT_TRUE(zt_check_twins(region(k, r.get()), {inet_addr("127.0.0.5")}));
  });
}

// A region with its own port: the port block between its flags line and
// its "num bids prepared" line.
TEST(DumpRgn, OwnPort) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(4096);
    Ctx k;
    // The parameter is set before the context is created; the region mapped afterwards then
    // carries the own-port flag and no other, as the assertion on its flags requires.
    k.client.params["_zelvo_rgn_ports"] = 0x10102;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(rgnkit::map(k, r, m), ZELVO_SUCC);
    ASSERT_EQ(r->flags_zelvorgn, ZELVO_RGN_OWNPORT);
    const std::vector<zt_line> lines = region(k, r.get());
    EXPECT_EQ(zt_line_body(lines[4].text), "\tZELVORGNPORT: " + ptr(&r->port_zelvorgn));
    const size_t nb = find(lines, "   num bids prepared: ");
    const zelvorgnport &p = r->port_zelvorgn;
    // Four region lines, two lines for the port's heading and counters, one for the aggregate,
    // then two per aggregate port and two per address. With one of each, "num bids prepared" is at
    // index 11.
    EXPECT_EQ(nb, 4 + 2 + 1 + 2 * zelvo_aggpt_count(&p.pt_zelvorgnport) +
                      2 * (p.aggpid_zelvorgnport.ptcnt_zelvoaggpid & 7u));
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));
  });
}

// A buffer id fresh from a prepare under the prefix "\t": every line and
// the aggregated port id's lines begin with it; bytes 16 to 19 are not
// shown.
TEST(DumpRgn, BufferId) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(4096);
    Rqh q;
    zelvobid bid;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(rgnkit::map(k, r, m), ZELVO_SUCC);
    ASSERT_EQ(rgnkit::prepare(k, r, &bid, q, m.base(), 64), ZELVO_SUCC);
    // The id is dumped exactly as prepare filled it in; its values are compared below with the
    // region and with the id itself.
    const std::vector<zt_line> lines = capture(k, [&] { zelvodmpbid(k.ctx, &bid, "\t", 0, 0); });
    const uint32_t n = bid.aggpid_zelvobid.ptcnt_zelvoaggpid & 7u;
    // Three lines for the id, then a clear and a redacted line for each address counted in the low
    // three bits of ptcnt.
    ASSERT_EQ(lines.size(), 3 + 2 * n);
    EXPECT_EQ(zt_line_body(lines[0].text), "\tZELVBID " + ptr(&bid));
    EXPECT_EQ(zt_line_body(lines[1].text),
              fmt("\t  estr 0x1020304 vers 2 mupdproto 0x1 flags 0x%x crepid=%d pad1=0x0 pad2=0x0",
                  unsigned{bid.flags_zelvobid}, static_cast<int>(getpid())));
    EXPECT_EQ(zt_line_body(lines[2].text),
              fmt("\t  bid rgn id 0x%x locator %d seqno [0x%x]  zkey [%llx]", unsigned{r->id_zelvorgn},
                  int{bid.locator_zelvobid}, unsigned{bid.seqno_zelvobid},
                  static_cast<unsigned long long>(bid.zkey_zelvobid)));
    // An empty body would fail here too: s[0] of an empty string is the null character, not a tab.
    for (const std::string &s : bodies(lines)) EXPECT_EQ(s[0], '\t') << s;
    EXPECT_TRUE(zt_line_matches(lines[3], "%s  ZELVOGPID Internet address %s %s port number %d, mask %d",
                                {"\t"}));
    for (const std::string &s : bodies(lines)) EXPECT_EQ(s.find("admno"), std::string::npos);
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));
  });
}
