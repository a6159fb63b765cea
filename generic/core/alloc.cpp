// Tagged allocation through the client's allocation callbacks or the
// platform allocator, with the counters the context dump prints.
#include "core/ctx.h"
#include "core/alloc.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"

namespace {
// The client's callbacks are used only as a pair, so no block is released
// by an allocator that did not make it.
bool client_pair(const zelvoclientsvc &svc) {
  return svc.alloc_zelvoclientsvc != nullptr && svc.free_zelvoclientsvc != nullptr;
}
}  // namespace

void *zelvo_alloci(zelvooserr *err, zelvoctx *ctx, uint64_t size, uint32_t flags, const char *tag,
                   int line) {
  const zelvoclientsvc &svc = ctx->svc_zelvoctx;
  const bool zero = (flags & ZELVO_ALLOC_ZERO) != 0;
  void *p;
  const char *op;
  if (client_pair(svc)) {
    op = "cb_alloc";
    p = svc.alloc_zelvoclientsvc(svc.allochdl_zelvoclientsvc, static_cast<size_t>(size),
                                 zero ? 1 : 0, tag, 0, line);
  } else if (zero) {
    op = "calloc";
    p = palMemCalloc(1, static_cast<size_t>(size));
  } else {
    op = "malloc";
    p = palMemMalloc(static_cast<size_t>(size));
  }
  if (p == nullptr && err != nullptr)
    szelvoFillErr(err, 1, 0, op, "zelvoalo", "Failed to allocate %lld bytes (%s)",
                  static_cast<long long>(size), tag);

  zelvomemctr &m = ctx->mem_zelvoctx;
  m.out_zelvomemctr += size;
  m.lastsz_zelvomemctr = size;
  if (size > m.max_zelvomemctr) m.max_zelvomemctr = size;
  m.lastp_zelvomemctr = p;
  m.allocs_zelvomemctr++;
  return p;
}

void zelvo_freei(zelvoctx *ctx, void *ptr, const char *, int) {
  zelvomemctr &m = ctx->mem_zelvoctx;
  m.frees_zelvomemctr++;
  if (ptr != nullptr && ptr == m.lastp_zelvomemctr) {
    m.out_zelvomemctr -= m.lastsz_zelvomemctr;
    m.lastp_zelvomemctr = nullptr;
    m.lastsz_zelvomemctr = 0;
  } else if (ptr != nullptr || m.lastp_zelvomemctr != nullptr) {
    m.lost_zelvomemctr++;
  }
  const zelvoclientsvc &svc = ctx->svc_zelvoctx;
  if (client_pair(svc))
    svc.free_zelvoclientsvc(svc.allochdl_zelvoclientsvc, ptr, 0);
  else
    palMemFree(ptr);
}
