// RDS receives over a stand-in table (this kernel has no RDS): control
// messages with RDMA completions, their status mapping, the walk's bounds
// and trace limit, and the cancel of messages sent to a destination.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "portkit.h"
#include "osd/recv.h"
#include "osd/send.h"

using portkit::g_done;
using portkit::g_rds;
using portkit::ip4;
using portkit::on_done;
using portkit::osenv;

namespace {

const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3"});

// Control bytes: one message of level, type and body, appended aligned.
void cmsg(std::vector<uint8_t> &out, int level, int type, const void *body, size_t n,
          size_t claimed_len = 0) {
  // An offset rather than a pointer, because the resize may move the bytes. CMSG_SPACE includes
  // the zeroed padding that puts the next header on an aligned boundary: on 64-bit Linux a 4-byte
  // body has CMSG_LEN 20 but takes up 24 bytes.
  const size_t at = out.size();
  out.resize(at + CMSG_SPACE(n), 0);
  cmsghdr h{};
  // claimed_len changes only what the header says, not how many bytes are appended, so a test can
  // build a header that lies about its size. 0 means the true length.
  h.cmsg_len = claimed_len != 0 ? claimed_len : CMSG_LEN(n);
  h.cmsg_level = level;
  h.cmsg_type = type;
  std::memcpy(out.data() + at, &h, sizeof h);
  // Skipped for an empty body, where callers pass nullptr: memcpy must not be given a null pointer
  // even for zero bytes.
  if (n != 0) std::memcpy(out.data() + at + CMSG_LEN(0), body, n);
}
void status(std::vector<uint8_t> &out, uint64_t token, int32_t st) {
  // The explicit pad brings the body to 16 bytes (8 + 4 + 4), so no unset padding bytes are copied
  // into the message.
  struct {
    uint64_t token;
    int32_t status;
    int32_t pad;
  } b{token, st, 0};
  cmsg(out, portkit::kSolRds, 4, &b, sizeof b);
}

// Member order matters: rds is built from e.os, so e comes first. The destructor body deletes both
// ports while rds and e still exist, since members are destroyed only after it.
struct rdsport {
  osenv e;
  portkit::rdsenv rds{e.os};
  szelvot r, u, u2r;  // the RDS port, a UDP sender, its destination record
  szelvoptid idr, idu;
  rdsport() {
    // g_done is shared by the tests in this program, so completions left by an earlier one would
    // upset the size checks.
    g_done.clear();
    e.os->rdmadone_szelvoctx = {on_done, nullptr};
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), &r, &idr),
              SZELVO_SUCC);
    e.port(&u, "127.0.0.3", &idu);
    szelvo_id2pt(e.os, &idr, &u, &u2r);
  }
  ~rdsport() {
    szelvo_deleteport(&e.err, e.os, &r);
    szelvo_deleteport(&e.err, e.os, &u);
  }
  // Queues one datagram of 4 bytes, "rds" and its NUL, which is the length a plain receive reports
  // later. Tests call it before receiving because control bytes alone do not make a receive
  // succeed.
  void feed() {
    char b[4] = "rds";
    iovec iov{b, sizeof b};
    EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &u, &u2r, &iov, 1), SZELVO_SUCC);
  }
  // Tries up to 500 times with 1 ms pauses, so a datagram that never arrives ends in SRETRY after
  // about half a second instead of a hang. Any other result ends the loop at once.
  int recv(uint32_t sflags, int64_t *len) {
    char in[16];
    iovec iov{in, sizeof in};
    int rc = SRETRY;
    for (int i = 0; i < 500 && rc == SRETRY; i++) {
      rc = szelvo_rcvmsg(&e.err, e.os, &r, nullptr, &iov, 1, sflags, len);
      if (rc == SRETRY) usleep(1000);
    }
    return rc;
  }
};

