// Datagram send: every datagram of the system leaves through szelvo_sndmsg,
// which answers a result class instead of an errno, and the cancel of RDS
// messages still queued for one destination.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "zelvo.h"

// Control part of an outgoing message (the RDMA path builds one).
inline constexpr uint32_t SZELVOSNDCTL_ZCOPY = 1;  // a zero-copy send
struct szelvosndctl {
  uint32_t kind_szelvosndctl;
  void *buf_szelvosndctl;
  uint64_t len_szelvosndctl;
};

// Sends one datagram of n buffers from port to dest (null: the port's own
// address): SZELVO_SUCC, SFAIL (err filled), SRETRY or SCONGESTED. Keeps
// the port's and the OS context's last error and the port's WRITE flag, and
// traces a failure only when its errno is news for the port.
int szelvo_sndmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                  const struct iovec *iov, uint32_t n);
// The send itself, without port bookkeeping; fills err for every failure.
int sszelvo_sndmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                   const struct iovec *iov, uint32_t n, const szelvosndctl *ctl);

// Records an errno that another path (the memory copy) has already
// reported, so that the send that follows does not trace it again.
void szelvo_snd_reported(szelvoctx *osctx, uint32_t e);

// Opens the bookkeeping of one send (datagram or RDMA): counts the send and
// answers the errno already reported for it (0 when none).
inline uint32_t szelvo_snd_open(szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  const uint32_t prev =
      lx->prevseq_sszelvoctx == lx->sndseq_sszelvoctx ? lx->preverr_sszelvoctx : 0;
  lx->preverr_sszelvoctx = 0;
  lx->sndseq_sszelvoctx++;
  return prev;
}
// What the bookkeeping concluded of a send's result.
struct szelvosndout {
  uint32_t errno_szelvosndout;  // errno of the failure, 0 on success
  bool trace_szelvosndout;      // the failure is news for the port, or final
};
// The failure half of szelvo_snd_close.
szelvosndout sszelvo_snd_failed(szelvoctx *osctx, szelvot *port, const szelvot *dest,
                                const zelvooserr *err, uint32_t prev, int r);
// Closes it with the send's result r (err filled by the send; prev from
// szelvo_snd_open): success clears the port's and context's last errors; a
// failure becomes both, and clears the port's WRITE flag, unless it is
// congestion towards another destination than the port's own.
inline szelvosndout szelvo_snd_close(szelvoctx *osctx, szelvot *port, const szelvot *dest,
                                     const zelvooserr *err, uint32_t prev, int r) {
  if (r == SZELVO_SUCC) [[likely]] {
    port->lerr_szelvot = 0;
    osctx->lerr_szelvoctx = 0;
    return szelvosndout{0, false};
  }
  return sszelvo_snd_failed(osctx, port, dest, err, prev, r);
}

// Result class of a failed send's errno.
int szelvo_snd_class(int e);

// Drops the RDS messages of port still queued for dest: 1, or 2 with err
// filled.
int szelvo_cancel_dest(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvoptid *dest);
int sszelvo_cancel_msgs(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvoptid *dest,
                        uint32_t spare);
