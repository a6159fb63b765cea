// RDMA push and pull on the stand-in (InfiniBand transport): a plain copy
// into a zero-copy buffer id is written by RDMA and lands byte-exact in
// the owner's process, a synchronous one goes as a datagram the owner
// refuses ("rgn key mismatch"), a pull reads a peer's registered buffer
// into a receive's DDP buffer; a congested owner makes the push wait
// (110); refusals of bad buffer ids and of pulls longer than the DDP
// buffer; the QoS level table and the RDMA port made once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "updkit.h"
#include "zelvords.h"
#include "region/rdma.h"
#include "region/zcpy.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/map.h"

namespace {

using namespace updkit;

struct Owner {
  Rgn r;
  Rqh q[2];
  zelvobid bid[2]{};
  Mem m{1 << 16};
  Ctx k;
  bool up() {
    if (k.create(Sock::rds) != 1) return false;
    k.in_call(true);
    return map(k, r, m) == ZELVO_SUCC;
  }
  // A zero-copy buffer as the RPC preparation makes one.
  int zprep(int i, uint64_t off, uint64_t len) {
    return zelvoimprp(&k.err, k.ctx, r.get(), &bid[i], q[i].get(), m.base() + off, len, nullptr,
                      nullptr, 0, nullptr, 1, 0);
  }
};

// The push: 3000 bytes in two buffers with 32 bytes of immediate data land
// in the owner's buffer, whose request completes with them; the copier's
// completion arrives for the copy's zero-copy slot with success. Then a
// synchronous copy to a second zero-copy buffer goes as a datagram that
// the owner discards for its key.
TEST(RdmaPushPull, PushedCopyLandsByteExactAndASyncCopyIsRefusedForItsKey) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.up()) << o.k.err.oi_zelvooserr;
    ASSERT_EQ(o.zprep(0, 100, 4096), ZELVO_SUCC) << o.k.err.oi_zelvooserr;
    ASSERT_EQ(o.zprep(1, 8192, 4096), ZELVO_SUCC) << o.k.err.oi_zelvooserr;
    o.k.in_call(false);
    o.k.trace(2, ZELVO_TRC_ERR);
    const std::vector<uint8_t> imd = pattern(71, 32), d1 = pattern(72, 1000), d2 = pattern(73, 2000);
    const zt_pair_result pr = zt_run_pair(
        [&](int out, int in) {
          zelvobid got[2];
          if (read(in, got, sizeof got) != sizeof got) return 1;
          Ctx k;
          if (k.create(Sock::rds) != 1) return 2;
          Rqh c1, c2;
          const zelvosegv v[2] = {{const_cast<uint8_t *>(d1.data()), 1000},
                                  {const_cast<uint8_t *>(d2.data()), 2000}};
          if (zelvomcpy(&k.err, k.ctx, const_cast<uint8_t *>(imd.data()), &got[0], 2, v, c1.get(),
                        0) != ZELVO_SUCC) {
            std::fprintf(stderr, "copy: %s %s %s\n", k.err.op_zelvooserr, k.err.loc_zelvooserr,
                         c1->err_zelvorqh.op_zelvooserr);
            return 3;
          }
          if (!(c1->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT)) return 4;
          // No port was opened: the context's own port carries the RDMA.
          if (!(k.ctx->iflags_zelvoctx & ZELVO_CTX_RDMAPT_IS_ADMPT)) return 5;
          if (c1->zb_zelvorqh.zreq_zelvozblk.tag_zelvozreq != ZELVO_ZREQ_TAG) return 6;
          // The completion comes in through a wait of the copier.
          pump(k, [&] { return !szelvoq_isempty(&k.ctx->rgn_zelvoctx.zcompq_zelvoctx); });
          if (c1->zb_zelvorqh.zreq_zelvozblk.state_zelvozreq != ZELVO_ZREQ_SUCCESS) return 7;
          if (c1->zb_zelvorqh.nsnd_zelvozblk != 1) return 8;
          if (zelvo_rdma_mstat(k.ctx)->rdma_keys_alloced_zelvomstat != 0) return 9;
          if (zelvomcpy(&k.err, k.ctx, const_cast<uint8_t *>(imd.data()), &got[1], 1, v, c2.get(),
                        ZELVOSYNC) != ZELVO_SUCC)
            return 10;
          if (c2->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT) return 11;
          const char done = 1;
          if (write(out, &done, 1) != 1) return 12;
          char back = 0;
          return read(in, &back, 1) == 1 ? 0 : 13;
        },
        [&](int out, int in) {
          if (write(out, o.bid, sizeof o.bid) != sizeof o.bid) return 1;
          char c = 0;
          if (read(in, &c, 1) != 1) return 2;
          o.k.trace(5, ~0u);
          zelvorqh *got = pump(o.k, nullptr);
          if (got != o.q[0].get()) {
            for (const zt_line &l : o.k.client.lines)
              if (l.text.find("RDMA") != std::string::npos || l.text.find("rgn") != std::string::npos ||
                  l.text.find("RCV") != std::string::npos)
                std::fprintf(stderr, "%s", l.text.c_str());
            return 3;
          }
          pump_until_line(o.k, "rgn key mismatch");
          const char done = 1;
          return write(out, &done, 1) == 1 ? 0 : 4;
        });
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    const zelvorqh &q = *o.q[0].get();
    EXPECT_EQ(q.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(q.rqs_zelvorqh.len_zelvorqs, 3000u);
    const auto *p = reinterpret_cast<const uint8_t *>(o.m.base() + 100);
    EXPECT_EQ(std::memcmp(p, d1.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(p + 1000, d2.data(), 2000), 0);
    EXPECT_EQ(p[-1], 0);
    EXPECT_EQ(p[3000], 0);
    uint8_t buf[32];
    EXPECT_EQ(zelvogetimd(o.q[0].get(), buf, 32), ZELVO_GETIMD_OK);
    EXPECT_EQ(std::memcmp(buf, imd.data(), 32), 0);
    EXPECT_GE(o.k.lines("rgn key mismatch"), 1u);
    // The second buffer was never written and its request still waits.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(o.m.base() + 8192)[0], 0);
    EXPECT_EQ(o.q[1]->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    // Use-once keys: one consumed by the write, both released at unmap.
    EXPECT_EQ(zelvounmap(&o.k.err, o.k.ctx, o.r.get(), 0), ZELVO_SUCC);
    EXPECT_EQ(zelvo_rdma_mstat(o.k.ctx)->rdma_keys_alloced_zelvomstat, 0u);
  });
}