TEST(SndRcvRds, PeekForControlMessagesCountsAndCompletes) {
  ZT_NETNS(kNs, [] {
    rdsport t;
    ASSERT_EQ(t.r.sock_szelvot.proto_sszelvosock, SZELVO_PROTO_RDS);
    t.feed();
    status(g_rds.cmsgs, 11, 0);
    status(g_rds.cmsgs, 22, 3);
    int64_t len = 0;
    ASSERT_EQ(t.recv(SZELVO_RCV_PEEKCMSG, &len), SZELVO_SUCC);
    // With SZELVO_RCV_PEEKCMSG on an RDS port, len is the number of RDS control messages, not a
    // byte count. The raw statuses 0 and 3 reach g_done as 2 and 7.
    EXPECT_EQ(len, 2);
    ASSERT_EQ(g_done.size(), 2u);
    EXPECT_EQ(g_done[0].port, &t.r);
    EXPECT_EQ(g_done[0].token, 11u);
    EXPECT_EQ(g_done[0].status, 2u);
    EXPECT_EQ(g_done[1].token, 22u);
    EXPECT_EQ(g_done[1].status, 7u);
    // The datagram stayed queued; a plain receive gets it and its length.
    g_rds.cmsgs.clear();
    ASSERT_EQ(t.recv(0, &len), SZELVO_SUCC);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(g_done.size(), 2u);
    // Nothing there: no control messages handled, the count is 0.
    status(g_rds.cmsgs, 33, 0);
    char in[4];
    iovec iov{in, sizeof in};
    // A value the call has to overwrite, so the 0 below cannot be a leftover.
    len = 9;
    EXPECT_EQ(szelvo_rcvmsg(&t.e.err, t.e.os, &t.r, nullptr, &iov, 1, SZELVO_RCV_PEEKCMSG, &len),
              SRETRY);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(g_done.size(), 2u);
  });
}

TEST(SndRcvRds, StatusCodes) {
  const struct {
    int32_t rds;
    uint32_t code;
  } cases[] = {{0, 2}, {1, 5}, {2, 3}, {3, 7}, {4, 6}, {-1, 6}};
  // The codes do not follow the order of the raw statuses (1 gives 5, 2 gives 3), and the negative
  // status ends up with the same code as 4.
  for (const auto &c : cases) EXPECT_EQ(szelvo_rdma_status_code(c.rds), c.code) << c.rds;
}

TEST(SndRcvRds, OnlyRdsLevelMessagesCountAndTheWalkStaysInBounds) {
  ZT_NETNS(kNs, [] {
    rdsport t;
    t.feed();
    const int one = 1;
    cmsg(g_rds.cmsgs, SOL_SOCKET, 29, &one, sizeof one);        // another level: not counted
    cmsg(g_rds.cmsgs, portkit::kSolRds, 5, &one, sizeof one);   // congestion: counted, ignored
    cmsg(g_rds.cmsgs, portkit::kSolRds, 4, &one, sizeof one);   // status too short: counted only
    cmsg(g_rds.cmsgs, portkit::kSolRds, 2, nullptr, 0);         // unexpected, traced
    cmsg(g_rds.cmsgs, portkit::kSolRds, 9, nullptr, 0);         // unknown, traced
    status(g_rds.cmsgs, 44, 2);
    // A header claiming more than there is ends the walk.
    cmsg(g_rds.cmsgs, portkit::kSolRds, 4, nullptr, 0, 4096);
    status(g_rds.cmsgs, 55, 0);  // beyond the broken one: never seen
    int64_t len = 0;
    ASSERT_EQ(t.recv(SZELVO_RCV_PEEKCMSG, &len), SZELVO_SUCC);
    // Counted: types 5, 4 (short), 2, 9 and the status with token 44. Only the last one is a
    // usable status, so g_done gets a single entry.
    EXPECT_EQ(len, 5);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].token, 44u);
    EXPECT_EQ(g_done[0].status, 3u);
    // Six well-formed messages come before the broken header, the SOL_SOCKET one among them; len
    // leaves that one out.
    EXPECT_EQ(t.e.os->lx_szelvoctx.ncmsg_sszelvoctx, 6u);
    EXPECT_EQ(t.e.lines("unexpected CMSG complete type 2\n"), 1u);
    EXPECT_EQ(t.e.lines("unexpected CMSG complete type 9\n"), 1u);
    EXPECT_EQ(t.e.lines("unexpected CMSG complete type 5\n"), 0u);

    // A header shorter than a header ends the walk at once.
    g_rds.cmsgs.clear();
    // A claimed length of 8 is less than sizeof(cmsghdr), 16 on 64-bit Linux, so the walk stops
    // before token 66: len is 0 and g_done keeps its one entry.
    cmsg(g_rds.cmsgs, portkit::kSolRds, 4, nullptr, 0, 8);
    status(g_rds.cmsgs, 66, 0);
    ASSERT_EQ(t.recv(SZELVO_RCV_PEEKCMSG, &len), SZELVO_SUCC);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(g_done.size(), 1u);
  });
}

