// What a region port's receive path hands the region side before a
// fragment lands: the descriptor an arriving fragment's locator names,
// with the retransmission accounting of an update handle on UDP, and the
// admin messages (memory-copy connects, key queries) read from the port.
#include "core/ctx.h"
#include "core/region_hooks.h"
#include "region/handles.h"
#include "region/map.h"
#include "region/rdma.h"
#include "zelvo_wire.h"

zelvorbd *zelvo_rgnfrag_arrived(zelvoctx *ctx, const zelvomhdr *mhdr, const zelvofhdr *fhdr,
                                zelvomupdh **muh) {
  zelvorbd *bd = zelvo_findbd_by_locator(ctx, mhdr->locator_zelvomhdr, 0);
  if (bd == nullptr) return nullptr;
  if (!zelvo_rds_on(ctx)) *muh = zelvo_mupdh_rexmit(ctx, mhdr, fhdr);
  return bd;
}

bool zelvo_rgnport_admin(zelvoctx *ctx, zelvorgn *rgn, uint32_t kind, const zelvorgnrcv *rcv,
                         uint32_t lclip, zelvorbd *bd) {
  if (kind == ZELVOMADM_CON || kind == 29) {
    zelvo_process_rdma_connect(ctx, rgn, rcv, rcv->src_zelvorgnrcv->ip_szelvoptid, lclip);
    return true;
  }
  if (kind == 26) {
    zelvodordmaqry(ctx, rgn, rcv->mhdr_zelvorgnrcv, rcv->src_zelvorgnrcv, bd);
    return true;
  }
  return false;
}
