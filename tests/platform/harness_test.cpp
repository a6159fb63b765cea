// The shared test kit itself: namespace runner, test client, descriptor
// counting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zelvo_test.h"
#include "../common/payload.h"

namespace {

// Tests the kit that other tests rely on. Bodies passed to the namespace runner execute in a child
// process, so they can change interfaces freely, and their outcome comes back as a result code;
// the small helpers here read interface state from the kernel to confirm the setup. The client
// tests call the callback slots directly and compare what the client recorded, including its
// allocation accounts. The remaining tests cover descriptor counting and the message payload
// pattern.
int if_mtu(const char *name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  // The structure is zeroed and one byte is held back, so a name that is too long is cut but stays
  // terminated.
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const int rc = ioctl(fd, SIOCGIFMTU, &ifr);
  close(fd);
  return rc < 0 ? -1 : ifr.ifr_mtu;
}

// False covers a failed request as well as an interface that is down, so a missing interface also
// reads as not up.
bool if_up(const char *name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  close(fd);
  return rc == 0 && (ifr.ifr_flags & IFF_UP) != 0;
}

// Prefix length of ip on an interface whose name (or label) is name; -1 if absent.
int addr_prefix(const char *name, const char *ip) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int prefix = -1;
  for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list interfaces without an address, so the null check must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof(text));
    if (std::strcmp(text, ip) != 0 || std::strcmp(a->ifa_name, name) != 0) continue;
    const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
    prefix = __builtin_popcount(mask);
  }
  freeifaddrs(list);
  return prefix;
}

TEST(Netns, LoopbackUpWithMtuAndExtraAddresses) {
  // Read before the child starts, so the comparison at the end can show that the setup did not
  // leak out of the namespace.
  const int root_mtu = if_mtu("lo");
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}, {"127.1.2.3", 16, "lo:7"}}}, [&] {
    EXPECT_TRUE(if_up("lo"));
    EXPECT_EQ(if_mtu("lo"), 65535);
    EXPECT_EQ(addr_prefix("lo", "127.0.0.1"), 8);
    EXPECT_EQ(addr_prefix("lo", "127.0.0.2"), 8);
    // An address added with a label is listed under that label, so it has to be looked up as lo:7
    // and not as lo.
    EXPECT_EQ(addr_prefix("lo:7", "127.1.2.3"), 16);
    // Addresses can be taken away again, e.g. to simulate a lost interface.
    EXPECT_EQ(zt_if_del_addr("lo", "127.0.0.2", 8), 0);
    EXPECT_EQ(addr_prefix("lo", "127.0.0.2"), -1);
    return 0;
  });
  EXPECT_EQ(if_mtu("lo"), root_mtu);  // the root namespace is untouched
}

TEST(Netns, VethPairWithAddresses) {
  ZT_NETNS({.veths = {{"ztva", "ztvb", "10.77.0.1", 24, "10.77.0.2", 24, 9000}}}, [&] {
    EXPECT_NE(zt_if_index("ztva"), 0);
    EXPECT_NE(zt_if_index("ztvb"), 0);
    EXPECT_TRUE(if_up("ztva"));
    EXPECT_TRUE(if_up("ztvb"));
    EXPECT_EQ(if_mtu("ztvb"), 9000);
    EXPECT_EQ(addr_prefix("ztva", "10.77.0.1"), 24);
    EXPECT_EQ(addr_prefix("ztvb", "10.77.0.2"), 24);
    // Taking the link down inside the body shows that a test can simulate a failed interface.
    EXPECT_EQ(zt_if_set_up("ztvb", false), 0);
    EXPECT_FALSE(if_up("ztvb"));
  });
}

