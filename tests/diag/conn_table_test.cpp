// The connection table: headers of both layouts, a live connection's row
// with its filled slots and pending requests, -1 for a connection without
// a statistics record of its own, accept handles of a live port, slot
// bounds of UDP and RDS windows, peer-order slot headers, a filled slot
// without its request, memory-copy rows by their window's layout, the
// memory-update section, and a context without an accept table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "../conn/acceptkit.h"
#include "../transfer/sendkit.h"
#include "core/copy_handles.h"
#include "dumpkit.h"

namespace {

// The formats are compared as whole lines, so the widths and the trailing blanks count. A row of
// an active window has 14 columns; a passive one has 13, with one acks column in place of rtt and
// last ack.
constexpr const char *kActHdr =
    "%18s %10s %10s %10s %8s %6s %6s %10s %10s %10s %8s %10s %10s %16s ";
constexpr const char *kPasHdr = "%18s %10s %10s %10s %8s %6s %6s %10s %10s %10s %10s %10s %16s ";
constexpr const char *kAct =
    "%s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d %8d %10d %#10x %16s:%d ";
// The redacted mark stands between address and port here, whereas the passive twin below carries
// it at the very end and has no trailing blank.
constexpr const char *kActR =
    "%s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d %8d %10d %#10x %16s(redacted):%d ";
constexpr const char *kPas = "%s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d %10lld %#10x %16s:%d ";
constexpr const char *kPasR =
    "%s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d %10lld %#10x %16s:%d (redacted)";
// Both times are printed as 32-bit values. A zero under %#x comes out as a plain 0 without the 0x
// prefix, which the check for a slot without its request relies on.
constexpr const char *kSlot =
    "\tslot %d rqh=%p seq=%u len=%u accno=%#x start TS=%#x rt TS=%#x X CNT=%d";
// The braces hold three lengths of the first waiting request: ulen, ddplen and zcpylen, in that
// order.
constexpr const char *kPend = "\thas pending requests %p (head: %p len {%d,%d,%d})";

// Options that let the complete table through; the filter check in the first test uses others.
constexpr zelvodmpopt kAll{0, 0, 0};

// The connection number of the own side leads: sconno before aconno here, and the other way round
// in the passive header.
std::string act_hdr() {
  return dumpkit::fmt(kActHdr, "hdl", "sconno", "aconno", "admno", "RmtPid", "state", "seq#",
                      "msgs", "rtrans", "credits", "rtt", "last ack", "id", "ip");
}
std::string pas_hdr() {
  return dumpkit::fmt(kPasHdr, "hdl", "aconno", "sconno", "admno", "RmtPid", "state", "seq#",
                      "msgs", "rtrans", "credits", "acks", "id", "ip");
}
// Both forms are 18 characters wide, which keeps the columns in line: 0x with 16 digits, or 13
// blanks followed by the 5 characters of (nil).
std::string hdl(const void *p) {
  char b[24];
  if (p == nullptr) return std::string(13, ' ') + "(nil)";
  std::snprintf(b, sizeof b, "0x%016lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

// The clear and redacted lines of a row.
struct Row {
  std::string clear, redacted;
};
// Builds both expected lines from the window itself, with the active flag choosing the layout. An
// active row takes aadmno, rtt and the last acknowledgement and ignores acks; a passive row takes
// sadmno and acks and ignores rtt, so callers pass 0 for the value that is not shown. The port
// comes in network order and is turned round for printing.
Row row(const void *h, const zelvoswin &w, int rtt, long long msgs, long long acks, long long rt,
        uint32_t id, uint32_t ip, uint16_t port) {
  const std::string d = zt_dotted(ip), r = dumpkit::redact(ip);
  const int p = ntohs(port);
  if (w.active_zelvoswin != 0)
    return {dumpkit::fmt(kAct, hdl(h).c_str(), w.sconno_zelvoswin, w.aconno_zelvoswin,
                         w.aadmno_zelvoswin, static_cast<int>(w.peerpid_zelvoswin),
                         static_cast<int>(w.state_zelvoswin), static_cast<int>(w.seqnxt_zelvoswin),
                         msgs, rt, static_cast<int>(w.credits_zelvoswin), rtt,
                         static_cast<int>(w.last_ack_zelvoswin), id, d.c_str(), p),
            dumpkit::fmt(kActR, hdl(h).c_str(), w.sconno_zelvoswin, w.aconno_zelvoswin,
                         w.aadmno_zelvoswin, static_cast<int>(w.peerpid_zelvoswin),
                         static_cast<int>(w.state_zelvoswin), static_cast<int>(w.seqnxt_zelvoswin),
                         msgs, rt, static_cast<int>(w.credits_zelvoswin), rtt,
                         static_cast<int>(w.last_ack_zelvoswin), id, r.c_str(), p)};
  return {dumpkit::fmt(kPas, hdl(h).c_str(), w.aconno_zelvoswin, w.sconno_zelvoswin,
                       w.sadmno_zelvoswin, static_cast<int>(w.peerpid_zelvoswin),
                       static_cast<int>(w.state_zelvoswin), static_cast<int>(w.seqnxt_zelvoswin),
                       msgs, rt, static_cast<int>(w.credits_zelvoswin), acks, id, d.c_str(), p),
          dumpkit::fmt(kPasR, hdl(h).c_str(), w.aconno_zelvoswin, w.sconno_zelvoswin,
                       w.sadmno_zelvoswin, static_cast<int>(w.peerpid_zelvoswin),
                       static_cast<int>(w.state_zelvoswin), static_cast<int>(w.seqnxt_zelvoswin),
                       msgs, rt, static_cast<int>(w.credits_zelvoswin), acks, id, r.c_str(), p)};
}

// The trace lines that f prints, inside a library call.
template <class C, class F>
std::vector<zt_line> grab(C &c, F &&f) {
  // Dropping the earlier lines first means that the result holds only what f prints. The call
  // flags are replaced for the time of the call, since f runs outside any library call, and then
  // put back to the saved value, so that the context goes on as before.
  c.client.lines.clear();
  const uint32_t saved = c.ctx->callflags;
  zelvo_callflags_set(c.ctx, ZELVO_CALL_INLIB);
  f();
  zelvo_callflags_set(c.ctx, saved);
  return zt_trace_lines(c.client.lines);
}

// Matches whole lines only and returns npos when there is none. Tests check what follows a line by
// its index, and pass a start index to stay within one section.
size_t find(const std::vector<std::string> &b, const std::string &s, size_t from = 0) {
  for (size_t i = from; i < b.size(); i++)
    if (b[i] == s) return i;
  return std::string::npos;
}

// The accept number comes from the request and not from the fragment header, hence 0 for a slot
// without one. The send time keeps its low 32 bits, so 0x100000001 prints as 0x1. With swap set,
// sequence number and length are reversed before printing.
std::string slot_line(uint32_t i, const zelvoswslot &s, bool swap) {
  const uint16_t seq = swap ? __builtin_bswap16(s.fhdr_zelvoswslot.seqn_zelvofhdr) : s.fhdr_zelvoswslot.seqn_zelvofhdr;
  const uint32_t len = swap ? __builtin_bswap32(s.fhdr_zelvoswslot.flen_zelvofhdr) : s.fhdr_zelvoswslot.flen_zelvofhdr;
  const uint32_t acc = s.rqh_zelvoswslot != nullptr ? s.rqh_zelvoswslot->mhdr_zelvorqh.acno_zelvomhdr : 0;
  return dumpkit::fmt(kSlot, static_cast<int>(i), static_cast<void *>(s.rqh_zelvoswslot),
                      static_cast<unsigned>(seq), len, acc, static_cast<uint32_t>(s.sent_zelvoswslot),
                      static_cast<uint32_t>(s.due_zelvoswslot), static_cast<int>(s.ntx_zelvoswslot));
}

// The rows pad their address column, so a twin differs from its clear line
// in blanks too: each label-7 line is followed by its label-9 twin, and no
// other line shows an address of nips in clear.
::testing::AssertionResult twins_ok(const std::vector<zt_line> &lines,
                                    const std::vector<uint32_t> &nips) {
  // Two rules in one walk: a clear line needs its twin directly behind it, and a line with any
  // label other than 7 must not contain a listed address. The first breach ends the walk and is
  // named in the failure.
  for (size_t i = 0; i < lines.size(); i++) {
    const bool clear = lines[i].label == 7;
    if (clear && (i + 1 >= lines.size() || lines[i + 1].label != 9 ||
                  lines[i + 1].text.find("(redacted)") == std::string::npos))
      return ::testing::AssertionFailure() << "no twin after " << lines[i].text;
    for (uint32_t ip : nips)
      if (!clear && lines[i].text.find(zt_dotted(ip)) != std::string::npos)
        return ::testing::AssertionFailure() << "clear address in " << lines[i].text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ConnTable, LiveConnectionRowsSlotsAndPending) {
  ZT_NETNS({}, [&] {
    sendkit::Link l;
    ASSERT_TRUE(l.ok);
    zelvoctx *ctx = l.ctx();
    // Enough to fill the window and leave sends queued behind it.
    const uint32_t slots = l.win().tot_cdts_zelvoswin;
    zelvorqh *first = nullptr;
    ASSERT_EQ(l.send(100, &first), 1);
    // Together with the first send this makes two more sends than the window has slots. With 8
    // slots, for instance, 10 are posted, 8 go out and 2 stay queued.
    for (uint32_t i = 0; i < slots + 1; i++) ASSERT_EQ(l.send(100), 1);
    l.service();
    // Must hold before the queue's first entry is turned into a request further down; on an empty
    // queue that entry would be no request at all.
    ASSERT_FALSE(szelvoq_isempty(&l.c->sndq_zelvocnh)) << "some sends wait behind the window";
    const std::vector<zt_line> lines = grab(l.k, [&] { zelvodmpcstat(ctx, &kAll); });
    const std::vector<std::string> b = dumpkit::bodies(lines);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[0], "");
    EXPECT_EQ(b[1], dumpkit::fmt("Dumping Connection Handle Table (%p)",
                                 static_cast<void *>(ctx->conn_zelvoctx.cnlookup_zelvoctx)));
    EXPECT_EQ(b[2], act_hdr());
    const uint32_t sc = l.win().sconno_zelvoswin;
    // The bucket is the connection number modulo 101, so 205 would be found in bucket 3.
    EXPECT_EQ(b[3], dumpkit::fmt("    CNH Table Bucket: %d", static_cast<int>(sc % 101)));
    const zelvoaggmem &dp = l.c->paths_zelvocnh.pt_zelvoaggpt[0];
    // The expected row reads the live counters and the first path of the connection, so nothing
    // here depends on the numbers the link happened to be given. The rtt column shows the
    // connection's rto value.
    const Row r = row(l.c.h, l.win(), static_cast<int>(l.c->rto_zelvocnh),
                      static_cast<long long>(l.c.cs.sends_zelvocstat), 0,
                      static_cast<long long>(l.c.cs.retrans_zelvocstat), l.pid.ptno_zelvoid,
                      dp.pt_zelvoaggmem.ip_szelvot, dp.pt_zelvoaggmem.port_szelvot);
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(b[4], r.clear);
    EXPECT_EQ(b[5], r.redacted);
    // The statistics count sends when they are posted: the two that still wait are included,
    // although only as many as there are slots have been filled.
    EXPECT_EQ(l.c.cs.sends_zelvocstat, slots + 2u);
    EXPECT_EQ(lines[4].label, 7u);
    EXPECT_EQ(lines[5].label, 9u);
    // One slot line per filled slot, in slot order, then the pending line.
    size_t at = 6;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < slots; i++) {
      if (l.win().status_zelvoswin[i] != ZELVO_SWIN_SLOT_INUSE) continue;
      ASSERT_LT(at, b.size());
      EXPECT_EQ(b[at++], slot_line(i, l.win().slots_zelvoswin[i], false));
      filled++;
    }
    EXPECT_EQ(filled, slots);
    // The pending line names the list head and the request that is next to go, not the whole
    // queue; its lengths are those of that one request.
    const zelvorqh *head = zelvo_rqh_of(l.c->sndq_zelvocnh.next_szelvoq);
    ASSERT_LT(at, b.size());
    EXPECT_EQ(b[at], dumpkit::fmt(kPend, static_cast<void *>(&l.c->sndq_zelvocnh),
                                  static_cast<const void *>(head),
                                  static_cast<int>(head->seg_zelvorqh.ulen_zelvosegfmt),
                                  static_cast<int>(head->seg_zelvorqh.ddplen_zelvosegfmt),
                                  static_cast<int>(head->seg_zelvorqh.zcpylen_zelvosegfmt)));
    EXPECT_EQ(head->seg_zelvorqh.ulen_zelvosegfmt, 100u);
    EXPECT_TRUE(twins_ok(lines, {l.peer.ip, dp.pt_zelvoaggmem.ip_szelvot}));
    // No port yet: no accept table, its line with a null pointer.
    EXPECT_NE(find(b, "Dumping Accept Handle Table ((nil))"), std::string::npos);
    // Without an accept table the dump prints the title but no column header.
    EXPECT_EQ(find(b, pas_hdr()), std::string::npos);
    EXPECT_EQ(b.back(), "");

    // Slot headers kept in the peer's byte order print in host order.
    zelvoswin &w = l.win();
    // The copy serves twice: it puts the window back after the dump, and it supplies the
    // host-order values the dump is expected to show.
    std::vector<zelvoswslot> saved(w.slots_zelvoswin, w.slots_zelvoswin + slots);
    for (uint32_t i = 0; i < slots; i++) {
      zelvofhdr &f = w.slots_zelvoswin[i].fhdr_zelvoswslot;
      // Sequence number and length are the two header fields a slot line prints, so only these are
      // reversed. The accept number is read from the request and needs no change.
      f.seqn_zelvofhdr = __builtin_bswap16(f.seqn_zelvofhdr);
      f.flen_zelvofhdr = __builtin_bswap32(f.flen_zelvofhdr);
    }
    w.transform_side_zelvoswin = 1;
    std::vector<std::string> bs = dumpkit::bodies(grab(l.k, [&] { zelvodmpcstat(ctx, &kAll); }));
    // Flag and headers go back together and before the checks, as the link is still in use and
    // would otherwise read reversed headers as its own.
    w.transform_side_zelvoswin = 0;
    std::copy(saved.begin(), saved.end(), w.slots_zelvoswin);
    EXPECT_EQ(bs[6], slot_line(0, saved[0], false));
    EXPECT_EQ(bs[6], b[6]);

    // A filled slot whose request is gone prints accno 0.
    zelvorqh *keep = w.slots_zelvoswin[1].rqh_zelvoswslot;
    // Taken out for one dump only. The pointer is put back before the checks, so the slot has its
    // request again whatever they find.
    w.slots_zelvoswin[1].rqh_zelvoswslot = nullptr;
    bs = dumpkit::bodies(grab(l.k, [&] { zelvodmpcstat(ctx, &kAll); }));
    w.slots_zelvoswin[1].rqh_zelvoswslot = keep;
    // The expected line is built from a copy of slot 1 without its request, so all its other
    // values must be printed as before.
    EXPECT_EQ(bs[7], slot_line(1, [&] {
                zelvoswslot s = saved[1];
                s.rqh_zelvoswslot = nullptr;
                return s;
              }(), false));
    EXPECT_NE(bs[7].find(" accno=0 "), std::string::npos);

    // Filtered as a dump: above the trace level nothing.
    l.k.trace(1, ZELVO_TRC_CON);
    // The trace level was just set to 1 and these options ask for level 2, so not even the titles
    // may appear.
    const zelvodmpopt hi{ZELVO_TRC_CON, 2, 0};
    EXPECT_TRUE(grab(l.k, [&] { zelvodmpcstat(ctx, &hi); }).empty());
  });
}

TEST(ConnTable, ConnectionWithoutItsOwnRecordShowsMinusOne) {
  ZT_NETNS({}, [&] {
    // Handle and request are declared before the context and are therefore destroyed after it, so
    // they exist for as long as the context may refer to them.
    cnclkit::Cnh c;
    cnclkit::Rqh r;
    cnclkit::Ctx k;
    ASSERT_EQ(k.create(), 1);
    cnclkit::Peer peer;
    const zelvoid pid = peer.portid(k.ctx, 4242, 0x77, false);
    cnclkit::ConExt e(c);
    // With no record given, the connection counts in one that is not its own. The flag checked
    // after the handshake confirms that the case under test was really reached.
    e.rec.ptr_zelvoextcon = nullptr;   // the default record
    ASSERT_EQ(zelvocon(k.ctx, c.h, &pid, nullptr, 0, r.get(), 0, 8192, &e.ext, 0), 1);
    const std::vector<uint8_t> con = peer.recv(2000);
    ASSERT_FALSE(con.empty());
    // The peer is played by hand: the accept is built from the connect that arrived and is sent to
    // the first address and port of the context's own id.
    const std::vector<uint8_t> apt = cnclkit::accept_for(con, pid, k.ctx->admno_zelvoctx, 0xa1);
    const zelvoaggpid &own = k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    peer.send(apt.data(), apt.size(), own.ip_zelvoaggpid[0], own.port_zelvoaggpid[0]);
    bool open = false;
    // The accept is taken in by the wait calls, so they are repeated until the connect request
    // comes back with success. The 1000 rounds with 5 ms of sleep in between bound a failing run
    // to about 5 seconds of sleeping.
    for (int i = 0; i < 1000 && !open; i++) {
      zelvorqh *got = nullptr;
      zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
      open = got == r.get() && r.status() == ZELVO_SUCC;
      if (!open) usleep(5000);
    }
    ASSERT_TRUE(open);
    ASSERT_NE(c->iflags_zelvocnh & ZELVOCNH_INTSTATS, 0u);
    const std::vector<std::string> b = dumpkit::bodies(grab(k, [&] { zelvodmpcstat(k.ctx, &kAll); }));
    const zelvoaggmem &dp = c->paths_zelvocnh.pt_zelvoaggpt[0];
    // Messages and retransmits are both expected as -1, while the rest of the row still comes from
    // the live connection. The line is searched for by its text, as its position is not what
    // matters here.
    const Row want = row(c.h, c.win(), static_cast<int>(c->rto_zelvocnh), -1, 0, -1,
                         pid.ptno_zelvoid, dp.pt_zelvoaggmem.ip_szelvot, dp.pt_zelvoaggmem.port_szelvot);
    EXPECT_NE(find(b, want.clear), std::string::npos);
    EXPECT_NE(find(b, want.redacted), std::string::npos);
    k.destroy();
  });
}

TEST(ConnTable, AcceptHandlesOfALivePort) {
  using namespace acptkit;
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    UserPort up(c.ctx, 9);
    ASSERT_TRUE(up.made);
    Peer p, p2;
    ConFields f;
    f.ptno = 9;
    ASSERT_EQ(send_connect(c, p, f).kind(), ZELVOMADM_APT);
    // A new connection number, sent from a second peer, makes this a connection of its own; the
    // size check below needs two handles on the port.
    f.sconno += 1;
    ASSERT_EQ(send_connect(c, p2, f).kind(), ZELVOMADM_APT);
    const std::vector<zelvoach *> hs = up.handles();
    ASSERT_EQ(hs.size(), 2u);
    const std::vector<zt_line> lines = dumpkit::capture(c, [&] { zelvodmpcstat(c.ctx, &kAll); });
    const std::vector<std::string> b = dumpkit::bodies(lines);
    // The title gives the starting point for the bucket searches, so that lines of the connection
    // table above it cannot match by accident.
    const size_t t = find(b, dumpkit::fmt("Dumping Accept Handle Table (%p)", c.ctx->conn_zelvoctx.achtbl_zelvoctx));
    ASSERT_NE(t, std::string::npos);
    EXPECT_EQ(b[t - 1], "");
    EXPECT_EQ(b[t + 1], pas_hdr());
    for (zelvoach *a : hs) {
      const zelvoswin &w = a->win_zelvoach;
      // The row must be the first under its bucket's line, so the two handles have to fall into
      // different buckets. With 101 buckets, for example, accept numbers 5 and 6 would do and 5
      // and 106 would not.
      const size_t bk = find(b, dumpkit::fmt("    ACH Table Bucket: %d",
                                             static_cast<int>(w.aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS)), t);
      ASSERT_NE(bk, std::string::npos);
      const szelvot &d = a->dest_zelvoach.pt_zelvoaggpt[0].pt_zelvoaggmem;
      // An accept row shows the handle's receive and retry counters as messages and retransmits,
      // and the id column carries the user port's number, 9. Its window is passive, so the 0 given
      // for rtt is never printed.
      const Row r = row(a, w, 0, static_cast<long long>(a->nrcv_zelvoach), 0,
                        static_cast<long long>(a->nretry_zelvoach), 9, d.ip_szelvot, d.port_szelvot);
      EXPECT_EQ(b[bk + 1], r.clear);
      EXPECT_EQ(b[bk + 2], r.redacted);
      EXPECT_EQ(zt_dotted(d.ip_szelvot), "127.0.0.1");
      // Either port will do, because the order in which the handles are listed is not part of what
      // is tested.
      EXPECT_TRUE(d.port_szelvot == p.port || d.port_szelvot == p2.port);
    }
    // Accept rows print no pending line; the table ends with the empty line.
    EXPECT_EQ(b.back(), "");
    EXPECT_TRUE(twins_ok(lines, {p.ip}));
  });
}

