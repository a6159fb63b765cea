// The RDMA key exchange of a failed zero-copy transfer. The asker (the
// side whose RDMA pull or push failed) sends a key query (admin kind 26)
// to the region port of the peer's buffer; the owner checks the query
// against its buffer descriptor, registers the buffer again and answers
// with a key response (kind 27) to the asker's admin port. The asker then
// resubmits with the new key, sends the copy as datagrams, takes it as
// done, or ends the transfer. A query with the give-up status tells the
// owner to fail the RPC that owns the buffer; it gets no answer.
//
// Both messages come from the network: every field is checked before it
// is used, and a message that names nothing of this context is traced and
// ignored. The owner keeps no state of its own; the asker's state lives in
// the request's zero-copy flag word and status.
#include "region/rdma_query.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "zelvo_wire.h"
#include "core/accept_handle.h"
#include "core/admin_kinds.h"
#include "core/assert.h"
#include "core/clock.h"
#include "core/conn_events.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/conn_hooks.h"
#include "core/lookup.h"
#include "core/region.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/handles.h"
#include "region/rpc.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/stats_ep.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "core/wire_conv.h"
#include "osd/oserr.h"
#include "conn/control.h"
#include "conn/path.h"
#include "diag/diag.h"
#include "region/rdma.h"
#include "transfer/dgram_send.h"
#include "transfer/complete.h"
#include "transfer/segment.h"