TEST(Netns, ResultsOfTheChild) {
  // A normal return value passes through unchanged, and death by a signal gives ZT_NETNS_SIGNALED
  // plus the signal number. Timeouts and failed setups have codes of their own; the short 300 ms
  // limit belongs to the body that never returns.
  struct {
    const char *what;
    int timeout_ms;
    std::function<int()> body;
    int want;
  } cases[] = {
      {"returns 0", 60000, [] { return 0; }, 0},
      {"returns 3", 60000, [] { return 3; }, 3},
      {"ends by SIGTERM", 60000, [] { return raise(SIGTERM); }, ZT_NETNS_SIGNALED + SIGTERM},
      {"never ends", 300, [] { for (;;) pause(); return 0; }, ZT_NETNS_TIMEDOUT},
      {"bad address", 60000, [] { return 0; }, ZT_NETNS_SETUP_FAILED},
  };
  for (auto &c : cases) {
    zt_netns_opts opts;
    opts.timeout_ms = c.timeout_ms;
    // The body of this row would return 0, so the setup code can come only from the rejected
    // address.
    if (c.want == ZT_NETNS_SETUP_FAILED) opts.lo_addrs = {{"not-an-address", 8, ""}};
    const int rc = zt_run_in_netns(opts, c.body);
    // Without the right to create namespaces nothing can be tested, and the skip leaves the whole
    // test, not just this row.
    if (rc == ZT_NETNS_NOPERM) GTEST_SKIP() << "network namespaces not permitted";
    EXPECT_EQ(rc, c.want) << c.what << ": " << zt_netns_describe(rc);
  }
}

TEST(Netns, GtestFailureInChildMakesItFail) {
  // The failure below is recorded (and printed) in the child only.
  const int rc = zt_run_in_netns({}, [] {
    ADD_FAILURE() << "expected failure inside the child";
    return 0;
  });
  if (rc == ZT_NETNS_NOPERM) GTEST_SKIP() << "network namespaces not permitted";
  // The body itself returned 0, so the 1 comes from the failure recorded in the child.
  EXPECT_EQ(rc, 1);
  // The child has its own copy of the test state. If the failure reached the parent, this test
  // would fail itself.
  EXPECT_FALSE(::testing::Test::HasFailure());
}

TEST(Netns, VoidBodyMayUseAssert) {
  int outside = 0;
  // ASSERT macros leave the function with a plain return, which compiles only where the return
  // type is void.
  ZT_NETNS({}, [&] {
    ASSERT_EQ(if_mtu("lo"), 65535);
    outside = 1;  // the child's copy only
  });
  // Although captured by reference, the variable changed only in the child's memory, so a body
  // cannot hand results back this way.
  EXPECT_EQ(outside, 0);
}

TEST(Client, ParametersAnsweredFromTableAndRecorded) {
  zt_client c;
  c.params["_zelvo_udp_ack_delay"] = 7;
  uint32_t value = 0xdead;
  auto ask = [&](const char *name) {
    // Refilling the marker before each question makes it visible when an unanswered name leaves
    // the value alone.
    value = 0xdead;
    return c.cb.getparam_zelvoclientcb(&c, name, nullptr, &value, nullptr, 0, 0x7fffffff);
  };
  // The test put no such entry in the table, so the answer 2 is a preset of the client.
  EXPECT_EQ(ask("_zelvo_dynamic_protocol"), 1);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(ask("_zelvo_no_such_parameter"), 0);
  EXPECT_EQ(value, 0xdeadu);
  EXPECT_EQ(ask("_zelvo_udp_ack_delay"), 1);
  EXPECT_EQ(value, 7u);
  const std::vector<std::string> want = {"_zelvo_dynamic_protocol", "_zelvo_no_such_parameter",
                                         "_zelvo_udp_ack_delay"};
  // Names are recorded in the order asked, including the one that got no answer.
  EXPECT_EQ(c.asked, want);
  EXPECT_EQ(c.asked_count("_zelvo_udp_ack_delay"), 1u);
  c.enable(ZELVO_CB_GETPARAM, false);
  EXPECT_EQ(c.cb.getparam_zelvoclientcb, nullptr);
}

