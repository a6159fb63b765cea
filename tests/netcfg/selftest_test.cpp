// Socket self-test in private namespaces: it passes where the datagram can
// come back, and fails as it should, with its traces and error record, when
// it cannot (lo down, the address on a veth), when the datagram comes back
// damaged, when strays crowd the socket, when sends keep failing. Faults
// go in through the fault library or through the socket table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../conn/aggptkit.h"
#include "conn/aggport.h"
#include "netcfg/selftest.h"

using aggptkit::Ctx;
using aggptkit::nip;

namespace {

// With this code the self-test sends 32768 bytes as mtype 61; ZELVO_VFY_CODE_RDS stands for
// 1048576 bytes as mtype 78. The lines expected below depend on these sizes.
constexpr uint32_t kCode = ZELVO_VFY_CODE_CREATE;
constexpr unsigned kSendmsg = 9;  // the call's place in the socket table

zt_netns_opts nets() {
  zt_netns_opts o;
  o.lo_addrs.push_back({"10.1.0.1", 24, ""});
  o.lo_addrs.push_back({"10.2.0.1", 24, ""});
  zt_veth v;
  v.name = "vfy0";
  v.peer = "vfy1";
  v.ip = "10.5.0.1";
  v.peer_ip = "10.5.0.2";
  o.veths.push_back(v);
  return o;
}

// A context with its admin port on the addresses, buffers sized as at
// creation.
void ready(Ctx &t, std::initializer_list<const char *> ips) {
  // An ASSERT in a helper leaves only the helper. After a failed setup the calling test still goes
  // on, with the failure recorded.
  ASSERT_EQ(t.setup(ips), 1) << t.err.oi_zelvooserr;
  ASSERT_EQ(t.make_admin(), 1) << t.err.op_zelvooserr;
  zelvo_size_admin_bufs(t.ctx, false);
  // Drops what setup and socket creation wrote, so that later line counts cover the self-test
  // alone.
  t.client.lines.clear();
}

// The closing lines of a failure: four, the address line being a twin.
size_t closing_lines(const Ctx &t) {
  // Three patterns give four lines because the "bound to" line is written twice, in clear and
  // redacted. The sum is 0 after a pass.
  return t.lines("ZELVOVFYNET: Socket self-test could not verify successful transmission of") +
         t.lines("protocol sends of this size.  Socket is bound to") +
         t.lines(" loops, ");
}

TEST(SelfTest, PassesWhereTheDatagramComesBack) {
  ZT_NETNS(nets(), [] {
    // Taken before any context exists and compared after each has gone out of scope, so a socket
    // left open by a context or by the self-test would show.
    const int fds0 = zt_count_fds();
    struct pcase {
      std::vector<const char *> ips;
    };
    // The addresses cover loopback, a context with two networks, and an address that belongs to a
    // veth.
    for (const pcase &c : {pcase{{"127.0.0.1"}}, pcase{{"10.1.0.1", "10.2.0.1"}},
                           pcase{{"10.5.0.1"}}}) {
      SCOPED_TRACE(c.ips[0]);
      Ctx t;
      if (c.ips.size() == 1)
        ready(t, {c.ips[0]});
      else
        ready(t, {c.ips[0], c.ips[1]});
      // A leftover error is planted first, because a pass has to reset the code and not merely
      // leave the record alone.
      std::strcpy(t.err.op_zelvooserr, "stale");
      t.err.code_zelvooserr = 1;
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 1);
      EXPECT_EQ(t.err.code_zelvooserr, 0u);
      EXPECT_EQ(closing_lines(t), 0u);
      // One allocation under the buffer's tag with no bytes left shows that the buffer was taken
      // once and given back.
      EXPECT_EQ(t.client.tags["zelvomem:mtu:47542"].allocs, 1u);
      EXPECT_EQ(t.client.tags["zelvomem:mtu:47542"].bytes, 0u);
      EXPECT_EQ(t.client.outstanding_bytes, 0u);
      // Nothing is left on the socket.
      char b[8];
      // The read does not block, so -1 means that the queue is empty: the self-test has consumed
      // its own datagram.
      EXPECT_EQ(recv(zelvo_aggpt_os(t.admin(), 0)->sock_szelvot.fd_sszelvosock, b, sizeof b,
                     MSG_DONTWAIT),
                -1);
    }
    EXPECT_EQ(zt_count_fds(), fds0);
  });
}

