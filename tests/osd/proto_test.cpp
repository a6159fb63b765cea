// Protocol slots and the socket-function table: built-in loads, the RDS
// set-up against this kernel, library requests and the socket-library
// setting.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osd/proto.h"
#include "osd/osctx.h"
#include "zelvo_pal.h"
#include "osd/seams.h"
#include "zelvo_test.h"
#include "zelvo_wire.h"
#include "zelvofault.h"

namespace {

// Loads protocol slots and checks three things: the slot itself, the current table of socket
// functions, and the error record after a failure. Requests come in by three ways: a protocol
// number, a hand-made sszelvospec, or environment settings that szelvo_cini reads, so those must
// be set before it runs. The fixture clears these settings on both sides of a test and restores
// the global RDS paths, which tests point at files of a temporary directory. Tables are compared
// byte by byte, as they are plain rows of function pointers.
bool same_table(const sszelvosockfuncs &a, const sszelvosockfuncs &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool lib_loaded(const char *path) {
  // RTLD_NOLOAD gives a handle only when the library is already in the process. That handle still
  // counts as a reference, so it must be closed or the check itself would keep the library loaded.
  void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

class Proto : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *n : {SSZELVO_ENV_SOCKLIB, SSZELVO_ENV_SOCKLIB_CALLS,
                          SSZELVO_ENV_SOCKLIB_PREFIX, ZELVOFAULT_ENV})
      unsetenv(n);
    osctx = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    char tmpl[] = "/tmp/zelvoproto.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X characters in tmpl, so this is the real directory name.
    dir = tmpl;
    saved_paths = sszelvo_rds_paths;
  }
  void TearDown() override {
    // The reset needs the context's slots to release a loaded library, so it comes before the
    // free.
    szelvo_crst(osctx);
    std::free(osctx);
    sszelvo_rds_paths = saved_paths;
    for (const char *n : {SSZELVO_ENV_SOCKLIB, SSZELVO_ENV_SOCKLIB_CALLS,
                          SSZELVO_ENV_SOCKLIB_PREFIX, ZELVOFAULT_ENV})
      unsetenv(n);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    szelvo_seam_reset_all();
  }
  std::string file(const char *name, const char *content) {
    std::string p = dir + "/" + name;
    if (content != nullptr) {
      FILE *f = std::fopen(p.c_str(), "w");
      std::fputs(content, f);
      std::fclose(f);
    }
    return p;
  }
  // Points the RDS set-up at files of the test directory; null content
  // leaves a file missing.
  void rds_files(const char *pf, const char *sol) {
    pf_path = file("pf_rds", pf);
    sol_path = file("sol_rds", sol);
    // The global keeps bare pointers into pf_path and sol_path. The strings are members for that
    // reason, and assigning to them again makes the old pointers stale until this line has run.
    sszelvo_rds_paths = {pf_path.c_str(), sol_path.c_str()};
  }
  sszelvosockproto &slot(uint8_t p) { return osctx->lx_szelvoctx.proto_sszelvoctx[p]; }

  szelvoctx *osctx = nullptr;
  zelvooserr err{};
  std::string dir, pf_path, sol_path;
  sszelvo_rdsfiles saved_paths{};
};

TEST_F(Proto, UdpTwiceLeavesTheSlotAlone) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  slot(SZELVO_PROTO_UDP).domain_sszelvosockproto = 77;  // a reload would rewrite it
  const sszelvosockproto before = slot(SZELVO_PROTO_UDP);
  // Loading a loaded protocol counts as success, and the planted 77 must outlive it.
  EXPECT_EQ(sszelvo_load_proto(&err, osctx, SZELVO_PROTO_UDP), SZELVO_SUCC);
  EXPECT_EQ(std::memcmp(&before, &slot(SZELVO_PROTO_UDP), sizeof before), 0);
}

