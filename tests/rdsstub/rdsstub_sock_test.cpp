// The RDS stand-in's sockets: creation, binding across processes, names,
// the transport option, type of service, socket buffers, the calls that
// pass other descriptors through, and the setting.
#include <net/if.h>
#include <sys/ioctl.h>

#include <set>
#include <string>

#include "rdskit.h"

using namespace rdskit;

namespace {

TEST(RdsStubSock, CreatesOnlySeqpacketSocketsOfItsFamily) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    struct Case {
      int type, protocol, err;
    };
    // The flags SOCK_NONBLOCK and SOCK_CLOEXEC are part of the type argument and must not make the
    // type itself look wrong.
    const Case cases[] = {{SOCK_DGRAM, 0, ESOCKTNOSUPPORT},
                          {SOCK_STREAM, 0, ESOCKTNOSUPPORT},
                          {SOCK_SEQPACKET, 6, ESOCKTNOSUPPORT},
                          {SOCK_SEQPACKET | SOCK_NONBLOCK, 0, 0},
                          {SOCK_SEQPACKET | SOCK_CLOEXEC, 0, 0}};
    for (const Case &c : cases) {
      const int fd = lib().socket(ZELVORDS_PF, c.type, c.protocol);
      if (c.err != 0) {
        EXPECT_EQ(fd, -1) << c.type;
        EXPECT_EQ(errno, c.err) << c.type;
        continue;
      }
      ASSERT_GE(fd, 0) << c.type;
      int e;
      // The descriptor underneath is an AF_UNIX datagram socket, so type and domain have to be
      // answered by the library and not by the kernel.
      EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_TYPE, &e), SOCK_SEQPACKET);
      EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_DOMAIN, &e), ZELVORDS_PF);
      EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_PROTOCOL, &e), 0);
      const int fl = lib().fcntl(fd, F_GETFL);
      EXPECT_EQ((fl & O_NONBLOCK) != 0, (c.type & SOCK_NONBLOCK) != 0);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ASSERT_EQ(lib().getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
      EXPECT_EQ(a.sin_family, AF_UNSPEC);  // unbound
      EXPECT_EQ(len, sizeof a);
      EXPECT_EQ(lib().close(fd), 0);
    }
    // Only the last two cases create a socket; refused calls do not count.
    EXPECT_EQ(counts().sockets, 2u);
  });
}

TEST(RdsStubSock, BindRefusesWhatTheKernelRefuses) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    struct Case {
      const char *what;
      sockaddr_in a;
      socklen_t len;
      int err;
    };
    sockaddr_in6 v6{};
    // sockaddr_in6 is longer than sockaddr_in, so only its first 16 bytes are copied below. The
    // family field is among them, and it is what the case is about.
    v6.sin6_family = AF_INET6;
    sockaddr_in as_v6{};
    std::memcpy(&as_v6, &v6, sizeof as_v6);
    // Each row has one thing wrong. In "short" the address is good, but the length given is 8
    // instead of 16.
    const Case cases[] = {
        {"not local", addr("10.99.0.1", 5000), sizeof(sockaddr_in), EADDRNOTAVAIL},
        {"any", addr("0.0.0.0", 5000), sizeof(sockaddr_in), EINVAL},
        {"broadcast", addr("255.255.255.255", 5000), sizeof(sockaddr_in), EINVAL},
        {"multicast", addr("224.0.0.1", 5000), sizeof(sockaddr_in), EINVAL},
        {"probe port", addr("127.0.0.1", 1), sizeof(sockaddr_in), EINVAL},
        {"short", addr("127.0.0.1", 5000), 8, EINVAL},
        {"inet6", as_v6, sizeof(sockaddr_in), EAFNOSUPPORT},
    };
    for (const Case &c : cases) {
      // A new socket for each case, because the bind at the end of the round succeeds and a socket
      // can be bound only once.
      const int fd = rds_socket();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(err_of(lib().bind(fd, reinterpret_cast<const sockaddr *>(&c.a), c.len)), c.err)
          << c.what;
      // A refused bind leaves the socket usable.
      EXPECT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0) << c.what;
      lib().close(fd);
    }
  });
}

