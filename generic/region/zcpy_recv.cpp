// Reaping of RDMA completion reports. The kernel reports a finished RDMA
// as a control message on the socket the transfer left from; any receive
// on that socket hands the report to the completion callback, which queues
// the request's slot. The pass reads the RDMA port's and the QoS ports'
// sockets for them, into a one-byte buffer whose contents nobody reads.
#include <sys/uio.h>

#include "core/ctx.h"
#include "core/aggport_rec.h"
#include "core/flags.h"
#include "core/trace.h"
#include "osd/recv.h"
#include "region/zcpy.h"

namespace {

constexpr uint32_t kReadsPerSocket = 99;

}  // namespace

int zelvo_recv_zcpys(zelvoctx *ctx, zelvoaggpt *apt, zelvooserr *err, const struct iovec *vec) {
  int last = 1;
  // The own port carries ordinary messages too: those are only peeked at
  // and stay for the receive path.
  const bool own = apt == &ctx->conn_zelvoctx.port_zelvoctx.addr_zelvot;
  const uint32_t n = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < n; i++) {
    szelvot *os = zelvo_aggpt_os(apt, i);
    if (os == nullptr || !(os->flags_szelvot & SZELVOT_READ)) continue;
    for (uint32_t k = 0; k < kReadsPerSocket; k++) {
      *err = {};
      int64_t got = 0;
      last = szelvo_rcvmsg(err, zelvo_osctx(ctx), os, nullptr, vec, 1,
                           own ? uint32_t{SZELVO_RCV_PEEKCMSG} : 0u, &got);
      if (!(os->flags_szelvot & SZELVOT_READ)) break;
      if (own && last == SZELVO_SUCC && got == 0) break;
    }
  }
  return last;
}

void zelvo_reap_zcpys(zelvoctx *ctx) {
  uint8_t byte = 0;
  const iovec v{&byte, 1};
  zelvooserr err{};
  zelvoaggpt *rdma = ctx->rgn_zelvoctx.rdmapt_zelvoctx;
  if (rdma != nullptr) zelvo_recv_zcpys(ctx, rdma, &err, &v);
  if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_QOSPT)) return;
  for (uint32_t lvl = 0; lvl < ZELVO_QOS_LEVELS; lvl++) {
    zelvoaggpt *q = ctx->conn_zelvoctx.qos_port_zelvoctx[lvl];
    zelvo_trace(ctx, ZELVO_TRC_MCPY | ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: QOS_ZCPY_CHECK: %d qos_port: %p\n", static_cast<int>(lvl),
                static_cast<void *>(q));
    if (q != nullptr && q != rdma) zelvo_recv_zcpys(ctx, q, &err, &v);
  }
}
