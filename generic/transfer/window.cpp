// Window set-up. The connecting side numbers the connection and picks its
// credits and fragment size; the accepting side takes them from the
// connect body, which is refused when its numbers do not fit this side.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "transfer/window.h"
#include "core/accept_handle.h"
#include "core/aggport_rec.h"
#include "core/connection.h"
#include "osd/clock.h"

namespace {

// Exclusive bound on the credit shift taken from a connect body, so 15 is the largest exponent
// body_fits can accept.
constexpr int16_t kMaxShift = 16;

// Next value of a connection counter; 0 is never handed out.
uint32_t next_conno(uint32_t *ctr) {
  // The counter wraps from 0xffffffff to 0 and is moved on to 1, so 0 can stand for a number not
  // assigned yet.
  if (++*ctr == 0) *ctr = 1;
  return *ctr;
}

// The accepting side's two numbers start at 0, since only that side can supply them. The caller
// must have refreshed now_zelvoctx first, because it becomes the connect request time.
void setup_active(zelvoctx *ctx, zelvoswin *w, uint64_t maxmsg, uint32_t hint) {
  w->state_zelvoswin = ZELVOCON_START;
  w->sconno_zelvoswin = next_conno(&ctx->conn_zelvoctx.nxtsconno_zelvoctx);
  w->aconno_zelvoswin = 0;
  w->sadmno_zelvoswin = ctx->admno_zelvoctx;
  w->aadmno_zelvoswin = 0;
  w->creqtime_zelvoswin = ctx->xfer_zelvoctx.now_zelvoctx;
  w->fragsz_zelvoswin = zelvo_get_frag_sz(ctx, hint);
  const uint32_t c = zelvo_get_credits(ctx, maxmsg, &w->cdt_bits_zelvoswin);
  w->tot_cdts_zelvoswin = w->credits_zelvoswin = w->max_sends_zelvoswin = c;
  w->seqnxt_zelvoswin = w->last_ack_zelvoswin = ZELVO_SWIN_SEQ0;
  w->ptflag_zelvoswin = 0;
}

// The connect body's numbers, or false when this side cannot use them.
bool body_fits(zelvoctx *ctx, const zelvomcon *b) {
  // The limit follows this side's transport: 1048576 bytes over RDS, 63384 on UDP.
  const uint32_t fmax = zelvo_rds_on(ctx) ? ZELVO_FRAGSZ_RDS : ZELVO_ATTR_DGRAM_MTU_MAX;
  if (b->fragsz_zelvomcon == 0 || b->fragsz_zelvomcon > fmax) return false;
  if (b->fseqno_zelvomcon == 0) return false;  // sequence numbers skip 0
  if (zelvo_rds_on(ctx)) return true;           // RDS credits ignore the body
  const uint32_t shift = b->creno_zelvomcon;
  // The shift is bounded first because shifting a 32-bit value by 32 or more is undefined. A body
  // value of 3 asks for 1 << 3 = 8 slots, which must not exceed this transport's largest window.
  return shift < static_cast<uint32_t>(kMaxShift) && (1u << shift) <= ZELVO_MAX_WINDOW_SLOTS(ctx);
}

// Relies on body_fits having accepted the body and on local being non-null; neither is tested
// again here.
void setup_passive(zelvoctx *ctx, zelvoswin *w, zelvoaggpt *local, uint32_t kind,
                   const zelvomcon *b, uint64_t maxmsg) {
  w->state_zelvoswin = AZELVOCON_OPEN;
  w->sconno_zelvoswin = b->sconno_zelvomcon;
  w->aconno_zelvoswin = next_conno(&ctx->conn_zelvoctx.nxtaconno_zelvoctx);
  w->sadmno_zelvoswin = b->admno_zelvomcon;
  w->aadmno_zelvoswin = ctx->admno_zelvoctx;
  // The body carries the time as two words, low word first; the high one is widened before the
  // shift so its bits survive. Words 5 and 1 give 0x100000005.
  w->creqtime_zelvoswin =
      b->crtime_zelvomcon[0] | (static_cast<uint64_t>(b->crtime_zelvomcon[1]) << 32);
  w->fragsz_zelvoswin = b->fragsz_zelvomcon;
  if (!zelvo_rds_on(ctx)) {
    w->cdt_bits_zelvoswin = static_cast<int16_t>(b->creno_zelvomcon);
    w->tot_cdts_zelvoswin = w->credits_zelvoswin = 1u << b->creno_zelvomcon;
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: passive cnh with credit %d\n",
                static_cast<int>(w->credits_zelvoswin));
  } else {
    // Over RDS the window size comes from this side's own calculation, as body_fits let the body's
    // credit value pass unchecked.
    const uint32_t c = zelvo_get_credits(ctx, maxmsg, &w->cdt_bits_zelvoswin);
    w->tot_cdts_zelvoswin = w->credits_zelvoswin = c;
  }
  w->max_sends_zelvoswin = 0;
  // Both counters start at the peer's first sequence number, which body_fits has made sure is not
  // 0.
  w->seqnxt_zelvoswin = w->last_ack_zelvoswin = b->fseqno_zelvomcon;
  const uint32_t n = zelvo_aggpt_count(local);
  // Successive accepts rotate over the port's addresses: with two addresses, counter values 0, 1,
  // 2 pick 0, 1, 0. The test for n avoids a division by zero.
  w->addridx_zelvoswin = static_cast<uint8_t>(n != 0 ? local->rtrover_zelvoaggpt % n : 0);
  local->rtrover_zelvoaggpt++;
  w->ptflag_zelvoswin =
      local->flags_zelvoaggpt & (kind == ZELVO_SWIN_USER ? ZELVO_APT_ZCOPY1 : ZELVO_APT_ZCOPYALL);
}

}  // namespace

