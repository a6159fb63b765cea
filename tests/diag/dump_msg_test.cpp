// Message and segment dumps: the lines of a datagram with and without hex
// dumps, a message of headers only, headers shorter than their size, a
// crafted segment and the acknowledgement segment of a live connection
// between two contexts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../conn/acceptkit.h"
#include "dumpkit.h"

using namespace dumpkit;

namespace {

constexpr const char *kHdr1 =
    "msg header: btime=0x%llx magic=0x%x flags=0x%x vers=%d admno=0x%x sconno=0x%x pad=%d";
// id1 and id2 carry bsconno and acqn, two words that the segment dump prints under both names.
constexpr const char *kHdr2 =
    "            id1=0x%x locator=0x%x acno=0x%x rgnid=%d bseqno=%d id2=0x%x ip=0x%x pid=0x%x "
    "pad5=%d etime=0x%llx";
// Same line as kHdr2 except that the address is redacted text instead of a hex word; it comes
// right after the plain one.
constexpr const char *kHdr2R =
    "            id1=0x%x locator=0x%x acno=0x%x rgnid=%d bseqno=%d id2=0x%x ip(redacted)=%s "
    "pid=0x%x pad5=%d etime=0x%llx";
constexpr const char *kFrag =
    "fragment header: ftype=%u contents=%x seqn=%u first_seqn=%u flen=%u immdlen=%u ulen=%u "
    "ddplen=%u fragno=%u tot_frags=%u";
constexpr const char *kVec = "vector %d: data: %p len: %u";
constexpr const char *kStart = "START MEMORY DUMP, %p, for %u bytes";

constexpr const char *kSeg1 = "\tseg %p: vcnt[%u] dlen[%u]";
constexpr const char *kSeg2 = "\tmsghdr %p: estr[0x%x] vers[0x%x] flgs[0x%x]";
constexpr const char *kSeg3 = "\tmsghdr %p: acqn[%x] pid[%x] magic[%x]";
constexpr const char *kSeg4 = "\tmsghdr %p: admno[0x%x] sconno[0x%x] bsconno[0x%x] ip[%s]";
constexpr const char *kSeg4R = "\tmsghdr %p: admno[0x%x] sconno[0x%x] bsconno[0x%x] ip(redacted)[%s]";
// id1 is decimal here and id2 hex, while the same two words appear in hex as bsconno and acqn in
// the lines before it.
constexpr const char *kSeg5 = "\tmsghdr %p: rgnid[0x%x] locator [%d] acno[0x%x] id1[%d] id2[0x%x]";

// Nearly all fields hold different values, so a swapped pair would change the text. The two times
// differ only in element 0, their low word: btime reads as 5566778811223344 and etime as
// 5566778811223345.
zelvomhdr sample_mhdr() {
  zelvomhdr m{};
  m.estr_zelvomhdr = 0x01020304;
  m.btime_zelvomhdr[0] = 0x11223344;
  m.btime_zelvomhdr[1] = 0x55667788;
  m.magic_zelvomhdr = 0x4e4f524d;
  m.flgs_zelvomhdr = 0x4;
  m.vers_zelvomhdr = 3;
  m.admno_zelvomhdr = 0xa1;
  m.sconno_zelvomhdr = 0xb2;
  m.bsconno_zelvomhdr = 0xc3;
  m.locator_zelvomhdr = 0x12;
  m.acno_zelvomhdr = 0xd4;
  m.rgnid_zelvomhdr = 7;
  m.bseqno_zelvomhdr = 9;
  m.acqn_zelvomhdr = 0xe5;
  m.ip_zelvomhdr = nip("127.0.0.5");
  m.pid_zelvomhdr = 0x77;
  m.pad_zelvomhdr = 1;
  m.pad5_zelvomhdr = 2;
  m.etime_zelvomhdr[0] = 0x11223345;
  m.etime_zelvomhdr[1] = 0x55667788;
  return m;
}

zelvofhdr sample_fhdr() {
  zelvofhdr f{};
  f.ftype_zelvofhdr = 2;
  f.contents_zelvofhdr = 0x8;
  f.seqn_zelvofhdr = 5;
  f.first_seqn_zelvofhdr = 4;
  // 1020 is the sum of the 1000 and 20 byte body pieces in the flags test; ulen is one higher, so
  // the two lengths can be told apart in the line.
  f.flen_zelvofhdr = 1020;
  f.ulen_zelvofhdr = 1021;
  f.ddplen_zelvofhdr = 6;
  f.immdlen_zelvofhdr = 3;
  f.fragno_zelvofhdr = 1;
  f.tot_frags_zelvofhdr = 2;
  return f;
}

// The message lines of a header pair, without hex dumps.
unsigned long long t64(const ub4_a2 &t) { return static_cast<unsigned long long>(t[1]) << 32 | t[0]; }

std::vector<std::string> header_lines(const zelvomhdr &m, const zelvofhdr &f) {
  return {fmt(kHdr1, t64(m.btime_zelvomhdr), m.magic_zelvomhdr, m.flgs_zelvomhdr, m.vers_zelvomhdr,
              m.admno_zelvomhdr, m.sconno_zelvomhdr, static_cast<int>(m.pad_zelvomhdr)),
          fmt(kHdr2, m.bsconno_zelvomhdr, m.locator_zelvomhdr, m.acno_zelvomhdr, m.rgnid_zelvomhdr,
              m.bseqno_zelvomhdr, m.acqn_zelvomhdr, m.ip_zelvomhdr, m.pid_zelvomhdr,
              static_cast<int>(m.pad5_zelvomhdr), t64(m.etime_zelvomhdr)),
          fmt(kHdr2R, m.bsconno_zelvomhdr, m.locator_zelvomhdr, m.acno_zelvomhdr,
              m.rgnid_zelvomhdr, m.bseqno_zelvomhdr, m.acqn_zelvomhdr,
              redact(m.ip_zelvomhdr).c_str(), m.pid_zelvomhdr, static_cast<int>(m.pad5_zelvomhdr),
              t64(m.etime_zelvomhdr)),
          fmt(kFrag, f.ftype_zelvofhdr, f.contents_zelvofhdr, f.seqn_zelvofhdr,
              f.first_seqn_zelvofhdr, f.flen_zelvofhdr, f.immdlen_zelvofhdr, f.ulen_zelvofhdr,
              f.ddplen_zelvofhdr, f.fragno_zelvofhdr, f.tot_frags_zelvofhdr)};
}

// Compares whole bodies, so a line that merely contains b does not count.
size_t count_body(const std::vector<zt_line> &lines, const std::string &b) {
  size_t n = 0;
  for (const zt_line &l : lines) n += zt_line_body(l.text) == b;
  return n;
}

}  // namespace

