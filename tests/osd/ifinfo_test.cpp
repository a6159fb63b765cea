// Interface discovery against real interfaces in private namespaces: which
// entries match, what the records hold, refusals, retries counted through
// the sleep seam, the RDS rules and the inet-context keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "iftestkit.h"

using iftest::Env;

namespace {

// Common flags of the lookups in these tests; a case adds SZELVO_IF_NOWAIT, SZELVO_IF_BINDTEST,
// SZELVO_IF_PROTOANY or SZELVO_IF_INET on top.
constexpr uint32_t kFill = SZELVO_IF_FILL;

// Builds a string up to the first NUL, so that EXPECT_EQ compares the characters and not the
// array's address.
std::string name_of(const iattr &r) { return std::string(r.name_iattr); }

TEST(IfInfo, LoopbackAndSecondaryAddresses) {
  // Each lo_addrs entry is an address, a prefix length and a label. An empty label leaves the
  // entry under the plain name lo, while lo:a must come back as the record's name.
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}, {"10.9.0.1", 24, "lo:a"}}}, [] {
    Env env;
    struct Case {
      const char *ip;
      const char *name;
      const char *mask;
    };
    const Case cases[] = {
        {"127.0.0.1", "lo", "255.0.0.0"},
        {"127.0.0.2", "lo", "255.0.0.0"},
        {"10.9.0.1", "lo:a", "255.255.255.0"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.ip);
      iattr r;
      // The record starts as garbage, so a field the lookup fails to write shows up, and the zero
      // tail checked below must have been written by the lookup itself.
      std::memset(&r, 0x5a, sizeof r);
      ASSERT_EQ(env.lookup(c.ip, &r, kFill), SZELVO_SUCC);
      EXPECT_EQ(r.ip_iattr, inet_addr(c.ip));
      EXPECT_EQ(name_of(r), c.name);
      // 65535 is the largest MTU the lookup accepts; UnsupportedMtu covers the value one above it.
      EXPECT_EQ(r.mtu_iattr, 65535u);
      EXPECT_EQ(r.failed_iattr, 0u);
      EXPECT_EQ(r.up_iattr, 1u);
      EXPECT_EQ(r.running_iattr, 1u);
      EXPECT_EQ(r.family_iattr, SZELVO_IFFAM_OTHER);  // loopback hardware
      EXPECT_EQ(iftest::dotted(r.mask_iattr), c.mask);
      // The name is NUL-terminated and the rest of it zero.
      for (size_t i = std::strlen(r.name_iattr); i < sizeof r.name_iattr; i++)
        ASSERT_EQ(r.name_iattr[i], 0) << i;
    }
    // 127.0.0.1 answers only for itself; other loopback-net addresses are
    // found only when configured.
    iattr r;
    // With SZELVO_IF_NOWAIT a miss returns SRETRY after the first scan and leaves the retrying to
    // the caller, hence no sleeps.
    EXPECT_EQ(env.lookup("127.0.0.3", &r, kFill | SZELVO_IF_NOWAIT), SRETRY);
    EXPECT_EQ(iftest::g_sleeps, 0u);
  });
}

TEST(IfInfo, LongInterfaceListReadIntoAnAllocatedBuffer) {
  // At 40 bytes an entry, 31 entries take 1240 bytes, while 1024 bytes hold only 25 whole ones.
  // Fewer addresses here could let the list fit again and leave the allocating path untested.
  zt_netns_opts o;
  // lo's own address plus 30 more: 31 entries, past the 1024-byte stack list.
  for (int i = 1; i <= 30; i++)
    o.lo_addrs.push_back({"10.20.0." + std::to_string(i), 32, "lo:" + std::to_string(i)});
  ZT_NETNS(o, [] {
    Env env;
    for (const char *ip : {"10.20.0.1", "10.20.0.26", "10.20.0.30"}) {
      SCOPED_TRACE(ip);
      iattr r;
      ASSERT_EQ(env.lookup(ip, &r, kFill), SZELVO_SUCC);
      // A prefix of 32 sets every mask bit, so the expected value is the same in either byte
      // order.
      EXPECT_EQ(r.mask_iattr, 0xffffffffu);
      EXPECT_EQ(name_of(r), std::string("lo:") + (ip + 8));
    }
    // Sizing call and reading call, per lookup.
    EXPECT_EQ(iftest::g_ifconf_calls, 6u);
  });
}

