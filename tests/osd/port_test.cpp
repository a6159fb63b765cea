// OS ports: creation on several addresses, deletion, the descriptor rules,
// retries of socket creation and bind, the port-in-use fallback, port
// groups, the port limit and the large poll array, destination records,
// port ids and the dump line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "portkit.h"
#include "osd/port.h"

using portkit::ip4;
using portkit::osenv;
using portkit::osenv_opts;

namespace {

const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3", "127.0.0.4"});

TEST(Port, CreateOnSeveralAddressesAndDelete) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    const char *ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    szelvot pts[3];
    szelvoptid ids[3];
    // The generation must rise by one for each creation and each real delete, here by 6 in all.
    // gen is advanced inside the checks, so a skipped or doubled step shows up at the port that
    // caused it.
    uint64_t gen = e.os->fdgen_szelvoctx;
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(ips[i]);
      e.port(&pts[i], ips[i], &ids[i]);
      const szelvot &p = pts[i];
      const int fd = p.sock_szelvot.fd_sszelvosock;
      ASSERT_GE(fd, 0);
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      sockaddr_in a{};
      socklen_t l = sizeof a;
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l), 0);
      EXPECT_EQ(a.sin_addr.s_addr, ip4(ips[i]));
      EXPECT_NE(a.sin_port, 0);  // the kernel chose one
      EXPECT_EQ(p.ip_szelvot, ip4(ips[i]));
      // The port record keeps network byte order, the same as the kernel's sockaddr, so there is
      // no conversion.
      EXPECT_EQ(p.port_szelvot, a.sin_port);
      EXPECT_EQ(ids[i].ip_szelvoptid, p.ip_szelvot);
      EXPECT_EQ(ids[i].port_szelvoptid, p.port_szelvot);
      // A created port is its own local port. In a destination record the same field points at the
      // port that sends.
      EXPECT_EQ(p.local_szelvot, &p);
      EXPECT_EQ(p.sock_szelvot.proto_sszelvosock, SZELVO_PROTO_UDP);
      EXPECT_EQ(p.sock_szelvot.flags_sszelvosock, 0);
      EXPECT_EQ(p.flags_szelvot, 0);
      EXPECT_EQ(p.sndspc_szelvot, 0);
      EXPECT_EQ(e.os->nports_szelvoctx, static_cast<uint32_t>(i + 1));
      EXPECT_EQ(e.os->fdgen_szelvoctx, ++gen);
    }
    EXPECT_EQ(zt_count_fds(), base + 3);
    for (szelvot &p : pts) {
      // The delete stores -1 in the record, and that makes the repeated delete further down
      // harmless.
      ASSERT_EQ(szelvo_deleteport(&e.err, e.os, &p), SZELVO_SUCC);
      EXPECT_EQ(p.sock_szelvot.fd_sszelvosock, -1);
      EXPECT_EQ(e.os->fdgen_szelvoctx, ++gen);
    }
    EXPECT_EQ(e.os->nports_szelvoctx, 0u);
    EXPECT_EQ(zt_count_fds(), base);

    // A second delete, a never-created record and a zeroed one are no-ops.
    szelvot zeroed{};
    // The zeroed record has descriptor number 0, which is a valid descriptor. Delete must not
    // close it, and the fd0_open check below would notice if it did.
    for (szelvot *p : {&pts[0], &zeroed}) {
      EXPECT_EQ(szelvo_deleteport(&e.err, e.os, p), SZELVO_SUCC);
      EXPECT_EQ(e.os->nports_szelvoctx, 0u);
      EXPECT_EQ(e.os->fdgen_szelvoctx, gen);
    }
    EXPECT_TRUE(portkit::fd0_open());
    EXPECT_EQ(zt_count_fds(), base);
  });
}

