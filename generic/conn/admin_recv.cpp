// Admin messages: drains the admin sockets the poll marked readable into
// the context's admin receive area, checks each datagram, converts it from
// the sender's byte order when needed and hands it to the handler of its
// kind through the admin-kind table. Every byte of the area beyond what the
// datagram brought that a check or a handler reads is zero, and
// admlen_zelvoctx says how much of the admin message arrived, so no handler
// reads what an earlier datagram left behind.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <cstring>

#include "core/admin_kinds.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/wire_conv.h"
#include "conn/admin.h"
#include "core/transform.h"
#include "osd/recv.h"
#include "transfer/ack.h"
#include "transfer/discard_report.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kHdrs = ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
constexpr uint32_t kAdmHdr = 16;
// Datagrams taken from one socket in one pass, so that a flood on one
// address cannot hold the wait loop.
constexpr uint32_t kPerSocket = 256;

void clear_words(zelvoctx *ctx) {
  ctx->conn_zelvoctx.swapped_zelvoctx = 0;
  ctx->xfer_zelvoctx.pathchk_zelvoctx = 0;
}

// Zeroes the part of buf (size bytes, at offset start of the datagram)
// that a datagram of got bytes did not fill.
void clear_part(void *buf, uint64_t got, uint64_t start, uint64_t size) {
  const uint64_t in = got > start ? got - start : 0;
  if (in < size) std::memset(static_cast<uint8_t *>(buf) + in, 0, size - in);
}

uint64_t got_of(int64_t len) { return len > 0 ? static_cast<uint64_t>(len) : 0; }

// Zeroes the headers and the admin message's own header beyond what a
// datagram too short to fill them brought: the checks before the kind is
// known read only these. The body beyond the datagram is cleared once its
// checks are done, as far as the handler that takes it reads. A receive
// that finds nothing, or a datagram too short to carry a header, leaves
// the area to the next one.
[[gnu::noinline]] void clear_short(zelvoctxconn &c, uint64_t got) {
  clear_part(&c.admmhdr_zelvoctx, got, 0, sizeof c.admmhdr_zelvoctx);
  clear_part(&c.admfhdr_zelvoctx, got, ZELVO_MHDR_LEN, sizeof c.admfhdr_zelvoctx);
  clear_part(c.admmsg_zelvoctx, got, kHdrs, kAdmHdr);
}

void clear_tail(zelvoctxconn &c, int64_t len) {
  const uint64_t got = got_of(len);
  if (got < kHdrs + kAdmHdr) [[unlikely]] clear_short(c, got);
}

// The acknowledgement's handler reads only its fixed body, which a datagram
// it takes brings in full (its dump clears the part of the area it shows
// beyond the datagram itself); every other kind's handler may read the
// whole area, and a datagram that no handler takes leaves the whole area
// beyond it zero.
static_assert(sizeof(zelvoctxconn{}.admmsg_zelvoctx) == ZELVO_ADMRCV_MSGLEN);
static_assert(kAdmHdr <= ZELVOW_ADMHDR);

// Counts and logs the datagram in the receive area as a bad admin message,
// under the toss throttle.
void toss(zelvoctx *ctx, szelvot *pt, const szelvoptid &from) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const iovec hdrs[2] = {{&c.admmhdr_zelvoctx, ZELVO_MHDR_LEN},
                         {&c.admfhdr_zelvoctx, ZELVO_FHDR_LEN}};
  zelvo_toss_msg(ctx, pt, &from, 2, hdrs, 0, ZELVO_TOSS_ADMIN);
  clear_words(ctx);
}

