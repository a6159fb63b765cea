// Self-test hooks of the external-descriptor interface: a datagram socket
// made by the OS layer that the client registers like a descriptor of its
// own, makes readable by sending itself a datagram, drains and closes.
// Every hook traces what it did at any trace level.
#include <arpa/inet.h>
#include <sys/uio.h>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/proc.h"
#include "osd/recv.h"
#include "osd/send.h"
#include "transfer/extfd.h"

namespace {

// Same bits as a descriptor of -1 stored in the record's unsigned field.
constexpr uint32_t kFreed = 0xFFFFFFFFu;
// Datagrams one check reads at most, so that a flood cannot hold it.
constexpr uint32_t kMaxReads = 1024;
// The bytes read are not compared with what was sent; a check only counts datagrams, so this only
// has to give the receive some room.
constexpr uint32_t kRecvLen = 512;
constexpr char kMsg[] = "extfd1msg";
// Less than the text: kMsg has 9 characters and a terminator, so sizeof is 10 and the datagram
// carries "extfd1ms". The assertion below keeps the send from reading past the array.
constexpr uint32_t kMsgLen = 8;
static_assert(sizeof kMsg > kMsgLen);

enum : uint32_t { kGet = 1, kSend = 2, kCheck = 3, kFree = 4 };

// A protocol other than 2 or 3 is not refused here: 255 goes on to szelvo_createport, whose result
// decides what get answers.
uint8_t os_proto(uint8_t recproto) {
  switch (recproto) {
    case 2: return SZELVO_PROTO_UDP;
    case 3: return SZELVO_PROTO_RDS;
    default: return 255;
  }
}

// On success the record owns the port block until free. The old port pointer in the record is
// overwritten unread, so a used record goes through free before the next get.
int zelvounitextfd_get(zelvooserr *err, zelvoctx *ctx, zelvounitrec *rec, void *) {
  zelvo_err_clear(err);
  if (rec == nullptr) return 2;
  auto *pt = static_cast<szelvot *>(
      zelvo_alloci(err, ctx, sizeof(szelvot), ZELVO_ALLOC_ZERO, "zelvomem:unitextfd:52737", 52737));
  if (pt == nullptr) return 2;
  // The block comes zeroed, and 0 is a valid descriptor number; -1 marks that there is no socket
  // yet.
  pt->sock_szelvot.fd_sszelvosock = -1;
  const int r = szelvo_createport(err, zelvo_osctx(ctx), os_proto(rec->proto_zelvounitrec),
                                  rec->ip_zelvounitrec, pt, &rec->bound_zelvounitrec);
  // Traced before the result is tested, so a failed creation leaves a line too.
  zelvo_trace_ip(ctx, 0, 0,
                 "ZELVO:[%llx.%lld]{%s}: extfd.get pid %d fd %d %s:%d proto %d (rval = %d)\n",
                 "ZELVO:[%llx.%lld]{%s}: extfd.get pid %d fd %d %s(redacted):%d proto %d (rval = "
                 "%d)\n",
                 static_cast<int>(szelvo_getpid()), static_cast<int>(pt->sock_szelvot.fd_sszelvosock),
                 ZELVO_IPTXT(rec->ip_zelvounitrec),
                 static_cast<int>(ntohs(rec->bound_zelvounitrec.port_szelvoptid)),
                 static_cast<int>(rec->proto_zelvounitrec), r);
  if (r == 1) {
    // Descriptor and port pointer are written only on success; after a failure both keep what the
    // client had there.
    rec->fd_zelvounitrec = static_cast<uint32_t>(pt->sock_szelvot.fd_sszelvosock);
    rec->ospt_zelvounitrec = pt;
    return 1;
  }
  zelvo_freei(ctx, pt, "zelvomem:(unitextfd):52776", 52776);
  return 2;
}

int zelvounitextfd_send(zelvooserr *err, zelvoctx *ctx, zelvounitrec *rec, void *) {
  zelvo_err_clear(err);
  // Only a record that a get filled and no free emptied has a socket.
  if (rec == nullptr || rec->ospt_zelvounitrec == nullptr) return 2;
  szelvot *pt = rec->ospt_zelvounitrec;
  szelvoctx *os = zelvo_osctx(ctx);
  szelvot dest;
  // The destination is the socket's own bound address, so the datagram comes back to the
  // descriptor that sent it and makes it readable.
  szelvo_id2pt(os, &rec->bound_zelvounitrec, pt, &dest);
  iovec iov{const_cast<char *>(kMsg), kMsgLen};
  const int r = szelvo_sndmsg(err, os, pt, &dest, &iov, 1);
  zelvo_trace_ip(ctx, 0, 0, "ZELVO:[%llx.%lld]{%s}: extfd.send %d to %s:%d (rval %d)\n",
                 "ZELVO:[%llx.%lld]{%s}: extfd.send %d to %s(redacted):%d (rval %d)\n",
                 static_cast<int>(ntohs(pt->port_szelvot)),
                 ZELVO_IPTXT(rec->bound_zelvounitrec.ip_szelvoptid),
                 static_cast<int>(ntohs(rec->bound_zelvounitrec.port_szelvoptid)), r);
  // Nothing is retried here; every result but success becomes 2.
  return r == SZELVO_SUCC ? 1 : 2;
}

// Reads until the socket has nothing more. With two datagrams queued, the third read gives SRETRY
// and the answer is 1; with none queued the first read does, and the answer is 3.
int zelvounitextfd_check(zelvooserr *err, zelvoctx *ctx, zelvounitrec *rec, void *) {
  if (rec == nullptr || rec->ospt_zelvounitrec == nullptr) {
    zelvo_err_clear(err);
    return 2;
  }
  szelvot *pt = rec->ospt_zelvounitrec;
  uint8_t buf[kRecvLen];
  uint32_t got = 0;
  int r = SRETRY;
  for (uint32_t k = 0; k < kMaxReads; k++) {
    // Cleared before each read, so err ends up describing the last one only.
    zelvo_err_clear(err);
    iovec iov{buf, sizeof buf};
    szelvoptid from{};
    r = szelvo_rcvmsg(err, zelvo_osctx(ctx), pt, &from, &iov, 1, 0, nullptr);
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: extfd.recv %d from %d (rval %d %s)\n",
                static_cast<int>(ntohs(pt->port_szelvot)),
                static_cast<int>(ntohs(from.port_szelvoptid)), r,
                r == SZELVO_SUCC ? "RECVD" : "");
    if (r != SZELVO_SUCC) break;
    got++;
  }
  // One datagram is enough for 1, even when a later read failed. After kMaxReads reads the rest
  // stays queued for another check.
  if (got != 0) return 1;
  return r == SRETRY ? 3 : 2;
}

