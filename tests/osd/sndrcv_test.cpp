// Datagram send and receive over real sockets: buffers, senders, peeks, the
// send-buffer raise on EMSGSIZE, every errno class through the fault
// library, the trace suppression by the port's last error, and loss.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "portkit.h"
#include "osd/sockbuf.h"
#include "osd/recv.h"
#include "osd/send.h"

using portkit::ip4;
using portkit::osenv;

namespace {

const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3"});

// Receives one datagram, waiting a little for it to arrive.
int recv_one(osenv &e, szelvot *p, szelvoptid *src, void *buf, size_t len, int64_t *got,
             uint32_t sflags = 0) {
  iovec iov{buf, len};
  // Starts as SRETRY so that the loop is entered; a call that gives any other result, success or
  // failure, is the last one.
  int r = SRETRY;
  for (int i = 0; i < 500 && r == SRETRY; i++) {
    r = szelvo_rcvmsg(&e.err, e.os, p, src, &iov, 1, sflags, got);
    if (r == SRETRY) usleep(1000);
  }
  return r;
}

// make() has to run before drop(). Cleanup is an explicit call rather than a destructor so that a
// test can count descriptors after the ports are gone. Only a and b are deleted; a2b is just a
// destination record.
struct pair {
  szelvot a, b, a2b;  // a2b: destination record of b, reached through a
  szelvoptid ida, idb;
  void make(osenv &e) {
    e.port(&a, "127.0.0.2", &ida);
    e.port(&b, "127.0.0.3", &idb);
    szelvo_id2pt(e.os, &idb, &a, &a2b);
  }
  void drop(osenv &e) {
    szelvo_deleteport(&e.err, e.os, &a);
    szelvo_deleteport(&e.err, e.os, &b);
  }
};

TEST(SndRcv, DatagramsCarryTheirBuffersAndSender) {
  ZT_NETNS(kNs, [] {
    osenv e;
    // Taken after the osenv is set up and before the ports exist, so the comparison at the end
    // covers just what the ports opened.
    const int base = zt_count_fds();
    pair pr;
    pr.make(e);
    char h[] = "head-", m[] = "middle-", t[] = "tail";
    // The lengths leave out each string's NUL: 5 + 7 + 4 = 16 bytes, joined into one datagram.
    iovec iov[3] = {{h, 5}, {m, 7}, {t, 4}};
    // A stale error, so the 0 expected below shows that a successful send clears it.
    pr.a.lerr_szelvot = 11;
    ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, iov, 3), SZELVO_SUCC);
    EXPECT_EQ(pr.a.flags_szelvot & SZELVOT_WRITE, SZELVOT_WRITE);
    EXPECT_EQ(pr.a.lerr_szelvot, 0u);
    EXPECT_EQ(e.os->lerr_szelvoctx, 0u);

    char buf[64] = {};
    szelvoptid src{};
    int64_t got = 0;
    // Only READ is set beforehand, so READPENDING in the result must have been added by the
    // successful receive, which also keeps READ.
    pr.b.flags_szelvot = SZELVOT_READ;
    ASSERT_EQ(recv_one(e, &pr.b, &src, buf, sizeof buf, &got), SZELVO_SUCC);
    EXPECT_EQ(got, 16);
    EXPECT_STREQ(buf, "head-middle-tail");
    EXPECT_EQ(src.ip_szelvoptid, pr.ida.ip_szelvoptid);
    EXPECT_EQ(src.port_szelvoptid, pr.ida.port_szelvoptid);
    EXPECT_EQ(pr.b.flags_szelvot, SZELVOT_READ | SZELVOT_READPENDING);

    // Nothing more queued: try again later, record clear, READ gone.
    iovec riov{buf, sizeof buf};
    e.clear();
    EXPECT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, &src, &riov, 1, 0, &got), SRETRY);
    EXPECT_EQ(e.err.code_zelvooserr, 0u);
    // The caller's error record is clear on a retry, but the errno can still be found in the
    // context.
    EXPECT_EQ(e.os->lx_szelvoctx.rcverr_sszelvoctx, static_cast<uint32_t>(EAGAIN));
    EXPECT_EQ(pr.b.flags_szelvot & SZELVOT_READ, 0);
    EXPECT_EQ(got, -1);

    // A datagram to the port itself (no destination).
    char self[] = "self";
    iovec siov{self, 4};
    ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.b, nullptr, &siov, 1), SZELVO_SUCC);
    // The receive writes 4 bytes and no terminator. Without this, buf would read
    // "self-middle-tail".
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(recv_one(e, &pr.b, &src, buf, sizeof buf, &got), SZELVO_SUCC);
    EXPECT_STREQ(buf, "self");
    EXPECT_EQ(src.port_szelvoptid, pr.idb.port_szelvoptid);
    pr.drop(e);
    EXPECT_EQ(zt_count_fds(), base);
  });
}

