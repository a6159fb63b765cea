// RDS RDMA push and pull. A memory copy into a zero-copy buffer id is an
// RDMA write of its buffers into the peer's registered buffer; a receive
// announced with a zero-copy buffer id reads the sender's buffer into its
// DDP buffer. Either is one RDS send that carries the RDMA and a small
// message, from the context's RDMA port or the QoS port of the transfer's
// level; the completion comes back later through the completion callback
// with the request's zero-copy slot as cookie.
#include <arpa/inet.h>

#include <cstring>

#include "core/alloc.h"
#include "core/assert.h"
#include "core/clock.h"
#include "core/accept_handle.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/lookup.h"
#include "core/region.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/trace.h"
#include "core/zcpy_inject.h"
#include "conn/aggport.h"
#include "conn/qos.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "osd/rdma.h"
#include "osd/send.h"
#include "region/rdma.h"
#include "transfer/ack.h"
#include "transfer/dgram_send.h"
#include "transfer/complete.h"
#include "transfer/recv.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/send_result.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kSmall = 32768;             // a transfer this long or shorter is small
// These levels are also indexes into the context's table of QoS ports, so they must stay below
// ZELVO_QOS_LEVELS.
constexpr uint8_t kQosNormalLarge = 0;
constexpr uint8_t kQosVipSmallA = 2;
constexpr uint8_t kQosVipSmallB = 5;
constexpr uint8_t kQosVipLarge = 3;
constexpr uint8_t kQosNormalSmall = 4;

// Anything that is not a receive is taken for a memory copy, so the type must have been checked
// before, as zelvo_do_rdma does.
uint32_t *flags_word(zelvorqh *rqh) {
  return rqh->type_zelvorqh == zelvorqtypRCV ? &rqh->rcv_flags_zelvorqh : &rqh->mcpy_flags_zelvorqh;
}

// Decides in zelvo_create_rdmapt whether RDMA gets a port of its own or shares the admin port.
bool ported(const zelvoctx *ctx) { return ctx->conn_zelvoctx.npt_zelvoctx != 0; }

// The route bits of a bid: 0 first path, 1 second, -1 none.
int route_index(const zelvobid &b) {
  const uint8_t h = b.aggpid_zelvobid.ptcnt_zelvoaggpid;
  // If both bits are set, the first path wins.
  if (h & ZELVO_BID_ROUTE1) return 0;
  if (h & ZELVO_BID_ROUTE2) return 1;
  return -1;
}

szelvot *member(zelvoaggpt *apt, uint32_t i) {
  // The index wraps around the members, so callers can pass a running counter. The test for an
  // empty port avoids a division by zero.
  const uint32_t n = zelvo_aggpt_count(apt);
  return n == 0 ? nullptr : zelvo_aggpt_os(apt, i % n);
}

