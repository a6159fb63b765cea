// Accept-handle and window dumps on the accept handle of a live connection
// between two processes: the block's 17 lines, close-wait, the pending-ack
// slot walk and its bound, the request queues (directly and with the
// guarded scan), an RDS context without the acknowledgement segment; the
// window's header lines, its shown slots and the slot bound on UDP and RDS.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "livekit.h"

using namespace dumpkit;
using livekit::AchCopy;

namespace {

constexpr const char *kLine1 = "ZELVOACH %p on port %p %x %s [%x,%x] %s %s %s";
constexpr const char *kLine3 =
    "ZELVOACH     %p inst %u inc %u birth %u inac_timer %llu peer_minor %u ";
constexpr const char *kW1 = "(%d<->%d) %s %p : RDMA: %s Active: %s State: %s (%u)";
constexpr const char *kW2 = "   sconno: 0x%x aconno: 0x%x sadmno: 0x%x aadmno: 0x%x creqtime: %llu";
constexpr const char *kW3 = "   fragsz: %u cdt_bits: %u tot_cdts: %u cdts: %u max_sends: %u";
constexpr const char *kW4 =
    "   seqnxt: %u last_ack: %u lmseqn: %u transform_side: %s inactive_time: %llu";
constexpr const char *kSlot = "   Slot: %u State: %s ";
constexpr const char *kSlotHdr =
    "     ftype: %u seqn: %u first_seqn: %u flen: %u fragno: %u tot_frags: %u";
constexpr const char *kVec = "     vec[%u]: data: %p len: %u";
constexpr const char *kSlotEnd = "     rqh: %p ttrt: %llu tc: %u xmit_ts: %llu";
constexpr const char *kMainRqh = "%sZELVORQH %p request type %s status %s %s";


std::vector<zt_line> dump(Ctx &c, zelvoach *a, uint32_t ss = 0) {
  const zelvodmpopt opt{0, 0, ss};
  return capture(c, [&] { zelvodmpach_int(c.ctx, a, 1, &opt); });
}

// The 17 lines without the nested dumps: the lines that begin with one of
// the block's own texts.
const char *const kOwn[] = {"ZELVOACH ",
                            "   cookie [",
                            "ZELVOACH     ",
                            "   No receive requests pending acks",
                            "   Receive requests pending acks",
                            "   Receive requests pending UDP RDMAs",
                            "   Receive requests pending RDMAs",
                            "   Ack segment",
                            "   Senders cid ",
                            "   Sender OS admin port id ",
                            "   next expected seqno ",
                            "   bundled ack connection handle ",
                            "   total messages received on connection (may wrap) ",
                            "   Count of messages with retry bit set ",
                            "   Count of messages received ahead of expecected seq ",
                            "   Count messages received behind expected seq ",
                            "   Count of messages received out of range ",
                            "   Count of lost bundled acks "};


}  // namespace

