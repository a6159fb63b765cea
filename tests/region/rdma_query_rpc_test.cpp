// The RDMA key exchange of an RPC on the RDS stand-in, two processes with
// the default zero-copy flags. The server pulls the caller's read buffer
// into its receive and pushes the reply into the caller's reply buffer;
// the stand-in fails one of the two transfers (a dropped pull, or a push
// that meets a remote error). The failed side asks the caller for a fresh
// key once, the caller registers the buffer again and answers, the server
// transfers again with the new key, and both the receive and the RPC
// complete byte-exact, once.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"
#include "core/admin_kinds.h"
#include "core/copy_handles.h"
#include "region/rdma.h"
#include "region/rdma_query.h"
#include "rdsrpckit.h"
#include "zelvords.h"

namespace {

using rdsrpc::kRounds;
using rdsrpc::step;

constexpr uint32_t kRead = 20000;    // the caller's read buffer, pulled by zero copy
constexpr uint32_t kReply = 9000;    // the reply, pushed by zero copy
constexpr uint32_t kDefault = 0x3005824;

uint8_t pat(size_t i, uint32_t seed) { return static_cast<uint8_t>(i * 37 + seed + (i >> 7)); }

// Which transfer the stand-in fails, and with which status.
struct Fault {
  const char *name;
  bool pull;       // the pull fails, else the push
  int32_t status;  // the stand-in's completion status
  bool nokey;      // the push's query is answered "refreshed" without a key first
};

int server(int out, int in, const Fault &t) {
  std::vector<uint8_t> ddp(32768, 0), reply(kReply);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = pat(i, 7);
  rdsrpc::Server sv;
  connkit::Ctx &c = sv.c;
  const std::unique_ptr<zelvorqh> &rcv = sv.rcv, &cp = sv.cp;
  if (!c.made) return 40;
  c.ctx->zcpyflg_zelvoctx = kDefault;
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_RCV | ZELVO_TRC_MCPY);
  if (t.pull && rdsrpc::force_status(t.status) != 0) return 39;
  if (const int rc = sv.open(ddp.data(), static_cast<uint32_t>(ddp.size())); rc != 0) return rc;
  if (!sv.tell(out)) return 44;
  if (!sv.wait_for(in, rcv.get())) return 45;
  const zelvorqs &s = rcv->rqs_zelvorqh;
  if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != sizeof sv.ask + kRead) return 46;
  for (size_t i = 0; i < kRead; i++)
    if (ddp[i] != pat(i, 3)) return 47;
  if (ddp[kRead] != 0 || sv.ask != 0x5151) return 48;
  // A failed pull went again once, after one key query and its answer.
  const uint32_t pulls = rcv->zb_zelvorqh.nsnd_zelvozblk;
  if (pulls != (t.pull ? 2u : 1u)) return 49;
  if (!t.pull && rdsrpc::force_status(t.status) != 0) return 50;
  if (sv.copy_reply(reply) != 1) return 51;
  if (t.nokey) {
    // Passes of no time until the query is out; before the next pass reads
    // the owner's answer, a refresh without a key is handed to the handler.
    for (int i = 0; i < kRounds && c.lines("zelvosndrdmaqry retry") == 0; i++) {
      zelvorqh *r = nullptr;
      zelvowait(&c.err, c.ctx, nullptr, &r, 0, nullptr, 0);
      if (r != nullptr) return 59;
    }
    auto *m = static_cast<zelvomcph *>(cp->mcph_zelvorqh);
    if (m == nullptr || cp->mcpy_flags_zelvorqh != (0x1u | 0x8u)) return 60;
    const zelvobid &b = cp->mcpbid_zelvorqh;
    zelvordmaresp_msg msg{};
    msg.h.estr_zelvomadm = ZELVO_ESTR;
    msg.h.kind_zelvomadm = ZELVOMADM_RDMARESP;
    msg.h.admno_zelvomadm = c.ctx->admno_zelvoctx;
    msg.b.admno0_zelvordmaresp = b.admno_zelvobid;
    msg.b.admno4_zelvordmaresp = c.ctx->admno_zelvoctx;
    msg.b.rgnno_zelvordmaresp = b.rgnno_zelvobid;
    msg.b.w10_zelvordmaresp[0] = b.locator_zelvobid;
    msg.b.w10_zelvordmaresp[1] = b.seqno_zelvobid;
    msg.b.w16_zelvordmaresp = m->swin_zelvomcph.sconno_zelvoswin;
    msg.b.w20_zelvordmaresp = m->swin_zelvomcph.aconno_zelvoswin;
    msg.b.b24_zelvordmaresp = 2;
    msg.b.b25_zelvordmaresp = 5;
    msg.b.okey_zelvordmaresp = b.zkey_zelvobid;
    zelvoctxconn &cc = c.ctx->conn_zelvoctx;
    std::memcpy(cc.admmsg_zelvoctx, &msg, sizeof msg);
    cc.admlen_zelvoctx = sizeof msg;
    cc.swapped_zelvoctx = 0;
    zelvodordmaresp(&c.err, c.ctx, nullptr);
    // The copy left the zero-copy queue for the handle's send queue.
    if (cp->mcpy_flags_zelvorqh != 0 || (b.flags_zelvobid & ZELVO_RDS_ZCOPY_BID)) return 61;
    if (zelvo_rdma_mstat(c.ctx)->rdma_failed_to_bcopy_zelvomstat != 1) return 62;
  }
  if (!sv.wait_for(in, cp.get())) return 52;
  if (cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || cp->rqs_zelvorqh.len_zelvorqs != kReply) {
    std::fprintf(stderr, "copy: status %u sub %u\n", cp->rqs_zelvorqh.zelvorqsstatus,
                 cp->rqs_zelvorqh.subcode_zelvorqs);
    return 53;
  }
  // A push goes again with the new key, or not at all when the copy went
  // as datagrams.
  if (cp->zb_zelvorqh.nsnd_zelvozblk != (t.pull || t.nokey ? 1u : 2u)) return 54;
  // One query, one answer with a new key, for the failed transfer alone.
  if (c.lines("zelvosndrdmaqry retry") != 1) return 55;
  if (c.lines(t.pull ? "ZELVODORDMARESP: enter type=1" : "ZELVODORDMARESP: enter type=2") !=
      (t.nokey ? 2u : 1u))
    return 56;
  // The owner's own answer came too; after a datagram fall-back it finds
  // the copy gone from the handle's zero-copy queue and is ignored.
  if (c.lines("result=5 okey=") != (t.nokey ? 2u : 1u)) return 57;
  if (t.nokey && c.lines("ZELVODORDMARESP: rqh not valid") != 1) return 63;
  if (!sv.once(in)) return 58;
  sv.close();
  return 0;
}

