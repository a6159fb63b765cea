// Plain memory copy: immediate data and up to three buffers written into a
// buffer a peer prepared, as one datagram to the peer's region port (or,
// for a zero-copy buffer on RDS, an RDMA write with that datagram). No
// connection, window or acknowledgement: a datagram copy is done once the
// OS layer took it. The bid comes from the peer by the client's means and
// is checked before any of it is used; every refusal names its reason in
// the request's error record.
#include <cstdio>
#include <cstring>

#include "zelvo_pal.h"
#include "core/ctx.h"
#include "core/dump.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/path.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "core/zcpy_inject.h"
#include "transfer/segment.h"
#include "transfer/complete.h"
#include "transfer/dgram_send.h"
#include "transfer/window.h"

namespace {


int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

struct copy {
  zelvoctx *ctx;
  zelvooserr *err;
  zelvorqh *rqh;
  const zelvobid *bid;    // the caller's
  uint32_t flags;
  int owner;              // the owner's process id as the caller's bid has it
};

bool sync(const copy &c) { return (c.flags & ZELVOSYNC) != 0; }

// A refusal that never reaches the completion list.
int refuse(copy &c, uint32_t subcode) {
  zelvorqs &s = c.rqh->rqs_zelvorqh;
  s.zelvorqsstatus = ZELVO_FAIL;
  s.subcode_zelvorqs = subcode;
  s.len_zelvorqs = 0;
  return ZELVO_FAIL;
}

// A refusal that the wait hands back, unless the caller asked for the
// result alone.
int refuse_queued(copy &c, uint32_t subcode) {
  c.rqh->rqs_zelvorqh.len_zelvorqs = 0;
  if (sync(c)) return refuse(c, subcode);
  zelvorqhcomplete(c.ctx, c.rqh, ZELVO_FAIL, subcode, 0);
  return ZELVO_SUCC;
}

void fill(zelvorqh *rqh, const char *loc, const char *text) {
  oserrFillErr(&rqh->err_zelvorqh, ZELVO_PAL_OSERR_OS, 0, "zelvomcpy", loc);
  if (text != nullptr) oserrOtherInfo(&rqh->err_zelvorqh, text);
}

void dump_bid(copy &c, const char *prefix, bool bytes) {
  zelvodmpbid(c.ctx, c.bid, prefix, 0, 0);
  if (bytes) zelvodmpmem(c.ctx, c.bid, sizeof *c.bid, 0, 0);
}

// Request set-up: the memory-copy kind, the caller's flags and bid, the
// peer as the bid names it, and the deadline of the copy.
void setup(copy &c) {
  zelvoctx *ctx = c.ctx;
  zelvorqh *rqh = c.rqh;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  std::memset(static_cast<void *>(rqh), 0, 256);
  rqh->type_zelvorqh = zelvorqtypMCPY;
  rqh->flags_zelvorqh = c.flags;
  rqh->ctx_zelvorqh = ctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->crround_zelvorqh = ctx->clk_zelvoctx;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  zelvorqs &s = rqh->rqs_zelvorqh;
  s.type_zelvorqs = zelvorqtypMCPY;
  s.zelvorqsflg = c.flags;
  s.zelvorqsstatus = ZELVO_INPROGRESS;
  s.bid_zelvorqs = const_cast<zelvobid *>(c.bid);
  std::memset(&rqh->err_zelvorqh, 0, sizeof rqh->err_zelvorqh);
  s.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->bid_zelvorqh = const_cast<zelvobid *>(c.bid);
  rqh->peerpid_zelvorqh = c.bid->crepid_zelvobid;
  rqh->peerip_zelvorqh = c.bid->aggpid_zelvobid.ip_zelvoaggpid[0];
  rqh->peerport_zelvorqh = c.bid->aggpid_zelvobid.port_zelvoaggpid[0];
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const auto secs = static_cast<int32_t>((a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx
                                                                       : a.rpctmo_zelvoctx);
  rqh->expt_zelvorqh = x.now_zelvoctx + static_cast<uint64_t>(int64_t{1000} * secs);
  rqh->mcpy_flags_zelvorqh = 0;
  rqh->mupstate_zelvorqh = 0;
}

// The bid's checks, on the request's copy of it: 0 go on, else the result
// of the call.
int check_bid(copy &c, bool converted_ok) {
  zelvoctx *ctx = c.ctx;
  const zelvobid &b = c.rqh->mcpbid_zelvorqh;
  char text[160];
  // A bid that reads in neither byte order was not copied: it is as
  // unreadable as one of another version.
  const uint8_t vers = converted_ok ? b.vers_zelvobid : c.bid->vers_zelvobid;
  if (!converted_ok || vers != ZELVOBID_VERSION) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvomcpy: cannot understand bid version (%d).\n",
                static_cast<int>(vers));
    dump_bid(c, "", true);
    std::snprintf(text, sizeof text,
                  "Peer IPC buffer id version is misunderstood (%d).  See trace file for more "
                  "details (ospid: %d).",
                  static_cast<int>(vers), me(ctx));
    fill(c.rqh, "ver mismatch", text);
    return refuse(c, ZELVO_MCPY_SUB_REFUSED);
  }
  const uint32_t ipcnt = b.aggpid_zelvobid.ptcnt_zelvoaggpid & 0x7u;
  if (ipcnt == 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: zelvomcpy: bid IP count is 0.\n");
    dump_bid(c, "", true);
    std::snprintf(text, sizeof text,
                  "Peer IPC buffer id did not initialize target socket information. See trace "
                  "file for more details (ospid: %d(?)).",
                  me(ctx));
    fill(c.rqh, "ip count 0", text);
    return refuse(c, ZELVO_MCPY_SUB_REFUSED);
  }
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) && !(b.flags_zelvobid & ZELVOBID_FLAGS_ANT)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY: Bid : %p - Peer ANT mismatch.\n",
                me(ctx), c.owner, static_cast<const void *>(c.bid));
    dump_bid(c, "\t", false);
    fill(c.rqh, "peer not on ANT", nullptr);
    return refuse_queued(c, ZELVO_MCPY_SUB_PEER);
  }
  const uint32_t mine = ctx->net_zelvoctx.nusedif_zelvoctxnet;
  if (ctx->conn_zelvoctx.eqipcnt_zelvoctx != 0 && ipcnt != mine) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY: Bid : %p - IP address mismatch.\n",
                me(ctx), c.owner, static_cast<const void *>(c.bid));
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: IP count Mcpy requestor: %u My ctx IP count: %u\n", ipcnt,
                mine);
    oserrFillInt(&c.rqh->err_zelvorqh, "mcpy_ip_cnt");
    return refuse_queued(c, ZELVO_MCPY_SUB_PEER);
  }
  return 0;
}

