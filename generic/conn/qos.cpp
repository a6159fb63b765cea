// QoS ports. On RDS a socket can carry a quality-of-service level; the
// context checks once, on its admin port, whether the sockets support it,
// and keeps at most one port per level so that each class of message
// leaves through sockets of its level. An OS failure while asking or
// setting marks QoS unavailable for the context; the caller goes on
// without it.
#include <array>

#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/aggport.h"
#include "conn/connect.h"
#include "conn/qos.h"
#include "diag/diag.h"
#include "osd/sockbuf.h"

namespace {

constexpr uint32_t kFlgLoud = 0x2;


}  // namespace

void zelvo_check_qos_support(zelvooserr *err, zelvoctx *ctx, uint32_t flags) {
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS) return;
  zelvooserr own{};
  if (err == nullptr) err = &own;
  zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const uint32_t n = zelvo_aggpt_count(adm);
  for (uint32_t i = 0; i < n; i++) {
    szelvot *pt = zelvo_aggpt_os(adm, i);
    err->code_zelvooserr = 0;
    uint32_t supported = 0;
    if (szelvo_check_qos_support(err, zelvo_osctx(ctx), pt, &supported) != 1) {
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: QoS support failed on iface %s (idx %d)\n",
                     "ZELVO:[%llx.%lld]{%s}: QoS support failed on iface %s(redacted) (idx %d)\n",
                     ZELVO_IPTXT(pt->ip_szelvot), static_cast<int>(i));
      zelvodmposerr(ctx, err, 0, 0);
      ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
      return;
    }
    if (supported == 0) {
      const uint32_t lvl = (flags & kFlgLoud) ? 0 : 3;
      const uint32_t cat = (flags & kFlgLoud) ? 0 : ZELVO_TRC_CON;
      zelvo_trace(ctx, cat, lvl, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: QoS support is unavailable\n");
      zelvodmposerr(ctx, err, ZELVO_TRC_CON, 3);
      ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
      return;
    }
  }
}

void zelvo_set_qos_pt(zelvoctx *ctx, zelvoaggpt *apt, uint32_t level) {
  const char *name = zelvo_qos_level_name(level);
  if (level >= ZELVO_QOS_LEVELS) {
    // No slot and no socket level: nothing is set.
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Failed to set QoS Level for %s (%u) Msg Port(%d)\n", name,
                level, -1);
    return;
  }
  zelvoctxconn &c = ctx->conn_zelvoctx;
  ZELVO_ASSERTX(ctx, "qos_port_isset", c.qos_port_zelvoctx[level] == nullptr,
                "!ctx->qos_port_zelvoctx[qos_level]");
  zelvoaggpt *made = nullptr;
  if (apt == nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Creating QoS port for %s messages\n", name);
    made = static_cast<zelvoaggpt *>(
        zelvo_alloci(nullptr, ctx, sizeof(zelvoaggpt), ZELVO_ALLOC_ZERO, "zelvomem:qospt:29156",
                     29156));
    if (made == nullptr) {
      ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
      return;
    }
    zelvooserr err{};
    zelvoaggpid id{};
    const int r = zelvo_createport(&err, ctx, made, &id, nullptr, 0);
    if (r != 1) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: Failed to create QoS port for %s Msgs(%d)\n", name, r);
      zelvodmposerr(ctx, &err, 0, 0);
      zelvo_freei(ctx, made, "zelvomem:(qospt):29223", 29223);
      ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
      return;
    }
    apt = made;
  } else {
    zelvo_trace(ctx, ZELVO_TRC_CON, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Setting QoS level %s for port %p messages\n", name,
                static_cast<void *>(apt));
  }
  const uint32_t n = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < n; i++) {
    zelvooserr err{};
    if (szelvo_set_qos_level(&err, zelvo_osctx(ctx), zelvo_aggpt_os(apt, i), level) != 1) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: Failed to set QoS Level for %s (%u) Msg Port(%d)\n",
                  name, level, static_cast<int>(i));
      zelvodmposerr(ctx, &err, 0, 0);
      ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
      // A port made here is of no use without its level.
      if (made != nullptr) {
        zelvooserr scratch{};
        zelvo_deleteport(&scratch, ctx, made);
        zelvo_freei(ctx, made, "zelvomem:(qospt):29223", 29223);
      }
      return;
    }
  }
  ctx->iflags_zelvoctx |= ZELVO_IFLG_QOSPT;
  if (made != nullptr) c.qos_port_zelvoctx[level] = made;
  zelvo_pollset_changed(ctx);
  zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: QOS level %s successfully set for messages on this "
              "connection\n",
              name);
}
