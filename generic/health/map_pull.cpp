// Pull: the master's working map, published or not, into a client buffer
// behind a 16-byte header of zeros.
#include <cstring>

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/monitor_hooks.h"
#include "health/entry.h"
#include "core/trace.h"
#include "health/netmap.h"
#include "netcfg/nsmtrc.h"
#include "zelvo_pal.h"

// Copies the working map into the caller's buffer. Role and pointers are checked first, then the
// header is cleared, and the map type decides how many image bytes follow it. The bytes come from
// wmap itself; nm, with its current and spare maps, serves only the trace and the dump, so a null
// nm does not stop a pull. A refused call leaves the buffer untouched.
int zelvoinetmappull(zelvooserr *err, zelvoctx *ctx, void *buf) {
  const auto *nm = static_cast<const zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
  const auto *w = static_cast<const nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvonetmappull: from (c:%p, w:%p, W:%p) to %p\n",
              nm ? static_cast<const void *>(nm->cur_zelvonetmap) : nullptr,
              nm ? static_cast<const void *>(nm->work_zelvonetmap) : nullptr,
              static_cast<const void *>(w), buf);
  // Only the master keeps the map that is pulled.
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER) || w == nullptr || buf == nullptr) {
    oserrFillInt(err, "zelvomappull");
    oserrOtherInfo(err, buf == nullptr ? "network map pull needs a buffer"
                                       : "network map pull is for the monitor master");
    return ZELVO_FAIL;
  }
  auto *b = static_cast<zelvonetmapbuf *>(buf);
  std::memset(b->hdr_zelvonetmapbuf, 0, sizeof b->hdr_zelvonetmapbuf);
  if (zelvo_trace_on(ctx, ZELVO_TRC_CON, 4)) zelvodmpnetstatmap(ctx, nm, ZELVO_TRC_CON, 4);
  const uint32_t type = zelvo_nsm_type(ctx);
  switch (type) {
    case ZELVO_NSM_NORMALANT:
    case ZELVO_NSM_IPBASED:
    case ZELVO_NSM_CIDR16A:
      // The length is 2084 bytes for NORMALANT and IPBASED and the whole map for CIDR16A. After a
      // shorter copy, the rest of the client's buffer keeps whatever it held.
      std::memcpy(b->image_zelvonetmapbuf, w, zelvo_netmap_image_len(type));
      return ZELVO_SUCC;
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvonetmappull", "zelvonetmappull: map type");
  }
}
