// RDS sockets over a stand-in table (this kernel has no RDS): transport
// selection and read-back, the zero-copy probe, and RDS port groups.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "portkit.h"

using portkit::g_rds;
using portkit::ip4;
using portkit::osenv;

namespace {

const zt_netns_opts kNs = portkit::netns({"127.0.0.2"});

struct TransCase {
  const char *name;
  // Requests and read-back values number the transports differently: IB is requested as 1 but
  // reads back as 0, while TCP is 2 both ways.
  uint16_t request;  // 0: none
  int set_errno, get_errno;
  int32_t get_value;
  // The answer to the zero-copy probe: 0 turns zero copy on, ENOPROTOOPT turns it off, and EINVAL
  // turns it off with a trace line, all without failing the creation.
  int freemr_errno;
  const char *ip;
  uint32_t sflags;
  int result;
  bool zcopy;
  std::vector<int> set, got;  // RDS-level options set and read, in order
  const char *op;             // on failure
  const char *trace;          // a line that must appear, or null
};

TEST(PortRds, TransportSelectionAndZeroCopyProbe) {
  ZT_NETNS(kNs, [] {
    // A transport that was selected or read back settles zero copy without a probe: on for IB, off
    // for TCP. If the kernel answers ENOPROTOOPT or EOPNOTSUPP, the probe decides, seen as option
    // 3 in the set list, but a request for TCP fails instead. The other errors in the table,
    // EINVAL on selection and EBADF on read-back, fail the creation.
    const TransCase cases[] = {
        {"IB selected", 1, 0, 0, 0, 0, "127.0.0.2", 0, SZELVO_SUCC, true, {9}, {}, nullptr, nullptr},
        {"TCP selected", 2, 0, 0, 0, 0, "127.0.0.2", 0, SZELVO_SUCC, false, {9}, {}, nullptr, nullptr},
        {"IB, no selection", 1, ENOPROTOOPT, 0, 0, 0, "127.0.0.2", 0, SZELVO_SUCC, true, {9, 3}, {},
         nullptr, "RDS does not support setting transport.\n"},
        {"IB, no selection, no zero copy", 1, EOPNOTSUPP, 0, 0, ENOPROTOOPT, "127.0.0.2", 0,
         SZELVO_SUCC, false, {9, 3}, {}, nullptr, nullptr},
        {"TCP, no selection", 2, ENOPROTOOPT, 0, 0, 0, "127.0.0.2", 0, SFAIL, false, {9}, {},
         "set trans: rds tcp", "IPC does not support creating RDS TCP socketon this kernel\n"},
        {"selection fails", 1, EINVAL, 0, 0, 0, "127.0.0.2", 0, SFAIL, false, {9}, {}, "set trans",
         "setsockopt(SO_RDS_TRANSPORT) failed errno 22\n"},
        {"reads back IB", 0, 0, 0, 0, 0, "127.0.0.2", 0, SZELVO_SUCC, true, {}, {9}, nullptr, nullptr},
        {"reads back TCP", 0, 0, 0, 2, 0, "127.0.0.2", 0, SZELVO_SUCC, false, {}, {9}, nullptr,
         nullptr},
        {"no read-back, probe fails oddly", 0, 0, ENOPROTOOPT, 0, EINVAL, "127.0.0.2",
         SZELVO_SOCK_TRC_RDS, SZELVO_SUCC, false, {3}, {9}, nullptr,
         "check_rdma on ip 127.0.0.2 failed with unexpected error 22\n"},
        {"no read-back traced", 0, 0, EOPNOTSUPP, 0, 0, "127.0.0.2", SZELVO_SOCK_TRC_RDS,
         SZELVO_SUCC, true, {3}, {9}, nullptr, "RDS does not support getting transport.\n"},
        {"read-back fails", 0, 0, EBADF, 0, 0, "127.0.0.2", SZELVO_SOCK_TRC_RDS, SFAIL, false, {},
         {9}, "get trans", "getsockopt(SO_RDS_TRANSPORT) failed errno 9\n"},
        {"loopback is not probed", 0, 0, ENOPROTOOPT, 0, 0, "127.0.0.1", 0, SZELVO_SUCC, false, {},
         {9}, nullptr, nullptr},
    };
    osenv e;
    // Declared after e, whose context it is given, so it is torn down first.
    portkit::rdsenv rds(e.os);
    const int base = zt_count_fds();
    for (const TransCase &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh script also zeroes the counters and option lists; otherwise the socket count of 1
      // would hold for the first row alone.
      g_rds = portkit::rdsscript{};
      g_rds.settrans_errno = c.set_errno;
      g_rds.gettrans_errno = c.get_errno;
      g_rds.gettrans_value = c.get_value;
      g_rds.freemr_errno = c.freemr_errno;
      e.clear();
      szelvocptext ext{};
      // The creation asserts on this value before it uses the extension, so it must be set even
      // when no transport is requested.
      ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
      if (c.request != 0) {
        // The flag is what makes the creation set a transport; without it the row goes down the
        // read-back path.
        ext.flags_szelvocptext = SZELVOCPTEXT_RDSTRANS;
        ext.rdstrans_szelvocptext = c.request;
      }
      szelvot p;
      szelvoptid id;
      EXPECT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_RDS, ip4(c.ip), 0, &p, &id, &ext,
                                    c.sflags),
                c.result);
      // One RDS socket per creation, also in the rows that probe.
      EXPECT_EQ(g_rds.rds_sockets, 1);
      EXPECT_EQ(g_rds.opts_set, c.set);
      EXPECT_EQ(g_rds.opts_got, c.got);
      if (c.trace != nullptr) {
        EXPECT_EQ(e.lines(c.trace), 1u) << c.trace;
      }
      if (c.result == SZELVO_SUCC) {
        EXPECT_EQ(p.sock_szelvot.proto_sszelvosock, SZELVO_PROTO_RDS);
        // Both sides are reduced to bool, since the masked flag is not 1 when set.
        EXPECT_EQ((p.sock_szelvot.flags_sszelvosock & SSZELVOSOCK_ZCOPY) != 0, c.zcopy);
        EXPECT_NE(p.port_szelvot, 0);
        EXPECT_EQ(szelvo_deleteport(&e.err, e.os, &p), SZELVO_SUCC);
      } else {
        EXPECT_STREQ(e.err.op_zelvooserr, c.op);
        EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosock");
        // With -1 in the record there is nothing left to delete, so this branch has no cleanup.
        EXPECT_EQ(p.sock_szelvot.fd_sszelvosock, -1);
      }
      // Success and failure must both end at the starting count, which also keeps one row from
      // upsetting the next.
      EXPECT_EQ(zt_count_fds(), base);
      EXPECT_EQ(e.os->nports_szelvoctx, 0u);
    }
  });
}

