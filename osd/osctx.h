// OS context: the state of the OS-dependent layer. It is the first part of
// the library context, so both layers share its trace id and sequence.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "osd/queue.h"
#include "osd/clock.h"
#include "zelvo.h"

struct szelvot;

// OS-layer results.
enum : int {
  SZELVO_SUCC = 1,
  SFAIL = 2,
  SRETRY = 3,
  SCONGESTED = 4,
  STIMEDOUT = 5,
};

// OS-layer protocol numbers (the generic layer and the wire use 2 UDP, 3 RDS).
enum : uint8_t {
  SZELVO_PROTO_NONE = 0,
  SZELVO_PROTO_UDP = 1,
  SZELVO_PROTO_RDS = 2,
};
inline constexpr unsigned SZELVO_NPROTO = 3;  // slot 0 (first loaded), UDP, RDS

struct mmsghdr;
struct timespec;

// The socket calls every socket operation of the OS layer goes through. The
// last two, the batched datagram calls, may be null: a socket library that
// replaces the single-datagram calls without them leaves them so, and the
// OS layer then makes one call per datagram.
struct sszelvosockfuncs {
  int (*socket_f)(int, int, int);
  int (*close_f)(int);
  int (*fcntl_f)(int, int, ...);
  int (*poll_f)(struct pollfd *, nfds_t, int);
  int (*ioctl_f)(int, unsigned long, ...);
  int (*getsockname_f)(int, struct sockaddr *, socklen_t *);
  int (*getsockopt_f)(int, int, int, void *, socklen_t *);
  int (*setsockopt_f)(int, int, int, const void *, socklen_t);
  int (*bind_f)(int, const struct sockaddr *, socklen_t);
  ssize_t (*sendmsg_f)(int, const struct msghdr *, int);
  ssize_t (*recvmsg_f)(int, struct msghdr *, int);
  int (*sendmmsg_f)(int, struct mmsghdr *, unsigned int, int);
  int (*recvmmsg_f)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
};
inline constexpr unsigned SSZELVO_NSOCKF = 13;
// Table positions of the batched calls and of the single calls they stand for.
inline constexpr unsigned SSZELVO_SOCKF_SENDMSG = 9;
inline constexpr unsigned SSZELVO_SOCKF_RECVMSG = 10;
inline constexpr unsigned SSZELVO_SOCKF_SENDMMSG = 11;
inline constexpr unsigned SSZELVO_SOCKF_RECVMMSG = 12;
static_assert(sizeof(sszelvosockfuncs) == SSZELVO_NSOCKF * sizeof(void *));

// flags_sszelvosockproto
inline constexpr uint32_t SSZELVOSOCKPROTO_LOADED = 0x1;
inline constexpr uint32_t SSZELVOSOCKPROTO_INETLKUP = 0x2;

// One transport's socket-level differences.
struct sszelvosockproto {
  uint32_t flags_sszelvosockproto;  // SSZELVOSOCKPROTO_*
  void *lib_sszelvosockproto;       // library the functions came from, or null
  int32_t domain_sszelvosockproto;
  int32_t type_sszelvosockproto;
  uint16_t family_sszelvosockproto;
  uint8_t proto_sszelvosockproto;  // SZELVO_PROTO_*
  sszelvosockfuncs funcs_sszelvosockproto;
};

// Callbacks the generic layer hands down, each called with its handle.
using szelvo_rdmadone_fn = void (*)(void *hdl, szelvot *port, uint64_t token, uint32_t status,
                                    uint32_t spare);
using szelvo_time_fn = zelvocb_time;
using szelvo_assert_fn = void (*)(void *hdl, const char *tag, const char *expr, uint32_t line,
                                  uint32_t spare);
using szelvo_console_fn = zelvocb_alert;
using szelvo_printf_fn = zelvocb_trace;
using szelvo_buffered_fn = void (*)(uint32_t label, void *hdl, const char *fmt, ...);
using szelvo_leveled_fn = zelvocb_trclvl;
using szelvo_labelled_fn = zelvocb_trclbl;
using szelvo_mapper_fn = uint32_t (*)(void *hdl, uint32_t osflags, uint32_t level);

// A callback with the handle it is called with.
template <class F>
struct szelvocb {
  F fn;
  void *hdl;
};

// Init block that context creation hands to szelvo_cini.
struct szelvociniblk {
  uint32_t *inlib_szelvociniblk;  // the library context's call-state word
  szelvocb<szelvo_rdmadone_fn> rdmadone_szelvociniblk;
  szelvocb<szelvo_time_fn> time_szelvociniblk;
  szelvocb<szelvo_assert_fn> assert_szelvociniblk;
  szelvocb<szelvo_console_fn> console_szelvociniblk;
  szelvocb<szelvo_printf_fn> printf_szelvociniblk;
  szelvocb<szelvo_buffered_fn> buffered_szelvociniblk;
  szelvocb<szelvo_leveled_fn> leveled_szelvociniblk;
  szelvocb<szelvo_labelled_fn> labelled_szelvociniblk;
  uint32_t trcflags_szelvociniblk;
  uint32_t trclevel_szelvociniblk;
  szelvocb<szelvo_mapper_fn> mapper_szelvociniblk;
  void *inet_szelvociniblk[2];
};

// Trace specification: the argument of szelvo_set_trace_spec (mask and
// level) and of the OS-layer dumps (a dump level of 0 always passes; the tag
// replaces the placeholder, "-" when null).
struct szelvotrcspec {
  uint32_t mask_szelvotrcspec;
  uint32_t level_szelvotrcspec;
  const char *tag_szelvotrcspec;
};