TEST(SelfTest, SkippedWithoutSending) {
  ZT_NETNS(nets(), [] {
    struct scase {
      uint32_t iflags, aflags, proto, code;
      const char *why;
    };
    // Each row meets one reason to report success without a test. Two rows use the RDS code, which
    // would otherwise raise the socket buffers, so the unchanged sndbuf below shows that the
    // decision to skip comes first.
    const scase cases[] = {
        {ZELVO_IFLG_NOVFY, ANT_OFF, ZELVO_PROTO_UDP, kCode, "asked for no test"},
        {0, ANT_OFF, ZELVO_PROTO_RDS, kCode, "RDS, not the monitor master"},
        {0, ZELVO_ANT_CLIENT, ZELVO_PROTO_RDS, ZELVO_VFY_CODE_RDS, "RDS, a monitor client"},
        {ZELVO_IFLG_ZCADM, ANT_OFF, ZELVO_PROTO_UDP, ZELVO_VFY_CODE_RDS, "zero-copy sockets"},
    };
    for (const scase &c : cases) {
      SCOPED_TRACE(c.why);
      Ctx t(true);
      ready(t, {"127.0.0.1"});
      t.ctx->iflags_zelvoctx |= c.iflags;
      t.ctx->ant_zelvoctx.aflags_zelvoctx = c.aflags;
      t.ctx->net_zelvoctx.proto_zelvoctxnet = c.proto;
      // Read before the call, as the size set at creation is what must survive the skip.
      const uint32_t snd = t.ctx->sndbuf_zelvoctx;
      // This setting names no call to fail; the send count read below tells whether anything went
      // out.
      t.faults("seed=1");
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, c.code), 1);
      EXPECT_EQ(t.counts().calls[kSendmsg], 0u);
      EXPECT_EQ(t.client.tags["zelvomem:mtu:47542"].allocs, 0u);
      EXPECT_EQ(t.ctx->sndbuf_zelvoctx, snd);
      // The socket was made before the case forced its protocol. Putting UDP back here, while t is
      // still alive, keeps the forced value out of the context's teardown.
      t.ctx->net_zelvoctx.proto_zelvoctxnet = ZELVO_PROTO_UDP;
    }
  });
}

// The hook is a plain function in the socket table and has no argument for test state, so its
// records go into a global.
std::vector<std::pair<int, int>> g_opts;
// Notes the SOL_SOCKET options in call order, reading each value as an int, and passes the call on
// unchanged so that the socket really gets them.
int record_opt(int fd, int level, int opt, const void *v, socklen_t len) {
  if (level == SOL_SOCKET) g_opts.push_back({opt, *static_cast<const int *>(v)});
  return setsockopt(fd, level, opt, v, len);
}