// The path an RDMA leaves from: the route bits where they apply, else the
// round-robin counter of the port (or, for a pull, of the accept handle's
// path set).
szelvot *choose_path(zelvoctx *ctx, zelvorqh *rqh, uint8_t level, bool push) {
  zelvoaggpt *rdma = ctx->rgn_zelvoctx.rdmapt_zelvoctx;
  // ZELVO_QOS_NONE lies outside the table and so selects the plain RDMA port, as does a level
  // whose port was not created.
  zelvoaggpt *qos = level < ZELVO_QOS_LEVELS ? ctx->conn_zelvoctx.qos_port_zelvoctx[level] : nullptr;
  zelvoaggpt *apt = qos != nullptr ? qos : rdma;
  if (apt == nullptr) return nullptr;
  const int ri = route_index(rqh->mcpbid_zelvorqh);
  const uint32_t n = zelvo_aggpt_count(apt);
  // A push without a copy handle on the plain port goes by the port's own counter, ahead of any
  // route bits in the bid.
  if (push && rqh->mcph_zelvorqh == nullptr && qos == nullptr)
    return member(apt, apt->rtrover_zelvoaggpt++);
  // A hint for the second path falls back to member 0 when the port has a single member.
  if (ri >= 0) return member(apt, (ri == 1 && n > 1) ? 1 : 0);
  // Each copy handle turns through the paths on its own counter, so its copies alternate whatever
  // other handles send. The handle is not null here, as the test above has returned for that case.
  if (push && qos == nullptr)
    return member(apt, static_cast<zelvomcph *>(rqh->mcph_zelvorqh)->rr_zelvomcph++);
  if (!push && qos == nullptr) {
    auto *ach = static_cast<zelvoach *>(rqh->bphandle_zelvorqh);
    if (ach != nullptr && ach->dest_zelvoach.ptcnt_zelvoaggpt != 0) {
      zelvoaggpt &d = ach->dest_zelvoach;
      // The counter runs over the accept handle's path set, and the entry it lands on gives the
      // index of the local member to use. If the set has three entries and the counter is 4, entry
      // 1 decides. The test for an empty set guards the division.
      const uint32_t k = d.rtrover_zelvoaggpt++ % zelvo_aggpt_count(&d);
      return member(apt, d.pt_zelvoaggpt[k].lidx_zelvoaggmem);
    }
  }
  return member(apt, apt->rtrover_zelvoaggpt++);
}

void trace_xfer(zelvoctx *ctx, zelvorqh *rqh, uint8_t level, const szelvot *path, bool push) {
  const uint32_t cat = push ? ZELVO_TRC_MCPY : ZELVO_TRC_RCV;
  if (!zelvo_trace_on(ctx, cat, 3)) return;
  const zelvobid &b = rqh->mcpbid_zelvorqh;
  const unsigned route = b.aggpid_zelvobid.ptcnt_zelvoaggpid;
  // The trace comes before zelvo_do_rdma refuses a missing path, so the address is shown as 0 in
  // that case.
  const uint32_t ip = path != nullptr ? path->ip_szelvot : 0;
  const unsigned long long key = b.zkey_zelvobid;
  if (push) {
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_CLEAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_rdma_push: %u -> %u qos: %u route: %x my source IP: "
                "%x key: %llu\n",
                zelvo_ospid(ctx), b.crepid_zelvobid, static_cast<unsigned>(level), route, ip, key);
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_rdma_push: %u -> %u qos: %u route: %x my source "
                "IP(redacted): %llX key: %llu\n",
                zelvo_ospid(ctx), b.crepid_zelvobid, static_cast<unsigned>(level), route,
                static_cast<unsigned long long>(szelvo_rawip_redact(ip)), key);
  } else {
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_CLEAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_rdma_pull: %u <- %u qos: %u route: %x my source IP: "
                "%x key: %llu\n",
                zelvo_ospid(ctx), b.crepid_zelvobid, static_cast<unsigned>(level), route, ip, key);
    zelvo_trace(ctx, cat, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_rdma_pull: %u <- %u qos: %u route: %x my source "
                "IP(redacted): %llX key: %llu\n",
                zelvo_ospid(ctx), b.crepid_zelvobid, static_cast<unsigned>(level), route,
                static_cast<unsigned long long>(szelvo_rawip_redact(ip)), key);
  }
}

// Gives ZELVO_FAIL and not the retry status, because sending the same request again would be
// refused again.
int refuse(zelvooserr *err, const char *why, const char *loc) {
  zelvo_err(err, 0, why, loc);
  return ZELVO_FAIL;
}

}  // namespace

// Undoes zelvo_zreq_of by going back from the slot to its block and from the block to the request.
// This holds just for slots embedded in a request, and it needs the zelvorqhf part to sit at the
// very start of zelvorqh.
zelvorqh *zelvo_rqh_of_zreq(zelvozreq *z) {
  auto *b = reinterpret_cast<zelvozblk *>(reinterpret_cast<char *>(z) - offsetof(zelvozblk, zreq_zelvozblk));
  return reinterpret_cast<zelvorqh *>(reinterpret_cast<char *>(b) - offsetof(zelvorqhf, zb_zelvorqh));
}

