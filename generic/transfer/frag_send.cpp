// One fragment held in a window slot, sent for the first time or again
// (the body is in transfer/frag_send.h).
#include "transfer/frag_send.h"

zelvosndres zelvofragsnd(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvoaggpt *dst,
                         zelvoseg *seg, zelvoswslot *slot, uint16_t seqn, uint32_t ertt,
                         uint32_t ackdelay, uint32_t peerpid, uint32_t transform, void *estat,
                         uint32_t *loss, uint32_t *congested) {
  return zelvo_frag_send<false>(err, ctx, cnh, dst, seg, slot, seqn, ertt, ackdelay, peerpid,
                                transform, estat, loss, congested);
}