TEST(Client, TraceSlotsCaptureTextLabelAndSlot) {
  zt_client c;
  c.cb.trace_zelvoclientcb(&c, "plain %d\n", 1);
  // The label sits in the top four bits of this word and the category in the lower 28; the next
  // slot carries its label from bit 48 of a 64-bit value instead.
  c.cb.trclvl_zelvoclientcb(&c, (9u << 28) | 0x5u, 3, "lvl %s", "x");
  c.cb.trclbl_zelvoclientcb(uint64_t{7} << 48, &c, "lbl %s", "10.0.0.1");
  c.cb.alert_zelvoclientcb(&c, "alert %u", 9u);
  // The expression comes with its length, 5, so the recorded text must stop at "a > b" and leave
  // out the XYZ behind it.
  c.cb.interr_zelvoclientcb(&c, "zelvocksum", 1, 2, 5, "a > bXYZ", 6, 77);
  // Five slots were called but four lines are expected, because internal errors go to their own
  // list.
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0].slot, ZELVO_CB_TRACE);
  EXPECT_EQ(c.lines[0].text, "plain 1\n");
  EXPECT_EQ(c.lines[1].slot, ZELVO_CB_TRCLVL);
  EXPECT_EQ(c.lines[1].label, 9u);
  EXPECT_EQ(c.lines[1].level, 3u);
  EXPECT_EQ(c.lines[1].catlabel & 0x0fffffffu, 5u);
  EXPECT_EQ(c.lines[1].text, "lvl x");
  EXPECT_EQ(c.lines[2].slot, ZELVO_CB_TRCLBL);
  EXPECT_EQ(c.lines[2].label, 7u);
  EXPECT_EQ(c.lines[2].text, "lbl 10.0.0.1");
  EXPECT_EQ(c.lines[3].slot, ZELVO_CB_ALERT);
  EXPECT_EQ(c.lines[3].text, "alert 9");
  EXPECT_EQ(c.count("10.0.0.1"), 1u);
  // The text "lvl x" holds the letter twice, so the count of 1 shows that lines are counted, not
  // occurrences.
  EXPECT_EQ(c.count("l", ZELVO_CB_TRCLVL), 1u);
  ASSERT_EQ(c.interrs.size(), 1u);
  EXPECT_EQ(c.interrs[0].loc, "zelvocksum");
  EXPECT_EQ(c.interrs[0].expr, "a > b");
  EXPECT_EQ(c.interrs[0].line, 77);

  for (int slot : {ZELVO_CB_TRACE, ZELVO_CB_ALERT, ZELVO_CB_INTERR, ZELVO_CB_TRCLVL,
                   ZELVO_CB_TRCLBL}) {
    c.enable(slot, false);
  }
  EXPECT_EQ(c.cb.trace_zelvoclientcb, nullptr);
  EXPECT_EQ(c.cb.alert_zelvoclientcb, nullptr);
  EXPECT_EQ(c.cb.interr_zelvoclientcb, nullptr);
  EXPECT_EQ(c.cb.trclvl_zelvoclientcb, nullptr);
  EXPECT_EQ(c.cb.trclbl_zelvoclientcb, nullptr);
  c.enable(ZELVO_CB_TRCLVL, true);
  EXPECT_NE(c.cb.trclvl_zelvoclientcb, nullptr);
}