TEST(SelfTest, RdsCodeRaisesTheBuffersFirst) {
  ZT_NETNS(nets(), [] {
    Ctx t;
    ready(t, {"127.0.0.1"});
    // Installed after ready(), so the options set while the socket was created are not in the
    // list.
    t.ctx->osctx_zelvoctx.lx_szelvoctx.cursf_sszelvoctx.setsockopt_f = record_opt;
    ASSERT_EQ(t.ctx->sndbuf_zelvoctx, 0x40000u);
    ASSERT_EQ(t.ctx->rcvbuf_zelvoctx, 0x20000u);
    // A UDP datagram cannot hold 1 MB: the send fails after the buffers
    // were raised.
    EXPECT_EQ(zelvovfynet(&t.err, t.ctx, ZELVO_VFY_CODE_RDS), 0);
    EXPECT_EQ(t.ctx->sndbuf_zelvoctx, 0x400000u);
    EXPECT_EQ(t.ctx->rcvbuf_zelvoctx, 0x200000u);
    // The send buffer is raised before the receive buffer, each with one call: 0x40000 to 0x400000
    // and 0x20000 to 0x200000.
    EXPECT_EQ(g_opts, (std::vector<std::pair<int, int>>{{SO_SNDBUF, 0x400000},
                                                         {SO_RCVBUF, 0x200000}}));
    EXPECT_EQ(t.err.oserrno_zelvooserr, static_cast<uint32_t>(EMSGSIZE));
    EXPECT_EQ(t.lines("ZELVOVFYNET: mtype: 78 szelvo_sndmsg failed with rval 2=SFAIL ose_cat=1 "
                      "when sending to self\n"),
              1u);
    // No tries and no loops: a message that is too long is a final failure, so the first send ends
    // the test without a retry.
    EXPECT_EQ(t.lines("phase 'send', 0 tries, 0 loops, "), 1u);
    EXPECT_EQ(t.lines("transmission of 1048576 bytes (mtype 78).\n"), 1u);
    EXPECT_EQ(t.client.outstanding_bytes, 0u);
    // Buffers at or above those sizes are left alone.
    g_opts.clear();
    // One size lies above its target and the other exactly on it, so both sides of "at or above"
    // are covered. Only the context's fields are changed, which shows that the decision rests on
    // them and not on the socket's real sizes.
    t.ctx->sndbuf_zelvoctx = 0x800000;
    t.ctx->rcvbuf_zelvoctx = 0x200000;
    EXPECT_EQ(zelvovfynet(&t.err, t.ctx, ZELVO_VFY_CODE_RDS), 0);
    EXPECT_TRUE(g_opts.empty());
  });
}

TEST(SelfTest, FailsWhenTheDatagramCannotComeBack) {
  ZT_NETNS(nets(), [] {
    for (const char *ip : {"127.0.0.1", "10.5.0.1"}) {
      SCOPED_TRACE(ip);
      Ctx t;
      ready(t, {ip});
      // Taking lo down cuts off both addresses, the veth one included, since the kernel sends
      // local traffic through lo.
      ASSERT_EQ(zt_if_set_up("lo", false), 0);
      // EXPECT and not ASSERT, so that a failure here still reaches the next line and brings lo up
      // again for the second address.
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
      ASSERT_EQ(zt_if_set_up("lo", true), 0);
      EXPECT_EQ(closing_lines(t), 4u);
      EXPECT_EQ(t.lines((std::string("protocol sends of this size.  Socket is bound to ") + ip +
                         ".\n")
                            .c_str(),
                        ZELVO_LBL_CLEAR),
                1u);
      // The redacted twin carries the hash, which starts with R:, in place of the address, and has
      // a label of its own.
      EXPECT_EQ(t.lines("Socket is bound to R:", ZELVO_LBL_VAR), 1u);
      // The sends go out; nothing comes back to the socket.
      EXPECT_EQ(t.lines("szelvo_select timed out with 5 when waiting to recv packet sent to self"),
                4u);
      EXPECT_EQ(t.lines("phase 'receive', 4 tries, 0 loops, "), 1u);
      EXPECT_STREQ(t.err.op_zelvooserr, "select (rcv) timed out");
      EXPECT_EQ(t.client.outstanding_bytes, 0u);
    }
  });
}

