// The accept handle (or memory-update handle) of a repeated connect: the
// same connection number and sender admin number, the same request time
// when it is known, and the same sender. An accept handle's match from
// another sender is traced and passed over.
#include <arpa/inet.h>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/accept.h"
#include "conn/port.h"
#include "core/accept_handle.h"
#include "core/copy_handles.h"

namespace {

struct sender {
  const zelvoaggpid *aggpid;  // with a connect body
  const szelvoptid *from;     // without one
};

// The handle came from this sender when one of its peer addresses and
// ports is the sender's.
bool same_peer(const zelvoaggpid &p, const sender &s) {
  if (s.aggpid == nullptr) return zelvo_aggpid_has(s.from, &p, true) != 0;
  const uint32_t n = p.ptcnt_zelvoaggpid & 0x7u;
  for (uint32_t i = 0; i < n && i < ZELVO_MAXPT; i++)
    if (p.ip_zelvoaggpid[i] == s.aggpid->ip_zelvoaggpid[i] &&
        p.port_zelvoaggpid[i] == s.aggpid->port_zelvoaggpid[i])
      return true;
  return false;
}

bool same_sender(const zelvoach *a, const sender &s) { return same_peer(a->peeraggpid_zelvoach, s); }

void trace_other_sender(zelvoctx *ctx, const zelvoach *a, const sender &s, uint32_t mode) {
  const zelvoswin &w = a->win_zelvoach;
  const uint32_t rip = s.aggpid ? s.aggpid->ip_zelvoaggpid[0] : (s.from ? s.from->ip_szelvoptid : 0);
  const uint16_t rport =
      s.aggpid ? s.aggpid->port_zelvoaggpid[0] : (s.from ? s.from->port_szelvoptid : 0);
  const zelvoaggpid &p = a->peeraggpid_zelvoach;
  zelvo_trace_ip(ctx, 0, 0,
                 "ZELVO:[%llx.%lld]{%s}: ZELVOLOOKUPASNO: received matching admno(0x%x), "
                 "sconno(0x%x) creq %x%8x %s from different processes - remote sender %s:%d "
                 "(cached %s:%d (%d)) \n",
                 "ZELVO:[%llx.%lld]{%s}: ZELVOLOOKUPASNO: received matching admno(0x%x), "
                 "sconno(0x%x) creq %x%8x %s from different processes - remote sender "
                 "%s(redacted):%d (cached %s(redacted):%d (%d)) \n",
                 w.sadmno_zelvoswin, w.sconno_zelvoswin,
                 static_cast<uint32_t>(w.creqtime_zelvoswin >> 32),
                 static_cast<uint32_t>(w.creqtime_zelvoswin), mode ? "for RDMA_CONN" : "",
                 ZELVO_IPTXT(rip), static_cast<int>(ntohs(rport)),
                 ZELVO_IPTXT(p.ip_zelvoaggpid[0]), static_cast<int>(ntohs(p.port_zelvoaggpid[0])),
                 static_cast<int>(p.ptcnt_zelvoaggpid & 0x7u));
}

// The accept handle whose sender-table links are q. The handle embeds a
// window and so is not standard layout; the offset is still fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
zelvoach *ach_of(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, anhlinks_zelvoach); }
#pragma GCC diagnostic pop

// A memory-update handle of the same connect: the connector's admin
// number, connection number and request time, from the same sender.
zelvomupdh *mupdh_of(zelvoctx *ctx, uint32_t sconno, uint32_t admno, uint64_t creq,
                     const sender &s) {
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  if (tbl == nullptr) return nullptr;
  for (unsigned b = 0; b < ZELVO_MUPDHTBL_BUCKETS; b++) {
    szelvoq *h = &tbl[b];
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      zelvomupdh *m = zelvo_mupdh_of_hash(q);
      const zelvoswin &w = m->win_zelvomupdh;
      if (w.sconno_zelvoswin != sconno || w.sadmno_zelvoswin != admno) continue;
      if (creq != 0 && w.creqtime_zelvoswin != creq) continue;
      if (same_peer(m->peeraggpid_zelvomupdh, s)) return m;
    }
  }
  return nullptr;
}

}  // namespace

void *zelvolookupasno(zelvoctx *ctx, uint32_t sconno, uint32_t admno, void *,
                      const zelvomcon *body, const szelvoptid *from, uint32_t mode) {
  uint64_t creq = 0;
  if (body != nullptr) {
    sconno = body->sconno_zelvomcon;
    admno = body->admno_zelvomcon;
    creq = body->crtime_zelvomcon[0] | (static_cast<uint64_t>(body->crtime_zelvomcon[1]) << 32);
  }
  const sender s{body != nullptr ? &body->aggpid_zelvomcon : nullptr, from};
  if (mode != 0) return mupdh_of(ctx, sconno, admno, creq, s);
  auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.anhtbl_zelvoctx);
  if (tbl == nullptr) return nullptr;
  szelvoq *h = &tbl[sconno % ZELVO_ANHTBL_BUCKETS];
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvoach *a = ach_of(q);
    const zelvoswin &w = a->win_zelvoach;
    if (w.sconno_zelvoswin != sconno || w.sadmno_zelvoswin != admno) continue;
    if (creq != 0 && w.creqtime_zelvoswin != creq) continue;
    if (same_sender(a, s)) return a;
    trace_other_sender(ctx, a, s, mode);
  }
  return nullptr;
}
