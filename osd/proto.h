// Transport protocol slots and the socket-function table: which functions
// perform the socket calls of each transport, where they come from, and the
// RDS family and option level read from the kernel.
#pragma once

#include <array>
#include <cstdint>

#include "osd/osctx.h"
#include "zelvo.h"

// Names of the socket calls in table order; also the symbol suffixes of a
// socket library named by the settings below.
inline constexpr std::array<const char *, SSZELVO_NSOCKF> SSZELVO_SOCKF_NAMES = {
    "socket",     "close",      "fcntl", "poll",    "ioctl",  "getsockname",
    "getsockopt", "setsockopt", "bind",  "sendmsg", "recvmsg", "sendmmsg", "recvmmsg"};

// The table every built-in protocol starts from.
const sszelvosockfuncs &sszelvo_default_sockf();

// Settings, read through pltgetevar by the first protocol load of an OS
// context. ZELVO_SOCKLIB names a shared library whose functions replace the
// socket calls; ZELVO_SOCKLIB_CALLS lists the calls taken from it
// ("call" takes the symbol ZELVO_SOCKLIB_PREFIX + call, "call=symbol" names
// it; all of them when unset, where the library may lack the batched two);
// ZELVO_SOCKLIB_PREFIX defaults to "zelvosock_". A batched call is used only
// together with its single call from the same source: a library that
// replaces sendmsg or recvmsg but not its batched call leaves that null.
inline constexpr const char *SSZELVO_ENV_SOCKLIB = "ZELVO_SOCKLIB";
inline constexpr const char *SSZELVO_ENV_SOCKLIB_CALLS = "ZELVO_SOCKLIB_CALLS";
inline constexpr const char *SSZELVO_ENV_SOCKLIB_PREFIX = "ZELVO_SOCKLIB_PREFIX";
inline constexpr const char *SSZELVO_SOCKLIB_PREFIX_DEFAULT = "zelvosock_";

// Load request, built on the loader's stack.
struct sszelvospec {
  const char *lib_sszelvospec;                  // library to open, or null
  const char *sym_sszelvospec[SSZELVO_NSOCKF];  // symbol per entry, or null
  sszelvosockfuncs dflt_sszelvospec;            // defaults per entry
  uint32_t override_sszelvospec;                // replace an installed table
  uint32_t all_sszelvospec;                     // every call asked for, none named
};

// Room for the library's symbol names while a request is in use.
inline constexpr unsigned SSZELVO_SYMNAME_MAX = 64;
struct sszelvosymbuf {
  char name_sszelvosymbuf[SSZELVO_NSOCKF][SSZELVO_SYMNAME_MAX];
};

int sszelvo_load_proto(zelvooserr *err, szelvoctx *osctx, uint8_t proto);
int szelvo_load_rds_interface(zelvooserr *err, szelvoctx *osctx);
int sszelvo_get_default_spec(zelvooserr *err, szelvoctx *osctx, sszelvospec *req);
int sszelvo_get_rds_spec(zelvooserr *err, szelvoctx *osctx, sszelvospec *req);
int sszelvo_setup_rds(zelvooserr *err, szelvoctx *osctx, sszelvosockproto *slot, sszelvospec *req);
int sszelvo_load_spec(zelvooserr *err, szelvoctx *osctx, sszelvosockproto *slot, sszelvospec *req);
// Adds the library of the settings to a request: 1 with nothing to add or
// added, 2 with err filled when the settings cannot be read.
int sszelvo_get_socklib_spec(zelvooserr *err, sszelvospec *req, sszelvosymbuf *names);
// Reset part: closes the libraries that loaded slots came from; when the
// current table came from one of them it returns to the defaults.
void sszelvo_unload_libs(szelvoctx *osctx);

// RDS transport values.
inline constexpr uint32_t SSZELVO_RDS_TRANS_IB = 0;
inline constexpr uint32_t SSZELVO_RDS_TRANS_TCP = 2;
inline constexpr uint32_t SSZELVO_RDS_TRANS_NONE = 0xFFFFFFFFu;
const char *sszelvo_rdstrans_to_string(uint32_t trans);
int32_t sszelvo_szelvo_rds_trans_to_rds_trans(uint16_t req);

// Kernel files of RDS and their fallbacks.
inline constexpr const char *SSZELVO_PF_RDS_FILE = "/proc/sys/net/rds/pf_rds";
inline constexpr const char *SSZELVO_SOL_RDS_FILE = "/proc/sys/net/rds/sol_rds";
inline constexpr int32_t SSZELVO_PF_RDS_DEFAULT = 21;
inline constexpr int32_t SSZELVO_SOL_RDS_DEFAULT = 276;

// The paths the RDS set-up reads. Tests point them elsewhere; the library
// never changes them and does not export them.
struct sszelvo_rdsfiles {
  const char *pfrds;
  const char *solrds;
};
extern sszelvo_rdsfiles sszelvo_rds_paths;
