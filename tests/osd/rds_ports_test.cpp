// The RDS paths of the OS layer on the RDS stand-in library (this kernel has
// no RDS): the protocol loaded through the socket-library setting, RDS ports
// with the transport option and the zero-copy probe, bind refusals, socket
// buffers and type of service, datagrams between two processes with peeks,
// oversized messages, congestion and cancel, and interface lookups under
// RDS.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osdkit.h"
#include "portkit.h"
#include "rdskit.h"
#include "rdsnodekit.h"
#include "osd/proto.h"
#include "osd/sockbuf.h"
#include "osd/iface.h"
#include "osd/port.h"
#include "osd/rdma.h"
#include "osd/recv.h"
#include "osd/send.h"

using portkit::ip4;

namespace {

// An OS context on the stand-in, configured by setting.
struct node : rdsnodekit::node {
  explicit node(const char *setting = "") : rdsnodekit::node(setting, 0x52, false) {}

  // An RDS port on ip; transport request 0 asks for none.
  int port(szelvot *p, const char *ip, uint16_t trans = SZELVO_RDSTRANS_IB, szelvoptid *id = nullptr,
           uint16_t portno = 0, uint32_t sflags = 0) {
    szelvocptext ext{};
    ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
    if (trans != 0) {
      ext.flags_szelvocptext = SZELVOCPTEXT_RDSTRANS;
      ext.rdstrans_szelvocptext = trans;
    }
    szelvoptid scratch;
    std::memset(&err, 0, sizeof err);
    return szelvo_createportex(&err, os, SZELVO_PROTO_RDS, ip4(ip), portno, p,
                               id != nullptr ? id : &scratch, &ext, sflags);
  }
};

// Receives one datagram on p, waiting up to about two seconds.
int recv_wait(node &n, szelvot *p, void *buf, size_t len, int64_t *got, szelvoptid *src = nullptr,
              uint32_t sflags = 0) {
  iovec iov{buf, len};
  int r = SRETRY;
  for (int i = 0; i < 2000 && r == SRETRY; i++) {
    r = szelvo_rcvmsg(&n.err, n.os, p, src, &iov, 1, sflags, got);
    if (r == SRETRY) usleep(1000);
  }
  return r;
}

zt_netns_opts ns() {
  zt_netns_opts o = portkit::netns({"127.0.0.2", "127.0.0.3"});
  o.timeout_ms = 60000;
  return o;
}

TEST(RdsPorts, ProtocolLoadsThroughTheStandIn) {
  ZT_NETNS(ns(), [] {
    {
      node n;
      ASSERT_EQ(n.rds, SZELVO_SUCC) << n.err.op_zelvooserr << " " << n.err.oi_zelvooserr;
      const sszelvosockproto &slot = n.os->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_RDS];
      EXPECT_EQ(slot.domain_sszelvosockproto, 21);  // no kernel file: the probe found it
      EXPECT_EQ(slot.type_sszelvosockproto, SOCK_SEQPACKET);
      EXPECT_EQ(slot.family_sszelvosockproto, AF_INET);
      EXPECT_EQ(n.os->lx_szelvoctx.solrds_sszelvoctx, 276);
      // Every socket call goes through the library's table.
      EXPECT_EQ(reinterpret_cast<void *>(szelvo_sockf(n.os).socket_f),
                dlsym(rdskit::lib().h, "zelvosock_socket"));
      EXPECT_EQ(reinterpret_cast<void *>(szelvo_sockf(n.os).sendmsg_f),
                dlsym(rdskit::lib().h, "zelvosock_sendmsg"));
      // UDP sockets pass through to the kernel beside it.
      szelvot u;
      szelvoptid id;
      ASSERT_EQ(szelvo_createport(&n.err, n.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), &u, &id),
                SZELVO_SUCC);
      int type = 0;
      socklen_t tl = sizeof type;
      ASSERT_EQ(getsockopt(u.sock_szelvot.fd_sszelvosock, SOL_SOCKET, SO_TYPE, &type, &tl), 0);
      EXPECT_EQ(type, SOCK_DGRAM);
      szelvot r;
      ASSERT_EQ(n.port(&r, "127.0.0.2"), SZELVO_SUCC);
      EXPECT_EQ(r.sock_szelvot.proto_sszelvosock, SZELVO_PROTO_RDS);
      EXPECT_EQ(rdskit::counts().sockets, 2u);  // the probe's and this one
      szelvo_deleteport(&n.err, n.os, &r);
      szelvo_deleteport(&n.err, n.os, &u);
    }
    // A kernel without the family: the load fails with the module text.
    node n("nords");
    EXPECT_EQ(n.rds, SFAIL);
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EAFNOSUPPORT));
    EXPECT_NE(std::string(n.err.oi_zelvooserr).find("RDS module may not be laoded."),
              std::string::npos)
        << n.err.oi_zelvooserr;
    EXPECT_EQ(n.os->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_RDS].flags_sszelvosockproto &
                  SSZELVOSOCKPROTO_LOADED,
              0u);
    szelvot u;
    szelvoptid id;
    EXPECT_EQ(szelvo_createport(&n.err, n.os, SZELVO_PROTO_UDP, ip4("127.0.0.2"), &u, &id),
              SZELVO_SUCC);
    szelvo_deleteport(&n.err, n.os, &u);
  });
}

