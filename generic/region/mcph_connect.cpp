// The connect of a memory-copy connect handle: a handle (reused from the
// free queue or allocated) with an active send window towards the region
// port a buffer id names, and the connect message (kind 29 to an owner of
// the current update protocol, kind 1 to an old one) queued and sent. The
// bid comes from a peer through the client: its update-protocol byte is
// checked before anything is made, and every failure gives back what was
// taken.
#include <cstdio>
#include <cstring>

#include "zelvo_pal.h"
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/connection.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/accept.h"
#include "conn/connect.h"
#include "conn/connect_request.h"
#include "conn/endpoint_id.h"
#include "conn/path.h"
#include "diag/diag.h"
#include "netcfg/selftest.h"
#include "osd/proc.h"
#include "region/handles.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kVfyType = 78;          // self-test message type of the first copy connect
constexpr uint32_t kRttStart = 16;

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

// The owner's update protocol byte: 0 old peer, else the low nibble the
// highest version it speaks, the high nibble the lowest. -1 when no
// version both sides speak.
int update_protocol(uint8_t b) {
  if (b == 0) return 0;
  const uint8_t lo = b >> 4, hi = b & 0xfu;
  return lo <= 1 && lo <= hi ? 1 : -1;
}

// A handle back to the free queue (or freed), with its connect request.
zelvomcph *give_back(zelvoctx *ctx, zelvomcph *m, zelvorqh *crqh) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (crqh != nullptr) zelvo_freei(ctx, crqh, "zelvomem:(rqh):21718", 21718);
  m->crqh_zelvomcph = nullptr;
  m->swin_zelvomcph.state_zelvoswin = ZELVOCON_CLOSED;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED) {
    zelvo_freei(ctx, m, "zelvomem:(mcph):21682", 21682);
    r.mcph_alloc_zelvoctx--;
  } else {
    szelvoq_push_tail(&r.mcph_zelvoctx[ZELVO_MCPHQ_FREE], &m->links_zelvomcph);
  }
  return nullptr;
}

zelvomcph *take_handle(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (szelvoq *q = szelvoq_pop_head(&r.mcph_zelvoctx[ZELVO_MCPHQ_FREE]))
    return zelvo_mcph_of_links(q);
  void *p = zelvo_alloci(err, ctx, zelvo_mcph_size(ZELVO_MAX_WINDOW_SLOTS(ctx)), 1,
                         "zelvomem:mcph:21682", 21682);
  if (p == nullptr) return nullptr;
  r.mcph_alloc_zelvoctx++;
  return static_cast<zelvomcph *>(p);
}

zelvorqh *connect_request(zelvooserr *err, zelvoctx *ctx, zelvomcph *m) {
  auto *rqh = static_cast<zelvorqh *>(
      zelvo_alloci(err, ctx, sizeof(zelvorqh), 1, "zelvomem:rqh:21718", 21718));
  if (rqh == nullptr) return nullptr;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  rqh->type_zelvorqh = zelvorqtypCON;
  rqh->rqs_zelvorqh.type_zelvorqs = zelvorqtypCON;
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  rqh->rqs_zelvorqh.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->ctx_zelvorqh = ctx;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  rqh->crround_zelvorqh = ++ctx->clk_zelvoctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->mcph_zelvorqh = m;
  szelvoq_init(&rqh->links_zelvorqh);
  return rqh;
}

// The connect message, its fragment header and message header in the
// owner's byte order.
void convert_for_owner(zelvoctx *ctx, zelvomcph *m) {
  zelvoconmsg *c = zelvo_mcph_conmsg(m);
  zelvo_to_peer_order(ctx, &c->mhdr_zelvoconmsg, sizeof c->mhdr_zelvoconmsg,
                      meblordan_convert_zelvomhdr);
  zelvo_to_peer_order(ctx, &c->slot_zelvoconmsg.fhdr_zelvoswslot, sizeof(zelvofhdr),
                      meblordan_convert_zelvofhdr);
  zelvo_to_peer_order(ctx, c->msg_zelvoconmsg, c->len_zelvoconmsg, meblordan_convert_zelvomadm);
}

}  // namespace

