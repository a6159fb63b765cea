// The ping destinations of an RPC connection and the single ping: three
// peer addresses (the memory-copy sender's, the peer port's, the
// acceptor's), each pinged from the admin port and from the first shared
// region port. A ping is an empty datagram, a byte-order marker, or an
// admin message with an all-zero body; the pair remembers when the OS last
// took one and which results the OS gave.
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "core/segment_rec.h"
#include "core/wire_conv.h"
#include "osd/port.h"
#include "osd/send.h"
#include "region/rpc_ping.h"
#include "transfer/segment.h"

namespace {

constexpr uint32_t kSiteNoRgnPort = 58453;
constexpr uint32_t kSiteBadSel = 58457;
// Results are kept as bits of a 16-bit field, so 15 is the highest bit there is.
constexpr uint32_t kMaxOutcome = 15;

// Admin kind and body length of the admin-message pings.
struct admping {
  uint16_t kind;
  // Bytes that follow the 16-byte admin header.
  uint16_t body;
};
// Every other kind falls to the ACK shape, so the caller must first sort out the marker and empty
// pings, as zelvorpc_cnh_ipt_ping1 does.
constexpr admping admin_ping(uint32_t kind) {
  switch (kind) {
    case ZELVO_PING_ACNC: return {ZELVOMADM_ACNC, 4};
    case ZELVO_PING_CNC: return {ZELVOMADM_CNC, 12};
    default: return {ZELVOMADM_ACK, 72};
  }
}
// Room for the largest message, the ACK with its 72-byte body. A longer body in admin_ping needs
// this raised too, or the datagram would run past the buffer.
constexpr uint32_t kMaxAdm = 16 + 72;

zelvorpcdiag &diag(zelvoctx *ctx) { return ctx->rgn_zelvoctx.rpcd_zelvoctx; }

// Clears record i: inactive, its index, path bits and slot bytes fixed.
void reset_dest(zelvorpcdest &d, uint32_t i) {
  const zelvorpcdslot keep[2] = {d.slot_zelvorpcdest[0], d.slot_zelvorpcdest[1]};
  d = {};
  d.index_zelvorpcdest = static_cast<uint8_t>(i);
  d.pmask_zelvorpcdest = static_cast<uint8_t>((1u << (2 * i)) | (1u << (2 * i + 1)));
  for (uint32_t k = 0; k < 2; ++k) {
    zelvorpcdslot &s = d.slot_zelvorpcdest[k];
    // The count of successful pings survives the reset; the slot's last stamp and its result bits
    // start again from zero.
    s.cnt_zelvorpcdslot = keep[k].cnt_zelvorpcdslot;
    // The slot's position is the port selector: slot 0 belongs to the admin port, slot 1 to the
    // region port.
    s.sel_zelvorpcdslot = static_cast<uint8_t>(k);
    s.pathno_zelvorpcdslot = static_cast<uint8_t>(i + 2 * k);
    s.pathbit_zelvorpcdslot = static_cast<uint8_t>(1u << (i + 2 * k));
  }
}

// Record and table get the same number from a context-wide counter, so the record whose stamp
// equals the table's is the one set last.
void stamp_table(zelvoctx *ctx, zelvocnh *cnh, zelvorpcdest &d) {
  const uint64_t png = ++diag(ctx).png_zelvorpcdiag;
  d.tstamp_zelvorpcdest = png;
  cnh->rpcd_zelvocnh.tstamp_zelvocnhrpcd = png;
}

// Takes only the first address of the port id. The admin number is kept for the header of later
// admin-message pings.
void set_address(zelvorpcdest &d, const zelvoaggpid &a, uint32_t admno) {
  d.ip_zelvorpcdest = a.ip_zelvoaggpid[0];
  d.port_zelvorpcdest = a.port_zelvoaggpid[0];
  d.mask_zelvorpcdest = a.mask_zelvoaggpid[0];
  d.zero_zelvorpcdest = 0;
  d.admno_zelvorpcdest = admno;
  d.active_zelvorpcdest = 1;
}

}  // namespace

