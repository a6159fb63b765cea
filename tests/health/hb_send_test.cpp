// Heart beats between a master and a scripted peer (plain UDP sockets) on
// the virtual clock: the beats byte for byte, the responses the test
// builds and their verdicts, withheld responses taking the entry to the
// no-path queue, and the responder answering a scripted beat.
#include <gtest/gtest.h>

#include "../conn/connect_kit.h"
#include "../rdsstub/rdskit.h"
#include "health/station_data.h"
#include "monkit.h"

using namespace monkit;
using connkit::get16;
using connkit::get32;
using connkit::put16;
using connkit::put32;
using connkit::put8;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  for (const char *ip : {"127.1.0.2", "127.1.0.50", "127.1.0.51"}) o.lo_addrs.push_back({ip, 16, ""});
  return o;
}

struct Beat {
  uint32_t dstadmno, admno, ptno, net;
  uint16_t useqno, station, meaidx;
  uint8_t path, bits;
};

// A kind-20 datagram read field by field; false when it is not one.
bool read_beat(const std::vector<uint8_t> &d, Beat *b, bool sw = false) {
  if (d.size() != 76 + 28 + 44) return false;
  EXPECT_EQ(d[76], ZELVO_FTYPE_ADMIN);
  EXPECT_EQ(get32(d, 76 + 8, sw), 44u);
  EXPECT_EQ(get32(d, 104, sw), ZELVO_ESTR);
  EXPECT_EQ(get16(d, 108, sw), 20u);
  b->dstadmno = get32(d, 112, sw);
  b->admno = get32(d, 120, sw);
  b->useqno = get16(d, 124, sw);
  b->ptno = get32(d, 128, sw);
  b->net = get32(d, 132, sw);
  b->station = get16(d, 136, sw);
  b->meaidx = get16(d, 138, sw);
  b->path = d[140];
  b->bits = d[141];
  return get16(d, 108, sw) == 20;
}

// The beat a peer of the given order sends, with the fields of b.
std::vector<uint8_t> beat_dgram(const connkit::Peer &p, const Beat &b) {
  const bool sw = p.swap;
  std::vector<uint8_t> d(76 + 28 + 44, 0);
  p.put_headers(d, 44);
  put32(d, 104, ZELVO_ESTR, sw);
  put16(d, 108, 20, sw);
  put32(d, 112, b.dstadmno, sw);
  put32(d, 120, b.admno, sw);
  put16(d, 124, b.useqno, sw);
  put32(d, 128, b.ptno, sw);
  put32(d, 132, b.net, sw);
  put16(d, 136, b.station, sw);
  put16(d, 138, b.meaidx, sw);
  put8(d, 140, b.path);
  put8(d, 141, b.bits);
  return d;
}

// The response a peer of the given order sends to a beat.
std::vector<uint8_t> response(const connkit::Peer &p, const Beat &b, uint32_t dst,
                              int useqno = -1, int path = -1, int station = -1) {
  std::vector<uint8_t> d(76 + 28 + 40, 0);
  p.put_headers(d, 40);
  const bool sw = p.swap;
  put32(d, 104, ZELVO_ESTR, sw);
  put16(d, 108, 25, sw);
  put32(d, 112, dst, sw);
  put16(d, 120, useqno < 0 ? b.useqno : static_cast<uint16_t>(useqno), sw);
  put32(d, 124, b.ptno, sw);
  put32(d, 128, b.net, sw);
  put16(d, 132, station < 0 ? b.station : static_cast<uint16_t>(station), sw);
  put16(d, 134, b.meaidx, sw);
  put8(d, 136, path < 0 ? b.path : static_cast<uint8_t>(path));
  return d;
}

// The response's station data moved to a network the map does not hold.
std::vector<uint8_t> other_net(std::vector<uint8_t> d) {
  put32(d, 128, 0x0a090000, false);
  return d;
}

struct Pair {
  Master m;
  connkit::Peer peer{false, "127.1.0.50"};
  Pair() : m() { m.trace(3, ZELVO_TRC_CON | ZELVO_TRC_ERR); }
  zelvoid pid() const { return peer_id({{peer.ip, peer.port, 16}}, false, 9, peer.admno); }
  Beat beat() {
    Beat b{};
    EXPECT_TRUE(read_beat(peer.recv(1000), &b));
    return b;
  }
  // One wait pass that handles what arrived.
  void pump() { m.wait(20); }
  zelvome *entry() {
    auto q = entries(&m.ant().meq_zelvoctx);
    return q.empty() ? nullptr : q[0];
  }
};

