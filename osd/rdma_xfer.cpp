// One RDMA: the control message with its arguments and local vectors, sent
// with the message that carries it, and the traces of the send (its
// outcome is booked as the datagram send's is).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/rdma.h"
#include "osd/send.h"
#include "osd/trace.h"

namespace {

// The control message as the kernel reads it: a header, then the arguments.
static_assert(sizeof(struct cmsghdr) == 16);
// CMSG_LEN adds the 16-byte header to the 56 bytes of arguments, giving 72. A change to the
// argument structure must be matched in the constant, which sizes the buffer and fills cmsg_len.
static_assert(CMSG_LEN(sizeof(sszelvo_rds_rdma_args)) == SSZELVO_RDMA_CMSG_LEN);

// Resets only the code and the first byte of the text; the other fields of the record keep their
// old values.
void clear_err(zelvooserr *err) {
  err->code_zelvooserr = 0;
  err->oi_zelvooserr[0] = '\0';
}

// A caller that asks for more local buffers than one RDMA takes gets a
// refusal, never a truncated transfer.
int refuse_locals(zelvooserr *err, uint32_t nlcl) {
  szelvoFillErr(err, 1, EINVAL, "rdma local buffers", "szelvozcp2",
                "%u local buffers for one RDMA, at most %u", static_cast<unsigned>(nlcl),
                static_cast<unsigned>(SZELVO_RDMA_MAXLOCAL));
  return SFAIL;
}

// First word of a local buffer for the traces: read only after the kernel
// took the transfer, and only from a buffer that is long enough.
uint32_t first_word(const szelvordmabuf &b, bool ok) {
  if (!ok || b.addr_szelvordmabuf == 0 || b.len_szelvordmabuf < sizeof(uint32_t)) return 0;
  uint32_t w;
  // Copied bytewise because a local buffer may start at an unaligned address.
  std::memcpy(&w, reinterpret_cast<const void *>(static_cast<uintptr_t>(b.addr_szelvordmabuf)),
              sizeof w);
  return w;
}

void *ptr(uint64_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

}  // namespace

// Option bits and kernel bits have different values, so each is translated: SZELVO_RDMA_SILENT is
// 0x2 but becomes 0x40. A write with fence and notify gives 0x1 | 0x2 | 0x20 = 0x23. A read is
// expressed by leaving the read-write bit out.
uint64_t sszelvo_rdma_flags(uint32_t write, uint32_t opts) {
  uint64_t f = write != 0 ? SSZELVO_RDS_RDMA_READWRITE : 0;
  if ((opts & SZELVO_RDMA_FENCE) != 0) f |= SSZELVO_RDS_RDMA_FENCE;
  if ((opts & SZELVO_RDMA_NOTIFY) != 0) f |= SSZELVO_RDS_RDMA_NOTIFY_ME;
  if ((opts & SZELVO_RDMA_SILENT) != 0) f |= SSZELVO_RDS_RDMA_SILENT;
  return f;
}

// Builds everything on its own stack and returns the result of sszelvo_sndmsg unchanged. err and
// peer must not be null here; szelvo_do_rdma supplies the record when its caller gave none.
int sszelvo_rdma(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                 uint64_t key, const szelvordmabuf *lcl, uint32_t nlcl, const szelvordmabuf *peer,
                 const struct iovec *data, uint32_t ndata, uint32_t write, uint64_t token,
                 uint32_t opts) {
  if (nlcl > SZELVO_RDMA_MAXLOCAL) return refuse_locals(err, nlcl);
  // The control message carries only the address of this array, not its contents, so the array
  // must stay in scope until the send has returned.
  sszelvo_rds_iovec vec[SZELVO_RDMA_MAXLOCAL];
  for (uint32_t i = 0; i < nlcl; i++) {
    vec[i].addr = lcl[i].addr_szelvordmabuf;
    vec[i].bytes = lcl[i].len_szelvordmabuf;
  }

  sszelvo_rds_rdma_args a;
  std::memset(&a, 0, sizeof a);
  a.cookie = key;
  a.remote_vec.addr = peer->addr_szelvordmabuf;
  a.remote_vec.bytes = peer->len_szelvordmabuf;
  a.local_vec_addr = nlcl != 0 ? reinterpret_cast<uintptr_t>(vec) : 0;
  a.nr_local = nlcl;
  a.flags = sszelvo_rdma_flags(write, opts);
  a.user_token = token;
  struct cmsghdr h;
  std::memset(&h, 0, sizeof h);
  h.cmsg_len = SSZELVO_RDMA_CMSG_LEN;
  h.cmsg_level = osctx->lx_szelvoctx.solrds_sszelvoctx;
  h.cmsg_type = SSZELVO_RDS_CMSG_RDMA_ARGS;
  // Aligned as a cmsghdr because these raw bytes are read as one. CMSG_LEN(0) is 16, so the header
  // fills bytes 0 to 15 and the arguments bytes 16 to 71.
  alignas(struct cmsghdr) uint8_t c[SSZELVO_RDMA_CMSG_LEN];
  std::memcpy(c, &h, sizeof h);
  std::memcpy(c + CMSG_LEN(0), &a, sizeof a);

  // An empty message goes as the control message alone.
  uint64_t bytes = 0;
  // The total decides, not the number of buffers: two buffers of length 0 are dropped, while
  // lengths 0 and 8 keep both entries.
  for (uint32_t i = 0; i < ndata; i++) bytes += data[i].iov_len;
  if (bytes == 0) {
    data = nullptr;
    ndata = 0;
  }

  szelvosndctl ctl;
  ctl.kind_szelvosndctl = SZELVOSNDCTL_ZCOPY;
  // ctl only points at c, so both must outlive the send below.
  ctl.buf_szelvosndctl = c;
  ctl.len_szelvosndctl = sizeof c;
  return sszelvo_sndmsg(err, osctx, port, dest, data, ndata, &ctl);
}

// Runs one transfer between szelvo_snd_open and szelvo_snd_close, then traces the outcome. A null
// err is replaced by a local record, and a null dest by the port itself for the send and the
// traces.
int szelvo_do_rdma(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                   uint64_t key, const szelvordmabuf *lcl, uint32_t nlcl, const szelvordmabuf *peer,
                   const struct iovec *data, uint32_t ndata, uint32_t write, uint64_t token,
                   uint32_t opts) {
  zelvooserr scratch;
  if (err == nullptr) err = &scratch;
  clear_err(err);
  // Refused before anything counts: the port did nothing wrong.
  if (nlcl > SZELVO_RDMA_MAXLOCAL) return refuse_locals(err, nlcl);

  // From here on the path must reach szelvo_snd_close, which takes prev back; do not add a return
  // between the two.
  const uint32_t prev = szelvo_snd_open(osctx);

  szelvordmabuf first;
  std::memset(&first, 0, sizeof first);
  // Stays zeroed when there are no local buffers, so lcl is not read then and the traces show a
  // null address.
  if (nlcl != 0) first = lcl[0];
  const szelvot *d = dest != nullptr ? dest : port;
  const char *dir = write != 0 ? "WR" : "RD";

  const int r = sszelvo_rdma(err, osctx, port, d, key, lcl, nlcl, peer, data, ndata, write, token,
                             opts);
  const bool ok = r == SZELVO_SUCC;
  // Receives dest as the caller gave it, possibly null, and not the substituted d. The outcome it
  // returns supplies the errno and decides whether the failure trace below is written.
  const szelvosndout o = szelvo_snd_close(osctx, port, dest, err, prev, r);
  // Written on failure too, with the byte shown as 0. Success means only that the kernel took the
  // transfer; for a read, the byte shown may therefore be older than the peer's data.
  szelvo_trace_ip(osctx, SZELVO_TRC_MEM, 2u, "-",
                  "ZELVO:[%llx.%llu]{%s}: zcpy RDMA lva %p byte %u va %p len %u to %s %s (cookie "
                  "%llx key %llx)\n",
                  "ZELVO:[%llx.%llu]{%s}: zcpy RDMA lva %p byte %u va %p len %u to %s(redacted) %s "
                  "(cookie %llx key %llx)\n",
                  ptr(first.addr_szelvordmabuf), first_word(first, ok),
                  ptr(peer->addr_szelvordmabuf), static_cast<unsigned>(peer->len_szelvordmabuf),
                  ZELVO_IPTXT(d->ip_szelvot), dir, static_cast<unsigned long long>(token),
                  static_cast<unsigned long long>(key));
  if (ok) return SZELVO_SUCC;

  if (o.trace_szelvosndout)
    szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 1u, "E",
                    "ZELVO:[%llx.%llu]{%s}: SZELVO_PERFORMZCPY: sendmsg failed: (errno %d) - dest "
                    "[%s:%d - fd %d] %s rval %d\n",
                    "ZELVO:[%llx.%llu]{%s}: SZELVO_PERFORMZCPY: sendmsg failed: (errno %d) - dest "
                    "[%s(redacted):%d - fd %d] %s rval %d\n",
                    static_cast<int>(o.errno_szelvosndout), ZELVO_IPTXT(d->ip_szelvot),
                    static_cast<int>(ntohs(d->port_szelvot)),
                    static_cast<int>(port->sock_szelvot.fd_sszelvosock), dir, r);
  // Only a hard failure dumps the arguments; SRETRY and SCONGESTED skip this. The kernel did not
  // take the transfer, so first_word gets false and no buffer memory is touched.
  if (r == SFAIL) {
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 10u,
                 "ZELVO:[%llx.%llu]{%s}: SZELVO_DO_RDMA: send buffer\n");
    for (uint32_t i = 0; i < nlcl; i++)
      szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u, "ZELVO:[%llx.%llu]{%s}:    buf[%d] = %p[%d]\n",
                   static_cast<int>(i), ptr(lcl[i].addr_szelvordmabuf),
                   static_cast<int>(lcl[i].len_szelvordmabuf));
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u,
                 "ZELVO:[%llx.%llu]{%s}:   RDMA args: lva %p byte %u va %p len %u cookie %llx key "
                 "%llx\n",
                 ptr(first.addr_szelvordmabuf), first_word(first, false),
                 ptr(peer->addr_szelvordmabuf), static_cast<unsigned>(peer->len_szelvordmabuf),
                 static_cast<unsigned long long>(token), static_cast<unsigned long long>(key));
  }
  return r;
}