TEST(SndRcvRds, UnexpectedCompletionTypesAreTracedForTheFirstTenOnly) {
  ZT_NETNS(kNs, [] {
    rdsport t;
    t.feed();
    // Types 2 and 3 alternate and share one trace limit: all 12 messages are counted in len, but
    // only 10 lines appear.
    for (int i = 0; i < 12; i++) cmsg(g_rds.cmsgs, portkit::kSolRds, i % 2 == 0 ? 2 : 3, nullptr, 0);
    int64_t len = 0;
    ASSERT_EQ(t.recv(SZELVO_RCV_PEEKCMSG, &len), SZELVO_SUCC);
    EXPECT_EQ(len, 12);
    EXPECT_EQ(t.e.lines("unexpected CMSG complete type"), 10u);
    // Unknown types are traced whatever the count.
    g_rds.cmsgs.clear();
    cmsg(g_rds.cmsgs, portkit::kSolRds, 2, nullptr, 0);
    cmsg(g_rds.cmsgs, portkit::kSolRds, 8, nullptr, 0);
    ASSERT_EQ(t.recv(0, &len), SZELVO_SUCC);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(t.e.lines("unexpected CMSG complete type 8\n"), 1u);
    // 10 lines from the first receive plus one for type 8. Type 2 adds none here, so the limit
    // carries over from one receive to the next.
    EXPECT_EQ(t.e.lines("unexpected CMSG complete type"), 11u);
  });
}

TEST(SndRcvRds, CancelWhatWasSentToADestination) {
  ZT_NETNS(kNs, [] {
    rdsport t;
    // The port is kept in network byte order, so it is compared with sin_port unconverted further
    // down, while the trace shows it as 4321.
    const szelvoptid dest{ip4("127.0.0.3"), htons(4321), 0};
    ASSERT_EQ(szelvo_cancel_dest(&t.e.err, t.e.os, &t.r, &dest), SZELVO_SUCC);
    ASSERT_EQ(g_rds.cancel_addr.size(), static_cast<size_t>(SZELVO_SOCKADDR_LEN));
    sockaddr_in sin;
    std::memcpy(&sin, g_rds.cancel_addr.data(), sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_addr.s_addr, dest.ip_szelvoptid);
    EXPECT_EQ(sin.sin_port, dest.port_szelvoptid);
    // The option value has the fixed size SZELVO_SOCKADDR_LEN, and the bytes after the sockaddr_in
    // must be zero rather than stack contents.
    for (size_t i = sizeof sin; i < g_rds.cancel_addr.size(); i++) ASSERT_EQ(g_rds.cancel_addr[i], 0);
    EXPECT_EQ(t.e.lines("SZELVO_CANCEL_MSGS: cancelling msgs to 127.0.0.3:4321\n", 7), 1u);
    EXPECT_EQ(t.e.lines("SZELVO_CANCEL_MSGS: cancelling msgs to R:", 9), 1u);
    EXPECT_EQ(t.e.lines("cancelled msgs to 127.0.0.3:4321 rval 1 (errno 0)\n", 7), 1u);

    g_rds.cancel_errno = EINVAL;
    t.e.clear();
    EXPECT_EQ(szelvo_cancel_dest(&t.e.err, t.e.os, &t.r, &dest), SFAIL);
    EXPECT_STREQ(t.e.err.op_zelvooserr, "setsockopt");
    EXPECT_STREQ(t.e.err.loc_zelvooserr, "szelvorcncl");
    EXPECT_EQ(t.e.lines("cancelled msgs to 127.0.0.3:4321 rval 2 (errno 22)\n", 7), 1u);
    EXPECT_EQ(t.e.lines("(redacted):4321 rval 2 (errno 22)\n", 9), 1u);
  });
}

TEST(SndRcvRds, UnmappedKeysOnRds) {
  ZT_NETNS(kNs, [] {
    portkit::fakeinet f;
    f.ops = portkit::g_fakeinet_ops;
    f.addrs = {portkit::v4addr("127.0.0.2")};
    portkit::osenv_opts o;
    o.inet[0] = o.inet[1] = &f;
    osenv e(o);
    portkit::rdsenv rds(e.os);
    szelvot r;
    szelvoptid id;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, 1, &r, &id), SZELVO_SUCC);
    const szelvoptid nowhere{9, htons(1), 0};
    szelvot dest;
    szelvo_id2pt(e.os, &nowhere, &r, &dest);
    char b[2] = {};
    iovec iov{b, 2};
    // On RDS a destination that cannot be mapped is tried again later.
    EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &r, &dest, &iov, 1), SRETRY);
    EXPECT_EQ(e.err.code_zelvooserr, 0u);
    // The same failed mapping is final for a cancel: SFAIL with EADDRNOTAVAIL in the record, where
    // the send above gave SRETRY and left the record clear.
    EXPECT_EQ(szelvo_cancel_dest(&e.err, e.os, &r, &nowhere), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "setsockopt: inet lookup failed");
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRNOTAVAIL));
    szelvo_deleteport(&e.err, e.os, &r);
  });
}

}  // namespace