TEST(SelfTest, DroppedDatagramSentFourTimes) {
  ZT_NETNS(nets(), [] {
    // The soft flag changes only the return value, from 0 to 1. The four sends, the closing lines
    // and the error record are the same in both rounds.
    for (uint32_t soft : {0u, ZELVO_F1_VFYSOFT}) {
      Ctx t(true);
      ready(t, {"127.0.0.1"});
      t.ctx->flags1_zelvoctx |= soft;
      // A dropped datagram looks like a successful send to the caller, so the fault appears only
      // as a select timeout, and each timeout leads to a new send until four have been made.
      t.faults("drop:dir=send");
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), soft ? 1 : 0);
      EXPECT_EQ(t.counts().calls[kSendmsg], 4u);
      EXPECT_EQ(t.lines("ZELVOVFYNET: mtype: 61 szelvo_select timed out with 5 when waiting to "
                        "recv packet sent to self\n"),
                4u);
      EXPECT_EQ(t.lines("phase 'receive', 4 tries, 0 loops, "), 1u);
      EXPECT_EQ(t.lines("ZELVOVFYNET: Socket self-test could not verify successful transmission "
                        "of 32768 bytes (mtype 61).\n"),
                1u);
      EXPECT_STREQ(t.err.op_zelvooserr, "select (rcv) timed out");
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvovfynet");
      EXPECT_STREQ(t.err.oi_zelvooserr, "rval 5");
      // The buffer has to be released on the failing path as well.
      EXPECT_EQ(t.client.tags["zelvomem:mtu:47542"].bytes, 0u);
    }
  });
}

// recvmsg through the socket table, then a change to what arrived.
enum class damage { none, first, flen, shortlen };
damage g_damage = damage::none;
ssize_t damaging_recvmsg(int fd, msghdr *m, int flags) {
  const ssize_t n = recvmsg(fd, m, flags);
  // Errors and messages with fewer than three segments pass through untouched, because the code
  // below needs the frame header in segment 1 and the payload in segment 2.
  if (n <= 0 || m->msg_iovlen < 3) return n;
  auto *fh = static_cast<zelvofhdr *>(m->msg_iov[1].iov_base);
  auto *payload = static_cast<uint8_t *>(m->msg_iov[2].iov_base);
  switch (g_damage) {
    case damage::first: payload[0] = 0x7f; break;
    case damage::flen: fh->flen_zelvofhdr -= 1; break;
    case damage::shortlen: return n - 1;
    case damage::none: break;
  }
  return n;
}

TEST(SelfTest, DamagedDatagramFailsItsCheck) {
  ZT_NETNS(nets(), [] {
    struct dcase {
      damage d;
      const char *op;
      const char *line;
    };
    // The last two rows find 0xff at both ends, so only a length can have caused the failure. With
    // first, the start byte reads 0x7f and the test stops at the header check.
    const dcase cases[] = {
        {damage::first, "header check failed",
         "ZELVOVFYNET: mtype: 61incorrect data read from START expected 0xff found 0x7f END "
         "expected 0xff found 0xff\n"},
        {damage::flen, "len/trailer check failed",
         "ZELVOVFYNET: mtype: 61 truncated data read START expected 0xff found 0xff END expected "
         "0xff found 0xff\n"},
        // The length the kernel reports is checked as well as the contents.
        {damage::shortlen, "len/trailer check failed",
         "ZELVOVFYNET: mtype: 61 truncated data read START expected 0xff found 0xff END expected "
         "0xff found 0xff\n"},
    };
    for (const dcase &c : cases) {
      SCOPED_TRACE(c.op);
      Ctx t;
      ready(t, {"127.0.0.1"});
      // Only the receive call is replaced, after setup, so the datagram leaves intact and is
      // changed on arrival.
      t.ctx->osctx_zelvoctx.lx_szelvoctx.cursf_sszelvoctx.recvmsg_f = damaging_recvmsg;
      g_damage = c.d;
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
      EXPECT_STREQ(t.err.op_zelvooserr, c.op);
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvovfynet");
      EXPECT_EQ(t.lines(c.line), 1u);
      // One loop and no tries: a damaged datagram ends the test at once and is not sent again.
      EXPECT_EQ(t.lines("phase 'receive', 0 tries, 1 loops, "), 1u);
    }
    g_damage = damage::none;
  });
}