TEST(DumpMsg, MessageFlagsTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    szelvot *os = zelvo_aggpt_os(&c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, 0);
    zelvomhdr m = sample_mhdr();
    zelvofhdr f = sample_fhdr();
    std::vector<uint8_t> body(1000, 0xab), tail(20, 0xcd);
    // Pieces 0 and 1 are the two headers, which is why the vector lines of the body start at
    // number 2.
    iovec v[4] = {{&m, sizeof m}, {&f, sizeof f}, {body.data(), body.size()},
                  {tail.data(), tail.size()}};
    // The port goes in as network byte order and must come out as 4000.
    szelvoptid src{nip("127.0.0.7"), htons(4000), 16};
    const std::vector<uint32_t> addrs = {nip("127.0.0.1"), nip("127.0.0.5"), nip("127.0.0.7")};
    std::vector<std::string> plain;
    // Flags 0 has to run first: it fills plain, which the runs with 0x1 and 0x4 must then equal.
    // Only bit 0x2 adds hex dumps, so 0x3 is held to the same layout as 0x2.
    for (const uint32_t flags : {0u, 0x1u, 0x4u, 0x2u, 0x3u}) {
      SCOPED_TRACE(flags);
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvo_dmp_msg(c.ctx, os, &src, 4, v, flags, 0, 0); });
      EXPECT_TRUE(zt_check_twins(lines, addrs));
      const std::vector<std::string> b = bodies(lines);
      if ((flags & 0x2) == 0) {
        // Flag 0x1 and other bits: the same lines as flags 0.
        if (plain.empty()) plain = b;
        EXPECT_EQ(b, plain);
        ASSERT_EQ(lines.size(), 11u);
        // Label 7 marks a line with a plain address, and the line after it is the redacted copy
        // with label 9: 0 and 1 for the port, 2 and 3 for the sender, 5 and 6 for the second
        // header line. Label 10 is "body:". Together that is 2 + 2 + 4 + 1 + 2 = 11 lines.
        EXPECT_EQ(labels(lines), (std::vector<uint32_t>{7, 9, 7, 9, 9, 7, 9, 9, 10, 9, 9}));
        EXPECT_NE(b[0].find("\tSZELVOT "), std::string::npos);
        EXPECT_EQ(b[2], "  ZELVOGPID Internet address 127.0.0.7 UDP port number 4000, mask 16");
        const std::vector<std::string> h = header_lines(m, f);
        EXPECT_EQ(std::vector<std::string>(b.begin() + 4, b.begin() + 8), h);
        EXPECT_TRUE(zt_line_matches(lines[4], kHdr1));
        EXPECT_TRUE(zt_line_matches(lines[5], kHdr2, {"c3", "12", "d4", "7", "9", "e5"}));
        EXPECT_TRUE(zt_line_matches(lines[6], kHdr2R));
        EXPECT_TRUE(zt_line_matches(lines[7], kFrag));
        EXPECT_EQ(b[8], "body:");
        EXPECT_TRUE(zt_line_matches(lines[9], kVec, {"2", ptr(body.data()), "1000"}));
        EXPECT_TRUE(zt_line_matches(lines[10], kVec, {"3", ptr(tail.data()), "20"}));
        continue;
      }
      // Hex dumps: the headers whole (76 bytes: three rows; 28: one), the
      // body pieces at most 384 bytes (twelve rows; 20: one).
      ASSERT_EQ(lines.size(), 11u + 5 + 3 + 14 + 3);
      EXPECT_EQ(count_body(lines, "END MEMORY DUMP"), 4u);
      EXPECT_EQ(b[7], fmt(kStart, static_cast<void *>(&m), 76u));
      EXPECT_EQ(b[11], "END MEMORY DUMP");
      // The fragment line comes after the message header's dump, so the four header lines are not
      // one run here as they are without 0x2.
      EXPECT_EQ(b[12], header_lines(m, f)[3]);
      EXPECT_EQ(b[13], fmt(kStart, static_cast<void *>(&f), 28u));
      EXPECT_EQ(b[16], "body:");
      EXPECT_TRUE(zt_line_matches(lines[17], kVec, {"2", ptr(body.data()), "1000"}));
      // The vector line keeps the full 1000 while the dump is cut to 384, or 12 rows of 32 at 19
      // to 30. Row 19 ends in a space because another follows; row 30 is the last and does not.
      EXPECT_EQ(b[18], fmt(kStart, static_cast<void *>(body.data()), 384u));
      EXPECT_EQ(b[19], "abababab abababab abababab abababab abababab abababab abababab abababab ");
      EXPECT_EQ(b[30], "abababab abababab abababab abababab abababab abababab abababab abababab");
      EXPECT_EQ(b[31], "END MEMORY DUMP");
      EXPECT_TRUE(zt_line_matches(lines[32], kVec, {"3", ptr(tail.data()), "20"}));
      EXPECT_EQ(b[33], fmt(kStart, static_cast<void *>(tail.data()), 20u));
    }
  });
}