TEST(RdsStubSock, BindsOncePerAddressAndPortAcrossProcesses) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    const int a = rds_bound("127.0.0.1", 7000);
    ASSERT_GE(a, 0);
    const int b = rds_socket();
    // The refusal leaves b unbound, which is why the next bind can succeed.
    EXPECT_EQ(bind_to(b, addr("127.0.0.1", 7000)), EADDRINUSE);
    EXPECT_EQ(bind_to(b, addr("127.0.0.2", 7000)), 0);  // another address, same port
    EXPECT_EQ(bind_to(b, addr("127.0.0.3", 7001)), EINVAL);  // bound already
    // Port 0: a free port, told by getsockname; no two alike.
    std::set<uint16_t> ports;
    // The sockets stay open until the ports are counted; a port given back early could be handed
    // out twice and spoil the count.
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
      sockaddr_in w{};
      const int fd = rds_bound("127.0.0.1", 0, &w);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(w.sin_family, AF_INET);
      EXPECT_EQ(w.sin_addr.s_addr, ip_of("127.0.0.1"));
      // Port 1 is refused by bind, so the automatic choice must not return it either.
      EXPECT_GT(ntohs(w.sin_port), 1);
      ports.insert(w.sin_port);
      fds.push_back(fd);
    }
    EXPECT_EQ(ports.size(), 20u);
    for (int fd : fds) lib().close(fd);
    // A closed socket gives its name back.
    lib().close(a);
    const int again = rds_bound("127.0.0.1", 7000);
    EXPECT_GE(again, 0);
    // Another process's binding counts, and goes when the process does.
    Peer peer;
    // The peer reports only after its bind, so the test cannot try the address too early. It then
    // waits for the go and returns without closing the socket, which leaves the release of the
    // name to the end of the process.
    ASSERT_TRUE(peer.start([](const Chan &ch) {
      const int fd = rds_bound("127.0.0.5", 7100);
      PEER_CHECK(fd >= 0);
      PEER_CHECK(ch.send(1));
      int go = 0;
      PEER_CHECK(ch.recv(&go));
      return 0;
    }));
    int ready = 0;
    ASSERT_TRUE(peer.chan().recv(&ready));
    const int c = rds_socket();
    EXPECT_EQ(bind_to(c, addr("127.0.0.5", 7100)), EADDRINUSE);
    ASSERT_TRUE(peer.chan().send(1));
    // finish() has to come before the next bind, as the name is free only once the peer has ended.
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(bind_to(c, addr("127.0.0.5", 7100)), 0);
    lib().close(c);
    lib().close(again);
    lib().close(b);
  });
}

// The whole sequence runs for both numbers of the option, 9 and 8, which must behave alike.
TEST(RdsStubSock, TransportOptionIsSetBeforeBindAndReadAfter) {
  ZT_NETNS(netns(), [&] {
    for (const int opt : {ZELVORDS_TRANSPORT, ZELVORDS_TRANSPORT_UAPI}) {
      SCOPED_TRACE(opt);
      // Needed in each round, since the first one ends with the oldkernel setting in force.
      ASSERT_EQ(lib().configure(""), 0);
      int e;
      // Chosen: TCP reads back after bind and cannot change.
      int fd = rds_socket();
      // RDS_TRANS_NONE has all bits set and reads as -1 in an int, the usual sign of failure.
      // Hence the cast, and the separate check that e is 0.
      EXPECT_EQ(static_cast<uint32_t>(get_int(fd, ZELVORDS_SOL, opt, &e)), ZELVORDS_TRANS_NONE);
      EXPECT_EQ(e, 0);
      EXPECT_EQ(set_int(fd, ZELVORDS_SOL, opt, ZELVORDS_TRANS_TCP), 0);
      // A second choice is refused even though the socket is not bound yet.
      EXPECT_EQ(set_int(fd, ZELVORDS_SOL, opt, ZELVORDS_TRANS_IB), EOPNOTSUPP);
      ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
      EXPECT_EQ(get_int(fd, ZELVORDS_SOL, opt, &e), static_cast<int>(ZELVORDS_TRANS_TCP));
      lib().close(fd);
      // Not chosen: the default after bind, fixed from then on.
      fd = rds_socket();
      ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
      EXPECT_EQ(get_int(fd, ZELVORDS_SOL, opt, &e), static_cast<int>(ZELVORDS_TRANS_IB));
      // The default became this socket's transport at the bind, so the choice comes too late.
      EXPECT_EQ(set_int(fd, ZELVORDS_SOL, opt, ZELVORDS_TRANS_TCP), EOPNOTSUPP);
      lib().close(fd);
      // Values the kernel refuses.
      struct Bad {
        int v;
        socklen_t len;
        int err;
      };
      // Value 1 is refused with a different error from 3 and -1, which are out of range. In the
      // last row the value 2 is valid and only the length of 2 bytes is wrong.
      for (const Bad &b : {Bad{1, 4, ENOPROTOOPT}, Bad{3, 4, EINVAL}, Bad{-1, 4, EINVAL},
                           Bad{2, 2, EINVAL}}) {
        // A fresh socket each time, so that a refusal cannot come from an earlier choice.
        fd = rds_socket();
        EXPECT_EQ(err_of(lib().setsockopt(fd, ZELVORDS_SOL, opt, &b.v, b.len)), b.err) << b.v;
        lib().close(fd);
      }
      fd = rds_socket();
      int v = 0;
      socklen_t len = 2;
      EXPECT_EQ(err_of(lib().getsockopt(fd, ZELVORDS_SOL, opt, &v, &len)), EINVAL);
      lib().close(fd);
      // The configured default, and a kernel without the option.
      ASSERT_EQ(lib().configure("trans=tcp"), 0);
      fd = rds_bound("127.0.0.1", 0);
      // Read after the bind, because before it the option would still show RDS_TRANS_NONE.
      EXPECT_EQ(get_int(fd, ZELVORDS_SOL, opt, &e), static_cast<int>(ZELVORDS_TRANS_TCP));
      lib().close(fd);
      ASSERT_EQ(lib().configure("oldkernel"), 0);
      fd = rds_socket();
      EXPECT_EQ(set_int(fd, ZELVORDS_SOL, opt, ZELVORDS_TRANS_IB), ENOPROTOOPT);
      // The returned value is ignored; only the error in e matters here.
      get_int(fd, ZELVORDS_SOL, opt, &e);
      EXPECT_EQ(e, ENOPROTOOPT);
      ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
      get_int(fd, ZELVORDS_SOL, opt, &e);
      EXPECT_EQ(e, ENOPROTOOPT);
      lib().close(fd);
    }
  });
}