TEST(HeartBeat, FirstBeatsByteForByteAndTheResponse) {
  ZT_NETNS(ns(), [] {
    Pair t;
    ASSERT_TRUE(t.m.made);
    ASSERT_EQ(t.m.add(t.pid(), 77), 1);
    const Beat b = t.beat();
    EXPECT_EQ(b.dstadmno, t.peer.admno);
    EXPECT_EQ(b.admno, t.m.ctx->admno_zelvoctx);
    EXPECT_EQ(b.useqno, 0x7ffb);
    EXPECT_EQ(b.ptno, 9u);
    EXPECT_EQ(b.net, 0x7f010000u);
    EXPECT_EQ(b.station, 50);
    EXPECT_EQ(b.meaidx, 50);
    EXPECT_EQ(b.path, 0);
    EXPECT_EQ(b.bits, 16);
    zelvome *me = t.entry();
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->part_zelvome[0].hb_pending_zelvome1[0], 1u);
    EXPECT_EQ(me->part_zelvome[0].pflags_zelvome1[0], ZELVO_ME1_EXTRA) << "a beat from the add";
    EXPECT_EQ(me->part_zelvome[0].hb_not_responded_zelvome1, 1u);

    // The answer: pending cleared, duplicate expected, count reset.
    t.peer.send_to(response(t.peer, b, t.m.ctx->admno_zelvoctx), t.m.admin_ip(), t.m.admin_port());
    t.pump();
    EXPECT_EQ(me->part_zelvome[0].hb_pending_zelvome1[0], 0u);
    EXPECT_EQ(me->part_zelvome[0].pflags_zelvome1[0], ZELVO_ME1_DUPEXP);
    EXPECT_EQ(me->part_zelvome[0].hb_not_responded_zelvome1, 0u);
    EXPECT_EQ(me->part_zelvome[0].early_zelvome1, UINT64_MAX);
  });
}

// Responses built by the test and their verdicts.
TEST(HeartBeat, ResponseVerdicts) {
  ZT_NETNS(ns(), [] {
    Pair t;
    ASSERT_TRUE(t.m.made);
    ASSERT_EQ(t.m.add(t.pid(), 1), 1);
    const Beat b = t.beat();
    const uint32_t adm = t.m.ctx->admno_zelvoctx;
    struct c {
      const char *name;
      std::vector<uint8_t> d;
      const char *line;
      bool answered;
    };
    const c cases[] = {
        {"wrong useqno", response(t.peer, b, adm, 0x1234), "MATCHING MONITOR ENTRY NOT FOUND", false},
        {"station outside the map", other_net(response(t.peer, b, adm)), "BAD STATION", false},
        {"station not watched", response(t.peer, b, adm, -1, -1, 3000), "STATION NOT FOUND", false},
        {"path index = count", response(t.peer, b, adm, -1, 1), "BAD SOURCE source: 1 (max 1)", false},
        {"good", response(t.peer, b, adm), "recvd HB", true},
        {"duplicate of the extra beat", response(t.peer, b, adm), "DUPLICATE (OK - EXPECTED)", false},
        {"third", response(t.peer, b, adm), "NO HB PENDING", false},
    };
    zelvome *me = t.entry();
    for (const c &k : cases) {
      SCOPED_TRACE(k.name);
      const size_t before = t.m.lines(k.line);
      t.peer.send_to(k.d, t.m.admin_ip(), t.m.admin_port());
      t.pump();
      EXPECT_GE(t.m.lines(k.line), before + 1);
      if (!k.answered && std::string(k.name) != "duplicate of the extra beat" &&
          std::string(k.name) != "third") {
        EXPECT_EQ(me->part_zelvome[0].hb_pending_zelvome1[0], 1u);
      }
    }
    EXPECT_GE(t.m.lines("seqno mismatch (me: 32763, mhbr: 4660)"), 1u);
    EXPECT_EQ(me->part_zelvome[0].hb_pending_zelvome1[0], 0u);
  });
}

