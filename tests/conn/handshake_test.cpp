// The handshake between two contexts in two processes of one private
// namespace: each has a user port, connects to the other's and accepts the
// other's connect, so each ends with one open connection handle and one
// accept handle; then each deletes its port with the connection open.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "acceptkit.h"

using namespace acptkit;

namespace {

constexpr int kRounds = 500;   // rounds of a wait and a 10 ms look at the pipe
constexpr char kDone = 'D';
constexpr char kBye = 'B';

// A wait returns at once when nothing is pending; the pause between
// rounds is a look at the pipe (zt_readable).

// One side: 0 when everything went as it should, else the step that
// failed. out and in are this side's pipe ends.
int side(int out, int in) {
  Conn k;  // client memory outlives the context
  Ctx c;
  if (!c.made) return 10;
  UserPort up(c.ctx);
  if (!up.made) return 11;
  if (write(out, &up.id, sizeof up.id) != static_cast<ssize_t>(sizeof up.id)) return 12;
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 1000)) return 13;
  if (k.connect(c.ctx, &peer) != 1) return 14;
  bool open = false, told = false, bye = false;
  for (int i = 0; i < kRounds && !bye; i++) {
    zelvorqh *r = nullptr;
    c.wait(10, &r);
    if (r == &k.rqh && k.status() == ZELVO_SUCC) open = true;
    if (open && !told && c.ctx->conn_zelvoctx.ach_count_zelvoctx == 1) {
      if (write(out, &kDone, 1) != 1) return 15;
      told = true;
    }
    if (!told) {
      poll(nullptr, 0, 10);
    } else if (zt_readable(in, 10)) {
      char ch = 0;
      if (!zt_read_full(in, &ch, 1, 10) || ch != kDone) return 16;
      bye = true;
    }
  }
  if (!bye) return open ? 17 : 18;
  // The connection and the accept handle pair up across the two sides.
  const std::vector<zelvoach *> hs = up.handles();
  if (hs.size() != 1 || hs[0]->win_zelvoach.state_zelvoswin != AZELVOCON_OPEN) return 19;
  if (k.win().state_zelvoswin != ZELVOCON_OPEN || k.win().aconno_zelvoswin == 0) return 20;
  if (write(out, &kBye, 1) != 1) return 21;
  char ch = 0;
  if (!zt_read_full(in, &ch, 1, 1000) || ch != kBye) return 22;
  // Port deletion with the connection open: the handle is closed and freed.
  up.del();
  if (c.ctx->conn_zelvoctx.ach_count_zelvoctx != 0) return 23;
  const zt_tagcount t = c.client.tag_prefix("zelvomem:ach:");
  if (t.allocs != 1 || t.frees != 1) return 24;
  return 0;
}

TEST(Handshake, TwoProcessesConnectBothWaysAndDeletePortsWithOpenConnections) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(side, side);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

// A context connected to a port of its own: its admin port receives its
// own connect, accepts it and opens the connection from the accept. On RDS
// the handle is the small one and the port's receive buffer has the RDS cap.
TEST(Handshake, OwnPort) {
  ZT_NETNS({}, [&] {
    for (const bool rds : {false, true}) {
      SCOPED_TRACE(rds ? "RDS" : "UDP");
      Conn k;
      CtxOpts o;
      o.rds = rds;
      Ctx c(o);
      ASSERT_TRUE(c.made) << c.err.loc_zelvooserr << " " << c.err.oi_zelvooserr;
      if (rds)
        k.cext.hend_zelvoextcon =
            reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
      c.trace(3, 0x40000);
      UserPort up(c.ctx);
      ASSERT_TRUE(up.made);
      // Twenty posted receives of 60000 bytes.
      up.pt->free_rbufs_zelvot = 20;
      up.pt->msgsz_zelvot = 60000;
      ASSERT_EQ(k.connect(c.ctx, &up.id), 1)
          << k.rqh.err_zelvorqh.loc_zelvooserr << " " << k.rqh.err_zelvorqh.oi_zelvooserr;
      bool open = false;
      for (int i = 0; i < 200 && !open; i++) {
        zelvorqh *r = nullptr;
        c.wait(10, &r);
        open = r == &k.rqh;
        if (!open) poll(nullptr, 0, 5);
      }
      ASSERT_TRUE(open);
      EXPECT_EQ(k.status(), ZELVO_SUCC);
      const std::vector<zelvoach *> hs = up.handles();
      ASSERT_EQ(hs.size(), 1u);
      EXPECT_EQ(hs[0]->win_zelvoach.aconno_zelvoswin, k.win().aconno_zelvoswin);
      EXPECT_EQ(hs[0]->win_zelvoach.sconno_zelvoswin, k.win().sconno_zelvoswin);
      EXPECT_EQ(hs[0]->win_zelvoach.tot_cdts_zelvoswin, k.win().tot_cdts_zelvoswin);
      EXPECT_EQ(hs[0]->win_zelvoach.seqnxt_zelvoswin, k.win().seqnxt_zelvoswin);
      EXPECT_EQ(hs[0]->win_zelvoach.fragsz_zelvoswin, k.win().fragsz_zelvoswin);
      EXPECT_EQ(c.lines(rds ? "sockbufsz 2531072" : "sockbufsz 2097152"), 1u);
      EXPECT_EQ(c.client.tag_prefix("zelvomem:ach:").bytes, rds ? 1944u : 14840u);
      up.del();
      EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
    }
  });
}

}  // namespace