// The copy must be one fragment: its immediate data and buffers, summed
// at full width, within the fragment of a plain copy.
bool fits_one_fragment(copy &c, uint64_t imdlen, uint32_t nbufs, const zelvosegv *bufv) {
  uint64_t total = imdlen;
  bool wrapped = false;
  for (uint32_t i = 0; i < nbufs; i++) {
    const uint64_t l = bufv[i].len_zelvosegv;
    if (total + l < total) wrapped = true;
    total += l;
  }
  const uint64_t limit = zelvo_rds_on(c.ctx) ? ZELVO_ATTR_DGRAM_MTU_MAX : ZELVO_MCPY_FRAGSZ;
  if (!wrapped && total <= limit) return true;
  zelvo_trace(c.ctx, ZELVO_TRC_MCPY | ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY: too many frags: %llu bytes, limit %llu\n",
              me(c.ctx), c.owner, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(limit));
  oserrFillErr(&c.rqh->err_zelvorqh, ZELVO_PAL_OSERR_OS, 0, "too many frags", "zelvomcpy");
  oserrOtherInfo(&c.rqh->err_zelvorqh, "a plain copy must fit one fragment");
  return false;
}

// The zero-copy branch: the data go by RDMA write, the request waits on
// the context's queue of copies in flight.
int push(copy &c) {
  zelvoctx *ctx = c.ctx;
  zelvorqh *rqh = c.rqh;
  if (zelvo_zcpy_inject_due(ctx)) {
    const zelvobid &b = rqh->mcpbid_zelvorqh;
    const uint32_t pos = (b.flags_zelvobid & ZELVO_BID_NETBITS) >> ZELVO_BID_NETSHIFT;
    const uint32_t ip = b.aggpid_zelvobid.ip_zelvoaggpid[pos];
    const auto key = static_cast<unsigned long long>(b.zkey_zelvobid);
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_CLEAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOMCPY: inject failure on rqh=%p ip=%x key=%llx\n",
                static_cast<void *>(rqh), ip, key);
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOMCPY: inject failure on rqh=%p ip(redacted)=%llX "
                "key=%llX\n",
                static_cast<void *>(rqh), static_cast<unsigned long long>(szelvo_rawip_redact(ip)),
                key);
    rqh->mcpy_flags_zelvorqh |= ZELVO_ZF_INJECT;
    zelvo_zcpy_injected(ctx);
  }
  const int r = zelvo_rdma_push(ctx, rqh);
  if (r == ZELVO_SUCC || r == ZELVO_RDMA_RETRY) {
    rqh->mcpy_flags_zelvorqh |=
        r == ZELVO_SUCC ? (ZELVO_RQH_MCPY_SENT | ZELVO_ZF_DUE) : ZELVO_RQH_MCPY_RETRY;
    szelvoq *q = &ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx;
    if (q->next_szelvoq == nullptr) szelvoq_init(q);
    szelvoq_push_tail(q, &rqh->links_zelvorqh);
    return ZELVO_SUCC;
  }
  return refuse(c, ZELVO_MCPY_SUB_REFUSED);
}

}  // namespace