// Withheld responses: the part keeps the expiry of its last renewing
// round, the station goes down at the first sweep at or after it, the
// entry reaches the no-path queue with the map changed and a DOWN row.
TEST(HeartBeat, WithheldResponsesLoseTheEntry) {
  ZT_NETNS(ns(), [] {
    Pair t;
    ASSERT_TRUE(t.m.made);
    g_clock = 9000000;
    ASSERT_EQ(t.m.add(t.pid(), 0xc0ffee), 1);
    zelvome *me = t.entry();
    const uint64_t exp = me->part_zelvome[0].expiry_zelvome1;
    EXPECT_EQ(exp, t.m.ctx->xfer_zelvoctx.now_zelvoctx + 15000);
    const uint32_t rid = t.m.id(t.peer.ip);
    for (uint64_t step = 0; step < 6; ++step) {
      g_clock += 5000;
      t.m.ctx->xfer_zelvoctx.nextifchk_zelvoctx = 0;
      t.m.ant().aflags_zelvoctx &= ~ZELVO_ANT_MAPCHG;
      t.pump();
      t.peer.drain();
      const uint64_t now = t.m.ctx->xfer_zelvoctx.now_zelvoctx;
      const bool gone = now >= exp;
      EXPECT_EQ(ZELVOMCBE_FROM_NSMID(t.m.ctx, t.m.wmap(), rid)->status_zelvomcbe,
                gone ? ZELVO_STATUS_DOWN : ZELVO_STATUS_UP)
          << now - exp;
      EXPECT_EQ(entries(&t.m.ant().nopath_zelvoctx).size(), gone ? 1u : 0u) << now - exp;
      if (gone) break;
      EXPECT_EQ(me->part_zelvome[0].expiry_zelvome1, exp) << "not renewed while pending";
    }
    EXPECT_EQ(t.m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
    EXPECT_GE(t.m.lines("ZELVO_CHECK_HEART_BEAT_RESP_EXPIRE: NO PATH to Monitor entry"), 1u);
    const auto *ring = static_cast<const zelvoanthstrow *>(t.m.ant().anthst_zelvoctx);
    const uint32_t last = (t.m.ant().anthst_next_zelvoctx - 1) % ZELVO_ANTHST_ROWS;
    EXPECT_EQ(ring[last].op_zelvoanthstrow, ZELVO_ANTHST_DOWN);
    EXPECT_EQ(ring[last].addr2_zelvoanthstrow, t.peer.ip);
    uint64_t cookie = 0;
    EXPECT_EQ(t.m.pop(&cookie), 1);
    EXPECT_EQ(cookie, 0xc0ffeeu);
  });
}

// The responder: a scripted beat to the master's own address gets its
// answer with the body copied, in the sender's byte order.
TEST(HeartBeat, ResponderAnswersInTheSendersOrder) {
  ZT_NETNS(ns(), [] {
    for (const bool sw : {false, true}) {
      SCOPED_TRACE(sw);
      MasterOpts o;
      o.flags = 0x400;
      Master m(o);
      ASSERT_TRUE(m.made);
      m.trace(3, ZELVO_TRC_CON);
      connkit::Peer p(sw, "127.1.0.51");
      const Beat b{m.ctx->admno_zelvoctx, p.admno, 0x55, 0x7f010000, 0x4321, 2, 0x0102, 3, 16};
      p.send_to(beat_dgram(p, b), m.admin_ip(), m.admin_port());
      m.wait(50);
      const std::vector<uint8_t> r = p.recv(1000);
      ASSERT_EQ(r.size(), 76u + 28 + 40);
      EXPECT_EQ(get32(r, 0, sw), ZELVO_ESTR) << "message header in the sender's order";
      EXPECT_EQ(get32(r, 104, sw), ZELVO_ESTR);
      EXPECT_EQ(get16(r, 108, sw), 25u);
      EXPECT_EQ(get32(r, 112, sw), p.admno);
      EXPECT_EQ(get16(r, 120, sw), 0x4321u);
      EXPECT_EQ(get32(r, 124, sw), 0x55u);
      EXPECT_EQ(get32(r, 128, sw), 0x7f010000u);
      EXPECT_EQ(get16(r, 132, sw), 2u);
      EXPECT_EQ(get16(r, 134, sw), 0x0102u);
      EXPECT_EQ(r[136], 3u);
      const zelvomcbe *e = ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(m.admin_ip()));
      EXPECT_EQ(e->status_zelvomcbe, ZELVO_STATUS_UP);
      EXPECT_EQ(e->ptno_zelvomcbe, 0x55u);
      EXPECT_EQ(m.lines("old ptno 0x0 new ptno 0x55"), 2u) << "a twin";
    }
  });
}