// Selector 0 is the admin port, 1 the first shared region port. Any other selector, or a port that
// does not exist, yields fallback, so a caller passing null can detect the absence. The port
// returned still belongs to the context.
szelvot *zelvorpc_ipt_get_lspti(zelvoctx *ctx, uint32_t sel, szelvot *fallback) {
  if (sel == 0) {
    zelvoaggpt &adm = ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    return zelvo_aggpt_count(&adm) > 0 ? zelvo_aggpt_os(&adm, 0) : fallback;
  }
  if (sel == 1) {
    const zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
    // The table pointer is tested as well as the count, because zelvo_rgnstate_free clears the
    // pointer but not the count.
    if (st.nports_zelvorgnstate == 0 || st.rgnpts_zelvorgnstate == nullptr) return fallback;
    zelvorgnport *rp = st.rgnpts_zelvorgnstate[0];
    if (rp == nullptr || zelvo_aggpt_count(&rp->pt_zelvorgnport) == 0) return fallback;
    return zelvo_aggpt_os(&rp->pt_zelvorgnport, 0);
  }
  return fallback;
}

// The masks are not compared: equal address and port match even if the masks differ.
int zelvogpidmatchippt(const zelvoctx *, const zelvogpid *a, const zelvogpid *b) {
  return a->ip_zelvogpid == b->ip_zelvogpid && a->port_zelvogpid == b->port_zelvogpid ? 1 : 0;
}

zelvogpid zelvorpc_dest_gpid(const zelvorpcdest &d) {
  return {d.ip_zelvorpcdest, d.port_zelvorpcdest, d.mask_zelvorpcdest, 0};
}

zelvogpid zelvorgn_mcp_gpid(const zelvorgn *rgn) {
  const zelvorgnrpcd &r = rgn->rpcd_zelvorgn;
  return {r.mcpip_zelvorgnrpcd, r.mcpport_zelvorgnrpcd, r.mcpmask_zelvorgnrpcd, 0};
}

// Setting a destination again replaces its address and clears its history, apart from the ping
// counts that reset_dest carries over.
void zelvorpc_cnh_ipt_setup_dest(zelvoctx *ctx, zelvocnh *cnh, uint32_t index,
                                 const zelvoaggpid *aggpid, uint32_t admno) {
  // Only RPC connections keep destinations; an index beyond the table or
  // no port id sets nothing up.
  if (!(cnh->flags_zelvocnh & ZELVORPC) || index >= ZELVO_RPCDESTS || aggpid == nullptr) return;
  zelvorpcdest &d = cnh->rpcd_zelvocnh.dest_zelvocnhrpcd[index];
  reset_dest(d, index);
  set_address(d, *aggpid, admno);
  stamp_table(ctx, cnh, d);
}

// Starts the whole table afresh. Only record 1, the peer's port, can be filled here; 0 and 2 stay
// inactive until zelvorpc_cnh_ipt_setup_dest sets them. A null peer leaves all of them inactive.
void zelvorpc_cnh_init_dests(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer) {
  if (!(cnh->flags_zelvocnh & ZELVORPC)) return;
  zelvocnhrpcd &p = cnh->rpcd_zelvocnh;
  p.pentts_zelvocnhrpcd = p.pdots_zelvocnhrpcd = 0;
  p.pngstart_zelvocnhrpcd = p.pngend_zelvocnhrpcd = 0;
  p.tried_zelvocnhrpcd = p.ok_zelvocnhrpcd = 0;
  for (uint32_t i = 0; i < ZELVO_RPCDESTS; ++i) {
    // Wiped before reset_dest, which would otherwise carry the old ping counts over.
    p.dest_zelvocnhrpcd[i] = {};
    reset_dest(p.dest_zelvocnhrpcd[i], i);
  }
  if (peer == nullptr) return;
  zelvorpcdest &d = p.dest_zelvocnhrpcd[1];
  set_address(d, peer->aggpid_zelvoid, cnh->win_zelvocnh.aadmno_zelvoswin);
  stamp_table(ctx, cnh, d);
}

