// Context creation: turns client memory into a working context.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "api/zelvocini.h"
#include "api/zelvoctx.h"
#include "api/zelvoerr.h"

namespace {

// Clears the client's memory and builds the context in it in one straight pass: callbacks and
// names, the statistics record, the empty lists, then the client id, which is also copied out if
// the caller asked for it. The flag and magic that mark the context valid are set near the end. No
// step here has a failure path, so creation returns 1 without any unwinding.
constexpr const char *kModuleTag = "\nZELVOMODULETAG<3.3.4.2(3.2.4.1):c1.7><RS1>\n";

// Cuts the text to room - 1 characters plus the ending zero, so a room of 31 keeps at most 30. A
// null source leaves the destination as it was, which is empty after the memset in creation.
void copy_name(char *dst, size_t room, const char *src) {
  if (src) std::snprintf(dst, room, "%s", src);
}

void init_lists(zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  szelvoq_init(&c.ports_zelvoctx);
  szelvoq_init(&c.achs_zelvoctx);
  szelvoq_init(&c.conq_zelvoctx);
  szelvoq_init(&c.epelems_zelvoctx);
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  szelvoq_init(&x.complq_zelvoctx);
  szelvoq_init(&x.sendq_zelvoctx);
  szelvoq_init(&x.xmitq_zelvoctx);
  szelvoq_init(&x.ackq_zelvoctx);
  szelvoq_init(&x.iscq_zelvoctx);
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  szelvoq_init(&r.rgns_zelvoctx);
  szelvoq_init(&r.bdchunks_zelvoctx);
  for (szelvoq &q : r.mcph_zelvoctx) szelvoq_init(&q);
  szelvoq_init(&r.mupdh_zelvoctx);
  szelvoq_init(&r.rpcs_zelvoctx);
}

}  // namespace

int zelvoicini(zelvooserr *err, zelvoctx *ctx, zelvocid *cid, zelvoclientcb *cb, void *hdl,
               zelvociniblt *rec) {
  const zelvociniargs &a = rec->args_zelvociniblt;

  // Has to come before every other store into the context: the flags that are only OR-ed in later
  // and the names that may be skipped rely on starting from zero.
  std::memset(static_cast<void *>(ctx), 0, sizeof(zelvoctx));
  ctx->cb_zelvoctx = cb;
  ctx->hdl_zelvoctx = hdl;

  copy_name(ctx->cname_zelvoctx, 31, a.name_zelvociniargs);
  copy_name(ctx->rname_zelvoctx, 63, a.role_zelvociniargs);
  copy_name(ctx->desc_zelvoctx, 127, a.desc_zelvociniargs);
  ctx->compat_zelvoctx = a.compat_zelvociniargs;
  if (a.svc_zelvociniargs) ctx->svc_zelvoctx = *a.svc_zelvociniargs;

  // Holds 0, since the memset has just cleared the word; putting it back at the end drops the
  // direct-call bit that is set for creation only.
  const uint32_t saved = ctx->callflags;
  ctx->callflags |= ZELVO_CALL_DIRECT;
  ctx->modtag_zelvoctx = kModuleTag;
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->cvtaggpid_zelvoctx = a.cvtaggpid_zelvociniargs;
  ctx->sockseq_zelvoctx = 1;

  // Statistics record: the client's, cleared, or the context's own.
  if (a.mstat_zelvociniargs) {
    ctx->mstat_zelvoctx = static_cast<zelvomstat *>(a.mstat_zelvociniargs);
    std::memset(ctx->mstat_zelvoctx, 0, sizeof(zelvomstat));
  } else {
    ctx->mstat_zelvoctx = &ctx->diag_zelvoctx.defstat_zelvoctx;
    ctx->iflags_zelvoctx |= 0x1;
  }
  init_lists(ctx);

  ctx->osctx_zelvoctx.trcid_szelvoctx = reinterpret_cast<uintptr_t>(ctx);

  // Client id: process id, admin number, then the first 7 characters of the
  // client name. Addresses and ports come with the context's own port.
  zelvocid &id = ctx->conn_zelvoctx.cid_zelvoctx;
  id.pid_zelvocid = static_cast<uint32_t>(getpid());
  id.admno_zelvocid = ctx->admno_zelvoctx;
  std::snprintf(id.name_zelvocid, sizeof id.name_zelvocid, "%.7s", ctx->cname_zelvoctx);
  if (cid) *cid = id;

  ctx->flags_zelvoctx |= ZELVO_INITED;
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  for (szelvoq &q : ctx->conn_zelvoctx.cnlookup_zelvoctx) szelvoq_init(&q);

  // Points at whichever record was chosen above. These fields are filled after that choice because
  // a client's record is wiped there.
  zelvomstat *st = ctx->mstat_zelvoctx;
  st->ctxptr_zelvomstat = ctx;
  st->ospid_zelvomstat = id.pid_zelvocid;

  zelvo_err_clear(err);
  ctx->callflags = saved;
  return 1;
}