// An active window is not cleared here, so fields that neither this function nor setup_active
// writes keep their old values. A passive one is wiped first.
int zelvo_setup_sliding_window(zelvoctx *ctx, zelvoswin *w, zelvoaggpt *local, uint32_t kind,
                               uint32_t active, uint32_t transform, const zelvomcon *body,
                               uint64_t maxmsg, uint32_t peerpid, uint32_t ant, uint8_t impl,
                               uint32_t hint) {
  // Saved before the passive path wipes the window, which would lose the pointer.
  zelvoswslot *slots = w->slots_zelvoswin;
  if (active) {
    ctx->xfer_zelvoctx.now_zelvoctx = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
  } else {
    std::memset(static_cast<void *>(w), 0, sizeof *w);
    w->slots_zelvoswin = slots;
    // Only the first slot is cleared, because the credit count is not known yet; the full clear
    // follows at the end.
    if (slots != nullptr) std::memset(static_cast<void *>(slots), 0, sizeof *slots);
    // Checked before setup_passive runs, so a refused connect uses up no accept number and does
    // not advance the address rotation.
    if (body == nullptr || local == nullptr || !body_fits(ctx, body)) {
      w->state_zelvoswin = AZELVOCON_CLOSED;
      return 2;
    }
  }
  w->kind_zelvoswin = kind;
  w->active_zelvoswin = active;
  if (active)
    setup_active(ctx, w, maxmsg, hint);
  else
    setup_passive(ctx, w, local, kind, body, maxmsg);

  w->lmseqn_zelvoswin = 0;
  w->transform_side_zelvoswin = transform;
  w->inactive_time_zelvoswin = ctx->xfer_zelvoctx.now_zelvoctx;
  w->peerpid_zelvoswin = peerpid;
  w->ant_zelvoswin = ant;
  w->estat_zelvoswin = ctx->xfer_zelvoctx.defestat_zelvoctx;
  w->impl_zelvoswin = impl;
  zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d %s %d) ZELVOSWIN: %p impl %d sconno %x aconno %x %s "
              "max_msg %u cdts %u(%u) fsz %u %s %s\n",
              static_cast<int>(zelvo_ospid(ctx)), active ? "->" : "<-", static_cast<int>(peerpid),
              static_cast<void *>(w), static_cast<int>(impl), w->sconno_zelvoswin,
              w->aconno_zelvoswin, kind == ZELVO_SWIN_RDMA ? "rdma" : "",
              static_cast<unsigned>(maxmsg), w->tot_cdts_zelvoswin,
              static_cast<unsigned>(w->cdt_bits_zelvoswin), w->fragsz_zelvoswin,
              transform ? "trans" : "", ant ? "ant" : "");
  // For a passive UDP window body_fits has already ensured this; the assertion matters for counts
  // that come from zelvo_get_credits.
  ZELVO_ASSERTX(ctx, "zelvo_setup_swin: max credits",
                w->credits_zelvoswin <= ZELVO_MAX_WINDOW_SLOTS(ctx),
                "swin->credits_zelvoswin <= ZELVO_MAX_WINDOW_SLOTS(ctx)");
  // next_fragment asserts that a slot is free before filling it, so each status must be reset
  // before the first send.
  std::memset(w->status_zelvoswin, ZELVO_SWIN_SLOT_FREE, sizeof w->status_zelvoswin);
  // Must follow the set-up above, which fixes the count. The caller's slot array has to hold
  // tot_cdts_zelvoswin entries, for example 8 for a shift of 3.
  if (slots != nullptr)
    std::memset(static_cast<void *>(slots), 0, sizeof(zelvoswslot) * w->tot_cdts_zelvoswin);
  return 1;
}
