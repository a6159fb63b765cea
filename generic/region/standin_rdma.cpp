// Stand-ins for the RDS RDMA and region-port services not built yet. No
// transfer is ever issued and no key registered: issuing and registering
// fail cleanly, releasing and completion reports have nothing to do.
#include "core/standin.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/region_ops.h"

void zelvo_rdma_done(void *, szelvot *, uint64_t, uint32_t, uint32_t) {}

int zelvo_do_rdma(zelvooserr *err, zelvoctx *, zelvobid *, zelvorqh *, const zelvosegv *,
                  uint32_t, const zelvosegv *, uint32_t, uint32_t) {
  return zelvo_standin_fail(err, "zelvo_do_rdma");
}

int zelvo_register_mem(zelvooserr *err, zelvoctx *, zelvorgn *, zelvorbd *, zelvobid *,
                       uint32_t) {
  return zelvo_standin_fail(err, "zelvo_register_mem");
}

int zelvo_unregister_mem(zelvooserr *, zelvoctx *, zelvorgn *, zelvorbd *) { return 1; }

int zelvo_refreshrdma(zelvooserr *err, zelvoctx *, zelvorgn *, zelvorbd *, zelvobid *,
                      uint32_t) {
  return zelvo_standin_fail(err, "zelvo_refreshrdma");
}

// A registration released outside an RPC completion counts as missed.
void zelvorpc_leak_mr(zelvoctx *, zelvorgn *rgn) { rgn->missed_zelvorgn++; }

// The network of a prepared buffer on RDS: in turn over the port's members
// per size bucket; a SHARED region's bucket moves to the next shared port
// after its last network. The choice by affinity and by the connection's
// update routes comes with the registration keys.
void zelvo_rgnport_choose_net(zelvoctx *ctx, zelvorbd *bd, zelvorgnport *rp, uint32_t bkt,
                              uint64_t, bool shared) {
  zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  const uint32_t n = zelvo_aggpt_count(&rp->pt_zelvorgnport);
  const uint32_t r = st.netrovers_zelvorgnstate[bkt]++;
  bd->rnet_zelvorbd = static_cast<uint8_t>(n != 0 ? r % n : 0);
  if (bd->zpick_zelvorbd == ZELVO_RBD_ZCOPY) bd->zpick_zelvorbd = bd->rnet_zelvorbd;
  const uint32_t last = ctx->net_zelvoctx.nusedif_zelvoctxnet;
  if (shared && last != 0 && bd->rnet_zelvorbd == last - 1) st.rovers_zelvorgnstate[bkt]++;
}

// No zero-copy memory copy is made yet, so none is pushed.
int zelvo_rdma_push(zelvoctx *, zelvorqh *) { return 2; }
zelvorqh *zelvo_mcph_first_zreq(zelvomcph *) { return nullptr; }

int zelvo_cancelrdma(zelvooserr *err, zelvoctx *, zelvorqh *, uint32_t, uint32_t) {
  return zelvo_standin_fail(err, "zelvo_cancelrdma");
}
