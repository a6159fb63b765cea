// OS-context creation, reset, trace settings and dump.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "osd/proto.h"
#include "osd/recv.h"
#include "osd/clock.h"
#include "osd/osctx.h"
#include "osd/oserr.h"
#include "osd/trace.h"
#include "zelvo_pal.h"

namespace {

// Tracing is possible when any output pair has a function.
bool any_trace_output(const szelvoctx *o) {
  return o->printf_szelvoctx.fn != nullptr || o->console_szelvoctx.fn != nullptr ||
         o->leveled_szelvoctx.fn != nullptr || o->labelled_szelvoctx.fn != nullptr ||
         o->buffered_szelvoctx.fn != nullptr;
}

// Expects a zeroed context: an incomplete inet pair is skipped, not cleared.
void copy_block(szelvoctx *o, const szelvociniblk *b) {
  o->rdmadone_szelvoctx = b->rdmadone_szelvociniblk;
  o->time_szelvoctx = b->time_szelvociniblk;
  o->assert_szelvoctx = b->assert_szelvociniblk;
  o->console_szelvoctx = b->console_szelvociniblk;
  o->printf_szelvoctx = b->printf_szelvociniblk;
  o->buffered_szelvoctx = b->buffered_szelvociniblk;
  o->leveled_szelvoctx = b->leveled_szelvociniblk;
  o->labelled_szelvoctx = b->labelled_szelvociniblk;
  if (b->inlib_szelvociniblk != nullptr) {
    o->inlib_szelvoctx = b->inlib_szelvociniblk;
  } else {
    // No call-state word: lines always go straight to the callbacks.
    o->owninlib_szelvoctx = 1;
    // This points into the context itself, as does trcowner_szelvoctx, so a byte copy of the
    // context would still refer to the original.
    o->inlib_szelvoctx = &o->owninlib_szelvoctx;
  }
  o->trcowner_szelvoctx = o;
  o->mapper_szelvoctx = b->mapper_szelvociniblk;
  o->trcflags_szelvoctx = b->trcflags_szelvociniblk;
  o->trclevel_szelvoctx = b->trclevel_szelvociniblk;
  // Must follow the copying of the output pairs, because any_trace_output reads them from the
  // context.
  o->trcon_szelvoctx = any_trace_output(o) ? 1 : 0;
  // Half a pair is no inet context at all.
  if (b->inet_szelvociniblk[0] != nullptr && b->inet_szelvociniblk[1] != nullptr) {
    o->inet_szelvoctx[0] = b->inet_szelvociniblk[0];
    o->inet_szelvoctx[1] = b->inet_szelvociniblk[1];
  }
}

}  // namespace

// The context is wiped without releasing anything, so one already in use must go through
// szelvo_crst first or its buffers are lost. err and blk may be null here.
int szelvo_cini(zelvooserr *err, szelvoctx *osctx, const szelvociniblk *blk) {
  std::memset(osctx, 0, sizeof(*osctx));
  if (blk != nullptr) copy_block(osctx, blk);
  if (osctx->assert_szelvoctx.fn == nullptr) {
    osctx->assert_szelvoctx.fn = szelvo_assert_backup;
    // The backup gets the context as its handle, the same argument szelvo_assert passes when it
    // calls the backup directly.
    osctx->assert_szelvoctx.hdl = osctx;
  }
  szelvoq_init(&osctx->zcpyq_szelvoctx);
  if (err != nullptr) {
    err->code_zelvooserr = 0;
    err->oi_zelvooserr[0] = '\0';
  }
  return sszelvo_cini(err, osctx);
}

