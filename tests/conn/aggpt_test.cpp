// Aggregated ports in private namespaces: one member per used address on
// networks of their own, the aggregated port id, flags, the port poll
// array, socket buffers, and that a failed creation and a deletion leave no
// descriptor behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "aggptkit.h"
#include "core/conn_hooks.h"

using aggptkit::Ctx;
using aggptkit::dotted;
using aggptkit::nip;

namespace {

// Four addresses on lo, each in a /24 of its own.
zt_netns_opts four_nets() {
  zt_netns_opts o;
  for (const char *ip : {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1", "10.1.0.9"})
    o.lo_addrs.push_back({ip, 24, ""});
  return o;
}

struct addrcase {
  std::vector<const char *> ips;
};

// Ctx::setup takes an initializer list, whose length is fixed when compiling, so each size is
// spelled out. ips must hold one to four entries: the default branch reads ips[0] to ips[3]
// whatever the real size is.
int setup_with(Ctx &t, const std::vector<const char *> &ips, uint32_t aflags = ANT_OFF) {
  switch (ips.size()) {
    case 1: return t.setup({ips[0]}, ZELVO_NSM_NORMALANT, aflags);
    case 2: return t.setup({ips[0], ips[1]}, ZELVO_NSM_NORMALANT, aflags);
    case 3: return t.setup({ips[0], ips[1], ips[2]}, ZELVO_NSM_NORMALANT, aflags);
    default: return t.setup({ips[0], ips[1], ips[2], ips[3]}, ZELVO_NSM_NORMALANT, aflags);
  }
}

TEST(AggPort, OneMemberPerAddressOnItsNetwork) {
  const addrcase cases[] = {{{"10.1.0.1", "10.2.0.1"}},
                            {{"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1"}}};
  ZT_NETNS(four_nets(), [&] {
    for (const addrcase &c : cases) {
      const uint32_t n = static_cast<uint32_t>(c.ips.size());
      SCOPED_TRACE(n);
      // Counted before the context exists, so the later fds0 + n also shows that building the
      // context and its network set-up leaves no descriptor open.
      const int fds0 = zt_count_fds();
      Ctx t;
      ASSERT_EQ(setup_with(t, c.ips), 1) << t.err.oi_zelvooserr;
      // The counter moves by one for each socket made and for each socket closed. With four
      // addresses it stands at seq0 + 4 after the creation and at seq0 + 8 after the deletion.
      const uint64_t seq0 = t.ctx->sockseq_zelvoctx;
      // The caller clears the id; unused entries stay clear, byte 0 keeps
      // its upper bits.
      std::memset(t.admin_id(), 0, sizeof(zelvoaggpid));
      // The low three bits of 0xa8 are clear and take the member count: two members give 0xaa,
      // four give 0xac. A creation that stored the plain count would lose the upper bits.
      t.admin_id()->ptcnt_zelvoaggpid = 0xa8;
      ASSERT_EQ(t.make_admin(), 1) << t.err.op_zelvooserr;
      EXPECT_EQ(zt_count_fds(), fds0 + static_cast<int>(n));
      EXPECT_EQ(t.ctx->sockseq_zelvoctx, seq0 + n);

      const zelvoaggpt &a = *t.admin();
      const zelvoaggpid &id = *t.admin_id();
      EXPECT_EQ(a.ptcnt_zelvoaggpt, n);
      EXPECT_EQ(id.ptcnt_zelvoaggpid, 0xa8 | n);
      EXPECT_EQ(id.proto_zelvoaggpid, ZELVO_PROTO_UDP);
      // The MTU sits in bytes 2 and 3 of the id and is copied out to keep clear of alignment and
      // aliasing trouble. 65535 is the most these two bytes can hold; the usual loopback MTU of
      // 65536 would not fit.
      uint16_t mtu;
      std::memcpy(&mtu, reinterpret_cast<const uint8_t *>(&id) + 2, 2);
      EXPECT_EQ(mtu, 65535);
      EXPECT_EQ(a.flags_zelvoaggpt, ZELVO_APT_ORDINARY);  // monitor off, no zero copy
      EXPECT_EQ(a.affipcnt_zelvoaggpt, 0u);
      for (uint32_t i = 0; i < n; i++) {
        const zelvoaggmem &m = a.pt_zelvoaggpt[i];
        const int fd = m.pt_zelvoaggmem.sock_szelvot.fd_sszelvosock;
        // The address and port come from the kernel, so the id is checked against what was really
        // bound and not against the library's own record. Both sides are in network byte order,
        // hence no ntohs.
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        EXPECT_EQ(dotted(sa.sin_addr.s_addr), c.ips[i]);
        EXPECT_EQ(id.ip_zelvoaggpid[i], nip(c.ips[i]));
        EXPECT_EQ(id.port_zelvoaggpid[i], sa.sin_port);
        // Members of one port share its port number.
        EXPECT_EQ(id.port_zelvoaggpid[i], id.port_zelvoaggpid[0]);
        EXPECT_EQ(id.mask_zelvoaggpid[i], 24);
        // With the monitor off a station id names the network only.
        EXPECT_EQ(m.nsmid_zelvoaggmem, zelvo_nsmid(i, 0));
        EXPECT_EQ(m.nsmid_zelvoaggmem, t.ctx->net_zelvoctx.ownid_zelvoctxnet[i]);
        // With one member per network the member index and the network index are the same. They
        // part in all-addresses mode, where lidx stays 0 while idx counts on.
        EXPECT_EQ(m.idx_zelvoaggmem, i);
        EXPECT_EQ(m.lidx_zelvoaggmem, i);
        EXPECT_EQ(m.route_zelvoaggmem, 0);
        EXPECT_EQ(m.route_upd_zelvoaggmem, 0);
      }
      for (uint32_t i = n; i < ZELVO_MAXPT; i++) {
        EXPECT_EQ(id.ip_zelvoaggpid[i], 0u);
        EXPECT_EQ(id.port_zelvoaggpid[i], 0);
        EXPECT_EQ(id.mask_zelvoaggpid[i], 0);
      }

      ASSERT_EQ(zelvo_deleteport(&t.err, t.ctx, t.admin()), 1);
      // Keeps the destructor of Ctx from deleting the port once more.
      t.admin_made = false;
      EXPECT_EQ(t.admin()->ptcnt_zelvoaggpt, 0u);
      EXPECT_EQ(t.ctx->sockseq_zelvoctx, seq0 + 2 * n);
      EXPECT_EQ(zt_count_fds(), fds0 + 0);
      // A second deletion finds nothing to close.
      EXPECT_EQ(zelvo_deleteport(&t.err, t.ctx, t.admin()), 1);
      EXPECT_EQ(t.ctx->sockseq_zelvoctx, seq0 + 2 * n);
    }
  });
}

TEST(AggPort, FlagsAndTraces) {
  ZT_NETNS(four_nets(), [] {
    struct fcase2 {
      uint32_t aflags;
      uint16_t flags;
      const char *nsm;
    };
    // The two expected station ids of member 1 differ only in the last digit, which is 0 with the
    // monitor off and 1 with it on.
    for (const fcase2 &c : {fcase2{ANT_OFF, ZELVO_APT_ORDINARY, "0x14010000"},
                            fcase2{ZELVO_ANT_CLIENT, ZELVO_APT_ORDINARY | ZELVO_APT_MONON,
                                   "0x14010001"}}) {
      Ctx t;
      ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1"}, ZELVO_NSM_NORMALANT, c.aflags), 1);
      // Must come before make_admin, because the lines under test are written while the port is
      // being made.
      t.trace(1, 0x40000);
      ASSERT_EQ(t.make_admin(), 1);
      EXPECT_EQ(t.admin()->flags_zelvoaggpt, c.flags);
      // The port number is known only once the port exists, so the expected text is put together
      // afterwards. The id holds it in network order, the trace prints it in host order.
      const std::string port = std::to_string(ntohs(t.admin_id()->port_zelvoaggpid[0]));
      EXPECT_EQ(t.lines(("zelvo_createport: aggpt[1] 10.2.0.1:" + port + " (r:1,nsm:" + c.nsm +
                         ")\n")
                            .c_str(),
                        ZELVO_LBL_CLEAR),
                1u);
      // The expected text uses the library's own redaction, so this checks which label gets the
      // redacted address and not how an address is shortened.
      char r[SZELVO_IPSTR_LEN];
      szelvo_ipstr_redact(nip("10.2.0.1"), r, sizeof r);
      EXPECT_EQ(t.lines((std::string("zelvo_createport: aggpt[1] ") + r + "(redacted):" + port +
                         " (r:1,nsm:" + c.nsm + ")\n")
                            .c_str(),
                        ZELVO_LBL_VAR),
                1u);
      // Two members, each traced once in clear and once redacted, make four lines. Any further
      // line would be a duplicate or carry the wrong label.
      EXPECT_EQ(t.lines("zelvo_createport: aggpt["), 4u);
    }
  });
}

TEST(AggPort, AllAddressesModeKeepsTheAffinityList) {
  ZT_NETNS(four_nets(), [] {
    Ctx t;
    ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1"}), 1);
    // Three configured addresses of which the first and the third are used.
    zelvoctxnet &n = t.ctx->net_zelvoctx;
    n.ips_zelvoctxnet[0] = nip("10.1.0.1");
    n.ips_zelvoctxnet[1] = nip("10.1.0.9");
    n.ips_zelvoctxnet[2] = nip("10.2.0.1");
    n.nips_zelvoctxnet = 3;
    // Without the context's permission the flag is ignored.
    ASSERT_EQ(t.make_admin(ZELVO_CPT_ALLIPS), 1);
    EXPECT_EQ(t.admin()->ptcnt_zelvoaggpt, 2u);
    EXPECT_EQ(t.admin()->flags_zelvoaggpt, ZELVO_APT_ORDINARY);
    // The next creation fills the same port object, so the two sockets made here have to be closed
    // first or their descriptors would be lost.
    ASSERT_EQ(zelvo_deleteport(&t.err, t.ctx, t.admin()), 1);

    t.ctx->iflags_zelvoctx |= ZELVO_IFLG_ALLIPS;
    std::memset(t.admin_id(), 0, sizeof(zelvoaggpid));
    ASSERT_EQ(t.make_admin(ZELVO_CPT_ALLIPS), 1);
    const zelvoaggpt &a = *t.admin();
    EXPECT_EQ(a.ptcnt_zelvoaggpt, 3u);
    EXPECT_EQ(a.flags_zelvoaggpt, ZELVO_APT_ALLIPS);
    ASSERT_EQ(a.affipcnt_zelvoaggpt, 2u);
    EXPECT_EQ(a.affips_zelvoaggpt[0], 0);
    EXPECT_EQ(a.affips_zelvoaggpt[1], 2);
    for (uint32_t i = 0; i < 3; i++) {
      EXPECT_EQ(t.admin_id()->ip_zelvoaggpid[i], n.ips_zelvoctxnet[i]);
      EXPECT_EQ(t.admin_id()->mask_zelvoaggpid[i], 24);  // network 0's
      EXPECT_EQ(a.pt_zelvoaggpt[i].nsmid_zelvoaggmem, n.ownid_zelvoctxnet[0]);
      EXPECT_EQ(a.pt_zelvoaggpt[i].lidx_zelvoaggmem, 0);
      EXPECT_EQ(a.pt_zelvoaggpt[i].idx_zelvoaggmem, i);
    }
  });
}

TEST(AggPort, FailedMemberClosesTheMembersMade) {
  ZT_NETNS(four_nets(), [] {
    // Taken outside the inner block, so the last check of the test also covers what the context
    // and the fault library hold until they are destroyed.
    const int fds0 = zt_count_fds();
    {
      // The third socket of four cannot be made.
      Ctx t(true);
      ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1"}), 1);
      // Set only after the set-up has succeeded, so the fault cannot strike there.
      t.faults("fail:call=socket,errno=EMFILE,nth=3");
      // A second count with the context in place: comparing with it after the failure shows the
      // effect of the port alone.
      const int fds1 = zt_count_fds();
      const uint64_t seq0 = t.ctx->sockseq_zelvoctx;
      EXPECT_EQ(t.make_admin(), 2);
      EXPECT_EQ(t.err.oserrno_zelvooserr, static_cast<uint32_t>(EMFILE));
      EXPECT_EQ(zt_count_fds(), fds1);
      // The count goes back to zero although two members had been made. make_admin also leaves
      // admin_made false on a failure, so the destructor does not delete the port.
      EXPECT_EQ(t.admin()->ptcnt_zelvoaggpt, 0u);
      EXPECT_EQ(t.ctx->sockseq_zelvoctx, seq0 + 4);  // two made, two closed
      EXPECT_EQ(t.ctx->osctx_zelvoctx.nports_szelvoctx, 0u);
      // The caller's deletion then has nothing left to do.
      EXPECT_EQ(zelvo_deleteport(&t.err, t.ctx, t.admin()), 1);
    }
    EXPECT_EQ(zt_count_fds(), fds0);
  });
}

TEST(AggPort, DeletionClosesEveryMemberWhenOneFails) {
  ZT_NETNS(four_nets(), [] {
    Ctx t(true);
    ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1"}), 1);
    const int fds0 = zt_count_fds();
    ASSERT_EQ(t.make_admin(), 1);
    EXPECT_EQ(zt_count_fds(), fds0 + 4);
    // The fault library leaves the socket of a failed close open (the
    // kernel would have closed it); the test closes it afterwards.
    const int failing = zelvo_aggpt_os(t.admin(), 1)->sock_szelvot.fd_sszelvosock;
    t.faults("fail:call=close,errno=EIO,nth=2");
    // A fresh error record, so the EIO found in it can only come from this deletion.
    zelvooserr e{};
    EXPECT_EQ(zelvo_deleteport(&e, t.ctx, t.admin()), 2);
    t.admin_made = false;
    EXPECT_EQ(e.oserrno_zelvooserr, static_cast<uint32_t>(EIO));
    // Members 0, 2 and 3 are closed and member 1 stays open, so one failed close must not end the
    // loop over the members, even though the call returns 2.
    EXPECT_EQ(zt_count_fds(), fds0 + 1);
    EXPECT_EQ(close(failing), 0);
    EXPECT_EQ(zt_count_fds(), fds0);
    EXPECT_EQ(t.ctx->osctx_zelvoctx.nports_szelvoctx, 0u);
    for (uint32_t i = 0; i < 4; i++)
      EXPECT_EQ(zelvo_aggpt_os(t.admin(), i)->sock_szelvot.fd_sszelvosock, -1) << i;
  });
}

TEST(AggPort, PortArrayAtTwentySixPortsInUse) {
  ZT_NETNS(four_nets(), [] {
    Ctx t;
    ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1"}), 1);
    t.trace(2, 0x40000);
    // The test client counts allocations by tag, which is how the test sees whether and how often
    // the port array was allocated.
    const char *tag = "zelvomem:ptarr:38991";
    zelvoctxconn &c = t.ctx->conn_zelvoctx;
    zelvorgnstate &r = t.ctx->rgn_zelvoctx.rgnst_zelvoctx;
    // 20 client ports + 1 + 2 separate + 3 regions - 1 shared = 25.
    c.npt_zelvoctx = 20;
    c.nsports_zelvoctx = 2;
    r.nrgns_zelvorgnstate = 3;
    r.nshrgns_zelvorgnstate = 1;
    // Ports of the test's own, since all three must exist at the same time and the context has
    // room for one admin port.
    zelvoaggpt p[3];
    zelvoaggpid id[3] = {};
    ASSERT_EQ(zelvo_createport(&t.err, t.ctx, &p[0], &id[0], nullptr, 0), 1);
    // 25 ports in use stay below the default of 26, so no array is made yet.
    EXPECT_EQ(c.ptarr_zelvoctx, nullptr);
    EXPECT_EQ(t.client.tags[tag].allocs, 0u);
    // The RDMA port makes 26.
    t.ctx->iflags_zelvoctx |= ZELVO_IFLG_RDMAPT;
    ASSERT_EQ(zelvo_createport(&t.err, t.ctx, &p[1], &id[1], nullptr, 0), 1);
    EXPECT_NE(c.ptarr_zelvoctx, nullptr);
    EXPECT_EQ(t.client.tags[tag].allocs, 1u);
    // With two addresses the array has 2 * 594 + 32 = 1220 entries, the max shown in the trace
    // line, of 8 bytes each: 9760 bytes in all.
    EXPECT_EQ(t.client.tags[tag].bytes, (2u * 594 + 32) * 8);
    EXPECT_EQ(t.lines("zelvo_createport: sport alloced - ipcnt: 2 npt: 20 nshpt: 2 nrgn: 3 nshrgn: 1 "
                      "rdma: 1 used: 26 default: 26 max: 1220\n"),
              1u);
    // Now 40 + 1 + 2 + 3 - 1 + 1 = 46 ports are in use, again over the default, but the array
    // already there is kept and the allocation count stays at 1.
    c.npt_zelvoctx = 40;
    ASSERT_EQ(zelvo_createport(&t.err, t.ctx, &p[2], &id[2], nullptr, 0), 1);
    EXPECT_EQ(t.client.tags[tag].allocs, 1u);
    // The destructor of Ctx deletes only the admin port, so these three are deleted here. The
    // array itself is left to the destructor.
    for (zelvoaggpt &a : p) EXPECT_EQ(zelvo_deleteport(&t.err, t.ctx, &a), 1);
  });
}

TEST(AggPort, PortArrayAllocationFailureMakesNoSocket) {
  ZT_NETNS(four_nets(), [] {
    Ctx t;
    ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1"}), 1);
    // 30 client ports and the one being made are 31, over the default of 26, so the creation has
    // to ask for the array.
    t.ctx->conn_zelvoctx.npt_zelvoctx = 30;
    t.client.fail_tag = "zelvomem:ptarr";
    const int fds0 = zt_count_fds();
    const uint64_t seq0 = t.ctx->sockseq_zelvoctx;
    EXPECT_EQ(t.make_admin(), 2);
    // Neither descriptors nor the socket counter have moved, which shows that the array is
    // allocated before the first socket and that nothing needs undoing when that fails.
    EXPECT_EQ(zt_count_fds(), fds0);
    EXPECT_EQ(t.ctx->sockseq_zelvoctx, seq0);
    EXPECT_EQ(t.ctx->conn_zelvoctx.ptarr_zelvoctx, nullptr);
    EXPECT_EQ(t.lines("zelvo_createport: sport malloc failed - ipcnt: 2 npt: 30 nshpt: 0 nrgn: 0 "
                      "nshrgn: 0 rdma: 0 used: 31 default: 26 max: 1220\n",
                      ZELVO_LBL_VAR),
              1u);
  });
}

// Order of the buffer requests the members see.
std::vector<std::pair<int, int>> g_setopts;
// Stands in for setsockopt in the context's socket table. It passes each call on, so that the
// kernel sizes checked later are real. The record is a global because a plain function pointer
// cannot carry state.
int record_setsockopt(int fd, int level, int opt, const void *v, socklen_t len) {
  if (level == SOL_SOCKET) g_setopts.push_back({fd, opt});
  return setsockopt(fd, level, opt, v, len);
}

TEST(AggPort, SocketBuffersReceiveFirstOnEveryMember) {
  ZT_NETNS(four_nets(), [] {
    Ctx t;
    ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1"}), 1);
    ASSERT_EQ(t.make_admin(), 1);
    // Hooked in after the port is made, so the calls made during creation go unrecorded.
    t.ctx->osctx_zelvoctx.lx_szelvoctx.cursf_sszelvoctx.setsockopt_f = record_setsockopt;
    g_setopts.clear();
    zelvo_set_udp_buf(t.ctx, t.admin(), 300000, ZELVO_UDPBUF_RCV | ZELVO_UDPBUF_SND);
    const int fd0 = zelvo_aggpt_os(t.admin(), 0)->sock_szelvot.fd_sszelvosock;
    const int fd1 = zelvo_aggpt_os(t.admin(), 1)->sock_szelvot.fd_sszelvosock;
    const std::vector<std::pair<int, int>> want = {
        {fd0, SO_RCVBUF}, {fd0, SO_SNDBUF}, {fd1, SO_RCVBUF}, {fd1, SO_SNDBUF}};
    EXPECT_EQ(g_setopts, want);
    for (uint32_t i = 0; i < 2; i++) {
      // At least, not exactly, since the kernel doubles the size and caps it. With a limit of
      // 212992, a request for 300000 reads back as 425984, which still passes.
      EXPECT_GE(aggptkit::sockbuf(zelvo_aggpt_os(t.admin(), i), SO_RCVBUF), 300000);
      EXPECT_GE(aggptkit::sockbuf(zelvo_aggpt_os(t.admin(), i), SO_SNDBUF), 300000);
    }
    // Only the kinds asked for; a smaller size lowers nothing.
    g_setopts.clear();
    zelvo_set_udp_buf(t.ctx, t.admin(), 4000000, ZELVO_UDPBUF_SND);
    EXPECT_EQ(g_setopts, (std::vector<std::pair<int, int>>{{fd0, SO_SNDBUF}, {fd1, SO_SNDBUF}}));
    g_setopts.clear();
    zelvo_set_udp_buf(t.ctx, t.admin(), 1000, ZELVO_UDPBUF_RCV | ZELVO_UDPBUF_SND);
    EXPECT_TRUE(g_setopts.empty());
  });
}

// What the kernel reports for a buffer raised to size from its default:
// twice the size set, capped by its limit unless forced; a size below the
// default changes nothing.
int expected_buf(const char *kind, int size, bool forced) {
  const int dflt = aggptkit::proc_int(("/proc/sys/net/core/" + std::string(kind) + "_default").c_str());
  const int max = aggptkit::proc_int(("/proc/sys/net/core/" + std::string(kind) + "_max").c_str());
  // With a default and a limit of 212992, for example, 0x20000 (131072) stays at 212992, 0x40000
  // (262144) gives 425984, and 0x200000 forced gives 4194304.
  if (size < dflt) return dflt;
  return 2 * (forced ? size : std::min(size, max));
}

TEST(AggPort, AdminBuffersAtCreation) {
  ZT_NETNS(four_nets(), [] {
    for (bool big : {false, true}) {
      // Each case needs new sockets, as a smaller request never lowers a buffer that has already
      // been raised.
      Ctx t;
      ASSERT_EQ(t.setup({"10.1.0.1"}), 1);
      ASSERT_EQ(t.make_admin(), 1);
      zelvo_size_admin_bufs(t.ctx, big);
      EXPECT_EQ(t.ctx->rcvbuf_zelvoctx, big ? 0x200000u : 0x20000u);
      EXPECT_EQ(t.ctx->sndbuf_zelvoctx, 0x40000u);
      const szelvot *pt = zelvo_aggpt_os(t.admin(), 0);
      // The kernel reports twice the size set, capped by its limits
      // unless forced.
      EXPECT_EQ(aggptkit::sockbuf(pt, SO_SNDBUF), expected_buf("wmem", 0x40000, false));
      // Only the big receive buffer is expected to pass the kernel's limit. The small one and the
      // send buffer remain subject to it.
      EXPECT_EQ(aggptkit::sockbuf(pt, SO_RCVBUF),
                big ? expected_buf("rmem", 0x200000, true) : expected_buf("rmem", 0x20000, false));
    }
  });
}

TEST(AggPort, RdsIdCarriesNoMtu) {
  ZT_NETNS(four_nets(), [] {
    {
      Ctx t(false, nullptr, true);
      ASSERT_EQ(t.setup({"10.1.0.1", "10.2.0.1"}), 1) << t.err.oi_zelvooserr;
      // The stand-in keeps a descriptor of its own from its first socket on.
      const int fds0 = zt_count_fds();
      // Stops here if the context is not on RDS, since the byte layout checked below would then be
      // that of another transport.
      ASSERT_TRUE(zelvo_rds_on(t.ctx));
      std::memset(t.admin_id(), 0, sizeof(zelvoaggpid));
      ASSERT_EQ(t.make_admin(), 1) << t.err.op_zelvooserr << " " << t.err.oi_zelvooserr;
      const uint8_t *b = reinterpret_cast<const uint8_t *>(t.admin_id());
      // The id was cleared before the creation, so byte 0 is the bare member count. Bytes 2 and 3,
      // which carry the MTU on UDP, stay zero.
      EXPECT_EQ(b[0], 2);
      EXPECT_EQ(b[1], ZELVO_PROTO_RDS);
      EXPECT_EQ(b[2], 0);
      EXPECT_EQ(b[3], 0);
      for (uint32_t i = 0; i < 2; i++) {
        const szelvot *pt = zelvo_aggpt_os(t.admin(), i);
        EXPECT_EQ(pt->sock_szelvot.proto_sszelvosock, SZELVO_PROTO_RDS);
        EXPECT_EQ(t.admin_id()->ip_zelvoaggpid[i], pt->ip_szelvot);
        EXPECT_EQ(t.admin_id()->port_zelvoaggpid[i], pt->port_szelvot);
      }
      // Zero-copy capable sockets on the stand-in's InfiniBand transport.
      const bool zc = (zelvo_aggpt_os(t.admin(), 0)->sock_szelvot.flags_sszelvosock &
                       SSZELVOSOCK_ZCOPY) != 0;
      EXPECT_EQ(t.admin()->flags_zelvoaggpt & ZELVO_APT_ZCOPY, zc ? ZELVO_APT_ZCOPY : 0);

      // QoS on further RDS ports: asked for, supported, and the level not
      // yet taken.
      t.trace(1, 0x40000);
      struct qcase {
        uint32_t iflags;
        bool taken;
        // The trace line expected, or nullptr when the creation must not touch QoS at all.
        const char *line;
      };
      const qcase cases[] = {
          {ZELVO_IFLG_QOSREQ, false, "zelvo_createport: setting QOS to 4 for KVT-IPC\n"},
          {ZELVO_IFLG_QOSREQ | ZELVO_IFLG_QOS2LANE, false,
           "zelvo_createport: setting QOS to 0 for KVT-IPC\n"},
          {ZELVO_IFLG_QOSREQ, true, nullptr},
          {ZELVO_IFLG_QOSREQ | ZELVO_IFLG_NOQOS, false, nullptr},
          {0, false, nullptr},
      };
      // NOQOS is taken out of the base flags, so that it is set only in the case that names it.
      const uint32_t keep = t.ctx->iflags_zelvoctx & ~ZELVO_IFLG_NOQOS;
      for (const qcase &c : cases) {
        t.ctx->iflags_zelvoctx = keep | c.iflags;
        // A reference, so the assignments below change the context's own slot. A non-null entry
        // marks the level as taken, and the admin port merely serves as a valid pointer.
        zelvoaggpt *&slot = t.ctx->conn_zelvoctx.qos_port_zelvoctx[4];
        slot = c.taken ? t.admin() : nullptr;
        // Drops the lines of the cases before, as the counts below are per case.
        t.client.lines.clear();
        zelvoaggpt p;
        zelvoaggpid id{};
        ASSERT_EQ(zelvo_createport(&t.err, t.ctx, &p, &id, nullptr, 0), 1);
        EXPECT_EQ(t.lines("setting QOS"), c.line ? 1u : 0u) << c.iflags;
        if (c.line) {
          EXPECT_EQ(t.lines(c.line), 1u);
        }
        // Cleared before p goes out of scope, so the slot neither points to a dead port nor
        // carries over into the next case.
        slot = nullptr;
        EXPECT_EQ(zelvo_deleteport(&t.err, t.ctx, &p), 1);
      }
      EXPECT_EQ(zelvo_deleteport(&t.err, t.ctx, t.admin()), 1);
      t.admin_made = false;
      EXPECT_EQ(zt_count_fds(), fds0);
    }
  });
}

}  // namespace