TEST_F(Proto, InvalidProtocolNumbers) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  const sszelvoctx before = osctx->lx_szelvoctx;
  // Slot 0 exists in the context and holds a library handle in a later test, yet 0 is refused as a
  // protocol number, as are 3 and the largest uint8_t.
  for (int p : {0, 3, 255}) {
    SCOPED_TRACE(p);
    // A fresh record for each number, so that text left by the previous one cannot satisfy the
    // checks.
    zelvooserr e{};
    EXPECT_EQ(sszelvo_load_proto(&e, osctx, static_cast<uint8_t>(p)), SFAIL);
    EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
    EXPECT_STREQ(e.loc_zelvooserr, "szelvolp");
    const std::string want =
        "Invalid protocol requested (" + std::to_string(p) + ") or protocol not loaded.";
    EXPECT_EQ(std::string(e.oi_zelvooserr), want);
  }
  EXPECT_EQ(std::memcmp(&before, &osctx->lx_szelvoctx, sizeof before), 0);
}

TEST_F(Proto, RdsWithoutKernelSupport) {
  struct stat st;
  if (stat(SSZELVO_PF_RDS_FILE, &st) == 0) GTEST_SKIP() << "this kernel has RDS";
  const int probe = socket(SSZELVO_PF_RDS_DEFAULT, SOCK_SEQPACKET, 0);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "this kernel accepts the RDS family";
  }
  // Taken at once, before szelvo_cini or another call can overwrite errno.
  const int kernel_errno = errno;
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  const sszelvosockproto udp = slot(SZELVO_PROTO_UDP);
  const sszelvosockfuncs cur = osctx->lx_szelvoctx.cursf_sszelvoctx;

  EXPECT_EQ(szelvo_load_rds_interface(&err, osctx), SFAIL);
  // The set-up's sentence and the kernel's errno survive the loader.
  EXPECT_STREQ(err.oi_zelvooserr,
               "File: '/proc/sys/net/rds/pf_rds': Failed to read RDS protocol family.  RDS "
               "module may not be laoded.");
  EXPECT_EQ(err.oserrno_zelvooserr, static_cast<uint32_t>(kernel_errno));
  EXPECT_EQ(err.oserrno_zelvooserr, static_cast<uint32_t>(EAFNOSUPPORT));
  // Two layers fill this record: the sentence and errno come from the RDS set-up, while this
  // location is the one the loader also reports for an invalid protocol number.
  EXPECT_STREQ(err.loc_zelvooserr, "szelvolp");
  EXPECT_STREQ(err.op_zelvooserr, "get protocol");
  // Nothing else changed, and a later attempt may try again.
  EXPECT_EQ(slot(SZELVO_PROTO_RDS).flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED, 0u);
  EXPECT_EQ(std::memcmp(&udp, &slot(SZELVO_PROTO_UDP), sizeof udp), 0);
  EXPECT_TRUE(same_table(cur, osctx->lx_szelvoctx.cursf_sszelvoctx));
  zelvooserr again{};
  EXPECT_EQ(szelvo_load_rds_interface(&again, osctx), SFAIL);
}

// pf and sol are the contents written to the two files; domain and level are the numbers the load
// must arrive at.
struct RdsFileCase {
  const char *name;
  const char *pf, *sol;
  int32_t domain, level;
};

