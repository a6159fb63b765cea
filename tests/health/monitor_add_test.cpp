// Monitor add, remove and the no-path pop on a master made by zelvocini:
// the entry and its parts, duplicates in either byte order, sequence
// numbers, shared indexes, both queues, the refusals, other roles, and
// deletion with entries queued.
#include <gtest/gtest.h>

#include "monkit.h"

using namespace monkit;

namespace {

// Each test runs its body in a network namespace built from these options, with three loopback
// addresses in one /16, and makes its own Master there, so queues and stations start fresh. A test
// calls add, remove or pop through the Master, checks the returned code and the error location,
// then reads the context's queues, entries and station records directly. Time is the kit's virtual
// clock, which no test here moves, so path loss is produced by relinking an entry rather than by
// waiting.
zt_netns_opts ns() {
  zt_netns_opts o;
  for (const char *ip : {"127.1.0.2", "127.1.0.50", "127.1.0.51"}) o.lo_addrs.push_back({ip, 16, ""});
  return o;
}
const zt_netns_opts kNs = ns();

// Address and port are both in network order, as peer_id copies them unchanged even when it
// reverses the other fields. The mask length 16 matches the prefix of the loopback addresses.
PeerAddr pa(const char *ip, uint16_t port = 5000) { return {nip(ip), htons(port), 16}; }

// Moves an entry to the no-path queue as the response expiry does.
void lose(Master &m, zelvome *me) {
  // The queue link is reused for the no-path queue, so it must come off the monitor queue before
  // the push. The index link is not pushed again: a lost entry is on no index list.
  szelvoq_remove(&me->links_zelvome);
  szelvoq_remove(&me->idxlinks_zelvome);
  szelvoq_push_tail(&m.ant().nopath_zelvoctx, &me->links_zelvome);
}

TEST(MonitorAdd, EntryPartsAndStations) {
  ZT_NETNS(kNs, [] {
    Master m;
    ASSERT_TRUE(m.made) << m.err.loc_zelvooserr << " " << m.err.oi_zelvooserr;
    m.trace(2, ZELVO_TRC_CON | ZELVO_TRC_ERR);
    // An own station gone down is marked up again by the add.
    zelvomcbe *own = ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(nip("127.1.0.2")));
    zelvo_markdown_mcbe(m.ctx, own, "test");
    ASSERT_EQ(own->status_zelvomcbe, ZELVO_STATUS_DOWN);
    // The ports differ as well as the addresses, so a part that took its port from the wrong slot
    // would show.
    const zelvoid pid = peer_id({pa("127.1.0.50", 5000), pa("127.1.0.51", 5001)}, false, 9);
    ASSERT_EQ(m.add(pid, 0x1122334455667788ull), 1) << m.err.loc_zelvooserr;
    auto q = entries(&m.ant().meq_zelvoctx);
    ASSERT_EQ(q.size(), 1u);
    zelvome *me = q[0];
    EXPECT_EQ(std::memcmp(&me->pid_zelvome, &pid, sizeof pid), 0);
    EXPECT_EQ(me->useqno_zelvome, 0x7ffb);
    EXPECT_EQ(me->cookie_zelvome, 0x1122334455667788ull);
    EXPECT_EQ(me->nparts_zelvome, 2u);
    EXPECT_EQ(me->swap_zelvome, 0u);
    EXPECT_EQ(me->early_nfy_state_zelvome, ZELVO_EARLY_NFY_STATE_NONE);
    const uint32_t id0 = m.id(nip("127.1.0.50")), id1 = m.id(nip("127.1.0.51"));
    EXPECT_EQ(me->part_zelvome[0].nsmid_zelvome1, id0);
    EXPECT_EQ(me->part_zelvome[1].nsmid_zelvome1, id1);
    EXPECT_EQ(me->meaidx_zelvome, zelvo_nsmid_station(id0));
    const szelvoq *il = &m.mcb()->meidx_zelvomcb[me->meaidx_zelvome];
    EXPECT_EQ(il->next_szelvoq, &me->idxlinks_zelvome);
    for (uint32_t i = 0; i < 2; ++i) {
      // Each part has a path group of its own with one member, so address i of the port id is
      // found at member 0 of part i.
      const zelvoaggpt &p = me->part_zelvome[i].paths_zelvome1;
      ASSERT_EQ(p.ptcnt_zelvoaggpt, 1u);
      EXPECT_EQ(p.pt_zelvoaggpt[0].pt_zelvoaggmem.ip_szelvot, pid.aggpid_zelvoid.ip_zelvoaggpid[i]);
      EXPECT_EQ(p.pt_zelvoaggpt[0].pt_zelvoaggmem.port_szelvot,
                pid.aggpid_zelvoid.port_zelvoaggpid[i]);
      EXPECT_EQ(p.pt_zelvoaggpt[0].nsmid_zelvoaggmem, me->part_zelvome[i].nsmid_zelvome1);
      EXPECT_EQ(me->part_zelvome[i].hb_not_responded_zelvome1, 1u) << "the first round renewed it";
      // Exact equality holds because the clock stands still between the add and this check: with
      // now at 5000000 the expiry is 5015000.
      EXPECT_EQ(me->part_zelvome[i].expiry_zelvome1, m.ctx->xfer_zelvoctx.now_zelvoctx + 15000);
    }
    // The peer's and the own stations are configured and up.
    for (const uint32_t id : {id0, id1, m.id(nip("127.1.0.2"))})
      EXPECT_EQ(ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), id)->status_zelvomcbe, ZELVO_STATUS_UP);
    EXPECT_EQ(m.lines("ZELVONETMAPMONITORADD"), 1u);
    EXPECT_EQ(m.lines("ZELVONETMONADD: nsmid 0x"), 4u) << "two peer stations, as twins";
    EXPECT_EQ(m.lines("ZELVO: using meaidx 50 for ip 127.1.0.50"), 1u);
  });
}

