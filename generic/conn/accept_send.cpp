// Accepting side of the handshake: the accept message, sent once per
// received connect (a lost one is answered again when the connect comes
// again), and the acknowledgement message kept in the accept handle.
#include <cstring>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/accept.h"
#include "transfer/window.h"
#include "core/wire_conv.h"
#include "core/aggport_rec.h"
#include "core/window_rec.h"
#include "diag/diag.h"
#include "core/flags.h"
#include "core/region.h"
#include "core/ctx_region.h"
#include "core/ctx_health.h"
#include "core/monitor_hooks.h"
#include "transfer/segment.h"
#include "transfer/dgram_send.h"

namespace {

// Both bits must be set for a port to count as stalled, which is why the test below compares the
// masked flags with the whole mask and not with zero.
constexpr uint32_t kAntStalled = ZELVO_APT_MONON | ZELVO_APT_BADNSM;
constexpr uint8_t kPrefixVers = 2;

// Builds the header in a zeroed local and copies it over, so fields not set here go out as zero
// and msg needs no particular type.
void put_hdr(uint8_t *msg, uint16_t kind, uint32_t admno) {
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = kind;
  h.admno_zelvomadm = admno;
  std::memcpy(msg, &h, sizeof h);
}

// Converts the header and the message in place, so it has to run after the last field is written;
// a value stored later would go out in this machine's order.
void convert_for_peer(zelvoctx *ctx, zelvomhdr *mhdr, void *msg, uint32_t len) {
  zelvotransform_int(ctx, mhdr, nullptr, sizeof *mhdr, meblordan_convert_zelvomhdr, nullptr, 0, 0,
                     1, __LINE__);
  zelvotransform_int(ctx, msg, nullptr, len, meblordan_convert_zelvomadm, nullptr, 0, 0, 1,
                     __LINE__);
}

// The port a memory-update handle given no port answers for: in the
// all-addresses mode the single region port when there is exactly one
// (region updates arrive there), else, and in every other case, the admin
// port. A context in that mode without exactly one region port has its
// region state dumped once.
zelvoaggpid default_aggpid(zelvoctx *ctx, uint32_t mode) {
  const zelvoaggpid &adm = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  if (mode != ZELVO_APT_MUPDH || !(ctx->iflags_zelvoctx & ZELVO_IFLG_ALLIPS)) return adm;
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  zelvorgnstate &rs = r.rgnst_zelvoctx;
  // The pointer keeps the last port found and is used only when the count is exactly 1. One shared
  // port plus one region with its own port gives 2, and the admin port is returned.
  const zelvorgnport *one = nullptr;
  uint32_t n = 0;
  if (rs.rgnpts_zelvorgnstate != nullptr)
    for (uint32_t i = 0; i < ZELVO_RGN_MAXPORTS; i++)
      if (const zelvorgnport *p = rs.rgnpts_zelvorgnstate[i]) {
        one = p;
        n++;
      }
  szelvoq *h = &rs.rgnq_zelvorgnstate;
  // A null link means the queue head was never set up; walking it would dereference null.
  if (h->next_szelvoq != nullptr)
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
      if (const zelvorgn *g = zelvo_rgn_of(q); g->flags_zelvorgn & ZELVO_RGN_OWNPORT) {
        one = &g->port_zelvorgn;
        n++;
      }
  if (n == 1) return one->aggpid_zelvorgnport;
  if (!r.rgndumped_zelvoctx) {
    r.rgndumped_zelvoctx = 1;
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvosndapt:rdma: %u region ports in all-addresses mode: "
                "the accept names the admin port\n",
                n);
    zelvodmprgnstate(ctx, &rs, 0, 0);
  }
  return adm;
}

}  // namespace

// Fills the caller's ack, mhdr and seg; ack needs room for ZELVO_ACKMSG_LEN bytes. When the window
// asks for conversion, the message is left in the peer's byte order.
void zelvo_initialize_ackseg(zelvoctx *ctx, zelvoswin *win, zelvomhdr *mhdr, zelvomadm *ack,
                             zelvoseg *seg) {
  auto *msg = reinterpret_cast<uint8_t *>(ack);
  std::memset(msg, 0, ZELVO_ACKMSG_LEN);
  put_hdr(msg, ZELVOMADM_ACK, win->sadmno_zelvoswin);
  zelvomack &b = ack->body_zelvomadm.ack_zelvomadm;
  b.mcpy_zelvomack = win->kind_zelvoswin != ZELVO_SWIN_USER ? 1 : 0;
  b.ackseq_zelvomack = 0;
  b.sconno_zelvomack = win->sconno_zelvoswin;
  b.w40_zelvomack[6] = 0;
  const zelvosegv buf{msg, ZELVO_ACKMSG_LEN};
  zelvoseginit(ctx, seg, mhdr, 1, &buf);
  if (win->transform_side_zelvoswin) convert_for_peer(ctx, mhdr, msg, ZELVO_ACKMSG_LEN);
}