// Transport requests, kernels with and without the transport option, and
// the zero-copy capability that decides whether memory can be registered.
TEST(RdsPorts, TransportOptionAndZeroCopy) {
  ZT_NETNS(ns(), [] {
    const struct {
      const char *name;
      const char *setting;
      uint16_t request;
      const char *ip;
      int result;
      bool zcopy;
      const char *op;     // on failure
      const char *trace;  // a line that must appear, or null
    } cases[] = {
        {"InfiniBand asked for", "", SZELVO_RDSTRANS_IB, "127.0.0.2", SZELVO_SUCC, true, nullptr,
         nullptr},
        {"TCP asked for", "", SZELVO_RDSTRANS_TCP, "127.0.0.2", SZELVO_SUCC, false, nullptr,
         nullptr},
        {"none asked, InfiniBand read back", "", 0, "127.0.0.2", SZELVO_SUCC, true, nullptr,
         nullptr},
        {"none asked, TCP read back", "trans=tcp", 0, "127.0.0.2", SZELVO_SUCC, false, nullptr,
         nullptr},
        {"old kernel, InfiniBand", "oldkernel", SZELVO_RDSTRANS_IB, "127.0.0.2", SZELVO_SUCC, true,
         nullptr, "RDS does not support setting transport.\n"},
        {"old kernel, TCP refused", "oldkernel", SZELVO_RDSTRANS_TCP, "127.0.0.2", SFAIL, false,
         "set trans: rds tcp", "IPC does not support creating RDS TCP socketon this kernel\n"},
        {"old kernel, none asked: the probe tells", "oldkernel", 0, "127.0.0.2", SZELVO_SUCC, true,
         nullptr, "RDS does not support getting transport.\n"},
        {"old kernel, loopback is not probed", "oldkernel", 0, "127.0.0.1", SZELVO_SUCC, false,
         nullptr, nullptr},
    };
    {
      // The stand-in keeps a registry file per process from its first
      // registration on: make it before descriptors are counted.
      node n;
      szelvot p;
      ASSERT_EQ(n.port(&p, "127.0.0.2"), SZELVO_SUCC);
      alignas(8) static uint8_t buf[64];
      srbd rbd;
      uint64_t key = 0;
      ASSERT_EQ(szelvo_register_mem(&n.err, n.os, &rbd, reinterpret_cast<uintptr_t>(buf),
                                    sizeof buf, &p, &key, 0),
                SZELVO_SUCC);
      szelvo_deleteport(&n.err, n.os, &p);
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      node n(c.setting);
      ASSERT_EQ(n.rds, SZELVO_SUCC);
      const int base = zt_count_fds();
      szelvot p;
      szelvoptid id;
      ASSERT_EQ(n.port(&p, c.ip, c.request, &id, 0, SZELVO_SOCK_TRC_RDS), c.result)
          << n.err.op_zelvooserr << " " << n.err.oserrno_zelvooserr;
      if (c.trace != nullptr) {
        EXPECT_EQ(n.lines(c.trace), 1u) << c.trace;
      }
      if (c.result != SZELVO_SUCC) {
        EXPECT_STREQ(n.err.op_zelvooserr, c.op);
        EXPECT_EQ(p.sock_szelvot.fd_sszelvosock, -1);
        EXPECT_EQ(zt_count_fds(), base);
        continue;
      }
      EXPECT_EQ((p.sock_szelvot.flags_sszelvosock & SSZELVOSOCK_ZCOPY) != 0, c.zcopy);
      EXPECT_EQ(id.ip_szelvoptid, ip4(c.ip));
      EXPECT_NE(id.port_szelvoptid, 0);
      // The kernel's read-back agrees with what was asked for.
      if (std::strcmp(c.setting, "oldkernel") != 0) {
        int v = -1;
        socklen_t vl = sizeof v;
        ASSERT_EQ(szelvo_sockf(n.os).getsockopt_f(p.sock_szelvot.fd_sszelvosock, 276, 9, &v, &vl),
                  0);
        EXPECT_EQ(v, c.zcopy ? 0 : 2);
      }
      alignas(8) static uint8_t buf[4096];
      srbd rbd;
      uint64_t key = 0;
      const int r = szelvo_register_mem(&n.err, n.os, &rbd, reinterpret_cast<uintptr_t>(buf),
                                        sizeof buf, &p, &key, 0);
      if (c.zcopy) {
        EXPECT_EQ(r, SZELVO_SUCC) << n.err.op_zelvooserr << " " << n.err.oserrno_zelvooserr;
        EXPECT_NE(key, 0u);
        EXPECT_EQ(szelvo_unregister_mem(&n.err, n.os, &rbd, &p, key), SZELVO_SUCC);
      } else {
        EXPECT_EQ(r, SFAIL);
        EXPECT_STREQ(n.err.op_zelvooserr, "not zcpy port");
      }
      EXPECT_EQ(szelvo_deleteport(&n.err, n.os, &p), SZELVO_SUCC);
      EXPECT_EQ(zt_count_fds(), base);
    }
  });
}