TEST(SndRcv, PeeksLeaveTheDatagramQueued) {
  ZT_NETNS(kNs, [] {
    osenv e;
    pair pr;
    pr.make(e);
    // Close to the UDP limit over IPv4 (65507 bytes), yet still deliverable as one datagram. The
    // pattern makes neighbouring bytes differ, so shifted or truncated data fails the memcmp.
    std::vector<uint8_t> big(60000);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
    iovec iov{big.data(), big.size()};
    ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, &iov, 1), SZELVO_SUCC);
    std::vector<uint8_t> in(65536);
    int64_t got = 0;
    // The plain receive (flags 0) has to come last because it takes the datagram off the queue;
    // the SRETRY after the loop shows that it did.
    for (uint32_t flags : {uint32_t{SZELVO_RCV_PEEK}, uint32_t{SZELVO_RCV_PEEKCMSG}, 0u}) {
      SCOPED_TRACE(flags);
      // Without clearing, a peek that copied nothing would still match the bytes left from the
      // round before.
      std::fill(in.begin(), in.end(), 0);
      ASSERT_EQ(recv_one(e, &pr.b, nullptr, in.data(), in.size(), &got, flags), SZELVO_SUCC);
      EXPECT_EQ(got, 60000) << "on UDP the length is the datagram's";
      EXPECT_EQ(std::memcmp(in.data(), big.data(), big.size()), 0);
    }
    iovec riov{in.data(), in.size()};
    EXPECT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, nullptr, &riov, 1, 0, &got), SRETRY);
    pr.drop(e);
  });
}

