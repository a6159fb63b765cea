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

szelvosndout sszelvo_snd_failed(szelvoctx *osctx, szelvot *port, const szelvot *dest,
                                const zelvooserr *err, uint32_t prev, int r) {
  szelvosndout o{0, false};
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