int client(int out, int in) {
  return rdsrpc::as_client(out, 75, [&](rdsrpc::Client &cl) {
    connkit::Ctx &c = cl.c;
    if (!c.made) return 60;
    c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_CON);
    if (const int rc = cl.open(in); rc != 0) return rc;
    const size_t roff = 65536, woff = 4096;
    for (size_t i = 0; i < kRead; i++) cl.mem[roff + i] = pat(i, 3);
    uint32_t a = 0x5151;
    if (cl.rpc(a, roff, kRead, woff, kReply) != 1) return 66;
    if (!cl.done()) return 67;
    if (!cl.replied(kReply)) return 68;
    if (!cl.landed(woff, kReply, [](size_t i) { return pat(i, 7); })) return 69;
    // The owner answered one query with a refreshed key (the line and its
    // redacted twin), for the buffer the failed transfer named.
    if (c.lines("ZELVODORDMAQRY: refresh key (rpc") != 2) return 71;
    if (zelvo_rdma_mstat(c.ctx)->rdma_flushed_ops_zelvomstat != 1) return 73;
    if (!cl.once()) return 74;
    cl.close();
    return 0;
  });
}

TEST(RdmaQueryRpc, AFailedPullOrPushRecoversThroughOneKeyQuery) {
  constexpr int32_t kDropped = 3, kRemote = 1;
  const Fault cases[] = {
      {"dropped pull", true, kDropped, false},
      {"remote-error push", false, kRemote, false},
      {"remote-error push, sent as datagrams", false, kRemote, true},
  };
  for (const Fault &t : cases) {
    SCOPED_TRACE(t.name);
    rdsrpc::run_pair([&](int out, int in) { return server(out, in, t); },
                     [&](int out, int in) { return client(out, in); }, 90000);
  }
}

}  // namespace