// The repeated delete of a in each round must not lower the port count a second time or close a
// descriptor number that has been given out again. Over 50 rounds a single leak per round would
// add up to 50 descriptors.
TEST(Port, CreateDeleteCyclesKeepDescriptorsAtBaseline) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    for (int round = 0; round < 50; round++) {
      szelvot a, b;
      e.port(&a, "127.0.0.2");
      e.port(&b, "127.0.0.3");
      ASSERT_EQ(szelvo_deleteport(&e.err, e.os, &b), SZELVO_SUCC);
      ASSERT_EQ(szelvo_deleteport(&e.err, e.os, &a), SZELVO_SUCC);
      ASSERT_EQ(szelvo_deleteport(&e.err, e.os, &a), SZELVO_SUCC);
    }
    EXPECT_EQ(zt_count_fds(), base);
    EXPECT_EQ(e.os->nports_szelvoctx, 0u);
    EXPECT_TRUE(portkit::fd0_open());
  });
}

// A failure at each step after the socket was opened closes it again.
struct FailCase {
  const char *name;
  // A rule for the fault library. nth=2 picks the second matching call: the first fcntl makes the
  // socket non-blocking and the second sets close-on-exec, so two rules reach two different steps.
  const char *spec;
  const char *op, *loc;
  uint32_t oserrno;
  const char *oi;  // other information, or null for empty
};

TEST(Port, EveryFailureClosesTheSocket) {
  ZT_NETNS(kNs, [] {
    // The location tells apart steps that share an operation name, as szelvosock1 and szelvosock2
    // do for fcntl. A failing getsockname is reported under the name bind, without the address
    // text that a real bind failure carries.
    const FailCase cases[] = {
        {"socket", "fail:call=socket,errno=EMFILE", "socket", "szelvosock0", EMFILE, nullptr},
        {"nonblock", "fail:call=fcntl,errno=EBADF", "fcntl", "szelvosock1", EBADF, nullptr},
        {"cloexec", "fail:call=fcntl,errno=EINVAL,nth=2", "fcntl", "szelvosock2", EINVAL, nullptr},
        {"bind", "fail:call=bind,errno=EACCES", "bind", "szelvosock", EACCES, "ip 127.0.0.2"},
        {"getsockname", "fail:call=getsockname,errno=ENOBUFS", "bind", "szelvosock", ENOBUFS,
         nullptr},
    };
    osenv e({.faults = true});
    const int base = zt_count_fds();
    for (const FailCase &c : cases) {
      SCOPED_TRACE(c.name);
      e.faults(c.spec);
      e.clear();
      szelvot p;
      // Filled with garbage so that a field the creation leaves alone on failure is noticed. The
      // descriptor in particular must become -1, or the delete below would act on a random number.
      std::memset(&p, 0x5a, sizeof p);
      szelvoptid id;
      EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), &p, &id), SFAIL);
      EXPECT_STREQ(e.err.op_zelvooserr, c.op);
      EXPECT_STREQ(e.err.loc_zelvooserr, c.loc);
      EXPECT_EQ(e.err.oserrno_zelvooserr, c.oserrno);
      EXPECT_STREQ(e.err.oi_zelvooserr, c.oi ? c.oi : "");
      EXPECT_EQ(p.sock_szelvot.fd_sszelvosock, -1);
      EXPECT_EQ(e.os->nports_szelvoctx, 0u);
      EXPECT_EQ(zt_count_fds(), base);
      // Cleaning up after the failure closes nothing.
      EXPECT_EQ(szelvo_deleteport(&e.err, e.os, &p), SZELVO_SUCC);
      EXPECT_TRUE(portkit::fd0_open());
      // Read after the delete, so a second close made by the delete would be counted too.
      const zelvofault_counts k = e.counts();
      const bool opened = std::strcmp(c.name, "socket") != 0;
      // Index 1 of the counts is close. When socket itself fails there is no descriptor, so zero
      // closes are expected.
      EXPECT_EQ(k.calls[1], opened ? 1u : 0u) << "the failing call closes its socket once";
      if (std::strcmp(c.name, "bind") == 0) {
        // Errno values are traced as numbers: 13 is EACCES, and 105 in the next check is ENOBUFS.
        EXPECT_EQ(e.lines("bind(0) failed with 13.\n", 9), 1u);
      }
      if (std::strcmp(c.name, "getsockname") == 0) {
        EXPECT_EQ(e.lines("getsockname(0) failed with 105.\n", 9), 1u);
      }
    }
  });
}