// Linux half of the OS context.
struct sszelvoctx {
  uint8_t cmsgbuf_sszelvoctx[1024];  // RDS control-message buffer
  uint32_t flags_sszelvoctx;
  sszelvosockfuncs cursf_sszelvoctx;                 // current socket-function table
  sszelvosockproto proto_sszelvoctx[SZELVO_NPROTO];  // first loaded, UDP, RDS
  int32_t solrds_sszelvoctx;                         // RDS option level
  void *ifbuf_sszelvoctx;                            // interface-scan buffer
  uint16_t rand48_sszelvoctx[3];                     // 48-bit random state
  void *inet_sszelvoctx[2];                          // inet context pair for socket creation
  // Datagram send and receive.
  uint32_t rcverr_sszelvoctx;   // errno of the last failed receive
  uint32_t sndseq_sszelvoctx;   // send sequence, one more per send
  uint32_t preverr_sszelvoctx;  // errno another path already reported ...
  uint32_t prevseq_sszelvoctx;  // ... at this send sequence
  uint64_t ncmsg_sszelvoctx;    // control messages seen by receives
  // Memory registration.
  uint32_t mrfail_sszelvoctx;   // interrupted or out-of-memory registrations in a row
  // Batched receive: datagrams the next read of a drain may take in one
  // call (0 or 1: one), the datagrams read ahead of their turn, and whether
  // the last read found its socket empty.
  uint32_t rcvbatch_sszelvoctx;
  uint32_t rcvempty_sszelvoctx;
  struct szelvostage *stage_sszelvoctx;
};

// OS context.
struct szelvoctx {
  sszelvoctx lx_szelvoctx;
  uint32_t flags_szelvoctx;          // OS flags word
  struct pollfd *bigpoll_szelvoctx;  // large poll array
  uint32_t nports_szelvoctx;         // OS port count
  uint32_t nextfd_szelvoctx;         // external-descriptor count
  szelvoq zcpyq_szelvoctx;           // zero-copy completion list
  char errtxt_szelvoctx[108];        // szelvooserr2str's own buffer
  szelvocb<szelvo_rdmadone_fn> rdmadone_szelvoctx;
  szelvocb<szelvo_time_fn> time_szelvoctx;
  szelvocb<szelvo_assert_fn> assert_szelvoctx;
  szelvocb<szelvo_console_fn> console_szelvoctx;
  szelvocb<szelvo_printf_fn> printf_szelvoctx;
  szelvocb<szelvo_buffered_fn> buffered_szelvoctx;
  szelvocb<szelvo_leveled_fn> leveled_szelvoctx;
  szelvocb<szelvo_labelled_fn> labelled_szelvoctx;
  szelvoctx *trcowner_szelvoctx;  // whose trace id and sequence lines use
  szelvocb<szelvo_mapper_fn> mapper_szelvoctx;
  uint32_t trcflags_szelvoctx;    // OS trace flags
  uint32_t trclevel_szelvoctx;    // OS trace level
  uint32_t trcon_szelvoctx;       // any trace output available
  uint32_t *inlib_szelvoctx;      // call-state word of the library context
  uint32_t owninlib_szelvoctx;    // used in its place without an init block
  uint64_t trcid_szelvoctx;       // trace id printed in every line
  uint64_t trcseq_szelvoctx;      // per-context line sequence
  uint32_t lerr_szelvoctx;        // last OS error number
  void *inet_szelvoctx[2];        // inet context pair
  uint32_t alarmfired_szelvoctx;  // set by the alarm handler
  uint64_t nintr_szelvoctx;       // polls interrupted
  uint64_t fdgen_szelvoctx;       // fd-set generation
};

// Room the OS context has inside the library context; later OS-layer words
// are added to the structures above and must stay within it.
inline constexpr size_t ZELVO_OSCTX_BUDGET = 2176;
static_assert(sizeof(szelvoctx) <= ZELVO_OSCTX_BUDGET, "OS context outgrew its room");
static_assert(offsetof(szelvoctx, lx_szelvoctx) == 0, "the Linux half comes first");
static_assert(std::is_trivially_copyable_v<szelvoctx>, "client memory holds plain data only");

// The current socket-function table: every socket call of the OS layer goes
// through it.
inline const sszelvosockfuncs &szelvo_sockf(const szelvoctx *osctx) {
  return osctx->lx_szelvoctx.cursf_sszelvoctx;
}

// OS context life cycle.
int szelvo_cini(zelvooserr *err, szelvoctx *osctx, const szelvociniblk *blk);
void szelvo_crst(szelvoctx *osctx);
void szelvo_set_trace_spec(szelvoctx *osctx, const szelvotrcspec *spec);
// One dump line of the OS context, traced through trc's trace settings.
void szelvo_dmpctx(const szelvoctx *osctx, szelvoctx *trc, const szelvotrcspec *spec);

// Linux half of creation and reset.
int sszelvo_cini(zelvooserr *err, szelvoctx *osctx);
void sszelvo_crst(szelvoctx *osctx);

// Assertion through the OS context's assertion pair (never returns).
[[noreturn]] void szelvo_assert(szelvoctx *osctx, const char *tag, const char *expr, int line);
#define SZELVO_ASSERT(osctx, tag, cond)                          \
  do {                                                           \
    if (!(cond)) szelvo_assert((osctx), (tag), #cond, __LINE__); \
  } while (0)