TEST_F(Proto, RdsFamilyAndLevelFromTheFiles) {
  // The reader drops the last byte, which is normally the line end. So "21\n" gives 21, but "21"
  // gives 2 and "2761" gives 276. A level file holding x has no number in it, and the level falls
  // back to 276.
  const RdsFileCase cases[] = {
      {"both files", "21\n", "276\n", 21, 276},
      {"other values", "27\n", "300\n", 27, 300},
      {"no line end: last byte dropped", "21", "2761", 2, 276},
      {"no level file", "21\n", nullptr, 21, 276},
      {"bad level file", "21\n", "x\n", 21, 276},
  };
  for (const RdsFileCase &k : cases) {
    SCOPED_TRACE(k.name);
    rds_files(k.pf, k.sol);
    ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
    const sszelvosockfuncs cur = osctx->lx_szelvoctx.cursf_sszelvoctx;
    zelvooserr e{};
    ASSERT_EQ(szelvo_load_rds_interface(&e, osctx), SZELVO_SUCC);
    EXPECT_EQ(e.code_zelvooserr, 0u);  // a fallback leaves no failure behind
    const sszelvosockproto &rds = slot(SZELVO_PROTO_RDS);
    EXPECT_EQ(rds.flags_sszelvosockproto, SSZELVOSOCKPROTO_LOADED);
    EXPECT_EQ(rds.proto_sszelvosockproto, SZELVO_PROTO_RDS);
    EXPECT_EQ(rds.domain_sszelvosockproto, k.domain);
    EXPECT_EQ(rds.type_sszelvosockproto, SOCK_SEQPACKET);
    // The slot keeps two families apart: domain is what the socket is created with, while
    // addresses are still plain IPv4.
    EXPECT_EQ(rds.family_sszelvosockproto, AF_INET);
    EXPECT_TRUE(same_table(rds.funcs_sszelvosockproto, sszelvo_default_sockf()));
    // The option level is stored in the context, not in the slot.
    EXPECT_EQ(osctx->lx_szelvoctx.solrds_sszelvoctx, k.level);
    // UDP came first: the current table stays its own.
    EXPECT_TRUE(same_table(cur, osctx->lx_szelvoctx.cursf_sszelvoctx));
    // Without this reset the RDS slot would stay loaded, and the next case would see the numbers
    // of this one.
    szelvo_crst(osctx);
  }
}

// A current table whose socket entry accepts the RDS family.
int g_probe_domain = 0, g_probe_type = 0, g_probe_fd = -1, g_closed_fd = -1;
// Table entries are plain function pointers and can carry no state, so the arguments go to
// globals. An ordinary UDP socket is returned, which lets the probe succeed on a kernel without
// RDS.
int probe_socket(int domain, int type, int) {
  g_probe_domain = domain;
  g_probe_type = type;
  g_probe_fd = socket(AF_INET, SOCK_DGRAM, 0);
  return g_probe_fd;
}
int probe_close(int fd) {
  g_closed_fd = fd;
  return close(fd);
}
int refuse_socket(int, int, int) {
  // Differs from the EAFNOSUPPORT of a kernel without RDS, so the reported errno shows whose
  // refusal was recorded.
  errno = EPROTONOSUPPORT;
  return -1;
}

TEST_F(Proto, RdsProbeGoesThroughTheCurrentTable) {
  // With no family file to read, the set-up has to find out about RDS by opening a socket.
  rds_files(nullptr, nullptr);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  // Replaced only after szelvo_cini, which fills the current table itself.
  osctx->lx_szelvoctx.cursf_sszelvoctx.socket_f = probe_socket;
  osctx->lx_szelvoctx.cursf_sszelvoctx.close_f = probe_close;
  ASSERT_EQ(szelvo_load_rds_interface(&err, osctx), SZELVO_SUCC);
  EXPECT_EQ(g_probe_domain, 21);
  EXPECT_EQ(g_probe_type, SOCK_SEQPACKET);
  EXPECT_GE(g_probe_fd, 0);
  // The probe socket only tests the family; it must be closed again, through the same table that
  // opened it.
  EXPECT_EQ(g_closed_fd, g_probe_fd);
  EXPECT_EQ(slot(SZELVO_PROTO_RDS).domain_sszelvosockproto, 21);
  EXPECT_EQ(osctx->lx_szelvoctx.solrds_sszelvoctx, 276);
}

TEST_F(Proto, RdsProbeFailureReportsThatCallsErrno) {
  rds_files(nullptr, nullptr);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  osctx->lx_szelvoctx.cursf_sszelvoctx.socket_f = refuse_socket;
  EXPECT_EQ(szelvo_load_rds_interface(&err, osctx), SFAIL);
  EXPECT_EQ(err.oserrno_zelvooserr, static_cast<uint32_t>(EPROTONOSUPPORT));
  const std::string want =
      "File: '" + pf_path + "': Failed to read RDS protocol family.  RDS module may not be laoded.";
  EXPECT_EQ(std::string(err.oi_zelvooserr), want);
}

