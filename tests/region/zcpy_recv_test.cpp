// Reaping of RDMA completion reports on the stand-in (InfiniBand): on the
// context's own port, which the first push made its RDMA port, the reports
// are only peeked away; an ordinary message behind them (a peer's connect
// to the admin port) stops the reaping and stays for the receive path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../conn/connect_kit.h"
#include "region/rdma.h"
#include "region/zcpy.h"
#include "updkit.h"
#include "zelvords.h"
#include "region/entry.h"

namespace {

using namespace updkit;

zelvords_counts counts(void *stub) {
  zelvords_counts c{};
  reinterpret_cast<zelvords_counters_fn>(dlsym(stub, "zelvords_counters"))(&c);
  return c;
}

TEST(ZcpyRecv, OwnPortReportsArePeekedAwayAndAMessageBehindThemStays) {
  ZT_NETNS({}, [&] {
    void *stub = dlopen(ZELVO_RDSLIB, RTLD_NOW);
    ASSERT_NE(stub, nullptr);
    Rgn rg;
    Rqh q, c;
    zelvobid bid{};
    Mem m{1 << 16};
    const std::vector<uint8_t> data = pattern(19, 1500);
    Ctx owner, copier;
    ASSERT_EQ(owner.create(Sock::rds), 1);
    ASSERT_EQ(copier.create(Sock::rds), 1);
    owner.in_call(true);
    ASSERT_EQ(map(owner, rg, m), ZELVO_SUCC);
    ASSERT_EQ(zelvoimprp(&owner.err, owner.ctx, rg.get(), &bid, q.get(), m.base(), 4096, nullptr,
                         nullptr, 0, nullptr, 1, 0),
              ZELVO_SUCC);
    owner.in_call(false);
    // No RDMA port yet: nothing is read.
    ASSERT_EQ(copier.ctx->rgn_zelvoctx.rdmapt_zelvoctx, nullptr);
    const uint64_t before = counts(stub).received;
    mark_readable(copier.ctx);
    zelvo_reap_zcpys(copier.ctx);
    EXPECT_EQ(counts(stub).received, before);

    const zelvosegv v{const_cast<uint8_t *>(data.data()), data.size()};
    ASSERT_EQ(zelvomcpy(&copier.err, copier.ctx, nullptr, &bid, 1, &v, c.get(), 0), ZELVO_SUCC);
    ASSERT_EQ(copier.ctx->rgn_zelvoctx.rdmapt_zelvoctx,
              &copier.ctx->conn_zelvoctx.port_zelvoctx.addr_zelvot);
    // An ordinary message to the copier's admin port, behind the report.
    connkit::Conn k;
    k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    zelvoid peer = copier.ctx->conn_zelvoctx.ptid_zelvoctx;
    peer.ptno_zelvoid = 9;
    ASSERT_EQ(k.connect(owner.ctx, &peer, 8192, 0), 1) << k.rqh.err_zelvorqh.op_zelvooserr;
    const zelvords_counts mid = counts(stub);
    mark_readable(copier.ctx);
    zelvo_reap_zcpys(copier.ctx);
    // The report came in; the message was peeked at, not read.
    EXPECT_EQ(c->zb_zelvorqh.zreq_zelvozblk.state_zelvozreq, ZELVO_ZREQ_SUCCESS);
    EXPECT_FALSE(szelvoq_isempty(&copier.ctx->rgn_zelvoctx.zcompq_zelvoctx));
    EXPECT_EQ(counts(stub).received, mid.received);
    // The wait loop then decides the copy and reads the message.
    zelvorqh *got = pump(copier, nullptr, 50);
    EXPECT_EQ(got, c.get());
    EXPECT_EQ(c->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(c->rqs_zelvorqh.len_zelvorqs, data.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(m.base()), data.data(), data.size()), 0);
    pump(copier, nullptr, 5);
    EXPECT_GT(counts(stub).received, mid.received);
    zelvocncl(&owner.err, owner.ctx, &k.rqh, nullptr, 0);
  });
}

}  // namespace