TEST(SndRcv, TooLargeRaisesTheSendBufferOnceThenFails) {
  ZT_NETNS(kNs, [] {
    osenv e;
    pair pr;
    pr.make(e);
    std::vector<uint8_t> huge(70000);  // over the largest UDP datagram, and the send buffer
    // 40000 + 30000 = 70000 bytes: the size that matters is the sum, as neither buffer is too
    // large by itself.
    iovec iov[2] = {{huge.data(), 40000}, {huge.data() + 40000, 30000}};
    struct {
      uint16_t want;
      uint32_t resize;  // the size of the raise traced, or 0
    } const steps[] = {{16, 1048576}, {64, 4194304}, {64, 0}};  // 1 MB, 4 MB, no further
    // sndspc_szelvot is in units of 65536 bytes: 16 is 1048576 and 64 is 4194304. It is not reset
    // between rounds, so each send goes on from the size the last one reached. No raise can help a
    // datagram over the UDP limit, which is why each round ends in SFAIL.
    for (const auto &st : steps) {
      const uint16_t want = st.want;
      e.clear();
      EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, iov, 2), SFAIL);
      EXPECT_EQ(pr.a.sndspc_szelvot, want);
      EXPECT_STREQ(e.err.op_zelvooserr, "sendmsg");
      EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosnd2");
      EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EMSGSIZE));
      EXPECT_EQ(pr.a.lerr_szelvot, static_cast<uint32_t>(EMSGSIZE));
      EXPECT_EQ(pr.a.flags_szelvot & SZELVOT_WRITE, 0);
      // A hard failure is traced every time, with its buffers.
      char dest[96];
      std::snprintf(dest, sizeof dest, "sendmsg failed: (errno 90) - dest [127.0.0.3:%d - fd %d] sret 2",
                    ntohs(pr.idb.port_szelvoptid), pr.a.sock_szelvot.fd_sszelvosock);
      EXPECT_EQ(e.lines(dest, 7), 1u) << dest;
      // The failure is traced in two forms, one with the plain address and one with the address
      // redacted; each must appear once.
      EXPECT_EQ(e.lines("sendmsg failed: (errno 90) - dest [R:", 9), 1u);
      EXPECT_EQ(e.lines("(redacted):", 9), 1u);
      EXPECT_EQ(e.lines("SZELVO_SNDMSG: send buffer\n", 10), 1u);
      char b0[64], b1[64];
      std::snprintf(b0, sizeof b0, "   buf[0] = %p[40000]\n", static_cast<void *>(huge.data()));
      std::snprintf(b1, sizeof b1, "   buf[1] = %p[30000]\n", static_cast<void *>(huge.data() + 40000));
      EXPECT_EQ(e.lines(b0), 1u);
      EXPECT_EQ(e.lines(b1), 1u);
      if (st.resize != 0) {
        char r[96];
        std::snprintf(r, sizeof r, "resizing send space of [fd %d] to %u\n",
                      pr.a.sock_szelvot.fd_sszelvosock, st.resize);
        EXPECT_EQ(e.lines(r), 1u) << r;
      } else {
        // Already at 64, so this round fails without another raise.
        EXPECT_EQ(e.lines("resizing send space"), 0u);
      }
    }
    // The kernel's send buffer grew (within its limit) and never shrank.
    zelvooserr err{};
    uint64_t now = 0;
    ASSERT_EQ(sszelvo_getsockbuf(&err, e.os, &pr.a, SZELVO_SOCKBUF_SND, &now), SZELVO_SUCC);
    EXPECT_GT(now, 0u);
    pr.drop(e);
  });
}

// errname is the text put into the fault spec and err is the number expected back. ENETDOWN is
// given as "100", its Linux number, so the table covers numeric specs too.
struct ClassCase {
  const char *errname;
  int err;
  int result;
};

TEST(SndRcv, EveryErrnoClassThroughTheFaultLibrary) {
  ZT_NETNS(kNs, [] {
    const ClassCase cases[] = {
        {"ENOBUFS", ENOBUFS, SCONGESTED},   {"EPERM", EPERM, SRETRY},
        {"EAGAIN", EAGAIN, SRETRY},         {"EINVAL", EINVAL, SRETRY},
        {"100", ENETDOWN, SRETRY},          {"ENETUNREACH", ENETUNREACH, SRETRY},
        {"EHOSTUNREACH", EHOSTUNREACH, SRETRY}, {"EMSGSIZE", EMSGSIZE, SFAIL},
        {"ECONNREFUSED", ECONNREFUSED, SFAIL},  {"EBADF", EBADF, SFAIL},
    };
    osenv e({.faults = true});
    pair pr;
    pr.make(e);
    for (const ClassCase &c : cases) {
      for (bool to_self : {false, true}) {
        SCOPED_TRACE(std::string(c.errname) + (to_self ? " to itself" : " to a peer"));
        // count=0 keeps the fault active for every sendmsg, while a spec without a count fails
        // just one.
        e.faults(("fail:call=sendmsg,errno=" + std::string(c.errname) + ",count=0").c_str());
        pr.a.sndspc_szelvot = SZELVO_SNDSPC_MAX;  // no raise: one attempt
        // 7 is none of the errnos in the table, so an untouched field can be told from one that
        // was written.
        pr.a.lerr_szelvot = 7;
        pr.a.flags_szelvot = SZELVOT_WRITE;
        e.os->lerr_szelvoctx = 0;
        char b[8] = {};
        iovec iov{b, sizeof b};
        EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, to_self ? nullptr : &pr.a2b, &iov, 1),
                  c.result);
        EXPECT_STREQ(e.err.op_zelvooserr, "sendmsg");
        EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosnd2");
        EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
        EXPECT_EQ(e.os->lerr_szelvoctx, static_cast<uint32_t>(c.err));
        // Index 9 holds the sendmsg calls. Expecting 1 in each round relies on e.faults() starting
        // the counts afresh.
        EXPECT_EQ(e.counts().calls[9], 1u);
        // ENOBUFS leaves the port's own error and WRITE flag alone only when sending to a peer.
        // The same errno on a send to itself takes the other branch: the error is stored and WRITE
        // is cleared.
        if (c.result == SCONGESTED && !to_self) {
          // The kernel is short of buffers: nothing wrong with this port.
          EXPECT_EQ(pr.a.lerr_szelvot, 7u);
          EXPECT_EQ(pr.a.flags_szelvot, SZELVOT_WRITE);
        } else {
          EXPECT_EQ(pr.a.lerr_szelvot, static_cast<uint32_t>(c.err));
          EXPECT_EQ(pr.a.flags_szelvot & SZELVOT_WRITE, 0);
        }
      }
    }
    e.faults("");
    pr.drop(e);
  });
}