TEST_F(Proto, LibraryThatCannotBeOpened) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  sszelvospec req{};
  sszelvo_get_default_spec(&err, osctx, &req);
  req.lib_sszelvospec = "/nonexistent/libnosuch.so";
  sszelvosockproto s{};
  EXPECT_EQ(sszelvo_load_spec(&err, osctx, &s, &req), SFAIL);
  EXPECT_STREQ(err.op_zelvooserr, "dlopen");
  EXPECT_STREQ(err.loc_zelvooserr, "sszelvoldi");
  EXPECT_STREQ(err.oi_zelvooserr, "Could not open library: /nonexistent/libnosuch.so");
  EXPECT_EQ(s.flags_sszelvosockproto, 0u);
  EXPECT_EQ(s.lib_sszelvosockproto, nullptr);
}

TEST_F(Proto, LibraryLackingASymbolIsClosedAgain) {
  // The closing check at the end means something only if no earlier holder has the library open.
  ASSERT_FALSE(lib_loaded(ZELVO_FAULTLIB));
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  sszelvospec req{};
  sszelvo_get_default_spec(&err, osctx, &req);
  req.lib_sszelvospec = ZELVO_FAULTLIB;
  req.sym_sszelvospec[0] = "zelvosock_socket";
  // Position 3 is poll. Entry 0 names a symbol the library has, so opening it succeeds and only
  // this entry makes the load fail.
  req.sym_sszelvospec[3] = "zelvosock_no_such_poll";
  sszelvosockproto s{};
  EXPECT_EQ(sszelvo_load_spec(&err, osctx, &s, &req), SFAIL);
  EXPECT_STREQ(err.op_zelvooserr, "dlsym");
  EXPECT_STREQ(err.loc_zelvooserr, "szelvolds");
  const std::string want =
      std::string("Failed to load symbol 'zelvosock_no_such_poll' from library '") +
      ZELVO_FAULTLIB + "'";
  // The error text is compared up to 159 characters, since a long library path can make the
  // sentence longer than its field.
  EXPECT_EQ(std::string(err.oi_zelvooserr), want.substr(0, 159));
  EXPECT_EQ(s.flags_sszelvosockproto, 0u);
  EXPECT_FALSE(lib_loaded(ZELVO_FAULTLIB));
}

TEST_F(Proto, EntryWithoutSymbolOrDefault) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  sszelvospec req{};
  sszelvo_get_default_spec(&err, osctx, &req);
  // Neither a library symbol nor a default is left for this entry. The message then gives the
  // table's own name for it, poll, and op reads "no sym" instead of "dlsym".
  req.dflt_sszelvospec.poll_f = nullptr;
  sszelvosockproto s{};
  EXPECT_EQ(sszelvo_load_spec(&err, osctx, &s, &req), SFAIL);
  EXPECT_STREQ(err.op_zelvooserr, "no sym");
  EXPECT_STREQ(err.loc_zelvooserr, "szelvolds");
  EXPECT_STREQ(err.oi_zelvooserr, "Failed to find symbol 'poll'.");
  EXPECT_EQ(s.flags_sszelvosockproto, 0u);
}

TEST_F(Proto, LibraryRequestFillsTheNamedEntries) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  sszelvospec req{};
  sszelvo_get_default_spec(&err, osctx, &req);
  req.lib_sszelvospec = ZELVO_FAULTLIB;
  req.sym_sszelvospec[9] = "zelvosock_sendmsg";
  sszelvosockproto s{};
  ASSERT_EQ(sszelvo_load_spec(&err, osctx, &s, &req), SZELVO_SUCC);
  ASSERT_NE(s.lib_sszelvosockproto, nullptr);
  EXPECT_EQ(reinterpret_cast<void *>(s.funcs_sszelvosockproto.sendmsg_f),
            dlsym(s.lib_sszelvosockproto, "zelvosock_sendmsg"));
  // An entry without a requested symbol keeps the default of the request, even though a library is
  // open.
  EXPECT_EQ(s.funcs_sszelvosockproto.recvmsg_f, sszelvo_default_sockf().recvmsg_f);
  // The slot s is local and the context does not know it, so the reset in the teardown would not
  // close this handle.
  palOswDlclose(s.lib_sszelvosockproto);
}

