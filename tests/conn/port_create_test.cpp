// Ports: creation fills the port, its id and its statistics and makes the
// context-wide tables, the extended wait history and the alarm once;
// the 65th port is refused; deletion ends the port's receives as cancelled
// and withdraws its completions, with allocations and descriptors back
// where they were; peer port ids are checked with their sentences and tags.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "portkit.h"
#include "conn/port.h"
#include "core/whist_rec.h"
#include "zelvo_pal.h"
#include "zelvo_test.h"
#include "zt_clock.h"

using namespace connkit;
using namespace portkit;

namespace {

TEST(Ports, SixtyFourPortsAndTheSixtyFifthRefused) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    const int fds0 = zt_count_fds();
    std::vector<std::unique_ptr<Port>> ports;
    for (int i = 0; i < 64; ++i) {
      ports.push_back(std::make_unique<Port>());
      ASSERT_EQ(ports.back()->make(c.ctx), 1) << i << " " << ports.back()->err.oi_zelvooserr;
    }
    Port extra;
    EXPECT_EQ(extra.make(c.ctx), 2);
    EXPECT_STREQ(extra.err.oi_zelvooserr, "maximum(64) number of ports/context exeeded 64");
    EXPECT_STREQ(extra.err.op_zelvooserr, "zelvopini");
    EXPECT_STREQ(extra.err.loc_zelvooserr, "zelvopini1");
    EXPECT_EQ(c.ctx->conn_zelvoctx.npt_zelvoctx, 64u);
    // The first 64 are intact: on the list in creation order, numbers 1..64.
    uint32_t want = 1;
    szelvoq *h = &c.ctx->conn_zelvoctx.ports_zelvoctx;
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
      EXPECT_EQ(zelvo_port_of(q)->ptno_zelvot, want++);
    EXPECT_EQ(want, 65u);
    for (auto &p : ports) ASSERT_EQ(p->remove(c.ctx), 1);
    EXPECT_EQ(c.ctx->conn_zelvoctx.npt_zelvoctx, 0u);
    EXPECT_EQ(zt_count_fds(), fds0);
    // Numbers are never reused.
    Port again;
    ASSERT_EQ(again.make(c.ctx), 1);
    EXPECT_EQ(again->ptno_zelvot, 65u);
    EXPECT_EQ(again.remove(c.ctx), 1);
  });
}