TEST(RdsPorts, BindRefusals) {
  ZT_NETNS(ns(), [] {
    node n;
    szelvot a, b;
    szelvoptid ida, idb;
    ASSERT_EQ(n.port(&a, "127.0.0.2", SZELVO_RDSTRANS_IB, &ida), SZELVO_SUCC);
    // The same address and port once more: in use, unless any port will do.
    EXPECT_EQ(n.port(&b, "127.0.0.2", SZELVO_RDSTRANS_IB, &idb, ida.port_szelvoptid), SFAIL);
    EXPECT_STREQ(n.err.op_zelvooserr, "bind");
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRINUSE));
    ASSERT_EQ(n.port(&b, "127.0.0.2", SZELVO_RDSTRANS_IB, &idb, ida.port_szelvoptid,
                     SZELVO_SOCK_INUSE_ANY),
              SZELVO_SUCC);
    EXPECT_NE(idb.port_szelvoptid, ida.port_szelvoptid);
    EXPECT_NE(idb.port_szelvoptid, 0);
    szelvo_deleteport(&n.err, n.os, &b);
    // An address no interface carries is waited for, ten times.
    portkit::count_sleeps();
    EXPECT_EQ(n.port(&b, "10.9.9.9"), SFAIL);
    EXPECT_STREQ(n.err.op_zelvooserr, "bind");
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRNOTAVAIL));
    EXPECT_EQ(portkit::g_sleeps, 10);
    szelvo_seam_reset_all();
    szelvo_deleteport(&n.err, n.os, &a);
  });
}

TEST(RdsPorts, SocketBuffersAndTypeOfService) {
  ZT_NETNS(ns(), [] {
    node n;
    szelvot p;
    ASSERT_EQ(n.port(&p, "127.0.0.2"), SZELVO_SUCC);
    uint64_t before = 0, after = 0;
    ASSERT_EQ(sszelvo_getsockbuf(&n.err, n.os, &p, SZELVO_SOCKBUF_RCV, &before), SZELVO_SUCC);
    szelvo_set_udp_buf(n.os, &p, static_cast<uint32_t>(before), 0, 0);  // twice the size: up
    ASSERT_EQ(sszelvo_getsockbuf(&n.err, n.os, &p, SZELVO_SOCKBUF_RCV, &after), SZELVO_SUCC);
    EXPECT_GT(after, before);
    szelvo_set_udp_buf(n.os, &p, 4096, 0, 0);  // never lowered
    uint64_t again = 0;
    ASSERT_EQ(sszelvo_getsockbuf(&n.err, n.os, &p, SZELVO_SOCKBUF_RCV, &again), SZELVO_SUCC);
    EXPECT_EQ(again, after);

    uint32_t supported = 9;
    ASSERT_EQ(szelvo_check_qos_support(&n.err, n.os, &p, &supported), SZELVO_SUCC);
    EXPECT_EQ(supported, 1u);
    szelvo_deleteport(&n.err, n.os, &p);
    // A socket takes its type of service once, before it has sent.
    for (const auto &[level, tos] : {std::pair{1u, 7}, std::pair{4u, 4}, std::pair{9u, 0}}) {
      SCOPED_TRACE(level);
      ASSERT_EQ(n.port(&p, "127.0.0.2"), SZELVO_SUCC);
      ASSERT_EQ(szelvo_set_qos_level(&n.err, n.os, &p, level), SZELVO_SUCC);
      uint8_t got = 0xff;
      ASSERT_EQ(szelvo_sockf(n.os).ioctl_f(p.sock_szelvot.fd_sszelvosock, SZELVO_SIOCRDSGETTOS,
                                           &got),
                0);
      EXPECT_EQ(got, tos);
      if (tos != 0) {
        EXPECT_EQ(szelvo_set_qos_level(&n.err, n.os, &p, 2), SFAIL);
        EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EINVAL));
      }
      szelvo_deleteport(&n.err, n.os, &p);
    }

    // A kernel without the type-of-service requests.
    ASSERT_EQ(rdskit::lib().configure("notos"), 0);
    ASSERT_EQ(n.port(&p, "127.0.0.2"), SZELVO_SUCC);
    supported = 9;
    ASSERT_EQ(szelvo_check_qos_support(&n.err, n.os, &p, &supported), SZELVO_SUCC);
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(szelvo_set_qos_level(&n.err, n.os, &p, 1), SFAIL);
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(ENOTTY));
    szelvo_deleteport(&n.err, n.os, &p);
  });
}