TEST_F(Proto, SocketLibrarySettingInstallsTheFaultLibrary) {
  setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  // A reference, not a copy: the checks after the RDS load and after the reset read the context as
  // it then is.
  const sszelvoctx &lx = osctx->lx_szelvoctx;
  void *lib = lx.proto_sszelvoctx[SZELVO_PROTO_UDP].lib_sszelvosockproto;
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lx.proto_sszelvoctx[0].lib_sszelvosockproto, lib);
  for (unsigned i = 0; i < SSZELVO_NSOCKF; i++) {
    SCOPED_TRACE(SSZELVO_SOCKF_NAMES[i]);
    void *entry;
    // The table is read as an array of pointers in the order of SSZELVO_SOCKF_NAMES. Entry 9, for
    // instance, lies at byte 72 with 8-byte pointers and must equal the library's
    // zelvosock_sendmsg.
    std::memcpy(&entry, reinterpret_cast<const char *>(&lx.cursf_sszelvoctx) + i * sizeof(void *),
                sizeof entry);
    const std::string sym = std::string("zelvosock_") + SSZELVO_SOCKF_NAMES[i];
    EXPECT_EQ(entry, dlsym(lib, sym.c_str()));
  }

  // Sockets made through the table are counted by the library.
  auto counters = reinterpret_cast<zelvofault_counters_fn>(dlsym(lib, "zelvofault_counters"));
  ASSERT_NE(counters, nullptr);
  const int fd = szelvo_sockf(osctx).socket_f(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(szelvo_sockf(osctx).close_f(fd), 0);
  zelvofault_counts c{};
  counters(&c);
  EXPECT_EQ(c.calls[0], 1u);
  EXPECT_EQ(c.calls[1], 1u);

  // A later built-in load does not replace the installed table.
  rds_files("21\n", "276\n");
  const sszelvosockfuncs cur = lx.cursf_sszelvoctx;
  ASSERT_EQ(szelvo_load_rds_interface(&err, osctx), SZELVO_SUCC);
  EXPECT_TRUE(same_table(cur, lx.cursf_sszelvoctx));
  // The RDS slot is filled from the built-in functions and holds no handle, while sockets still go
  // through the library's table.
  EXPECT_EQ(lx.proto_sszelvoctx[SZELVO_PROTO_RDS].lib_sszelvosockproto, nullptr);

  // The reset closes the library and puts the defaults back.
  szelvo_crst(osctx);
  EXPECT_TRUE(same_table(lx.cursf_sszelvoctx, sszelvo_default_sockf()));
  EXPECT_EQ(lx.proto_sszelvoctx[SZELVO_PROTO_UDP].flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED,
            0u);
  EXPECT_EQ(lx.proto_sszelvoctx[0].flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED, 0u);
  EXPECT_EQ(lx.proto_sszelvoctx[0].lib_sszelvosockproto, nullptr);
  // Slot 0 and the UDP slot held the same handle; the library being gone shows that no reference
  // to it was left over.
  EXPECT_FALSE(lib_loaded(ZELVO_FAULTLIB));
}

// A datagram of the library's format with its index after the headers.
std::vector<uint8_t> data_dgram(uint8_t index) {
  std::vector<uint8_t> d(sizeof(zelvomhdr) + sizeof(zelvofhdr) + 8, 0);
  const uint32_t estr = ZELVO_ESTR;
  std::memcpy(d.data(), &estr, sizeof estr);
  // The type is the first byte of the second header, right behind the first one.
  d[sizeof(zelvomhdr)] = ZELVO_FTYPE_DATA;
  d.back() = index;
  return d;
}