TEST(IfInfo, AbsentAddressRetriedOrNot) {
  ZT_NETNS({}, [] {
    Env env;
    iattr r;
    EXPECT_EQ(env.lookup("10.99.0.1", &r, kFill | SZELVO_IF_NOWAIT), SRETRY);
    EXPECT_EQ(iftest::g_sleeps, 0u);

    // Drops what the first lookup traced, so the line counts below belong to the retried lookup
    // alone.
    env.client.lines.clear();
    EXPECT_EQ(env.lookup("10.99.0.1", &r, kFill), SFAIL);
    // Sleeps fall between tries, so the last miss is not followed by one.
    EXPECT_EQ(iftest::g_sleeps, SZELVO_IF_TRIES - 1);
    // Both lookups share one Env and so one counter: one scan for the NOWAIT lookup plus
    // SZELVO_IF_TRIES for the other, at two SIOCGIFCONF calls a scan.
    EXPECT_EQ(iftest::g_ifconf_calls, 2 * (1 + SZELVO_IF_TRIES));
    EXPECT_EQ(env.err.code_zelvooserr, ZELVO_PAL_OSERR_OS);
    EXPECT_STREQ(env.err.op_zelvooserr, "if_not_found");
    EXPECT_STREQ(env.err.loc_zelvooserr, "zelvovaddr9");
    EXPECT_STREQ(env.err.oi_zelvooserr,
                 "requested interface 10.99.0.1 not found. Check output from 'ip addr' command");
    // The clear line and its redacted twin.
    char clear[64], red[64];
    std::snprintf(clear, sizeof clear, "ifconfig_int(%x) failed with 0.\n", inet_addr("10.99.0.1"));
    std::snprintf(red, sizeof red, "ifconfig_int(%x(redacted)) failed with 0.\n",
                  static_cast<uint32_t>(szelvo_rawip_redact(inet_addr("10.99.0.1"))));
    // One line of each kind for the whole lookup, although the list was scanned once per try.
    ASSERT_EQ(env.client.count(clear), 1u);
    ASSERT_EQ(env.client.count(red), 1u);
    // Neither text contains the other, since "(redacted)" sits between the number and the closing
    // bracket. A line therefore matches at most one of the two searches, and each kind is held to
    // its own label.
    for (const zt_line &l : env.client.lines) {
      if (l.text.find(clear) != std::string::npos) {
        EXPECT_EQ(l.label, 7u);
      }
      if (l.text.find(red) != std::string::npos) {
        EXPECT_EQ(l.label, 9u);
      }
    }
  });
}

// One lookup that must be turned down because of its arguments, with the exact location and text
// of the report.
struct RefusalCase {
  const char *desc;
  const char *ip;
  int proto;  // -1: no protocol byte
  uint32_t flags;
  // Installs an inet context, separately from asking for one through SZELVO_IF_INET in flags.
  bool inet;
  const char *loc;
  const char *text;
};

// Answers -1 for every key, so the context exists but knows no address.
int inet_never(void *, uint32_t, szelvoinetaddr *) { return -1; }
// The key lookup function sits at index 5; the other entries stay null, so the code under test
// must not call through them.
const szelvoinet_op kNeverOps[10] = {nullptr, nullptr, nullptr,
                                     nullptr, nullptr, reinterpret_cast<szelvoinet_op>(inet_never)};

