// Inet-lookup ports: addresses that are keys of the client's inet context,
// mapped to IPv4 or IPv6 socket addresses for binding and sending and back
// to keys for the sender of a datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "portkit.h"
#include "osd/recv.h"
#include "osd/send.h"

using portkit::osenv;

namespace {

const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3"});

struct inetenv {
  portkit::fakeinet f;
  std::unique_ptr<osenv> e;
  inetenv() {
    f.ops = portkit::g_fakeinet_ops;
    f.addrs = {portkit::v4addr("127.0.0.2"), portkit::v6addr("::1")};
    portkit::osenv_opts o;
    o.inet[0] = &f;
    o.inet[1] = &f;
    // The environment takes its options on construction, so it is built through a pointer once f
    // has its table and addresses.
    e = std::make_unique<osenv>(o);
  }
};

// Sends with a null destination, which makes the datagram come back to the sending port, then
// reads it from that same port. The caller gets the sender's key and port in src, and true only if
// length and text both match.
bool roundtrip(osenv &e, szelvot *p, szelvoptid *src) {
  char out[] = "keyed";
  // The size counts the terminating NUL, so 6 bytes travel and the strcmp below also has its
  // terminator from the wire.
  iovec iov{out, sizeof out};
  if (szelvo_sndmsg(&e.err, e.os, p, nullptr, &iov, 1) != SZELVO_SUCC) return false;
  char in[16] = {};
  iovec riov{in, sizeof in};
  int64_t len = 0;
  // The port does not block, so an early read may answer SRETRY. Up to 200 tries with a 1 ms pause
  // bound the wait, and a result other than success or SRETRY ends it at once.
  for (int i = 0; i < 200; i++) {
    const int r = szelvo_rcvmsg(&e.err, e.os, p, src, &riov, 1, 0, &len);
    if (r == SZELVO_SUCC) return len == static_cast<int64_t>(sizeof out) && std::strcmp(in, out) == 0;
    if (r != SRETRY) return false;
    usleep(1000);
  }
  return false;
}

TEST(PortInet, KeysBindSendAndComeBack) {
  ZT_NETNS(kNs, [] {
    inetenv ie;
    osenv &e = *ie.e;
    EXPECT_NE(e.os->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP].flags_sszelvosockproto &
                  SSZELVOSOCKPROTO_INETLKUP,
              0u);
    // Taken after the environment exists, so descriptors it holds itself do not disturb the
    // comparison at the end.
    const int base = zt_count_fds();

    // Key 1: an IPv4 address.
    szelvot p4;
    szelvoptid id4;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, 1, &p4, &id4), SZELVO_SUCC);
    EXPECT_EQ(p4.ip_szelvot, 1u) << "the port keeps the key";
    EXPECT_EQ(id4.ip_szelvoptid, 1u);
    // Equality, not a mask test: the lookup flag must be the one flag set on the socket record.
    EXPECT_EQ(p4.sock_szelvot.flags_sszelvosock, SSZELVOSOCK_INETLKUP);
    EXPECT_EQ(p4.sock_szelvot.inet_sszelvosock, &ie.f);
    EXPECT_EQ(p4.cinet_szelvot, &ie.f);
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ASSERT_EQ(getsockname(p4.sock_szelvot.fd_sszelvosock, reinterpret_cast<sockaddr *>(&ss), &l), 0);
    ASSERT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr, inet_addr("127.0.0.2"));
    // Both sides are in network byte order, so they compare without conversion.
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_port, p4.port_szelvot);
    szelvoptid src{};
    ASSERT_TRUE(roundtrip(e, &p4, &src));
    EXPECT_EQ(src.ip_szelvoptid, 1u);
    EXPECT_EQ(src.port_szelvoptid, p4.port_szelvot);

    // Key 2: an IPv6 address makes an IPv6 socket.
    szelvot p6;
    szelvoptid id6;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, 2, &p6, &id6), SZELVO_SUCC)
        << e.err.op_zelvooserr << " " << e.err.oserrno_zelvooserr;
    // getsockname overwrote l with the 16 bytes of the IPv4 address; without the reset the 28-byte
    // IPv6 address would be cut short.
    l = sizeof ss;
    ASSERT_EQ(getsockname(p6.sock_szelvot.fd_sszelvosock, reinterpret_cast<sockaddr *>(&ss), &l), 0);
    ASSERT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, &in6addr_loopback, 16),
              0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port, p6.port_szelvot);
    ASSERT_TRUE(roundtrip(e, &p6, &src));
    // src still held key 1 from the first round trip, so a 2 here shows that the receive wrote it.
    EXPECT_EQ(src.ip_szelvoptid, 2u);
    EXPECT_EQ(src.port_szelvoptid, p6.port_szelvot);

    // Key 3 names nothing.
    szelvot px;
    szelvoptid idx;
    e.clear();
    // The table has two entries, so key 3 fails while the socket address is being set up. px is
    // not deleted; the descriptor count below shows that the failure left nothing open.
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, 3, &px, &idx), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "socket: sockaddr setup failed");
    EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosock0");
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRNOTAVAIL));

    szelvo_deleteport(&e.err, e.os, &p4);
    szelvo_deleteport(&e.err, e.os, &p6);
    EXPECT_EQ(zt_count_fds(), base);
  });
}

