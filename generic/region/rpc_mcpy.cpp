// RPC memory copy: the server's reply written into the caller's reply
// buffer, which the caller's bid names, over the memory-copy connect handle
// of the caller's region. The bid comes from the caller through the
// request message, so it is read in a copy, in this machine's byte order,
// and checked before it is used; the caller's own arguments are checked as
// well. Every refusal ends the request once, on the completion list, with
// its reason in the request's error record.
#include <cstdio>
#include <cstring>

#include "zelvo_pal.h"
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/lookup.h"
#include "core/rpc.h"
#include "region/entry.h"
#include "region/handles.h"
#include "region/rpc.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/path.h"
#include "conn/port.h"
#include "diag/diag.h"
#include "core/connection.h"
#include "transfer/segment.h"
#include "transfer/ack.h"
#include "transfer/dgram_send.h"
#include "transfer/complete.h"
#include "transfer/recv.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/send_result.h"
#include "transfer/window.h"

namespace {

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

// Bundles the arguments of one call, so that each helper can trace and end the request itself. The
// pointers are borrowed. Checks that rely on field values use the converted copy in rqh, while bid
// stays as the caller laid it out.
struct copy {
  zelvoctx *ctx;
  zelvorqh *rqh;
  const zelvobid *bid;     // the caller's (may be in the other byte order)
  // Read from the caller's bid before conversion, so a bid in the other byte order shows up here
  // unconverted. It goes into traces and decides nothing.
  int owner;
};

// The request ends: FAIL, the sub-code, no length, on the completion list.
int fail(copy &c, uint32_t subcode) {
  // The outcome travels through the completion list, so the call itself still returns ZELVO_SUCC.
  // check_bid passes that value on and its caller stops on nonzero, so ZELVO_SUCC has to differ
  // from 0.
  c.rqh->rqs_zelvorqh.len_zelvorqs = 0;
  zelvorqhcomplete(c.ctx, c.rqh, ZELVO_FAIL, subcode, 0);
  return ZELVO_SUCC;
}

// The error record is filled before fail completes the request, because the client may look at it
// from then on. Steps whose callee has already filled the record call fail directly, which keeps
// that callee's reason.
int refuse(copy &c, const char *op, const char *loc, const char *text) {
  oserrFillErr(&c.rqh->err_zelvorqh, ZELVO_PAL_OSERR_OS, 0, op, loc);
  if (text != nullptr) oserrOtherInfo(&c.rqh->err_zelvorqh, text);
  return fail(c, ZELVO_MCPY_SUB_REFUSED);
}

// Must run before the first refusal: refuse writes into the error record and completes the
// request, and both need the fields set here.
void setup(copy &c, uint32_t flags) {
  zelvoctx *ctx = c.ctx;
  zelvorqh *rqh = c.rqh;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // Just the first 256 bytes are cleared. A field beyond them keeps its old content unless a line
  // below sets it, so a new field out there needs its own line.
  std::memset(static_cast<void *>(rqh), 0, 256);
  rqh->ctx_zelvorqh = ctx;
  rqh->type_zelvorqh = zelvorqtypMCPY;
  // The RPC mark goes into the request's own flags; the client-visible part below keeps the flags
  // as they were passed.
  rqh->flags_zelvorqh = flags | ZELVORQH_RPC;
  zelvorqs &s = rqh->rqs_zelvorqh;
  s.type_zelvorqs = zelvorqtypMCPY;
  s.zelvorqsflg = flags;
  s.zelvorqsstatus = ZELVO_INPROGRESS;
  s.bid_zelvorqs = const_cast<zelvobid *>(c.bid);
  std::memset(&rqh->err_zelvorqh, 0, sizeof rqh->err_zelvorqh);
  s.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  rqh->crround_zelvorqh = ++ctx->clk_zelvoctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->expt_zelvorqh = zelvorpc_deadline(ctx, x.now_zelvoctx);
  rqh->bid_zelvorqh = const_cast<zelvobid *>(c.bid);
  rqh->mcpy_flags_zelvorqh = 0;
  rqh->mupstate_zelvorqh = 0;
  rqh->mcph_zelvorqh = nullptr;
  rqh->mcpt_zelvorqh = nullptr;
  // The bid can still be null here, since the null check follows setup. These values come from the
  // unconverted bid and have not passed check_bid, and they name just its first address.
  if (c.bid != nullptr) {
    rqh->peerpid_zelvorqh = c.bid->crepid_zelvobid;
    rqh->peerip_zelvorqh = c.bid->aggpid_zelvobid.ip_zelvoaggpid[0];
    rqh->peerport_zelvorqh = c.bid->aggpid_zelvobid.port_zelvoaggpid[0];
  }
}

void trace_bid(zelvoctx *ctx, int owner, const zelvobid &b, const char *when) {
  zelvo_trace(ctx, ZELVO_TRC_MCPY, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY (%s): bid rgn id 0x%x locator %d seqno "
              "%d\n",
              me(ctx), owner, when, static_cast<unsigned>(b.rgnno_zelvobid),
              static_cast<int>(b.locator_zelvobid), static_cast<int>(b.seqno_zelvobid));
}

// The bid's checks on the request's copy: 0 go on, else the call's result.
int check_bid(copy &c, bool readable) {
  zelvoctx *ctx = c.ctx;
  const zelvobid &b = c.rqh->mcpbid_zelvorqh;
  char text[160];
  // After a failed conversion the copy may hold no usable version, so the number reported is taken
  // from the caller's bid.
  const uint8_t vers = readable ? b.vers_zelvobid : c.bid->vers_zelvobid;
  // The version is tested first, because the fields tested below have a known meaning only in a
  // known bid layout.
  if (!readable || vers != ZELVOBID_VERSION) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvorpc_mcpy: cannot understand bid version (%d).\n",
                static_cast<int>(vers));
    zelvodmpbid(ctx, c.bid, "", 0, 0);
    zelvodmpmem(ctx, c.bid, sizeof *c.bid, 0, 0);
    std::snprintf(text, sizeof text,
                  "Peer IPC buffer id version is misunderstood (%d).  See trace file for more "
                  "details (ospid: %d).",
                  static_cast<int>(vers), me(ctx));
    return refuse(c, "ver mismatch", "zelvormcpy", text);
  }
  const uint32_t mine = zelvo_rds_on(ctx) ? ZELVO_PROTO_RDS : ZELVO_PROTO_UDP;
  if (b.aggpid_zelvobid.proto_zelvoaggpid != mine) {
    std::snprintf(text, sizeof text,
                  "Protocol of this IPC does not match remote. ZELVO IPC libraries must be the "
                  "same version. [local: %s,remote: %s]",
                  zelvo_proto_str(mine), zelvo_proto_str(b.aggpid_zelvobid.proto_zelvoaggpid));
    return refuse(c, "proto mismatch", "zelvocon", text);
  }
  // The test works one way: a context with ANT on refuses a bid without the flag, while a context
  // with ANT_OFF set accepts either kind.
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) && !(b.flags_zelvobid & ZELVOBID_FLAGS_ANT)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORPCMCPY: Bid : %p - Peer ANT mismatch.\n",
                me(ctx), c.owner, static_cast<const void *>(c.bid));
    return refuse(c, "peer not on ANT", "zelvormcpy", nullptr);
  }
  // The address count sits in the low three bits: a field of 0x1a gives 2.
  const uint32_t ipcnt = b.aggpid_zelvobid.ptcnt_zelvoaggpid & 0x7u;
  const uint32_t own = ctx->net_zelvoctx.nusedif_zelvoctxnet;
  // Unequal counts are refused only when the context demands equality, and with a sub-code of
  // their own. Otherwise the copy goes on, and zelvoirpc_mcpy traces the difference when it has to
  // make a new handle.
  if (ctx->conn_zelvoctx.eqipcnt_zelvoctx != 0 && ipcnt != own) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORPCMCPY: Bid : %p - IP address mismatch.\n",
                me(ctx), c.owner, static_cast<const void *>(c.bid));
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: IP count RPCMcpy requestor: %u My ctx IP count: %u\n",
                ipcnt, own);
    oserrFillInt(&c.rqh->err_zelvorqh, "rpc_mcpy_ip_cnt");
    return fail(c, ZELVO_MCPY_SUB_PEER);
  }
  // Also catches counts above ZELVO_MAXPT, despite the trace text. It runs even when equality is
  // not demanded, so a bid without an address does not reach the port mapping.
  if (ipcnt == 0 || ipcnt > ZELVO_MAXPT) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORPCMCPY: Bid : %p - IP count is 0.\n",
                me(ctx), c.owner, static_cast<const void *>(c.bid));
    oserrFillInt(&c.rqh->err_zelvorqh, "rpc_mcpy_ip_cnt");
    return fail(c, ZELVO_MCPY_SUB_REFUSED);
  }
  return 0;
}

