// Receipt of a heart beat: the addressed own station is configured or
// marked up, its watched port number kept, and the beat answered at once
// in the byte order it came in.
#include <arpa/inet.h>

#include "conn/admin_body.h"
#include "conn/control_send.h"
#include "core/ctx.h"
#include "health/station_entry.h"
#include "core/trace.h"
#include "health/station_data.h"
#include "netcfg/nsm.h"
#include "transfer/segment.h"
#include "transfer/dgram_send.h"
#include "transfer/send_result.h"

namespace {

// Builds the answer from the beat alone; nsmid serves only the trace line. A failed send is traced
// and not reported to the caller, and nothing here tries again.
void send_response(zelvoctx *ctx, szelvot *port, const szelvoptid *from, uint32_t nsmid,
                   const zelvomhb &hb) {
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3u,
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT_RESP: RECVD heart beat "
                 "from [%s/%d] nsm: 0x%x useqno: %u ptno: %u ip0idx: %u  Sending HB RESP\n",
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVO_SEND_HEART_BEAT_RESP: RECVD heart beat "
                 "from [%s(redacted)/%d] nsm: 0x%x useqno: %u ptno: %u ip0idx: %u  Sending HB "
                 "RESP\n",
                 zelvoadm::me(ctx), zelvoadm::sender(ctx), ZELVO_IPTXT(from->ip_szelvoptid),
                 static_cast<int>(ntohs(from->port_szelvoptid)), nsmid,
                 static_cast<unsigned>(hb.useqno_zelvomhb), hb.ptno_zelvomhb,
                 static_cast<unsigned>(hb.meaidx_zelvomhb));
  // Value initialization makes any member not assigned below go out as zero.
  zelvomhbr r{};
  r.useqno_zelvomhbr = hb.useqno_zelvomhb;
  r.ptno_zelvomhbr = hb.ptno_zelvomhb;
  r.net_zelvomhbr = hb.net_zelvomhb;
  r.station_zelvomhbr = hb.station_zelvomhb;
  r.meaidx_zelvomhbr = hb.meaidx_zelvomhb;
  r.pathidx_zelvomhbr = hb.pathidx_zelvomhb;
  // In the beat's byte order, to the sender's address, from the address
  // the beat came to: the sender takes an answer from that address only.
  if (zelvo_answer_send(ctx, from, ZELVOMADM_HBR, hb.admno_zelvomhb, &r, sizeof r, port) !=
      zelvosndres::SENT)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2u, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvo_send_heart_beat_response: failed to send response\n");
  // The byte-order mark is context state, so it is cleared after the send, whether that succeeded
  // or failed, and must not be cleared ahead of it.
  ctx->conn_zelvoctx.swapped_zelvoctx = 0;
}

}  // namespace

// Finds the own station a beat is addressed to, updates its entry, and answers last. The checks
// that return early leave the beat unanswered, and the error argument is unused, so the caller
// learns of no failure.
void zelvodoheartbeat(zelvooserr *, zelvoctx *ctx, szelvot *port, const szelvoptid *from) {
  const zelvomhb hb = zelvoadm::body_as<zelvomhb>(ctx);
  // The port may be null here, in which case the trace shows address 0.
  const uint32_t on = port != nullptr ? port->ip_szelvot : 0;
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3u,
                 "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOHEARTBEAT: received heartbeat from %s "
                 "ptno 0x%x on ip %s\n",
                 "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOHEARTBEAT: received heartbeat from "
                 "%s(redacted) ptno 0x%x on ip(redacted) %s\n",
                 zelvoadm::me(ctx), zelvoadm::sender(ctx), ZELVO_IPTXT(from->ip_szelvoptid),
                 hb.ptno_zelvomhb, ZELVO_IPTXT(on));
  zelvoctxant &a = ctx->ant_zelvoctx;
  if (a.aflags_zelvoctx & ANT_OFF) return;
  // Without a monitor block there are no station entries to update, so the beat ends here with a
  // trace line.
  if (a.mcb_zelvoctx == nullptr) {
    void *vctx = ctx;
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOHEARTBEAT: no mcb configired on ctx %p\n",
                zelvoadm::me(ctx), zelvoadm::sender(ctx), vctx);
    return;
  }
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  // The station is looked up by the network, station and mask bits the beat carries, not by the
  // address it arrived on.
  const rnsmdata d{hb.net_zelvomhb, hb.station_zelvomhb, hb.maskbits_zelvomhb, 0};
  const uint32_t nsmid = zelvornsmdata_to_nsmid(ctx, w, &d, 1, "zelvodohb");
  // This test must stay ahead of the entry lookup, which takes the id as its key. A beat for a
  // station the working map does not know is dropped.
  if (!zelvo_is_nsmid_valid(ctx, w, nsmid)) return;
  zelvomcbe *e = ZELVOMCBE_FROM_NSMID(ctx, w, nsmid);
  // Configuring is handed the beat's port number, but marking up is not, which is why the number
  // is compared separately afterwards.
  if (e->status_zelvomcbe == ZELVO_STATUS_UNCONFIGURED)
    zelvo_configure_mcbe(ctx, nsmid, hb.ptno_zelvomhb, "ZELVODOHEARTBEAT");
  else
    zelvo_markup_mcbe(ctx, nsmid, "ZELVODOHEARTBEAT");
  // If the entry holds 0x10 and the beat carries 0x12, the change is traced and 0x12 stored; the
  // next beat with 0x12 skips this block. The trace has to come before the assignment, as it
  // prints the old number from the entry.
  if (hb.ptno_zelvomhb != e->ptno_zelvomcbe) {
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 2u,
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOHEARTBEAT: from %s to %s old ptno "
                   "0x%x new ptno 0x%x\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d) ZELVODOHEARTBEAT: from %s(redacted) to "
                   "%s(redacted) old ptno 0x%x new ptno 0x%x\n",
                   zelvoadm::me(ctx), zelvoadm::sender(ctx), ZELVO_IPTXT(from->ip_szelvoptid),
                   ZELVO_IPTXT(on), e->ptno_zelvomcbe, hb.ptno_zelvomhb);
    e->ptno_zelvomcbe = hb.ptno_zelvomhb;
  }
  send_response(ctx, port, from, nsmid, hb);
}
