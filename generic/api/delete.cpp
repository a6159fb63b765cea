// Context deletion: frees everything the context owns. The context memory
// and every object in client memory stay the client's; deletion detaches
// the library's bookkeeping from them.
#include "api/create_steps.h"
#include "api/create.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/alloc.h"
#include "core/param.h"
#include "core/assert.h"
#include "core/trace.h"
#include "conn/aggport.h"
#include "conn/port.h"
#include "core/port_ids.h"
#include "core/port_rec.h"
#include "diag/diag.h"
#include "engine/wait.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "osd/poll.h"
#include "osd/port.h"
#include "transfer/extfd.h"

namespace {

// Removes every entry from a list without freeing it; each is left as an
// empty list link.
void unlink_all(szelvoq *head) {
  if (head->next_szelvoq == nullptr) return;
  while (szelvoq_pop_head(head) != nullptr) {
  }
}

// Requests the context still holds in client memory end as cancelled and
// leave its lists, so that none is left marked in progress with links into
// a context that is gone: the client may use every one of them again.
// Pending connects, sends queued on a connection, sends awaiting their
// acknowledgement (the connections leave the transmit and reply lists),
// queued interface-status requests.
void cancel_all(szelvoq *head) {
  if (head->next_szelvoq == nullptr) return;
  while (szelvoq *q = szelvoq_pop_head(head))
    static_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh))
        ->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
}

void release_connections(szelvoq *head) {
  if (head->next_szelvoq == nullptr) return;
  while (szelvoq *q = szelvoq_pop_head(head)) {
    auto *cnh = static_cast<zelvocnh *>(SZELVOQ_ENTRY(q, zelvocnhf, xmitq_zelvocnh));
    cancel_all(&cnh->sndq_zelvocnh);
    cnh->iflags_zelvocnh &= ~(ZELVOCNH_ONPQ | ZELVOCNH_ONREPLY_Q);
  }
}

void end_requests(zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  cancel_all(&ctx->conn_zelvoctx.conq_zelvoctx);
  cancel_all(&x.ackq_zelvoctx);
  release_connections(&x.xmitq_zelvoctx);
  release_connections(&x.replyq_zelvoctx);
}

template <class T>
void free_block(zelvoctx *ctx, T *&p, const char *tag, int line) {
  if (p == nullptr) return;
  zelvo_freei(ctx, p, tag, line);
  p = nullptr;
}

void free_epelems(zelvoctx *ctx) {
  szelvoq *head = &ctx->conn_zelvoctx.epelems_zelvoctx;
  if (head->next_szelvoq == nullptr) return;
  while (szelvoq *q = szelvoq_pop_head(head))
    zelvo_freei(ctx, SZELVOQ_ENTRY(q, zelvoepelem, links_zelvoepelem), "zelvomem:(epelem):11978",
                11978);
}

// A memory-copy handle is linked through its first field.
void close_mcphs(zelvoctx *ctx) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  for (int i = 0; i < 3; i++) {
    szelvoq *head = &r.mcph_zelvoctx[i];
    while (!szelvoq_isempty(head)) {
      szelvoq *first = head->next_szelvoq;
      zelvo_close_mcph(ctx, reinterpret_cast<zelvomcph *>(first));
      // Closing takes the handle off its list; one that stays is dropped
      // from it so deletion always ends.
      if (head->next_szelvoq == first) szelvoq_remove(first);
    }
  }
  szelvoq *spare = &r.mcph_zelvoctx[3];
  if (spare->next_szelvoq == nullptr) return;
  while (szelvoq *q = szelvoq_pop_head(spare)) {
    zelvo_freei(ctx, reinterpret_cast<zelvomcph *>(q), "zelvomem:(mcph):12069", 12069);
    r.mcph_alloc_zelvoctx--;
  }
  if (r.mcphtbl_zelvoctx != nullptr) {
    zelvo_freei(ctx, r.mcphtbl_zelvoctx, "zelvomem:(mcphtbl):12075", 12075);
    r.mcphtbl_zelvoctx = nullptr;
  }
}

void delete_ports(zelvooserr *err, zelvoctx *ctx) {
  szelvoq *ports = &ctx->conn_zelvoctx.ports_zelvoctx;
  while (!szelvoq_isempty(ports)) {
    szelvoq *first = ports->next_szelvoq;
    zelvoipdel(err, ctx, static_cast<zelvot *>(SZELVOQ_ENTRY(first, zelvotf, links_zelvot)),
               nullptr, 0);
    if (ports->next_szelvoq == first) szelvoq_remove(first);
  }
}