uint8_t zelvo_rdma_qos_level(zelvoctx *ctx, uint32_t qclass, uint64_t len, bool push) {
  const uint32_t f = ctx->iflags_zelvoctx;
  // Class 0 asks for no service level, and this comes before the admin level, so that level
  // applies to pushes of a nonzero class.
  if (qclass == 0) return ZELVO_QOS_NONE;
  if (push && (f & ZELVO_IFLG_ADMQOS)) return ctx->conn_zelvoctx.adm_qos_level_zelvoctx;
  // With two lanes the size does not matter: class 1 takes one lane and every other class the
  // other.
  if (f & ZELVO_IFLG_QOS2LANE) return qclass == 1 ? kQosVipLarge : kQosNormalLarge;
  // A length of 32768 is still small, 32769 is large.
  const bool small = len <= kSmall;
  if (qclass == 1) {
    if (!small) return kQosVipLarge;
    uint8_t &v = ctx->rgn_zelvoctx.vipsmall_zelvoctx;
    // The last level used is kept in the context, so all class-1 small transfers share the turn.
    // Starting from any value but 2 the sequence is 2, 5, 2, 5.
    v = v == kQosVipSmallA ? kQosVipSmallB : kQosVipSmallA;
    return v;
  }
  if (qclass == 2) return small ? kQosNormalSmall : kQosNormalLarge;
  return kQosNormalLarge;
}

// May be called before each transfer: the port is set up once, and later calls only add the QoS
// port of a level still without one.
int zelvo_create_rdmapt(zelvooserr *err, zelvoctx *ctx, uint32_t level) {
  zelvoctxrgn &rs = ctx->rgn_zelvoctx;
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const bool noqos = (ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS) != 0;
  if (!(ctx->iflags_zelvoctx & (ZELVO_IFLG_RDMAPT | ZELVO_CTX_RDMAPT_IS_ADMPT))) {
    if (!ported(ctx)) {
      // The admin port itself serves as the RDMA port. The flag records the sharing, which
      // zelvo_cancelrdma needs in order to leave ordinary datagrams on the socket.
      ctx->iflags_zelvoctx |= ZELVO_CTX_RDMAPT_IS_ADMPT;
      rs.rdmapt_zelvoctx = &c.port_zelvoctx.apt_zelvot;
      const uint8_t adm = c.adm_qos_level_zelvoctx;
      if ((ctx->iflags_zelvoctx & ZELVO_IFLG_ADMQOS) && adm < ZELVO_QOS_LEVELS &&
          c.qos_port_zelvoctx[adm] == nullptr)
        c.qos_port_zelvoctx[adm] = rs.rdmapt_zelvoctx;
    } else {
      zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: Creating RDMA port\n");
      zelvo_err_clear(err);
      // A block left from an earlier failed creation is used again rather than allocated anew.
      if (rs.rdmaport_zelvoctx == nullptr)
        rs.rdmaport_zelvoctx = static_cast<zelvoaggpt *>(zelvo_alloci(
            err, ctx, sizeof(zelvoaggpt), ZELVO_ALLOC_ZERO, "zelvomem:rdmapt:30411", 30411));
      // Starts out as a failure, so that a failed allocation takes the same path as a failed port
      // creation.
      int r = ZELVO_FAIL;
      zelvoaggpid id{};
      if (rs.rdmaport_zelvoctx != nullptr)
        r = zelvo_createport(err, ctx, rs.rdmaport_zelvoctx, &id, nullptr, 0);
      if (r != ZELVO_SUCC) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: Failed to create RDMA port (%d)\n", r);
        zelvodmposerr(ctx, err, 0, 0);
        return r;
      }
      // The port is published and flagged after its creation succeeded. Until then the flag is
      // clear and the next call tries again.
      rs.rdmapt_zelvoctx = rs.rdmaport_zelvoctx;
      ctx->iflags_zelvoctx |= ZELVO_IFLG_RDMAPT;
      zelvo_pollset_changed(ctx);
      // A transfer without a level needs no QoS port, so the setup below waits for the first one
      // that has a level.
      if (level == ZELVO_QOS_NONE) return ZELVO_SUCC;
      if (!noqos) {
        ZELVO_ASSERTX(ctx, "zelvo_create_rdmapt: qos set",
                      c.qos_port_zelvoctx[kQosNormalLarge] == nullptr,
                      "!ctx->qos_port_zelvoctx[SZELVO_QOS_NORMAL_LARGE]");
        // The new port also becomes the port of the large normal level. The no-QoS flag is read
        // again afterwards, because the value taken at the top would miss a change made by this
        // call.
        zelvo_set_qos_pt(ctx, rs.rdmapt_zelvoctx, kQosNormalLarge);
        // The port passed in is not stored by the QoS call: it is ours.
        if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS))
          c.qos_port_zelvoctx[kQosNormalLarge] = rs.rdmapt_zelvoctx;
      }
    }
  }
  // Other levels get their port on first use. The outcome is not an error here: if the slot stays
  // empty, choose_path uses the plain RDMA port. The range test also keeps ZELVO_QOS_NONE from
  // indexing the table.
  if (level < ZELVO_QOS_LEVELS && !(ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS) &&
      c.qos_port_zelvoctx[level] == nullptr)
    zelvo_set_qos_pt(ctx, nullptr, level);
  zelvo_pollset_changed(ctx);
  return ZELVO_SUCC;
}