TEST(MonitorAdd, DuplicatesInEitherOrderAndReAddAfterNoPath) {
  ZT_NETNS(kNs, [] {
    Master m({.flags = 0x400});
    ASSERT_TRUE(m.made);
    const zelvoid pid = peer_id({pa("127.1.0.50")});
    ASSERT_EQ(m.add(pid, 1), 1);
    for (const bool sw : {false, true}) {
      SCOPED_TRACE(sw);
      // The cookie differs from the first add's, so a match depends on the port id and not on the
      // cookie.
      EXPECT_EQ(m.add(peer_id({pa("127.1.0.50")}, sw), 2), 2);
      EXPECT_EQ(m.err.loc_zelvooserr, loc("monadd dup pid"));
    }
    // The old entry lost its paths: the port may be added again and both
    // entries live until removed, the one on the monitor queue first.
    zelvome *old = entries(&m.ant().meq_zelvoctx)[0];
    lose(m, old);
    ASSERT_EQ(m.add(peer_id({pa("127.1.0.50")}, true), 3), 1);
    zelvome *fresh = entries(&m.ant().meq_zelvoctx)[0];
    EXPECT_EQ(fresh->swap_zelvome, 1u) << "a reversed id on a converting context";
    EXPECT_EQ(std::memcmp(&fresh->pid_zelvome, &pid, sizeof pid), 0) << "kept in local order";
    // Each remove takes one entry although both carry the same id: this one takes the fresh entry,
    // the next the old one, and the third finds none and returns 2.
    EXPECT_EQ(m.remove(pid), 1);
    EXPECT_TRUE(entries(&m.ant().meq_zelvoctx).empty());
    EXPECT_EQ(entries(&m.ant().nopath_zelvoctx), std::vector<zelvome *>{old});
    EXPECT_EQ(m.remove(pid), 1);
    EXPECT_TRUE(entries(&m.ant().nopath_zelvoctx).empty());
    EXPECT_EQ(m.remove(pid), 2);
    EXPECT_EQ(m.err.loc_zelvooserr, loc("monremove"));
  });
}

