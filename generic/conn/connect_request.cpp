// The connect message as the connector fills it: kind 1 for connect
// protocol 0 (and a memory copy to an owner of the old update protocol),
// kind 28 with the connect extension and the cookie for protocol 1, kind
// 29 for a memory copy to an owner of the current update protocol. The
// message, its fragment header and its pseudo window slot live in the
// handle, so every retransmission sends the same bytes.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "conn/connect_request.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/clock.h"
#include "core/request_rec.h"
#include "transfer/segment.h"

static_assert(sizeof(zelvoconmsg) <= ZELVO_CONMSG_ROOM, "the memory-copy handle's message area");
static_assert(alignof(zelvoconmsg) <= 8);

namespace {

constexpr uint8_t kConuExt = 1;      // kind 28: a connect extension follows
constexpr uint8_t kConuVers = 2;

struct target {
  uint32_t admno;
  uint32_t ptno;
  bool has_ptno;
  uint8_t rdma;
  uint16_t rgnno;
  const zelvoaggpid *aggpid;
};

void fill_body(zelvoctx *ctx, zelvomcon *b, const zelvoswin *w, const target &t, uint32_t ackdelay) {
  const zelvoctxconn &c = ctx->conn_zelvoctx;
  if (t.has_ptno) b->ptno_zelvomcon = t.ptno;
  b->sconno_zelvomcon = w->sconno_zelvoswin;
  b->aggpid_zelvomcon = c.ptid_zelvoctx.aggpid_zelvoid;
  b->rdma_zelvomcon = t.rdma;
  b->rgnno_zelvomcon = t.rgnno;
  b->admno_zelvomcon = ctx->admno_zelvoctx;
  b->creno_zelvomcon = static_cast<uint16_t>(w->cdt_bits_zelvoswin);
  b->fragsz_zelvomcon = w->fragsz_zelvoswin;
  b->fseqno_zelvomcon = w->seqnxt_zelvoswin;
  std::memcpy(&b->cid_zelvomcon, &c.cid_zelvoctx, sizeof b->cid_zelvomcon);
  std::memcpy(b->cidx_zelvomcon, c.cid_zelvoctx.name_zelvocid, sizeof b->cidx_zelvomcon);
  b->cidx_zelvomcon[sizeof b->cidx_zelvomcon - 1] = 0;
  b->crtime_zelvomcon[0] = static_cast<uint32_t>(w->creqtime_zelvoswin);
  b->crtime_zelvomcon[1] = static_cast<uint32_t>(w->creqtime_zelvoswin >> 32);
  std::memcpy(&b->id_zelvomcon, &c.ident_zelvoctx, sizeof b->id_zelvomcon);
  b->w156_zelvomcon[0] = c.inst_zelvoctx[0];
  b->w156_zelvomcon[1] = c.inst_zelvoctx[1];
  b->w156_zelvomcon[2] = c.inst_zelvoctx[2];
  b->w156_zelvomcon[3] = ackdelay;
  b->w156_zelvomcon[4] = 0;
  std::memset(b->w176_zelvomcon, 0, sizeof b->w176_zelvomcon);
}

// The extension of kind 28 after the 272 bytes: its header, the cookie and
// the admin number again, both copies in this machine's order.
uint32_t fill_extension(zelvoctx *ctx, uint8_t *at, const zelvocnh *cnh) {
  zelvomconextv1 x{};
  std::memcpy(x.admno_zelvomconextv1, &ctx->admno_zelvoctx, sizeof x.admno_zelvomconextv1);
  x.qos_zelvomconextv1 = ctx->conn_zelvoctx.adm_qos_type_zelvoctx;
  const uint32_t cl = cnh->cookielen_zelvocnh;
  x.extlen_zelvomconextv1 = static_cast<uint16_t>(ZELVO_CONEXT_HDRLEN + cl + ZELVO_CONEXT_TAIL);
  x.hdrlen_zelvomconextv1 = ZELVO_CONEXT_HDRLEN;
  x.cookielen_zelvomconextv1 = static_cast<uint16_t>(cl);
  std::memcpy(at, &x, sizeof x);
  std::memcpy(at + sizeof x, cnh->cookie_zelvocnh, cl);
  std::memcpy(at + sizeof x + cl, &ctx->admno_zelvoctx, ZELVO_CONEXT_TAIL);
  return x.extlen_zelvomconextv1;
}

}  // namespace

zelvoconmsg *zelvo_mcph_conmsg(zelvomcph *mcph) {
  return reinterpret_cast<zelvoconmsg *>(mcph->connmsg_zelvomcph);
}