void unmap_regions(zelvooserr *err, zelvoctx *ctx) {
  zelvorgnstate &r = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  szelvoq *rgns = &r.rgnq_zelvorgnstate;
  while (!szelvoq_isempty(rgns)) {
    szelvoq *first = rgns->next_szelvoq;
    zelvoiunmap(err, ctx, zelvo_rgn_of(first), 0);
    if (rgns->next_szelvoq == first) szelvoq_remove(first);
  }
  if (r.nrgns_zelvorgnstate != 0 || r.nshrgns_zelvorgnstate != 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvocdel: rgn state unclean [rgns=%d shrgns=%d "
                "rgnpt=%d]\n",
                static_cast<int>(r.nrgns_zelvorgnstate), static_cast<int>(r.nshrgns_zelvorgnstate),
                static_cast<int>(r.maxports_zelvorgnstate));
    zelvodmprgnstate(ctx, &r, 0, 0);
    zelvo_assert(ctx, "zelvocdel: rgns", "ctx->rgns_zelvoctx == 0 && ctx->shrgns_zelvoctx == 0",
                 __LINE__);
  }
}

}  // namespace

int zelvoicdel(zelvooserr *err, zelvoctx *ctx) {
  szelvoctx *os = zelvo_osctx(ctx);
  // No longer valid; the alarm goes, and the RPC summary is emitted when asked for.
  ctx->magic_zelvoctx = 0;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (x.alarm_zelvoctx.registered_szelvoalarm) {
    zelvooserr own{};
    szelvo_alarm_close(&own, os, &x.alarm_zelvoctx);
  }
  if (ctx->rgn_zelvoctx.rpcd_zelvoctx.ena_zelvorpcdiag & ZELVO_RPCENA_SUMMARY)
    zelvorpc_flush_stats(ctx, 1);

  // The monitor's blocks, endpoint elements, post port.
  free_epelems(ctx);
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) {
    ctx->iflags_zelvoctx &= ~ZELVO_IFLG_POSTPT;
    zelvo_pollset_changed(ctx);
    ctx->sockseq_zelvoctx++;
    szelvo_deleteport(err, os, &ctx->conn_zelvoctx.postpt_zelvoctx);
  }
  zelvocini_unwind_monitor(ctx);

  // Requests, memory-copy handles, ports, regions.
  end_requests(ctx);
  // Closing the memory-copy handles ends their copies on the completion
  // list, which is emptied after them.
  close_mcphs(ctx);
  unlink_all(&x.complq_zelvoctx);
  zelvorpc_free_all(ctx);
  delete_ports(err, ctx);
  unmap_regions(err, ctx);
  zelvo_free_mupdhs(ctx);

  // The context's own, RDMA and QoS ports; handle tables.
  zelvocini_unwind_port(err, ctx);
  zelvoctxconn &c = ctx->conn_zelvoctx;
  free_block(ctx, c.achtbl_zelvoctx, "zelvomem:(achtbl):12183", 12183);

  // Flags cleared, interface-status requests ended, deferred-trace buffer freed.
  ctx->flags_zelvoctx = 0;
  cancel_all(&x.iscq_zelvoctx);
  zelvotrcst &t = ctx->trc_zelvoctx;
  free_block(ctx, t.dbuf_zelvotrcst, "zelvomem:(twait):12215", 12215);
  free_block(ctx, x.whist_zelvoctx, "zelvomem:(whistst):12223", 12223);
  t.dsize_zelvotrcst = 0;
  t.dwpos_zelvotrcst = 0;

  // The OS context, then the remaining blocks.
  szelvo_crst(os);
  zelvoctxnet &n = ctx->net_zelvoctx;
  free_block(ctx, n.rprocnets_zelvoctxnet, "zelvomem:(rprocnets):12230", 12230);
  zelvo_extfd_free(ctx);
  free_block(ctx, c.anhtbl_zelvoctx, "zelvomem:(anhtbl):12259", 12259);
  free_block(ctx, c.ptarr_zelvoctx, "zelvomem:(ptarr):12265", 12265);
  zelvo_pollset_free(ctx);
  zelvo_rgnstate_free(ctx);

  // 24
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOCDEL: ctx 0x%p deleted\n",
              static_cast<void *>(ctx));
  return ZELVO_SUCC;
}