// Can be repeated: a null record or an already emptied one also gives 1. The external-descriptor
// table is not touched, so an entry registered for this descriptor stays until the client
// unregisters it.
int zelvounitextfd_free(zelvooserr *err, zelvoctx *ctx, zelvounitrec *rec, void *) {
  if (rec == nullptr) return 1;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: extfd.free %d\n",
              static_cast<int>(rec->fd_zelvounitrec));
  zelvo_err_clear(err);
  if (szelvot *pt = rec->ospt_zelvounitrec; pt != nullptr) {
    // The OS layer still needs the port here, so its block is freed only afterwards.
    szelvo_deleteport(err, zelvo_osctx(ctx), pt);
    zelvo_freei(ctx, pt, "zelvomem:(unitextfd):52899", 52899);
  }
  rec->fd_zelvounitrec = kFreed;
  rec->ospt_zelvounitrec = nullptr;
  return 1;
}

}  // namespace

// The record is cast without a check; each hook handles null itself. An unknown op gives 0, which
// no hook returns.
int zelvounittest(zelvooserr *err, zelvoctx *ctx, uint32_t op, void *rec, void *extra) {
  auto *r = static_cast<zelvounitrec *>(rec);
  switch (op) {
    case kGet: return zelvounitextfd_get(err, ctx, r, extra);
    case kSend: return zelvounitextfd_send(err, ctx, r, extra);
    case kCheck: return zelvounitextfd_check(err, ctx, r, extra);
    case kFree: return zelvounitextfd_free(err, ctx, r, extra);
    default:
      szelvoFillErr(err, 1, 0, "type", "zelvounit", "unknown symbol type %d", static_cast<int>(op));
      return 0;
  }
}
