// The check every peer aggregated port id passes before path building
// indexes by its address count or shifts by its mask lengths: both come
// from the network.
#include <cstdio>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/path.h"
#include "osd/oserr.h"

namespace {

constexpr const char *kOp = "check peer id";
constexpr const char *kLoc = "zelvoid2pt";
constexpr uint32_t kMaxBits = 32;

int refuse(zelvooserr *err, zelvoctx *ctx, const char *text) {
  szelvoFillErr(err, 1, 0, kOp, kLoc, "%s", text);
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2u, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: zelvo_id2pt: %s\n",
              text);
  return ZELVO_FAIL;
}

}  // namespace

int zelvo_check_peer_aggpid(zelvooserr *err, zelvoctx *ctx, const zelvoaggpid *peer,
                            const char *tag) {
  char text[SZELVO_ERR_DETAIL_MAX + 1];
  const uint32_t cnt = peer->ptcnt_zelvoaggpid & 0x7u;
  if (cnt < 1 || cnt > ZELVO_MAXPT) {
    std::snprintf(text, sizeof text, "Peer port id has %u addresses (%s)", cnt, tag);
    return refuse(err, ctx, text);
  }
  for (uint32_t i = 0; i < cnt; i++) {
    if (peer->mask_zelvoaggpid[i] <= kMaxBits) continue;
    std::snprintf(text, sizeof text, "Peer port id has mask length %u at idx %u (%s)",
                  peer->mask_zelvoaggpid[i], i, tag);
    return refuse(err, ctx, text);
  }
  return ZELVO_SUCC;
}