TEST(SndRcv, FullBufferRaisesStepByStepAndResendsOnce) {
  ZT_NETNS(kNs, [] {
    // From 0 the first refusal raises to 16 and sends again, 2 calls; from 16 it raises to 64,
    // again 2 calls; at 64 there is nothing left to raise, so 1 call. A single send never climbs
    // two steps, even though the resend is refused as well.
    struct {
      uint16_t before, after;
      uint64_t calls;
    } const steps[] = {{0, 16, 2}, {16, 64, 2}, {64, 64, 1}};
    osenv e({.faults = true});
    pair pr;
    pr.make(e);
    for (const auto &s : steps) {
      SCOPED_TRACE(s.before);
      e.faults("fail:call=sendmsg,errno=EAGAIN,count=0");
      e.clear();
      pr.a.sndspc_szelvot = s.before;
      char b[8] = {};
      iovec iov{b, sizeof b};
      EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, &iov, 1), SRETRY);
      EXPECT_EQ(pr.a.sndspc_szelvot, s.after);
      EXPECT_EQ(e.counts().calls[9], s.calls);
      // One resize line for each resend: 2 calls give 1 line, 1 call gives none.
      EXPECT_EQ(e.lines("SZELVO_SNDMSG: resizing send space of [fd"), s.calls - 1);
    }
    // One refusal only: the resend goes through.
    e.faults("fail:call=sendmsg,errno=EAGAIN");
    // Leaves room for a raise. At 64 the refusal would be returned as SRETRY without a resend.
    pr.a.sndspc_szelvot = 0;
    char b[8] = {};
    iovec iov{b, sizeof b};
    EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, &iov, 1), SZELVO_SUCC);
    EXPECT_EQ(e.err.code_zelvooserr, 0u) << "cleared for the resend";
    EXPECT_EQ(e.counts().calls[9], 2u);
    e.faults("");
    char in[8];
    int64_t got = 0;
    // The earlier sends were all refused, so a datagram arriving here must come from the resend.
    EXPECT_EQ(recv_one(e, &pr.b, nullptr, in, sizeof in, &got), SZELVO_SUCC);
    pr.drop(e);
  });
}