// Checks the datagram in the receive area and returns the kind whose
// handler takes it; null when it is tossed or dropped.
const zelvoadmkind *check(zelvoctx *ctx, szelvot *pt, const szelvoptid &from, int64_t len) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const uint64_t adm = len > static_cast<int64_t>(kHdrs) ? static_cast<uint64_t>(len) - kHdrs : 0;
  c.admlen_zelvoctx = static_cast<uint32_t>(adm < ZELVO_ADMRCV_MSGLEN ? adm : ZELVO_ADMRCV_MSGLEN);

  // A header in neither byte order, or in the other one without the
  // conversion option, is tossed. One in this machine's order needs no
  // conversion; the driver sees it only when its detail-5 line is wanted.
  uint32_t swapped = 0;
  uint32_t marker;
  std::memcpy(&marker, &c.admmhdr_zelvoctx, sizeof marker);
  if (marker != ZELVO_ESTR || zelvo_trace_on(ctx, ZELVO_TRC_CON, 5)) [[unlikely]] {
    if (zelvotransform_int(ctx, &c.admmhdr_zelvoctx, nullptr, sizeof c.admmhdr_zelvoctx,
                           meblordan_convert_zelvomhdr, &swapped, 0, 1, 0, __LINE__) != 1) {
      toss(ctx, pt, from);
      return nullptr;
    }
  }
  c.swapped_zelvoctx = swapped;
  if (swapped) [[unlikely]] {
    zelvotransform_int(ctx, &c.admfhdr_zelvoctx, nullptr, sizeof c.admfhdr_zelvoctx,
                       meblordan_convert_zelvofhdr, nullptr, 0, 0, 0, __LINE__);
    if (c.admlen_zelvoctx >= kAdmHdr)
      zelvotransform_int(ctx, c.admmsg_zelvoctx, nullptr, c.admlen_zelvoctx,
                         meblordan_convert_zelvomadm, nullptr, 0, 0, 0, __LINE__);
  }
  // A foreign magic or a torn header (btime and its copy differ) is tossed.
  const zelvomhdr &m = c.admmhdr_zelvoctx;
  if (m.magic_zelvomhdr != ZELVO_MHDR_MAGIC || m.btime_zelvomhdr[0] != m.etime_zelvomhdr[0] ||
      m.btime_zelvomhdr[1] != m.etime_zelvomhdr[1]) {
    toss(ctx, pt, from);
    return nullptr;
  }

  zelvomadm_hdr h;
  std::memcpy(&h, c.admmsg_zelvoctx, sizeof h);
  // The two ends as the rejection lines show them.
  const auto me = [ctx] { return static_cast<int>(zelvo_ospid(ctx)); };
  const auto peer = [&m] { return static_cast<int>(m.pid_zelvomhdr); };
  if (c.admfhdr_zelvoctx.ftype_zelvofhdr != ZELVO_FTYPE_ADMIN) [[unlikely]] {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)Invalid message fhdr_type %d (atype %d)  found "
                "0x%x expected 0x%x tossing...\n",
                me(), peer(), static_cast<int>(c.admfhdr_zelvoctx.ftype_zelvofhdr),
                static_cast<int>(h.kind_zelvomadm), h.admno_zelvomadm, ctx->admno_zelvoctx);
    return nullptr;
  }
  if (c.admlen_zelvoctx < kAdmHdr || h.admno_zelvomadm != ctx->admno_zelvoctx) [[unlikely]] {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)Invalid admno from admin message type %d found "
                "0x%x expected 0x%x tossing...\n",
                me(), peer(), static_cast<int>(h.kind_zelvomadm), h.admno_zelvomadm,
                ctx->admno_zelvoctx);
    return nullptr;
  }
  ctx->xfer_zelvoctx.pathchk_zelvoctx = (m.flgs_zelvomhdr & ZELVOMHDR_FLG_ANT) ? 1 : 0;
  const uint16_t kind = h.kind_zelvomadm;
  // Acknowledgements are the most frequent kind and are looked at first.
  const zelvoadmkind *k =
      kind == ZELVOMADM_ACK ? &zelvo_admkinds[ZELVOMADM_ACK] : zelvo_admkind(kind);
  if (k == nullptr || !k->valid_zelvoadmkind || k->rgnonly_zelvoadmkind) {
    zelvo_trace_ip(ctx, 0, 0,
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVORADM: invalid admin msg type %d "
                   "received on admin port from IP %s port %d estr 0x%x ctx admno 0x%x msg admno "
                   "0x%x\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVORADM: invalid admin msg type %d "
                   "received on admin port from IP(redacted) %s port %d estr 0x%x ctx admno 0x%x "
                   "msg admno 0x%x\n",
                   me(), peer(), static_cast<int>(kind), ZELVO_IPTXT(from.ip_szelvoptid),
                   static_cast<int>(ntohs(from.port_szelvoptid)), h.estr_zelvomadm,
                   ctx->admno_zelvoctx, h.admno_zelvomadm);
    return nullptr;
  }
  // A message shorter than the body of its kind is not one a peer of this
  // system sends; a kind without a handler is dropped after its checks.
  if (c.admlen_zelvoctx < k->minlen_zelvoadmkind || k->handler_zelvoadmkind == nullptr)
    return nullptr;
  return k;
}