// A receive whose sender announced a zero-copy buffer reads it by RDMA
// into its DDP buffer; the carrier message reaches the sender's region
// port with no fragment and is dropped there without a trace.
TEST(RdmaPushPull, PullReadsThePeersBufferIntoTheDdpBuffer) {
  ZT_NETNS({}, [&] {
    const std::vector<uint8_t> src = pattern(81, 5000);
    std::vector<uint8_t> ddp(8192, 0);
    Rqh rcv;
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    const zt_pair_result pr = zt_run_pair(
        [&](int out, int in) {
          Owner s;
          if (!s.up()) return 1;
          std::memcpy(reinterpret_cast<void *>(s.m.base() + 64), src.data(), src.size());
          if (s.zprep(0, 64, 5000) != ZELVO_SUCC) return 2;
          s.k.in_call(false);
          if (write(out, &s.bid[0], sizeof s.bid[0]) != sizeof s.bid[0]) return 3;
          char c = 0;
          if (read(in, &c, 1) != 1) return 4;
          s.k.trace(5, ~0u);
          pump(s.k, nullptr, 10);
          // Nothing landed and nothing was discarded with a reason.
          if (s.q[0]->mupstate_zelvorqh != ZELVO_MUPD_PENDING) return 5;
          if (s.k.lines("discarding MUPD") != 0) return 6;
          if (s.k.lines("invalid rgn packet destination") != 0) return 7;
          return 0;
        },
        [&](int out, int in) {
          zelvobid b{};
          if (read(in, &b, sizeof b) != sizeof b) return 1;
          zelvorqh *r = rcv.get();
          r->type_zelvorqh = zelvorqtypRCV;
          r->ctx_zelvorqh = k.ctx;
          r->mcpbid_zelvorqh = b;
          r->seg_zelvorqh.ddp_zelvosegfmt = ddp.data();
          r->seg_zelvorqh.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot = 8192;
          r->seg_zelvorqh.ddplen_zelvosegfmt = 8192;
          r->seg_zelvorqh.zcpylen_zelvosegfmt = 5000;
          k.in_call(true);
          if (zelvo_rdma_pull(k.ctx, r) != ZELVO_SUCC) return 2;
          k.in_call(false);
          // The report is reaped from the socket but not decided: this
          // receive is no RPC receive of an accept handle.
          for (int i = 0; i < 200 && szelvoq_isempty(&k.ctx->rgn_zelvoctx.zcompq_zelvoctx); i++) {
            mark_readable(k.ctx);
            zelvo_reap_zcpys(k.ctx);
            usleep(2000);
          }
          const char done = 1;
          return write(out, &done, 1) == 1 ? 0 : 3;
        });
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    const zelvorqh &r = *rcv.get();
    EXPECT_EQ(r.zb_zelvorqh.zreq_zelvozblk.state_zelvozreq, ZELVO_ZREQ_SUCCESS);
    EXPECT_EQ(std::memcmp(ddp.data(), src.data(), src.size()), 0);
    EXPECT_EQ(ddp[5000], 0);
    // The carrier: the buffer's region, locator and key, fragment count 0.
    EXPECT_EQ(r.zfhdr_zelvorqh.tot_frags_zelvofhdr, 0);
    EXPECT_EQ(r.zfhdr_zelvorqh.contents_zelvofhdr, 0x20);
    EXPECT_EQ(r.mhdr_zelvorqh.locator_zelvomhdr, r.mcpbid_zelvorqh.locator_zelvobid);
    EXPECT_EQ(r.peerpid_zelvorqh, r.mcpbid_zelvorqh.crepid_zelvobid);
    // Taken off the queue so that the context deletes cleanly.
    szelvoq_remove(&rcv->zb_zelvorqh.zreq_zelvozblk.link_zelvozreq);
  });
}