// The same EBADF as in the table above, but through the creation call without socket flags: the
// error record is still filled, and just the trace line is missing.
TEST(PortRds, ReadBackProblemsAreTracedOnlyWhenAsked) {
  ZT_NETNS(kNs, [] {
    osenv e;
    portkit::rdsenv rds(e.os);
    g_rds.gettrans_errno = EBADF;
    szelvot p;
    szelvoptid id;
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), &p, &id), SFAIL);
    EXPECT_STREQ(e.err.op_zelvooserr, "get trans");
    EXPECT_EQ(e.lines("SO_RDS_TRANSPORT"), 0u);
  });
}

// On UDP a nonzero port in the extension is the group's number, and the creation tries to bind it.
// On RDS it is neither used nor overwritten, so the preset 4444 must survive and the port must get
// another number.
TEST(PortRds, GroupPortsOnRdsTakeTheKernelsChoice) {
  ZT_NETNS(kNs, [] {
    osenv e;
    portkit::rdsenv rds(e.os);
    szelvocptext ext{};
    ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
    ext.flags_szelvocptext = SZELVOCPTEXT_REUSE;
    ext.port_szelvocptext = htons(4444);  // not asked for on RDS
    szelvot p;
    szelvoptid id;
    ASSERT_EQ(szelvo_createportex(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), 0, &p, &id,
                                  &ext, 0),
              SZELVO_SUCC);
    EXPECT_NE(p.port_szelvot, htons(4444));
    EXPECT_EQ(ext.port_szelvocptext, htons(4444));
    // No reuse was attempted, so there is no failed attempt to trace.
    EXPECT_EQ(e.lines("attempt to reuse port"), 0u);
    szelvo_deleteport(&e.err, e.os, &p);
  });
}

}  // namespace