TEST(ConnTable, SlotBoundsAndHandleLayouts) {
  // The window's slot count and the number of slot lines expected. A count above the transport's
  // bound is cut (UDP 128 to 64, RDS 8 to 2) and one below it is shown whole (UDP 8).
  struct C {
    bool rds;
    uint32_t tot, shown;
  };
  for (const C k : {C{false, 128, 64}, C{false, 8, 8}, C{true, 8, 2}}) {
    SCOPED_TRACE(k.tot);
    ZT_NETNS({}, [&] {
      connkit::CtxOpts o;
      o.rds = k.rds;
      connkit::Ctx c(o);
      ASSERT_TRUE(dumpkit::made(c));
      // A crafted window of tot slots, every status byte filled.
      std::vector<zelvoswslot> slots(k.tot);
      zelvoswin w{};
      w.slots_zelvoswin = slots.data();
      w.tot_cdts_zelvoswin = k.tot;
      w.active_zelvoswin = 1;
      // Marks every status entry and not just the first tot, so the number of lines printed
      // depends on the bounds alone.
      for (uint32_t i = 0; i < ZELVO_SWIN_SLOTS_UDP; i++) w.status_zelvoswin[i] = 1;
      for (uint32_t i = 0; i < k.tot; i++) {
        // Each slot gets values of its own, so a line taken from the wrong slot differs: slot 3
        // has sequence 103, length 30 and count 3.
        slots[i].fhdr_zelvoswslot.seqn_zelvofhdr = static_cast<uint16_t>(100 + i);
        slots[i].fhdr_zelvoswslot.flen_zelvofhdr = 10 * i;
        slots[i].sent_zelvoswslot = 0x100000000ULL + i;   // printed as 32 bits
        slots[i].ntx_zelvoswslot = i;
      }
      const std::vector<std::string> b = dumpkit::bodies(dumpkit::capture(c, [&] {
        zelvotrc_swin_row(c.ctx, 0, 0, &w, &w, nullptr, nullptr, 1, 2, 3, 4, 0, 0);
      }));
      // The clear line, its twin and the slot lines, with no pending line after them.
      ASSERT_EQ(b.size(), 2u + k.shown);
      EXPECT_EQ(b[0], row(&w, w, 0, 1, 2, 3, 4, 0, 0).clear);
      for (uint32_t i = 0; i < k.shown; i++) EXPECT_EQ(b[2 + i], slot_line(i, slots[i], false));
      EXPECT_NE(b[3].find(" start TS=0x1 "), std::string::npos);
    });
  }
}