// A beat naming an address the working map does not hold: an IPBASED
// master adds it (as a /20 station) and answers; a CIDR16A master
// traces the failed lookup and answers nothing.
TEST(HeartBeat, IpbasedMasterAddsAnUnknownStationAndAnswers) {
  ZT_NETNS(ns(), [] {
    struct c {
      uint32_t opts, type;
      bool added;
    };
    for (const c &k : {c{1, ZELVO_NSM_IPBASED, true}, c{0, ZELVO_NSM_CIDR16A, false}}) {
      SCOPED_TRACE(k.type);
      MasterOpts o;
      o.params = {{"_zelvog_last_parameter", 27}, {"_zelvo_ant_options", k.opts}};
      Master m(o);
      ASSERT_TRUE(m.made) << m.err.oi_zelvooserr;
      ASSERT_EQ(m.ctx->net_zelvoctx.maptype_zelvoctxnet, k.type);
      const uint32_t unknown = inet_addr("10.20.0.7");
      // A lookup on an IPBASED master would add the address itself.
      const uint32_t held = k.added ? zelvonsm2b_numip(&m.wmap()->n2b_nsm) : 0;
      if (!k.added) {
        ASSERT_EQ(m.id(unknown), ZELVO_NSMID_INVALID);
      }
      m.ant().aflags_zelvoctx &= ~ZELVO_ANT_MAPCHG;
      connkit::Peer p(false, "127.1.0.51");
      const Beat b{m.ctx->admno_zelvoctx, p.admno, 0x66, 0x0a140000, 0x1234, 7, 0x0305, 1, 20};
      p.send_to(beat_dgram(p, b), m.admin_ip(), m.admin_port());
      m.wait(50);
      const std::vector<uint8_t> r = p.recv(k.added ? 1000 : 100);
      if (!k.added) {
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(m.id(unknown), ZELVO_NSMID_INVALID);
        EXPECT_EQ(m.lines("zelvornsmdata_to_nsmid: at zelvodohb, failed to get nsmid. ip 10.20.0.7 "
                          "maskbits 20, map_new=1"),
                  1u);
        continue;
      }
      ASSERT_EQ(r.size(), 76u + 28 + 40);
      EXPECT_EQ(get16(r, 108, false), 25u);
      EXPECT_EQ(get32(r, 112, false), p.admno);
      EXPECT_EQ(get16(r, 120, false), 0x1234u);
      EXPECT_EQ(get32(r, 124, false), 0x66u);
      EXPECT_EQ(get32(r, 128, false), 0x0a140000u);
      EXPECT_EQ(get16(r, 132, false), 7u);
      EXPECT_EQ(get16(r, 134, false), 0x0305u);
      EXPECT_EQ(r[136], 1u);
      EXPECT_EQ(zelvonsm2b_numip(&m.wmap()->n2b_nsm), held + 1);
      EXPECT_EQ(m.lines("zelvo_map_ip_to_nsmid: ant master mapping 10.20.0.7"), 1u);
      const uint32_t id = m.id(unknown);
      ASSERT_NE(id, ZELVO_NSMID_INVALID);
      EXPECT_EQ(zelvonsm2b_numip(&m.wmap()->n2b_nsm), held + 1) << "held now";
      EXPECT_TRUE(ZELVO_CHECK_PORT_ACTIVE(m.ctx, m.wmap(), id) != 0);
      const zelvomcbe *e = ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), id);
      EXPECT_EQ(e->status_zelvomcbe, ZELVO_STATUS_UP);
      EXPECT_EQ(e->ptno_zelvomcbe, 0x66u);
      EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG) << "a new station";
    }
  });
}