void zelvo_setup_con_request(zelvoctx *ctx, zelvorqh *rqh, zelvocnh *cnh, const zelvoid *peer,
                             zelvot *, zelvomcph *mcph, const zelvobid *bid, uint32_t) {
  ZELVO_ASSERTX(ctx, "zelvo_setup_con_request0", (cnh || mcph) && !(cnh && mcph),
                "(cnh || mcph) && (!(cnh && mcph))");
  zelvoconmsg *m = cnh != nullptr ? &cnh->conmsg_zelvocnh : zelvo_mcph_conmsg(mcph);
  const zelvoswin *w = cnh != nullptr ? &cnh->win_zelvocnh : &mcph->swin_zelvomcph;
  target t{};
  uint16_t kind;
  if (cnh != nullptr) {
    t = {peer->admno_zelvoid, peer->ptno_zelvoid, true, 0, 0, &peer->aggpid_zelvoid};
    kind = cnh->conproto_zelvocnh == 0 ? ZELVOMADM_CON : ZELVOMADM_CONU;
  } else {
    t = {bid->admno_zelvobid, 0, false, 1, bid->rgnno_zelvobid, &bid->aggpid_zelvobid};
    kind = mcph->mupdproto_zelvomcph == 1 ? ZELVOMADM_CONR : ZELVOMADM_CON;
  }

  // Header, kind and body.
  std::memset(m->msg_zelvoconmsg, 0, sizeof m->msg_zelvoconmsg);
  rqh->cmsg_zelvorqh = m->msg_zelvoconmsg;
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = kind;
  h.admno_zelvomadm = t.admno;
  std::memcpy(m->msg_zelvoconmsg, &h, sizeof h);
  uint8_t *body = m->msg_zelvoconmsg + sizeof h;
  zelvomcon con{};
  const uint32_t ackdelay =
      (cnh != nullptr && (cnh->iflags_zelvocnh & ZELVOCNH_ACKDELAY)) ? cnh->ackdelay_zelvocnh : 0;
  fill_body(ctx, &con, w, t, ackdelay);
  uint32_t len;
  if (kind == ZELVOMADM_CON) {
    std::memcpy(body, &con, sizeof con);
    len = ZELVO_CONMSG_LEN_CON;
  } else {
    zelvomconu u{};
    if (kind == ZELVOMADM_CONU) u.extvers_zelvomconu = kConuExt;
    u.b5_zelvomconu = kConuVers;
    u.con_zelvomconu = con;
    u.epid_zelvomconu = ctx->conn_zelvoctx.epid_zelvoctx;
    std::memcpy(body, &u, sizeof u);
    len = ZELVO_CONMSG_LEN_CONU;
    if (kind == ZELVOMADM_CONU) {
      cnh->extp_zelvocnh = m->msg_zelvoconmsg + len;
      len += fill_extension(ctx, m->msg_zelvoconmsg + len, cnh);
    }
  }
  m->len_zelvoconmsg = len;
  rqh->tgtpid_zelvorqh = *t.aggpid;

  // The clock; the request time in the body is the window's.
  zelvo_now(ctx);

  // Segment, message header, fragment header and the pseudo slot.
  zelvoswslot &s = m->slot_zelvoconmsg;
  std::memset(static_cast<void *>(&s), 0, sizeof s);
  const zelvosegv buf{m->msg_zelvoconmsg, len};
  zelvoseginit(ctx, &s.seg_zelvoswslot, &m->mhdr_zelvoconmsg, 1, &buf);
  zelvofhdr &f = s.fhdr_zelvoswslot;
  f.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  f.contents_zelvofhdr = 0;
  f.seqn_zelvofhdr = 1;
  f.first_seqn_zelvofhdr = 0;
  f.flen_zelvofhdr = len;
  f.ulen_zelvofhdr = s.seg_zelvoswslot.dlen_zelvoseg;
  f.fragno_zelvofhdr = ZELVO_INVALID_FRAG_NO;
  f.tot_frags_zelvofhdr = 1;
  s.seg_zelvoswslot.v_zelvoseg[1] = {&f, sizeof f};
  s.rqh_zelvoswslot = rqh;
  s.seqn_zelvoswslot = 1;

  // Link and queue.
  if (cnh != nullptr) {
    cnh->crqh_zelvocnh = rqh;
    rqh->mcph_zelvorqh = nullptr;
  } else {
    mcph->crqh_zelvomcph = rqh;
    rqh->cnh_zelvorqh = nullptr;
    rqh->mcph_zelvorqh = mcph;
    m->mhdr_zelvoconmsg.locator_zelvomhdr = bid->locator_zelvobid;
  }
  szelvoq_push_tail(&ctx->conn_zelvoctx.conq_zelvoctx, &rqh->links_zelvorqh);
}
