// Poll over OS ports and external descriptors, repeated with half its
// timeout when the timed-wait alarm interrupted it.
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "osd/oserr.h"
#include "osd/poll.h"
#include "osd/port.h"
#include "osd/recv.h"
#include "osd/recv_stage.h"
#include "zelvo_pal.h"

namespace {

// The events asked for by READPENDING (bit 2) and WRITEPENDING (bit 3), in
// their place in a poll entry read as one word.
constexpr uint64_t kEventsWord[4] = {
    0, uint64_t{SZELVO_POLL_RDEVENTS} << 32, uint64_t{SZELVO_POLL_WREVENTS} << 32,
    uint64_t{SZELVO_POLL_RDEVENTS | SZELVO_POLL_WREVENTS} << 32};
static_assert(SZELVOT_READPENDING == 0x4 && SZELVOT_WRITEPENDING == 0x8);
static_assert(SZELVO_POLL_RDEVENTS > 0 && SZELVO_POLL_WREVENTS > 0);

// READ and WRITE by the low byte of revents, which holds every event asked for.
struct resultstab {
  uint8_t f[256];
};
constexpr resultstab make_results() {
  resultstab t{};
  for (unsigned r = 0; r < 256; r++)
    t.f[r] = static_cast<uint8_t>(((r & SZELVO_POLL_RDEVENTS) != 0 ? SZELVOT_READ : 0) |
                                  ((r & SZELVO_POLL_WREVENTS) != 0 ? SZELVOT_WRITE : 0));
  return t;
}
constexpr resultstab kResultsOf = make_results();
static_assert(((SZELVO_POLL_RDEVENTS | SZELVO_POLL_WREVENTS) & ~0xff) == 0);

uint8_t results_of(short revents) { return kResultsOf.f[static_cast<uint8_t>(revents)]; }

// The entry of descriptor fd asking for the events of flags, revents 0,
// written as the one word it is.
static_assert(sizeof(struct pollfd) == 8 && offsetof(struct pollfd, events) == 4 &&
              offsetof(struct pollfd, revents) == 6);
void put_entry(struct pollfd *e, int32_t fd, uint8_t flags) {
  const uint64_t w = uint64_t{static_cast<uint32_t>(fd)} | kEventsWord[(flags >> 2) & 3];
  std::memcpy(static_cast<void *>(e), &w, sizeof w);
}

// The poll of both entry points.
[[gnu::always_inline]] inline int poll_once(zelvooserr *err, szelvoctx *osctx, struct pollfd *fds,
                                            uint32_t n, uint32_t timeout) {
  const int r = szelvo_sockf(osctx).poll_f(fds, n, static_cast<int>(timeout));
  if (r == -1) [[unlikely]] {
    const int e = errno;
    szelvoFillErr(err, 1, static_cast<uint32_t>(e), "poll", "szelvosel2", nullptr);
    return e == EINTR ? SRETRY : SFAIL;
  }
  return r == 0 ? STIMEDOUT : SZELVO_SUCC;
}

}  // namespace

int sszelvo_poll(zelvooserr *err, szelvoctx *osctx, struct pollfd *fds, uint32_t n,
                 uint32_t timeout, uint32_t) {
  return poll_once(err, osctx, fds, n, timeout);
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
    put_entry(&fds[i], p->sock_szelvot.fd_sszelvosock, p->flags_szelvot);
    p->flags_szelvot = 0;  // the wait loop asks again before every poll
  }
  for (uint32_t j = 0; j < ne; j++)
    put_entry(&fds[np + j], ext[j]->sock_szelvot.fd_sszelvosock, ext[j]->flags_szelvot);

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
    const int r = poll_once(err, osctx, fds, static_cast<uint32_t>(total), timeout);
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

  if (!staged) [[likely]] {
    for (uint32_t i = 0; i < np; i++) ports[i]->flags_szelvot = results_of(fds[i].revents);
  } else {
    for (uint32_t i = 0; i < np; i++) {
      uint8_t f = results_of(fds[i].revents);
      if (szelvo_rcv_staged(osctx, &ports[i]->sock_szelvot) != 0) f |= SZELVOT_READ;
      ports[i]->flags_szelvot = f;
    }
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