// Two entries: "body:" and no vector line; no port and no sender: neither
// of their lines. Header pieces shorter than the headers read as zeros
// beyond their length; a header never read past its piece.
TEST(DumpMsg, HeadersOnlyAndShortPieces) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvomhdr m = sample_mhdr();
    zelvofhdr f = sample_fhdr();
    iovec v[2] = {{&m, sizeof m}, {&f, sizeof f}};
    // Without a port and a sender the first four lines of the flags test drop out, and the header
    // lines open the output.
    std::vector<zt_line> lines = capture(c, [&] { zelvo_dmp_msg(c.ctx, nullptr, nullptr, 2, v, 0, 0, 0); });
    std::vector<std::string> want = header_lines(m, f);
    want.push_back("body:");
    EXPECT_EQ(bodies(lines), want);

    // 16 bytes of the message header, 4 of the fragment header.
    auto mshort = std::make_unique<uint8_t[]>(16);
    std::memcpy(mshort.get(), &m, 16);
    auto fshort = std::make_unique<uint8_t[]>(4);
    std::memcpy(fshort.get(), &f, 4);
    // Each piece ends exactly where its heap block ends, so a memory checker such as
    // AddressSanitizer can catch a read beyond the given length.
    iovec s[2] = {{mshort.get(), 16}, {fshort.get(), 4}};
    lines = capture(c, [&] { zelvo_dmp_msg(c.ctx, nullptr, nullptr, 2, s, 0x2, 0, 0); });
    // The expected headers are zeroed and then overlaid with just the bytes the pieces hold, 16
    // and 4.
    zelvomhdr mz{};
    std::memcpy(&mz, &m, 16);
    zelvofhdr fz{};
    std::memcpy(&fz, &f, 4);
    const std::vector<std::string> b = bodies(lines);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[0], header_lines(mz, fz)[0]);
    EXPECT_EQ(b[1], header_lines(mz, fz)[1]);
    // With 0x2 the short header's dump stands before the fragment line, so that line is found by
    // count and not at index 3. The dump's length must be the piece's 16, not the header's 76.
    EXPECT_EQ(count_body(lines, header_lines(mz, fz)[3]), 1u);
    EXPECT_EQ(count_body(lines, fmt(kStart, static_cast<void *>(mshort.get()), 16u)), 1u);
    EXPECT_EQ(b.back(), "body:");
    // No pieces at all: the header lines of zeros and "body:".
    lines = capture(c, [&] { zelvo_dmp_msg(c.ctx, nullptr, nullptr, 0, nullptr, 0x2, 0, 0); });
    // Three message header lines, one fragment line and "body:" make five, so 0x2 adds no hex dump
    // for a piece that is not there.
    EXPECT_EQ(bodies(lines).size(), 5u);
  });
}