// A peer whose port id came in the other byte order gets its beats wholly
// in its order, marker included, and its swapped responses are understood;
// a same-order peer in the same round gets the local order.
TEST(HeartBeat, BeatsInEachPeersByteOrder) {
  ZT_NETNS(ns(), [] {
    MasterOpts o;
    o.flags = 0x400;
    Master m(o);
    ASSERT_TRUE(m.made);
    connkit::Peer a(true, "127.1.0.50"), b(false, "127.1.0.51");
    ASSERT_EQ(m.add(peer_id({{a.ip, a.port, 16}}, true, 9, a.admno), 1), 1);
    ASSERT_EQ(m.add(peer_id({{b.ip, b.port, 16}}, false, 10, b.admno), 2), 1);
    a.drain();
    b.drain();
    m.ctx->xfer_zelvoctx.nextifchk_zelvoctx = 0;
    g_clock += 5000;
    m.wait(20);
    for (int round = 0; round < 2; ++round) {
      const std::vector<uint8_t> da = a.recv(1000), db = b.recv(1000);
      Beat ba{}, bb{};
      ASSERT_TRUE(read_beat(da, &ba, true));
      ASSERT_TRUE(read_beat(db, &bb, false));
      EXPECT_EQ(get32(da, 0, true), ZELVO_ESTR) << "message header in the peer's order";
      EXPECT_EQ(get32(db, 0, false), ZELVO_ESTR);
      EXPECT_EQ(ba.ptno, 9u);
      EXPECT_EQ(bb.ptno, 10u);
      EXPECT_EQ(ba.station, 50);
      EXPECT_EQ(ba.meaidx, 50);
      EXPECT_EQ(ba.net, 0x7f010000u);
      EXPECT_EQ(ba.useqno, 0x7ffb);
      EXPECT_EQ(bb.useqno, 0x7ffc);
      if (round == 1) break;
      // The swapped response is understood.
      a.send_to(response(a, ba, m.ctx->admno_zelvoctx), m.admin_ip(), m.admin_port());
      m.wait(20);
      zelvome *ea = entries(&m.ant().meq_zelvoctx)[0];
      EXPECT_EQ(ea->part_zelvome[0].hb_pending_zelvome1[0], 0u);
      EXPECT_EQ(ea->part_zelvome[0].hb_not_responded_zelvome1, 0u);
      m.ctx->xfer_zelvoctx.nextifchk_zelvoctx = 0;
      g_clock += 5000;
      m.wait(20);
    }
  });
}

// On UDP an entry with two parts of which one still answers stays on the
// monitor queue; the silent part's station goes down.
TEST(HeartBeat, OneAnsweringPartKeepsTheEntry) {
  ZT_NETNS(ns(), [] {
    Master m;
    ASSERT_TRUE(m.made);
    connkit::Peer a(false, "127.1.0.50"), b(false, "127.1.0.51");
    ASSERT_EQ(m.add(peer_id({{a.ip, a.port, 16}, {b.ip, b.port, 16}}, false, 9, a.admno), 1), 1);
    zelvome *me = entries(&m.ant().meq_zelvoctx)[0];
    for (int i = 0; i < 6; ++i) {
      Beat ba{};
      const std::vector<uint8_t> da = a.recv(1000);
      if (read_beat(da, &ba)) a.send_to(response(a, ba, m.ctx->admno_zelvoctx), m.admin_ip(), m.admin_port());
      b.drain();
      m.wait(20);
      m.ctx->xfer_zelvoctx.nextifchk_zelvoctx = 0;
      g_clock += 5000;
      m.wait(20);
    }
    EXPECT_EQ(entries(&m.ant().meq_zelvoctx), std::vector<zelvome *>{me});
    EXPECT_TRUE(entries(&m.ant().nopath_zelvoctx).empty());
    EXPECT_EQ(ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(a.ip))->status_zelvomcbe, ZELVO_STATUS_UP);
    EXPECT_EQ(ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(b.ip))->status_zelvomcbe, ZELVO_STATUS_DOWN);
  });
}