// Peer commands of the exchange below.
enum : uint32_t { kGo = 1, kDrain = 2, kDone = 3 };

// Datagrams between two processes: whole, in order, with their sender; a
// peek leaves them queued; too large is a hard failure; a destination that
// does not read becomes congested and takes datagrams again once drained.
TEST(RdsPorts, DatagramsBetweenTwoProcesses) {
  ZT_NETNS(ns(), [] {
    rdskit::Peer peer;
    ASSERT_TRUE(peer.start([](const rdskit::Chan &ch) -> int {
      node n;
      PEER_CHECK(n.rds == SZELVO_SUCC);
      szelvot b, b2a;
      szelvoptid idb, ida;
      PEER_CHECK(n.port(&b, "127.0.0.3", SZELVO_RDSTRANS_IB, &idb) == SZELVO_SUCC);
      PEER_CHECK(ch.send(idb));
      PEER_CHECK(ch.recv(&ida));
      szelvo_id2pt(n.os, &ida, &b, &b2a);
      // Three datagrams, the middle one large: whole and in order.
      static char in[70000];
      for (uint32_t i = 0; i < 3; i++) {
        const size_t want = i == 1 ? 60000 : 10 + i;
        int64_t got = 0;
        szelvoptid src{};
        if (i == 0) {  // a peek first: it stays
          PEER_CHECK(recv_wait(n, &b, in, sizeof in, &got, &src, SZELVO_RCV_PEEK) == SZELVO_SUCC);
          PEER_CHECK(got == static_cast<int64_t>(want));
        }
        std::memset(in, 0, sizeof in);
        PEER_CHECK(recv_wait(n, &b, in, sizeof in, &got, &src) == SZELVO_SUCC);
        PEER_CHECK(got == static_cast<int64_t>(want));
        PEER_CHECK(szelvo_idptcmp(&src, &ida) == 1);
        for (size_t k = 0; k < want; k++) PEER_CHECK(in[k] == static_cast<char>('a' + (k + i) % 26));
        PEER_CHECK((b.flags_szelvot & SZELVOT_READPENDING) != 0);
      }
      char reply[] = "pong";
      iovec iov{reply, 4};
      PEER_CHECK(szelvo_sndmsg(&n.err, n.os, &b, &b2a, &iov, 1) == SZELVO_SUCC);
      // Not reading until told: the sender gets congested.
      uint32_t cmd = 0;
      PEER_CHECK(ch.recv(&cmd) && cmd == kDrain);
      uint32_t drained = 0;
      for (int64_t got = 0; drained < 1000; drained++) {
        iovec rv{in, sizeof in};
        if (szelvo_rcvmsg(&n.err, n.os, &b, nullptr, &rv, 1, 0, &got) != SZELVO_SUCC) break;
      }
      PEER_CHECK(drained > 0);
      PEER_CHECK(ch.send(drained));
      PEER_CHECK(ch.recv(&cmd) && cmd == kDone);
      szelvo_deleteport(&n.err, n.os, &b);
      return 0;
    }));
    const rdskit::Chan &ch = peer.chan();
    node n;
    ASSERT_EQ(n.rds, SZELVO_SUCC);
    szelvot a, a2b;
    szelvoptid ida, idb;
    ASSERT_EQ(n.port(&a, "127.0.0.2", SZELVO_RDSTRANS_IB, &ida), SZELVO_SUCC);
    ASSERT_TRUE(ch.recv(&idb));
    ASSERT_TRUE(ch.send(ida));
    szelvo_id2pt(n.os, &idb, &a, &a2b);
    static char out[70000];
    for (uint32_t i = 0; i < 3; i++) {
      const size_t len = i == 1 ? 60000 : 10 + i;
      for (size_t k = 0; k < len; k++) out[k] = static_cast<char>('a' + (k + i) % 26);
      iovec iov[2] = {{out, len / 2}, {out + len / 2, len - len / 2}};
      ASSERT_EQ(szelvo_sndmsg(&n.err, n.os, &a, &a2b, iov, 2), SZELVO_SUCC);
    }
    char in[16];
    int64_t got = 0;
    szelvoptid src{};
    ASSERT_EQ(recv_wait(n, &a, in, sizeof in, &got, &src), SZELVO_SUCC);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::memcmp(in, "pong", 4), 0);
    EXPECT_EQ(szelvo_idptcmp(&src, &idb), 1);
    // Nothing more: try again later, READ cleared.
    iovec rv{in, sizeof in};
    a.flags_szelvot |= SZELVOT_READ;
    EXPECT_EQ(szelvo_rcvmsg(&n.err, n.os, &a, nullptr, &rv, 1, 0, &got), SRETRY);
    EXPECT_EQ(a.flags_szelvot & SZELVOT_READ, 0);

    // Larger than any RDS message: a hard failure after one raise.
    static char big[2 << 20];
    iovec bigv{big, sizeof big};
    n.c.lines.clear();
    EXPECT_EQ(szelvo_sndmsg(&n.err, n.os, &a, &a2b, &bigv, 1), SFAIL);
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EMSGSIZE));
    EXPECT_STREQ(n.err.op_zelvooserr, "sendmsg");
    EXPECT_EQ(n.lines("SZELVO_SNDMSG: send buffer\n"), 1u);
    EXPECT_EQ(a.sndspc_szelvot, 16u);  // raised to 1 MB on the way

    // The peer does not read: sends end in congestion, which leaves the
    // port alone when it went to another destination.
    a.flags_szelvot |= SZELVOT_WRITE;
    a.lerr_szelvot = 0;
    int r = SZELVO_SUCC;
    uint32_t sent = 0;
    iovec chunk{out, 16384};
    for (; sent < 1000 && r == SZELVO_SUCC; sent++) r = szelvo_sndmsg(&n.err, n.os, &a, &a2b, &chunk, 1);
    ASSERT_EQ(r, SCONGESTED);
    EXPECT_GT(sent, 1u);
    EXPECT_EQ(a.flags_szelvot & SZELVOT_WRITE, SZELVOT_WRITE);
    EXPECT_EQ(a.lerr_szelvot, 0u);
    EXPECT_EQ(n.os->lerr_szelvoctx, static_cast<uint32_t>(ENOBUFS));
    ASSERT_TRUE(ch.send(kDrain));
    uint32_t drained = 0;
    ASSERT_TRUE(ch.recv(&drained));
    EXPECT_EQ(drained, sent - 1);
    EXPECT_EQ(szelvo_sndmsg(&n.err, n.os, &a, &a2b, &chunk, 1), SZELVO_SUCC);
    ASSERT_TRUE(ch.send(kDone));
    EXPECT_EQ(peer.finish(), 0);
    szelvo_deleteport(&n.err, n.os, &a);
  });
}