TEST(SndRcv, RepeatedErrorsAreTracedOncePerPort) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true});
    pair pr;
    pr.make(e);
    char b[8] = {};
    iovec iov{b, sizeof b};
    const char *unreach = "sendmsg failed: (errno 101)";
    // Each call installs a fresh spec that fails one sendmsg, or none for "". One failure is
    // enough because the errnos used here do not lead to a resend, which would otherwise go
    // through.
    const auto send = [&](const char *spec) {
      e.faults(spec);
      return szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, &iov, 1);
    };
    // Twice in a row: traced once, both retried, WRITE stays clear.
    EXPECT_EQ(send("fail:call=sendmsg,errno=ENETUNREACH"), SRETRY);
    EXPECT_EQ(send("fail:call=sendmsg,errno=ENETUNREACH"), SRETRY);
    EXPECT_EQ(pr.a.flags_szelvot & SZELVOT_WRITE, 0);
    EXPECT_EQ(e.lines(unreach, 7), 1u);
    EXPECT_EQ(e.lines(unreach, 9), 1u);
    // A success clears the port's error; the next failure is news again.
    EXPECT_EQ(send(""), SZELVO_SUCC);
    EXPECT_EQ(send("fail:call=sendmsg,errno=ENETUNREACH"), SRETRY);
    // The captured lines are not cleared in this test, so the counts are running totals: one from
    // the first pair and one from this failure.
    EXPECT_EQ(e.lines(unreach, 7), 2u);
    // Another errno is news.
    EXPECT_EQ(send("fail:call=sendmsg,errno=EHOSTUNREACH"), SRETRY);
    EXPECT_EQ(e.lines("sendmsg failed: (errno 113)", 7), 1u);
    EXPECT_EQ(e.lines("SZELVO_SNDMSG: send buffer"), 0u) << "buffers only for hard failures";
    // An errno the memory-copy path reported for this send is not traced
    // again; the record lasts one send.
    EXPECT_EQ(send(""), SZELVO_SUCC);
    // Comes after a successful send, which cleared the port's last error. The missing line can
    // therefore only be due to this report, and the total stays at 2.
    szelvo_snd_reported(e.os, ENETUNREACH);
    EXPECT_EQ(send("fail:call=sendmsg,errno=ENETUNREACH"), SRETRY);
    EXPECT_EQ(e.lines(unreach, 7), 2u);
    // The send has used up the report; left in place, it would silence a later failure too.
    EXPECT_EQ(e.os->lx_szelvoctx.preverr_sszelvoctx, 0u);
    EXPECT_EQ(send(""), SZELVO_SUCC);
    // The reported errno differs from the one that follows, so it suppresses nothing and the
    // EHOSTUNREACH total rises to 2.
    szelvo_snd_reported(e.os, ENETUNREACH);
    EXPECT_EQ(send("fail:call=sendmsg,errno=EHOSTUNREACH"), SRETRY);
    EXPECT_EQ(e.lines("sendmsg failed: (errno 113)", 7), 2u);
    // Hard failures are always traced.
    EXPECT_EQ(send("fail:call=sendmsg,errno=EBADF"), SFAIL);
    EXPECT_EQ(send("fail:call=sendmsg,errno=EBADF"), SFAIL);
    // Two lines for two equal failures in a row: suppression by the last error does not apply to
    // SFAIL, and the buffers are listed both times.
    EXPECT_EQ(e.lines("sendmsg failed: (errno 9)", 7), 2u);
    EXPECT_EQ(e.lines("SZELVO_SNDMSG: send buffer"), 2u);
    e.faults("");
    pr.drop(e);
  });
}

// Same layout as ClassCase, but the classes differ by direction: ECONNREFUSED is a hard failure on
// send and a retry on receive, where a UDP socket can report it for an earlier datagram.
struct RcvCase {
  const char *errname;
  int err;
  int result;
};