namespace {

// Asker kinds of a query.
constexpr uint8_t kTypeRcv = 1;       // a zero-copy receive; the buffer is an RPC's read bid
constexpr uint8_t kTypeMcph = 2;      // a copy over a handle; the buffer is an RPC's write bid
constexpr uint8_t kTypePlain = 3;     // a copy without a handle; a plain prepared buffer

// Results of a response.
enum : uint8_t {
  kStale = 1,
  kBadRequest = 2,
  kBadRqh = 3,
  kError = 4,
  kRefreshed = 5,
};

constexpr uint32_t kRemoteFail = 1;   // sub-code of an RDMA the peer gave up on
constexpr uint32_t kBadLength = 5;    // sub-code of a transfer longer than the buffer
constexpr uint32_t kSendFail = 4;     // sub-code of an answer that could not be sent
constexpr uint32_t kCnclSub = 2;      // sub-code of the connection cancel

using qrymsg = zelvordmaqry_msg;
using respmsg = zelvordmaresp_msg;
static_assert(zelvo_admkinds[ZELVOMADM_RDMAQRY].minlen_zelvoadmkind == sizeof(qrymsg));
static_assert(zelvo_admkinds[ZELVOMADM_RDMARESP].minlen_zelvoadmkind == sizeof(respmsg));

// Named views of the fields the wire layouts keep in arrays.
struct qry {
  const zelvordmaqry &b;
  uint32_t sadmno() const { return b.admno0_zelvordmaqry; }
  uint32_t aadmno() const { return b.admno4_zelvordmaqry; }
  uint16_t rgnno() const { return b.rgnno_zelvordmaqry; }
  uint16_t bidx() const { return b.w10_zelvordmaqry[0]; }
  uint16_t bseqno() const { return b.w10_zelvordmaqry[1]; }
  uint32_t status() const { return b.w16_zelvordmaqry[0]; }
  uint32_t zlen() const { return b.w16_zelvordmaqry[1]; }
  uint32_t sconno() const { return b.w16_zelvordmaqry[2]; }
  uint32_t aconno() const { return b.w16_zelvordmaqry[3]; }
  uint8_t type() const { return b.b32_zelvordmaqry; }
  uint32_t pid() const { return b.w36_zelvordmaqry; }
  uint64_t key() const { return b.key_zelvordmaqry; }
};
struct resp {
  const zelvordmaresp &b;
  uint32_t sadmno() const { return b.admno0_zelvordmaresp; }
  uint32_t aadmno() const { return b.admno4_zelvordmaresp; }
  uint16_t rgnno() const { return b.rgnno_zelvordmaresp; }
  uint16_t bidx() const { return b.w10_zelvordmaresp[0]; }
  uint16_t bseqno() const { return b.w10_zelvordmaresp[1]; }
  uint32_t sconno() const { return b.w16_zelvordmaresp; }
  uint32_t aconno() const { return b.w20_zelvordmaresp; }
  uint8_t type() const { return b.b24_zelvordmaresp; }
  uint8_t result() const { return b.b25_zelvordmaresp; }
  uint64_t okey() const { return b.okey_zelvordmaresp; }
  uint64_t nkey() const { return b.nkey_zelvordmaresp; }
};

uint32_t *flags_word(zelvorqh *rqh) {
  return rqh->type_zelvorqh == zelvorqtypRCV ? &rqh->rcv_flags_zelvorqh : &rqh->mcpy_flags_zelvorqh;
}

zelvoaggpt *admin_port(zelvoctx *ctx) { return &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot; }

// Lays out msg (len bytes) behind a header template and sends it once on
// paths; convert brings both into the peer's byte order first. The region
// fields of the header route a query on the owner's region port.
zelvosndres send_msg(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *paths, void *msg, uint32_t len,
                     const zelvobid *route, uint32_t convert, uint32_t peerpid) {
  zelvoseg seg;
  zelvomhdr mhdr;
  const zelvosegv buf{msg, len};
  zelvoseginit(ctx, &seg, &mhdr, 1, &buf);
  if (route != nullptr) {
    mhdr.rgnid_zelvomhdr = route->rgnno_zelvobid;
    mhdr.locator_zelvomhdr = route->locator_zelvobid;
    mhdr.bseqno_zelvomhdr = route->seqno_zelvobid;
  }
  if (convert) {
    zelvo_to_peer_order(ctx, &mhdr, sizeof mhdr, meblordan_convert_zelvomhdr);
    zelvo_to_peer_order(ctx, msg, len, meblordan_convert_zelvomadm);
  }
  return zelvosegsnda(err, ctx, paths, &seg, convert, peerpid);
}

void record_event(zelvoctx *ctx, uint32_t bit) { zelvo_whistst_event(ctx, bit); }

// ---- the owner's side ----

// What the owner found for a query: the descriptor's armed request, its
// RPC and the bid it is armed for, and the asker kind they expect.
struct armed {
  zelvorqh *rqh = nullptr;
  zelvorpc *rpc = nullptr;
  zelvobid *bid = nullptr;
  uint8_t expect = 0;
};

armed armed_of(zelvorbd *bd) {
  armed a;
  a.rqh = bd->rqh_zelvorbd;
  if (a.rqh == nullptr) return a;
  a.bid = a.rqh->bid_zelvorqh;
  if (a.rqh->type_zelvorqh != zelvorqtypMUPD) return a;
  a.rpc = static_cast<zelvorpc *>(a.rqh->rpc_zelvorqh);
  if (a.rpc == nullptr) a.expect = kTypePlain;
  else if (a.bid == &a.rpc->wbid_zelvorpc) a.expect = kTypeMcph;
  else if (a.bid == &a.rpc->rbid_zelvorpc) a.expect = kTypeRcv;
  return a;
}

// The RPC's connection is cancelled when it can be (open or connecting).
void cancel_cnh(zelvoctx *ctx, zelvocnh *cnh, uint32_t subcode, zelvorqh *failed,
                zelvooserr *err) {
  if (cnh == nullptr) return;
  const uint8_t st = cnh->win_zelvocnh.state_zelvoswin;
  if (st != ZELVOCON_OPEN && st != ZELVOCON_CONN_SENT) return;
  zelvocnhcncl(ctx, cnh, ZELVO_FAIL, subcode, failed, err);
}

// Ends the RPC that owns the buffer: the client's request takes rec and
// fails with subcode, then the connection is cancelled with cnclsub. The
// connection is read before the record is released. While the RPC's send
// is still in progress the record cannot be failed on its own: cancelling
// the connection fails it.
void end_rpc(zelvoctx *ctx, zelvorpc *rpc, uint32_t subcode, uint32_t cnclsub,
             zelvooserr *rec) {
  zelvocnh *cnh = rpc->cnh_zelvorpc;
  zelvorqh *client = rpc->rqh_zelvorpc;
  if (client != nullptr && rec != nullptr) client->err_zelvorqh = *rec;
  if (client == nullptr ||
      rpc->sendrqh_zelvorpc.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS) {
    cancel_cnh(ctx, cnh, cnclsub, nullptr, rec);
    return;
  }
  zelvofailrpc(ctx, rpc, subcode);
  cancel_cnh(ctx, cnh, cnclsub, client, rec);
}

// The asker's address as the detail texts print it.
void addr_text(char *out, size_t n, const szelvoptid *src) {
  const uint32_t ip = ntohl(src->ip_szelvoptid);
  std::snprintf(out, n, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                static_cast<unsigned>(ntohs(src->port_szelvoptid)));
}

void dump_asker(zelvoctx *ctx, const szelvoptid *src) {
  const zelvogpid g{src->ip_szelvoptid, src->port_szelvoptid, 0, 0};
  zelvo_dmpgpid(ctx, &g, 0, 0);
}

// Closes the memory-update handle the failure notice's header names: the
// handle of its aconno whose connector, connection, region and key are the
// header's, with no second key half. A handle that matches on aconno alone
// is left alone.
void close_named_mupdh(zelvoctx *ctx, const zelvomhdr *mh) {
  const uint32_t aconno = mh->acno_zelvomhdr;
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  if (tbl == nullptr || aconno == 0 || mh->acqn_zelvomhdr != 0) return;
  szelvoq *h = &tbl[aconno % ZELVO_MUPDHTBL_BUCKETS];
  if (h->next_szelvoq == nullptr) return;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvomupdh *m = zelvo_mupdh_of_hash(q);
    const zelvoswin &w = m->win_zelvomupdh;
    if (w.aconno_zelvoswin == aconno && w.sconno_zelvoswin == mh->sconno_zelvomhdr &&
        w.sadmno_zelvoswin == mh->admno_zelvomhdr && m->rgnno_zelvomupdh == mh->rgnid_zelvomhdr &&
        m->key_zelvomupdh == mh->bsconno_zelvomhdr) {
      zelvoclosemupdh(ctx, m, nullptr, "rdmaqry fail");
      return;
    }
  }
}

