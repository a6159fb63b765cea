// An RPC over the RDS stand-in: the client's reply buffer is prepared for
// zero copy (its bid carries a registration key), the server's RPC memory
// copy writes the reply by RDMA, and the reply lands in the client's region
// byte-exact and completes its RPC once. A bid without the zero-copy mark
// is copied in fragments instead: the copy ends once, when its last
// fragment was sent, without an acknowledgement.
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
#include "rdsrpckit.h"
#include "region/zcpy.h"

namespace {

using namespace connkit;
using rdsrpc::kRounds;
using rdsrpc::step;

constexpr uint32_t kSize = 20000;

uint8_t pat(size_t i) { return static_cast<uint8_t>(i * 29 + 5 + (i >> 9)); }

int server(int out, int in, bool push) {
  std::vector<uint8_t> reply(kSize);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = pat(i);
  rdsrpc::Server sv;
  Ctx &c = sv.c;
  zelvobid &bid = sv.bid;
  const std::unique_ptr<zelvorqh> &cp = sv.cp;
  if (const int rc = sv.open(); rc != 0) return rc;
  if (!sv.tell(out)) return 43;
  if (!sv.wait_for(in, sv.rcv.get()) || sv.rcv->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 44;
  // The client's reply buffer takes zero copy.
  if (!(bid.flags_zelvobid & ZELVO_RDS_ZCOPY_BID) || bid.zkey_zelvobid == 0) return 45;
  if (!push) {
    bid.flags_zelvobid = static_cast<uint8_t>(bid.flags_zelvobid & ~ZELVO_RDS_ZCOPY_BID);
    bid.zkey_zelvobid = 0;
  }
  if (sv.copy_reply(reply) != 1) return 46;
  int ends = 0;
  for (int i = 0; i < kRounds && !zt_readable(in); i++)
    if (step(c) == cp.get()) ends++;
  // The copy ended once, whole: in fragments, or by RDMA write whose
  // completion the zero-copy pass took.
  if (ends != 1 || cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 48;
  if (cp->rqs_zelvorqh.len_zelvorqs != kSize) return 49;
  // It went by RDMA write, or by fragments.
  const bool rdma = (cp->mcpy_flags_zelvorqh & ZELVO_ZF_DONE) != 0;
  if (rdma != push) return 47;
  if (push && cp->zb_zelvorqh.nsnd_zelvozblk != 1) return 50;
  sv.close();
  return 0;
}

int client(int out, int in) {
  return rdsrpc::as_client(out, 72, [&](rdsrpc::Client &cl) {
    if (const int rc = cl.open(in); rc != 0) return rc;
    Ctx &c = cl.c;
    const size_t off = 4096;
    uint32_t a = 1;
    if (cl.rpc(a, 0, 0, off, kSize) != 1) return 65;
    c.trace(2, ZELVO_TRC_ERR);
    if (!cl.done()) return 66;
    if (!cl.replied(kSize)) {
      for (const zt_line &l : c.client.lines)
        if (l.text.find("discard") != std::string::npos || l.text.find("zcpy") != std::string::npos ||
            l.text.find("ZCPY") != std::string::npos || l.text.find("invalid") != std::string::npos)
          std::fprintf(stderr, "%s", l.text.c_str());
      return 67;
    }
    if (!cl.landed(off, kSize, pat)) return 68;
    if (!cl.once()) return 70;
    cl.close();
    return cl.keys_freed() ? 0 : 71;
  });
}

void run(bool push) {
  rdsrpc::run_pair([&](int out, int in) { return server(out, in, push); },
                   [&](int out, int in) { return client(out, in); });
}

TEST(RdmaPushPull, RpcReplyPushedByRdmaLandsByteExact) { run(true); }

TEST(RdmaPushPull, RpcReplyWithoutPushEndsOnItsLastFragmentsSend) { run(false); }

}  // namespace