// The ioctl takes a pointer to a single byte, so the address of the parameter itself will do. Both
// helpers return 0 or the errno.
int set_tos(int fd, uint8_t v) { return err_of(lib().ioctl(fd, ZELVORDS_SIOCSETTOS, &v)); }
int get_tos(int fd, uint8_t *v) { return err_of(lib().ioctl(fd, ZELVORDS_SIOCGETTOS, v)); }

TEST(RdsStubSock, TypeOfServiceThroughItsTwoIoctls) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    // Starts at a value other than the expected 0, so the check below shows that the call stored
    // something.
    uint8_t v = 99;
    int fd = rds_socket();
    EXPECT_EQ(set_tos(fd, 7), ENOTTY);  // no transport before bind
    EXPECT_EQ(get_tos(fd, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
    EXPECT_EQ(set_tos(fd, 7), 0);
    EXPECT_EQ(get_tos(fd, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(set_tos(fd, 3), EINVAL);  // set once
    lib().close(fd);
    // Fixed once the socket has sent.
    sockaddr_in self{};
    fd = rds_bound("127.0.0.1", 0, &self);
    // The socket sends to itself, which needs no partner. One message is enough to fix the class,
    // although none was ever set.
    ASSERT_EQ(send_to(fd, self, "x", 1), 1);
    EXPECT_EQ(set_tos(fd, 4), EINVAL);
    lib().close(fd);
    // TCP takes every class as 0.
    fd = rds_socket();
    ASSERT_EQ(set_int(fd, ZELVORDS_SOL, ZELVORDS_TRANSPORT, ZELVORDS_TRANS_TCP), 0);
    ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
    // The call succeeds, yet the value reads back as 0 below and not as 5.
    EXPECT_EQ(set_tos(fd, 5), 0);
    EXPECT_EQ(get_tos(fd, &v), 0);
    EXPECT_EQ(v, 0);
    // Other requests: unknown to RDS, or the generic interface ones.
    int n = 0;
    // An ordinary socket would answer this request, so ENOTTY shows that the library does not hand
    // it on to the descriptor underneath.
    EXPECT_EQ(err_of(lib().ioctl(fd, FIONREAD, &n)), ENOTTY);
    EXPECT_EQ(err_of(lib().ioctl(fd, ZELVORDS_SIOCGETTOS + 1, &n)), ENOTTY);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // Interface requests do reach the kernel. The loopback interface has to be up in this
    // namespace anyway, as binding to its addresses depends on it.
    ASSERT_EQ(lib().ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    EXPECT_NE(ifr.ifr_flags & IFF_UP, 0);
    lib().close(fd);
    // Kernels without the ioctls.
    for (const char *spec : {"notos", "oldkernel"}) {
      ASSERT_EQ(lib().configure(spec), 0);
      fd = rds_bound("127.0.0.1", 0);
      EXPECT_EQ(get_tos(fd, &v), ENOTTY) << spec;
      EXPECT_EQ(set_tos(fd, 1), ENOTTY) << spec;
      lib().close(fd);
    }
  });
}

TEST(RdsStubSock, SocketBuffersReadBackAsTheKernelReportsThem) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    struct Case {
      int opt, val;
    };
    for (const Case c : {Case{SO_SNDBUF, 65536}, Case{SO_RCVBUF, 50000}}) {
      // The size is set once before and once after the bind, and must read back the same in both
      // orders.
      for (const bool before : {true, false}) {
        const int fd = rds_socket();
        if (!before) {
          ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
        }
        ASSERT_EQ(set_int(fd, SOL_SOCKET, c.opt, c.val), 0);
        if (before) {
          ASSERT_EQ(bind_to(fd, addr("127.0.0.1", 0)), 0);
        }
        int e;
        // The kernel reports twice the size that was asked for: 65536 reads back as 131072 and
        // 50000 as 100000.
        EXPECT_EQ(get_int(fd, SOL_SOCKET, c.opt, &e), 2 * c.val) << c.opt << " before " << before;
        lib().close(fd);
      }
    }
  });
}