// ---- the asker's side ----

// The first request of list whose bid copy names the buffer of the
// response: owner, region, locator and sequence number.
zelvorqh *find_rqh(szelvoq *head, const resp &r) {
  if (head->next_szelvoq == nullptr || szelvoq_isempty(head)) return nullptr;
  uint32_t guard = 0;
  for (szelvoq *q = head->next_szelvoq; q != head && guard < (1u << 24);
       q = q->next_szelvoq, guard++) {
    zelvorqh *rq = zelvo_rqh_of(q);
    const zelvobid &b = rq->mcpbid_zelvorqh;
    if (b.rgnno_zelvobid == r.rgnno() && b.locator_zelvobid == r.bidx() &&
        b.seqno_zelvobid == r.bseqno() && b.admno_zelvobid == r.sadmno())
      return rq;
  }
  return nullptr;
}

// Time from the retry decision to the new key, into the handle's
// endpoint statistics.
void count_latency(zelvoctx *ctx, zelvorqh *rqh, void *estat) {
  const uint64_t now = zelvo_now(ctx);
  const uint64_t comp = rqh->zb_zelvorqh.comp_zelvozblk;
  if (estat == nullptr || now <= comp) return;
  static_cast<zelvoepstat *>(estat)->rdma_retry_latency_zelvoepstat += now - comp;
}

// The new key goes into the bid copy; the next completion pass resubmits.
void take_key(zelvorqh *rqh, uint64_t nkey) {
  uint32_t *fw = flags_word(rqh);
  *fw = (*fw & ~(ZELVO_ZF_ISSUED | ZELVO_ZF_QRY_SENT)) | ZELVO_ZF_RESUBMIT;
  rqh->mcpbid_zelvorqh.zkey_zelvobid = nkey;
}

// A copy whose owner moved on is taken as delivered: its slot reports a
// success as the OS layer would, and the completion pass completes it.
void simulate_completion(zelvoctx *ctx, zelvorqh *rqh) {
  uint32_t *fw = flags_word(rqh);
  *fw = (*fw & ~(ZELVO_ZF_RESUBMIT | ZELVO_ZF_QRY_SENT)) | ZELVO_ZF_ISSUED;
  zelvozblk &zb = rqh->zb_zelvorqh;
  zb.rqstatus_zelvozblk = 0;
  zelvozreq &z = zb.zreq_zelvozblk;
  std::memset(&z, 0, sizeof z);
  z.tag_zelvozreq = ZELVO_ZREQ_TAG;
  z.state_zelvozreq = ZELVO_ZREQ_INFLIGHT;
  szelvoq_init(&z.link_zelvozreq);
  zelvo_rdma_done(ctx, zb.ospt_zelvozblk, reinterpret_cast<uintptr_t>(&z), ZELVO_ZREQ_SUCCESS, 0);
  *fw |= ZELVO_ZF_DUE;
}

// A copy without a handle whose owner refused a new key: it fails off the
// context's pending list.
void fail_plain_copy(zelvoctx *ctx, zelvorqh *rqh) {
  rqh->mcpy_flags_zelvorqh = 0;
  zelvo_err(&rqh->err_zelvorqh, 0, "remote RDMA failure", "zelvo");
  rqh->rqs_zelvorqh.len_zelvorqs = 0;
  zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, kRemoteFail, 1);
}

}  // namespace