TEST(DumpMsg, Filter) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    szelvot *os = zelvo_aggpt_os(&c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, 0);
    zelvomhdr m = sample_mhdr();
    zelvofhdr f = sample_fhdr();
    // Header pieces alone give no vector lines: 4 lines for port and sender, 4 header lines and
    // "body:" make the 9 of the table.
    iovec v[2] = {{&m, sizeof m}, {&f, sizeof f}};
    szelvoptid src{nip("127.0.0.7"), htons(4000), 16};
    zelvoseg seg{};
    seg.v_zelvoseg[0] = {&m, sizeof m};
    seg.vcnt_zelvoseg = 1;
    const struct {
      uint32_t mask, level, trclevel, trcflags;
      size_t msg, segl;
    } cases[] = {
        {0x40000, 3, 2, 0x40000, 0, 0},
        {0x40000, 0, 0, 0, 9, 6},
        {0x40000, 2, 2, 0x40000, 9, 6},
        {0x40000, 2, 2, ZELVO_TRC_ERR, 0, 0},
    };
    // Both dumps must obey the same filter: a call prints at level 0 with tracing at 0, prints
    // when its level equals the trace level and its mask is in the trace flags, and is silent when
    // either the level is higher or the flags differ.
    for (const auto &k : cases) {
      SCOPED_TRACE(k.level);
      set_trace(c.ctx, k.trclevel, k.trcflags);
      EXPECT_EQ(capture(c, [&] { zelvo_dmp_msg(c.ctx, os, &src, 2, v, 0, k.mask, k.level); }).size(),
                k.msg);
      EXPECT_EQ(capture(c, [&] { zelvodmpseg(c.ctx, &seg, 1, k.mask, k.level); }).size(), k.segl);
    }
  });
}