// count socket calls in a row fail with err; sleeps is the number of pauses the creation should
// take between its tries.
struct RetryCase {
  const char *name;
  int count, err;
  int result, sleeps;
};

TEST(Port, SocketCreationRetriesShortages) {
  ZT_NETNS(kNs, [] {
    // Ten retries are allowed after the first try. Ten failures are therefore survived by the
    // eleventh call, while eleven use up the last retry and fail with still ten sleeps. EMFILE is
    // not retried at all.
    const RetryCase cases[] = {
        {"ENOBUFS thrice", 3, ENOBUFS, SZELVO_SUCC, 3},
        {"EAGAIN ten times", 10, EAGAIN, SZELVO_SUCC, 10},
        {"EAGAIN eleven times", 11, EAGAIN, SFAIL, 10},
        {"EMFILE", 1, EMFILE, SFAIL, 0},
    };
    osenv e;
    const int base = zt_count_fds();
    for (const RetryCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Restarts the count, so a row is measured on its own sleeps.
      portkit::count_sleeps();
      palSeamFailSocket(c.count, c.err);
      szelvot p;
      szelvoptid id;
      e.clear();
      EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.3"), &p, &id),
                c.result);
      EXPECT_EQ(portkit::g_sleeps, c.sleeps);
      if (c.result == SFAIL) {
        EXPECT_STREQ(e.err.op_zelvooserr, "socket");
        EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
      }
      // Disarms the seam so that an unused failure cannot reach the next creation.
      palSeamFailSocket(0, 0);
      // Runs after failed rows too, where the record holds -1 and the delete does nothing.
      szelvo_deleteport(&e.err, e.os, &p);
      EXPECT_EQ(zt_count_fds(), base);
    }
  });
}

// The same retry loop, with the failures coming from the fault library and not from the seam:
// calls 1 to 4 fail with a sleep after each, and the fifth opens the socket.
TEST(Port, SocketCreationRetriesThroughTheFaultLibrary) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true, .spec = "fail:call=socket,errno=ENOBUFS,count=4"});
    portkit::count_sleeps();
    szelvot p;
    szelvoptid id;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), &p, &id),
              SZELVO_SUCC);
    EXPECT_EQ(portkit::g_sleeps, 4);
    // Index 0 of the counts is socket.
    EXPECT_EQ(e.counts().failed[0], 4u);
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(Port, BindWaitsForAMissingAddress) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    szelvot p;
    szelvoptid id;
    // Never comes: ten retries a second apart, then the bind failure.
    portkit::count_sleeps();
    // The address is valid but not on an interface, so each bind answers EADDRNOTAVAIL: eleven
    // tries with ten sleeps between them.
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("10.77.0.1"), &p, &id), SFAIL);
    EXPECT_EQ(portkit::g_sleeps, 10);
    EXPECT_STREQ(e.err.op_zelvooserr, "bind");
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRNOTAVAIL));
    EXPECT_STREQ(e.err.oi_zelvooserr, "ip 10.77.0.1");
    EXPECT_EQ(zt_count_fds(), base);

    // Comes up while the creation waits: bound after the third sleep.
    portkit::count_sleeps();
    // The hook runs inside the wait and gets the number of the current sleep. Adding the address
    // on the third one means three binds fail and the fourth succeeds.
    portkit::g_on_sleep = [](int n) {
      if (n == 3) {
        EXPECT_EQ(zt_if_add_addr("lo", "10.77.0.1", 32), 0);
      }
    };
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("10.77.0.1"), &p, &id),
              SZELVO_SUCC);
    EXPECT_EQ(portkit::g_sleeps, 3);
    EXPECT_EQ(portkit::bound_port(p.sock_szelvot.fd_sszelvosock), p.port_szelvot);
    szelvo_deleteport(&e.err, e.os, &p);
    EXPECT_EQ(zt_count_fds(), base);
  });
}