void zelvosndrdmaqry(zelvoctx *ctx, zelvorqh *rqh, uint32_t status) {
  qrymsg m{};
  m.h.estr_zelvomadm = ZELVO_ESTR;
  m.h.kind_zelvomadm = ZELVOMADM_RDMAQRY;
  zelvordmaqry &b = m.b;
  const zelvobid &bid = rqh->mcpbid_zelvorqh;
  zelvoach *ach = nullptr;
  zelvomcph *mcph = nullptr;
  const zelvoswin *win = nullptr;
  zelvoaggpt *paths = nullptr;
  const char *tag = "sndrdmaquery/mcpy:rgn";
  switch (rqh->type_zelvorqh) {
    case zelvorqtypRCV:
      ach = static_cast<zelvoach *>(rqh->bphandle_zelvorqh);
      if (ach != nullptr) win = &ach->win_zelvoach;
      b.w16_zelvordmaqry[1] = rqh->seg_zelvorqh.zcpylen_zelvosegfmt;
      b.b32_zelvordmaqry = kTypeRcv;
      tag = "sndrdmaquery/ach:rgn";
      break;
    case zelvorqtypMCPY:
      mcph = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
      if (mcph != nullptr) {
        win = &mcph->swin_zelvomcph;
        paths = rqh->mcpt_zelvorqh;
      }
      b.w16_zelvordmaqry[1] = rqh->seg_zelvorqh.ulen_zelvosegfmt;
      b.b32_zelvordmaqry = mcph != nullptr ? kTypeMcph : kTypePlain;
      break;
    default:
      zelvodmprqh_int(ctx, rqh, "", 0, 0);
      zelvo_assert(ctx, "zelvosndrdma: rqtype", "FALSE", __LINE__);
  }
  const uint32_t convert = win != nullptr && win->transform_side_zelvoswin != 0 ? 1 : 0;
  if (win != nullptr) {
    b.w16_zelvordmaqry[2] = win->sconno_zelvoswin;
    b.w16_zelvordmaqry[3] = win->aconno_zelvoswin;
  }

  // The owner's region port, unless the copy's handle has its path set.
  zelvoaggpt found;
  if (paths == nullptr) {
    zelvooserr perr{};
    const uint32_t ant = (bid.flags_zelvobid & ZELVOBID_FLAGS_ANT) ? 1 : 0;
    if (zelvo_id2pt_rte(ctx, &bid.aggpid_zelvobid, admin_port(ctx), &found, &perr, 0, ant, nullptr,
                        0, nullptr, tag) != ZELVO_SUCC) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: zelvosndrdmaqry failed to convert sspid\n");
      return;
    }
    paths = &found;
  }

  m.h.admno_zelvomadm = bid.admno_zelvobid;
  b.admno0_zelvordmaqry = bid.admno_zelvobid;
  b.admno4_zelvordmaqry = ctx->admno_zelvoctx;
  b.rgnno_zelvordmaqry = bid.rgnno_zelvobid;
  b.w10_zelvordmaqry[0] = bid.locator_zelvobid;
  b.w10_zelvordmaqry[1] = bid.seqno_zelvobid;
  b.w16_zelvordmaqry[0] = status;
  b.w36_zelvordmaqry = zelvo_ospid(ctx);
  b.key_zelvordmaqry = bid.zkey_zelvobid;
  b.aggpid_zelvordmaqry = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;

  const qry q{b};
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvosndrdmaqry retry sadmno=%x aadmno=%x rgnno=%d bseqno=%d "
              "bidx=%d sconno=%x aconno=%x type=%d flags=%d status=%d key=%llx\n",
              q.sadmno(), q.aadmno(), static_cast<int>(q.rgnno()), static_cast<int>(q.bseqno()),
              static_cast<int>(q.bidx()), q.sconno(), q.aconno(), static_cast<int>(q.type()), 0,
              static_cast<int>(status), static_cast<unsigned long long>(q.key()));
  const uint32_t sconno = q.sconno(), aconno = q.aconno();

  zelvooserr err{};
  const zelvosndres r =
      send_msg(&err, ctx, paths, &m, sizeof m, &bid, convert, bid.crepid_zelvobid);
  if (r == zelvosndres::SENT) {
    *flags_word(rqh) |= ZELVO_ZF_QRY_SENT;
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOSNDRDMAQRY: snd segment failed ach=%p mcph=%p sconno=%x "
              "aconno=%x\n",
              static_cast<void *>(ach), static_cast<void *>(mcph), sconno, aconno);
}