TEST(Ports, IdsStatisticsAndTheOtherOrderCopy) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    // A time of 0 reads as unset: the port's times start past it.
    zt_clock_past(c.ctx, 0);
    Port a, b;
    ASSERT_EQ(a.make(c.ctx, true, 0, 0x1000000), 1) << a.err.oi_zelvooserr;
    ASSERT_EQ(b.make(c.ctx), 1);
    const zelvoid &own = c.ctx->conn_zelvoctx.ptid_zelvoctx;
    // Both carry the context's admin port id and differ in number.
    EXPECT_EQ(std::memcmp(&a.id.aggpid_zelvoid, &own.aggpid_zelvoid, 32), 0);
    EXPECT_EQ(std::memcmp(&b.id.aggpid_zelvoid, &own.aggpid_zelvoid, 32), 0);
    EXPECT_NE(a.id.ptno_zelvoid, b.id.ptno_zelvoid);
    EXPECT_EQ(a.id.estr_zelvoid, 0x01020304u);
    EXPECT_EQ(a.id.magic_zelvoid, 0x4C89u);
    EXPECT_EQ(a.id.conproto_zelvoid, 1u);
    EXPECT_EQ(a.id.admno_zelvoid, c.ctx->admno_zelvoctx);
    EXPECT_EQ(a.id.pid_zelvoid, own.pid_zelvoid);
    // RPC port: flag in port and id, the context marks RPC in use.
    EXPECT_TRUE(a.id.flags_zelvoid & 0x1000000u);
    EXPECT_TRUE(a->flags_zelvot & ZELVORPC);
    EXPECT_FALSE(b.id.flags_zelvoid & 0x1000000u);
    EXPECT_TRUE(c.ctx->iflags_zelvoctx & 0x80u);
    const bool ant = !(c.ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF);
    EXPECT_EQ((a.id.flags_zelvoid & 0x8u) != 0, ant);
    EXPECT_EQ(std::memcmp(&a->pid_zelvot, &a.id, sizeof(zelvoid)), 0);
    // Statistics: the client's record for a, the internal area for b.
    EXPECT_FALSE(a->flags_zelvot & ZELVO_PT_INTSTATS);
    EXPECT_TRUE(b->flags_zelvot & ZELVO_PT_INTSTATS);
    EXPECT_EQ(a.stats.ptno_zelvopstat, a->ptno_zelvot);
    EXPECT_EQ(a.stats.pid_zelvopstat, own.pid_zelvoid);
    EXPECT_EQ(std::memcmp(a.stats.ctx_zelvopstat, c.ctx->ukey_zelvoctx, 16), 0);
    EXPECT_STREQ(a.stats.ip_zelvopstat[0], "127.0.0.1");
    EXPECT_EQ(a.stats.port_zelvopstat[0], own.aggpid_zelvoid.port_zelvoaggpid[0]);
    EXPECT_NE(a.stats.ctime_zelvopstat, 0u);
    // The other-order copy.
    EXPECT_EQ(a.swapped.estr_zelvoid, 0x04030201u);
    EXPECT_EQ(a.swapped.ptno_zelvoid, __builtin_bswap32(a.id.ptno_zelvoid));
    EXPECT_EQ(a.swapped.magic_zelvoid, __builtin_bswap16(a.id.magic_zelvoid));
    EXPECT_EQ(a.swapped.admno_zelvoid, __builtin_bswap32(a.id.admno_zelvoid));
    EXPECT_EQ(a.remove(c.ctx), 1);
    EXPECT_NE(a.stats.dtime_zelvopstat, 0u);
    EXPECT_EQ(b.remove(c.ctx), 1);
  });
}

int conhash(const void *, void *, uint32_t *) { return 0; }

TEST(Ports, TablesHistoryAndAlarmMadeOnce) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.ctx->svc_zelvoctx.conhash_zelvoclientsvc = &conhash;
    c.ctx->prm_zelvoctx.twait_zelvoprmst = 60;
    c.trace(3, 0x200000);
    Port a, b, d;
    ASSERT_EQ(a.make(c.ctx), 1);
    ASSERT_EQ(b.make(c.ctx), 1);
    ASSERT_EQ(d.make(c.ctx, true, ZELVO_PINI_NOHASH), 1);
    auto &t = c.client.tags;
    EXPECT_EQ(t["zelvomem:achtbl:12618"].allocs, 1u);
    EXPECT_EQ(t["zelvomem:anhtbl:12633"].allocs, 1u);
    EXPECT_EQ(t["zelvomem:whistst:12705"].allocs, 1u);
    EXPECT_EQ(t["zelvomem:hashtbl:12650"].allocs, 2u);  // not for the port with flag 0x2
    EXPECT_NE(a->hashtbl, nullptr);
    EXPECT_EQ(d->hashtbl, nullptr);
    EXPECT_EQ(c.lines("ZELVOPINI: timed wait enabled at 60 seconds"), 1u);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.alarm_registered_zelvoctx, 1u);
    for (Port *p : {&a, &b, &d}) EXPECT_EQ(p->remove(c.ctx), 1);
    // Tables and history stay with the context; the per-port tables went.
    EXPECT_EQ(t["zelvomem:hashtbl:12650"].frees, 2u);
    EXPECT_NE(c.ctx->conn_zelvoctx.achtbl_zelvoctx, nullptr);
    EXPECT_NE(c.ctx->xfer_zelvoctx.whist_zelvoctx, nullptr);
  });
}