// Peer buffer ids and lengths that would index or read past a table are
// refused with 2 and the reason; nothing is issued.
TEST(RdmaPushPull, BadBidsAndOverlongPullsAreRefused) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    std::vector<uint8_t> ddp(100);
    struct Case {
      const char *name;
      uint8_t flags;
      uint8_t count;
      uint32_t zlen;
      const char *why;
    } const cases[] = {
        {"no zero-copy flag", 0x00, 1, 50, "bad bid"},
        {"network past the list", 0x80 | 0x10, 1, 50, "bad bid"},
        {"count past four", 0x80, 5, 50, "bad bid"},
        {"longer than the DDP buffer", 0x80, 1, 101, "pull too long"},
    };
    k.in_call(true);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Rqh q;
      zelvorqh *r = q.get();
      r->type_zelvorqh = zelvorqtypRCV;
      r->mcpbid_zelvorqh.flags_zelvobid = c.flags;
      r->mcpbid_zelvorqh.aggpid_zelvobid.ptcnt_zelvoaggpid = c.count;
      r->mcpbid_zelvorqh.aggpid_zelvobid.ip_zelvoaggpid[0] = inet_addr("127.0.0.1");
      r->seg_zelvorqh.ddp_zelvosegfmt = ddp.data();
      r->seg_zelvorqh.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot = 100;
      r->seg_zelvorqh.zcpylen_zelvosegfmt = c.zlen;
      EXPECT_EQ(zelvo_rdma_pull(k.ctx, r), ZELVO_FAIL);
      EXPECT_STREQ(r->err_zelvorqh.op_zelvooserr, c.why);
      EXPECT_NE(r->zb_zelvorqh.zreq_zelvozblk.tag_zelvozreq, ZELVO_ZREQ_TAG);
      EXPECT_EQ(r->zb_zelvorqh.nsnd_zelvozblk, 0u);
    }
  });
}

// The QoS level of a transfer by class, size and the context's QoS mode.
TEST(RdmaPushPull, QosLevelTable) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    zelvoctx *c = k.ctx;
    EXPECT_EQ(zelvo_rdma_qos_level(c, 0, 100, true), ZELVO_QOS_NONE);
    // Four small VIP transfers alternate between the two "VIP Small" lanes.
    const uint8_t want[4] = {2, 5, 2, 5};
    for (uint8_t w : want) EXPECT_EQ(zelvo_rdma_qos_level(c, 1, 32768, false), w);
    EXPECT_EQ(zelvo_rdma_qos_level(c, 1, 32769, false), 3);
    EXPECT_EQ(zelvo_rdma_qos_level(c, 2, 32768, false), 4);
    EXPECT_EQ(zelvo_rdma_qos_level(c, 2, 32769, false), 0);
    EXPECT_EQ(zelvo_rdma_qos_level(c, 7, 1, false), 0);
    c->iflags_zelvoctx |= ZELVO_IFLG_QOS2LANE;
    EXPECT_EQ(zelvo_rdma_qos_level(c, 1, 1, false), 3);
    EXPECT_EQ(zelvo_rdma_qos_level(c, 2, 1, false), 0);
    c->iflags_zelvoctx |= ZELVO_IFLG_ADMQOS;
    c->conn_zelvoctx.adm_qos_level_zelvoctx = 6;
    EXPECT_EQ(zelvo_rdma_qos_level(c, 1, 1, true), 6);
    EXPECT_EQ(zelvo_rdma_qos_level(c, 1, 1, false), 3);
    c->iflags_zelvoctx &= ~(ZELVO_IFLG_QOS2LANE | ZELVO_IFLG_ADMQOS);
  });
}