int zelvoimcpy(zelvooserr *err, zelvoctx *ctx, const void *imd, uint64_t imdlen, zelvobid *bid,
               uint32_t nbufs, const zelvosegv *bufv, zelvorqh *rqh, uint32_t flags) {
  zelvooserr local{};
  if (err == nullptr) err = &local;
  copy c{ctx, err, rqh, bid, flags, bid != nullptr ? static_cast<int>(bid->crepid_zelvobid) : 0};
  const bool has_first = nbufs != 0 && bufv != nullptr;
  zelvo_trace(ctx, ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY: imd: %p nb: %d buf[0]:{%p,%d} bid: %p "
              "rqh: %p flags: %d\n",
              me(ctx), c.owner, imd, static_cast<int>(nbufs),
              has_first ? bufv[0].ptr_zelvosegv : nullptr,
              has_first ? static_cast<int>(bufv[0].len_zelvosegv) : 0,
              static_cast<const void *>(bid), static_cast<void *>(rqh), static_cast<int>(flags));

  // Caller errors: nothing is touched.
  if (bid == nullptr || rqh == nullptr || nbufs > ZELVO_ATTR_MVZ ||
      (nbufs != 0 && bufv == nullptr) || (imd == nullptr && imdlen != 0)) {
    oserrFillInt(err, "zelvomcpy1");
    oserrOtherInfo(err, "ctx && bid && rqh && nbufs <= ZELVO_ATTR_MMVZ");
    return ZELVO_FAIL;
  }

  setup(c);
  // The bid of an RPC's buffer is written by the RPC's own copy.
  if (bid->flags_zelvobid & ZELVOBID_FLAGS_RPC) {
    fill(rqh, "rpc bid", "(!bit(bid->flags_zelvobid, ZELVOBID_FLAGS_RPC))");
    return refuse(c, ZELVO_MCPY_SUB_REFUSED);
  }
  zelvo_trace(ctx, ZELVO_TRC_MCPY, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY (bef transform): bid rgn id 0x%x "
              "locator %d seqno %d\n",
              me(ctx), c.owner, static_cast<unsigned>(bid->rgnno_zelvobid),
              static_cast<int>(bid->locator_zelvobid), static_cast<int>(bid->seqno_zelvobid));
  uint32_t foreign = 0;
  const bool copied = zelvotransform_int(ctx, bid, &rqh->mcpbid_zelvorqh, sizeof *bid,
                                         meblordan_convert_zelvobid, &foreign, 0, 1, 0,
                                         __LINE__) == 1;
  const zelvobid &b = rqh->mcpbid_zelvorqh;
  if (copied && foreign)
    zelvo_trace(ctx, ZELVO_TRC_MCPY, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOMCPY (aft transform):rgn id 0x%x locator "
                "%d seqno %d\n",
                me(ctx), c.owner, static_cast<unsigned>(b.rgnno_zelvobid),
                static_cast<int>(b.locator_zelvobid), static_cast<int>(b.seqno_zelvobid));
  if (const int r = check_bid(c, copied); r != 0) return r;
  if (!fits_one_fragment(c, imdlen, nbufs, bufv)) return refuse(c, ZELVO_MCPY_SUB_REFUSED);
  // No prepared buffer takes more immediate data: such a copy never lands.
  if (imdlen > ZELVO_MCPY_IMDMAX) {
    oserrFillErr(&rqh->err_zelvorqh, ZELVO_PAL_OSERR_OS, 0, "imdlen > ZELVO_MCPY_IMDMAX", "zelvomcpy");
    return refuse(c, ZELVO_MCPY_SUB_REFUSED);
  }

  uint32_t &seqno = ctx->rgn_zelvoctx.mcpyseqno_zelvoctx;
  if (++seqno == 0) seqno = 1;

  zelvosegformat_rqh(ctx, rqh, nbufs, bufv, nullptr, 0, const_cast<void *>(imd),
                     static_cast<uint32_t>(imdlen));
  zelvomhdr &h = rqh->mhdr_zelvorqh;
  h.rgnid_zelvomhdr = b.rgnno_zelvobid;
  h.locator_zelvomhdr = b.locator_zelvobid;
  h.bseqno_zelvomhdr = b.seqno_zelvobid;
  h.acno_zelvomhdr = 0;
  zelvoseg seg;
  zelvofhdr fh;
  zelvoseg_send(ctx, rqh, &seg, 0, &fh);
  const uint32_t flen = fh.flen_zelvofhdr;

  zelvo_err_clear(err);
  zelvoaggpt paths;
  const uint32_t ant = (b.flags_zelvobid & ZELVOBID_FLAGS_ANT) ? 1 : 0;
  if (zelvo_id2pt_rte(ctx, &b.aggpid_zelvobid, &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                      &paths, err, 0, ant, nullptr, 0, nullptr, "zelvomcpy:rgn") != 1) {
    // No way to the region port: the copy ends here, with the reason.
    rqh->err_zelvorqh = *err;
    return refuse(c, ZELVO_MCPY_SUB_NOPATH);
  }

  if (foreign) {
    zelvo_to_peer_order(ctx, &h, sizeof h, meblordan_convert_zelvomhdr);
    zelvo_to_peer_order(ctx, &fh, sizeof fh, meblordan_convert_zelvofhdr);
  }
  auto owner_order = [foreign](uint32_t v) { return foreign ? __builtin_bswap32(v) : v; };
  h.bsconno_zelvomhdr = owner_order(static_cast<uint32_t>(b.zkey_zelvobid));
  h.acqn_zelvomhdr = owner_order(static_cast<uint32_t>(b.zkey_zelvobid >> 32));

  if (rqh->seg_zelvorqh.fset_zelvosegfmt & zelvo_slotbit(ZELVOSEGSLOT_ZCPY)) {
    rqh->zfhdr_zelvorqh = fh;
    return push(c);
  }

  h.sconno_zelvomhdr = owner_order(seqno);
  zelvo_err_clear(err);
  const zelvosndres s = zelvosegsnda(err, ctx, &paths, &seg, foreign, b.crepid_zelvobid);
  if (s == zelvosndres::SENT) {
    rqh->rqs_zelvorqh.len_zelvorqs = flen - static_cast<uint32_t>(imdlen);
    if (sync(c))
      rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    else
      zelvorqhcomplete(ctx, rqh, ZELVO_SUCC, 0, 0);
    return ZELVO_SUCC;
  }
  const bool held = s == zelvosndres::HELD;
  if (err->code_zelvooserr == 0) zelvo_err(err, 0, held ? "no path" : "send failed", "zelvomcpy");
  rqh->err_zelvorqh = *err;
  return refuse(c, held ? ZELVO_MCPY_SUB_NOPATH : ZELVO_MCPY_SUB_REFUSED);
}