void zelvodordmaqry(zelvoctx *ctx, zelvorgn *rgn, const zelvomhdr *mhdr, const szelvoptid *src,
                    zelvorbd *bd) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  constexpr uint32_t cat = ZELVO_TRC_ERR | ZELVO_TRC_CON;
  // The route reads the message without a length check: a short one
  // would be read from the cleared rest of the buffer.
  if (c.admlen_zelvoctx < sizeof(qrymsg)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvodordmaqry: short query of %u bytes dropped\n",
                c.admlen_zelvoctx);
    return;
  }
  qrymsg in;
  std::memcpy(&in, c.admmsg_zelvoctx, sizeof in);
  const qry q{in.b};
  const uint32_t swapped = c.swapped_zelvoctx;

  // The way back to the asker's admin port.
  zelvoaggpt paths;
  zelvooserr perr{};
  const uint32_t ant = (mhdr->flgs_zelvomhdr & ZELVOMHDR_FLG_ANT) ? 1 : 0;
  if (zelvo_id2pt_rte(ctx, &in.b.aggpid_zelvordmaqry, admin_port(ctx), &paths, &perr, 0, ant,
                      nullptr, 0, nullptr, "dordmaqry:adm") != ZELVO_SUCC) {
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvodordmaqry: failed to convert sspid\n");
    return;
  }

  zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODORDMAQRY: myadm: %x aadm: %x rgn: %p bid: "
              "%u seqno: %u sconno: %x aconno: %x okey: %llx nkey: %llx status: %d\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(q.pid()), ctx->admno_zelvoctx,
              q.aadmno(), static_cast<void *>(rgn), static_cast<unsigned>(q.bidx()),
              static_cast<unsigned>(q.bseqno()), q.sconno(), q.aconno(),
              static_cast<unsigned long long>(q.key()), 0ULL, static_cast<int>(q.status()));
  record_event(ctx, ZELVO_WHEV_KEYQRY);

  uint8_t result = 0;
  uint64_t nkey = 0;
  armed a;
  bool stale = false;
  bool ended = false;  // the owning RPC was failed already
  const zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;

  // The query must name a buffer of this owner.
  if (q.sadmno() != ctx->admno_zelvoctx || rgn->id_zelvorgn != q.rgnno() ||
      q.bidx() > st.bdhiwater_zelvorgnstate || bd->index_zelvorbd != q.bidx() || q.type() == 0) {
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: bad rdma key query request sadmno: 0x%x "
                "rgnid: %u bidx: %u bd->idx %u type=%d\n",
                q.sadmno(), static_cast<unsigned>(q.rgnno()), static_cast<unsigned>(q.bidx()),
                static_cast<unsigned>(bd->index_zelvorbd), static_cast<int>(q.type()));
    result = kBadRequest;
  }

  // Staleness: the buffer must still be the one the asker's bid names,
  // with a key that a refresh can replace.
  if (result == 0) {
    a = armed_of(bd);
    if (a.rqh == nullptr || a.bid == nullptr || bd->seqno_zelvorbd != q.bseqno() ||
        bd->zkey_zelvorbd != q.key() || bd->zkey_zelvorbd == 0 ||
        !(a.bid->flags_zelvobid & ZELVO_RDS_ZCOPY_BID)) {
      zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: stale rdma key query request seqno: %d "
                  "rq.seqno: %d zkey: %llx rq.key: %llx rqh: %p bid: %p\n",
                  static_cast<int>(bd->seqno_zelvorbd), static_cast<int>(q.bseqno()),
                  static_cast<unsigned long long>(bd->zkey_zelvorbd),
                  static_cast<unsigned long long>(q.key()), static_cast<void *>(a.rqh),
                  static_cast<void *>(a.bid));
      result = kStale;
      stale = true;
    }
  }

  // The asker kind must be the one the armed request expects.
  if (result == 0 && q.type() != a.expect) {
    zelvodmprqh_int(ctx, a.rqh, "", 0, 0);
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: ERROR - bad rqh rqh=%p type=%d expected "
                "type=%d\n",
                static_cast<void *>(a.rqh), static_cast<int>(q.type()), static_cast<int>(a.expect));
    result = kBadRqh;
  }

  char who[32];
  addr_text(who, sizeof who, src);
  if (result == 0) {
    zelvo_rdma_mstat(ctx)->rdma_flushed_ops_zelvomstat++;
    if (bd->len_zelvorbd < q.zlen()) {
      // The transfer does not fit the buffer.
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: ERROR - bad length %d, expected < %d, "
                  "rqh=%p base=%p\n",
                  static_cast<int>(q.zlen()), static_cast<int>(bd->len_zelvorbd),
                  static_cast<void *>(a.rqh),
                  reinterpret_cast<void *>(static_cast<uintptr_t>(bd->buffer_zelvorbd)));
      zelvodmprqh_int(ctx, a.rqh, "", 0, 0);
      dump_asker(ctx, src);
      result = kError;
      if (a.rpc != nullptr) {
        const uint32_t ip = ntohl(src->ip_szelvoptid);
        zelvooserr rec{};
        char iptxt[20];
        std::snprintf(iptxt, sizeof iptxt, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff,
                      (ip >> 8) & 0xff, ip & 0xff);
        szelvoFillErr(&rec, SZELVO_ERR_INTERNAL, 0, "bad length", "zelvordmaqry",
                      "%d byte rdma sent to buffer of length %d bytes, from %s:%d (pid %d)",
                      static_cast<int>(q.zlen()), static_cast<int>(bd->len_zelvorbd), iptxt,
                      static_cast<int>(ntohs(src->port_szelvoptid)), static_cast<int>(q.pid()));
        a.rqh->err_zelvorqh = rec;
        end_rpc(ctx, a.rpc, kBadLength, kCnclSub, &rec);
        ended = true;
      }
    } else if (q.status() == ZELVO_RDMA_RETRY) {
      // A fresh key for the buffer.
      zelvooserr rec{};
      const int rr = zelvo_refreshrdma(&rec, ctx, rgn, bd, a.bid, a.expect == kTypeRcv ? 1 : 0);
      if (rr == ZELVO_SUCC) {
        const uint32_t lvl = a.rpc != nullptr ? 1 : 0;
        const uint16_t port = ntohs(src->port_szelvoptid);
        zelvo_trace(ctx, lvl != 0 ? cat : 0, lvl, ZELVO_LBL_CLEAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: refresh key (rpc %p) bdloc 0x%x from "
                    "%s\n",
                    static_cast<void *>(a.rpc), static_cast<unsigned>(q.bidx()), who);
        zelvo_trace(ctx, lvl != 0 ? cat : 0, lvl, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: refresh key (rpc %p) bdloc 0x%x from "
                    "R:%llX:%u\n",
                    static_cast<void *>(a.rpc), static_cast<unsigned>(q.bidx()),
                    static_cast<unsigned long long>(szelvo_rawip_redact(src->ip_szelvoptid)),
                    static_cast<unsigned>(port));
        if (a.rpc != nullptr) {
          a.rpc->xchg_c_zelvorpc = ++ctx->clk_zelvoctx;
          a.rpc->xchg_ts_zelvorpc = zelvo_now(ctx);
        }
        result = kRefreshed;
        nkey = bd->zkey_zelvorbd;
      } else {
        zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: refresh key failure key=%llx\n",
                    static_cast<unsigned long long>(q.key()));
        result = kError;
        if (a.rpc != nullptr) {
          a.rqh->err_zelvorqh = rec;
          end_rpc(ctx, a.rpc, static_cast<uint32_t>(rr), kCnclSub, &rec);
          ended = true;
        }
      }
    } else {
      // The asker gave up on the transfer: no answer.
      zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: rdma failed rqh=%p base=%p\n",
                  static_cast<void *>(a.rqh),
                  reinterpret_cast<void *>(static_cast<uintptr_t>(bd->buffer_zelvorbd)));
      zelvocnh *cnh = a.rpc != nullptr ? a.rpc->cnh_zelvorpc : nullptr;
      zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY:  rdma failure - cleaning up cnh %p\n",
                  static_cast<void *>(cnh));
      zelvodmprqh_int(ctx, a.rqh, "", 0, 0);
      dump_asker(ctx, src);
      zelvooserr rec{};
      zelvo_err(&rec, 0, "remote RDMA failure", "zelvo");
      a.rqh->err_zelvorqh = rec;
      if (a.rpc != nullptr) {
        end_rpc(ctx, a.rpc, kRemoteFail, kCnclSub, &rec);
      } else {
        a.rqh->rqs_zelvorqh.len_zelvorqs = 0;
        zelvorqhcomplete(ctx, a.rqh, ZELVO_FAIL, kRemoteFail, 1);
      }
      close_named_mupdh(ctx, mhdr);
      return;
    }
  }

  // The answer, in the byte order the query came in.
  zelvo_trace(ctx, cat, 1, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: ZELVODORDMAQRY: sending response\n");
  respmsg out{};
  out.h.estr_zelvomadm = ZELVO_ESTR;
  out.h.kind_zelvomadm = ZELVOMADM_RDMARESP;
  out.h.admno_zelvomadm = q.aadmno();
  zelvordmaresp &o = out.b;
  o.admno0_zelvordmaresp = q.sadmno();
  o.admno4_zelvordmaresp = q.aadmno();
  o.rgnno_zelvordmaresp = q.rgnno();
  o.w10_zelvordmaresp[0] = q.bidx();
  o.w10_zelvordmaresp[1] = q.bseqno();
  o.w16_zelvordmaresp = q.sconno();
  o.w20_zelvordmaresp = q.aconno();
  o.b24_zelvordmaresp = q.type();
  o.b25_zelvordmaresp = result;
  o.okey_zelvordmaresp = q.key();
  o.nkey_zelvordmaresp = nkey;
  zelvooserr serr{};
  if (send_msg(&serr, ctx, &paths, &out, sizeof out, nullptr, swapped, q.pid()) ==
      zelvosndres::SENT)
    return;

  // A failed answer: the asker waits for this answer: the RPC cannot go on.
  zelvo_trace(ctx, cat, 1, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: zelvodordmaqry segment send failed\n");
  if (stale || ended || result == kBadRequest || a.rpc == nullptr) return;
  zelvocnh *cnh = a.rpc->cnh_zelvorpc;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvodordmaqry segment send failed for rpc: %p cnh: %p\n",
              static_cast<void *>(a.rpc), static_cast<void *>(cnh));
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: zelvodordmaqry: %s\n",
              szelvooserr2str(zelvo_osctx(ctx), &serr, 1, nullptr, 0));
  if (serr.oi_zelvooserr[0] != '\0')
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: zelvodordmaqry: other - %s\n",
                serr.oi_zelvooserr);
  end_rpc(ctx, a.rpc, kSendFail, kSendFail, &serr);
}