TEST(Port, BindRetryCountSurvivesThePortInUseFallback) {
  ZT_NETNS(kNs, [] {
    // In use once, then the address missing three times (a later rule sees
    // only the calls an earlier one let through): the fallback and
    // three retries, bound by the fifth bind.
    osenv e({.faults = true,
             .spec = "fail:call=bind,errno=EADDRINUSE;"
                     "fail:call=bind,errno=EADDRNOTAVAIL,count=3"});
    portkit::count_sleeps();
    szelvot p;
    szelvoptid id;
    // A fixed port is needed because the fallback replaces a requested number. The five binds are
    // one in use, three with the address missing and one that succeeds; the step to another port
    // takes no sleep.
    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), htons(40123),
                                  &p, &id, nullptr, SZELVO_SOCK_INUSE_ANY),
              SZELVO_SUCC);
    EXPECT_EQ(portkit::g_sleeps, 3);
    EXPECT_EQ(e.counts().calls[8], 5u);
    EXPECT_NE(p.port_szelvot, 0);
    szelvo_deleteport(&e.err, e.os, &p);

    // Ten EADDRNOTAVAIL in all end the retries, fallback or not.
    e.faults("fail:call=bind,errno=EADDRINUSE;fail:call=bind,errno=EADDRNOTAVAIL,count=0");
    portkit::count_sleeps();
    EXPECT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), htons(40123),
                                  &p, &id, nullptr, SZELVO_SOCK_INUSE_ANY),
              SFAIL);
    EXPECT_EQ(portkit::g_sleeps, 10);
    // One bind meets the port in use, and eleven find the address missing, as count=0 puts no end
    // to that rule: 12 binds with ten sleeps. Falling back does not grant a new set of retries.
    EXPECT_EQ(e.counts().calls[8], 12u);
  });
}

TEST(Port, PortInUseFallsBackOnlyWhenAsked) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    szelvot a, b;
    szelvoptid ida, idb;
    e.port(&a, "127.0.0.2", &ida);
    // Kept in network byte order, which is also what the creation expects for its port argument.
    const uint16_t taken = a.port_szelvot;

    // Without the flag the clash is an error, and the failed attempt closes its own socket: just
    // that of a remains above the baseline.
    EXPECT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), taken, &b,
                                  &idb, nullptr, 0),
              SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "bind");
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRINUSE));
    EXPECT_EQ(zt_count_fds(), base + 1);

    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), taken, &b,
                                  &idb, nullptr, SZELVO_SOCK_INUSE_ANY),
              SZELVO_SUCC);
    EXPECT_NE(b.port_szelvot, taken);
    EXPECT_NE(b.port_szelvot, 0);
    // The id handed out must carry the port really bound, not the one requested.
    EXPECT_EQ(idb.port_szelvoptid, b.port_szelvot);

    // A free port is taken as asked.
    szelvot c;
    szelvoptid idc;
    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.3"), taken, &c,
                                  &idc, nullptr, 0),
              SZELVO_SUCC);
    EXPECT_EQ(c.port_szelvot, taken);
    for (szelvot *p : {&a, &b, &c}) szelvo_deleteport(&e.err, e.os, p);
    EXPECT_EQ(zt_count_fds(), base);
  });
}

// The extension carries the group's number from one creation to the next. The first member finds 0
// there, takes a port from the kernel and writes it back; later members bind the number they find.
// The port argument has to stay 0 for a group, which the creation asserts.
TEST(Port, GroupSharesOnePortNumber) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    szelvocptext ext{};
    ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
    ext.flags_szelvocptext = SZELVOCPTEXT_REUSE;
    szelvot g[3];
    szelvoptid id[3];
    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), 0, &g[0], &id[0],
                                  &ext, 0),
              SZELVO_SUCC);
    const uint16_t gp = g[0].port_szelvot;
    // Written back by the first member; the creations below depend on passing this same ext.
    EXPECT_EQ(ext.port_szelvocptext, gp);
    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.3"), 0, &g[1], &id[1],
                                  &ext, 0),
              SZELVO_SUCC);
    EXPECT_EQ(g[1].port_szelvot, gp);

    // The group's number is taken on the third address.
    const int squat = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip4("127.0.0.4");
    a.sin_port = gp;
    ASSERT_EQ(bind(squat, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.4"), 0, &g[2],
                                  &id[2], &ext, 0),
              SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "bind");
    e.clear();
    // With the fallback allowed, the member gets a port of its own and the creation still
    // succeeds, so a caller cannot take for granted that group members share a number.
    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.4"), 0, &g[2],
                                  &id[2], &ext, SZELVO_SOCK_INUSE_ANY),
              SZELVO_SUCC);
    EXPECT_NE(g[2].port_szelvot, gp);
    // The extension keeps the group's number and not the fallback's, so that later members would
    // still try the shared one.
    EXPECT_EQ(ext.port_szelvocptext, gp);
    const std::string want = "attempt to reuse port " + std::to_string(ntohs(gp)) +
                             " on ip 127.0.0.4 failed.  Got " +
                             std::to_string(ntohs(g[2].port_szelvot));
    // The event is traced twice: in full under 7, and under 9 with R in place of the address. The
    // dump test below checks the same two numbers as line labels.
    EXPECT_EQ(e.lines(want.c_str(), 7), 1u);
    EXPECT_EQ(e.lines("on ip R:", 9), 1u);
    close(squat);
    for (szelvot &p : g) szelvo_deleteport(&e.err, e.os, &p);
    EXPECT_EQ(zt_count_fds(), base);
  });
}