TEST(SelfTest, TruncatedDatagram) {
  ZT_NETNS(nets(), [] {
    Ctx t(true);
    ready(t, {"127.0.0.1"});
    // Only 200 of the bytes arrive. The start byte is among them and reads 0xff, while the end
    // byte lies beyond them and reads 0, so the failure is found at the tail.
    t.faults("truncate:dir=recv,len=200");
    EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
    EXPECT_STREQ(t.err.op_zelvooserr, "len/trailer check failed");
    EXPECT_EQ(t.lines("truncated data read START expected 0xff found 0xff END expected 0xff found "
                      "0x0\n"),
              1u);
  });
}

// Datagrams of someone else queued on the admin socket before the test.
void strays(const Ctx &t, int n, size_t len) {
  // The target is copied from the admin port's own record. Address and port go into the sockaddr
  // as they stand, which works because both are already in network order.
  const szelvot *pt = zelvo_aggpt_os(const_cast<Ctx &>(t).admin(), 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = pt->ip_szelvot;
  to.sin_port = pt->port_szelvot;
  std::vector<uint8_t> junk(len, 0x42);
  for (int i = 0; i < n; i++)
    ASSERT_EQ(sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(len));
  close(fd);
}

TEST(SelfTest, StrayDatagramsAreDiscardedUpToABound) {
  ZT_NETNS(nets(), [] {
    const char *invalid =
        "ZELVOVFYNET: mtype: 61 Invalid message received in admin socket. Discarding message. "
        "Dumping msghdr memory\n";
    {
      // A few, long and short: discarded, then the test's own datagram.
      Ctx t;
      ready(t, {"127.0.0.1"});
      // The strays are queued before the self-test sends, so they are read first. Two lengths are
      // used, 300 and 10 bytes, and each stray costs one "Invalid message" line, four in all.
      strays(t, 2, 300);
      strays(t, 2, 10);
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 1);
      EXPECT_EQ(t.lines(invalid), 4u);
    }
    {
      Ctx t;
      ready(t, {"127.0.0.1"});
      // Four more than the bound are queued. The test gives up after 16 and never gets to its own
      // datagram behind them; the single loop shows that strays do not cause another send.
      strays(t, ZELVO_VFY_MAX_STRAYS + 4, 300);
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
      EXPECT_EQ(t.lines(invalid), ZELVO_VFY_MAX_STRAYS);
      EXPECT_STREQ(t.err.op_zelvooserr, "too many invalid messages");
      EXPECT_STREQ(t.err.oi_zelvooserr, "strays 16");
      EXPECT_EQ(t.lines("phase 'receive', 0 tries, 1 loops, "), 1u);
    }
  });
}

TEST(SelfTest, CongestedAndRetriedSends) {
  ZT_NETNS(nets(), [] {
    struct ccase {
      const char *fault;
      const char *line;
      size_t n;
    };
    // The OS layer answers a full buffer by raising it and sending again
    // once: two failing calls make one retried send.
    const ccase cases[] = {
        {"fail:call=sendmsg,errno=ENOBUFS,count=2",
         "szelvo_sndmsg failed with congested (rval 4=SCONGESTED).  draining and trying again.\n",
         2},
        {"fail:call=sendmsg,errno=EAGAIN,count=2",
         "szelvo_sndmsg failed with tryagain (rval 3=SRETRY).  hmm.\n", 1},
    };
    for (const ccase &c : cases) {
      // The lines depend on the trace level, the retries do not: at level 0 the calls and the
      // result are the same and nothing is written.
      for (uint32_t level : {0u, 1u}) {
        Ctx t(true);
        ready(t, {"127.0.0.1"});
        t.trace(level, ZELVO_TRC_ERR);
        t.faults(c.fault);
        EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 1) << c.fault;
        EXPECT_EQ(t.counts().calls[kSendmsg], 3u);
        EXPECT_EQ(t.lines(c.line), level ? c.n : 0u) << c.fault;
      }
    }
  });
}

