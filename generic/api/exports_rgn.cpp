// Exported entry points for memory regions, memory copies and RPC.
#include "api/frame.h"
#include "core/assert.h"
#include "core/region.h"
#include "api/exports_rgn.h"
#include "region/entry.h"
#include "core/request_rec.h"
#include "zelvo_pal.h"

const uint8_t zelvo_imz[32] = {};

namespace {
zelvomstat *stats(zelvoctx *ctx) { return ctx->mstat_zelvoctx; }
bool unregistered_ok(zelvoctx *ctx, uint32_t flags) {
  return (flags & ZELVOUNRM) || zelvo_rds_on(ctx);
}

constexpr const char *kMcpyBusy = "zelvomcp:rqh";
constexpr const char *kMcpyBusyText = "memory-copy request handle is still in use";

// The plain copies' caller errors that the copy itself would not see,
// once the arguments it checks first are there: a request still the
// library's (its links and bookkeeping belong to the list it is on), and a
// buffer that claims bytes at a null address (the copy would report them
// sent). ZELVO_SUCC when neither.
int mcpy_refusal(zelvooserr *err, const zelvobid *bid, uint32_t nbufs, const zelvosegv *bufv,
                 const zelvorqh *rqh) {
  if (bid == nullptr || rqh == nullptr || nbufs > ZELVO_ATTR_MVZ || (nbufs != 0 && bufv == nullptr))
    return ZELVO_SUCC;   // the copy refuses these
  if (zelvo_rqh_busy(rqh)) return zelvo_frame_refuse(err, kMcpyBusy, kMcpyBusyText);
  for (uint32_t i = 0; i < nbufs; i++)
    if (bufv[i].ptr_zelvosegv == nullptr && bufv[i].len_zelvosegv != 0)
      return zelvo_frame_refuse(err, "zelvoseginit3", "bufv[i].ptr_zelvosegv || !bufv[i].len_zelvosegv");
  return ZELVO_SUCC;
}
}  // namespace

extern "C" {

ZELVO_API int zelvommap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint64_t *base,
                        uint64_t size, uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvommap")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  int r = zelvoimmap(err, ctx, rgn, base, size, word);
  if (auto *s = stats(ctx)) s->maps_zelvomstat++;
  return r;
}

ZELVO_API int zelvounmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvounmap")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  int r = zelvoiunmap(err, ctx, rgn, word);
  if (auto *s = stats(ctx)) s->unmaps_zelvomstat++;
  return r;
}

ZELVO_API int zelvomprp(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid,
                        zelvorqh *rqh, uint64_t addr, uint64_t len, void *a7, void *a8,
                        uint32_t flags) {
  if (!zelvo_frame_enter(err, ctx, "zelvomprp")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  int r = zelvoimprp(err, ctx, rgn, bid, rqh, addr, len, a7, a8, flags, nullptr, 0, 0);
  if (auto *s = stats(ctx)) s->pr_zelvomstat++;
  return r;
}

ZELVO_API int zelvomunpr(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, void *a3,
                         uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvomunpr")) return ZELVO_FAIL;
  if (bid == nullptr) {
    oserrFillInt(err, "zelvomunpr");
    return ZELVO_FAIL;
  }
  zelvorgn *rgn = zelvo_munpr_region(err, ctx, bid);
  if (rgn == nullptr) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  int r = zelvoimunpr(err, ctx, rgn, nullptr, bid, a3, word);
  if (auto *s = stats(ctx)) s->unpr_zelvomstat++;
  return r;
}

ZELVO_API int zelvomcpy(zelvooserr *err, zelvoctx *ctx, void *imd, zelvobid *bid, uint32_t nbufs,
                        const zelvosegv *bufv, zelvorqh *rqh, uint32_t flags) {
  if (!zelvo_frame_enter(err, ctx, "zelvomcpy")) return ZELVO_FAIL;
  if (!unregistered_ok(ctx, flags))
    return zelvo_frame_refuse(err, "zelvomcpy3", "bit(flags, ZELVOUNRM) || zelvo_rds_on(ctx)");
  if (mcpy_refusal(err, bid, nbufs, bufv, rqh) != ZELVO_SUCC) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  const void *data = imd ? imd : zelvo_imz;
  return zelvoimcpy(err, ctx, data, ZELVO_ATTR_OLD_IMSZ, bid, nbufs, bufv, rqh, flags);
}

ZELVO_API int zelvorpc_mcpy(zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh, void *buf, uint64_t len,
                            void *imd, uint64_t imdlen, uint32_t flags) {
  if (!zelvo_frame_enter(rqh ? &rqh->err_zelvorqh : nullptr, ctx, "zelvomrpc_mcpy"))
    return ZELVO_FAIL;
  // A request still the library's keeps its links and bookkeeping.
  if (rqh != nullptr && zelvo_rqh_busy(rqh))
    return zelvo_frame_refuse(&rqh->err_zelvorqh, kMcpyBusy, kMcpyBusyText);
  // The reply's bytes would be read from the null address.
  if (rqh != nullptr && buf == nullptr && len != 0)
    return zelvo_frame_refuse(&rqh->err_zelvorqh, "zelvorpc_mcpy:buf", "buf || !len");
  // A readable bid that names a plain prepared buffer can never take an
  // RPC's reply (its owner would wait for it in vain): refused at once.
  if (rqh != nullptr && bid != nullptr && bid->vers_zelvobid == ZELVOBID_VERSION &&
      !(bid->flags_zelvobid & ZELVOBID_FLAGS_RPC))
    return zelvo_frame_refuse(&rqh->err_zelvorqh, "zelvorpc_mcpy:bid",
                              "bit(bid->flags_zelvobid, ZELVOBID_FLAGS_RPC)");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // Without a request there is nowhere to report to: refused at once.
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvoirpc_mcpy(ctx, bid, rqh, buf, len, imd, imdlen, flags);
  return ZELVO_SUCC;
}

}  // extern "C"

// Handed out by the attribute query: a memory copy whose immediate data may
// be longer than the classic 32 bytes.
int zelvomcpyex(zelvooserr *err, zelvoctx *ctx, zelvomcpyargs *args) {
  if (!zelvo_frame_enter(err, ctx, "zelvomcpyex")) return ZELVO_FAIL;
  if (args == nullptr) return zelvo_frame_refuse(err, "zelvomcpyex1", "args");
  if (!unregistered_ok(ctx, args->flags_zelvomcpyargs))
    return zelvo_frame_refuse(err, "zelvomcpyex3", "bit(flags, ZELVOUNRM) || zelvo_rds_on(ctx)");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  const void *imd = args->imd_zelvomcpyargs;
  uint64_t len = args->imdlen_zelvomcpyargs;
  if (imd == nullptr) {
    imd = zelvo_imz;
    len = ZELVO_ATTR_OLD_IMSZ;
  }
  if (len < ZELVO_ATTR_OLD_IMSZ) {
    oserrFillErr(err, 1, 0, "imdlen < ZELVO_ATTR_OLD_IMSZ", "zelvomcpyex");
    return ZELVO_FAIL;
  }
  if (mcpy_refusal(err, args->bid_zelvomcpyargs, args->nbufs_zelvomcpyargs,
                   args->bufv_zelvomcpyargs, args->rqh_zelvomcpyargs) != ZELVO_SUCC)
    return ZELVO_FAIL;
  return zelvoimcpy(err, ctx, imd, len, args->bid_zelvomcpyargs, args->nbufs_zelvomcpyargs,
                    args->bufv_zelvomcpyargs, args->rqh_zelvomcpyargs, args->flags_zelvomcpyargs);
}