void zelvodordmaresp(zelvooserr *, zelvoctx *ctx, const szelvoptid *) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  constexpr uint32_t cat = ZELVO_TRC_ERR;
  // The dispatcher hands over only messages of the kind's whole length.
  if (c.admlen_zelvoctx < sizeof(respmsg)) return;
  respmsg in;
  std::memcpy(&in, c.admmsg_zelvoctx, sizeof in);
  const resp r{in.b};

  zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: enter type=%d adm=%x sconn=%x aconn=%x "
              "rgn=%x locator=%d seqno=%d result=%d okey=%llx nkey=%llx\n",
              static_cast<int>(r.type()), r.sadmno(), r.sconno(), r.aconno(),
              static_cast<unsigned>(r.rgnno()), static_cast<int>(r.bidx()),
              static_cast<int>(r.bseqno()), static_cast<int>(r.result()),
              static_cast<unsigned long long>(r.okey()), static_cast<unsigned long long>(r.nkey()));
  if (r.aadmno() != ctx->admno_zelvoctx || r.type() == 0) {
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvodordmaresp: bad msg flags=%x\n",
                ctx->zcpyflg_zelvoctx);
    return;
  }
  record_event(ctx, ZELVO_WHEV_KEYRESP);

  // The request the response answers.
  zelvoach *ach = nullptr;
  zelvomcph *mcph = nullptr;
  szelvoq *list = nullptr;
  switch (r.type()) {
    case kTypeRcv:
      ach = zelvo_ach_by_aconno(ctx, r.aconno());
      if (ach == nullptr) {
        zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: bad resp. ach adm=%x sconn=%x "
                    "aconn=%x\n",
                    r.sadmno(), r.sconno(), r.aconno());
        return;
      }
      list = &ach->zcpyq_zelvoach;
      break;
    case kTypeMcph:
      mcph = zelvolookupmcph(ctx, r.sadmno(), r.sconno());
      if (mcph == nullptr) {
        zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: bad response mcph adm=%x sconn=%x "
                    "aconn=%x\n",
                    r.sadmno(), r.sconno(), r.aconno());
        return;
      }
      list = &mcph->zcpyq_zelvomcph;
      break;
    case kTypePlain:
      list = &ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx;
      break;
    default:
      zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: unknown type %d adm=%x sconn=%x "
                  "aconn=%x\n",
                  static_cast<int>(r.type()), r.sadmno(), r.sconno(), r.aconno());
      return;
  }
  zelvorqh *rqh = find_rqh(list, r);
  const uint32_t expect = r.type() == kTypeRcv ? zelvorqtypRCV : zelvorqtypMCPY;
  if (rqh == nullptr || rqh->type_zelvorqh != expect ||
      rqh->zb_zelvorqh.rqstatus_zelvozblk != ZELVO_RDMA_RETRY ||
      (r.type() == kTypePlain && rqh->mcph_zelvorqh != nullptr)) {
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: rqh not valid adm=%x sconn=%x aconn=%x "
                "rgn=%x locator=%d seqno=%d sts=%d\n",
                r.sadmno(), r.sconno(), r.aconno(), static_cast<unsigned>(r.rgnno()),
                static_cast<int>(r.bidx()), static_cast<int>(r.bseqno()),
                rqh != nullptr ? static_cast<int>(rqh->zb_zelvorqh.rqstatus_zelvozblk) : -1);
    return;
  }

  // Only a request that waits for this answer takes it.
  const uint32_t fw = *flags_word(rqh);
  if ((fw & (ZELVO_ZF_ISSUED | ZELVO_ZF_QRY_SENT)) != (ZELVO_ZF_ISSUED | ZELVO_ZF_QRY_SENT) ||
      (fw & ZELVO_ZF_RESUBMIT)) {
    const unsigned long long cur = rqh->mcpbid_zelvorqh.zkey_zelvobid;
    if (r.type() == kTypeRcv)
      zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: rqh rcv wrong state rqh=%p okey=%llx "
                  "curkey=%llx flags=%x\n",
                  static_cast<void *>(rqh), static_cast<unsigned long long>(r.okey()), cur, fw);
    else
      zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: rqh mcpy wrong state rqh=%p okey=%llx "
                  "curkey=%llx flags=%x\n",
                  static_cast<void *>(rqh), static_cast<unsigned long long>(r.okey()), cur, fw);
    return;
  }

  // Results the owner never sends, and a refresh without a key, end the
  // transfer as an error does.
  uint8_t result = r.result();
  if (result < kStale || result > kRefreshed) result = kError;
  if (result == kRefreshed && r.nkey() == 0 && r.type() != kTypeMcph) result = kError;

  if (r.type() == kTypeRcv) {
    // A receive: a new key, or the accept handle closes.
    if (result == kRefreshed) {
      count_latency(ctx, rqh, ach->win_zelvoach.estat_zelvoswin);
      take_key(rqh, r.nkey());
      return;
    }
    zelvoaclose(ctx, ach);
    zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "rdma resp");
    return;
  }

  // A memory copy.
  switch (result) {
    case kStale:
      if (mcph != nullptr)
        zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVODORDMARESP: simulate completion for incorrectly "
                    "failed RDMA - adm=%x sconn=%x aconn=%x rgn=%x locator=%d seqno=%d\n",
                    r.sadmno(), r.sconno(), r.aconno(), static_cast<unsigned>(r.rgnno()),
                    static_cast<int>(r.bidx()), static_cast<int>(r.bseqno()));
      simulate_completion(ctx, rqh);
      return;
    case kRefreshed:
      if (r.nkey() == 0) {
        zelvo_rdma_mstat(ctx)->rdma_failed_to_bcopy_zelvomstat++;
        zelvomcpy_convertz2b(ctx, rqh);
        return;
      }
      if (mcph != nullptr) count_latency(ctx, rqh, mcph->swin_zelvomcph.estat_zelvoswin);
      take_key(rqh, r.nkey());
      return;
    default:
      if (mcph != nullptr) zelvo_close_mcph(ctx, mcph);
      else fail_plain_copy(ctx, rqh);
      return;
  }
}