TEST(RdsStubSock, OtherOptionsAndLevels) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    const int fd = rds_bound("127.0.0.1", 0);
    int e;
    EXPECT_EQ(get_int(fd, ZELVORDS_SOL, ZELVORDS_RECVERR, &e), 0);
    EXPECT_EQ(set_int(fd, ZELVORDS_SOL, ZELVORDS_RECVERR, 5), 0);
    // The option is a switch, so any non-zero value, here 5, reads back as 1.
    EXPECT_EQ(get_int(fd, ZELVORDS_SOL, ZELVORDS_RECVERR, &e), 1);
    EXPECT_EQ(set_int(fd, ZELVORDS_SOL, 77, 1), ENOPROTOOPT);
    // Reading this option is refused, although the library knows it for setting.
    get_int(fd, ZELVORDS_SOL, ZELVORDS_CONG_MONITOR, &e);
    EXPECT_EQ(e, ENOPROTOOPT);
    // The type of service of an RDS socket goes through the ioctls; the IP level is not served.
    EXPECT_EQ(set_int(fd, IPPROTO_IP, IP_TOS, 1), ENOPROTOOPT);
    get_int(fd, IPPROTO_IP, IP_TOS, &e);
    EXPECT_EQ(e, ENOPROTOOPT);
    lib().close(fd);
  });
}

TEST(RdsStubSock, PassesOtherDescriptorsToTheKernel) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    const int u = lib().socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(u, 0);
    sockaddr_in a = addr("127.0.0.1", 0);
    ASSERT_EQ(bind_to(u, a), 0);
    socklen_t len = sizeof a;
    // The bind used port 0, so the port the kernel chose has to be fetched before the socket can
    // send to itself.
    ASSERT_EQ(lib().getsockname(u, reinterpret_cast<sockaddr *>(&a), &len), 0);
    EXPECT_NE(a.sin_port, 0);
    int e;
    EXPECT_EQ(get_int(u, SOL_SOCKET, SO_TYPE, &e), SOCK_DGRAM);
    ASSERT_EQ(send_to(u, a, "udp", 3), 3);
    // Waits up to 5 seconds for the datagram before the receive.
    ASSERT_TRUE(readable(u, 5000));
    char buf[8];
    const Rcv r = recv_from(u, buf, sizeof buf);
    EXPECT_EQ(r.n, 3);
    EXPECT_EQ(r.from.sin_port, a.sin_port);
    EXPECT_EQ(lib().close(u), 0);
    // Only RDS sockets are counted, so a UDP socket made through the same call leaves the counter
    // at 0.
    EXPECT_EQ(counts().sockets, 0u);
  });
}