// The live handle: its lines in order, the acknowledgement segment and
// the sender's admin port nested where they belong.
TEST(DumpAch, LiveHandle) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    zelvoach *a = s.ach;
    const zelvoswin &w = a->win_zelvoach;
    ASSERT_EQ(w.credits_zelvoswin, w.tot_cdts_zelvoswin);
    std::vector<zt_line> lines = dump(c, a);
    std::vector<std::string> own;
    for (const zt_line &l : lines)
      for (const char *t : kOwn)
        if (zt_line_body(l.text).rfind(t, 0) == 0) {
          own.push_back(zt_line_body(l.text));
          break;
        }
    ASSERT_EQ(own.size(), 14u);  // no cookie, one of 4a/4b, no queue lines
    EXPECT_TRUE(zt_line_matches(lines[0], kLine1,
                                {ptr(a), ptr(s.pt()), fmt("%x", a->flags_zelvoach),
                                 "AZELVOCON_OPEN (40)", fmt("%x", w.aconno_zelvoswin),
                                 fmt("%x", w.sconno_zelvoswin)}));
    EXPECT_EQ(zt_line_body(lines[1].text),
              fmt(kLine3, static_cast<void *>(a), a->inst_zelvoach, a->inc_zelvoach,
                  a->birth_zelvoach, static_cast<unsigned long long>(w.inactive_time_zelvoswin),
                  unsigned{w.impl_zelvoswin}));
    EXPECT_EQ(zt_line_body(lines[2].text), "   No receive requests pending acks");
    EXPECT_EQ(zt_line_body(lines[3].text), "   Ack segment");
    EXPECT_EQ(zt_line_body(lines[4].text).rfind("\tseg ", 0), 0u);
    const size_t cid = find_line(lines, "   Senders cid ");
    EXPECT_EQ(cid, 4u + 6);  // the segment dump's six lines
    EXPECT_EQ(zt_line_body(lines[cid].text),
              "   Senders cid " + std::to_string(static_cast<int>(a->cid_zelvoach.ospid_zelvocid)));
    EXPECT_EQ(zt_line_body(lines[cid + 1].text),
              fmt("   Sender OS admin port id %x sconno %x", w.sadmno_zelvoswin, w.sconno_zelvoswin));
    EXPECT_TRUE(zt_line_matches(lines[cid + 2], "zelvo_dmpaggpt: %p flags: 0x%x",
                                {ptr(&a->dest_zelvoach)}));
    const size_t nx = find_line(lines, "   next expected seqno ");
    EXPECT_EQ(nx, cid + 3 + 2 * zelvo_aggpt_count(&a->dest_zelvoach));
    EXPECT_EQ(zt_line_body(lines[nx].text),
              fmt("   next expected seqno %d receive side credits %d", int{w.seqnxt_zelvoswin},
                  static_cast<int>(w.credits_zelvoswin)));
    EXPECT_EQ(lines.size(), nx + 8);
    EXPECT_EQ(zt_line_body(lines[nx + 2].text),
              "   total messages received on connection (may wrap) " +
                  std::to_string(static_cast<int>(a->nrcv_zelvoach)));
    EXPECT_EQ(zt_line_body(lines.back().text), "   Count of lost bundled acks 0");
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));

    // Flags in brackets and a cookie.
    AchCopy k(a);
    k.a->onackl_zelvoach = 1;
    k.a->doack_zelvoach = 1;
    szelvoq head;
    szelvoq_init(&head);
    szelvoq_push_tail(&head, &k.a->pzcpylink_zelvoach);
    const uint8_t ck[4] = {0x41, 0x2d, 0x7a, 0xff};
    std::memcpy(k.a->cookie_zelvoach, ck, 4);
    k.a->cookielen_zelvoach = 4;
    lines = dump(c, k.a);
    szelvoq_remove(&k.a->pzcpylink_zelvoach);
    const zelvoswin &kw = k.a->win_zelvoach;
    EXPECT_EQ(zt_line_body(lines[0].text),
              fmt(kLine1, static_cast<void *>(k.a), static_cast<void *>(s.pt()),
                  unsigned{k.a->flags_zelvoach}, "AZELVOCON_OPEN (40)", kw.aconno_zelvoswin,
                  kw.sconno_zelvoswin, "[on ACK list]", "[needs ack]", "[on zcpy list]"));
    EXPECT_EQ(zt_line_body(lines[1].text), "   cookie [412d7aff:A.z.(4)]");
  });
}

