// The poll set between waits: a port made after one wait is in the next
// wait's set and its datagrams are read; once deleted, its sockets are in
// no set any more.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "../conn/portkit.h"
#include "core/aggport_rec.h"
#include "engine/wait.h"
#include "zt_udppeer.h"

using namespace connkit;
using namespace portkit;

namespace {

std::vector<int> polled_fds(Ctx &c) {
  std::vector<szelvot *> socks(4096);
  const uint32_t n = zelvo_enumerate_ports(c.ctx, 1, socks.data(),
                                           static_cast<uint32_t>(socks.size()), nullptr, 0);
  std::vector<int> fds;
  for (uint32_t i = 0; i < n && i < socks.size(); i++)
    fds.push_back(socks[i]->sock_szelvot.fd_sszelvosock);
  return fds;
}

bool has(const std::vector<int> &v, int fd) { return std::find(v.begin(), v.end(), fd) != v.end(); }

TEST(PollSet, APortMadeOrDeletedBetweenWaitsIsPolledOrNot) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const std::vector<int> before = polled_fds(c);
    ASSERT_FALSE(before.empty());

    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvoaggpt *apt = &p->addr_zelvot;
    ASSERT_GE(zelvo_aggpt_count(apt), 1u);
    szelvot *os = zelvo_aggpt_os(apt, 0);
    const int fd = os->sock_szelvot.fd_sszelvosock;
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(has(before, fd));
    EXPECT_TRUE(has(polled_fds(c), fd)) << "the new port is in the next set";

    // A datagram to the new port is read by the next wait.
    zt_udp_sock peer("127.0.0.1");
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    peer.send(junk, sizeof junk, os->ip_szelvot, os->port_szelvot);
    uint8_t b;
    for (int i = 0; i < 200 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0; i++) usleep(1000);
    ASSERT_GE(recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT), 0);
    for (int i = 0; i < 20 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0; i++) c.wait(10);
    EXPECT_LT(recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "read by a wait";

    // Deleted: no set holds its socket.
    ASSERT_EQ(p.remove(c.ctx), 1);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const std::vector<int> after = polled_fds(c);
    EXPECT_FALSE(has(after, fd));
    EXPECT_EQ(after.size(), before.size());
  });
}

}  // namespace