// Frees only the port created for RDMA. When the admin port is shared there is no such block, and
// the call returns at once.
void zelvo_rdmapt_free(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxrgn &rs = ctx->rgn_zelvoctx;
  zelvoaggpt *p = rs.rdmaport_zelvoctx;
  if (p == nullptr) return;
  // QoS slots may name this same port. They are emptied first, so that nothing reaches the memory
  // through them once it is freed.
  for (zelvoaggpt *&q : ctx->conn_zelvoctx.qos_port_zelvoctx)
    if (q == p) q = nullptr;
  // The block can exist without a port if the creation failed; the flag tells whether there is one
  // to delete.
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_RDMAPT) zelvo_deleteport(err, ctx, p);
  zelvo_freei(ctx, p, "zelvomem:(rdmapt):30411", 30411);
  rs.rdmaport_zelvoctx = nullptr;
  if (rs.rdmapt_zelvoctx == p) rs.rdmapt_zelvoctx = nullptr;
  // With the flag cleared, a later zelvo_create_rdmapt builds the port afresh.
  ctx->iflags_zelvoctx &= ~ZELVO_IFLG_RDMAPT;
  zelvo_pollset_changed(ctx);
}

// The level comes first, since it decides which port must exist, and the path is chosen from that
// port. The path is left in the zero-copy block, where zelvo_do_rdma and a later cancel pick it
// up. Each call, a retry included, chooses anew, so a retry may leave by another member.
int zelvo_rdma_push(zelvoctx *ctx, zelvorqh *rqh) {
  zelvooserr *err = &rqh->err_zelvorqh;
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  const uint8_t level =
      zelvo_rdma_qos_level(ctx, ctx->conn_zelvoctx.adm_qos_type_zelvoctx, f.zcpylen_zelvosegfmt, true);
  if (const int r = zelvo_create_rdmapt(err, ctx, level); r != ZELVO_SUCC) return r;
  szelvot *path = choose_path(ctx, rqh, level, true);
  rqh->zb_zelvorqh.ospt_zelvozblk = path;
  rqh->zb_zelvorqh.qos_zelvozblk = level;
  trace_xfer(ctx, rqh, level, path, true);

  // The data are the request's user buffers; the message its headers and
  // immediate data.
  const uint32_t nd = f.nubuf_zelvosegfmt < ZELVO_ATTR_MVZ ? f.nubuf_zelvosegfmt : ZELVO_ATTR_MVZ;
  zelvosegv msg[3] = {{&rqh->mhdr_zelvorqh, ZELVO_MHDR_LEN}, {&rqh->zfhdr_zelvorqh, ZELVO_FHDR_LEN}, {}};
  uint32_t nm = 2;
  // The immediate data make up a third segment, which stays within the four that zelvo_do_rdma
  // passes on.
  if (f.immdlen_zelvosegfmt != 0 && f.immd_zelvosegfmt != nullptr)
    msg[nm++] = {f.immd_zelvosegfmt, f.immdlen_zelvosegfmt};
  zelvo_err_clear(err);
  return zelvo_do_rdma(err, ctx, &rqh->mcpbid_zelvorqh, rqh, f.ubuf_zelvosegfmt, nd, msg, nm, 1);
}