TEST(ConnTable, MemoryCopyAndUpdateSections) {
  ZT_NETNS({}, [&] {
    connkit::Ctx c;
    ASSERT_TRUE(dumpkit::made(c));
    // Memory-copy handles on the active and the inactive list, one with a
    // passive window: each row takes its own window's layout.
    auto a = std::make_unique<zelvomcph>(), i = std::make_unique<zelvomcph>();
    // Both handles get the same numbers and differ only in the active flag set below, so any
    // difference in layout between their rows comes from that flag.
    for (zelvomcph *m : {a.get(), i.get()}) {
      m->swin_zelvomcph.sconno_zelvoswin = 0x51;
      m->swin_zelvomcph.aconno_zelvoswin = 0x52;
      m->rtt_zelvomcph[0] = 33;
      m->admpid_zelvomcph.ip_zelvoaggpid[0] = dumpkit::nip("127.0.0.9");
      m->admpid_zelvomcph.port_zelvoaggpid[0] = htons(4711);
    }
    a->swin_zelvomcph.active_zelvoswin = 1;
    zelvoctxrgn &r = c.ctx->rgn_zelvoctx;
    // Only heads that were never set up are initialised; resetting one in use would cut off its
    // entries. The pushes that follow need a linked head.
    for (szelvoq &q : r.mcph_zelvoctx)
      if (q.next_szelvoq == nullptr) szelvoq_init(&q);
    szelvoq_push_tail(&r.mcph_zelvoctx[0], &a->links_zelvomcph);
    szelvoq_push_tail(&r.mcph_zelvoctx[1], &i->links_zelvomcph);
    // A table of empty buckets is enough for the section to print its title and header; the
    // buckets themselves add no lines.
    std::vector<szelvoq> mt(ZELVO_MUPDHTBL_BUCKETS);
    for (szelvoq &q : mt) szelvoq_init(&q);
    r.mupdhtbl_zelvoctx = mt.data();
    const std::vector<zt_line> lines = dumpkit::capture(c, [&] { zelvodmpcstat(c.ctx, &kAll); });
    const std::vector<std::string> b = dumpkit::bodies(lines);
    // Table and handles are local and are destroyed before the context, so it must let go of them
    // first. This stands ahead of the assertions, since a failed one returns at once and would
    // skip it.
    r.mupdhtbl_zelvoctx = nullptr;
    szelvoq_remove(&a->links_zelvomcph);
    szelvoq_remove(&i->links_zelvomcph);
    const size_t m = find(b, "Dumping RDMA MCPHs");
    ASSERT_NE(m, std::string::npos);
    EXPECT_EQ(b[m - 1], "");
    EXPECT_EQ(b[m + 1], act_hdr());
    EXPECT_EQ(b[m + 2], "RDMA Active MCPH queue");
    // The active row shows the handle's rtt of 33. The passive one has no such column, so the same
    // value set in the other handle does not appear.
    const Row ra = row(a.get(), a->swin_zelvomcph, 33, 0, 0, 0, 0, dumpkit::nip("127.0.0.9"), htons(4711));
    const Row ri = row(i.get(), i->swin_zelvomcph, 0, 0, 0, 0, 0, dumpkit::nip("127.0.0.9"), htons(4711));
    EXPECT_EQ(b[m + 3], ra.clear);
    EXPECT_EQ(b[m + 4], ra.redacted);
    EXPECT_EQ(b[m + 5], "RDMA In-Active MCPH queue");
    EXPECT_EQ(b[m + 6], ri.clear);
    EXPECT_EQ(b[m + 7], ri.redacted);
    EXPECT_EQ(b[m + 8], "");
    EXPECT_EQ(b[m + 9], dumpkit::fmt("RDMA Open MUPDHs (%p)", static_cast<void *>(mt.data())));
    EXPECT_EQ(b[m + 10], pas_hdr());
    EXPECT_EQ(b[m + 11], "");
    // The blank line is the last one: nothing may follow the memory-update section.
    EXPECT_EQ(m + 12, b.size());
    EXPECT_TRUE(twins_ok(lines, {dumpkit::nip("127.0.0.9")}));
  });
}
