// RDS memory keys: registering a buffer with its two attempts and the
// failure count that outlives the call, releasing one key, and invalidating
// every key of a socket.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/rdma.h"
#include "osd/trace.h"
#include "zelvo_pal.h"

namespace {

// Trace category of key releases.

szelvot *local_of(szelvot *p) { return p->local_szelvot != nullptr ? p->local_szelvot : p; }

// The flag is read through local_of, so a port that has a local record is judged by that record's
// socket, the same one the key requests below are made on.
bool zcopy_port(szelvot *port) {
  return (local_of(port)->sock_szelvot.flags_sszelvosock & SSZELVOSOCK_ZCOPY) != 0;
}

// First word of a buffer for the traces: read only from a buffer the kernel
// has just accepted and that is long enough.
uint32_t first_word(uint64_t va, uint64_t len, bool ok) {
  if (!ok || va == 0 || len < sizeof(uint32_t)) return 0;
  uint32_t w;
  // Copied bytewise because a registered address need not be aligned for a 32-bit load.
  std::memcpy(&w, reinterpret_cast<const void *>(static_cast<uintptr_t>(va)), sizeof w);
  return w;
}

// The release request as the trace shows it.
void describe(char *buf, size_t len, const srbd *rbd, const szelvot *port, uint32_t invalidate) {
  // The invalidate case must be tested first: szelvo_invalidate_keys passes no descriptor, and its
  // request would otherwise be described as "no srbd!".
  if (invalidate != 0) {
    std::snprintf(buf, len, "invalidate(%p)", static_cast<const void *>(port));
  } else if (rbd == nullptr) {
    std::snprintf(buf, len, "no srbd!");
  } else {
    std::snprintf(buf, len, "srbd(%p)=[%p(len=%d)][%s%s(0x%x)][%s(0x%x)]",
                  static_cast<const void *>(rbd),
                  reinterpret_cast<const void *>(static_cast<uintptr_t>(rbd->va_srbd)),
                  static_cast<int>(rbd->len_srbd),
                  (rbd->flags_srbd & SRBD_USEONCE) != 0 ? "useonce " : "",
                  (rbd->flags_srbd & SRBD_READONLY) != 0 ? "readonly " : "",
                  static_cast<unsigned>(rbd->flags_srbd),
                  (rbd->state_srbd & SRBD_COMPLETED) != 0 ? "completed " : "",
                  static_cast<unsigned>(rbd->state_srbd));
  }
}

}  // namespace

// Read-write is the default, and read-only is expressed by leaving that bit out. Flags 0 give 0x1,
// SRBD_USEONCE alone gives 0x1 | 0x8 = 0x9, and both flags together give 0x8.
uint64_t sszelvo_mr_flags(uint16_t flags) {
  uint64_t f = (flags & SRBD_READONLY) != 0 ? 0 : SSZELVO_RDS_RDMA_READWRITE;
  if ((flags & SRBD_USEONCE) != 0) f |= SSZELVO_RDS_RDMA_USE_ONCE;
  return f;
}

