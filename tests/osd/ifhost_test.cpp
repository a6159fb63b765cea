// The host's own address from its host name: found when a local interface
// carries it, otherwise every listed IPv4 address costs a full set of
// lookups (counted through the sleep seam) and the last lookup's report
// stands.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "iftestkit.h"

using iftest::Env;

namespace {

// The IPv4 entries getaddrinfo lists for this host's name, in order.
std::vector<uint32_t> host_v4() {
  std::vector<uint32_t> out;
  char host[65] = {};
  if (gethostname(host, sizeof host - 1) != 0) return out;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, nullptr, &res) != 0) return out;
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr->sa_family != AF_INET) continue;
    sockaddr_in sin;
    std::memcpy(&sin, ai->ai_addr, sizeof sin);
    if (sin.sin_addr.s_addr != 0) out.push_back(sin.sin_addr.s_addr);
  }
  freeaddrinfo(res);
  return out;
}

TEST(IfHost, FirstLocalAddressOfTheHostName) {
  const std::vector<uint32_t> v4 = host_v4();
  if (v4.empty()) GTEST_SKIP() << "the host name has no IPv4 address";
  ZT_NETNS({}, [&] {
    const std::string ip = iftest::dotted(v4.back());
    if (ip != "127.0.0.1") {
      ASSERT_EQ(zt_if_add_addr("lo", ip.c_str(), 32), 0);
    }
    Env env;
    uint32_t got = 0;
    ASSERT_EQ(szelvo_iphost(&env.err, env.os, &got), SZELVO_SUCC);
    EXPECT_EQ(got, v4.back());
    // Every entry before the local one was tried in full.
    unsigned before = 0;
    for (uint32_t a : v4) {
      if (a == v4.back()) break;
      if (a != htonl(INADDR_LOOPBACK)) before++;
    }
    EXPECT_EQ(iftest::g_sleeps, before * (SZELVO_IF_TRIES - 1));
  });
}

TEST(IfHost, NoLocalAddress) {
  const std::vector<uint32_t> v4 = host_v4();
  if (v4.empty()) GTEST_SKIP() << "the host name has no IPv4 address";
  ZT_NETNS({}, [&] {
    // The namespace's lo carries 127.0.0.1 only; without it nothing the
    // host name lists is local.
    ASSERT_EQ(zt_if_del_addr("lo", "127.0.0.1", 8), 0);
    Env env;
    uint32_t got = 0;
    EXPECT_EQ(szelvo_iphost(&env.err, env.os, &got), SFAIL);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(iftest::g_sleeps, v4.size() * (SZELVO_IF_TRIES - 1));
    EXPECT_STREQ(env.err.op_zelvooserr, "if_not_found");
    EXPECT_STREQ(env.err.loc_zelvooserr, "zelvovaddr9");
  });
}

TEST(IfHost, HostNameWithoutAddress) {
  ZT_NETNS({}, [] {
    if (unshare(CLONE_NEWUTS) != 0) {
      std::fprintf(stderr, "no private host name here (unshare: %s); nothing to test\n",
                   std::strerror(errno));
      return;
    }
    const char name[] = "zelvo-nohost.invalid";
    ASSERT_EQ(sethostname(name, sizeof name - 1), 0);
    addrinfo *res = nullptr;
    const int g = getaddrinfo(name, nullptr, nullptr, &res);
    if (res != nullptr) freeaddrinfo(res);
    ASSERT_NE(g, 0);
    Env env;
    uint32_t got = 0;
    EXPECT_EQ(szelvo_iphost(&env.err, env.os, &got), SFAIL);
    EXPECT_EQ(env.err.code_zelvooserr, ZELVO_PAL_OSERR_OS);
    EXPECT_STREQ(env.err.op_zelvooserr, "getaddrinfo");
    EXPECT_STREQ(env.err.loc_zelvooserr, "zelvoiphost2");
    EXPECT_EQ(env.err.oserrno_zelvooserr, static_cast<uint32_t>(g));
    EXPECT_EQ(iftest::g_sleeps, 0u);
  });
}

}  // namespace