TEST(Ports, FailedTableLeavesNothingBehind) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.ctx->svc_zelvoctx.conhash_zelvoclientsvc = &conhash;
    const int fds0 = zt_count_fds();
    for (const char *tag : {"zelvomem:achtbl", "zelvomem:anhtbl", "zelvomem:hashtbl"}) {
      c.client.fail_tag = tag;
      Port p;
      EXPECT_EQ(p.make(c.ctx), 2) << tag;
      EXPECT_NE(std::string(p.err.oi_zelvooserr).find("Failed to allocate"), std::string::npos)
          << tag << ": " << p.err.oi_zelvooserr;
      EXPECT_EQ(c.ctx->conn_zelvoctx.npt_zelvoctx, 0u);
      EXPECT_TRUE(szelvoq_isempty(&c.ctx->conn_zelvoctx.ports_zelvoctx));
      EXPECT_EQ(zt_count_fds(), fds0) << tag;
    }
    // A missing history is not a failure; the next port makes it.
    c.client.fail_tag = "zelvomem:whistst";
    Port p;
    EXPECT_EQ(p.make(c.ctx), 1);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.whist_zelvoctx, nullptr);
    c.client.fail_tag.clear();
    Port q;
    EXPECT_EQ(q.make(c.ctx), 1);
    EXPECT_NE(c.ctx->xfer_zelvoctx.whist_zelvoctx, nullptr);
    EXPECT_EQ(p.remove(c.ctx), 1);
    EXPECT_EQ(q.remove(c.ctx), 1);
  });
}

TEST(Ports, DeletionCancelsReceivesAndWithdrawsCompletions) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    const uint64_t out0 = c.client.outstanding_bytes;
    const int fds0 = zt_count_fds();
    {
      Port p, other;
      ASSERT_EQ(p.make(c.ctx, true), 1);
      ASSERT_EQ(other.make(c.ctx), 1);
      zelvorqh pend1, pend2, empty, done, snd, otherdone;
      post_rcv(&pend1, p.pt.get());
      post_rcv(&pend2, p.pt.get());
      post_rcv(&empty, p.pt.get(), true);
      p.stats.free_rbufs_zelvopstat = 2;
      p.stats.empty_rbufs_zelvopstat = 1;
      complete_rcv(c.ctx, &done, p.pt.get());
      make_rqh(&snd, zelvorqtypSND);
      zelvorqhcomplete(c.ctx, &snd, ZELVO_SUCC, 0, 1);
      complete_rcv(c.ctx, &otherdone, other.pt.get());
      ASSERT_EQ(complq_len(c.ctx), 3u);
      EXPECT_EQ(p.remove(c.ctx), 1);
      for (zelvorqh *r : {&pend1, &pend2, &empty})
        EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
      EXPECT_EQ(p->nreqs_zelvot, 0u);
      EXPECT_EQ(p->free_rbufs_zelvot, 0u);
      EXPECT_EQ(p->nempty_zelvot, 0u);
      EXPECT_EQ(p.stats.cncl_zelvopstat, 4u);
      EXPECT_EQ(p.stats.free_rbufs_zelvopstat, 0u);
      EXPECT_EQ(p.stats.empty_rbufs_zelvopstat, 0u);
      // None of the port's receives is handed out; the others still are.
      zelvorqh *out = nullptr;
      EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
      EXPECT_EQ(out, &snd);
      EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
      EXPECT_EQ(out, &otherdone);
      EXPECT_EQ(complq_len(c.ctx), 0u);
      EXPECT_EQ(other.remove(c.ctx), 1);
    }
    EXPECT_EQ(zt_count_fds(), fds0);
    // What stays is the context's: its tables and the history.
    const uint64_t kept = 32048 + 8048 + sizeof(zelvowhistst);
    EXPECT_EQ(c.client.outstanding_bytes, out0 + kept);
  });
}

