// Lookups of connection handles and connect requests on the context's
// lists: the connection hash (101 buckets by sconno) and the
// pending-connect queue. The two that read memory-copy handles are conn's:
// zelvolookupmcph in core/conn_hooks.h, zelvolookupscon in
// conn/lookup_mcph.h.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/request_rec.h"

struct zelvoctx;
struct zelvomcph;
struct zelvot;

// The request or connection handle whose queue links are q.
inline zelvorqh *zelvo_rqh_of(szelvoq *q) {
  return static_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh));
}
// The memory-copy handle's first pending zero-copy request, or null.
inline zelvorqh *zelvo_mcph_first_zreq(zelvomcph *mcph) {
  if (mcph == nullptr || szelvoq_isempty(&mcph->zcpyq_zelvomcph)) return nullptr;
  return zelvo_rqh_of(mcph->zcpyq_zelvomcph.next_szelvoq);
}
inline zelvocnh *zelvo_cnh_of(szelvoq *q) {
  return static_cast<zelvocnh *>(SZELVOQ_ENTRY(q, zelvocnhf, links_zelvocnh));
}

inline constexpr uint32_t ZELVO_CNHASH_BUCKETS = 101;

// The connection-hash bucket of sconno.
inline szelvoq *zelvo_cnhash_bucket(zelvoctx *ctx, uint32_t sconno) {
  return &ctx->conn_zelvoctx.cnlookup_zelvoctx[sconno % ZELVO_CNHASH_BUCKETS];
}

// Inserts an accepted handle at the tail of its connection-hash bucket.
void zelvo_cnhash_insert(zelvoctx *ctx, zelvocnh *cnh);

// True when the handle sits in the connection hash or belongs to a pending
// connect, or the request is on the pending-connect queue, the
// completion list or a region's armed-update list: clearing either would
// cut live list links.
bool zelvo_cnh_linked(zelvoctx *ctx, zelvocnh *cnh);
bool zelvo_rqh_linked(zelvoctx *ctx, zelvorqh *rqh);

// The connection handle whose send window carries sconno, or null.
inline zelvocnh *zelvolookupcnh(zelvoctx *ctx, uint32_t sconno) {
  szelvoq *h = zelvo_cnhash_bucket(ctx, sconno);
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvocnh *cnh = zelvo_cnh_of(q);
    if (cnh->win_zelvocnh.sconno_zelvoswin == sconno) return cnh;
  }
  return nullptr;
}
// The connection handle whose window carries sconno, the acceptor's admin
// number admno and aconno, or null.
zelvocnh *zelvolookupascn(zelvoctx *ctx, uint32_t sconno, uint32_t admno, uint32_t aconno);
// The first port on the context's port list with that port number, or null.
zelvot *zelvolookuppt(zelvoctx *ctx, uint32_t ptno);
// rqh when it is on the circular list of head, else null.
zelvorqh *zelvofindrqh(szelvoq *head, zelvorqh *rqh);
