// The fault-injecting socket library, driven directly over real UDP
// sockets on 127.0.0.1: selection by side, kind, address and count, the
// seeded rate, each action, call failures, counters and the log.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "zelvo_test.h"
#include "zelvo_wire.h"
#include "zelvofault.h"

namespace {

// Loads the library with dlopen and makes its socket calls through the function pointers held
// here, which are valid only between SetUpTestSuite and TearDownTestSuite. A test installs rules
// with config(), opens sockets with udp(), sends datagrams that each carry an index byte, then
// compares the indices read back with those the rules should let through. The loaded library is
// shared by the whole suite, while the list of open sockets belongs to one test. Installing a
// setting clears the counters, so counts() has to be read before the next config().
struct Lib {
  void *h = nullptr;
  int (*socket_f)(int, int, int);
  int (*close_f)(int);
  int (*fcntl_f)(int, int, ...);
  int (*poll_f)(pollfd *, nfds_t, int);
  int (*ioctl_f)(int, unsigned long, ...);
  int (*getsockname_f)(int, sockaddr *, socklen_t *);
  int (*getsockopt_f)(int, int, int, void *, socklen_t *);
  int (*setsockopt_f)(int, int, int, const void *, socklen_t);
  int (*bind_f)(int, const sockaddr *, socklen_t);
  ssize_t (*sendmsg_f)(int, const msghdr *, int);
  ssize_t (*recvmsg_f)(int, msghdr *, int);
  zelvofault_counters_fn counters;
  zelvofault_configure_fn configure;
  zelvofault_error_fn error;
};

// Looks up one exported name and stores it in a pointer whose type F is deduced from out. The
// address is copied as bytes because dlsym returns a void pointer, which does not convert
// implicitly to a function pointer. ASSERT_NE returns without a value, so the function must be
// void and hand its result back through out.
template <class F>
void sym(void *h, const char *name, F *out) {
  void *p = dlsym(h, name);
  ASSERT_NE(p, nullptr) << name;
  std::memcpy(out, &p, sizeof p);
}

// Offset of the first byte after the two leading headers. An admin datagram has its own header
// here.
constexpr size_t kHdrs = sizeof(zelvomhdr) + sizeof(zelvofhdr);
// Length of every datagram dgram() builds, whatever its shape. The extra 16 bytes, added to a
// non-empty admin header, keep the index at kHdrs + 16 inside the buffer.
constexpr size_t kLen = kHdrs + sizeof(zelvomadm_hdr) + 16;

// ADMIN_SWAPPED is an admin datagram as a peer of the other byte order would write it. JUNK lacks
// the leading marker and so must be classified as unknown.
enum Shape { DATA, ADMIN, ADMIN_SWAPPED, JUNK };

// A datagram of the library's format; byte kHdrs + 16 carries its index.
std::vector<uint8_t> dgram(Shape shape, uint16_t akind, uint8_t index) {
  std::vector<uint8_t> d(kLen, 0);
  const uint32_t estr = shape == ADMIN_SWAPPED ? ZELVO_ESTR_SWAPPED : ZELVO_ESTR;
  // JUNK leaves these four bytes unset. It still gets the admin type byte below, so only the
  // missing marker tells it from an admin datagram.
  if (shape != JUNK) std::memcpy(d.data(), &estr, 4);
  d[sizeof(zelvomhdr)] = shape == DATA ? ZELVO_FTYPE_DATA : ZELVO_FTYPE_ADMIN;
  if (shape == ADMIN || shape == ADMIN_SWAPPED) {
    // The admin header repeats the marker and has the 16-bit kind right after it.
    std::memcpy(d.data() + kHdrs, &estr, 4);
    uint16_t k = akind;
    // The kind must be in the same byte order as the marker: 11 is 0x000b and becomes 0x0b00,
    // which the library has to turn back before it compares it with akind=11.
    if (shape == ADMIN_SWAPPED) k = static_cast<uint16_t>((k >> 8) | (k << 8));
    std::memcpy(d.data() + kHdrs + 4, &k, 2);
  }
  d[kHdrs + 16] = index;
  return d;
}

// Fixture for all the tests. The library handle is static and loaded once, while fds starts empty
// for each test because GoogleTest builds a new fixture object every time.
class Fault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib.h = dlopen(ZELVO_FAULTLIB, RTLD_NOW);
    ASSERT_NE(lib.h, nullptr) << dlerror();
    sym(lib.h, "zelvosock_socket", &lib.socket_f);
    sym(lib.h, "zelvosock_close", &lib.close_f);
    sym(lib.h, "zelvosock_fcntl", &lib.fcntl_f);
    sym(lib.h, "zelvosock_poll", &lib.poll_f);
    sym(lib.h, "zelvosock_ioctl", &lib.ioctl_f);
    sym(lib.h, "zelvosock_getsockname", &lib.getsockname_f);
    sym(lib.h, "zelvosock_getsockopt", &lib.getsockopt_f);
    sym(lib.h, "zelvosock_setsockopt", &lib.setsockopt_f);
    sym(lib.h, "zelvosock_bind", &lib.bind_f);
    sym(lib.h, "zelvosock_sendmsg", &lib.sendmsg_f);
    sym(lib.h, "zelvosock_recvmsg", &lib.recvmsg_f);
    sym(lib.h, "zelvofault_counters", &lib.counters);
    sym(lib.h, "zelvofault_configure", &lib.configure);
    sym(lib.h, "zelvofault_error", &lib.error);
  }
  static void TearDownTestSuite() { dlclose(lib.h); }
  // Sockets are closed first, through the library, because closing also sends what a socket still
  // holds. The empty setting then removes the rules, so the next test does not inherit them.
  void TearDown() override {
    for (int fd : fds) lib.close_f(fd);
    lib.configure("");
  }

  // A non-blocking UDP socket bound to 127.0.0.1 on a port of the kernel's choice.
  int udp(sockaddr_in *where) {
    // Created through the library, so a rule that fails socket, bind, getsockname or fcntl also
    // hits this helper. Tests with such rules make their sockets by hand.
    const int fd = lib.socket_f(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(lib.bind_f(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the real port is known only after this call. Tests need it as
    // the destination and in address rules.
    EXPECT_EQ(lib.getsockname_f(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int fl = lib.fcntl_f(fd, F_GETFL);
    // drain() reads until a receive fails. On a blocking socket its last read would hang.
    EXPECT_EQ(lib.fcntl_f(fd, F_SETFL, fl | O_NONBLOCK), 0);
    if (where != nullptr) *where = a;
    fds.push_back(fd);
    return fd;
  }
  ssize_t send(int fd, const sockaddr_in &to, const std::vector<uint8_t> &d) {
    // The datagram goes out in two pieces split at byte 30, so the library has to gather it across
    // iovec entries. d must hold at least 30 bytes, or the second length would wrap around.
    iovec iov[2] = {{const_cast<uint8_t *>(d.data()), 30},
                    {const_cast<uint8_t *>(d.data()) + 30, d.size() - 30}};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in *>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    return lib.sendmsg_f(fd, &m, 0);
  }
  // One receive: the datagram's length (-1 when none), its index and source.
  ssize_t recv(int fd, int flags, uint8_t *index, sockaddr_in *from = nullptr) {
    uint8_t buf[512];
    sockaddr_in src{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &src;
    m.msg_namelen = sizeof src;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const ssize_t n = lib.recvmsg_f(fd, &m, flags);
    // The index is written only when the datagram is long enough to contain it. After an error or
    // a shorter cut the caller's value stays as it was.
    if (n > static_cast<ssize_t>(kHdrs + 16) && index != nullptr) *index = buf[kHdrs + 16];
    if (from != nullptr) *from = src;
    return n;
  }
  // Indices of everything that can be read now.
  std::vector<int> drain(int fd) {
    std::vector<int> got;
    // The bound ends the loop even if a rule kept producing datagrams.
    for (int i = 0; i < 1000; i++) {
      // A datagram too short to carry an index shows up as 255, so it cannot pass for a small
      // expected index.
      uint8_t idx = 0xff;
      // Any failed receive ends the drain, an injected error as much as an empty queue.
      if (recv(fd, 0, &idx) < 0) break;
      got.push_back(idx);
    }
    return got;
  }
  // Indices of the next `want` datagrams, waiting through the library's
  // poll for held ones (bounded in rounds, not in time).
  std::vector<int> wait_for(int fd, size_t want) {
    std::vector<int> got;
    for (int round = 0; round < 200 && got.size() < want; round++) {
      pollfd p{fd, POLLIN, 0};
      // The result is ignored because the drain below finds out what is readable. With 200 rounds
      // of 50 ms, a datagram that never comes costs about ten seconds, after which the short list
      // fails the comparison.
      lib.poll_f(&p, 1, 50);
      // Everything readable is taken, so the result can be longer than want and an unexpected
      // extra datagram still shows in the comparison.
      for (int v : drain(fd)) got.push_back(v);
    }
    return got;
  }
  zelvofault_counts counts() {
    zelvofault_counts c{};
    lib.counters(&c);
    return c;
  }
  // Installs a setting and shows the library's own message if it is refused. Rule positions such
  // as nth start again from zero, even when the same text is installed twice.
  void config(const std::string &spec) { ASSERT_EQ(lib.configure(spec.c_str()), 0) << lib.error(); }

  static inline Lib lib;
  std::vector<int> fds;
};

// Walks through accepted and refused settings with the exact message for each. The error text must
// be empty again after an accepted setting.
TEST_F(Fault, SettingGrammar) {
  const struct {
    const char *spec;
    bool ok;
    const char *why;
  } cases[] = {
      {"", true, ""},
      {"seed=5;drop:dir=send,kind=data,nth=3", true, ""},
      {"dup:copies=2;delay:ms=5,rate=0.5;reorder;truncate:len=10,dir=recv", true, ""},
      {"drop:akind=11,dst=127.0.0.1:4000,src=127.0.0.2,max=3,rate=1", true, ""},
      {"fail:call=sendmsg,errno=ENOBUFS,count=2;fail:call=socket,errno=97,domain=21", true, ""},
      {" seed=1 ; drop ", true, ""},
      {"explode", false, "unknown action 'explode'"},
      {"drop:rate=2", false, "bad parameter 'rate=2'"},
      {"drop:dir=sideways", false, "bad parameter 'dir=sideways'"},
      {"drop:dst=300.0.0.1", false, "bad parameter 'dst=300.0.0.1'"},
      {"drop:nth=0", false, "bad parameter 'nth=0'"},
      {"drop:rate=0.5,nth=2", false, "rate and nth exclude each other"},
      {"fail:call=sendmsg", false, "fail needs call= and errno="},
      {"fail:call=connect,errno=EINTR", false, "bad parameter 'call=connect'"},
      {"drop:errno=EINTR", false, "call, errno and domain belong to fail rules"},
      {"seed=x", false, "bad seed"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.spec);
    EXPECT_EQ(lib.configure(k.spec) == 0, k.ok);
    EXPECT_STREQ(lib.error(), k.why);
    // A refused setting leaves the library unconfigured even when the one before it was good,
    // while the empty setting counts as configured.
    EXPECT_EQ(counts().configured, k.ok ? 1u : 0u);
  }
}

// nth counts only datagrams the rule selects. The data indices are 0, 2, 4 and 5, so the third is
// 4, and the admin datagrams 1 and 3 do not move the count.
TEST_F(Fault, DropsTheThirdDataDatagramExactly) {
  config("drop:dir=send,kind=data,nth=3");
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  const std::vector<uint8_t> seq[] = {dgram(DATA, 0, 0),   dgram(ADMIN, 5, 1), dgram(DATA, 0, 2),
                                      dgram(ADMIN, 11, 3), dgram(DATA, 0, 4),  dgram(DATA, 0, 5)};
  // A dropped datagram still reports its full length, so the sender cannot tell it was lost.
  for (const auto &d : seq) EXPECT_EQ(send(tx, to, d), static_cast<ssize_t>(d.size()));
  EXPECT_EQ(drain(rx), (std::vector<int>{0, 1, 2, 3, 5}));
  const zelvofault_counts c = counts();
  EXPECT_EQ(c.dropped[ZELVOFAULT_SEND], 1u);
  // All six sends are seen, including the two admin datagrams and the dropped one.
  EXPECT_EQ(c.seen[ZELVOFAULT_SEND], 6u);
  EXPECT_EQ(c.rule_hits[0], 1u);
  EXPECT_EQ(c.nrules, 1u);
  EXPECT_EQ(c.retried[ZELVOFAULT_SEND], 0u);
}

// Counting needs no rule: the setting only gives a seed, yet the marked data datagram is counted
// once on each side. The receive count exists only after the drain has read the datagrams.
TEST_F(Fault, CountsRetransmittedDataBothWays) {
  config("seed=1");
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  std::vector<uint8_t> again = dgram(DATA, 0, 1);
  again[offsetof(zelvomhdr, flgs_zelvomhdr)] = 0x01;
  // The mark means a retransmission only on data: an admin datagram with
  // the same byte is not counted.
  std::vector<uint8_t> admin = dgram(ADMIN, 11, 2);
  admin[offsetof(zelvomhdr, flgs_zelvomhdr)] = 0x01;
  for (const auto &d : {dgram(DATA, 0, 0), again, admin})
    EXPECT_EQ(send(tx, to, d), static_cast<ssize_t>(d.size()));
  EXPECT_EQ(drain(rx), (std::vector<int>{0, 1, 2}));
  const zelvofault_counts c = counts();
  EXPECT_EQ(c.retried[ZELVOFAULT_SEND], 1u);
  EXPECT_EQ(c.retried[ZELVOFAULT_RECV], 1u);
}

// An ack is an admin datagram of kind 11, so kind=admin removes 1 to 4, kind=ack removes 2 and 3,
// and kind=other removes the remaining admin datagrams 1 and 4. Both byte orders must be treated
// alike.
TEST_F(Fault, KindSelectors) {
  // Datagrams 0 data, 1 admin 5, 2 ack, 3 ack in the other byte order,
  // 4 admin 7 in the other byte order, 5 not of the library's format.
  const struct {
    const char *rule;
    std::vector<int> survivors;
  } cases[] = {
      {"drop:kind=data", {1, 2, 3, 4, 5}},    {"drop:kind=admin", {0, 5}},
      {"drop:kind=ack", {0, 1, 4, 5}},        {"drop:kind=other", {0, 2, 3, 5}},
      {"drop:kind=unknown", {0, 1, 2, 3, 4}}, {"drop:akind=7", {0, 1, 2, 3, 5}},
      {"drop:kind=any,dir=recv", {}},         {"drop:dir=recv,kind=ack", {0, 1, 4, 5}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.rule);
    config(k.rule);
    sockaddr_in to{};
    // New sockets for each case keep datagrams of one rule out of the next rule's result.
    const int rx = udp(&to);
    const int tx = udp(nullptr);
    send(tx, to, dgram(DATA, 0, 0));
    send(tx, to, dgram(ADMIN, 5, 1));
    send(tx, to, dgram(ADMIN, 11, 2));
    send(tx, to, dgram(ADMIN_SWAPPED, 11, 3));
    send(tx, to, dgram(ADMIN_SWAPPED, 7, 4));
    send(tx, to, dgram(JUNK, 0, 5));
    EXPECT_EQ(drain(rx), k.survivors);
  }
}

TEST_F(Fault, AddressSelectors) {
  sockaddr_in a{}, b{}, s1{}, s2{};
  const int ra = udp(&a);
  const int rb = udp(&b);
  const int t1 = udp(&s1);
  const int t2 = udp(&s2);
  // The setting can be built only after udp() has returned the ports. They are stored in network
  // order, and the text needs them in host order.
  config("drop:dir=send,dst=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
         ";drop:dir=recv,src=127.0.0.1:" + std::to_string(ntohs(s2.sin_port)));
  send(t1, a, dgram(DATA, 0, 1));  // dropped on send (destination a)
  send(t1, b, dgram(DATA, 0, 2));
  send(t2, b, dgram(DATA, 0, 3));  // dropped on receive (source t2)
  EXPECT_TRUE(drain(ra).empty());
  EXPECT_EQ(drain(rb), (std::vector<int>{2}));
  const zelvofault_counts c = counts();
  EXPECT_EQ(c.dropped[ZELVOFAULT_SEND], 1u);
  EXPECT_EQ(c.dropped[ZELVOFAULT_RECV], 1u);
}

// The same seed must lose exactly the same datagrams, and another seed must lose different ones.
// This works because each config() restarts the rule's random sequence.
TEST_F(Fault, SeededRateIsReplayable) {
  // Which of 200 data datagrams a seeded rate drops.
  auto run = [this](const std::string &spec) {
    config(spec);
    sockaddr_in to{};
    const int rx = udp(&to);
    const int tx = udp(nullptr);
    std::set<int> lost;
    for (int i = 0; i < 200; i++) {
      send(tx, to, dgram(DATA, 0, static_cast<uint8_t>(i)));
      // Reading after each send ties a missing datagram to its i and keeps the receive buffer from
      // filling, so a loss can come only from the rule.
      if (drain(rx).empty()) lost.insert(i);
    }
    return lost;
  };
  const std::set<int> first = run("seed=7;drop:rate=0.3,dir=send");
  // Has to come before the next run, whose config() clears the counters.
  EXPECT_EQ(counts().dropped[ZELVOFAULT_SEND], first.size());
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), 200u);
  EXPECT_EQ(run("seed=7;drop:rate=0.3,dir=send"), first);
  EXPECT_NE(run("seed=8;drop:rate=0.3,dir=send"), first);
  // max ends the rule after four hits, however many more the rate would have chosen.
  EXPECT_EQ(run("seed=7;drop:rate=0.3,dir=send,max=4").size(), 4u);
  EXPECT_TRUE(run("seed=7;drop:rate=0,dir=send").empty());
}

TEST_F(Fault, DuplicateAndTruncate) {
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  config("dup:dir=send,copies=2");
  send(tx, to, dgram(DATA, 0, 9));
  // copies counts the extras: the original plus two makes three datagrams, and the counter below
  // shows 2.
  EXPECT_EQ(drain(rx), (std::vector<int>{9, 9, 9}));
  EXPECT_EQ(counts().duplicated[ZELVOFAULT_SEND], 2u);

  config("dup:dir=recv");
  send(tx, to, dgram(DATA, 0, 8));
  EXPECT_EQ(drain(rx), (std::vector<int>{8, 8}));

  const struct {
    const char *rule;
    ssize_t len;
  } cut[] = {{"truncate:dir=send,len=80", 80},
             {"truncate:dir=recv,len=90", 90},
             {"truncate:dir=recv,len=5000", static_cast<ssize_t>(kLen)}};
  for (const auto &k : cut) {
    SCOPED_TRACE(k.rule);
    config(k.rule);
    // The sender is told the whole datagram left.
    EXPECT_EQ(send(tx, to, dgram(DATA, 0, 1)), static_cast<ssize_t>(kLen));
    uint8_t idx;
    EXPECT_EQ(recv(rx, 0, &idx), k.len);
    // The part cut off is gone and does not arrive as a second datagram.
    EXPECT_EQ(recv(rx, 0, &idx), -1);
  }
}

// Held sends leave in one of four ways: when their delay ends, after a later datagram, when the
// longest hold runs out, or when the socket is closed.
TEST_F(Fault, DelayAndReorderOnSend) {
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  config("delay:dir=send,nth=1,ms=20");
  send(tx, to, dgram(DATA, 0, 1));
  send(tx, to, dgram(DATA, 0, 2));
  // Only the first datagram matches nth=1, so 2 overtakes it and 1 follows once its 20 ms are
  // over.
  EXPECT_EQ(wait_for(rx, 2), (std::vector<int>{2, 1}));
  EXPECT_EQ(counts().delayed[ZELVOFAULT_SEND], 1u);
  EXPECT_EQ(counts().released[ZELVOFAULT_SEND], 1u);

  config("reorder:dir=send,kind=data,nth=1");
  send(tx, to, dgram(DATA, 0, 1));
  send(tx, to, dgram(DATA, 0, 2));
  send(tx, to, dgram(DATA, 0, 3));
  EXPECT_EQ(drain(rx), (std::vector<int>{2, 1, 3}));  // released right after the next one
  EXPECT_EQ(counts().reordered[ZELVOFAULT_SEND], 1u);

  // Nothing follows: the hold ends after its longest time.
  config("reorder:dir=send,nth=1,ms=10");
  send(tx, to, dgram(DATA, 0, 4));
  EXPECT_EQ(wait_for(rx, 1), (std::vector<int>{4}));

  // Closing the socket sends what it still holds.
  config("delay:dir=send,ms=60000");
  send(tx, to, dgram(DATA, 0, 5));
  EXPECT_TRUE(drain(rx).empty());
  lib.close_f(tx);
  // Removes the descriptor so that TearDown does not close the same number a second time.
  fds.erase(std::find(fds.begin(), fds.end(), tx));
  EXPECT_EQ(drain(rx), (std::vector<int>{5}));
}

// Receive rules act when the datagrams are read, so all of them are sent first and the order
// changes inside drain() or wait_for().
TEST_F(Fault, DelayAndReorderOnReceive) {
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  config("reorder:dir=recv,nth=1");
  send(tx, to, dgram(DATA, 0, 1));
  send(tx, to, dgram(DATA, 0, 2));
  send(tx, to, dgram(DATA, 0, 3));
  EXPECT_EQ(drain(rx), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(counts().reordered[ZELVOFAULT_RECV], 1u);

  config("delay:dir=recv,nth=1,ms=20");
  send(tx, to, dgram(DATA, 0, 4));
  send(tx, to, dgram(DATA, 0, 5));
  // Datagram 4 has been taken from the socket and is held by the library, so the library's poll
  // has to allow for it as well as for new arrivals.
  EXPECT_EQ(wait_for(rx, 2), (std::vector<int>{5, 4}));
  EXPECT_EQ(counts().released[ZELVOFAULT_RECV], 1u);
}

// Two peeks and a read of one datagram must count as one for nth. If each peek counted, the second
// peek at datagram 1 would already be number 2 and the cut would hit the wrong datagram.
TEST_F(Fault, PeekShowsWhatTheNextReceiveReturns) {
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  // Byte kHdrs + 16 is the last one kept, so the index survives the cut and recv() can still
  // report it.
  config("truncate:dir=recv,nth=2,len=" + std::to_string(kHdrs + 17));
  for (uint8_t i = 1; i <= 3; i++) send(tx, to, dgram(DATA, 0, i));
  for (uint8_t i = 1; i <= 3; i++) {
    uint8_t peeked = 0, got = 0;
    const ssize_t pn = recv(rx, MSG_PEEK, &peeked);
    const ssize_t pn2 = recv(rx, MSG_PEEK, &peeked);
    const ssize_t n = recv(rx, 0, &got);
    EXPECT_EQ(pn, n);
    EXPECT_EQ(pn2, n);
    EXPECT_EQ(peeked, i);
    EXPECT_EQ(got, i);
    EXPECT_EQ(n, i == 2 ? static_cast<ssize_t>(kHdrs + 17) : static_cast<ssize_t>(kLen));
  }
}

TEST_F(Fault, CallFailures) {
  sockaddr_in to{};
  const int rx = udp(&to);
  const int tx = udp(nullptr);
  const auto d = dgram(DATA, 0, 1);
  const auto a = dgram(ADMIN, 11, 2);

  // count=2 fails two calls in a row and lets the third through, so exactly one datagram reaches
  // the receiver.
  config("fail:call=sendmsg,errno=ENOBUFS,count=2");
  for (int want : {ENOBUFS, ENOBUFS, 0}) {
    errno = 0;
    const ssize_t r = send(tx, to, d);
    EXPECT_EQ(r < 0 ? errno : 0, want);
  }
  // The index is the call's position in the socket-function table, where sendmsg is 9.
  EXPECT_EQ(counts().failed[9], 2u);
  EXPECT_EQ(drain(rx).size(), 1u);

  // The admin datagram is not counted, so the second data send is the one that fails. count is 1
  // by default, so the send after it succeeds.
  config("fail:call=sendmsg,errno=EMSGSIZE,nth=2,kind=data");
  EXPECT_EQ(send(tx, to, d), static_cast<ssize_t>(kLen));
  EXPECT_EQ(send(tx, to, a), static_cast<ssize_t>(kLen));  // not selected
  EXPECT_EQ(send(tx, to, d), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(send(tx, to, d), static_cast<ssize_t>(kLen));
  // Clears the three datagrams that got through, so that the size check after the next rule counts
  // only its own.
  drain(rx);

  // count=0 means without end: every receive fails until another setting is installed.
  config("fail:call=recvmsg,errno=EINTR,count=0");
  send(tx, to, d);
  uint8_t idx;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(recv(rx, 0, &idx), -1);
    EXPECT_EQ(errno, EINTR);
  }
  config("");
  EXPECT_EQ(drain(rx).size(), 1u);  // the datagram was never taken

  // Each rule fires once, so every call below fails the first time and works the second. Domain 2
  // is AF_INET on Linux.
  config(
      "fail:call=socket,errno=EAGAIN,domain=2;fail:call=bind,errno=EADDRNOTAVAIL;"
      "fail:call=poll,errno=EINTR;fail:call=setsockopt,errno=ENOBUFS");
  EXPECT_EQ(lib.socket_f(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  const int u = lib.socket_f(AF_UNIX, SOCK_DGRAM, 0);  // another domain is not selected
  EXPECT_GE(u, 0);
  lib.close_f(u);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // udp() is not used here because it expects bind to succeed, and the bind rule has not fired
  // yet.
  const int s = lib.socket_f(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  fds.push_back(s);
  EXPECT_EQ(lib.bind_f(s, reinterpret_cast<sockaddr *>(&any), sizeof any), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  EXPECT_EQ(lib.bind_f(s, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  pollfd p{s, POLLIN, 0};
  EXPECT_EQ(lib.poll_f(&p, 1, 0), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(lib.poll_f(&p, 1, 0), 0);
  const int one = 1;
  EXPECT_EQ(lib.setsockopt_f(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(lib.setsockopt_f(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  const zelvofault_counts c = counts();
  // Positions 0, 8, 3 and 7 are socket, bind, poll and setsockopt. Failures under the earlier
  // settings are no longer in these counters.
  EXPECT_EQ(c.failed[0], 1u);
  EXPECT_EQ(c.failed[8], 1u);
  EXPECT_EQ(c.failed[3], 1u);
  EXPECT_EQ(c.failed[7], 1u);
}

// With no rules the calls reach the kernel and are still counted, including the socket and bind
// made inside udp(), which is why config() comes first.
TEST_F(Fault, PassThroughCalls) {
  config("");
  const int s = udp(nullptr);
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(lib.getsockopt_f(s, SOL_SOCKET, SO_TYPE, &v, &len), 0);
  EXPECT_EQ(v, SOCK_DGRAM);
  int pending = -1;
  EXPECT_EQ(lib.ioctl_f(s, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  EXPECT_NE(lib.fcntl_f(s, F_GETFD) & FD_CLOEXEC, 0);  // made by the platform's socket call
  const zelvofault_counts c = counts();
  // Positions 0, 8, 6 and 4 are socket, bind, getsockopt and ioctl.
  EXPECT_EQ(c.calls[0], 1u);
  EXPECT_EQ(c.calls[8], 1u);
  EXPECT_EQ(c.calls[6], 1u);
  EXPECT_EQ(c.calls[4], 1u);
}

TEST_F(Fault, LogNamesWhatWasDone) {
  char path[] = "/tmp/zelvofault.log.XXXXXX";
  const int lfd = mkstemp(path);
  ASSERT_GE(lfd, 0);
  // Only the unique name is needed, since the library opens the log by its path. This is the
  // system's own close, so the library does not count it.
  close(lfd);
  // The fail rule has no kind, so it counts both sends: the ack is its first call and gets
  // dropped, and the data datagram is its second and fails.
  config(std::string("log=") + path +
         ";drop:dir=send,kind=ack;fail:call=sendmsg,errno=EINTR,nth=2");
  sockaddr_in to{};
  // The descriptor is not needed because neither datagram leaves, but the call fills in the port
  // that the log line must show.
  udp(&to);
  const int tx = udp(nullptr);
  send(tx, to, dgram(ADMIN, 11, 1));
  send(tx, to, dgram(DATA, 0, 2));
  config("");
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  // The rule selected kind=ack, but the log gives the datagram's class, which is admin, with the
  // ack visible as akind=11.
  EXPECT_NE(l1.find("drop send kind=admin akind=11 len=" + std::to_string(kLen)), std::string::npos)
      << l1;
  EXPECT_NE(l1.find("dst=127.0.0.1:" + std::to_string(ntohs(to.sin_port))), std::string::npos);
  // EINTR is 4 on Linux. Rules are numbered from 0, so the fail rule is rule 1.
  EXPECT_NE(l2.find("fail sendmsg errno=4 rule=1"), std::string::npos) << l2;
  unlink(path);
}

}  // namespace