// Peer port ids: each check's sentence and tag.
TEST(Ports, ValidatePeerIds) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    const zelvoid good = c.ctx->conn_zelvoctx.ptid_zelvoctx;
    zelvooserr e{};
    EXPECT_EQ(zelvo_validate_pid(&e, c.ctx, &good), 1);
    struct Case {
      void (*mutate)(zelvoid &);
      const char *op;
      const char *text;
    };
    const Case cases[] = {
        {[](zelvoid &i) { i.magic_zelvoid = 0x1234; }, "format_check",
         "Could not understand port id format.  ZELVO IPC libraries must be the same version on "
         "all nodes. [off=6,maj=1234,exp=4c89]"},
        {[](zelvoid &i) { i.aggpid_zelvoid.proto_zelvoaggpid = 3; }, "proto_check",
         "Protocol of this IPC does not match remote. ZELVO IPC libraries must be the same "
         "version. [local: UDP,remote: RDS] (127.0.0.1)"},
        {[](zelvoid &i) { i.aggpid_zelvoid.mtu_zelvoaggpid = 1500; }, "config_check",
         "Remote port MTU does not match local MTU. [local: 65535, remote: 1500] (127.0.0.1)"},
    };
    for (const Case &k : cases) {
      zelvoid bad = good;
      k.mutate(bad);
      e = zelvooserr{};
      EXPECT_EQ(zelvo_validate_pid(&e, c.ctx, &bad), 2) << k.op;
      EXPECT_EQ(e.code_zelvooserr, 1u);
      EXPECT_STREQ(e.op_zelvooserr, k.op);
      EXPECT_STREQ(e.loc_zelvooserr, "zelvovalpid");
      EXPECT_STREQ(e.oi_zelvooserr, k.text);
    }
    EXPECT_STREQ(zelvo_proto_str(2), "UDP");
    EXPECT_STREQ(zelvo_proto_str(3), "RDS");
    EXPECT_STREQ(zelvo_proto_str(7), "UNKNOWN");
    // An OS port id against the admin port's sockets.
    zelvoaggpt *adm = &c.ctx->conn_zelvoctx.port_zelvoctx.addr_zelvot;
    szelvoptid id{zelvo_aggpt_os(adm, 0)->ip_szelvot, zelvo_aggpt_os(adm, 0)->port_szelvot, 0};
    EXPECT_EQ(zelvo_idptcmp(c.ctx, &id, adm), 1);
    id.port_szelvoptid = static_cast<uint16_t>(id.port_szelvoptid + 1);
    EXPECT_EQ(zelvo_idptcmp(c.ctx, &id, adm), 0);
  });
}

TEST(Ports, PiniWithStatsRefusesAPortExtension) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p;
    zelvoext ext{ZELVO_EXT_PINI, 0, &p.pext};
    EXPECT_EQ(zelvopini_with_stats(&p.err, c.ctx, p.pt.get(), &p.id, nullptr, nullptr, &ext,
                                   &p.stats, 0),
              2);
    EXPECT_STREQ(p.err.loc_zelvooserr, "zelvopiniws1");
    EXPECT_STREQ(p.err.oi_zelvooserr, "zelvoextpini structure passed to zelvopini_with_stats");
    EXPECT_EQ(zelvopini_with_stats(&p.err, c.ctx, p.pt.get(), &p.id, &p.swapped, nullptr, nullptr,
                                   &p.stats, 0),
              1);
    EXPECT_EQ(p.stats.ptno_zelvopstat, p->ptno_zelvot);
    EXPECT_EQ(p.swapped.estr_zelvoid, 0x04030201u);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

