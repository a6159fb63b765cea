// External descriptors: the context's table of 32 entries and the dense
// active list of the registered ones that the wait loop hands to the poll,
// both made at the first registration and kept until context deletion.
// Handles carry the entry's generation, so a handle of an entry that was
// freed and registered again is stale. After each poll that found
// something ready the wait loop reaps the entries: read interest is
// one-shot unless persistent, write interest always, and the events wait
// for the client's check.
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/error.h"
#include "osd/poll.h"
#include "transfer/extfd.h"

namespace {

zelvoefd *entry_of(szelvoextfd *os) { return reinterpret_cast<zelvoefd *>(os); }

// The entry a handle names: 2 when there is no table or the index is out
// of range, 7 when the handle is stale or the entry is not in use, else 1.
int lookup(zelvoctx *ctx, uint64_t handle, zelvoefd **out) {
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint64_t idx = handle & 0xffffffffu;
  if (x.efdarr_zelvoctx == nullptr || idx >= x.maxefd_zelvoctx) return 2;
  zelvoefd *e = &x.efdarr_zelvoctx[idx];
  if (e->gen_zelvoefd != static_cast<uint32_t>(handle >> 32) ||
      !(e->state_zelvoefd & ZELVO_EFD_INUSE))
    return ZELVO_NOTFOUND;
  *out = e;
  return 1;
}

int make_table(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  auto *arr = static_cast<zelvoefd *>(zelvo_alloci(err, ctx, sizeof(zelvoefd) * ZELVO_EFD_MAX,
                                                   ZELVO_ALLOC_ZERO, "zelvomem:efdarr:52560",
                                                   52560));
  if (arr == nullptr) return 2;
  auto *act = static_cast<szelvoextfd **>(zelvo_alloci(
      err, ctx, sizeof(szelvoextfd *) * ZELVO_EFD_MAX, ZELVO_ALLOC_ZERO, "zelvomem:efdpt:52566",
      52566));
  if (act == nullptr) {
    zelvo_freei(ctx, arr, "zelvomem:(efdarr):52569", 52569);
    return 2;
  }
  x.efdarr_zelvoctx = arr;
  x.efdpt_zelvoctx = act;
  x.nextfds_zelvoctx = 0;
  x.maxefd_zelvoctx = ZELVO_EFD_MAX;
  return 1;
}

}  // namespace

int zelvoi_fd_setflags(zelvooserr *, zelvoctx *ctx, zelvoefd *efd, uint32_t interest) {
  if (interest & ZELVO_EFD_WAKE) {
    ctx->xfer_zelvoctx.efdwake_zelvoctx |= ZELVO_EFDWAKE_POST;
    interest &= ~ZELVO_EFD_WAKE;
  }
  efd->interest_zelvoefd = interest;
  uint32_t pf = 0;
  if (interest & ZELVO_EFD_READ) pf |= SZELVOT_READPENDING;
  if (interest & ZELVO_EFD_WRITE) pf |= SZELVOT_WRITEPENDING;
  efd->pflags_zelvoefd = pf;
  zelvo_pollset_changed(ctx);
  return 1;
}

int zelvoi_fd_register(zelvooserr *err, zelvoctx *ctx, int32_t fd, uint32_t interest,
                       uint64_t *handle) {
  // Outside the frame: nothing has checked the arguments.
  if (ctx == nullptr || handle == nullptr) return 2;
  zelvooserr scratch{};
  if (err == nullptr) err = &scratch;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (x.efdarr_zelvoctx == nullptr && make_table(err, ctx) != 1) return 2;
  if (x.nextfds_zelvoctx >= x.maxefd_zelvoctx) return 2;
  uint32_t idx = 0;
  while (idx < x.maxefd_zelvoctx && (x.efdarr_zelvoctx[idx].state_zelvoefd & ZELVO_EFD_INUSE))
    idx++;
  ZELVO_ASSERTX(ctx, "zelvo_fd_reg: no free", idx < x.maxefd_zelvoctx,
                "free_idx < ctx->maxefd_zelvoctx");
  zelvoefd &e = x.efdarr_zelvoctx[idx];
  e.interest_zelvoefd = 0;
  e.pflags_zelvoefd = 0;
  e.events_zelvoefd = 0;
  e.state_zelvoefd = 0;
  zelvoi_fd_setflags(err, ctx, &e, interest);
  zelvo_err_clear(err);
  if (szelvo_extfdsetup(err, zelvo_osctx(ctx), &e.os_zelvoefd, fd,
                        static_cast<uint8_t>(e.pflags_zelvoefd)) != 1)
    return 2;
  e.state_zelvoefd |= ZELVO_EFD_INUSE;
  if (++e.gen_zelvoefd == 0) e.gen_zelvoefd = 1;
  x.efdpt_zelvoctx[x.nextfds_zelvoctx++] = &e.os_zelvoefd;
  zelvo_pollset_changed(ctx);
  *handle = (static_cast<uint64_t>(e.gen_zelvoefd) << 32) | idx;
  return 1;
}

