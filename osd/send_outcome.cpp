// Outcome bookkeeping of one send, shared by the datagram send and the RDMA:
// the send sequence that lets another path mark an errno as already
// reported, and the port's and OS context's last errors that keep a
// repeating failure from flooding the trace.
#include "osd/port.h"
#include "osd/send.h"

void szelvo_snd_reported(szelvoctx *osctx, uint32_t e) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  lx->preverr_sszelvoctx = e;
  lx->prevseq_sszelvoctx = lx->sndseq_sszelvoctx;
}

uint32_t szelvo_snd_open(szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  const uint32_t prev =
      lx->prevseq_sszelvoctx == lx->sndseq_sszelvoctx ? lx->preverr_sszelvoctx : 0;
  lx->preverr_sszelvoctx = 0;
  lx->sndseq_sszelvoctx++;
  return prev;
}

szelvosndout szelvo_snd_close(szelvoctx *osctx, szelvot *port, const szelvot *dest,
                              const zelvooserr *err, uint32_t prev, int r) {
  szelvosndout o{0, false};
  if (r == SZELVO_SUCC) {
    port->lerr_szelvot = 0;
    osctx->lerr_szelvoctx = 0;
    return o;
  }
  o.errno_szelvosndout = err->code_zelvooserr != 0 ? err->oserrno_zelvooserr : 0;
  const uint32_t e = o.errno_szelvosndout;
  osctx->lerr_szelvoctx = e;
  o.trace_szelvosndout = (e != port->lerr_szelvot && e != prev) || r == SFAIL;
  // The kernel is short of buffers for another destination: nothing wrong
  // with this port.
  if (r == SCONGESTED && dest != nullptr && dest != port) return o;
  port->lerr_szelvot = e;
  port->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_WRITE);
  return o;
}
