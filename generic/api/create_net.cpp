// Creation steps over the monitor, the maps and the context's own port.
#include <cstring>

#include "api/create_steps.h"
#include "core/aggport_rec.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/wire_conv.h"
#include "region/entry.h"
#include "conn/aggport.h"
#include "conn/endpoint_id.h"
#include "core/transform.h"
#include "health/entry.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/selftest.h"
#include "osd/proc.h"

int zelvocini_step_monitor(zelvooserr *err, zelvoctx *ctx, uint32_t role, void *netmap) {
  return zelvocini_load_ant_param(err, ctx, role, netmap);
}

void zelvocini_unwind_monitor(zelvoctx *ctx) { zelvocini_free_ant(ctx); }

int zelvocini_step_port(zelvooserr *err, zelvoctx *ctx, szelvocptext *tmpl, uint32_t opts,
                        bool bigsnd, bool master) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvoid &pid = c.ptid_zelvoctx;
  zelvoaggpt &apt = c.port_zelvoctx.apt_zelvot;
  if (zelvo_createport(err, ctx, &apt, &pid.aggpid_zelvoid, tmpl, opts) != ZELVO_SUCC)
    return ZELVO_FAIL;
  c.ownport_zelvoctx = 1;  // port creation counted each OS port in the socket change sequence

  // The port id peers reach this context's admin port through.
  pid.estr_zelvoid = ZELVO_ESTR;
  pid.vers_zelvoid = 0;
  pid.conproto_zelvoid = 1;
  pid.magic_zelvoid = ZELVO_ID_MAGIC;
  pid.admno_zelvoid = ctx->admno_zelvoctx;
  pid.pid_zelvoid = static_cast<uint32_t>(szelvo_getpid());
  pid.flags_zelvoid = (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) ? 0 : ZELVOID_FLG_ANT;

  zelvo_err(err, 0, "zelvocini", "past_createport");
  if (apt.flags_zelvoaggpt & ZELVO_APT_ZCOPY1) ctx->iflags_zelvoctx |= ZELVO_IFLG_ZCADM;
  if (ctx->cvtaggpid_zelvoctx) {
    // A copy in the other byte order, for peers that use it.
    zelvo_copy_to_peer_order(ctx, &pid.aggpid_zelvoid, &c.ptidx_zelvoctx, sizeof(zelvoaggpid),
                             meblordan_convert_zelvoaggpid);
  }

  zelvo_size_admin_bufs(ctx, bigsnd);

  zelvo_err_clear(err);
  if (zelvovfynet(err, ctx, 61) == 0) return ZELVO_FAIL;
  zelvo_err(err, 0, "zelvocini", "past_vfynet");

  if (master) zelvo_markup_portid(err, ctx, &pid.aggpid_zelvoid);
  zelvo_build_epid(ctx, &pid.aggpid_zelvoid, 0, 0, &c.epid_zelvoctx);
  return ZELVO_SUCC;
}

void zelvocini_unwind_port(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvoaggpt *own = &c.port_zelvoctx.apt_zelvot;
  zelvo_rdmapt_free(err, ctx);
  ctx->rgn_zelvoctx.rdmapt_zelvoctx = nullptr;
  // QoS ports other than the context's own.
  for (zelvoaggpt *&q : c.qos_port_zelvoctx) {
    if (q != nullptr && q != own) {
      zelvo_deleteport(err, ctx, q);
      zelvo_freei(ctx, q, "zelvomem:(qospt):12166", 12166);
    }
    q = nullptr;
  }
  if (c.ownport_zelvoctx) {
    c.ownport_zelvoctx = 0;
    zelvo_deleteport(err, ctx, own);
  }
  ctx->iflags_zelvoctx &= ~ZELVO_CTX_RDMAPT_IS_ADMPT;
}