TEST(RdsPorts, CancelRemovesWhatWaitsForADestination) {
  ZT_NETNS(ns(), [] {
    node n;
    szelvot a, b, a2b;
    szelvoptid ida, idb;
    ASSERT_EQ(n.port(&a, "127.0.0.2", SZELVO_RDSTRANS_IB, &ida), SZELVO_SUCC);
    ASSERT_EQ(n.port(&b, "127.0.0.3", SZELVO_RDSTRANS_IB, &idb), SZELVO_SUCC);
    szelvo_id2pt(n.os, &idb, &a, &a2b);
    ASSERT_EQ(rdskit::lib().hold(idb.ip_szelvoptid, idb.port_szelvoptid), 0);
    char m[] = "held";
    iovec iov{m, 4};
    ASSERT_EQ(szelvo_sndmsg(&n.err, n.os, &a, &a2b, &iov, 1), SZELVO_SUCC);
    ASSERT_EQ(szelvo_sndmsg(&n.err, n.os, &a, &a2b, &iov, 1), SZELVO_SUCC);
    EXPECT_EQ(rdskit::counts().held, 2u);
    ASSERT_EQ(szelvo_cancel_dest(&n.err, n.os, &a, &idb), SZELVO_SUCC);
    EXPECT_EQ(rdskit::counts().canceled, 2u);
    EXPECT_EQ(n.lines("cancelled msgs to 127.0.0.3:"), 1u);
    // Released afterwards, nothing is left to deliver; later sends arrive.
    EXPECT_EQ(rdskit::lib().release(idb.ip_szelvoptid, idb.port_szelvoptid, ZELVORDS_DELIVER), 0);
    char in[8];
    iovec rv{in, sizeof in};
    int64_t got = 0;
    EXPECT_EQ(szelvo_rcvmsg(&n.err, n.os, &b, nullptr, &rv, 1, 0, &got), SRETRY);
    char m2[] = "late";
    iovec iov2{m2, 4};
    ASSERT_EQ(szelvo_sndmsg(&n.err, n.os, &a, &a2b, &iov2, 1), SZELVO_SUCC);
    ASSERT_EQ(recv_wait(n, &b, in, sizeof in, &got), SZELVO_SUCC);
    EXPECT_EQ(std::memcmp(in, "late", 4), 0);
    szelvo_deleteport(&n.err, n.os, &a);
    szelvo_deleteport(&n.err, n.os, &b);
  });
}