int zelvoi_fd_update(zelvooserr *err, zelvoctx *ctx, uint64_t handle, uint32_t interest) {
  if (ctx == nullptr) return 2;
  zelvoefd *e = nullptr;
  if (const int r = lookup(ctx, handle, &e); r != 1) return r;
  zelvooserr scratch{};
  if (err == nullptr) err = &scratch;
  zelvoi_fd_setflags(err, ctx, e, interest == 0 ? 0 : interest | e->interest_zelvoefd);
  zelvo_err_clear(err);
  // The new flags replace the old ones, results of an earlier poll with them.
  szelvo_extfdupdate(err, zelvo_osctx(ctx), &e->os_zelvoefd, static_cast<uint8_t>(e->pflags_zelvoefd));
  return 1;
}

int zelvoi_fd_check(zelvooserr *, zelvoctx *ctx, uint64_t handle, uint32_t *events) {
  if (ctx == nullptr || events == nullptr) return 2;
  zelvoefd *e = nullptr;
  if (const int r = lookup(ctx, handle, &e); r != 1) return r;
  *events = e->events_zelvoefd;
  e->events_zelvoefd = 0;
  return 1;
}

int zelvoi_fd_unregister(zelvooserr *err, zelvoctx *ctx, uint64_t handle) {
  if (ctx == nullptr) return 2;
  zelvoefd *e = nullptr;
  if (const int r = lookup(ctx, handle, &e); r != 1) return r;
  zelvooserr scratch{};
  szelvo_extfdremove(err != nullptr ? err : &scratch, zelvo_osctx(ctx), &e->os_zelvoefd);
  e->state_zelvoefd &= ~ZELVO_EFD_INUSE;
  // The last entry of the active list takes this one's place.
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint32_t n = x.nextfds_zelvoctx;
  for (uint32_t i = 0; i < n; i++) {
    if (x.efdpt_zelvoctx[i] != &e->os_zelvoefd) continue;
    x.efdpt_zelvoctx[i] = x.efdpt_zelvoctx[n - 1];
    x.efdpt_zelvoctx[n - 1] = nullptr;
    x.nextfds_zelvoctx = n - 1;
    zelvo_pollset_changed(ctx);
    break;
  }
  return 1;
}

int zelvoi_fd_reap(zelvoctx *ctx, zelvoefd *efd) {
  const uint8_t got = efd->os_zelvoefd.flags_szelvot;
  uint32_t interest = efd->interest_zelvoefd;
  if (got & SZELVOT_READ) {
    efd->events_zelvoefd |= ZELVO_EFD_READABLE;
    if ((interest & (ZELVO_EFD_READ | ZELVO_EFD_PERSIST)) != (ZELVO_EFD_READ | ZELVO_EFD_PERSIST))
      interest &= ~ZELVO_EFD_READ;
  }
  if (got & SZELVOT_WRITE) {
    efd->events_zelvoefd |= ZELVO_EFD_WRITABLE;
    interest &= ~ZELVO_EFD_WRITE;
  }
  zelvooserr scratch{};
  zelvoi_fd_setflags(&scratch, ctx, efd, interest);
  // The new flags replace the poll's results: they are consumed.
  szelvo_extfdupdate(&scratch, zelvo_osctx(ctx), &efd->os_zelvoefd,
                     static_cast<uint8_t>(efd->pflags_zelvoefd));
  return efd->events_zelvoefd != 0 ? 1 : 0;
}

int zelvoi_fd_postpoll(zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  int reaped = 0;
  for (uint32_t i = 0; i < x.nextfds_zelvoctx; i++) {
    szelvoextfd *os = x.efdpt_zelvoctx[i];
    if (!(os->flags_szelvot & (SZELVOT_READ | SZELVOT_WRITE))) continue;
    zelvoi_fd_reap(ctx, entry_of(os));
    reaped = 1;
  }
  return reaped;
}

uint32_t zelvo_extfd_export(zelvoctx *ctx, int32_t *fds, uint32_t cap) {
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint32_t n = x.efdpt_zelvoctx != nullptr ? x.nextfds_zelvoctx : 0;
  for (uint32_t i = 0; i < n && i < cap && fds != nullptr; i++)
    fds[i] = x.efdpt_zelvoctx[i]->sock_szelvot.fd_sszelvosock;
  return n;
}

void zelvo_extfd_free(zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // The pointers are cleared with the blocks: the entry points run outside
  // the frame and must find no table rather than freed memory.
  if (x.efdarr_zelvoctx != nullptr) zelvo_freei(ctx, x.efdarr_zelvoctx, "zelvomem:(efdarr):12249", 12249);
  if (x.efdpt_zelvoctx != nullptr) zelvo_freei(ctx, x.efdpt_zelvoctx, "zelvomem:(efdpt):12254", 12254);
  x.efdarr_zelvoctx = nullptr;
  x.efdpt_zelvoctx = nullptr;
  x.nextfds_zelvoctx = 0;
}