// Close-wait: no name in the accept column, "PASSIVE CLOSEWAIT" in the
// window dump. Credits not all back: the slots' requests below the window
// size and the context's slot count, whatever the size says.
TEST(DumpAch, CloseWaitAndPendingAcks) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    AchCopy k(s.ach);
    zelvoswin &w = k.a->win_zelvoach;
    w.state_zelvoswin = AZELVOCON_CLOSEWAIT;
    std::vector<zt_line> lines = dump(c, k.a);
    EXPECT_TRUE(zt_line_matches(lines[0], kLine1, {"", "", "", "invalid state"}));
    lines = capture(c, [&] { zelvodmpswin(c.ctx, "ach", k.a, &w, 0, 0, 0); });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(zt_line_matches(lines[0], kW1, {"", "", "ach", ptr(k.a), "No", "No",
                                                "PASSIVE CLOSEWAIT", "80"}));

    // Every slot names a request; the window says it has far more slots.
    std::vector<zelvorqh> rq(ZELVO_SWIN_SLOTS_UDP);
    zelvoswslot *slots = zelvo_ach_slots(k.a);
    for (uint32_t i = 0; i < ZELVO_SWIN_SLOTS_UDP; i++) {
      rq[i].type_zelvorqh = zelvorqtypISC;
      slots[i].rqh_zelvoswslot = &rq[i];
    }
    for (const uint32_t tot : {8u, 64u, 100000u, 0xffffffffu}) {
      SCOPED_TRACE(tot);
      w.tot_cdts_zelvoswin = tot;
      w.credits_zelvoswin = 1;
      lines = dump(c, k.a);
      EXPECT_EQ(find_line(lines, "   Receive requests pending acks"), 2u);
      const size_t want = tot < ZELVO_SWIN_SLOTS_UDP ? tot : ZELVO_SWIN_SLOTS_UDP;
      EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 2 * want);  // each with its twin
      EXPECT_TRUE(zt_line_matches(lines[3], kMainRqh, {"\t", ptr(&rq[0]), "ISC"}));
    }
    // All credits back: none is dumped.
    w.credits_zelvoswin = w.tot_cdts_zelvoswin = 8;
    lines = dump(c, k.a);
    EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 0u);
    EXPECT_EQ(find_line(lines, "   No receive requests pending acks"), 2u);

    // An RDS context: no acknowledgement segment, two slots at most.
    CtxOpts ro;
    ro.rds = true;
    Ctx rds(ro);
    ASSERT_TRUE(made(rds));
    w.tot_cdts_zelvoswin = 64;
    w.credits_zelvoswin = 0;
    lines = dump(rds, k.a);
    EXPECT_EQ(find_line(lines, "   Ack segment"), lines.size());
    EXPECT_EQ(find_line(lines, "\tseg "), lines.size());
    EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 2u * ZELVO_SWIN_SLOTS_RDS);
    EXPECT_EQ(find_line(lines, "   Senders cid "), 3 + 2 * ZELVO_SWIN_SLOTS_RDS);
  });
}

// The two request queues, walked directly and with the guarded scan; a
// queue longer than the scan's limit shows the snapshot, then the report.
TEST(DumpAch, RequestQueues) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    AchCopy k(s.ach);
    std::vector<zelvorqh> udp(2), rdma(1001);
    for (zelvorqh &r : udp) {
      r.type_zelvorqh = 3;
      szelvoq_push_tail(&k.a->winrq_zelvoach, &r.links_zelvorqh);
    }
    for (zelvorqh &r : rdma) {
      r.type_zelvorqh = 3;
      szelvoq_push_tail(&k.a->zcpyq_zelvoach, &r.links_zelvorqh);
    }
    for (const uint32_t ss : {0u, 1u}) {
      SCOPED_TRACE(ss);
      const std::vector<zt_line> lines = dump(c, k.a, ss);
      const size_t u = find_line(lines, "   Receive requests pending UDP RDMAs");
      const size_t r = find_line(lines, "   Receive requests pending RDMAs");
      ASSERT_LT(r, lines.size());
      EXPECT_EQ(u, 3u);
      EXPECT_EQ(r, u + 1 + 2 * 2);
      EXPECT_TRUE(zt_line_matches(lines[u + 1], kMainRqh, {"\t", ptr(&udp[0])}));
      EXPECT_TRUE(zt_line_matches(lines[u + 3], kMainRqh, {"\t", ptr(&udp[1])}));
      const size_t shown = ss != 0 ? 1000 : 1001;
      EXPECT_EQ(count_lines(lines, "\tZELVORQH "), 2 * (2 + shown));
      // The guarded scan shows the last 1000, in list order.
      EXPECT_TRUE(zt_line_matches(lines[r + 1], kMainRqh, {"\t", ptr(&rdma[1001 - shown])}));
      const size_t trunc = find_line(lines, "\t TRUNCATED! qllscan  (");
      if (ss != 0) {
        ASSERT_LT(trunc, lines.size());
        EXPECT_EQ(trunc, r + 1 + 2 * shown);
        EXPECT_NE(zt_line_body(lines[trunc].text).find("(1000 elem) fail:[ maxelem ]"),
                  std::string::npos);
      } else {
        EXPECT_EQ(trunc, lines.size());
      }
    }
  });
}