int zelvo_rdma_pull(zelvoctx *ctx, zelvorqh *rqh) {
  zelvooserr *err = &rqh->err_zelvorqh;
  zelvosegfmt &f = rqh->seg_zelvorqh;
  const zelvobid &b = rqh->mcpbid_zelvorqh;
  // The sender's length must fit the receive's DDP buffer.
  const uint64_t room = f.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot;
  // The length was announced by the sender, so it is held against the local buffer before the read
  // is issued: a length equal to the room passes, one byte more is refused.
  if (f.ddp_zelvosegfmt == nullptr || f.zcpylen_zelvosegfmt > room)
    return refuse(err, "pull too long", "zelvo_rdma_pull");

  zelvoseginit_common(ctx, nullptr, &rqh->mhdr_zelvorqh);
  zelvomhdr &h = rqh->mhdr_zelvorqh;
  // The header names the sender's buffer by the fields of its bid, so that the message alone
  // identifies what was read.
  h.rgnid_zelvomhdr = b.rgnno_zelvobid;
  h.locator_zelvomhdr = b.locator_zelvobid;
  h.bseqno_zelvomhdr = b.seqno_zelvobid;
  // The 64-bit key travels in two header fields, the low half here and the high half in the next.
  // A key of 0x1122334455667788 is split into 0x55667788 and 0x11223344.
  h.bsconno_zelvomhdr = static_cast<uint32_t>(b.zkey_zelvobid);
  h.acqn_zelvomhdr = static_cast<uint32_t>(b.zkey_zelvobid >> 32);
  zelvofhdr &fh = rqh->zfhdr_zelvorqh;
  std::memset(&fh, 0, sizeof fh);
  fh.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
  fh.contents_zelvofhdr = zelvo_slotbit(ZELVOSEGSLOT_ZCPY);
  fh.ddplen_zelvofhdr = f.ddplen_zelvosegfmt;

  rqh->peerpid_zelvorqh = b.crepid_zelvobid;
  // The peer is recorded by the first address of the bid, while the RDMA goes to the address the
  // bid's network index selects. The two can differ.
  rqh->peerip_zelvorqh = b.aggpid_zelvobid.ip_zelvoaggpid[0];
  rqh->peerport_zelvorqh = b.aggpid_zelvobid.port_zelvoaggpid[0];

  auto *ach = static_cast<zelvoach *>(rqh->bphandle_zelvorqh);
  const uint8_t level =
      zelvo_rdma_qos_level(ctx, ach != nullptr ? ach->qos_zelvoach : 0, f.zcpylen_zelvosegfmt, false);
  if (const int r = zelvo_create_rdmapt(err, ctx, level); r != ZELVO_SUCC) return r;
  szelvot *path = choose_path(ctx, rqh, level, false);
  rqh->zb_zelvorqh.ospt_zelvozblk = path;
  rqh->zb_zelvorqh.qos_zelvozblk = level;
  trace_xfer(ctx, rqh, level, path, false);

  const zelvosegv data{f.ddp_zelvosegfmt, f.zcpylen_zelvosegfmt};
  const zelvosegv msg[2] = {{&rqh->mhdr_zelvorqh, ZELVO_MHDR_LEN}, {&fh, ZELVO_FHDR_LEN}};
  zelvo_err_clear(err);
  return zelvo_do_rdma(err, ctx, &rqh->mcpbid_zelvorqh, rqh, &data, 1, msg, 2, 0);
}