TEST(SelfTest, SendsThatNeverGoOutEndAtTheLoopBound) {
  ZT_NETNS(nets(), [] {
    Ctx t(true);
    ready(t, {"127.0.0.1"});
    // Here count=0 puts no limit on the failures, so only the self-test's own bound of 100 loops
    // ends the sending. Each ENOBUFS costs one call and one loop, hence 100 of both.
    t.faults("fail:call=sendmsg,errno=ENOBUFS,count=0");
    EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
    EXPECT_EQ(t.counts().calls[kSendmsg], 100u);
    const std::string alert = "zelvovfynet: mtype: 61 process " + std::to_string(getpid()) +
                              " failed because of a resource problem in the OS. The OS has most "
                              "likely run out of buffers (rval: 4)\n";
    // The resource problem is reported once through the alert callback when the test gives up, not
    // once for each failed send. The rval 4 in it is the congested result.
    EXPECT_EQ(t.client.count(alert.c_str(), ZELVO_CB_ALERT), 1u);
    EXPECT_EQ(t.lines("phase 'send', 0 tries, 100 loops, "), 1u);
    // The send's own report stays in the record.
    EXPECT_EQ(t.err.oserrno_zelvooserr, static_cast<uint32_t>(ENOBUFS));
  });
}

TEST(SelfTest, OtherFailures) {
  ZT_NETNS(nets(), [] {
    {
      Ctx t;
      ready(t, {"127.0.0.1"});
      // Makes the buffer allocation fail before any send, so the phase is still 'start' and both
      // counters are 0.
      t.client.fail_tag = "zelvomem:mtu";
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
      EXPECT_EQ(t.lines("phase 'start', 0 tries, 0 loops, "), 1u);
      EXPECT_NE(t.err.code_zelvooserr, 0u);
    }
    {
      // An unknown code has no size.
      Ctx t;
      ready(t, {"127.0.0.1"});
      // The call fails for the unknown code, yet the usual four closing lines are still written.
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, 9999), 0);
      EXPECT_EQ(closing_lines(t), 4u);
    }
    {
      Ctx t;
      // make_admin() is left out on purpose, so the context is set up but has no admin socket to
      // test.
      ASSERT_EQ(t.setup({"127.0.0.1"}), 1);
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, kCode), 0);
      EXPECT_STREQ(t.err.op_zelvooserr, "no admin socket");
    }
  });
}

TEST(SelfTest, RdsMasterTestsWithItsOwnBuffer) {
  ZT_NETNS(nets(), [] {
    // The master role matters: with RDS and no master role the self-test is skipped, as
    // SkippedWithoutSending shows.
    for (uint32_t code : {kCode, ZELVO_VFY_CODE_RDS}) {
      SCOPED_TRACE(code);
      Ctx t(false, nullptr, true);
      ASSERT_EQ(t.setup({"10.1.0.1"}, ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER), 1)
          << t.err.oi_zelvooserr;
      // Without this check the loop could run over plain UDP and say nothing about RDS.
      ASSERT_TRUE(zelvo_rds_on(t.ctx));
      ASSERT_EQ(t.make_admin(), 1) << t.err.op_zelvooserr;
      zelvo_size_admin_bufs(t.ctx, false);
      t.client.lines.clear();
      // Passes for the RDS code too, where the UDP test above fails with EMSGSIZE, because here
      // the 2048-byte buffer is sent and not 1 MB.
      EXPECT_EQ(zelvovfynet(&t.err, t.ctx, code), 1) << t.err.op_zelvooserr;
      EXPECT_EQ(closing_lines(t), 0u);
      // The 2048-byte buffer is the routine's own.
      EXPECT_EQ(t.client.tags["zelvomem:mtu:47542"].allocs, 0u);
      // The RDS code still raises both buffers although the datagram is small. The raised sizes
      // also show that the test was not skipped, since a skip leaves them as they were.
      EXPECT_EQ(t.ctx->sndbuf_zelvoctx, code == kCode ? 0x40000u : 0x400000u);
      EXPECT_EQ(t.ctx->rcvbuf_zelvoctx, code == kCode ? 0x20000u : 0x200000u);
    }
  });
}

}  // namespace
