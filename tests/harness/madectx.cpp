// A context made through the exported creation call by a test client.
#include "zt_madectx.h"

// Links ext to args and args to svc, all members of this object, so it must not be copied or moved
// before create. svc is a copy, but its allocation handle still leads to client.
zt_madectx::zt_madectx(const char *name) {
  svc = client.svc;
  svc.version_zelvoclientsvc = 8;
  args.version_zelvociniargs = 1;
  args.minversion_zelvociniargs = 1;
  args.revision_zelvociniargs = 7;
  args.svc_zelvociniargs = &svc;
  args.name_zelvociniargs = name;
  ext.kind_zelvoextcini = ZELVO_EXT_CINIARGS;
  ext.args_zelvoextcini = &args;
}

void zt_madectx::clock(uint64_t (*now)()) {
  client.params["_zelvo_udp_use_tcb"] = 1;
  client.cb.time_zelvoclientcb = now;
}

int zt_madectx::create(uint32_t flags, bool want_cid) {
  const int rc = zelvocini(&err, ctx, want_cid ? &cid : nullptr, nullptr, &client.cb, &client,
                           &ext, flags);
  // Only a return of exactly 1 counts as a made context.
  made = rc == 1;
  return rc;
}

int zt_madectx::destroy() { return zelvocdel(&err, ctx, nullptr, nullptr); }

// Writes straight into ctx, so create must have succeeded first.
void zt_madectx::trace(uint32_t level, uint32_t flags) {
  ctx->trc_zelvoctx.trclevel_zelvoctx = level;
  ctx->trc_zelvoctx.trcflags_zelvoctx = flags;
}