// Makes the request without checking that the port is zero-copy capable; szelvo_register_mem does
// that first. The whole descriptor is rewritten before the kernel is asked, so nothing of an
// earlier registration survives. err is filled only when the result is SFAIL.
int sszelvo_register_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, uint64_t va, uint32_t len,
                         szelvot *port, uint16_t flags) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  rbd->va_srbd = va;
  rbd->len_srbd = len;
  rbd->flags_srbd = flags;
  rbd->state_srbd = 0;
  rbd->key_srbd = 0;

  sszelvo_rds_get_mr_args a;
  std::memset(&a, 0, sizeof a);
  a.vec.addr = va;
  a.vec.bytes = len;
  // The kernel stores the key straight into the descriptor, so rbd must stay valid and in place
  // during the call.
  a.cookie_addr = reinterpret_cast<uintptr_t>(&rbd->key_srbd);
  a.flags = sszelvo_mr_flags(flags);

  const int fd = local_of(port)->sock_szelvot.fd_sszelvosock;
  const sszelvosockfuncs &sf = szelvo_sockf(osctx);
  // The failure count lives in the OS context, so it adds up over calls and ports. Starting from
  // 0, four calls that fail twice each return SRETRY and leave 8; a fifth moves it to 9, then 10,
  // and returns SFAIL. One successful registration sets it back to 0.
  for (uint32_t attempt = 0; attempt < SZELVO_MR_ATTEMPTS; attempt++) {
    if (sf.setsockopt_f(fd, lx->solrds_sszelvoctx, SSZELVO_RDS_GET_MR, &a, sizeof a) == 0) {
      lx->mrfail_sszelvoctx = 0;
      return SZELVO_SUCC;
    }
    const int e = errno;
    // Returned at once, without a second attempt. The failure count is neither raised nor reset,
    // and err stays as it was.
    if (e == EAGAIN) return SRETRY;
    if (e != EINTR && e != ENOMEM) {
      oserrFillErr(err, 1, static_cast<uint32_t>(e), "rds_get_mr", "szelvozprp");
      return SFAIL;
    }
    // Short of memory or interrupted: worth another try, unless it has
    // been going on for too long over the last calls.
    if (lx->mrfail_sszelvoctx < SZELVO_MR_FAIL_LIMIT) lx->mrfail_sszelvoctx++;
    // The count stops at the limit and stays there until a registration succeeds. Until then each
    // call still gets one attempt, but an interruption or memory shortage in it is a hard failure
    // at once.
    if (lx->mrfail_sszelvoctx >= SZELVO_MR_FAIL_LIMIT) {
      oserrFillErr(err, 1, static_cast<uint32_t>(e), "rds_get_mr", "szelvozprp_retry");
      return SFAIL;
    }
  }
  // Both attempts were interrupted or short of memory with the count still below the limit; err is
  // not filled, so callers must go by the result.
  return SRETRY;
}

// Wraps the kernel request with the port check, the optional key result and the trace. A null key
// is accepted, as the key can also be read from the descriptor. On a port that is not zero-copy
// capable the descriptor is left untouched.
int szelvo_register_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, uint64_t va, uint32_t len,
                        szelvot *port, uint64_t *key, uint16_t flags) {
  if (key != nullptr) *key = 0;
  if (!zcopy_port(port)) {
    oserrFillErr(err, 1, 0, "not zcpy port", "szelvo_setupzcpy");
    return SFAIL;
  }
  std::memset(rbd, 0, sizeof *rbd);
  const int r = sszelvo_register_mem(err, osctx, rbd, va, len, port, flags);
  if (r == SZELVO_SUCC && key != nullptr) *key = rbd->key_srbd;

  const bool ok = r == SZELVO_SUCC;
  // SRETRY counts as not ok here, so a registration that may be tried again is also traced with
  // the error category.
  const uint32_t tf = ok ? SZELVO_TRC_DATA : SZELVO_TRC_DATA | SZELVO_TRC_ERR;
  szelvo_trace_ip(osctx, tf, ok ? 2u : 3u, ok ? "-" : "E",
                  "ZELVO:[%llx.%llu]{%s}: setup RDMA va %p len %u keyflags 0x%x rval %d key %llx "
                  "byte %u on %s\n",
                  "ZELVO:[%llx.%llu]{%s}: setup RDMA va %p len %u keyflags 0x%x rval %d key %llx "
                  "byte %u on %s(redacted)\n",
                  reinterpret_cast<void *>(static_cast<uintptr_t>(va)), len,
                  static_cast<unsigned>(flags), r,
                  static_cast<unsigned long long>(rbd->key_srbd), first_word(va, len, ok),
                  ZELVO_IPTXT(port->ip_szelvot));
  return r;
}