TEST(Port, LargePollArrayAtThe65thAndLimitAt512) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    // One record more than the limit, for the creation that must be refused. The vector is sized
    // once because a port's local_szelvot points at the record itself, and a reallocation would
    // leave that pointer dangling.
    std::vector<szelvot> pts(SZELVO_MAXPORTS + 1);
    szelvoptid id;
    // Fills the default of 64 ports, indexes 0 to 63, which must work without the large poll
    // array.
    for (uint32_t i = 0; i < SZELVO_DEFPORTS; i++)
      ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.1"), &pts[i], &id),
                SZELVO_SUCC);
    EXPECT_EQ(e.os->bigpoll_szelvoctx, nullptr);
    EXPECT_EQ(e.lines("szelvo_createport: allocate"), 0u);
    // The 65th port. The array is allocated before the new port is counted, which is why the trace
    // line reports 64.
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.1"), &pts[64], &id),
              SZELVO_SUCC);
    EXPECT_NE(e.os->bigpoll_szelvoctx, nullptr);
    EXPECT_EQ(e.lines("szelvo_createport: allocate - numpt 64 default 64 max 512\n"), 1u);
    for (uint32_t i = 65; i < SZELVO_MAXPORTS; i++)
      ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.1"), &pts[i], &id),
                SZELVO_SUCC)
          << i;
    EXPECT_EQ(e.lines("szelvo_createport: allocate"), 1u) << "allocated once";
    EXPECT_EQ(e.os->nports_szelvoctx, SZELVO_MAXPORTS);
    // Measured with 512 ports open, so the refused creation can be shown to leave no socket
    // behind.
    const int full = zt_count_fds();
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, ip4("127.0.0.1"), &pts[512], &id),
              SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "max");
    EXPECT_STREQ(e.err.loc_zelvooserr, "szelvocre");
    // The limit is tested against the ports already open, so the refusal reports 512 and not 513.
    EXPECT_EQ(e.lines("szelvo_createport: too many - numpt 512 default 64 max 512\n"), 1u);
    EXPECT_EQ(zt_count_fds(), full);
    EXPECT_EQ(pts[512].sock_szelvot.fd_sszelvosock, -1);

    // Includes the refused record at index 512: its descriptor is -1, so deleting it succeeds
    // without lowering the count below zero.
    for (szelvot &p : pts) ASSERT_EQ(szelvo_deleteport(&e.err, e.os, &p), SZELVO_SUCC);
    EXPECT_EQ(e.os->nports_szelvoctx, 0u);
    EXPECT_EQ(zt_count_fds(), base);
    EXPECT_NE(e.os->bigpoll_szelvoctx, nullptr) << "kept until the reset";
    // Deleting the last port does not free the array; the reset does.
    szelvo_crst(e.os);
    EXPECT_EQ(e.os->bigpoll_szelvoctx, nullptr);
  });
}