TEST_F(Proto, FaultLibraryActsOnTheTablesDatagrams) {
  setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
  // Drops the second data datagram sent. Of the indexes 1, 2 and 3 only 1 and 3 arrive.
  setenv(ZELVOFAULT_ENV, "seed=3;drop:dir=send,kind=data,nth=2", 1);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  const sszelvosockfuncs &t = szelvo_sockf(osctx);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rx = t.socket_f(AF_INET, SOCK_DGRAM, 0);
  const int tx = t.socket_f(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  ASSERT_EQ(t.bind_f(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  // The bind asked for port 0, so the kernel chose one. This call writes it into a, which then
  // serves as the destination of the sends.
  ASSERT_EQ(t.getsockname_f(rx, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  // Lets the receive loop end with -1 once the queue is empty instead of blocking.
  ASSERT_EQ(t.fcntl_f(rx, F_SETFL, O_NONBLOCK), 0);
  for (uint8_t i = 1; i <= 3; i++) {
    std::vector<uint8_t> d = data_dgram(i);
    iovec iov{d.data(), d.size()};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // This holds for the dropped datagram too: the sender sees a full send and cannot notice the
    // loss.
    EXPECT_EQ(t.sendmsg_f(tx, &m, 0), static_cast<ssize_t>(d.size()));
  }
  std::vector<int> got;
  for (int i = 0; i < 10; i++) {
    uint8_t buf[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const ssize_t n = t.recvmsg_f(rx, &m, 0);
    if (n <= 0) break;
    got.push_back(buf[n - 1]);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
  void *lib = osctx->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP].lib_sszelvosockproto;
  auto counters = reinterpret_cast<zelvofault_counters_fn>(dlsym(lib, "zelvofault_counters"));
  ASSERT_NE(counters, nullptr);
  zelvofault_counts c{};
  counters(&c);
  EXPECT_EQ(c.configured, 1u);
  EXPECT_EQ(c.dropped[ZELVOFAULT_SEND], 1u);
  EXPECT_EQ(c.seen[ZELVOFAULT_SEND], 3u);
  // Both sockets are closed through the table that made them, before the teardown resets the
  // context and with it the library.
  t.close_f(rx);
  t.close_f(tx);
}

// One combination of the settings and its result. A null prefix unsets that variable, and a null
// text on a failing case leaves the message unchecked.
struct SettingCase {
  const char *name;
  const char *calls, *prefix;
  bool ok;
  unsigned from_lib;  // bit per table position taken from the library
  const char *text;   // failure text
  unsigned none = 0;  // bit per table position left null
};

TEST_F(Proto, SocketLibrarySettingForms) {
  // Bits are table positions: 3 is poll, 8 bind, 9 sendmsg, 10 recvmsg, 11 sendmmsg and 12
  // recvmmsg. A bare call name gets the prefix in front, so bind with "nosuch_" asks for
  // nosuch_bind, while the form with = names the symbol outright.
  const SettingCase cases[] = {
      // A single call from the library without its batched call leaves
      // the batched one null: it would bypass the library.
      {"two calls", "sendmsg,recvmsg", nullptr, true, (1u << 9) | (1u << 10), nullptr,
       (1u << 11) | (1u << 12)},
      {"with the batched calls", "sendmsg,recvmsg,sendmmsg,recvmmsg", nullptr, true,
       (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12), nullptr},
      {"a batched call alone", "recvmmsg", nullptr, true, 1u << 12, nullptr},
      {"named symbol", "poll=zelvosock_poll", nullptr, true, 1u << 3, nullptr},
      {"prefix", "bind", "zelvosock_", true, 1u << 8, nullptr},
      {"unknown call", "bogus", nullptr, false, 0, "Bad setting ZELVO_SOCKLIB_CALLS: 'bogus'"},
      {"call twice", "bind,bind", nullptr, false, 0, "Bad setting ZELVO_SOCKLIB_CALLS: 'bind'"},
      {"bad symbol", "poll=a b", nullptr, false, 0, "Bad setting ZELVO_SOCKLIB_CALLS: 'poll=a b'"},
      {"empty symbol", "poll=", nullptr, false, 0, "Bad setting ZELVO_SOCKLIB_CALLS: 'poll='"},
      {"missing symbol", "bind", "nosuch_", false, 0, nullptr},
  };
  for (const SettingCase &k : cases) {
    SCOPED_TRACE(k.name);
    setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
    setenv(SSZELVO_ENV_SOCKLIB_CALLS, k.calls, 1);
    if (k.prefix != nullptr)
      setenv(SSZELVO_ENV_SOCKLIB_PREFIX, k.prefix, 1);
    else
      unsetenv(SSZELVO_ENV_SOCKLIB_PREFIX);
    zelvooserr e{};
    const int rc = szelvo_cini(&e, osctx, nullptr);
    if (!k.ok) {
      EXPECT_EQ(rc, SFAIL);
      if (k.text != nullptr) {
        EXPECT_STREQ(e.oi_zelvooserr, k.text);
      }
      EXPECT_EQ(osctx->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP].flags_sszelvosockproto &
                    SSZELVOSOCKPROTO_LOADED,
                0u);
      // A setting that fails, even at the symbol lookup, must not leave the library open.
      EXPECT_FALSE(lib_loaded(ZELVO_FAULTLIB));
      continue;
    }
    ASSERT_EQ(rc, SZELVO_SUCC) << e.oi_zelvooserr;
    const sszelvosockfuncs &cur = osctx->lx_szelvoctx.cursf_sszelvoctx;
    const sszelvosockfuncs &dfl = sszelvo_default_sockf();
    for (unsigned i = 0; i < SSZELVO_NSOCKF; i++) {
      SCOPED_TRACE(SSZELVO_SOCKF_NAMES[i]);
      const bool same = std::memcmp(reinterpret_cast<const char *>(&cur) + i * sizeof(void *),
                                    reinterpret_cast<const char *>(&dfl) + i * sizeof(void *),
                                    sizeof(void *)) == 0;
      void *entry;
      std::memcpy(&entry, reinterpret_cast<const char *>(&cur) + i * sizeof(void *), sizeof entry);
      // Both library entries and null ones differ from the default. In the first case position 11
      // is null and so counts as changed, while position 3 is in neither mask and must still equal
      // the default.
      EXPECT_EQ(!same, ((k.from_lib | k.none) >> i & 1u) != 0);
      EXPECT_EQ(entry == nullptr, ((k.none >> i) & 1u) != 0);
    }
    szelvo_crst(osctx);
  }
}

TEST_F(Proto, SocketLibrarySettingNamingNoLibrary) {
  setenv(SSZELVO_ENV_SOCKLIB, "/nonexistent/libzelvofault.so", 1);
  EXPECT_EQ(szelvo_cini(&err, osctx, nullptr), SFAIL);
  EXPECT_STREQ(err.oi_zelvooserr, "Could not open library: /nonexistent/libzelvofault.so");
  // An empty setting is no setting.
  setenv(SSZELVO_ENV_SOCKLIB, "", 1);
  // Runs on the context whose start has just failed, with no reset between, so a failed start must
  // leave it usable.
  EXPECT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  EXPECT_TRUE(same_table(osctx->lx_szelvoctx.cursf_sszelvoctx, sszelvo_default_sockf()));
}

TEST(ProtoNames, RdsTransports) {
  const struct {
    uint32_t v;
    const char *s;
  } names[] = {{0, "RDS_TRANS_IB"},
               {2, "RDS_TRANS_TCP"},
               {0xFFFFFFFFu, "RDS_TRANS_NONE"},
               {1, "Unknown(RDS_TRANS)"},
               {3, "Unknown(RDS_TRANS)"}};
  for (const auto &n : names) EXPECT_STREQ(sszelvo_rdstrans_to_string(n.v), n.s);
  // The two numberings differ: request 1 becomes transport 0, named RDS_TRANS_IB above, and 2
  // stays 2. Anything else gives -1, which as an unsigned 32-bit value is the 0xFFFFFFFF named
  // RDS_TRANS_NONE.
  const struct {
    uint16_t req;
    int32_t v;
  } conv[] = {{1, 0}, {2, 2}, {0, -1}, {3, -1}, {0xffff, -1}};
  for (const auto &c : conv) EXPECT_EQ(sszelvo_szelvo_rds_trans_to_rds_trans(c.req), c.v);
}

}  // namespace