// Shared by single release and invalidation; both callers replace a null err before they get here.
// A nonzero invalidate takes precedence over the descriptor.
int sszelvo_unregister_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, szelvot *port,
                           uint32_t invalidate) {
  if (!zcopy_port(port)) {
    oserrFillErr(err, 1, 0, "not zcpy port", "szelvo_releasezcpy");
    return SFAIL;
  }
  // The kernel freed a consumed use-once key after its RDMA: it answers
  // EINVAL for it, which is no failure.
  const bool gone = rbd != nullptr && (rbd->flags_srbd & SRBD_USEONCE) != 0 &&
                    (rbd->state_srbd & SRBD_COMPLETED) != 0;
  sszelvo_rds_free_mr_args a;
  std::memset(&a, 0, sizeof a);
  // An invalidation leaves the cookie at 0 and so names no single key; a release sets only the
  // cookie and leaves the flags at 0.
  if (invalidate != 0)
    a.flags = SSZELVO_RDS_RDMA_INVALIDATE;
  else if (rbd != nullptr)
    a.cookie = rbd->key_srbd;

  const int fd = local_of(port)->sock_szelvot.fd_sszelvosock;
  const int level = osctx->lx_szelvoctx.solrds_sszelvoctx;
  const int ret = szelvo_sockf(osctx).setsockopt_f(fd, level, SSZELVO_RDS_FREE_MR, &a, sizeof a);
  // Saved right after the call, because the tracing below may change errno before it is reported.
  const int e = ret == 0 ? 0 : errno;
  // EINVAL is forgiven only when the descriptor is both use-once and marked completed. For other
  // keys it remains a failure, and so does any other errno for a consumed key.
  const bool failed = ret != 0 && !(gone && e == EINVAL);

  const uint32_t tf = failed ? SZELVO_TRC_ERR : SZELVO_TRC_KEYREL;
  const uint32_t tl = failed ? 1u : 3u;
  // Tested first so that the description is formatted only when it will be traced. A forgiven
  // EINVAL appears under the key release category, with its ret and errno still shown.
  if (szelvo_trace_on(osctx, tf, tl)) {
    char what[160];
    describe(what, sizeof what, rbd, port, invalidate);
    szelvo_trace(osctx, tf, tl, 9u,
                 "ZELVO:[%llx.%llu]{%s}: SSZELVOUNREG: setsockopt: %s sock: %u sol_rds: %u key: "
                 "0x%llx flags: 0x%llx ret: %d errno: %d\n",
                 what, static_cast<unsigned>(fd), static_cast<unsigned>(level),
                 static_cast<unsigned long long>(a.cookie),
                 static_cast<unsigned long long>(a.flags), ret, e);
  }
  if (failed) {
    // The key may still be registered: the caller must know.
    oserrFillErr(err, 1, static_cast<uint32_t>(e), "rds_free_mr", "szelvozunpr");
    return SFAIL;
  }
  return SZELVO_SUCC;
}

// A given descriptor wins and the key argument is then ignored. Without one, a zeroed descriptor
// carries the key; its flags are 0, so the use-once exception cannot apply and EINVAL is reported
// as a failure.
int szelvo_unregister_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, szelvot *port,
                          uint64_t key) {
  zelvooserr scratch;
  if (err == nullptr) err = &scratch;
  srbd bare;
  if (rbd == nullptr) {
    std::memset(&bare, 0, sizeof bare);
    bare.key_srbd = key;
    rbd = &bare;
  }
  const int r = sszelvo_unregister_mem(err, osctx, rbd, port, 0);
  // The errno is taken from err only on failure: a successful release does not write err, and
  // scratch would then be read uninitialised.
  szelvo_trace(osctx, SZELVO_TRC_DATA, 2u, 9u,
               "ZELVO:[%llx.%llu]{%s}: released RDMA key %llx rval(%d) errno(%d) \n",
               static_cast<unsigned long long>(rbd->key_srbd), r,
               r == SZELVO_SUCC ? 0 : static_cast<int>(err->oserrno_zelvooserr));
  return r;
}

// Passes no descriptor, so no kernel error is forgiven here: every refusal comes back as SFAIL.
int szelvo_invalidate_keys(zelvooserr *err, szelvoctx *osctx, szelvot *port) {
  zelvooserr scratch;
  if (err == nullptr) err = &scratch;
  const int r = sszelvo_unregister_mem(err, osctx, nullptr, port, 1);
  szelvo_trace(osctx, SZELVO_TRC_DATA, 2u, 9u,
               "ZELVO:[%llx.%llu]{%s}: invalidate keys rval(%d) errno(%d)\n", r,
               r == SZELVO_SUCC ? 0 : static_cast<int>(err->oserrno_zelvooserr));
  return r;
}