zelvomcph *zelvo_mcpy_connect(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, uint32_t convert) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  // 1. The first copy connect of an RDS context checks the network once.
  if (zelvo_rds_on(ctx) && !(ctx->iflags_zelvoctx & ZELVO_IFLG_RDSVFY)) {
    zelvo_err_clear(err);
    if (zelvovfynet(err, ctx, kVfyType) == 0) return nullptr;
    ctx->iflags_zelvoctx |= ZELVO_IFLG_RDSVFY;
  }
  // 2. An update protocol both sides speak.
  const int proto = update_protocol(bid->mupdproto_zelvobid);
  if (proto < 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_mcpy_connect: cannot connect to peer using known "
                "buffer update protocol, peer understands (%x).\n",
                static_cast<unsigned>(bid->mupdproto_zelvobid));
    zelvodmpbid(ctx, bid, "", 0, 0);
    char text[160];
    std::snprintf(text, sizeof text,
                  "Peer IPC is running an unknown buffer update protocol (%x).  See trace file for "
                  "more details (ospid: %d).",
                  static_cast<unsigned>(bid->mupdproto_zelvobid), me(ctx));
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, 0, "mupd proto mismatch", "zelvormcpy");
    oserrOtherInfo(err, text);
    return nullptr;
  }
  // 3. and 4. The handle and its connect request.
  zelvomcph *m = take_handle(err, ctx);
  if (m == nullptr) return nullptr;
  std::memset(static_cast<void *>(m), 0, sizeof *m);
  szelvoq_init(&m->links_zelvomcph);
  zelvorqh *crqh = connect_request(err, ctx, m);
  if (crqh == nullptr) return give_back(ctx, m, nullptr);

  // 5. The send window towards the owner.
  zelvoswin &w = m->swin_zelvomcph;
  w.slots_zelvoswin = zelvo_mcph_slots(m);
  const uint32_t ant = (bid->flags_zelvobid & ZELVOBID_FLAGS_ANT) ? 1 : 0;
  const uint32_t hint =
      ZELVORPC | ((bid->flags_zelvobid & ZELVOBID_FLAGS_LINKMTU) ? ZELVOCON_LINKMTU : 0);
  zelvo_setup_sliding_window(ctx, &w, nullptr, ZELVO_SWIN_RDMA, 1, convert, nullptr,
                             ZELVO_MCPH_FRAGSZ, bid->crepid_zelvobid, ant, 0, hint);
  w.aadmno_zelvoswin = bid->admno_zelvobid;
  m->rgnno_zelvomcph = bid->rgnno_zelvobid;
  m->key_zelvomcph = 0;
  m->num_rdma_user_ports_zelvomcph = 0;
  m->rr_zelvomcph = static_cast<uint32_t>(szelvo_rand(zelvo_osctx(ctx)));
  m->mupdproto_zelvomcph = static_cast<uint8_t>(proto);
  m->admpid_zelvomcph = bid->aggpid_zelvobid;

  // 6. Paths to the region's port.
  zelvo_err_clear(err);
  if (zelvo_id2pt_rte(ctx, &m->admpid_zelvomcph, &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                      &m->admpt_zelvomcph, err, 0, ant, nullptr, 0, nullptr,
                      "rpcmcpy:adm") != ZELVO_SUCC)
    return give_back(ctx, m, crqh);

  // 7. Queues, statistics record and round-trip start.
  m->flags_zelvomcph = 0;
  if (proto == 0) {
    zelvoepid epid;
    zelvo_build_epid(ctx, &bid->aggpid_zelvobid, 0, 0, &epid);
    zelvo_set_ep_stats_ptr(ctx, &epid, &w);
  }
  szelvoq_init(&m->hlinks_zelvomcph);
  szelvoq_init(&m->sendq_zelvomcph);
  szelvoq_init(&m->sentq_zelvomcph);
  szelvoq_init(&m->zcpyq_zelvomcph);
  szelvoq_init(&m->pzcpylink_zelvomcph);
  m->rtt_zelvomcph[0] = kRttStart;
  m->rtt_zelvomcph[1] = 0;
  m->rtt_zelvomcph[2] = 0;
  m->rdma_writes_zelvomcph = 0;
  m->retried_frags_zelvomcph = 0;

  // 8. The admin port's QoS level, chosen once per context.
  if (zelvoicon_qos(ctx, nullptr, err) != ZELVO_SUCC) return give_back(ctx, m, crqh);

  // 9. The connect message, queued on the pending connects.
  zelvo_setup_con_request(ctx, crqh, nullptr, nullptr, nullptr, m, bid, 0);
  if (convert) convert_for_owner(ctx, m);

  // 10. Statistics, queues, and the first transmission.
  if (zelvomstat *s = ctx->mstat_zelvoctx) {
    s->rpc_mcpy_ospid_zelvomstat = bid->crepid_zelvobid;
    s->rpc_mcpy_fsz_zelvomstat = w.fragsz_zelvoswin;
    s->rpc_mcpy_tfrags_zelvomstat = 0;
    s->rpc_mcpy_tf_retrans_zelvomstat = 0;
    s->rpc_mcpy_tbytes_zelvomstat = 0;
    s->rpc_mcpy_tb_retrans_zelvomstat = 0;
  }
  szelvoq_push_tail(&r.mcph_zelvoctx[ZELVO_MCPHQ_PENDING], &m->links_zelvomcph);
  if (szelvoq *tbl = r.mcphtbl_zelvoctx)
    szelvoq_push_tail(&tbl[bid->admno_zelvobid % ZELVO_MCPHTBL_BUCKETS], &m->hlinks_zelvomcph);
  r.mcph_inuse_zelvoctx++;
  zelvo_trace(ctx, ZELVO_TRC_MCPY, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPYCON: mcph %p sconno 0x%x rgn id %u proto "
              "%u\n",
              me(ctx), static_cast<int>(bid->crepid_zelvobid), static_cast<void *>(m),
              w.sconno_zelvoswin, static_cast<unsigned>(m->rgnno_zelvomcph),
              static_cast<unsigned>(proto));
  // A send that fails closes the handle; one held back stays pending and
  // is sent again with the other pending connects.
  if (zelvo_snd_con_req(ctx, crqh) != ZELVO_SUCC) return nullptr;
  return m;
}