TEST(Port, DeleteWhoseCloseFailsStillCountsOut) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true});
    const int base = zt_count_fds();
    szelvot p;
    e.port(&p, "127.0.0.2");
    // Taken after the creation, so the single step expected below belongs to the failed delete.
    const uint64_t gen = e.os->fdgen_szelvoctx;
    e.faults("fail:call=close,errno=EIO");
    EXPECT_EQ(szelvo_deleteport(&e.err, e.os, &p), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "close");
    EXPECT_STREQ(e.err.loc_zelvooserr, "szelvoclose");
    // A failing close changes the return value and nothing else: the port is still counted out,
    // the generation still moves and the descriptor is still forgotten.
    EXPECT_EQ(e.os->nports_szelvoctx, 0u);
    EXPECT_EQ(e.os->fdgen_szelvoctx, gen + 1);
    EXPECT_EQ(p.sock_szelvot.fd_sszelvosock, -1);
    // The injected failure left the descriptor open; it is not closed again
    // through the port, whatever now holds that number.
    EXPECT_EQ(szelvo_deleteport(&e.err, e.os, &p), SZELVO_SUCC);
    EXPECT_EQ(e.counts().calls[1], 1u);
    // The extra descriptor is the one the injected failure kept from being closed.
    EXPECT_EQ(zt_count_fds(), base + 1);
  });
}

TEST(Port, DestinationRecordsAreCopiesThatOwnNothing) {
  ZT_NETNS(kNs, [] {
    osenv e;
    szelvot local;
    e.port(&local, "127.0.0.2");
    // Set by hand to a nonzero value, so the comparison below shows that the flags travel with the
    // rest of the socket record.
    local.sock_szelvot.flags_sszelvosock = SSZELVOSOCK_ZCOPY;
    szelvoptid peer{ip4("127.0.0.3"), htons(7777), 0};
    szelvot dest;
    // Garbage beforehand, so the zero and null checks below prove that the fields were written.
    std::memset(&dest, 0x77, sizeof dest);
    ASSERT_EQ(szelvo_id2pt(e.os, &peer, &local, &dest), SZELVO_SUCC);
    EXPECT_EQ(dest.ip_szelvot, peer.ip_szelvoptid);
    EXPECT_EQ(dest.port_szelvot, peer.port_szelvoptid);
    // The record refers back to local and shares its descriptor, so it is of use only while local
    // stays open.
    EXPECT_EQ(dest.local_szelvot, &local);
    EXPECT_EQ(std::memcmp(&dest.sock_szelvot, &local.sock_szelvot, sizeof dest.sock_szelvot), 0);
    EXPECT_EQ(dest.flags_szelvot, 0);
    EXPECT_EQ(dest.lerr_szelvot, 0u);
    EXPECT_EQ(dest.cinet_szelvot, nullptr);
    const int fds = zt_count_fds();
    // dest holds the same descriptor number as local. Deleting it must neither close that
    // descriptor nor lower the port count, or local would lose its socket.
    EXPECT_EQ(szelvo_deleteport(&e.err, e.os, &dest), SZELVO_SUCC);
    EXPECT_EQ(zt_count_fds(), fds);
    EXPECT_EQ(e.os->nports_szelvoctx, 1u);
    szelvo_deleteport(&e.err, e.os, &local);
  });
}

// The comparison answers 1 for equal ids, the reverse of memcmp. Both argument orders are tried
// because the result must not depend on them.
TEST(Port, PortIdComparison) {
  struct {
    szelvoptid a, b;
    int eq;
  } const cases[] = {
      {{ip4("127.0.0.2"), htons(10), 0}, {ip4("127.0.0.2"), htons(10), 0}, 1},
      {{ip4("127.0.0.2"), htons(10), 0}, {ip4("127.0.0.2"), htons(11), 0}, 0},
      {{ip4("127.0.0.2"), htons(10), 0}, {ip4("127.0.0.3"), htons(10), 0}, 0},
      {{ip4("127.0.0.2"), htons(10), 1}, {ip4("127.0.0.2"), htons(10), 2}, 1},  // padding ignored
  };
  for (const auto &c : cases) {
    EXPECT_EQ(szelvo_idptcmp(&c.a, &c.b), c.eq);
    EXPECT_EQ(szelvo_idptcmp(&c.b, &c.a), c.eq);
  }
}