namespace {

// The segment dump's lines for seg: the same word under two names twice.
::testing::AssertionResult seg_lines_ok(const std::vector<zt_line> &lines, const zelvoseg &seg,
                                        const std::vector<uint32_t> &addrs) {
  if (lines.size() != 6) return ::testing::AssertionFailure() << lines.size() << " lines";
  const void *hp = seg.v_zelvoseg[0].ptr_zelvosegv;
  zelvomhdr m;
  // Copies a whole header, so the caller must pass a segment whose first piece is not null and
  // holds at least sizeof m bytes.
  std::memcpy(&m, hp, sizeof m);
  const std::vector<std::string> want = {
      fmt(kSeg1, static_cast<const void *>(&seg), static_cast<unsigned>(seg.vcnt_zelvoseg),
          seg.dlen_zelvoseg),
      fmt(kSeg2, hp, m.estr_zelvomhdr, static_cast<unsigned>(m.vers_zelvomhdr),
          static_cast<unsigned>(m.flgs_zelvomhdr)),
      fmt(kSeg3, hp, m.acqn_zelvomhdr, m.pid_zelvomhdr, m.magic_zelvomhdr),
      fmt(kSeg4, hp, m.admno_zelvomhdr, m.sconno_zelvomhdr, m.bsconno_zelvomhdr,
          zt_dotted(m.ip_zelvomhdr).c_str()),
      fmt(kSeg4R, hp, m.admno_zelvomhdr, m.sconno_zelvomhdr, m.bsconno_zelvomhdr,
          redact(m.ip_zelvomhdr).c_str()),
      fmt(kSeg5, hp, static_cast<unsigned>(m.rgnid_zelvomhdr),
          static_cast<int>(m.locator_zelvomhdr), m.acno_zelvomhdr,
          static_cast<int>(m.bsconno_zelvomhdr), m.acqn_zelvomhdr),
  };
  if (bodies(lines) != want) {
    auto f = ::testing::AssertionFailure() << "segment lines differ:";
    for (const zt_line &l : lines) f << "\n  " << zt_line_body(l.text);
    return f;
  }
  if (labels(lines) != std::vector<uint32_t>{9, 9, 9, 7, 9, 9})
    return ::testing::AssertionFailure() << "labels";
  // The texts already matched, so this holds each line to its pattern without values and returns
  // the first mismatch.
  for (const auto &[i, f] : std::vector<std::pair<size_t, const char *>>{
           {0, kSeg1}, {1, kSeg2}, {2, kSeg3}, {3, kSeg4}, {4, kSeg4R}, {5, kSeg5}})
    if (!zt_line_matches(lines[i], f)) return zt_line_matches(lines[i], f);
  return zt_check_twins(lines, addrs);
}

}  // namespace

TEST(DumpMsg, CraftedSegment) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvomhdr m = sample_mhdr();
    m.bsconno_zelvomhdr = 1234;
    zelvoseg seg{};
    seg.v_zelvoseg[0] = {&m, sizeof m};
    // The count says 2 though only the first piece is filled; the dump prints the count and
    // describes the header in piece 0, still in six lines.
    seg.vcnt_zelvoseg = 2;
    seg.dlen_zelvoseg = 160;
    const std::vector<zt_line> lines = capture(c, [&] { zelvodmpseg(c.ctx, &seg, 1, 0, 0); });
    EXPECT_TRUE(seg_lines_ok(lines, seg, {m.ip_zelvomhdr}));
    ASSERT_EQ(lines.size(), 6u);
    // bsconno and id1, acqn and id2: one word each, twice.
    EXPECT_NE(lines[3].text.find("bsconno[0x4d2]"), std::string::npos);
    EXPECT_NE(lines[5].text.find("id1[1234]"), std::string::npos);
    EXPECT_NE(lines[2].text.find("acqn[e5]"), std::string::npos);
    EXPECT_NE(lines[5].text.find("id2[0xe5]"), std::string::npos);
    EXPECT_NE(lines[3].text.find("ip[127.0.0.5]"), std::string::npos);
  });
}