// Sends one ping from port sel to d. It returns 1 when it gives up before asking the OS, leaving
// the slot untouched, and otherwise the OS result. stamp is the caller's time and is stored only
// on success.
int zelvorpc_cnh_ipt_ping1(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvorpcdest *d,
                           uint32_t sel, uint64_t stamp, uint32_t kind) {
  if (!d->active_zelvorpcdest) return 1;
  // A destination has two slots, so a larger selector would index past them below.
  if (sel > 1) {
    zelvorpc_record_event(ctx, nullptr, cnh, ZELVO_EVT_PINGPORT, kSiteBadSel);
    return 1;
  }
  szelvot *lport = zelvorpc_ipt_get_lspti(ctx, sel, nullptr);
  // A missing admin port ends here too, with the same event and site as a missing region port.
  if (lport == nullptr) {
    zelvorpc_record_event(ctx, nullptr, cnh, ZELVO_EVT_PINGRGN, kSiteNoRgnPort);
    return 1;
  }
  const uint32_t dis = diag(ctx).dis_zelvorpcdiag;
  // The order lets the replacements chain: with both switches set an ACK becomes ACNC and then a
  // marker. ZELVO_RPCDIS_PINGMARK alone leaves ACK and CNC as they are, while the empty ping
  // overrides every kind.
  if (kind == ZELVO_PING_ACK && (dis & ZELVO_RPCDIS_PINGNOACK)) kind = ZELVO_PING_ACNC;
  if (kind == ZELVO_PING_ACNC && (dis & ZELVO_RPCDIS_PINGMARK)) kind = ZELVO_PING_MARK;
  if (diag(ctx).ena_zelvorpcdiag & ZELVO_RPCENA_PINGEMPTY) kind = ZELVO_PING_EMPTY;

  // The datagram.
  uint32_t mark[4] = {ZELVO_ESTR, 0, 0, 0};
  zelvomhdr mhdr;
  zelvofhdr fhdr{};
  uint8_t adm[kMaxAdm] = {};
  iovec iov[3] = {};
  uint32_t n = 1;
  if (kind == ZELVO_PING_MARK) {
    iov[0] = {mark, sizeof mark};
  } else if (kind == ZELVO_PING_ACNC || kind == ZELVO_PING_CNC || kind == ZELVO_PING_ACK) {
    const admping a = admin_ping(kind);
    // Header and body together: 20 bytes for ACNC, 28 for CNC and 88 for ACK.
    const uint32_t len = 16u + a.body;
    zelvomadm_hdr h{};
    h.estr_zelvomadm = ZELVO_ESTR;
    h.kind_zelvomadm = a.kind;
    h.admno_zelvomadm = d->admno_zelvorpcdest;
    std::memcpy(adm, &h, sizeof h);
    zelvoseginit_common(ctx, nullptr, &mhdr);
    fhdr.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
    fhdr.flen_zelvofhdr = len;
    // Conversion rewrites the headers in place, so it comes after the last field is set; len
    // itself stays in host order for the iovec below.
    if (cnh->win_zelvocnh.transform_side_zelvoswin) {
      zelvo_to_peer_order(ctx, &mhdr, sizeof mhdr, meblordan_convert_zelvomhdr);
      zelvo_to_peer_order(ctx, &fhdr, sizeof fhdr, meblordan_convert_zelvofhdr);
      zelvo_to_peer_order(ctx, adm, len, meblordan_convert_zelvomadm);
    }
    iov[0] = {&mhdr, sizeof mhdr};
    iov[1] = {&fhdr, sizeof fhdr};
    iov[2] = {adm, len};
    n = 3;
  } else {
    // A single entry of length 0 makes the empty datagram; mark only supplies a valid pointer.
    iov[0] = {mark, 0};
  }

  zelvo_err_clear(err);
  const szelvoptid to{d->ip_zelvorpcdest, d->port_zelvorpcdest, 0};
  szelvot dest{};
  int r = szelvo_id2pt(zelvo_osctx(ctx), &to, lport, &dest);
  if (r == SZELVO_SUCC) {
    // Counted before the send, so failed sends count as tries; a failed address conversion does
    // not.
    ctx->xfer_zelvoctx.sndtries_zelvoctx++;
    r = szelvo_sndmsg(err, zelvo_osctx(ctx), lport, &dest, iov, n);
  }
  zelvorpcdslot &s = d->slot_zelvorpcdest[sel];
  if (r == SZELVO_SUCC) {
    s.ts_zelvorpcdslot = stamp;
    s.cnt_zelvorpcdslot++;
    diag(ctx).succpng_zelvorpcdiag++;
  }
  // Negative results and those above 15 share bit 15: a result of 3 sets 0x0008, while -1 and 20
  // both set 0x8000.
  const uint32_t bit = std::min(static_cast<uint32_t>(r < 0 ? kMaxOutcome : r), kMaxOutcome);
  // The bits add up over pings until reset_dest clears them, so they tell which results occurred
  // but not how often or in what order.
  s.rvals_zelvorpcdslot = static_cast<uint16_t>(s.rvals_zelvorpcdslot | (1u << bit));
  return r;
}