int zelvo_do_rdma(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh,
                  const zelvosegv *data, uint32_t ndata, const zelvosegv *msg, uint32_t nmsg,
                  uint32_t write) {
  const uint32_t type = rqh->type_zelvorqh;
  // The type decides which flags word is used here and how the completion is counted later, so
  // other requests are stopped before anything is changed.
  if (type != zelvorqtypRCV && type != zelvorqtypMCPY) {
    zelvodmprqh_int(ctx, rqh, "", 0, 0);
    zelvo_assert(ctx, "zelvo_do_rdma:bad rqh", "FALSE", __LINE__);
  }
  zelvoctxrgn &rs = ctx->rgn_zelvoctx;
  // The bid comes from a peer: one without a key, or whose network index
  // names no address of its list, is refused.
  const uint32_t net = (bid->flags_zelvobid & ZELVO_BID_NETBITS) >> ZELVO_BID_NETSHIFT;
  // The mask leaves out the route bits kept in the same byte. With two addresses, network index 1
  // passes and 2 is refused; a bid without addresses fails for each index.
  const uint32_t naddr = bid->aggpid_zelvobid.ptcnt_zelvoaggpid & 0x7u;
  if (!(bid->flags_zelvobid & ZELVO_RDS_ZCOPY_BID) || net >= naddr || naddr > 4) {
    rs.badbid_zelvoctx++;
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_do_rdma: bad bid rqh=%p flags 0x%x addresses %u\n",
                static_cast<void *>(rqh), static_cast<unsigned>(bid->flags_zelvobid), naddr);
    return refuse(err, "bad bid", "zelvo_do_rdma");
  }
  zelvozblk &zb = rqh->zb_zelvorqh;
  szelvot *path = zb.ospt_zelvozblk;
  if (path == nullptr) return refuse(err, "no rdma port", "zelvo_do_rdma");
  const bool inject = zelvo_zcpy_inject_on(ctx);
  if (inject && zb.retries_zelvozblk != 0) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_do_rdma: retry send rqh=%p\n", static_cast<void *>(rqh));
    zelvodmprqh_int(ctx, rqh, "", ZELVO_TRC_ERR, 1);
  }
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  // Zero marks the transfer as undecided, the state in which zelvo_cancelrdma goes on to wait for
  // a completion.
  zb.rqstatus_zelvozblk = 0;
  // The first issue time is kept through all retries, and later attempts set the second. The
  // completion measures from the first and counts only requests that were not retried.
  if (zb.ts_zelvozblk[0] == 0) zb.ts_zelvozblk[0] = now;
  else zb.ts_zelvozblk[1] = now;
  uint64_t key = bid->zkey_zelvobid;
  uint32_t *fw = flags_word(rqh);
  // A requested fault is used up once: the bit is exchanged for the "injected" one and this
  // attempt goes out with key 0. The block below still records the real key of the bid, and a
  // retry uses that again.
  if (*fw & ZELVO_ZF_INJECT) {
    *fw = (*fw & ~ZELVO_ZF_INJECT) | ZELVO_ZF_INJECTED;
    key = 0;
  }
  // The destination is kept in the request because zelvo_cancelrdma names the transfer to the OS
  // by it.
  zb.dst_zelvozblk.ip_szelvoptid = bid->aggpid_zelvobid.ip_zelvoaggpid[net];
  zb.dst_zelvozblk.port_szelvoptid = bid->aggpid_zelvobid.port_zelvoaggpid[net];
  zb.dmask_zelvozblk = bid->aggpid_zelvobid.mask_zelvoaggpid[net];
  zb.key_zelvozblk = bid->zkey_zelvobid;
  zb.nsnd_zelvozblk++;

  // Local buffers, and the peer's range from its start.
  szelvordmabuf lcl[SZELVO_RDMA_MAXLOCAL];
  // Buffers beyond the limit are left out of the total as well, so the peer's range is as long as
  // the local list.
  const uint32_t nl = ndata < SZELVO_RDMA_MAXLOCAL ? ndata : SZELVO_RDMA_MAXLOCAL;
  uint64_t total = 0;
  for (uint32_t i = 0; i < nl; i++) {
    lcl[i] = {reinterpret_cast<uintptr_t>(data[i].ptr_zelvosegv),
              static_cast<uint32_t>(data[i].len_zelvosegv), 0};
    total += data[i].len_zelvosegv;
  }
  szelvordmabuf peer{0, static_cast<uint32_t>(total), 0};

  zelvozreq &z = zb.zreq_zelvozblk;
  // The slot is made ready before the send, so that a completion arriving at once finds a valid
  // tag and state. Clearing it also wipes its queue link, so the slot must be off the completion
  // queue before a request is issued again.
  std::memset(&z, 0, sizeof z);
  z.tag_zelvozreq = ZELVO_ZREQ_TAG;
  z.state_zelvozreq = ZELVO_ZREQ_INFLIGHT;
  szelvoq_init(&z.link_zelvozreq);
  // Tells the OS layer about the error with which the previous attempt failed.
  if (zb.kerrno_zelvozblk != 0) szelvo_snd_reported(zelvo_osctx(ctx), zb.kerrno_zelvozblk);

  uint32_t opts = SZELVO_RDMA_NOTIFY;
  if (!write && (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_PULLREAD)) opts |= SZELVO_RDMA_FENCE;
  szelvot dest{};
  dest.ip_szelvot = zb.dst_zelvozblk.ip_szelvoptid;
  dest.port_szelvot = zb.dst_zelvozblk.port_szelvoptid;
  dest.local_szelvot = path;
  iovec iov[4];
  const uint32_t nv = nmsg < 4 ? nmsg : 4;
  for (uint32_t i = 0; i < nv; i++) iov[i] = {msg[i].ptr_zelvosegv, msg[i].len_zelvosegv};
  // The slot's address goes along as the cookie and comes back as the slot argument of
  // zelvo_rdma_done. The request must therefore stay where it is until the completion is in or the
  // cancel has finished.
  const int r = szelvo_do_rdma(err, zelvo_osctx(ctx), path, &dest, key, lcl, nl, &peer, iov, nv,
                               write, reinterpret_cast<uintptr_t>(&z), opts);
  if (inject && zb.retries_zelvozblk != 0) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_do_rdma: retry done rqh=%p\n", static_cast<void *>(rqh));
    zelvodmprqh_int(ctx, rqh, "", ZELVO_TRC_ERR, 1);
  }
  if (r == SZELVO_SUCC) return ZELVO_SUCC;
  // No transfer is under way after a failed send. Leaving the in-flight state makes
  // zelvo_rdma_done drop any report for this slot.
  z.state_zelvozreq = 0;
  zb.kerrno_zelvozblk = zelvo_osctx(ctx)->lerr_szelvoctx;
  if (r == SRETRY) return ZELVO_RDMA_RETRY;
  // A congested receiver is a passing condition, so the caller gets the same retry status as for a
  // busy socket. Every other error is final.
  if (r == SCONGESTED) {
    zelvo_trace(ctx, ZELVO_TRC_MCPY | ZELVO_TRC_RCV, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: RDMA congested receiver \n");
    return ZELVO_RDMA_RETRY;
  }
  return ZELVO_FAIL;
}