TEST(MonitorAdd, SequenceNumbersSkipZero) {
  ZT_NETNS(kNs, [] {
    Master m;
    ASSERT_TRUE(m.made);
    struct c {
      uint16_t next;
      uint16_t want;
    };
    uint16_t port = 6000;
    for (const c &k : {c{0x7ffb, 0x7ffb}, c{0x7ffc, 0x7ffc}, c{0xffff, 0xffff}, c{0, 1}}) {
      // The second case leaves the counter alone, so getting 0x7ffc shows that the first add moved
      // it on from 0x7ffb by one.
      if (k.next != 0x7ffc) m.mcb()->hbseq_zelvomcb = k.next;
      // Every case takes a new port, since the earlier entries stay queued and a repeated id would
      // be refused as a duplicate.
      ASSERT_EQ(m.add(peer_id({pa("127.1.0.50", port++)}), k.next), 1);
      EXPECT_EQ(entries(&m.ant().meq_zelvoctx).back()->useqno_zelvome, k.want);
    }
    // The last case started from 0: the add skipped to 1, used it and left 2 for the next entry.
    EXPECT_EQ(m.mcb()->hbseq_zelvomcb, 2u);
  });
}

// Two ports whose first addresses share a station number share an index
// list; removing one leaves the other; a removal from the no-path queue
// leaves the index lists alone.
TEST(MonitorAdd, SharedIndexAndBothQueues) {
  ZT_NETNS(kNs, [] {
    Master m;
    ASSERT_TRUE(m.made);
    const zelvoid p1 = peer_id({pa("127.1.0.50", 7001)}), p2 = peer_id({pa("127.1.0.50", 7002)});
    const zelvoid p3 = peer_id({pa("127.1.0.51", 7003)});
    ASSERT_EQ(m.add(p1, 11), 1);
    ASSERT_EQ(m.add(p2, 12), 1);
    ASSERT_EQ(m.add(p3, 13), 1);
    auto q = entries(&m.ant().meq_zelvoctx);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0]->meaidx_zelvome, q[1]->meaidx_zelvome);
    // The list head lies in the monitor block, not in an entry, so this pointer stays usable after
    // q[0] is removed. The vector q is a snapshot and does not follow later removals.
    szelvoq *il = &m.mcb()->meidx_zelvomcb[q[0]->meaidx_zelvome];
    auto idx_list = [&] {
      std::vector<zelvome *> v;
      // The list is circular and ends on its head; an empty one points at itself and yields no
      // entries.
      for (szelvoq *x = il->next_szelvoq; x != il; x = x->next_szelvoq) v.push_back(zelvo_me_of_idx(x));
      return v;
    };
    EXPECT_EQ(idx_list(), (std::vector<zelvome *>{q[0], q[1]}));
    lose(m, q[2]);
    EXPECT_EQ(m.remove(p1), 1);
    EXPECT_EQ(idx_list(), std::vector<zelvome *>{q[1]});
    EXPECT_EQ(m.remove(p3), 1);
    EXPECT_EQ(idx_list(), std::vector<zelvome *>{q[1]});
    EXPECT_EQ(entries(&m.ant().meq_zelvoctx), std::vector<zelvome *>{q[1]});

    // The pop: the lost entry's cookie, then 7 with cookie 0.
    lose(m, q[1]);
    m.trace(2, ZELVO_TRC_CON);
    // A value no entry uses, so that both the copied cookie and the 0 written for an empty queue
    // can be told from an untouched variable.
    uint64_t cookie = 99;
    EXPECT_EQ(m.pop(&cookie), 1);
    EXPECT_EQ(cookie, 12u);
    EXPECT_EQ(m.lines("ZELVOGETNOPATHPORTID"), 1u);
    cookie = 99;
    EXPECT_EQ(m.pop(&cookie), 7);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(m.pop(nullptr), 2);
    EXPECT_EQ(m.err.loc_zelvooserr, loc("zelvonopathport0"));
  });
}