// Names appear from the lowest bit to the highest, and the lowest bit has none: 0x01 gives an
// empty string, without braces, and 0x03 shows WRITE alone. 0x90 is 0x80 plus 0x10, hence MON_CONG
// and ZCAP.
TEST(Port, FlagNames) {
  struct {
    uint8_t flags;
    const char *text;
  } const cases[] = {
      {0x00, ""},
      {0x01, ""},
      {0x03, "{ WRITE }"},
      {0x0c, "{ READPENDING WRITEPENDING }"},
      {0xff, "{ WRITE READPENDING WRITEPENDING MON_CONG BUFSZ_SET LOCAL ZCAP }"},
      {0x90, "{ MON_CONG ZCAP }"},
  };
  for (const auto &c : cases) {
    // The longest text, for 0xff, has 64 characters and a terminator, so it fits.
    char buf[96];
    EXPECT_STREQ(szelvo_ptflags_str(c.flags, buf, sizeof buf), c.text) << int{c.flags};
  }
}

TEST(Port, DumpLineAndItsRedactedTwin) {
  ZT_NETNS(kNs, [] {
    osenv e({.flags = 0, .level = 0});  // dump level 0 passes whatever the settings
    szelvot p;
    e.port(&p, "127.0.0.2");
    // The value is 3, but the names show WRITE alone because the read bit has no name.
    p.flags_szelvot = SZELVOT_READ | SZELVOT_WRITE;
    p.lerr_szelvot = 101;
    const szelvotrcspec spec = {0, 0, "pt"};
    szelvo_dmpsspt(e.os, &p, e.os, &spec);
    char want[256];
    std::snprintf(want, sizeof want,
                  "ZELVO:[51.0]{pt}: \tSZELVOT %p flags 0x3 { WRITE } sockno %d IP 127.0.0.2 UDP %d "
                  "lerr 101\n",
                  static_cast<void *>(&p), p.sock_szelvot.fd_sszelvosock, ntohs(p.port_szelvot));
    // An assertion and not an expectation, since both entries are indexed below.
    ASSERT_EQ(e.c.lines.size(), 2u);
    EXPECT_EQ(e.c.lines[0].text, want);
    EXPECT_EQ(e.c.lines[0].label, 7u);
    char red[40];
    // The redacted address comes from the library's own helper, so this checks where it is placed
    // in the line and not how it is formed.
    szelvo_ipstr_redact(p.ip_szelvot, red, sizeof red);
    std::snprintf(want, sizeof want,
                  "ZELVO:[51.1]{pt}: \tSZELVOT %p flags 0x3 { WRITE } sockno %d IP %s(redacted) UDP "
                  "%d lerr 101\n",
                  static_cast<void *>(&p), p.sock_szelvot.fd_sszelvosock, red,
                  ntohs(p.port_szelvot));
    EXPECT_EQ(e.c.lines[1].text, want);
    EXPECT_EQ(e.c.lines[1].label, 9u);

    // A dump with a level is filtered like any other line.
    const szelvotrcspec filtered = {0x1, 3, "pt"};
    // The environment was set up with flags 0 and level 0, so a dump at level 3 is dropped in both
    // forms and the number of lines stays at 2.
    szelvo_dmpsspt(e.os, &p, e.os, &filtered);
    EXPECT_EQ(e.c.lines.size(), 2u);
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

// The assertion pair reports and ends the process.
void report_assert(void *, const char *tag, const char *expr, uint32_t line, uint32_t) {
  // Goes to stderr because that is the output EXPECT_DEATH matches its pattern against.
  std::fprintf(stderr, "ASSERT %s | %s | %u\n", tag, expr, line);
  // The callback must not return, or the creation would carry on with the bad arguments. The
  // nonzero status counts as a death, and _Exit skips the exit handlers.
  std::_Exit(3);
}

TEST(PortDeathTest, CallerErrorsAreAssertions) {
  // In this style the child runs the test binary anew up to the death statement, rather than
  // continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Sets up a context by hand because the assertion callback has to be in the block before
  // szelvo_cini reads it.
  const auto run = [](uint32_t magic, uint32_t flags, uint16_t port) {
    zt_client c;
    uint32_t inlib = 1;
    szelvociniblk b = osdkit::block_for(c, &inlib, 0, 0);
    b.assert_szelvociniblk = {report_assert, nullptr};
    static szelvoctx os;
    zelvooserr err{};
    szelvo_cini(&err, &os, &b);
    szelvocptext ext{};
    ext.magic_szelvocptext = magic;
    ext.flags_szelvocptext = flags;
    szelvot p;
    szelvoptid id;
    szelvo_createportex(&err, &os, SZELVO_PROTO_UDP, 0, port, &p, &id, &ext, 0);
  };
  // The patterns pin the text of the expression after macro expansion and its source position,
  // both passed to report_assert. Editing or moving either assertion means updating them.
  EXPECT_DEATH(run(0x12345678u, 0, 0),
               "ASSERT szelvocpt:ext magic \\| \\(\\(ext\\)->magic_szelvocptext == "
               "\\(0xaa00c97e\\)\\) \\| 184");
  // A group takes its number from the extension, so a port argument of 5 next to the reuse flag is
  // a caller's mistake and not a runtime error.
  EXPECT_DEATH(run(SZELVOCPTEXT_MAGIC, SZELVOCPTEXT_REUSE, htons(5)),
               "ASSERT szelvocpt:group ptno \\| portno == __bswap_16 \\(0\\) \\| 238");
}

TEST(Port, ProtocolMustBeLoaded) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    for (uint8_t proto : {uint8_t{0}, uint8_t{2}, uint8_t{3}}) {
      szelvot p;
      szelvoptid id;
      e.clear();
      // The protocol is looked up before a socket is opened, so the failure is reported in the
      // error record, with the number in its text, and there is nothing to delete.
      EXPECT_EQ(szelvo_createport(&e.err, e.os, proto, ip4("127.0.0.2"), &p, &id), SFAIL);
      EXPECT_STREQ(e.err.op_zelvooserr, "get protocol");
      EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosock");
      const std::string want =
          "Requested protocol (" + std::to_string(proto) + ") not loaded for IPC communication.";
      EXPECT_EQ(e.err.oi_zelvooserr, want);
    }
    EXPECT_EQ(zt_count_fds(), base);
  });
}