void zelvomcpy_convertz2b(zelvoctx *ctx, zelvorqh *rqh) {
  auto *m = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
  ZELVO_ASSERTX(ctx, "zelvomcpy_convertz2b: mcph", m != nullptr, "rqh->mcph_zelvorqh != NULL");
  // Off the handle's zero-copy queue; the handle leaves the pending
  // list with its last copy.
  szelvoq_remove(&rqh->links_zelvorqh);
  if (szelvoq_isempty(&m->zcpyq_zelvomcph) && (m->flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST)) {
    szelvoq_remove(&m->pzcpylink_zelvomcph);
    m->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_ON_PZCPY_LIST);
  }
  // The bid copy no longer names a zero-copy buffer or its network.
  zelvobid &b = rqh->mcpbid_zelvorqh;
  b.flags_zelvobid &= static_cast<uint8_t>(~(ZELVO_RDS_ZCOPY_BID | ZELVO_BID_NETBITS));
  rqh->mcpy_flags_zelvorqh = 0;

  // The same buffers and immediate data as an ordinary segment.
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  zelvosegv bufs[ZELVO_ATTR_MVZ];
  const uint32_t n = f.nubuf_zelvosegfmt < ZELVO_ATTR_MVZ ? f.nubuf_zelvosegfmt : ZELVO_ATTR_MVZ;
  for (uint32_t i = 0; i < n; i++) bufs[i] = f.ubuf_zelvosegfmt[i];
  void *imd = f.immd_zelvosegfmt;
  const uint32_t imdlen = f.immdlen_zelvosegfmt;
  zelvosegformat_rqh(ctx, rqh, n, bufs, nullptr, 0, imd, imdlen);

  // The region-update fields of the header.
  zelvomhdr &h = rqh->mhdr_zelvorqh;
  h.rgnid_zelvomhdr = b.rgnno_zelvobid;
  h.locator_zelvomhdr = b.locator_zelvobid;
  h.bseqno_zelvomhdr = b.seqno_zelvobid;
  h.bsconno_zelvomhdr = m->key_zelvomcph;
  h.acqn_zelvomhdr = 0;
  if (m->swin_zelvomcph.transform_side_zelvoswin)
    zelvo_to_peer_order(ctx, &h, sizeof h, meblordan_convert_zelvomhdr);

  // The handle's transmission pass sends it; a handle parked while its
  // copies waited for their completions is active again.
  szelvoq_push_tail(&m->sendq_zelvomcph, &rqh->links_zelvorqh);
  if (m->flags_zelvomcph & ZELVOMCPH_INACTIVE) zelvo_mcph_reactivate(ctx, m);
}