TEST(IfInfo, Refusals) {
  // The first and last rows pass the same address and flags and differ only in the inet context,
  // which changes the reported text.
  const RefusalCase cases[] = {
      {"address 0", "0.0.0.0", -1, kFill, false, "szelvoif", "Invalid IP provided (0.0.0.0)."},
      {"no protocol", "127.0.0.1", 0, kFill, false, "szelvoif",
       "No protocol specificed and PROTOANY not explicitly requested"},
      {"bad protocol", "127.0.0.1", 5, kFill, false, "szelvoif",
       "Invalid IPC protocol (5) requested."},
      {"inet asked, none there", "127.0.0.1", -1, kFill | SZELVO_IF_INET, false, "szelvoif",
       "Requested inet, but no inet ctx exists"},
      {"inet context, no address", "0.0.0.0", -1, kFill, true, "szelvoif",
       "No IP provided and inet requested, not possible"},
  };
  ZT_NETNS({}, [&] {
    for (const RefusalCase &c : cases) {
      SCOPED_TRACE(c.desc);
      Env env;
      szelvoinetctx ictx{nullptr, kNeverOps};
      // Both context slots point at the same object, which lives on this iteration's stack and is
      // declared after env, so it is gone before env's destructor runs.
      if (c.inet) {
        env.os->inet_szelvoctx[0] = &ictx;
        env.os->inet_szelvoctx[1] = &ictx;
      }
      // For -1 the cast gives 255, but that value is never passed on: the lookup then gets a null
      // pointer instead of &p.
      uint8_t p = static_cast<uint8_t>(c.proto);
      iattr r;
      EXPECT_EQ(env.lookup(c.ip, &r, c.flags, c.proto < 0 ? nullptr : &p), SFAIL);
      EXPECT_EQ(env.err.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_STREQ(env.err.loc_zelvooserr, c.loc);
      EXPECT_STREQ(env.err.oi_zelvooserr, c.text);
      // Bad arguments cannot improve with time, so a refusal must come without a single retry.
      EXPECT_EQ(iftest::g_sleeps, 0u);
      // A refused lookup leaves the caller's protocol byte as it was.
      if (c.proto >= 0) {
        EXPECT_EQ(p, c.proto);
      }
    }
  });
}

TEST(IfInfo, UpButNotRunningAndDown) {
  ZT_NETNS({.veths = {{"zv1", "zv1p", "10.1.0.1", 24, "", 24, 0}}}, [] {
    // Taking down the peer end removes the carrier from zv1, which stays up but stops running.
    ASSERT_EQ(zt_if_set_up("zv1p", false), 0);
    // The running flag follows the peer with a delay, so a lookup made without this wait could
    // still see the old state.
    ASSERT_EQ(zt_if_wait_running("zv1", false), 0);
    {
      Env env;
      iattr r;
      // A missing carrier does not stop the bind test: the address is still configured, and one
      // real bind succeeds.
      ASSERT_EQ(env.lookup("10.1.0.1", &r, kFill | SZELVO_IF_BINDTEST), SZELVO_SUCC);
      EXPECT_EQ(name_of(r), "zv1");
      EXPECT_EQ(r.up_iattr, 1u);
      EXPECT_EQ(r.running_iattr, 0u);
      EXPECT_EQ(r.mtu_iattr, 1500u);
      EXPECT_EQ(r.family_iattr, SZELVO_IFFAM_ETHER);
      EXPECT_EQ(iftest::dotted(r.mask_iattr), "255.255.255.0");
      EXPECT_EQ(iftest::g_binds, 1u);
    }
    {
      // Under RDS the interface always counts as running.
      Env env;
      env.rds_loadable();
      uint8_t p = SZELVO_PROTO_RDS;
      iattr r;
      ASSERT_EQ(env.lookup("10.1.0.1", &r, kFill | SZELVO_IF_BINDTEST, &p), SZELVO_SUCC);
      EXPECT_EQ(p, SZELVO_PROTO_RDS);
      EXPECT_EQ(r.up_iattr, 1u);
      EXPECT_EQ(r.running_iattr, 1u);
    }
    ASSERT_EQ(zt_if_set_up("zv1", false), 0);
    {
      Env env;
      iattr r;
      // A down interface is still a successful lookup when nothing better carries the address, so
      // a caller has to read up_iattr and not rely on the return code.
      ASSERT_EQ(env.lookup("10.1.0.1", &r, kFill), SZELVO_SUCC);
      EXPECT_EQ(r.up_iattr, 0u);
      EXPECT_EQ(r.running_iattr, 0u);
      EXPECT_EQ(r.failed_iattr, 0u);
    }
  });
}

TEST(IfInfo, SecondEntryOfAnAddressWhenTheFirstIsDown) {
  ZT_NETNS({.veths = {{"zva", "zvap", "10.5.0.1", 24, "", 24, 0},
                      {"zvb", "zvbp", "10.5.0.1", 24, "", 24, 0}}},
           [] {
             ASSERT_EQ(zt_if_set_up("zva", false), 0);
             Env env;
             iattr r;
             ASSERT_EQ(env.lookup("10.5.0.1", &r, kFill), SZELVO_SUCC);
             EXPECT_EQ(name_of(r), "zvb");
             EXPECT_EQ(r.up_iattr, 1u);
             EXPECT_EQ(r.running_iattr, 1u);
           });
}

TEST(IfInfo, UnsupportedMtu) {
  ZT_NETNS({}, [] {
    // One more than the largest accepted MTU, which pins the limit exactly.
    ASSERT_EQ(zt_if_set_mtu("lo", 65536), 0);
    Env env;
    iattr r;
    EXPECT_EQ(env.lookup("127.0.0.1", &r, kFill), SFAIL);
    EXPECT_EQ(env.err.code_zelvooserr, ZELVO_PAL_OSERR_OS);
    EXPECT_STREQ(env.err.op_zelvooserr, "unsupp_mtu");
    EXPECT_STREQ(env.err.loc_zelvooserr, "zelvovifconf");
    EXPECT_STREQ(env.err.oi_zelvooserr,
                 "requested interface lo mtu not supported (mtu 65536, largest accepted 65535). "
                 "Check output from 'ip addr' command");
    // A refused interface is a failure, not an absence: no retries.
    EXPECT_EQ(iftest::g_sleeps, 0u);
  });
}

TEST(IfInfo, QueryFailures) {
  ZT_NETNS({}, [] {
    {
      // The hardware query failing leaves the record usable.
      Env env;
      // The failure is armed after Env is built, because its constructor clears the hook settings;
      // the same order holds in the blocks below.
      iftest::g_fail_req = SIOCGIFHWADDR;
      iftest::g_fail_errno = EPERM;
      iattr r;
      ASSERT_EQ(env.lookup("127.0.0.1", &r, kFill), SZELVO_SUCC);
      EXPECT_EQ(r.family_iattr, SZELVO_IFFAM_FAILED);
      EXPECT_EQ(r.failed_iattr, 0u);
    }
    {
      // No address on the interface: passed over, not a failure.
      Env env;
      iftest::g_fail_req = SIOCGIFNETMASK;
      iftest::g_fail_errno = EADDRNOTAVAIL;
      iattr r;
      EXPECT_EQ(env.lookup("127.0.0.1", &r, kFill | SZELVO_IF_NOWAIT), SRETRY);
      // The passed-over query still leaves its errno in the error record, even though the result
      // is only SRETRY.
      EXPECT_EQ(env.err.oserrno_zelvooserr, static_cast<uint32_t>(EADDRNOTAVAIL));
    }
    {
      // Any other query failure makes the record unusable: the first
      // failure is reported.
      Env env;
      iftest::g_fail_req = SIOCGIFFLAGS;
      iftest::g_fail_errno = ENODEV;
      iattr r;
      // Retries are allowed here, as SZELVO_IF_NOWAIT is not set, yet the failure ends the lookup
      // at once.
      EXPECT_EQ(env.lookup("127.0.0.1", &r, kFill), SFAIL);
      EXPECT_STREQ(env.err.op_zelvooserr, "ioctl");
      EXPECT_STREQ(env.err.loc_zelvooserr, "szelvoioctl");
      EXPECT_EQ(env.err.oserrno_zelvooserr, static_cast<uint32_t>(ENODEV));
      EXPECT_EQ(iftest::g_sleeps, 0u);
    }
    {
      Env env;
      // Here the list itself cannot be read, so there is no entry to pass over and the lookup
      // fails.
      iftest::g_fail_req = SIOCGIFCONF;
      iftest::g_fail_errno = EINVAL;
      iattr r;
      EXPECT_EQ(env.lookup("127.0.0.1", &r, kFill), SFAIL);
      EXPECT_STREQ(env.err.op_zelvooserr, "ioctl");
    }
  });
}

// The errno forced on bind, where 0 lets the real bind run, and the bind calls and sleeps it must
// lead to.
struct BindCase {
  int err;
  unsigned binds;
  unsigned sleeps;
};

TEST(IfInfo, BindTest) {
  ZT_NETNS({}, [] {
    // EADDRNOTAVAIL may pass, so it is retried: 11 binds with 10 sleeps between them. EACCES is
    // final after one bind.
    const BindCase cases[] = {{0, 1, 0}, {EACCES, 1, 0}, {EADDRNOTAVAIL, 11, 10}};
    for (const BindCase &c : cases) {
      SCOPED_TRACE(c.err);
      Env env;
      iftest::g_bind_errno = c.err;
      iattr r;
      const int rc = env.lookup("127.0.0.1", &r, kFill | SZELVO_IF_BINDTEST);
      EXPECT_EQ(iftest::g_binds, c.binds);
      EXPECT_EQ(iftest::g_sleeps, c.sleeps);
      if (c.err == 0) {
        EXPECT_EQ(rc, SZELVO_SUCC);
        // The remaining checks read the failure report, which a successful lookup does not have.
        continue;
      }
      EXPECT_EQ(rc, SFAIL);
      EXPECT_STREQ(env.err.op_zelvooserr, "bind_fail");
      EXPECT_STREQ(env.err.loc_zelvooserr, "zelvovifconf");
      EXPECT_EQ(env.err.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
      EXPECT_STREQ(env.err.oi_zelvooserr,
                   "requested interface lo failed bind. Check output from 'ip addr' command");
    }
  });
}

TEST(IfInfo, AnyProtocolFallsBackToUdp) {
  ZT_NETNS({}, [] {
    {
      // RDS cannot be loaded (no family file, and the kernel refuses the
      // usual family): "either" means UDP.
      Env env;
      // These paths are global; the Env destructor puts the saved ones back for the next block.
      sszelvo_rds_paths = {"/nonexistent/pf_rds", "/nonexistent/sol_rds"};
      iftest::g_rds_fails = true;
      uint8_t p = SZELVO_PROTO_NONE;
      iattr r;
      ASSERT_EQ(env.lookup("127.0.0.1", &r, kFill | SZELVO_IF_PROTOANY, &p), SZELVO_SUCC);
      EXPECT_EQ(p, SZELVO_PROTO_UDP);
    }
    {
      // RDS loads but its sockets fail: the lookup is done again under UDP.
      Env env;
      env.rds_loadable();
      iftest::g_rds_fails = true;
      uint8_t p = SZELVO_PROTO_NONE;
      iattr r;
      // The protocol byte goes in as SZELVO_PROTO_NONE and comes out as the protocol used. The
      // failing RDS socket moves the lookup to UDP directly, without spending retries or sleeps.
      ASSERT_EQ(env.lookup("127.0.0.1", &r, kFill | SZELVO_IF_PROTOANY | SZELVO_IF_BINDTEST, &p),
                SZELVO_SUCC);
      EXPECT_EQ(p, SZELVO_PROTO_UDP);
      EXPECT_EQ(iftest::g_sleeps, 0u);
    }
    {
      // RDS works: it is chosen.
      Env env;
      env.rds_loadable();
      uint8_t p = SZELVO_PROTO_NONE;
      iattr r;
      // The socket hook hands out a UDP socket for the RDS family, so the bind test can pass on a
      // kernel without RDS.
      ASSERT_EQ(env.lookup("127.0.0.1", &r, kFill | SZELVO_IF_PROTOANY | SZELVO_IF_BINDTEST, &p),
                SZELVO_SUCC);
      EXPECT_EQ(p, SZELVO_PROTO_RDS);
    }
    {
      // RDS asked for explicitly and not loadable: the loader's report.
      Env env;
      sszelvo_rds_paths = {"/nonexistent/pf_rds", "/nonexistent/sol_rds"};
      uint8_t p = SZELVO_PROTO_RDS;
      iattr r;
      iftest::g_rds_fails = true;
      // Without SZELVO_IF_PROTOANY there is no fallback to UDP, and the caller's choice is left in
      // p.
      EXPECT_EQ(env.lookup("127.0.0.1", &r, kFill, &p), SFAIL);
      EXPECT_STREQ(env.err.loc_zelvooserr, "szelvolp");
      EXPECT_EQ(p, SZELVO_PROTO_RDS);
    }
  });
}

// Inet context of the test: key 77 is 127.0.0.2, key 78 an IPv6 address.
int inet_map(void *, uint32_t key, szelvoinetaddr *out) {
  if (key == 77) {
    out->family_szelvoinetaddr = AF_INET;
    const uint32_t a = inet_addr("127.0.0.2");
    // inet_addr already gives network byte order, so the four bytes are copied unchanged.
    std::memcpy(out->addr_szelvoinetaddr, &a, sizeof a);
    return 0;
  }
  if (key == 78) {
    out->family_szelvoinetaddr = AF_INET6;
    // Only the last byte is written; the address is ::1 only if the caller passed the other bytes
    // as zero.
    out->addr_szelvoinetaddr[15] = 1;  // ::1
    return 0;
  }
  // An unknown key, such as the 79 used below, ends up as an address that is not found.
  return -1;
}
// Same layout as kNeverOps, with the key lookup at index 5.
const szelvoinet_op kMapOps[10] = {nullptr, nullptr, nullptr,
                                   nullptr, nullptr, reinterpret_cast<szelvoinet_op>(inet_map)};

TEST(IfInfo, InetKeys) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}}}, [] {
    Env env;
    szelvoinetctx ictx{nullptr, kMapOps};
    env.os->inet_szelvoctx[0] = &ictx;
    env.os->inet_szelvoctx[1] = &ictx;
    iattr r;
    // Called directly because Env::lookup would run its argument through inet_addr, while a key
    // must arrive as a plain number.
    ASSERT_EQ(szelvo_ifinfoex(&env.err, env.os, nullptr, 77, &r, kFill | SZELVO_IF_BINDTEST),
              SZELVO_SUCC);
    EXPECT_EQ(r.ip_iattr, 77u);  // the key, not the address
    EXPECT_EQ(name_of(r), "lo");
    EXPECT_EQ(r.mtu_iattr, 65535u);

    // The record still holds the result for key 77, so each value checked below must be
    // overwritten, including the name lo by an empty one. The IPv6 key gets 1500 and a 24-bit
    // mask, which are not lo's values.
    ASSERT_EQ(szelvo_ifinfoex(&env.err, env.os, nullptr, 78, &r, kFill), SZELVO_SUCC);
    EXPECT_EQ(r.ip_iattr, 78u);
    EXPECT_EQ(r.mtu_iattr, 1500u);
    EXPECT_EQ(r.up_iattr, 1u);
    EXPECT_EQ(r.running_iattr, 1u);
    EXPECT_EQ(r.family_iattr, 0u);
    EXPECT_EQ(iftest::dotted(r.mask_iattr), "255.255.255.0");
    EXPECT_EQ(name_of(r), "");

    // A key the context does not know matches nothing.
    EXPECT_EQ(szelvo_ifinfoex(&env.err, env.os, nullptr, 79, &r, kFill | SZELVO_IF_NOWAIT), SRETRY);
  });
}

}  // namespace