// The window block: four lines at detail 0; from detail 1 the empty line,
// the heading and the shown slots (in use, or free with traces of a
// fragment), at most seven vectors, at most the context's slots.
TEST(DumpAch, WindowSlots) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    AchCopy k(s.ach);
    zelvoswin &w = k.a->win_zelvoach;
    std::vector<zt_line> lines = capture(c, [&] { zelvodmpswin(c.ctx, "ach", k.a, &w, 0, 0, 0); });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(zt_line_body(lines[0].text),
              fmt(kW1, static_cast<int>(zelvo_ospid(c.ctx)), static_cast<int>(w.peerpid_zelvoswin),
                  "ach", static_cast<void *>(k.a), "No", "No", "PASSIVE OPEN", 40u));
    EXPECT_EQ(zt_line_body(lines[1].text),
              fmt(kW2, w.sconno_zelvoswin, w.aconno_zelvoswin, w.sadmno_zelvoswin,
                  w.aadmno_zelvoswin, static_cast<unsigned long long>(w.creqtime_zelvoswin)));
    EXPECT_EQ(zt_line_body(lines[2].text),
              fmt(kW3, w.fragsz_zelvoswin, static_cast<unsigned>(int{w.cdt_bits_zelvoswin}),
                  w.tot_cdts_zelvoswin, w.credits_zelvoswin, w.max_sends_zelvoswin));
    EXPECT_EQ(zt_line_body(lines[3].text),
              fmt(kW4, unsigned{w.seqnxt_zelvoswin}, unsigned{w.last_ack_zelvoswin},
                  unsigned{w.lmseqn_zelvoswin}, "No",
                  static_cast<unsigned long long>(w.inactive_time_zelvoswin)));
    for (const zt_line &l : lines) EXPECT_EQ(l.label, 9u);

    // A negative cdt_bits is widened with its sign; no owner prints as a
    // null pointer.
    const int16_t bits = w.cdt_bits_zelvoswin;
    w.cdt_bits_zelvoswin = -1;
    lines = capture(c, [&] { zelvodmpswin(c.ctx, "cnh", nullptr, &w, 0, 0, 0); });
    w.cdt_bits_zelvoswin = bits;
    EXPECT_TRUE(zt_line_matches(lines[0], kW1, {"", "", "cnh", ptr(nullptr)}));
    EXPECT_TRUE(zt_line_matches(lines[2], kW3, {"", "4294967295"}));

    // Slots: 0 in use with nine vectors (seven shown), 1 free and clean,
    // 2 free with a flen, 3 free naming a request, 5 free with a fragno.
    zelvoswslot *sl = zelvo_ach_slots(k.a);
    for (uint32_t i = 0; i < ZELVO_SWIN_SLOTS_UDP; i++) sl[i] = zelvoswslot{};
    std::memset(w.status_zelvoswin, 0, sizeof w.status_zelvoswin);
    w.tot_cdts_zelvoswin = 8;
    w.status_zelvoswin[0] = ZELVO_SWIN_SLOT_INUSE;
    sl[0].seg_zelvoswslot.vcnt_zelvoseg = 9;
    for (uint32_t v = 0; v < ZELVO_SEG_PIECES; v++)
      sl[0].seg_zelvoswslot.v_zelvoseg[v] = {&sl[v], 10 + v};
    sl[0].fhdr_zelvoswslot.ftype_zelvofhdr = 2;
    sl[0].fhdr_zelvoswslot.seqn_zelvofhdr = 7;
    sl[0].due_zelvoswslot = 123;
    sl[0].ntx_zelvoswslot = 2;
    sl[0].sent_zelvoswslot = 99;
    sl[2].fhdr_zelvoswslot.flen_zelvofhdr = 512;
    sl[2].seg_zelvoswslot.vcnt_zelvoseg = 1;
    sl[2].seg_zelvoswslot.v_zelvoseg[0] = {&sl[1], 512};
    zelvorqh r{};
    sl[3].rqh_zelvoswslot = &r;
    sl[5].fhdr_zelvoswslot.fragno_zelvofhdr = 1;
    lines = capture(c, [&] { zelvodmpswin(c.ctx, "ach", k.a, &w, 1, 0, 0); });
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(zt_line_body(lines[4].text), "");
    EXPECT_EQ(lines[4].label, 10u);
    EXPECT_EQ(zt_line_body(lines[5].text), "   Dumping Sliding Window");
    std::vector<std::string> want = {
        fmt(kSlot, 0u, "INUSE"), fmt(kSlotHdr, 2u, 7u, 0u, 0u, 0u, 0u)};
    for (uint32_t v = 0; v < ZELVO_SEG_PIECES; v++)
      want.push_back(fmt(kVec, v, static_cast<void *>(&sl[v]), 10 + v));
    want.push_back(fmt(kSlotEnd, static_cast<void *>(nullptr), 123ull, 2u, 99ull));
    want.push_back(fmt(kSlot, 2u, "FREE"));
    want.push_back(fmt(kSlotHdr, 0u, 0u, 0u, 512u, 0u, 0u));
    want.push_back(fmt(kVec, 0u, static_cast<void *>(&sl[1]), 512u));
    want.push_back(fmt(kSlotEnd, static_cast<void *>(nullptr), 0ull, 0u, 0ull));
    want.push_back(fmt(kSlot, 3u, "FREE"));
    want.push_back(fmt(kSlotHdr, 0u, 0u, 0u, 0u, 0u, 0u));
    want.push_back(fmt(kSlotEnd, static_cast<void *>(&r), 0ull, 0u, 0ull));
    want.push_back(fmt(kSlot, 5u, "FREE"));
    want.push_back(fmt(kSlotHdr, 0u, 0u, 0u, 0u, 1u, 0u));
    want.push_back(fmt(kSlotEnd, static_cast<void *>(nullptr), 0ull, 0u, 0ull));
    const std::vector<std::string> got = bodies(lines);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 6, got.end()), want);

    // Every slot in use, the size damaged: 64 slots on UDP, 2 on RDS.
    std::memset(w.status_zelvoswin, ZELVO_SWIN_SLOT_INUSE, sizeof w.status_zelvoswin);
    CtxOpts ro;
    ro.rds = true;
    Ctx rds(ro);
    ASSERT_TRUE(made(rds));
    for (const uint32_t tot : {64u, 65u, 100000u}) {
      SCOPED_TRACE(tot);
      w.tot_cdts_zelvoswin = tot;
      lines = capture(c, [&] { zelvodmpswin(c.ctx, "ach", k.a, &w, 2, 0, 0); });
      EXPECT_EQ(count_lines(lines, "   Slot: "), size_t{ZELVO_SWIN_SLOTS_UDP});
      ASSERT_LT(find_line(lines, "   Slot: 63 "), lines.size());
      EXPECT_EQ(find_line(lines, "   Slot: 64 "), lines.size());
      lines = capture(rds, [&] { zelvodmpswin(rds.ctx, "mupdh", k.a, &w, 2, 0, 0); });
      EXPECT_EQ(count_lines(lines, "   Slot: "), size_t{ZELVO_SWIN_SLOTS_RDS});
    }
    // The filter: a level above the trace level prints nothing.
    set_trace(c.ctx, 1, ZELVO_TRC_RCV);
    EXPECT_TRUE(capture(c, [&] { zelvodmpswin(c.ctx, "ach", k.a, &w, 1, ZELVO_TRC_RCV, 2); }).empty());
    EXPECT_EQ(capture(c, [&] { zelvodmpswin(c.ctx, "ach", k.a, &w, 0, ZELVO_TRC_RCV, 1); }).size(), 4u);
    set_trace(c.ctx, 0, 0);
  });
}
