// QoS ports on the RDS stand-in: the support check on the admin port, QoS
// ports made per level, levels set on a given port, and OS failures that
// mark QoS unavailable instead of ending the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "aggptkit.h"
#include "conn/connect.h"
#include "../rdsstub/zelvords.h"

using namespace aggptkit;

namespace {

// Two addresses in separate /24 networks, one for each socket of the admin port.
zt_netns_opts two_nets() {
  zt_netns_opts o;
  for (const char *ip : {"10.1.0.1", "10.2.0.1"}) o.lo_addrs.push_back({ip, 24, ""});
  return o;
}

// The type of service the stand-in holds for a socket.
int tos_of(const szelvot *pt) {
  // Static, so the library is opened once per process. For a library that is already loaded,
  // dlopen returns the loaded instance, so the query reaches the same socket state.
  static void *lib = dlopen(ZELVO_RDSLIB, RTLD_NOW);
  int (*fn)(int, unsigned long, ...) = nullptr;
  void *p = lib != nullptr ? dlsym(lib, "zelvosock_ioctl") : nullptr;
  // Failures are negative, -2 for a missing library or symbol and -1 for a refused query, so they
  // can't be mistaken for a type of service, which is 0 to 255.
  if (p == nullptr) return -2;
  // The address is copied rather than cast because C++ does not guarantee a conversion from an
  // object pointer to a function pointer.
  std::memcpy(&fn, &p, sizeof p);
  uint8_t tos = 0xff;
  if (fn(pt->sock_szelvot.fd_sszelvosock, ZELVORDS_SIOCGETTOS, &tos) != 0) return -1;
  return tos;
}

// An RDS context with its two-socket admin port made while QoS is not
// marked unavailable.
struct RdsCtx : Ctx {
  RdsCtx() : Ctx(false, nullptr, true) {}
  bool made() {
    if (setup({"10.1.0.1", "10.2.0.1"}) != 1) return false;
    // Cleared between setup and making the admin port: the support check does nothing once the
    // flag is set, so clearing it later would leave the sockets unasked.
    ctx->iflags_zelvoctx &= ~ZELVO_IFLG_NOQOS;
    return make_admin() == 1;
  }
};

TEST(Qos, SupportedSocketsGetQosPortsPerLevel) {
  ZT_NETNS(two_nets(), [] {
    RdsCtx t;
    ASSERT_TRUE(t.made());
    EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
    t.trace(5, 0x40000);
    // A reference to the context's own slot, so it shows the port that the next call stores there,
    // and the reset at the end clears the context's pointer too.
    zelvoaggpt *&slot = t.ctx->conn_zelvoctx.qos_port_zelvoctx[3];
    // A null port asks for a new port for the level, kept in the slot of that number.
    zelvo_set_qos_pt(t.ctx, nullptr, 3);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(t.lines("Creating QoS port for VIP Large messages"), 1u);
    EXPECT_EQ(t.lines("QOS level VIP Large successfully set"), 1u);
    EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_QOSPT, 0u);
    ASSERT_EQ(zelvo_aggpt_count(slot), 2u);
    for (uint32_t i = 0; i < 2; i++) EXPECT_EQ(tos_of(zelvo_aggpt_os(slot, i)), 3);
    // A given port gets the level and is not stored.
    t.client.lines.clear();
    zelvo_set_qos_pt(t.ctx, t.admin(), 1);
    EXPECT_EQ(t.ctx->conn_zelvoctx.qos_port_zelvoctx[1], nullptr);
    // The type of service is not the level number: level 1 reads back as 7, while level 3 above
    // reads back as 3.
    EXPECT_EQ(tos_of(zelvo_aggpt_os(t.admin(), 0)), 7);
    EXPECT_EQ(t.lines("Setting QoS level VIP Small for port"), 1u);
    // The test takes the port down itself: its sockets first, then its memory, then the slot, so
    // that the context keeps no pointer to freed memory.
    EXPECT_EQ(zelvo_deleteport(&t.err, t.ctx, slot), 1);
    zelvo_freei(t.ctx, slot, "test", 0);
    slot = nullptr;
  });
}