// Builds the accept in a stack buffer, in one of three lengths, and tries to send it. Nothing is
// returned: a failed or held send shows only in the trace.
void zelvosndmapt(zelvoctx *ctx, zelvoaggpt *paths, zelvoswin *win, uint64_t hid, uint32_t mode,
                  const zelvoaggpid *aggpid, uint32_t w20) {
  // Counts attempts: held and failed sends are included.
  ctx->mstat_zelvoctx->snt_acpt_msg_zelvomstat++;
  // Sized for the longest form and zeroed, so the shorter kinds share it and unset bytes go out as
  // zero.
  alignas(8) uint8_t msg[ZELVO_APTUMSG_LEN] = {};
  uint16_t kind = ZELVOMADM_APT;
  uint32_t len = ZELVO_APTMSG_LEN;
  uint32_t aptoff = 16;
  if (win->impl_zelvoswin != 0) {
    zelvomaptu u{};
    u.b5_zelvomaptu = kPrefixVers;
    u.epid_zelvomaptu = ctx->conn_zelvoctx.epid_zelvoctx;
    if (mode == ZELVO_APT_ACH) {
      kind = ZELVOMADM_APTU;
      len = ZELVO_APTUMSG_LEN;
      u.b4_zelvomaptu = kPrefixVers;
      u.w136_zelvomaptu[0] = ctx->prm_zelvoctx.achreap_zelvoprmst;
      u.w136_zelvomaptu[2] = ctx->diag_zelvoctx.peerdmp_zelvoctx;
    } else {
      kind = ZELVOMADM_APTR;
      len = ZELVO_APTRMSG_LEN;
    }
    // Copies the prefix structure up to the end of this kind's message. The accept body then
    // overwrites it from offset 24 (16 of header, 8 of prefix), so this copy must come first.
    std::memcpy(msg + 16, &u, len - 16);
    aptoff = 16 + 8;
  }
  put_hdr(msg, kind, win->sadmno_zelvoswin);

  zelvomapt a{};
  std::memcpy(&a.key_zelvomapt, ctx->ukey_zelvoctx, sizeof a.key_zelvomapt);
  a.rdma_zelvomapt = mode == ZELVO_APT_MUPDH ? 1 : 0;
  a.b17_zelvomapt = static_cast<uint8_t>(win->ptflag_zelvoswin);
  a.w18_zelvomapt = ZELVO_APT_U16;
  a.w20_zelvomapt = w20;
  a.sconno_zelvomapt = win->sconno_zelvoswin;
  a.aconno_zelvomapt = win->aconno_zelvoswin;
  a.aggpid_zelvomapt = aggpid != nullptr ? *aggpid : default_aggpid(ctx, mode);
  // Low word first: 0x1122334455667788 gives 0x55667788, then 0x11223344. The request time below
  // is split likewise, the order in which zelvolookupasno joins its two words.
  a.w64_zelvomapt[0] = static_cast<uint32_t>(hid);
  a.w64_zelvomapt[1] = static_cast<uint32_t>(hid >> 32);
  a.w72_zelvomapt[0] = static_cast<uint32_t>(win->creqtime_zelvoswin);
  a.w72_zelvomapt[1] = static_cast<uint32_t>(win->creqtime_zelvoswin >> 32);
  a.b80_zelvomapt = win->addridx_zelvoswin;
  std::memcpy(msg + aptoff, &a, sizeof a);

  zelvomhdr mhdr;
  zelvoseg seg;
  const zelvosegv buf{msg, len};
  zelvoseginit(ctx, &seg, &mhdr, 1, &buf);
  const uint32_t transform = win->transform_side_zelvoswin;
  if (transform) convert_for_peer(ctx, &mhdr, msg, len);

  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(win->peerpid_zelvoswin);
  bool stalled = false;
  // A port marked stalled gets one recheck: zero holds the message back, any other result lets it
  // go out now.
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB) &&
      (paths->flags_zelvoaggpt & kAntStalled) == kAntStalled) {
    if (zelvoid2pt_recheckant(ctx, paths) == 0) {
      stalled = true;
    } else {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d) send con accept segment ANT_FIXED\n", me, peer);
    }
  }
  // Zeroed because a held message never reaches the send call, yet the trace below prints the
  // error number.
  zelvooserr err{};
  const zelvosndres r =
      stalled ? zelvosndres::HELD
              : zelvosegsnda(&err, ctx, paths, &seg, transform, win->peerpid_zelvoswin);
  if (r == zelvosndres::SENT) return;
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d) send con accept segment failed ret %d (errno: %d) "
              "%s\n",
              me, peer, static_cast<int>(r), static_cast<int>(err.oserrno_zelvooserr),
              stalled ? "ANT_STALLED" : "");
  // Same component and level as the trace above, so the port dump appears only along with that
  // line.
  if (zelvo_trace_on(ctx, ZELVO_TRC_ERR, 1)) zelvo_dmpaggpt(ctx, paths, ZELVO_TRC_ERR, 1);
}