// The handle table, asked for by the first copy with ZELVOUNRM. false:
// the client mixed copies with and without the flag.
bool want_table(copy &c, uint32_t flags) {
  zelvoctx *ctx = c.ctx;
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  // Nothing to do without the flag or once the table exists. The caller asks only after the handle
  // lookup found nothing.
  if (!(flags & ZELVOUNRM) || r.mcphtbl_zelvoctx != nullptr) return true;
  // With three handles made and no table ever tried, a first ZELVOUNRM copy is refused. With no
  // handles it goes on to make the table.
  if (r.mcph_alloc_zelvoctx != 0 && !r.mcphtbl_tried_zelvoctx) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvorpc_mcpy: UNRM flag passed in but there is no hash "
                "table and %d alloced mcph handles already.\n",
                static_cast<int>(r.mcph_alloc_zelvoctx));
    zelvoidmpctx(ctx, nullptr, 2, 0, 0, 0);
    return false;
  }
  if (r.mcphtbl_tried_zelvoctx) return true;
  // Set before the allocation, so a failed attempt is not repeated, and handles made afterwards
  // are not mistaken for a mix of flags.
  r.mcphtbl_tried_zelvoctx = 1;
  r.mcph_thresh_zelvoctx = ZELVO_MCPH_THRESH;
  void *t = zelvo_alloci(nullptr, ctx, sizeof(szelvoq) * ZELVO_MCPHTBL_BUCKETS, 1,
                         "zelvomem:mcphtbl:20951", 20951);
  // Lack of memory does not refuse the copy: it goes on without a table.
  if (t == nullptr) return true;
  auto *tbl = static_cast<szelvoq *>(t);
  // The buckets become empty lists before the context gets the pointer, so whoever finds the table
  // there can use it at once.
  for (unsigned i = 0; i < ZELVO_MCPHTBL_BUCKETS; i++) szelvoq_init(&tbl[i]);
  r.mcphtbl_zelvoctx = tbl;
  return true;
}