// Interface lookups under RDS: a record is running whatever the interface
// says, and "any protocol" means RDS when it loads and UDP otherwise.
TEST(RdsPorts, InterfaceLookupsUnderRds) {
  zt_netns_opts o = ns();
  zt_veth v;
  v.name = "zv0";
  v.peer = "zv1";
  v.ip = "10.77.0.1";
  o.veths.push_back(v);
  ZT_NETNS(o, [] {
    // The far end down: the near end is up but has no carrier.
    ASSERT_EQ(zt_if_set_up("zv1", false), 0);
    ASSERT_EQ(zt_if_wait_running("zv0", false), 0);
    const uint32_t flags = SZELVO_IF_FILL | SZELVO_IF_NOWAIT | SZELVO_IF_BINDTEST;
    {
      node n;
      iattr rec;
      uint8_t proto = SZELVO_PROTO_UDP;
      ASSERT_EQ(szelvo_ifinfoex(&n.err, n.os, &proto, ip4("10.77.0.1"), &rec, flags), SZELVO_SUCC)
          << n.err.op_zelvooserr;
      EXPECT_EQ(rec.up_iattr, 1u);
      EXPECT_EQ(rec.running_iattr, 0u);
      proto = SZELVO_PROTO_RDS;
      const uint64_t socks = rdskit::counts().sockets;
      ASSERT_EQ(szelvo_ifinfoex(&n.err, n.os, &proto, ip4("10.77.0.1"), &rec, flags), SZELVO_SUCC)
          << n.err.op_zelvooserr;
      EXPECT_EQ(proto, SZELVO_PROTO_RDS);
      EXPECT_EQ(rec.running_iattr, 1u);
      EXPECT_STREQ(rec.name_iattr, "zv0");
      EXPECT_EQ(rdskit::counts().sockets, socks + 2);  // the protocol proof and the bind test
      proto = SZELVO_PROTO_NONE;
      ASSERT_EQ(szelvo_ifinfoex(&n.err, n.os, &proto, ip4("127.0.0.2"), &rec,
                                flags | SZELVO_IF_PROTOANY),
                SZELVO_SUCC);
      EXPECT_EQ(proto, SZELVO_PROTO_RDS);
    }
    node n("nords");
    ASSERT_EQ(n.rds, SFAIL);
    iattr rec;
    uint8_t proto = SZELVO_PROTO_NONE;
    ASSERT_EQ(szelvo_ifinfoex(&n.err, n.os, &proto, ip4("127.0.0.2"), &rec,
                              flags | SZELVO_IF_PROTOANY),
              SZELVO_SUCC);
    EXPECT_EQ(proto, SZELVO_PROTO_UDP);
    proto = SZELVO_PROTO_RDS;
    EXPECT_EQ(szelvo_ifinfoex(&n.err, n.os, &proto, ip4("127.0.0.2"), &rec, flags), SFAIL);
  });
}

}  // namespace