TEST(Port, BareSocketsForInterfaceQueries) {
  ZT_NETNS(kNs, [] {
    osenv e;
    const int base = zt_count_fds();
    // Without an address: open, not bound.
    sszelvosock s;
    // Address 0 together with a null port pointer skips the bind, so the kernel reports port 0 for
    // the socket.
    ASSERT_EQ(sszelvo_socket(&e.err, e.os, SZELVO_PROTO_UDP, &s, 0, nullptr), SZELVO_SUCC);
    EXPECT_GE(s.fd_sszelvosock, 0);
    EXPECT_EQ(portkit::bound_port(s.fd_sszelvosock), 0);
    EXPECT_EQ(s.proto_sszelvosock, SZELVO_PROTO_UDP);
    ASSERT_EQ(sszelvo_close(&e.err, e.os, &s), SZELVO_SUCC);
    EXPECT_EQ(s.fd_sszelvosock, -1);
    EXPECT_EQ(sszelvo_close(&e.err, e.os, &s), SZELVO_SUCC);  // closed once only
    // With an address: bound, the port handed back.
    uint16_t port = 0;
    // s is reused, which is fine because the close before it has already given up the first
    // descriptor.
    ASSERT_EQ(sszelvo_socket(&e.err, e.os, SZELVO_PROTO_UDP, &s, ip4("127.0.0.3"), &port),
              SZELVO_SUCC);
    EXPECT_NE(port, 0);
    EXPECT_EQ(portkit::bound_port(s.fd_sszelvosock), port);
    ASSERT_EQ(sszelvo_close(&e.err, e.os, &s), SZELVO_SUCC);
    EXPECT_EQ(e.os->nports_szelvoctx, 0u) << "bare sockets are not OS ports";
    EXPECT_EQ(zt_count_fds(), base);
    EXPECT_TRUE(portkit::fd0_open());
  });
}

}  // namespace