void handle(zelvooserr *err, zelvoctx *ctx, szelvot *pt, const szelvoptid &from, int64_t len) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvoadmkind *k = check(ctx, pt, from, len);
  if (k == &zelvo_admkinds[ZELVOMADM_ACK]) [[likely]] {
    zelvodoackmsg(err, ctx, pt, &from);
    return;
  }
  clear_part(c.admmsg_zelvoctx + kAdmHdr, got_of(len), kHdrs + kAdmHdr,
             ZELVO_ADMRCV_MSGLEN - kAdmHdr);
  if (k != nullptr) k->handler_zelvoadmkind({err, ctx, pt, &from});
}

}  // namespace

int zelvoradm(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvoaggpt *adm = &c.port_zelvoctx.apt_zelvot;
  const uint32_t n = zelvo_aggpt_count(adm);
  const iovec iov[3] = {{&c.admmhdr_zelvoctx, ZELVO_MHDR_LEN},
                        {&c.admfhdr_zelvoctx, ZELVO_FHDR_LEN},
                        {c.admmsg_zelvoctx, sizeof c.admmsg_zelvoctx}};
  for (uint32_t i = 0; i < n; i++) {
    szelvot *pt = zelvo_aggpt_os(adm, i);
    for (uint32_t k = 0; k < kPerSocket && (pt->flags_szelvot & SZELVOT_READ); k++) {
      c.admlen_zelvoctx = 0;
      c.admmhdr_zelvoctx.magic_zelvomhdr = ZELVO_FRAG_SENTINEL;
      szelvoptid from{};
      int64_t len = 0;
      szelvo_rcv_batch(zelvo_osctx(ctx), kPerSocket - k);
      const int r = szelvo_rcvmsg(err, zelvo_osctx(ctx), pt, &from, iov, 3, 0, &len);
      szelvo_rcv_batch(zelvo_osctx(ctx), 0);
      ctx->mstat_zelvoctx->proto_opsr_zelvomstat++;
      if (r == SRETRY) break;
      if (r != SZELVO_SUCC) {
        clear_words(ctx);
        return 2;
      }
      // The column adds up the bytes read.
      ctx->mstat_zelvoctx->proto_bytesr_zelvomstat += static_cast<uint64_t>(len > 0 ? len : 0);
      if (c.admmhdr_zelvoctx.magic_zelvomhdr == ZELVO_FRAG_SENTINEL) {
        if (!zelvo_rds_on(ctx))
          zelvo_trace(ctx, ZELVO_TRC_ERR, 3, ZELVO_LBL_CONST,
                      "ZELVO:[%llx.%lld]{%s}: ZELVORADM: received 0 byte msg\n");
        continue;
      }
      clear_tail(c, len);
      handle(err, ctx, pt, from, len);
      clear_words(ctx);
    }
  }
  // No datagram's length outlives the pass.
  c.admlen_zelvoctx = 0;
  clear_words(ctx);
  return 1;
}