// Runs after the inet pair is in place, since it copies that pair into the Linux half. Two effects
// reach the whole process: the srand48 seed and the SIGWINCH flags.
int sszelvo_cini(zelvooserr *err, szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  lx->inet_sszelvoctx[0] = osctx->inet_szelvoctx[0];
  lx->inet_sszelvoctx[1] = osctx->inet_szelvoctx[1];

  // Seed: wall-clock microseconds, the context's address and the process id.
  const uint64_t seed =
      sszelvo_gettimeofday() + reinterpret_cast<uintptr_t>(osctx) + static_cast<uint64_t>(getpid());
  srand48(static_cast<long>(seed));
  // Only the low 32 bits of the seed are used here: a seed ending in 0x12345678 gives 0x1234 and
  // 0x5678.
  lx->rand48_sszelvoctx[0] = static_cast<uint16_t>(seed >> 16);
  lx->rand48_sszelvoctx[1] = static_cast<uint16_t>(seed);
  lx->rand48_sszelvoctx[2] = 0x330e;

  // A SIGWINCH handler installed with SA_RESTART would let a resize restart
  // the library's poll instead of returning; take the flag away.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  // The null new action makes this a pure query. sa then holds the installed handler and mask,
  // which the second call puts back with only the flag changed.
  if (sigaction(SIGWINCH, nullptr, &sa) != 0) {
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "sigaction", "szelvocini2", nullptr);
    return SFAIL;
  }
  if ((sa.sa_flags & SA_RESTART) != 0) {
    sa.sa_flags &= ~SA_RESTART;
    if (sigaction(SIGWINCH, &sa, nullptr) != 0) {
      szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "sigaction", "szelvocini3", nullptr);
      return SFAIL;
    }
  }

  // Only UDP is loaded at creation; szelvo_ifinfoex loads RDS when a lookup asks for it.
  const int rc = sszelvo_load_proto(err, osctx, SZELVO_PROTO_UDP);
  if (rc != SZELVO_SUCC) {
    // Undoes a load that stopped halfway. The signal failures above return directly, as nothing
    // has been loaded by then.
    sszelvo_crst(osctx);
    return rc;
  }
  return SZELVO_SUCC;
}

// Frees what the context points to, not the context, which stays the caller's. The poll array's
// pointer is cleared, so a repeated reset does not free it twice.
void szelvo_crst(szelvoctx *osctx) {
  if (osctx->bigpoll_szelvoctx != nullptr) {
    palMemFree(osctx->bigpoll_szelvoctx);
    osctx->bigpoll_szelvoctx = nullptr;
  }
  szelvo_rcv_stage_free(osctx);
  sszelvo_crst(osctx);
}

// Also runs from a failed sszelvo_cini, when there is no scan buffer yet, hence the null test.
void sszelvo_crst(szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  if (lx->ifbuf_sszelvoctx != nullptr) {
    palMemFree(lx->ifbuf_sszelvoctx);
    lx->ifbuf_sszelvoctx = nullptr;
  }
  sszelvo_unload_libs(osctx);
}

// The tag is ignored and trcon_szelvoctx is not recomputed, so a new mask or level adds no output
// to a context created without one.
void szelvo_set_trace_spec(szelvoctx *osctx, const szelvotrcspec *spec) {
  osctx->trcflags_szelvoctx = spec->mask_szelvotrcspec;
  osctx->trclevel_szelvoctx = spec->level_szelvotrcspec;
}

// osctx is only read, while trc supplies the trace settings. zcomp is 1 for a nonempty completion
// list, not a count of its entries.
void szelvo_dmpctx(const szelvoctx *osctx, szelvoctx *trc, const szelvotrcspec *spec) {
  szelvo_trace_dmp(
      trc, spec, 9u, "ZELVO:[%llx.%llu]{%s}: SZELVOCTX %p flags=0x%x npt=%d zcomp=%d lerr=%d\n",
      static_cast<const void *>(osctx), osctx->flags_szelvoctx,
      static_cast<int>(osctx->nports_szelvoctx), szelvoq_isempty(&osctx->zcpyq_szelvoctx) ? 0 : 1,
      static_cast<int>(osctx->lerr_szelvoctx));
}

// A client callback gets its own handle and a last argument of 0. The direct call of the backup
// passes 1 and upholds the noreturn promise if that callback comes back.
void szelvo_assert(szelvoctx *osctx, const char *tag, const char *expr, int line) {
  const szelvocb<szelvo_assert_fn> &a = osctx->assert_szelvoctx;
  const uint32_t l = static_cast<uint32_t>(line);
  if (a.fn != nullptr) a.fn(a.hdl, tag, expr, l, 0);
  // The pair must not return; end the process all the same if it does.
  szelvo_assert_backup(osctx, tag, expr, l, 1);
}
