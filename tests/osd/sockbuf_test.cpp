// Socket buffers: only ever raised against the kernel's doubled value,
// failures traced and, when forced, turned into operator warnings; the
// send-buffer steps; QoS through the RDS type-of-service requests.
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "portkit.h"
#include "osd/ioctl.h"
#include "osd/sockbuf.h"
#include "osd/trace.h"

using portkit::g_rds;
using portkit::osenv;

namespace {

// Drives the socket-buffer, ioctl and QoS helpers on ports opened inside a private network
// namespace. The osenv object supplies the OS context, collects what the library says as lines,
// and takes fault specs that make chosen system calls fail. A spec stays in force until it is
// replaced, so the tests that set one empty it before deleting their port. Results are judged by
// return codes, error-record texts, recorded lines and the size read back; text that cannot go to
// the client at once is looked for in g_buffered.
const zt_netns_opts kNs = portkit::netns({"127.0.0.2"});

// Reads the size back through the library's own getter. A failed read is recorded without stopping
// the test, and v then keeps its 0 unless the getter wrote to it.
uint64_t kernel_size(osenv &e, szelvot *p, uint32_t kind) {
  zelvooserr err{};
  uint64_t v = 0;
  EXPECT_EQ(sszelvo_getsockbuf(&err, e.os, p, kind, &v), SZELVO_SUCC);
  return v;
}

TEST(SockBuf, RaisedNeverLowered) {
  ZT_NETNS(kNs, [] {
    osenv e;
    szelvot p;
    e.port(&p, "127.0.0.2");
    for (uint32_t send : {0u, 1u}) {
      SCOPED_TRACE(send);
      const uint32_t kind = send != 0 ? SZELVO_SOCKBUF_SND : SZELVO_SOCKBUF_RCV;
      zelvooserr err{};
      // Starting from a small explicit size makes the test independent of the system's default,
      // which could already exceed the sizes requested below.
      ASSERT_EQ(sszelvo_setsockbuf(&err, e.os, &p, kind, 4096), SZELVO_SUCC);
      EXPECT_EQ(kernel_size(e, &p, kind), 8192u) << "the kernel doubles what is set";
      // The current 8192 is below 65536, so the buffer is raised, and the kernel reports 2 * 65536
      // = 131072.
      szelvo_set_udp_buf(e.os, &p, 65536, send, 0);
      EXPECT_EQ(kernel_size(e, &p, kind), 131072u);
      // Judged against the doubled value: 100000 is below 131072.
      szelvo_set_udp_buf(e.os, &p, 100000, send, 1);
      // Had 100000 been set, the size read back would no longer be 131072.
      EXPECT_EQ(kernel_size(e, &p, kind), 131072u);
      // The last argument forces the request, but even a forced one must not shrink the buffer.
      szelvo_set_udp_buf(e.os, &p, 4096, send, 1);
      EXPECT_EQ(kernel_size(e, &p, kind), 131072u);
    }
    EXPECT_TRUE(e.c.lines.empty());
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

// The 8192 KB are the 8388608 requested bytes divided by 1024, so this text fits only tests that
// ask for that size.
const char *kTunableSend =
    "Wexlan requires that the socket send buffer size be tunable up to 8192 KB.\nPlease make sure "
    "the kernel parameter which limits the send socket space set by \napplications (i.e. "
    "SO_SNDBUF) is at least that value.\n";

TEST(SockBuf, ForcedFailuresWarnTheOperator) {
  ZT_NETNS(kNs, [] {
    // No OS trace flags at all: forced failures are traced all the same.
    osenv e({.flags = 0, .level = 0, .faults = true, .console = true});
    szelvot p;
    e.port(&p, "127.0.0.2");
    const int fd = p.sock_szelvot.fd_sszelvosock;
    // A count of 0 makes the fault permanent, so the later setsockopt calls in this test fail too
    // without a new spec.
    e.faults("fail:call=setsockopt,errno=ENOBUFS,count=0");
    szelvo_set_udp_buf(e.os, &p, 8388608, 1, 1);
    char want[160];
    // The text names the descriptor, so it is built at run time; 105 is ENOBUFS on Linux. The same
    // buffer is compared again further down, where socket, size and error are unchanged.
    std::snprintf(want, sizeof want,
                  "SZELVO_SET_UDP_BUF: failed to set send bufferingon socket %d to size 8388608 "
                  "(error 105)\n",
                  fd);
    EXPECT_EQ(e.lines(want, 9), 1u) << want;
    size_t alerts = 0;
    // Trace lines share this list with the warnings, so other slots are skipped. The order
    // matters: first the failure itself, then the advice on the kernel parameter.
    for (const zt_line &l : e.c.lines) {
      if (l.slot != ZELVO_CB_ALERT) continue;
      alerts++;
      if (alerts == 1) {
        EXPECT_NE(l.text.find("}: WARNING: Failed to set buffer limit on IPC interconnect socket\n"),
                  std::string::npos)
            << l.text;
      }
      if (alerts == 2) {
        EXPECT_NE(l.text.find(kTunableSend), std::string::npos) << l.text;
      }
    }
    EXPECT_EQ(alerts, 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test on the last recorded line.
    EXPECT_EQ(e.c.lines.back().text.rfind("ZELVO:[51.", 0), 0u) << "the warnings carry the prefix";

    // Not forced: traced only under the OS flags, never a warning.
    e.clear();
    szelvo_set_udp_buf(e.os, &p, 8388608, 1, 0);
    EXPECT_TRUE(e.c.lines.empty());
    // With the error flag and a level set, the unforced failure is traced, yet it still gives no
    // warning: forcing decides the warning, the flags decide the trace.
    e.os->trcflags_szelvoctx = SZELVO_TRC_ERR;
    e.os->trclevel_szelvoctx = 3;
    szelvo_set_udp_buf(e.os, &p, 8388608, 1, 0);
    EXPECT_EQ(e.lines(want, 9), 1u);
    EXPECT_EQ(e.lines("WARNING"), 0u);

    // Outside a library call nothing is said to the operator.
    e.clear();
    // Clearing inlib marks the thread of control as outside the library. It is set back afterwards
    // because the next step expects its lines with the client again.
    e.inlib = 0;
    szelvo_set_udp_buf(e.os, &p, 8388608, 1, 1);
    EXPECT_EQ(e.lines("WARNING"), 0u);
    EXPECT_EQ(osdkit::g_buffered.size(), 1u) << "the trace line is deferred";
    e.inlib = 1;

    // Reading the size fails: the receive words.
    e.clear();
    e.faults("fail:call=getsockopt,errno=EBADF");
    // A send argument of 0 selects the receive texts, and 1 << 20 bytes become the 1024 KB in the
    // advice. Without a current size there is nothing to compare with, so the failed read is
    // itself warned about.
    szelvo_set_udp_buf(e.os, &p, 1 << 20, 0, 1);
    std::snprintf(want, sizeof want,
                  "SZELVO_SET_UDP_BUF: failed to get current receive buffering on socket %d "
                  "(error 9)\n",
                  fd);
    EXPECT_EQ(e.lines(want), 1u) << want;
    EXPECT_EQ(e.lines("WARNING: Failed to get buffer limit on IPC interconnect socket\n"), 1u);
    EXPECT_EQ(e.lines("Wexlan requires that the socket receive buffer size be tunable up to 1024 "
                      "KB.\nPlease make sure the kernel parameter which limits the receive socket "
                      "space set by \napplications (i.e. SO_RCVBUF) is at least that value.\n"),
              1u);
    // Emptying the spec lets the port be deleted without injected failures.
    e.faults("");
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(SockBuf, WarningsWithoutAConsoleGoToTheBufferedPair) {
  ZT_NETNS(kNs, [] {
    osenv e({.flags = 0, .level = 0, .faults = true});
    szelvot p;
    e.port(&p, "127.0.0.2");
    e.faults("fail:call=setsockopt,errno=ENOBUFS,count=0");
    szelvo_set_udp_buf(e.os, &p, 8388608, 1, 1);
    // This must stop the test on a mismatch because both entries are indexed below. Two entries
    // mean that the buffer holds the warning pair and no separate trace line.
    ASSERT_EQ(osdkit::g_buffered.size(), 2u);
    EXPECT_EQ(osdkit::g_buffered[0].label, 10u);
    EXPECT_NE(osdkit::g_buffered[0].text.find("WARNING: Failed to set buffer limit"), std::string::npos);
    EXPECT_EQ(osdkit::g_buffered[1].label, 9u);
    EXPECT_NE(osdkit::g_buffered[1].text.find(kTunableSend), std::string::npos);
    e.faults("");
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(SockBuf, SendBufferSteps) {
  ZT_NETNS(kNs, [] {
    osenv e;
    szelvot p;
    e.port(&p, "127.0.0.2");
    // Send space is counted in units of 64 KB: 16 is the 1048576 in the trace text and 64 is the 4
    // MB limit. A wanted size of 0 asks for the next step up, and the result is 1 if the space
    // grew, 0 if it was already at the limit.
    struct {
      uint64_t wanted;
      int result;
      uint16_t after;
    } const steps[] = {{0, 1, 16}, {0, 1, 64}, {0, 0, 64}, {8u << 20, 0, 64}};
    // The rows depend on their order, since each one starts from the send space the previous row
    // left behind.
    for (const auto &s : steps) {
      EXPECT_EQ(szelvo_resize_sndbuf(e.os, &p, s.wanted), s.result);
      EXPECT_EQ(p.sndspc_szelvot, s.after);
    }
    char want[96];
    std::snprintf(want, sizeof want, "SZELVO_SNDMSG: resizing send space of [fd %d] to 1048576\n",
                  p.sock_szelvot.fd_sszelvosock);
    EXPECT_EQ(e.lines(want), 1u);
    // Just the two growing rows are traced; the two that return 0 add no line.
    EXPECT_EQ(e.lines("resizing send space"), 2u);
    // A wanted size beyond 4 MB is cut to 4 MB.
    p.sndspc_szelvot = 0;
    // The same 8 MB request returned 0 in the table because the space was already 64. From 0 it
    // can grow, which shows the cut.
    EXPECT_EQ(szelvo_resize_sndbuf(e.os, &p, 8u << 20), 1);
    EXPECT_EQ(p.sndspc_szelvot, 64);
    // Through a destination record the local port's send space counts.
    p.sndspc_szelvot = 16;
    szelvoptid peer{portkit::ip4("127.0.0.9"), htons(9), 0};
    szelvot dest;
    szelvo_id2pt(e.os, &peer, &p, &dest);
    // The call is given dest, but the growth from 16 to 64 lands in p, the local port the record
    // was made from, while the record's own field stays 0.
    EXPECT_EQ(szelvo_resize_sndbuf(e.os, &dest, 0), 1);
    EXPECT_EQ(p.sndspc_szelvot, 64);
    EXPECT_EQ(dest.sndspc_szelvot, 0);
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(SockBuf, KindsAndFailureTexts) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true});
    szelvot p;
    e.port(&p, "127.0.0.2");
    uint64_t v = 0;
    // Neither 3 here nor 0 below is accepted as a buffer kind. The location text tells the
    // getter's failure from the setter's.
    EXPECT_EQ(sszelvo_getsockbuf(&e.err, e.os, &p, 3, &v), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "buf type");
    EXPECT_STREQ(e.err.loc_zelvooserr, "szelvogskbuf");
    EXPECT_EQ(sszelvo_setsockbuf(&e.err, e.os, &p, 0, 1), SFAIL);
    EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosskbuf");
    // Two specs joined by a semicolon arm both calls at once, so the getter and the setter can be
    // tested in a row.
    e.faults("fail:call=getsockopt,errno=EBADF;fail:call=setsockopt,errno=EBADF");
    EXPECT_EQ(sszelvo_getsockbuf(&e.err, e.os, &p, SZELVO_SOCKBUF_RCV, &v), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "getsockopt(SND)");
    EXPECT_EQ(sszelvo_setsockbuf(&e.err, e.os, &p, SZELVO_SOCKBUF_RCV, 1), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "setsockopt(SND)");
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EBADF));
    e.faults("");
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(SockBuf, IoctlRetries) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true});
    szelvot p;
    e.port(&p, "127.0.0.2");
    // Interrupted and temporarily failing calls are retried up to six calls in all, with pauses
    // only late: two failures cost no sleep, four cost one and five cost two. A permanent EAGAIN
    // therefore ends with 6 calls and 2 sleeps, while EPERM is returned after the first call.
    struct {
      const char *spec;
      int result;
      uint64_t calls;
      int sleeps;
    } const cases[] = {
        {"fail:call=ioctl,errno=EINTR,count=2", 0, 3, 0},
        {"fail:call=ioctl,errno=ENOSR,count=4", 0, 5, 1},
        {"fail:call=ioctl,errno=EAGAIN,count=5", 0, 6, 2},
        {"fail:call=ioctl,errno=EAGAIN,count=0", -1, 6, 2},
        {"fail:call=ioctl,errno=EPERM", -1, 1, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.spec);
      e.faults(c.spec);
      // Lines and sleeps start afresh for each row, because the expectations below are totals for
      // a single case.
      e.clear();
      portkit::count_sleeps();
      int avail = -1;
      EXPECT_EQ(sszelvo_ioctl_int(&e.err, e.os, &p.sock_szelvot, FIONREAD, &avail, 0), c.result);
      EXPECT_EQ(e.counts().calls[4], c.calls);
      EXPECT_EQ(portkit::g_sleeps, c.sleeps);
      if (c.result == -1) {
        EXPECT_STREQ(e.err.op_zelvooserr, "ioctl");
        EXPECT_STREQ(e.err.loc_zelvooserr, "szelvoioctl");
        // FIONREAD is 21531 on Linux. Taking the error number from the record lets one text serve
        // both the EAGAIN and the EPERM rows.
        const std::string want = "ioctl(21531) failed with " +
                                 std::to_string(e.err.oserrno_zelvooserr) + ".\n";
        EXPECT_EQ(e.err.oi_zelvooserr, want);
        // One line is expected even after six attempts, so retries are not traced one by one.
        EXPECT_EQ(e.lines(want.c_str(), 9), 1u);
      }
    }
    e.faults("fail:call=ioctl,errno=EPERM");
    // The last row of the table left a trace line, which would spoil the check for silence.
    e.clear();
    int avail = 0;
    EXPECT_EQ(sszelvo_ioctl_int(&e.err, e.os, &p.sock_szelvot, FIONREAD, &avail,
                                SSZELVO_IOCTL_QUIET),
              -1);
    EXPECT_TRUE(e.c.lines.empty());
    e.faults("");
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(SockBuf, QosLevelsAndSupport) {
  ZT_NETNS(kNs, [] {
    osenv e;
    // A kernel without RDS type of service: not supported, no failure.
    szelvot u;
    e.port(&u, "127.0.0.2");
    // The 7 is neither possible answer, so a 0 afterwards proves that the function wrote its
    // result.
    uint32_t supported = 7;
    EXPECT_EQ(szelvo_check_qos_support(&e.err, e.os, &u, &supported), SZELVO_SUCC);
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(e.err.code_zelvooserr, 0u);
    EXPECT_TRUE(e.c.lines.empty());
    szelvo_deleteport(&e.err, e.os, &u);

    portkit::rdsenv rds(e.os);
    szelvot r;
    szelvoptid id;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, portkit::ip4("127.0.0.2"), &r, &id),
              SZELVO_SUCC);
    EXPECT_EQ(szelvo_check_qos_support(&e.err, e.os, &r, &supported), SZELVO_SUCC);
    EXPECT_EQ(supported, 1u);
    // These two errors mean that the request is unknown to the socket, so they count as a plain
    // "no" and the call still succeeds. Other errors, such as EPERM below, are real failures.
    for (int en : {EINVAL, ENOTTY}) {
      g_rds.ioctl_errno = en;
      supported = 7;
      EXPECT_EQ(szelvo_check_qos_support(&e.err, e.os, &r, &supported), SZELVO_SUCC);
      EXPECT_EQ(supported, 0u);
    }
    g_rds.ioctl_errno = EPERM;
    e.clear();
    EXPECT_EQ(szelvo_check_qos_support(&e.err, e.os, &r, &supported), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "ioctl");
    EXPECT_STREQ(e.err.oi_zelvooserr, "ioctl(35297) failed with 1.\n");
    EXPECT_TRUE(e.c.lines.empty()) << "the probe does not trace";

    g_rds.ioctl_errno = 0;
    // Levels 2 to 6 map to themselves, level 1 maps to 7, and 0 as well as the values from 7 up
    // tested here map to 0.
    const struct {
      uint32_t level;
      uint8_t tos;
    } levels[] = {{0, 0}, {1, 7}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 0}, {9, 0}};
    for (const auto &l : levels) {
      g_rds.tos_set.clear();
      EXPECT_EQ(szelvo_qos_tos(l.level), l.tos);
      EXPECT_EQ(szelvo_set_qos_level(&e.err, e.os, &r, l.level), SZELVO_SUCC);
      // Exactly one request is expected even where the type of service is 0, so level 0 is sent to
      // the socket and not skipped.
      ASSERT_EQ(g_rds.tos_set.size(), 1u);
      EXPECT_EQ(g_rds.tos_set[0], l.tos) << l.level;
    }
    g_rds.ioctl_errno = EPERM;
    e.clear();
    EXPECT_EQ(szelvo_set_qos_level(&e.err, e.os, &r, 1), SFAIL);
    // Unlike the support probe, a failed attempt to set the level is traced.
    EXPECT_EQ(e.lines("ioctl(35296) failed with 1.\n", 9), 1u);
    g_rds.ioctl_errno = 0;
    szelvo_deleteport(&e.err, e.os, &r);
  });
}

}  // namespace