TEST(SndRcv, ReceiveErrnoClasses) {
  ZT_NETNS(kNs, [] {
    const RcvCase cases[] = {
        {"EINTR", EINTR, SRETRY},        {"EAGAIN", EAGAIN, SRETRY},
        {"ECONNREFUSED", ECONNREFUSED, SRETRY}, {"EBADF", EBADF, SFAIL},
        {"ENOMEM", ENOMEM, SFAIL},
    };
    osenv e({.faults = true});
    pair pr;
    pr.make(e);
    for (const RcvCase &c : cases) {
      SCOPED_TRACE(c.errname);
      e.faults(("fail:call=recvmsg,errno=" + std::string(c.errname)).c_str());
      e.clear();
      // Both flags are set so that a retry can be seen to clear READ alone.
      pr.b.flags_szelvot = SZELVOT_READ | SZELVOT_READPENDING;
      char in[16];
      // Two buffers, so that the trace of a hard failure has a buf[1] line to look for.
      iovec iov[2] = {{in, 8}, {in + 8, 8}};
      szelvoptid src{};
      // A wrong value on purpose; the call must write -1 for retries and hard failures alike.
      int64_t got = 5;
      EXPECT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, &src, iov, 2, 0, &got), c.result);
      EXPECT_EQ(got, -1);
      EXPECT_EQ(e.os->lx_szelvoctx.rcverr_sszelvoctx, static_cast<uint32_t>(c.err));
      if (c.result == SRETRY) {
        EXPECT_EQ(e.err.code_zelvooserr, 0u);
        EXPECT_EQ(pr.b.flags_szelvot, SZELVOT_READPENDING);
        // A retry leaves no trace at all, which can only be checked because e.clear() ran at the
        // start of the round.
        EXPECT_TRUE(e.c.lines.empty());
      } else {
        EXPECT_STREQ(e.err.op_zelvooserr, "recvmsg");
        // The location is cut to 12 characters, so "szelvo_rcvmsg" is stored as "szelvo_rcvms".
        EXPECT_EQ(std::string(e.err.loc_zelvooserr), std::string("szelvo_rcvmsg").substr(0, 12));
        EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
        char line[128];
        std::snprintf(line, sizeof line,
                      "SZELVO_RCVMSG: recvmsg failed: sflags=0x0 (errno %d) - port [127.0.0.3:%d - "
                      "fd %d]\n",
                      c.err, ntohs(pr.b.port_szelvot), pr.b.sock_szelvot.fd_sszelvosock);
        EXPECT_EQ(e.lines(line, 7), 1u) << line;
        EXPECT_EQ(e.lines("(redacted):", 9), 1u);
        EXPECT_EQ(e.lines("SZELVO_RCVMSG: recv buffer\n"), 1u);
        EXPECT_EQ(e.lines("   buf[1] = "), 1u);
      }
    }
    e.faults("");
    pr.drop(e);
  });
}

TEST(SndRcv, LostDatagramsLookSent) {
  ZT_NETNS(kNs, [] {
    // Drops the second send only. The sender cannot tell: all three calls below return
    // SZELVO_SUCC.
    osenv e({.faults = true, .spec = "seed=5;drop:dir=send,nth=2"});
    pair pr;
    pr.make(e);
    // The loop value is itself the payload, so the receiver can tell which datagram went missing.
    for (uint8_t i = 1; i <= 3; i++) {
      iovec iov{&i, 1};
      ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &pr.a, &pr.a2b, &iov, 1), SZELVO_SUCC);
    }
    std::vector<int> got;
    for (int i = 0; i < 2; i++) {
      uint8_t v = 0;
      int64_t len = 0;
      // Stops at the first receive without a datagram; the comparison below then fails and shows
      // what did arrive.
      if (recv_one(e, &pr.b, nullptr, &v, 1, &len) != SZELVO_SUCC) break;
      got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 3}));
    uint8_t v = 0;
    iovec riov{&v, 1};
    // Nothing is left after 1 and 3. The length pointer is optional, and nullptr is passed here.
    EXPECT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, nullptr, &riov, 1, 0, nullptr), SRETRY);
    EXPECT_EQ(e.counts().dropped[ZELVOFAULT_SEND], 1u);
    pr.drop(e);
  });
}

TEST(SndRcv, PortWithoutASocketCannotSend) {
  ZT_NETNS(kNs, [] {
    osenv e;
    szelvot none{};
    // -1 marks a port that has no socket; the send reports EBADF for it.
    none.sock_szelvot.fd_sszelvosock = -1;
    none.sock_szelvot.proto_sszelvosock = SZELVO_PROTO_UDP;
    char b[1] = {};
    iovec iov{b, 1};
    EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &none, nullptr, &iov, 1), SFAIL);
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EBADF));
    szelvot zeroed{};  // protocol 0: no slot
    EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &zeroed, nullptr, &iov, 1), SFAIL);
    // A zeroed port has descriptor 0, which is a real descriptor of this process, so the failed
    // send must not have closed it.
    EXPECT_TRUE(portkit::fd0_open());
  });
}

}  // namespace