// A destination key without an address is treated like a datagram lost on the way: the send
// answers success and leaves the error record clear.
TEST(PortInet, UnmappedDestinationCountsAsSent) {
  ZT_NETNS(kNs, [] {
    inetenv ie;
    osenv &e = *ie.e;
    szelvot p;
    szelvoptid id;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, 1, &p, &id), SZELVO_SUCC);
    const szelvoptid nowhere{7, htons(9), 0};
    szelvot dest;
    // dest borrows the socket of p, so p has to stay open until the send is done.
    szelvo_id2pt(e.os, &nowhere, &p, &dest);
    char b[4] = {};
    iovec iov{b, sizeof b};
    EXPECT_EQ(szelvo_sndmsg(&e.err, e.os, &p, &dest, &iov, 1), SZELVO_SUCC);
    EXPECT_EQ(e.err.code_zelvooserr, 0u);
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

// SRETRY has two meanings here: with a clear error record nothing has arrived yet, and with an
// error set a datagram came from an address without a key.
TEST(PortInet, SenderWithoutAKeyIsRetried) {
  ZT_NETNS(kNs, [] {
    inetenv ie;
    osenv &e = *ie.e;
    szelvot p;
    szelvoptid id;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_UDP, 1, &p, &id), SZELVO_SUCC);
    // A sender on an address the inet context does not know.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.3");
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.2");
    to.sin_port = p.port_szelvot;
    ASSERT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    char in[4];
    iovec riov{in, sizeof in};
    szelvoptid src{};
    int64_t len = 0;
    int r = SRETRY;
    // Set by hand so that the check below can see the receive clear it.
    p.flags_szelvot = SZELVOT_READ;
    // Stops on the first error even though r is still SRETRY; testing r alone would run on past
    // the outcome the test is after.
    for (int i = 0; i < 200 && r == SRETRY && e.err.code_zelvooserr == 0; i++) {
      r = szelvo_rcvmsg(&e.err, e.os, &p, &src, &riov, 1, 0, &len);
      if (r == SRETRY && e.err.code_zelvooserr == 0) usleep(1000);
    }
    EXPECT_EQ(r, SRETRY);
    EXPECT_STREQ(e.err.op_zelvooserr, "recvmsg");
    EXPECT_STREQ(e.err.loc_zelvooserr, "inet_lookup");
    EXPECT_EQ(p.flags_szelvot & SZELVOT_READ, 0);
    close(s);
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

TEST(PortInet, AddressesOfOtherFamiliesHaveNoKey) {
  inetenv ie;
  sszelvosock rec{};
  rec.flags_sszelvosock = SSZELVOSOCK_INETLKUP;
  rec.inet_sszelvosock = &ie.f;
  uint8_t sa[SZELVO_SOCKADDR_LEN] = {};
  const sa_family_t unix_family = AF_UNIX;
  std::memcpy(sa, &unix_family, sizeof unix_family);
  // 77 is a marker: a failed lookup must leave the output as it was.
  uint32_t out = 77;
  EXPECT_EQ(sszelvo_getip_from_sockaddr(ie.e->os, &rec, sa, &out), -1);
  EXPECT_EQ(out, 77u);
  // An IPv4 address the context does not know: its -1, the key untouched.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = inet_addr("10.1.2.3");
  std::memcpy(sa, &sin, sizeof sin);
  EXPECT_EQ(sszelvo_getip_from_sockaddr(ie.e->os, &rec, sa, &out), -1);
  EXPECT_EQ(out, 77u);
  // A plain record reads the IPv4 address and answers 0.
  sszelvosock plain{};
  // sa still holds 10.1.2.3. With no lookup flag on the record, the address itself is returned in
  // place of a key.
  EXPECT_EQ(sszelvo_getip_from_sockaddr(ie.e->os, &plain, sa, &out), 0);
  EXPECT_EQ(out, inet_addr("10.1.2.3"));
}

// The scope depends on the port: with port 0, as for a bind to a port of the kernel's choice, the
// key's scope 4 is kept, while with port 99 the scope is left 0.
TEST(PortInet, BindAddressesKeepTheScopeOfTheKey) {
  inetenv ie;
  szelvoinetaddr ll = portkit::v6addr("fe80::1");
  ll.scope_szelvoinetaddr = 4;
  ie.f.addrs.push_back(ll);  // key 3
  sszelvosock rec{};
  rec.flags_sszelvosock = SSZELVOSOCK_INETLKUP;
  rec.inet_sszelvosock = &ie.f;
  const sszelvosockproto *udp = sszelvo_slot_of(ie.e->os, SZELVO_PROTO_UDP);
  ASSERT_NE(udp, nullptr);
  for (uint16_t port : {uint16_t{0}, htons(99)}) {
    // The buffer is read through a sockaddr_in6 pointer below, so it needs that type's alignment.
    alignas(sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN] = {};
    socklen_t len = 0;
    ASSERT_EQ(sszelvo_setup_sockaddr(ie.e->os, &rec, udp, 3, port, sa, &len), SZELVO_SUCC);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    const sockaddr_in6 *s6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    EXPECT_EQ(s6->sin6_family, AF_INET6);
    EXPECT_EQ(s6->sin6_port, port);
    EXPECT_EQ(s6->sin6_scope_id, port == 0 ? 4u : 0u);
  }
  alignas(sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN] = {};
  EXPECT_EQ(sszelvo_setup_sockaddr(ie.e->os, &rec, udp, 9, 0, sa), SFAIL);
  // Address 0 is never looked up.
  const int calls = ie.f.addr_calls;
  socklen_t len = 0;
  // Even on a lookup record, address 0 gives an IPv4 socket address, and the unchanged call count
  // shows that the context was not asked.
  EXPECT_EQ(sszelvo_setup_sockaddr(ie.e->os, &rec, udp, 0, htons(5), sa, &len), SZELVO_SUCC);
  EXPECT_EQ(len, sizeof(sockaddr_in));
  EXPECT_EQ(ie.f.addr_calls, calls);
}

}  // namespace