// The path set of the region port the bid names: reused, or made.
zelvoaggpt *user_port(copy &c, zelvomcph *m) {
  zelvoctx *ctx = c.ctx;
  const zelvoaggpid &a = c.rqh->mcpbid_zelvorqh.aggpid_zelvobid;
  const auto n = static_cast<uint32_t>(m->num_rdma_user_ports_zelvomcph);
  // Three parallel arrays share one index: address, port and path set. Only the bid's first
  // address and port are compared. With n = 2 and a match at 1, entry 1 is reused; without a
  // match, slot 2 is mapped.
  for (uint32_t i = 0; i < n && i < ZELVO_RGN_MAX_SHARE_PT_RMT; i++) {
    if (m->userip_zelvomcph[i] != a.ip_zelvoaggpid[0] ||
        m->userport_zelvomcph[i] != a.port_zelvoaggpid[0])
      continue;
    zelvo_trace(ctx, ZELVO_TRC_MCPY | ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORPCMCPY: Bid : %p - reusing id2pt %d\n",
                static_cast<const void *>(c.bid), static_cast<int>(i));
    return &m->userpt_zelvomcph[i];
  }
  zelvo_trace(ctx, ZELVO_TRC_MCPY | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORPCMCPY: Bid : %p - mapping id2pt %d\n",
              static_cast<const void *>(c.bid), static_cast<int>(n));
  // A full table refuses the copy rather than replacing an entry. On each null return from here on
  // the request has already been completed, so the caller must not end it again.
  if (n >= ZELVO_RGN_MAX_SHARE_PT_RMT) {
    refuse(c, "max pt", "zelvormcpy", "mcph->num_rdma_user_ports_zelvomcph < ZELVO_RGN_MAX_SHARE_PT_RMT");
    return nullptr;
  }
  zelvooserr &err = c.rqh->err_zelvorqh;
  // Emptied first, so that after a failed mapping the record does not show a leftover from an
  // earlier step.
  zelvo_err_clear(&err);
  const uint32_t ant = (c.rqh->mcpbid_zelvorqh.flags_zelvobid & ZELVOBID_FLAGS_ANT) ? 1 : 0;
  // The path set is built directly in slot n, which the search above does not look at until the
  // count covers it. A failure leaves the count alone, and the next new port uses the same slot.
  if (zelvo_id2pt_rte(ctx, &a, &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                      &m->userpt_zelvomcph[n], &err, 0, ant, nullptr, 0, nullptr,
                      "rpcmcpy:rdma") != ZELVO_SUCC) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORPCMCPY: Bid : %p - could not map port.\n",
                me(ctx), c.owner, static_cast<const void *>(c.bid));
    fail(c, ZELVO_MCPY_SUB_REFUSED);
    return nullptr;
  }
  m->userip_zelvomcph[n] = a.ip_zelvoaggpid[0];
  m->userport_zelvomcph[n] = a.port_zelvoaggpid[0];
  m->num_rdma_user_ports_zelvomcph++;
  return &m->userpt_zelvomcph[n];
}

}  // namespace