TEST(Client, AllocationsCountedAndFailedOnRequest) {
  zt_client c;
  void *h = c.svc.allochdl_zelvoclientsvc;
  ASSERT_EQ(h, &c);
  auto alloc = [&](size_t n, const char *tag) { return c.svc.alloc_zelvoclientsvc(h, n, 1, tag, 0, 1); };
  void *a = alloc(100, "zelvomem:achtbl:12618");
  void *b = alloc(50, "zelvomem:achtbl:12700");
  void *d = alloc(8, "zelvomem:nsm:10");
  ASSERT_TRUE(a && b && d);
  // The last byte stands in for the whole block in checking that the memory arrives zeroed.
  EXPECT_EQ(static_cast<unsigned char *>(a)[99], 0);
  // 100 + 50 + 8 = 158 bytes are live.
  EXPECT_EQ(c.outstanding_bytes, 158u);
  EXPECT_EQ(c.tag_prefix("zelvomem:achtbl:").allocs, 2u);
  c.svc.free_zelvoclientsvc(h, b, 0);
  EXPECT_EQ(c.tags["zelvomem:achtbl:12700"].frees, 1u);
  // The byte figure follows what is still allocated: 150 for both tags, less the 50 just freed.
  EXPECT_EQ(c.tag_prefix("zelvomem:achtbl:").bytes, 100u);
  int local = 0;
  // A foreign pointer must be counted and not released, since this one lies on the stack.
  c.svc.free_zelvoclientsvc(h, &local, 0);  // not from this client
  EXPECT_EQ(c.bad_frees, 1u);

  // fail_nth is an absolute allocation number. Three were made so far, so it becomes 5: the fourth
  // succeeds and the fifth fails.
  c.fail_nth = c.allocs + 2;  // the second allocation from now
  void *ok = alloc(4, "zelvomem:x:1");
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(alloc(4, "zelvomem:x:1"), nullptr);
  c.fail_nth = 0;
  // The tag is matched as a prefix and stays in force, so both numbered tags below fail while
  // another family still succeeds.
  c.fail_tag = "zelvomem:nsm:";
  EXPECT_EQ(alloc(4, "zelvomem:nsm:99"), nullptr);
  EXPECT_EQ(alloc(4, "zelvomem:nsm:98"), nullptr);
  void *other = alloc(4, "zelvomem:x:2");
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(c.failed_allocs, 3u);

  for (void *p : {a, d, ok, other}) c.svc.free_zelvoclientsvc(h, p, 0);
  EXPECT_EQ(c.outstanding_bytes, 0u);
  EXPECT_TRUE(c.live.empty());
  // Failed attempts count as allocations too: 8 attempts less 3 failures leave 5, matching the 5
  // valid frees. The foreign pointer is not among them.
  EXPECT_EQ(c.allocs - c.failed_allocs, c.frees);
}

TEST(Fds, CountFollowsOpenAndClose) {
  const int before = zt_count_fds();
  ASSERT_GT(before, 0);
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The difference must be exactly one, so any descriptor used for counting must not affect the
  // result.
  EXPECT_EQ(zt_count_fds(), before + 1);
  close(fd);
  EXPECT_EQ(zt_count_fds(), before);
}

}  // namespace

// The shared message contents: what fill writes, check takes, and a wrong
// byte anywhere, another index or (past 8 bytes) another seed is told apart.
TEST(Payload, CheckTakesWhatFillWroteAndNothingElse) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{8}, size_t{9}, size_t{1000}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> b(n);
    ztpayload::fill(7, 42, b.data(), n);
    EXPECT_TRUE(ztpayload::check(7, 42, b.data(), n));
    // An empty message has no byte that could differ, so the checks for a mismatch do not apply.
    if (n == 0) continue;
    EXPECT_FALSE(ztpayload::check(7, 43, b.data(), n));
    // Eight bytes hold only the index and the checksum of nothing.
    if (n != 8) {
      EXPECT_FALSE(ztpayload::check(8, 42, b.data(), n));
    }
    // Up to 16 bytes, each position is tried; for 1000 the step is 62, which gives 17 positions
    // from 0 to 992.
    for (size_t k = 0; k < n; k += (n > 16 ? n / 16 : 1)) {
      b[k] ^= 0x10;
      EXPECT_FALSE(ztpayload::check(7, 42, b.data(), n)) << k;
      // Flipping the same bit again restores the byte, so each round tests a single wrong byte.
      b[k] ^= 0x10;
    }
  }
}