namespace {

// Bounds both wait loops of seg_side, so a side whose peer never gets ready returns a step number
// instead of hanging.
constexpr int kRounds = 500;
constexpr char kDone = 'D';

// False when no byte comes in time, which lets the caller poll again. A byte other than want is
// consumed and also gives false.
bool read_byte(int fd, char want, int ms) {
  if (!zt_readable(fd, ms)) return false;
  char ch = 0;
  return zt_read_full(fd, &ch, 1, ms) && ch == want;
}

// One side of a connection both ways: once its connect is open and it
// holds the peer's accept handle, it dumps that handle's acknowledgement
// segment and checks the lines. 0 when all went well, else the step.
int seg_side(int out, int in) {
  // Locals are destroyed in reverse order: the user port, then the context, then the connection.
  // Keep k declared before c, since the context is handed k's request and must not outlive it.
  acptkit::Conn k;
  Ctx c;
  if (!c.made) return 10;
  acptkit::UserPort up(c.ctx);
  if (!up.made) return 11;
  // Each side sends its port id before it reads the peer's. If both read first, both would wait
  // until the read times out.
  if (write(out, &up.id, sizeof up.id) != static_cast<ssize_t>(sizeof up.id)) return 12;
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 13;
  if (k.connect(c.ctx, &peer) != 1) return 14;
  bool open = false;
  // Two things must happen, in either order: this side's own connect completes, and the peer's
  // connect leaves one accept handle here. The request is compared with k's because wait may hand
  // back another or none.
  for (int i = 0; i < kRounds && !(open && c.ctx->conn_zelvoctx.ach_count_zelvoctx == 1); i++) {
    zelvorqh *r = nullptr;
    c.wait(10, &r);
    if (r == &k.rqh && k.status() == ZELVO_SUCC) open = true;
    poll(nullptr, 0, 2);
  }
  // 15 means the own connect never completed. A peer that did not connect gets past this check and
  // shows up as 16.
  if (!open) return 15;
  const std::vector<zelvoach *> hs = up.handles();
  if (hs.size() != 1) return 16;
  const zelvoseg &seg = hs[0]->ackseg_zelvoach;
  // seg_lines_ok copies from this pointer, so an empty segment has to be turned away first.
  if (seg.v_zelvoseg[0].ptr_zelvosegv == nullptr) return 17;
  const std::vector<zt_line> lines = capture(c, [&] { zelvodmpseg(c.ctx, &seg, 1, 0, 0); });
  zelvomhdr m;
  std::memcpy(&m, seg.v_zelvoseg[0].ptr_zelvosegv, sizeof m);
  const ::testing::AssertionResult ok = seg_lines_ok(lines, seg, {nip("127.0.0.1"), m.ip_zelvomhdr});
  // The result travels back as a return code, which has no room for the reason, so the message
  // goes to stderr.
  if (!ok) {
    std::fprintf(stderr, "%s\n", ok.message());
    return 18;
  }
  if (m.estr_zelvomhdr != 0x01020304u) return 19;
  // Keep serving until the peer has checked too.
  if (write(out, &kDone, 1) != 1) return 20;
  // One side may finish checking first, and leaving at once would take its context away while the
  // peer still works with it. Each round gives the context a turn, then looks up to 5 ms for the
  // peer's byte; the port is deleted only once that has come.
  for (int i = 0; i < kRounds; i++) {
    c.wait(5);
    if (read_byte(in, kDone, 5)) {
      up.del();
      return 0;
    }
  }
  return 21;
}

}  // namespace

TEST(DumpMsg, LiveAcknowledgementSegment) {
  ZT_NETNS({}, [&] {
    // If a side ends early, the other's write then fails with an error and returns step 12 or 20,
    // instead of the signal killing the process.
    signal(SIGPIPE, SIG_IGN);
    // Both sides run the same function, so each one connects, accepts and checks its own segment.
    const zt_pair_result r = zt_run_pair(seg_side, seg_side);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}