int zelvoirpc_mcpy(zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh, void *buf, uint64_t len,
                   void *imd, uint64_t imdlen, uint32_t flags) {
  // Without a request there is nothing to complete, so this is the one refusal told by the return
  // value.
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvo_trace(ctx, ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVORPC_MCPY: bid %p rqh %p buf %p len %d\n",
              static_cast<void *>(bid), static_cast<void *>(rqh), buf, static_cast<int>(len));
  // 1. and 2. The request, and the caller's own arguments.
  copy c{ctx, rqh, bid, bid != nullptr ? static_cast<int>(bid->crepid_zelvobid) : 0};
  ctx->iflags_zelvoctx |= ZELVO_IFLG_RPCCON;
  // Has to precede setup, which takes the creation time and the deadline from the context's clock
  // value.
  zelvo_now(ctx);
  setup(c, flags);
  if (bid == nullptr) return refuse(c, "zelvorpc_mcpy1", "zelvormcpy", "ctx && bid && rqh");
  // A null pointer is fine as long as its length is 0, so an empty reply or one without immediate
  // data passes.
  if ((buf == nullptr && len != 0) || (imd == nullptr && imdlen != 0))
    return refuse(c, "zelvorpc_mcpy1", "zelvormcpy", "buffer or immediate data missing");
  // Besides limiting the copy, this keeps the later cast of imdlen to 32 bits from losing
  // anything.
  if (len > ZELVO_RPC_MCPY_MAXLEN || imdlen > ZELVO_MCPY_IMDMAX) {
    char text[160];
    std::snprintf(text, sizeof text, "reply of %llu bytes and %llu of immediate data: at most %u and %u",
                  static_cast<unsigned long long>(len), static_cast<unsigned long long>(imdlen),
                  ZELVO_RPC_MCPY_MAXLEN, ZELVO_MCPY_IMDMAX);
    return refuse(c, "too long", "zelvormcpy", text);
  }

  // 3. The bid in this machine's order.
  trace_bid(ctx, c.owner, *bid, "bef transform");
  uint32_t convert = 0;
  // The converted bid lands in the request and the caller's stays untouched. A result of 1 means
  // it could be read; convert is kept for the connect, which needs to know about the peer's order.
  const bool readable = zelvotransform_int(ctx, bid, &rqh->mcpbid_zelvorqh, sizeof *bid,
                                           meblordan_convert_zelvobid, &convert, 0, 1, 0,
                                           __LINE__) == 1;
  zelvobid &b = rqh->mcpbid_zelvorqh;
  if (readable) trace_bid(ctx, c.owner, b, "aft transform");
  // 4. to 7.
  if (const int r = check_bid(c, readable); r != 0) return r;

  // 8. The handle of the caller's region.
  zelvomcph *m = zelvo_lookup_mcph(ctx, &b);
  if (m == nullptr) {
    const uint32_t own = ctx->net_zelvoctx.nusedif_zelvoctxnet;
    const uint32_t theirs = b.aggpid_zelvobid.ptcnt_zelvoaggpid & 0x7u;
    if (theirs != own)
      zelvo_trace(ctx, ZELVO_TRC_MCPY | ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORPCMCPY: Bid : %p - IP address "
                  "mismatch. Our count: %d, Remote count: %d\n",
                  me(ctx), c.owner, static_cast<void *>(bid), static_cast<int>(own),
                  static_cast<int>(theirs));
    // Asked before the connect, so that the handle about to be made does not itself count as one
    // made without the table.
    if (!want_table(c, flags))
      return refuse(c, "unrm mix", "zelvormcpy",
                    "ZELVOUNRM given after copies without it made handles");
    // The connect gets the request's error record, so its own reason stands and fail is enough.
    m = zelvo_mcpy_connect(&rqh->err_zelvorqh, ctx, &b, convert);
    if (m == nullptr) return fail(c, ZELVO_MCPY_SUB_REFUSED);
  }
  // Connecting (start or connect sent) or open: the copy queues or goes.
  const uint8_t st = m->swin_zelvomcph.state_zelvoswin;
  // In another state nothing is queued. The request gets its handle pointer only after this test,
  // so a refused one keeps the null from setup.
  if (st != ZELVOCON_START && st != ZELVOCON_CONN_SENT && st != ZELVOCON_OPEN)
    return refuse(c, "zelvorpc_mcpy2", "zelvormcpy", "mcph not connecting or open");
  rqh->mcph_zelvorqh = m;

  // 9. The path set of the region port.
  zelvoaggpt *pt = user_port(c, m);
  if (pt == nullptr) return ZELVO_SUCC;
  rqh->mcpt_zelvorqh = pt;

  // 10. The layout and the message header.
  const zelvosegv v{buf, len};
  // An empty reply is laid out with no segment at all, not with one segment of zero bytes.
  zelvosegformat_rqh(ctx, rqh, len != 0 ? 1 : 0, &v, nullptr, 0, imd,
                     static_cast<uint32_t>(imdlen));
  zelvomhdr &h = rqh->mhdr_zelvorqh;
  h.rgnid_zelvomhdr = b.rgnno_zelvobid;
  h.locator_zelvomhdr = b.locator_zelvobid;
  h.bseqno_zelvomhdr = b.seqno_zelvobid;
  // Has to follow the last header field written: one set later would stay in this machine's order.
  if (m->swin_zelvomcph.transform_side_zelvoswin)
    zelvo_to_peer_order(ctx, &h, sizeof h, meblordan_convert_zelvomhdr);

  // 11. Queued, and sent while the handle is open.
  szelvoq_push_tail(&m->sendq_zelvomcph, &rqh->links_zelvorqh);
  m->rdma_writes_zelvomcph++;
  if (m->swin_zelvomcph.state_zelvoswin == ZELVOCON_OPEN) zelvoxmit_mcpy(ctx, m);
  return ZELVO_SUCC;
}
