// Memory-update routes of a connection. A connection made with a route
// table keeps, besides the masks of its own sends, a copy for the updates
// the peer writes into this side's RPC reply buffers. The first reply that
// lands through a memory-update handle removes from that copy every
// destination the update's sender does not have, once per connection; the
// send masks are never touched. Also the dump of a caller's route table.
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/region_hooks.h"
#include "region/map.h"
#include "region/rpc.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/trace.h"

namespace {

constexpr uint32_t kRouteLocals = 4;

bool sender_has(const zelvoaggpid &s, uint32_t ip) {
  const uint32_t n = s.ptcnt_zelvoaggpid & 0x7u;
  for (uint32_t i = 0; i < n && i < 4; i++)
    if (s.ip_zelvoaggpid[i] == ip) return true;
  return false;
}

// Clears the update routes of the paths of ps whose destination the
// sender lacks; sets is the path set whose source sets apply.
void adjust(zelvoctx *ctx, zelvocnh *cnh, zelvoaggpt &ps, const zelvoaggpt &sets,
            const zelvoaggpid &sender, const char *name) {
  const uint32_t n = zelvo_aggpt_count(&ps);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t ip = zelvo_aggpt_os(&ps, i)->ip_szelvot;
    if (sender_has(sender, ip)) continue;
    cnh->iflags_zelvocnh |= ZELVOCNH_UPDCLEARED;
    ps.pt_zelvoaggpt[i].route_upd_zelvoaggmem = 0;
    if ((sets.flags_zelvoaggpt & ZELVO_APT_RTMASK) && i < 2) ps.ipsroutes_upd_zelvoaggpt[i] = 0;
    zelvo_trace_ip(ctx, ZELVO_TRC_MUPD, 3,
                   "ZELVO:[%llx.%lld]{%s}: zelvo_adjust_route_for_cnh: cnh: %p %s: %p route info "
                   "at index: %u for dest IP %s cleared. Memory updates will skip this IP "
                   "henceforth\n",
                   "ZELVO:[%llx.%lld]{%s}: zelvo_adjust_route_for_cnh: cnh: %p %s: %p route info "
                   "at index: %u for dest IP(redacted) %s cleared. Memory updates will skip this "
                   "IP henceforth\n",
                   static_cast<void *>(cnh), name, static_cast<void *>(&ps), i, ZELVO_IPTXT(ip));
  }
}

}  // namespace

void zelvo_adjust_route_for_cnh(zelvoctx *ctx, zelvocnh *cnh, zelvomupdh *muh) {
  cnh->iflags_zelvocnh |= ZELVOCNH_UPDADJUSTED;
  const zelvoaggpid *sender = zelvo_mupdh_sender(muh);
  if (sender == nullptr) return;
  zelvoaggpt &ras = cnh->admpaths_zelvocnh;
  if (!(ras.flags_zelvoaggpt & ZELVO_APT_ROUTES)) return;
  if ((sender->ptcnt_zelvoaggpid & 0x7u) > 2) return;
  adjust(ctx, cnh, ras, ras, *sender, "rasspt");
  adjust(ctx, cnh, cnh->paths_zelvocnh, ras, *sender, "russpt");
}

const zelvoaggpid *zelvo_mupdh_sender(const zelvomupdh *muh) {
  return muh != nullptr ? &muh->peeraggpid_zelvomupdh : nullptr;
}

bool zelvo_route_adjust_due(const zelvocnh *cnh) {
  return !(cnh->iflags_zelvocnh & ZELVOCNH_UPDADJUSTED) &&
         (cnh->admpaths_zelvocnh.flags_zelvoaggpt & ZELVO_APT_ROUTES);
}

void zelvo_dmproute(zelvoctx *ctx, const void *table, uint32_t count, uint32_t, uint32_t) {
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: Dumping Routing info\n");
  const auto *e = static_cast<const zelvoconroute *>(table);
  for (uint32_t i = 0; e != nullptr && i < count; i++) {
    zelvo_trace_ip(ctx, 0, 0, "ZELVO:[%llx.%lld]{%s}: \tDest IP: %.15s\n",
                   "ZELVO:[%llx.%lld]{%s}: \tDest IP(redacted): %.15s\n",
                   ZELVO_IPTXT(e[i].rip_zelvoconroute));
    const uint32_t n = e[i].nlcl_zelvoconroute < kRouteLocals ? e[i].nlcl_zelvoconroute : kRouteLocals;
    for (uint32_t k = 0; k < n; k++)
      zelvo_trace_ip(ctx, 0, 0, "ZELVO:[%llx.%lld]{%s}: \t\tSource IP: %.15s\n",
                     "ZELVO:[%llx.%lld]{%s}: \t\tSource IP(redacted): %.15s\n",
                     ZELVO_IPTXT(e[i].lip_zelvoconroute[k]));
  }
}

void zelvorpc_reply_landed(zelvoctx *ctx, zelvorqh *rqh, zelvomupdh *muh) {
  auto *rpc = static_cast<zelvorpc *>(rqh->rpc_zelvorqh);
  // The record is released by its completion: its connection is read first.
  zelvocnh *cnh = rpc != nullptr ? rpc->cnh_zelvorpc : nullptr;
  if (cnh != nullptr && muh != nullptr && rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_SUCC &&
      zelvo_route_adjust_due(cnh))
    zelvo_adjust_route_for_cnh(ctx, cnh, muh);
  zelvorpccomplete(ctx, rpc, 0);
}