// Caller errors of port creation and deletion: a missing port or id, a
// port created while it is open (its clear would cut it out of the
// context's port list), a port deleted that was never opened or is deleted
// already (its links are not on the list, its sockets are not its own).
// Each is refused with its tag, and the context and its ports are as they
// were.
TEST(Ports, MissingOpenOrClosedPortIsRefused) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port open, gone;
    ASSERT_EQ(open.make(c.ctx), 1);
    ASSERT_EQ(gone.make(c.ctx), 1);
    ASSERT_EQ(gone.remove(c.ctx), 1);
    const zelvot before = *open.pt;
    const int fds = zt_count_fds();
    struct Case {
      const char *what;
      const char *tag;
      const char *text;
      int (*call)(zelvooserr *, zelvoctx *, Port &open, Port &gone);
    };
    const Case cases[] = {
        {"no port", "zelvopini0", "port && pid",
         [](zelvooserr *e, zelvoctx *x, Port &p, Port &) {
           return zelvopini(e, x, nullptr, &p.id, nullptr, nullptr, 0);
         }},
        {"no port id", "zelvopini0", "port && pid",
         [](zelvooserr *e, zelvoctx *x, Port &p, Port &) {
           return zelvopini(e, x, p.pt.get(), nullptr, nullptr, nullptr, 0);
         }},
        {"no port, with statistics", "zelvopini0", "port && pid",
         [](zelvooserr *e, zelvoctx *x, Port &p, Port &) {
           return zelvopini_with_stats(e, x, nullptr, &p.id, nullptr, nullptr, nullptr, &p.stats,
                                       0);
         }},
        {"an open port", "zelvopini:pt", "port is already open",
         [](zelvooserr *e, zelvoctx *x, Port &p, Port &) {
           zelvoid other{};
           return zelvopini(e, x, p.pt.get(), &other, nullptr, nullptr, 0);
         }},
        {"an open port, with statistics", "zelvopini:pt", "port is already open",
         [](zelvooserr *e, zelvoctx *x, Port &p, Port &) {
           zelvoid other{};
           return zelvopini_with_stats(e, x, p.pt.get(), &other, nullptr, nullptr, nullptr,
                                       &p.stats, 0);
         }},
        {"deleting a port never opened", "zelvopdel:pt", "port is not open",
         [](zelvooserr *e, zelvoctx *x, Port &, Port &) {
           zelvot never{};
           return zelvopdel(e, x, &never, nullptr, 0);
         }},
        {"deleting a port twice", "zelvopdel:pt", "port is not open",
         [](zelvooserr *e, zelvoctx *x, Port &, Port &g) {
           return zelvopdel(e, x, g.pt.get(), nullptr, 0);
         }},
        {"deleting no port", "zelvopdel:pt", "port is not open",
         [](zelvooserr *e, zelvoctx *x, Port &, Port &) {
           return zelvopdel(e, x, nullptr, nullptr, 0);
         }},
    };
    const uint32_t npt = c.ctx->conn_zelvoctx.npt_zelvoctx;
    const uint32_t ptnos = c.ctx->xfer_zelvoctx.ptnoctr_zelvoctx;
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      zelvooserr e{};
      EXPECT_EQ(k.call(&e, c.ctx, open, gone), 2);
      EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_STREQ(e.loc_zelvooserr, k.tag);
      EXPECT_STREQ(e.oi_zelvooserr, k.text);
      EXPECT_EQ(c.ctx->conn_zelvoctx.npt_zelvoctx, npt);
      EXPECT_EQ(c.ctx->xfer_zelvoctx.ptnoctr_zelvoctx, ptnos) << "no port number was taken";
      EXPECT_EQ(std::memcmp(open.pt.get(), &before, sizeof before), 0) << "the open port changed";
      EXPECT_EQ(c.ctx->callflags, 0u);
      EXPECT_EQ(zt_count_fds(), fds);
    }
    // Still usable: the open port takes a receive and is deleted; a port
    // is made and deleted again in the same memory.
    zelvorqh r{};
    uint8_t buf[16];
    zelvosegv v[1] = {{buf, sizeof buf}};
    EXPECT_EQ(zelvovrcv(c.ctx, open.pt.get(), 1, v, 0, &r, nullptr, 0), 1)
        << r.err_zelvorqh.loc_zelvooserr;
    EXPECT_EQ(open.remove(c.ctx), 1);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
    EXPECT_EQ(open.make(c.ctx), 1) << open.err.loc_zelvooserr;
    EXPECT_EQ(open.remove(c.ctx), 1);
    EXPECT_EQ(c.ctx->conn_zelvoctx.npt_zelvoctx, npt - 1);
  });
}

}  // namespace
