// RDS control messages that arrive with a receive: RDMA completions go to
// the generic layer's completion pair, congestion updates are ignored.
#include <sys/socket.h>

#include <cstring>

#include "osd/recv.h"
#include "osd/rdma.h"
#include "osd/trace.h"

namespace {

// Control message types of the RDS option level.
constexpr int kRdsCmsgRdmaDest = 2;
constexpr int kRdsCmsgRdmaMap = 3;
constexpr int kRdsCmsgRdmaStatus = 4;
constexpr int kRdsCmsgCongUpdate = 5;

// Body of an RDMA status message: the user token and the status.
constexpr size_t kStatusBody = sizeof(uint64_t) + sizeof(int32_t);

// Unexpected completion-type messages are traced only for the first few.
constexpr uint64_t kTraceFirst = 10;

}  // namespace

uint32_t szelvo_rdma_status_code(int32_t rds_status) {
  switch (rds_status) {
    case 0:  // RDS_RDMA_SUCCESS
      return 2;
    case 1:  // RDS_RDMA_REMOTE_ERROR
      return 5;
    case 2:  // RDS_RDMA_CANCELED
      return 3;
    case 3:  // RDS_RDMA_DROPPED
      return 7;
    default:
      return 6;
  }
}

uint32_t sszelvo_docmsg(szelvoctx *osctx, szelvot *port, const struct msghdr *msg) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  const uint8_t *base = static_cast<const uint8_t *>(msg->msg_control);
  if (base == nullptr) return 0;
  size_t clen = msg->msg_controllen;
  if (base == lx->cmsgbuf_sszelvoctx && clen > sizeof lx->cmsgbuf_sszelvoctx)
    clen = sizeof lx->cmsgbuf_sszelvoctx;
  const int level = lx->solrds_sszelvoctx;
  uint32_t count = 0;
  size_t off = 0;
  // Headers are read by copy: the buffer is bytes, and a header that is too
  // short or runs past the control length ends the walk.
  while (clen - off >= sizeof(struct cmsghdr)) {
    struct cmsghdr h;
    std::memcpy(&h, base + off, sizeof h);
    if (h.cmsg_len < sizeof(struct cmsghdr) || h.cmsg_len > clen - off) break;
    const uint64_t seen = lx->ncmsg_sszelvoctx++;
    if (h.cmsg_level == level) {
      count++;
      switch (h.cmsg_type) {
        case kRdsCmsgRdmaStatus:
          if (h.cmsg_len >= CMSG_LEN(kStatusBody)) {
            const uint8_t *body = base + off + CMSG_LEN(0);
            uint64_t token;
            int32_t status;
            std::memcpy(&token, body, sizeof token);
            std::memcpy(&status, body + sizeof token, sizeof status);
            szelvo_rdma_done(osctx, port, token, szelvo_rdma_status_code(status), status,
                             static_cast<uint32_t>(h.cmsg_type));
          }
          break;
        case kRdsCmsgCongUpdate:
          break;
        case kRdsCmsgRdmaDest:
        case kRdsCmsgRdmaMap:
          if (seen < kTraceFirst)
            szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u,
                         "ZELVO:[%llx.%llu]{%s}: unexpected CMSG complete type %u\n",
                         static_cast<unsigned>(h.cmsg_type));
          break;
        default:
          szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u,
                       "ZELVO:[%llx.%llu]{%s}: unexpected CMSG complete type %u\n",
                       static_cast<unsigned>(h.cmsg_type));
          break;
      }
    }
    const size_t step = CMSG_ALIGN(h.cmsg_len);
    if (step > clen - off) break;
    off += step;
  }
  return count;
}