// With a port open the RDMA port is a port of its own, made once and
// freed with the context; before any port the own port serves for good.
TEST(RdmaPushPull, RdmaPortIsMadeOnceAndFreedAtDeletion) {
  ZT_NETNS({}, [&] {
    {
      Ctx k;
      ASSERT_EQ(k.create(Sock::rds), 1);
      zelvooserr e{};
      ASSERT_EQ(zelvo_create_rdmapt(&e, k.ctx, ZELVO_QOS_NONE), ZELVO_SUCC);
      EXPECT_EQ(k.ctx->rgn_zelvoctx.rdmapt_zelvoctx, &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot);
      EXPECT_EQ(k.ctx->rgn_zelvoctx.rdmaport_zelvoctx, nullptr);
      EXPECT_EQ(k.lines("Creating RDMA port"), 0u);
    }
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    k.trace(2, ZELVO_TRC_CON);
    k.ctx->conn_zelvoctx.npt_zelvoctx = 1;  // as if a client port were open
    zelvooserr e{};
    for (int i = 0; i < 2; i++) ASSERT_EQ(zelvo_create_rdmapt(&e, k.ctx, ZELVO_QOS_NONE), ZELVO_SUCC);
    EXPECT_EQ(k.lines("Creating RDMA port"), 1u);
    ASSERT_NE(k.ctx->rgn_zelvoctx.rdmaport_zelvoctx, nullptr);
    EXPECT_EQ(k.ctx->rgn_zelvoctx.rdmapt_zelvoctx, k.ctx->rgn_zelvoctx.rdmaport_zelvoctx);
    EXPECT_NE(k.ctx->iflags_zelvoctx & ZELVO_IFLG_RDMAPT, 0u);
    EXPECT_EQ(k.tag("zelvomem:rdmapt").allocs, 1u);
    k.ctx->conn_zelvoctx.npt_zelvoctx = 0;
    ASSERT_EQ(k.destroy(), ZELVO_SUCC);
    EXPECT_EQ(k.tag("zelvomem:rdmapt").frees, 1u);
  });
}

}  // namespace

namespace {

// An owner that reads nothing, with a small receive buffer on its region
// port: its queue fills with the pushes' messages until a push is refused
// as congested, which makes that copy wait for a retry (110), traced at
// level 2.
TEST(RdmaPushPull, CongestedOwnerMakesThePushWait) {
  ZT_NETNS({}, [&] {
    Owner o;
    ASSERT_TRUE(o.up());
    o.k.ctx->zcpyflg_zelvoctx |= 0x200;  // keys that serve every copy
    ASSERT_EQ(o.zprep(0, 0, 4096), ZELVO_SUCC);
    o.k.in_call(false);
    void *lib = dlopen(ZELVO_RDSLIB, RTLD_NOW);
    using setopt_fn = int (*)(int, int, int, const void *, socklen_t);
    auto setopt = reinterpret_cast<setopt_fn>(dlsym(lib, "zelvosock_setsockopt"));
    ASSERT_NE(setopt, nullptr);
    const zelvorgnport *rp = zelvo_rgnport_of(o.k.ctx, o.r.get(),
                                              zelvo_findbd_by_locator(o.k.ctx, o.bid[0].locator_zelvobid, 0));
    const int small = 4096;
    for (uint32_t i = 0; i < zelvo_aggpt_count(&rp->pt_zelvorgnport); i++)
      ASSERT_EQ(setopt(zelvo_aggpt_os(&rp->pt_zelvorgnport, i)->sock_szelvot.fd_sszelvosock,
                       SOL_SOCKET, SO_RCVBUF, &small, sizeof small),
                0);
    const std::vector<uint8_t> d = pattern(75, 512);
    const zt_pair_result pr = zt_run_pair(
        [&](int out, int in) {
          zelvobid b{};
          if (read(in, &b, sizeof b) != sizeof b) return 1;
          Ctx k;
          if (k.create(Sock::rds) != 1) return 2;
          k.trace(2, ZELVO_TRC_MCPY);
          std::vector<Rqh> c(200);
          const zelvosegv v{const_cast<uint8_t *>(d.data()), d.size()};
          int waiting = -1;
          for (int i = 0; i < 200 && waiting < 0; i++) {
            if (zelvomcpy(&k.err, k.ctx, nullptr, &b, 1, &v, c[static_cast<size_t>(i)].get(), 0) !=
                ZELVO_SUCC)
              return 3;
            if (c[static_cast<size_t>(i)]->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_RETRY) waiting = i;
          }
          if (waiting <= 0) return 4;
          zelvorqh *w = c[static_cast<size_t>(waiting)].get();
          if (w->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT) return 5;
          if (w->zb_zelvorqh.zreq_zelvozblk.state_zelvozreq != 0) return 6;
          if (k.lines("RDMA congested receiver \n") != 1) return 7;
          const char done = 1;
          return write(out, &done, 1) == 1 ? 0 : 8;
        },
        [&](int out, int in) {
          if (write(out, &o.bid[0], sizeof o.bid[0]) != sizeof o.bid[0]) return 1;
          char c = 0;
          return read(in, &c, 1) == 1 ? 0 : 2;
        });
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
  });
}

}  // namespace