TEST(Qos, LevelWithoutSlotIsRefused) {
  ZT_NETNS(two_nets(), [] {
    RdsCtx t;
    ASSERT_TRUE(t.made());
    // The level is an index into the context's slots, so one without a slot has to be turned away
    // before anything is allocated or marked.
    for (const uint32_t level : {7u, 255u, 0xffffffffu}) {
      // One context serves all the levels, so the lines are cleared to count those of this level
      // alone.
      t.client.lines.clear();
      zelvo_set_qos_pt(t.ctx, nullptr, level);
      EXPECT_EQ(t.lines("Failed to set QoS Level for UNKNOWN QOS LEVEL"), 1u);
      EXPECT_EQ(t.client.tag_prefix("zelvomem:qospt").allocs, 0u);
      EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_QOSPT, 0u);
    }
  });
}

TEST(Qos, FailuresMarkQosUnavailable) {
  ZT_NETNS(two_nets(), [] {
    {
      SCOPED_TRACE("port allocation");
      RdsCtx t;
      ASSERT_TRUE(t.made());
      t.client.fail_tag = "zelvomem:qospt";
      zelvo_set_qos_pt(t.ctx, nullptr, 4);
      EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
      EXPECT_EQ(t.ctx->conn_zelvoctx.qos_port_zelvoctx[4], nullptr);
    }
    {
      SCOPED_TRACE("setting the level");
      RdsCtx t;
      ASSERT_TRUE(t.made());
      szelvot *pt = zelvo_aggpt_os(t.admin(), 1);
      const int fd = pt->sock_szelvot.fd_sszelvosock;
      // Descriptor -1 makes the system call fail on the second socket only. The real one is put
      // back right after the call, so that teardown closes it and no descriptor leaks.
      pt->sock_szelvot.fd_sszelvosock = -1;
      zelvo_set_qos_pt(t.ctx, t.admin(), 4);
      pt->sock_szelvot.fd_sszelvosock = fd;
      EXPECT_EQ(t.lines("Failed to set QoS Level for Normal Small (4) Msg Port(1)"), 1u);
      EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
      // A level that could not be set does not count as a QoS port in use.
      EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_QOSPT, 0u);
    }
    {
      SCOPED_TRACE("asking for support");
      RdsCtx t;
      ASSERT_TRUE(t.made());
      szelvot *pt = zelvo_aggpt_os(t.admin(), 1);
      const int fd = pt->sock_szelvot.fd_sszelvosock;
      pt->sock_szelvot.fd_sszelvosock = -1;
      zelvo_check_qos_support(&t.err, t.ctx, 0);
      pt->sock_szelvot.fd_sszelvosock = fd;
      // Index 1 is the socket of the second address, the one whose descriptor was replaced.
      EXPECT_EQ(t.lines("QoS support failed on iface 10.2.0.1 (idx 1)"), 1u);
      EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
      // Once unavailable, nothing more is asked.
      t.client.lines.clear();
      zelvo_check_qos_support(&t.err, t.ctx, 2);
      EXPECT_EQ(t.client.lines.size(), 0u);
    }
  });
}

TEST(Qos, SocketsWithoutTypeOfServiceMeanNoQos) {
  ZT_NETNS(two_nets(), [] {
    // Set before the context and its sockets exist, so that it is in force when the admin port is
    // checked.
    setenv(ZELVORDS_ENV, "notos", 1);
    RdsCtx t;
    // Tracing is on before made(), because the line looked for is written while the admin port is
    // made.
    t.trace(3, 0x40000);
    ASSERT_TRUE(t.made());
    EXPECT_EQ(t.lines("QoS support is unavailable"), 1u);
    // made() cleared this flag just before the check, so finding it set shows that the check
    // itself set it.
    EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
    unsetenv(ZELVORDS_ENV);
  });
}

}  // namespace
