// Bad-sequence reports: a data fragment far outside its receive window (a
// stale retransmission, or one beyond the window's end) is reported with
// both addresses and the window's state and dropped; acknowledgements out
// of their send window are reported through the same counting routine,
// whose lines are throttled per window.
#include <arpa/inet.h>

#include <cstdio>

#include "core/ctx.h"
#include "core/log_throttle.h"
#include "core/trace.h"
#include "core/window_rec.h"
#include "diag/badseq.h"
#include "diag/diag.h"
#include "osd/clock.h"
#include "osd/ipstr.h"
#include "osd/recv.h"

namespace {

constexpr size_t kLine = 1024;

uint64_t btime_of(const zelvomhdr *m) {
  return m->btime_zelvomhdr[0] | (static_cast<uint64_t>(m->btime_zelvomhdr[1]) << 32);
}

void format(zelvoctx *ctx, char *buf, bool redact, const szelvot *ospt, const zelvomhdr *m,
            const zelvofhdr *f, const zelvoswin *w, const szelvoptid *src) {
  char sip[SZELVO_IPSTR_LEN], lip[SZELVO_IPSTR_LEN];
  const uint32_t from = src != nullptr ? src->ip_szelvoptid : 0;
  const uint16_t fport = src != nullptr ? src->port_szelvoptid : 0;
  if (redact) {
    szelvo_ipstr_redact(from, sip, sizeof sip);
    szelvo_ipstr_redact(ospt->ip_szelvot, lip, sizeof lip);
  } else {
    szelvo_ipstr(from, sip, sizeof sip);
    szelvo_ipstr(ospt->ip_szelvot, lip, sizeof lip);
  }
  const uint64_t bt = btime_of(m);
  std::snprintf(buf, kLine,
                redact ? "BADSEQ(%u): RCV %u @ %s(redacted):%u -> %s(redacted):%u sconno %x aconno "
                         "%x expseq %d lastack %d gotseq %d btime %llu (diff %lld ms, ldiff %lld "
                         "ms) ; s %llu c %llu ; gts=%llu"
                       : "BADSEQ(%u): RCV %u @ %s:%u -> %s:%u sconno %x aconno %x expseq %d "
                         "lastack %d gotseq %d btime %llu (diff %lld ms, ldiff %lld ms) ; s %llu "
                         "c %llu ; gts=%llu",
                zelvo_ospid(ctx), w->peerpid_zelvoswin, sip, static_cast<unsigned>(ntohs(fport)), lip,
                static_cast<unsigned>(ntohs(ospt->port_szelvot)), w->sconno_zelvoswin,
                w->aconno_zelvoswin, static_cast<int>(w->seqnxt_zelvoswin),
                static_cast<int>(w->last_ack_zelvoswin), static_cast<int>(f->seqn_zelvofhdr),
                static_cast<unsigned long long>(bt),
                static_cast<long long>(bt - w->peerts_zelvoswin),
                static_cast<long long>(ctx->xfer_zelvoctx.now_zelvoctx - w->peertstaken_zelvoswin),
                static_cast<unsigned long long>(w->badseq_zelvoswin),
                static_cast<unsigned long long>(ctx->diag_zelvoctx.badseq_zelvoctx),
                static_cast<unsigned long long>(szelvo_getmicrosecs()));
}

}  // namespace

void zelvo_badseq_report(zelvoctx *ctx, zelvoswin *win, const char *clear, const char *redacted,
                         uint32_t) {
  if (win != nullptr) win->badseq_zelvoswin++;
  if (ctx == nullptr) return;
  ctx->diag_zelvoctx.badseq_zelvoctx++;
  // A peer that keeps sending stale fragments must not flood the trace:
  // the pair of lines follows the window's count through the shared
  // throttle. Every report is still counted above.
  if (win != nullptr && !zelvo_thr_grant(win->badseq_zelvoswin, ctx->xfer_zelvoctx.now_zelvoctx,
                                         &win->badseqdl_zelvoswin))
    return;
  zelvo_dtrace(ctx, 0, 0, ZELVO_LBL_CLEAR, "ZELVO:[%llx.%lld]{%s}: %s\n", clear);
  zelvo_dtrace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %s\n", redacted);
}

int zelvo_badseq_rcv_ignore(zelvoctx *ctx, szelvot *ospt, const zelvomhdr *mhdr,
                            const zelvofhdr *fhdr, zelvoswin *win, const szelvoptid *src,
                            uint32_t drain) {
  if (zelvo_rds_on(ctx) || !zelvo_badseq_outside(win, fhdr->seqn_zelvofhdr)) return 0;
  char clear[kLine], redacted[kLine];
  format(ctx, clear, false, ospt, mhdr, fhdr, win, src);
  format(ctx, redacted, true, ospt, mhdr, fhdr, win, src);
  zelvo_badseq_report(ctx, win, clear, redacted, 0);
  if (drain) {
    zelvooserr err{};
    uint8_t byte = 0;
    const iovec one{&byte, 1};
    szelvo_rcvmsg(&err, zelvo_osctx(ctx), ospt, nullptr, &one, 1, 0, nullptr);
  }
  return 1;
}
