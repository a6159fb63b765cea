// Poll over OS ports and external descriptors, repeated with half its
// timeout when the timed-wait alarm interrupted it.
#include <poll.h>

#include <cerrno>

#include "osd/oserr.h"
#include "osd/poll.h"
#include "osd/port.h"
#include "osd/recv.h"
#include "osd/recv_stage.h"
#include "zelvo_pal.h"

namespace {

short events_of(uint8_t flags) {
  short ev = 0;
  if ((flags & SZELVOT_READPENDING) != 0) ev |= SZELVO_POLL_RDEVENTS;
  if ((flags & SZELVOT_WRITEPENDING) != 0) ev |= SZELVO_POLL_WREVENTS;
  return ev;
}

uint8_t results_of(short revents) {
  uint8_t f = 0;
  if ((revents & SZELVO_POLL_RDEVENTS) != 0) f |= SZELVOT_READ;
  if ((revents & SZELVO_POLL_WREVENTS) != 0) f |= SZELVOT_WRITE;
  return f;
}

}  // namespace

int sszelvo_poll(zelvooserr *err, szelvoctx *osctx, struct pollfd *fds, uint32_t n,
                 uint32_t timeout, uint32_t) {
  const int r = szelvo_sockf(osctx).poll_f(fds, n, static_cast<int>(timeout));
  if (r == -1) {
    const int e = errno;
    szelvoFillErr(err, 1, static_cast<uint32_t>(e), "poll", "szelvosel2", nullptr);
    return e == EINTR ? SRETRY : SFAIL;
  }
  return r == 0 ? STIMEDOUT : SZELVO_SUCC;
}

int szelvo_selectex(zelvooserr *err, szelvoctx *osctx, szelvot *const *ports, uint32_t np,
                    uint32_t timeout, szelvoextfd *const *ext, uint32_t ne) {
  const uint64_t total = uint64_t{np} + ne;
  struct pollfd stackfds[SZELVO_STACKPOLL];
  struct pollfd *fds = stackfds;
  if (total > SZELVO_STACKPOLL) {
    if (total > SZELVO_BIGPOLL)
      szelvo_assert(osctx, "szelvo_select: cnt", "(np + ne) <= SZELVO_BIGPOLL", 1101);
    // Normally made by the 65th port creation; a poll that needs it first
    // makes it here.
    if (osctx->bigpoll_szelvoctx == nullptr) {
      void *p = palMemMalloc(SZELVO_BIGPOLL * sizeof(struct pollfd));
      if (p == nullptr) {
        szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "malloc", "szelvosel1", nullptr);
        return SFAIL;
      }
      osctx->bigpoll_szelvoctx = static_cast<struct pollfd *>(p);
    }
    fds = osctx->bigpoll_szelvoctx;
  }

  for (uint32_t i = 0; i < np; i++) {
    szelvot *p = ports[i];
    fds[i].fd = p->sock_szelvot.fd_sszelvosock;
    fds[i].events = events_of(p->flags_szelvot);
    fds[i].revents = 0;
    p->flags_szelvot = 0;  // the wait loop asks again before every poll
  }
  for (uint32_t j = 0; j < ne; j++) {
    struct pollfd &f = fds[np + j];
    f.fd = ext[j]->sock_szelvot.fd_sszelvosock;
    f.events = events_of(ext[j]->flags_szelvot);
    f.revents = 0;
  }

  // A socket with datagrams in the receive stage is readable now.
  const szelvostage *st = osctx->lx_szelvoctx.stage_sszelvoctx;
  bool staged = false;
  if (st != nullptr && st->n_szelvostage != 0) {
    for (uint32_t i = 0; i < np && !staged; i++)
      staged = szelvo_rcv_staged(osctx, &ports[i]->sock_szelvot) != 0;
    if (staged) timeout = 0;
  }

  volatile uint32_t *fired = &osctx->alarmfired_szelvoctx;
  for (;;) {
    *fired = 0;
    const int r = sszelvo_poll(err, osctx, fds, static_cast<uint32_t>(total), timeout, 0);
    if (r == SFAIL || (r == STIMEDOUT && !staged)) return r;
    if (r == SRETRY) {
      // The wait's own alarm must not cut the wait short.
      if (*fired != 0) {
        timeout >>= 1;
        continue;
      }
      osctx->nintr_szelvoctx++;
      return SRETRY;
    }
    break;
  }

  for (uint32_t i = 0; i < np; i++) {
    uint8_t f = results_of(fds[i].revents);
    if (staged && szelvo_rcv_staged(osctx, &ports[i]->sock_szelvot) != 0) f |= SZELVOT_READ;
    ports[i]->flags_szelvot = f;
  }
  for (uint32_t j = 0; j < ne; j++) {
    szelvoextfd *x = ext[j];
    const uint8_t interest = x->flags_szelvot & (SZELVOT_READPENDING | SZELVOT_WRITEPENDING);
    x->flags_szelvot = static_cast<uint8_t>(results_of(fds[np + j].revents) | interest);
  }
  return SZELVO_SUCC;
}

int szelvo_extract_fds(szelvoctx *osctx, void *, void *, uint64_t *gen) {
  if (gen != nullptr) *gen = osctx->fdgen_szelvoctx;
  return 0;
}