TEST(MonitorAdd, RefusalsChangeNothing) {
  ZT_NETNS(kNs, [] {
    Master m;
    ASSERT_TRUE(m.made);
    zelvoid bad = peer_id({pa("127.1.0.50")});
    // Only the marker is spoilt; the rest of the id stays valid, so the refusal can only come from
    // it.
    bad.estr_zelvoid = 0x01020305;
    struct c {
      const char *name;
      zelvoid pid;
      const char *loc;
    };
    // The last argument of peer_id overrides the address count: 0 is below the range and 5 is
    // above the four address slots. The repeated address has two different ports, so distinct
    // ports do not make it acceptable. That case must stay last, because the error texts checked
    // after the loop are the ones it leaves.
    const c cases[] = {
        {"marker", bad, "monadd bad pid"},
        {"count 0", peer_id({pa("127.1.0.50")}, false, 9, 1, 1, 0), "monadd bad pid"},
        {"count 5", peer_id({pa("127.1.0.50")}, false, 9, 1, 1, 5), "monadd bad pid"},
        {"same address twice", peer_id({pa("127.1.0.50", 1), pa("127.1.0.50", 2)}), "zelvonetma0"},
    };
    // The difference is compared rather than the counts, so a refused add may allocate as long as
    // it frees again.
    const uint64_t out0 = m.client.allocs - m.client.frees;
    for (const c &k : cases) {
      SCOPED_TRACE(k.name);
      EXPECT_EQ(m.add(k.pid, 5), 2);
      EXPECT_EQ(m.err.loc_zelvooserr, loc(k.loc));
      EXPECT_TRUE(entries(&m.ant().meq_zelvoctx).empty());
      EXPECT_EQ(ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(nip("127.1.0.50")))->status_zelvomcbe,
                ZELVO_STATUS_UNCONFIGURED);
    }
    EXPECT_STREQ(m.err.op_zelvooserr, "add_network");
    EXPECT_STREQ(m.err.oi_zelvooserr, "peer did not have unique IPs");
    EXPECT_EQ(m.lines("zelvo_markup_portid: Peer did not have unique IPs"), 1u);
    EXPECT_EQ(m.client.allocs - m.client.frees, out0) << "nothing left allocated";
    // Called directly, because the kit's add and remove take a reference and cannot pass null.
    EXPECT_EQ(zelvonetmapmonitoradd(&m.err, m.ctx, nullptr, 1), 2);
    EXPECT_EQ(m.err.loc_zelvooserr, loc("monadd bad pid"));
    EXPECT_EQ(zelvonetmapmonitorremove(&m.err, m.ctx, nullptr), 2);
    EXPECT_EQ(m.err.loc_zelvooserr, loc("monrem bad pid"));
    EXPECT_EQ(m.remove(bad), 2);
    EXPECT_EQ(m.err.loc_zelvooserr, loc("monrem bad pid"));
  });
}

// A slave, a client and a context with the monitor off refuse, and the
// peer's socket hears nothing.
TEST(MonitorAdd, OnlyTheMasterWatches) {
  ZT_NETNS(kNs, [] {
    // Bound before the adds, so the port id names a live socket and a datagram sent to it would be
    // received.
    zt_udp_sock peer("127.1.0.50");
    Master master;
    ASSERT_TRUE(master.made);
    for (const uint32_t role : {0x2u, 0x4u, 0x0u}) {
      SCOPED_TRACE(role);
      // The kit copies the first master's map into this context's own buffer and points the
      // current and working maps there.
      Master m({.role = role, .netmap_from = master.netmap()});
      ASSERT_TRUE(m.made) << m.err.loc_zelvooserr << " " << m.err.oi_zelvooserr;
      const zelvoid pid = peer_id({{peer.ip, peer.port, 16}});
      EXPECT_EQ(m.add(pid, 1), 2);
      EXPECT_EQ(m.err.loc_zelvooserr, loc("monadd not master"));
      EXPECT_EQ(m.remove(pid), 2);
      EXPECT_EQ(m.err.loc_zelvooserr, loc("monrem not master"));
      // Gives the context a pass in which it could send; without it the empty read below would
      // prove little.
      m.wait(50);
      EXPECT_TRUE(peer.recv(50).empty());
    }
  });
}

// Deletion frees the entries still on either queue.
TEST(MonitorAdd, DeletionFreesQueuedEntries) {
  ZT_NETNS(kNs, [] {
    Master m;
    ASSERT_TRUE(m.made);
    ASSERT_EQ(m.add(peer_id({pa("127.1.0.50", 1)}), 1), 1);
    ASSERT_EQ(m.add(peer_id({pa("127.1.0.51", 2)}), 2), 1);
    // Leaves one entry on each queue, so the deletion has to empty both.
    lose(m, entries(&m.ant().meq_zelvoctx)[0]);
    EXPECT_EQ(m.client.tag_prefix("zelvomem:me:").allocs, 2u);
    EXPECT_EQ(m.destroy(), 1);
    // Keeps the Master's destructor from destroying the context a second time.
    m.made = false;
    EXPECT_TRUE(m.client.live.empty());
    EXPECT_EQ(m.client.allocs, m.client.frees);
  });
}

}  // namespace