// A slave and a client answer nothing and print the no-monitor-block line
// whatever the trace settings; with the monitor off only the receipt line
// (level 3) is printed.
TEST(HeartBeat, OnlyTheMasterAnswers) {
  ZT_NETNS(ns(), [] {
    Master master;
    ASSERT_TRUE(master.made);
    for (const uint32_t role : {0x2u, 0x4u, 0x0u}) {
      SCOPED_TRACE(role);
      Master m({.role = role, .netmap_from = master.netmap()});
      ASSERT_TRUE(m.made);
      m.trace(3, ZELVO_TRC_CON);
      connkit::Peer p(false, "127.1.0.51");
      std::vector<uint8_t> d(76 + 28 + 44, 0);
      p.put_headers(d, 44);
      put32(d, 104, ZELVO_ESTR, false);
      put16(d, 108, 20, false);
      put32(d, 112, m.ctx->admno_zelvoctx, false);
      put32(d, 132, 0x7f010000, false);
      put16(d, 136, 2, false);
      p.send_to(d, m.admin_ip(), m.admin_port());
      m.wait(50);
      EXPECT_TRUE(p.recv(100).empty());
      EXPECT_EQ(m.lines("ZELVODOHEARTBEAT: received heartbeat from"), 2u);
      EXPECT_EQ(m.lines("ZELVODOHEARTBEAT: no mcb configired on ctx"), role != 0 ? 1u : 0u);
    }
  });
}

// Short and bad datagrams of both kinds from a plain socket are dropped.
TEST(HeartBeat, ShortBeatsAreDropped) {
  ZT_NETNS(ns(), [] {
    Master m;
    ASSERT_TRUE(m.made);
    connkit::Peer p(false, "127.1.0.51");
    for (const uint16_t kind : {20, 25})
      for (const size_t admlen : {16u, 30u, 39u, 43u}) {
        std::vector<uint8_t> d(76 + 28 + admlen, 0xee);
        p.put_headers(d, static_cast<uint32_t>(admlen));
        put32(d, 104, ZELVO_ESTR, false);
        put16(d, 108, kind, false);
        put32(d, 112, m.ctx->admno_zelvoctx, false);
        p.send_to(d, m.admin_ip(), m.admin_port());
      }
    m.wait(50);
    EXPECT_TRUE(p.recv(100).empty());
  });
}

// ---- on the RDS stand-in ----

// A peer address on RDS: a stand-in socket that reads the beats, with a
// UDP peer of the same address writing the headers of its answers.
struct RdsPeer {
  int fd = -1;
  sockaddr_in where{};
  connkit::Peer hdr;
  RdsPeer(const char *ip, uint16_t port)
      : fd(rdskit::rds_bound(ip, port)), where(rdskit::addr(ip, port)), hdr(false, ip) {}
  ~RdsPeer() {
    if (fd >= 0) rdskit::lib().close(fd);
  }
  // The beats waiting now.
  std::vector<Beat> beats() {
    std::vector<Beat> v;
    uint8_t buf[4096];
    while (v.size() < 100 && rdskit::readable(fd, 0)) {
      const rdskit::Rcv r = rdskit::recv_from(fd, buf, sizeof buf);
      if (r.n <= 0) break;
      Beat b{};
      if (read_beat(std::vector<uint8_t>(buf, buf + r.n), &b)) v.push_back(b);
    }
    return v;
  }
  void answer(Master &m, const Beat &b) {
    const std::vector<uint8_t> d = response(hdr, b, m.ctx->admno_zelvoctx);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m.admin_ip();
    to.sin_port = m.admin_port();
    EXPECT_EQ(rdskit::send_to(fd, to, d.data(), d.size()), static_cast<ssize_t>(d.size()));
  }
};

MasterOpts on_rds(uint32_t miss) {
  MasterOpts o;
  o.rds = true;
  o.params = {{"_zelvog_last_parameter", 27}, {"_zelvo_gen_ant_ping_misscount", miss}};
  return o;
}

zelvoid rds_pid(Master &m, std::initializer_list<const RdsPeer *> peers) {
  std::vector<PeerAddr> a;
  const zelvoaggpid &own = m.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  for (const RdsPeer *p : peers)
    a.push_back({p->where.sin_addr.s_addr, p->where.sin_port, own.mask_zelvoaggpid[0]});
  zelvoid id = peer_id(a, false, 9, peers.begin()[0]->hdr.admno);
  id.aggpid_zelvoid.proto_zelvoaggpid =
      m.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.proto_zelvoaggpid;
  return id;
}

// One periodic round.
void round(Master &m) {
  m.ctx->xfer_zelvoctx.nextifchk_zelvoctx = 0;
  g_clock += 5000;
  m.wait(20);
}