TEST(RdsStubSock, ReusedDescriptorNumberIsNoLongerRds) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    const int fd = rds_bound("127.0.0.1", 7300);
    ASSERT_GE(fd, 0);
    // Closed around the table; the number comes back as a UDP socket.
    ASSERT_EQ(close(fd), 0);
    // The system hands out the lowest free number, which is the one just closed. Nothing in
    // between may open a descriptor, or the check below fails.
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(u, fd);
    int e;
    // SOCK_DGRAM is the kernel's answer; SOCK_SEQPACKET would mean the library still took the
    // number for its old socket.
    EXPECT_EQ(get_int(u, SOL_SOCKET, SO_TYPE, &e), SOCK_DGRAM);
    EXPECT_EQ(bind_to(u, addr("127.0.0.1", 0)), 0);
    // Its RDS name was given back.
    const int again = rds_bound("127.0.0.1", 7300);
    EXPECT_GE(again, 0);
    lib().close(again);
    lib().close(u);
    // Closed around the table and not reused (as the protocol loader closes
    // its probe): the next socket creation gives the name back.
    const int probe = rds_bound("127.0.0.1", 7301);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(close(probe), 0);
    // Creating this socket is what makes the library notice the closed one, so it has to come
    // before the bind to the same name.
    const int next = rds_socket();
    EXPECT_EQ(bind_to(next, addr("127.0.0.1", 7301)), 0);
    lib().close(next);
  });
}

TEST(RdsStubSock, SettingItems) {
  ZT_NETNS(netns(), [&] {
    struct Case {
      const char *spec;
      bool ok;
    };
    // Spaces around an item are accepted. An errno may be a name or a number, and a status may be
    // negative. An item that is a plain switch refuses a value, and a hold without a port is valid
    // while port 0 is not.
    const Case cases[] = {
        {"", true},
        {" oldkernel ; notos;nords;congmon;strictcancel;swallowcancel", true}, {"swallowcancel=1", false},
        {"family=30;level=300;trans=tcp", true},
        {"getmr=ENOMEM,count=2;getmr=12;status=remote,count=all;status=-5", true},
        {"hold=127.0.0.1;hold=127.0.0.2:7000", true},
        {"bogus", false},
        {"oldkernel=1", false},
        {"trans=iwarp", false},
        {"getmr=ENOMEM,count=0", false},
        {"getmr=ENOTANERRNO", false},
        {"status=", false},
        {"hold=127.0.0.1:0", false},
        {"hold=300.0.0.1", false},
        {"family=0", false},
    };
    for (const Case &c : cases) {
      EXPECT_EQ(lib().configure(c.spec), c.ok ? 0 : -1) << c.spec;
      // The reason must be empty exactly when the setting was accepted, so an old error may not
      // linger after a good one.
      EXPECT_EQ(std::string(lib().error()).empty(), c.ok) << c.spec;
    }
    // No RDS at all; another family served instead.
    ASSERT_EQ(lib().configure("nords"), 0);
    EXPECT_EQ(rds_socket(), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    ASSERT_EQ(lib().configure("family=30"), 0);
    // With 30 configured the library answers for this family itself, and the domain read below
    // must say 30 as well.
    const int fd = lib().socket(30, SOCK_SEQPACKET, 0);
    EXPECT_GE(fd, 0);
    int e;
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_DOMAIN, &e), 30);
    lib().close(fd);
    EXPECT_EQ(rds_socket(), -1);  // the kernel has no family 21
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // The environment's setting, read again.
    ASSERT_EQ(setenv(ZELVORDS_ENV, "trans=tcp", 1), 0);
    // A null pointer makes the library read the environment again, so the variable has to be set
    // first.
    ASSERT_EQ(lib().configure(nullptr), 0);
    const int tcp = rds_bound("127.0.0.1", 0);
    EXPECT_EQ(get_int(tcp, ZELVORDS_SOL, ZELVORDS_TRANSPORT, &e), static_cast<int>(ZELVORDS_TRANS_TCP));
    lib().close(tcp);
    ASSERT_EQ(setenv(ZELVORDS_ENV, "trans=none", 1), 0);
    // "none" is not one of the two transports. Through configure a bad setting returns -1 and the
    // process goes on.
    EXPECT_EQ(lib().configure(nullptr), -1);
    // With the variable removed, the next read succeeds and puts the defaults back in force.
    ASSERT_EQ(unsetenv(ZELVORDS_ENV), 0);
    ASSERT_EQ(lib().configure(nullptr), 0);
  });
}

}  // namespace