// On RDS a path whose last beat is still unanswered gets no beat while the
// part's unanswered rounds are 10 to 59, 61 to 119, ..., and one at 60;
// below 10 every round sends, and an answered path always gets its beat.
TEST(HeartBeat, RdsBacksOffAnUnansweredPath) {
  ZT_NETNS(ns(), [] {
    Master m(on_rds(100));
    ASSERT_TRUE(m.made) << m.err.oi_zelvooserr;
    ASSERT_TRUE(zelvo_rds_on(m.ctx));
    m.trace(3, ZELVO_TRC_CON);
    RdsPeer peer("127.1.0.50", 41050);
    ASSERT_GE(peer.fd, 0);
    ASSERT_EQ(m.add(rds_pid(m, {&peer}), 1), 1) << m.err.oi_zelvooserr;
    zelvome *me = entries(&m.ant().meq_zelvoctx)[0];
    zelvome1 &part = me->part_zelvome[0];
    EXPECT_EQ(peer.beats().size(), 1u) << "the beat of the add";
    uint32_t skipped = 0, sent_at_60 = 0;
    for (int i = 0; i < 66; ++i) {
      const uint32_t nr = part.hb_not_responded_zelvome1;
      const bool skip = nr >= 10 && nr % 60 != 0;
      round(m);
      const size_t n = peer.beats().size();
      EXPECT_EQ(n, skip ? 0u : 1u) << "round " << i << ", unanswered " << nr;
      skipped += skip ? 1 : 0;
      if (nr == 60 && n == 1) ++sent_at_60;
    }
    EXPECT_EQ(sent_at_60, 1u);
    EXPECT_GE(skipped, 50u);
    EXPECT_EQ(m.lines("ZELVO_SEND_HEART_BEAT:skipped due to backoff"), 2u * skipped);
    EXPECT_TRUE(entries(&m.ant().nopath_zelvoctx).empty()) << "the lifetime is 100 rounds";
    // Answered, the path gets a beat every round again.
    rnsmdata d{};
    zelvome_to_rnsmdata(m.ctx, m.wmap(), part.nsmid_zelvome1, &d);
    Beat b{};
    b.useqno = me->useqno_zelvome;
    b.ptno = 9;
    b.meaidx = static_cast<uint16_t>(me->meaidx_zelvome);
    b.net = d.net_rnsmdata;
    b.station = d.station_rnsmdata;
    b.path = 0;
    peer.answer(m, b);
    m.wait(20);
    EXPECT_EQ(part.hb_pending_zelvome1[0], 0u);
    for (int i = 0; i < 3; ++i) {
      round(m);
      EXPECT_EQ(peer.beats().size(), 1u) << i;
      peer.answer(m, b);
      m.wait(20);
    }
  });
}

// On RDS an entry is lost as soon as one of its parts expires, though the
// other part still answers every beat (on UDP the entry stays).
TEST(HeartBeat, RdsLosesTheEntryWithAnySilentPart) {
  ZT_NETNS(ns(), [] {
    Master m(on_rds(3));
    ASSERT_TRUE(m.made) << m.err.oi_zelvooserr;
    RdsPeer a("127.1.0.50", 41050), b("127.1.0.51", 41051);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    ASSERT_EQ(m.add(rds_pid(m, {&a, &b}), 1), 1);
    zelvome *me = entries(&m.ant().meq_zelvoctx)[0];
    const uint64_t start = m.ctx->xfer_zelvoctx.now_zelvoctx;
    uint64_t lost_at = 0;
    uint32_t answered = 0;
    for (int i = 0; i < 8 && lost_at == 0; ++i) {
      for (const Beat &x : a.beats()) {
        a.answer(m, x);
        ++answered;
      }
      b.beats();
      m.wait(20);
      EXPECT_EQ(me->part_zelvome[0].hb_not_responded_zelvome1, 0u) << "the answering part";
      round(m);
      if (!entries(&m.ant().nopath_zelvoctx).empty()) lost_at = m.ctx->xfer_zelvoctx.now_zelvoctx;
    }
    EXPECT_GT(answered, 0u);
    ASSERT_NE(lost_at, 0u);
    EXPECT_GE(lost_at, start + 15000);
    EXPECT_LE(lost_at, start + 15000 + 10000);
    EXPECT_TRUE(entries(&m.ant().meq_zelvoctx).empty());
    EXPECT_EQ(ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(b.where.sin_addr.s_addr))->status_zelvomcbe,
              ZELVO_STATUS_DOWN);
  });
}

}  // namespace
