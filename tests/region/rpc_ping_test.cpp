// Ping passes of an RPC connection on UDP with BDP dis 0: the pass list
// (sel 2 and 1, more with ena 0x10 and 0x20) and its "BDSDIAG PING" line,
// the send path's 4000 ms limit, freshness on the virtual clock, the
// memory-copy destination taken from the region's connector record, and
// the region events of a binding or an address that no longer matches.
#include "pingkit.h"

#include "conn/nopath.h"
#include "zelvofault.h"

#include <dlfcn.h>
#include "core/region_hooks.h"

using namespace pingkit;

namespace {

std::vector<const zt_line *> ping_lines(const Side &s) {
  std::vector<const zt_line *> out;
  for (const zt_line &l : s.l.k.client.lines)
    if (l.text.find("BDSDIAG PING cnh") != std::string::npos) out.push_back(&l);
  return out;
}

}  // namespace

TEST(RpcPing, DefaultDisablesEveryPass) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    s.l.diag().dis_zelvorpcdiag = ZELVO_RPCDIS_NOPINGS;  // what creation sets by default
    s.ena(0x40000000);
    received(s.l.peer, 0);
    for (uint32_t why : {0u, 1u}) s.pass(why, why ? 0x10 : 0, 0);
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 0u);
    EXPECT_EQ(s.l.diag().penters_zelvorpcdiag, 0u);
    EXPECT_TRUE(pings(s.l.peer, 100).empty());
    EXPECT_TRUE(ping_lines(s).empty());
  });
}

TEST(RpcPing, PassListAndItsLine) {
  struct Case {
    uint32_t ena;
    uint32_t listed, tried, okactive;
    uint64_t b;
    size_t datagrams;  // kind-10 pings at the peer
  };
  const Case cases[] = {
      {0, 0x06, 0x06, 0x04, 0x2001, 1},
      {0x10, 0x17, 0x16, 0x14, 0x3001, 2},          // sel 0 is the no-path check's exclusion
      {0x10 | 0x20, 0x1f, 0x1e, 0x1c, 0x3001, 2},   // sel 3 has no region port: nothing sent
  };
  ZT_NETNS({}, [&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.ena);
      Side s;
      ASSERT_TRUE(s.ok);
      s.l.diag().dis_zelvorpcdiag = ZELVO_RPCDIS_FAKEUS;
      s.ena(0x40000000 | c.ena);
      received(s.l.peer, 0);
      const uint64_t now = s.l.k.now();
      s.pass(0, 0, 0);
      const zelvocnhrpcd &p = s.p();
      EXPECT_EQ(p.tried_zelvocnhrpcd, c.tried);
      EXPECT_EQ(p.ok_zelvocnhrpcd, c.tried);
      EXPECT_EQ(p.brncl_zelvocnhrpcd, c.b);
      EXPECT_EQ(p.c_zelvocnhrpcd, c.b);
      EXPECT_EQ(p.cln_zelvocnhrpcd, 0u);
      EXPECT_EQ(p.cn_zelvocnhrpcd, 0u);
      EXPECT_EQ(p.pent_zelvocnhrpcd, 1u);
      EXPECT_EQ(p.pentts_zelvocnhrpcd, now);
      EXPECT_EQ(p.pdots_zelvocnhrpcd, now);
      EXPECT_EQ(p.pdo_zelvocnhrpcd, static_cast<uint64_t>(__builtin_popcount(c.tried)));
      EXPECT_EQ(s.l.diag().pngcnt_zelvorpcdiag, p.pdo_zelvocnhrpcd);
      EXPECT_EQ(s.l.diag().succpng_zelvorpcdiag, c.datagrams);
      EXPECT_EQ(p.pngend_zelvocnhrpcd, p.pngstart_zelvocnhrpcd + 1);
      EXPECT_EQ(s.l.diag().png_zelvorpcdiag, p.pngend_zelvocnhrpcd);
      const std::vector<Dgram> got = pings(s.l.peer);
      ASSERT_EQ(got.size(), c.datagrams);
      for (const Dgram &d : got) {
        EXPECT_EQ(d.b.size(), kHdrs + 20);
        EXPECT_EQ(cnclkit::admkind(d.b), ZELVOMADM_ACNC);
        EXPECT_EQ(d.from, s.apt()->port_szelvot);
      }

      const std::vector<const zt_line *> lines = ping_lines(s);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0]->label, ZELVO_LBL_CLEAR);
      EXPECT_EQ(lines[1]->label, ZELVO_LBL_VAR);
      const zelvoswin &w = s.l.c.win();
      const szelvot *apt = s.apt();
      const std::string a = addr(apt->ip_szelvot, apt->port_szelvot);
      const std::string peer = addr(s.l.peer.ip, s.l.peer.port);
      const std::string head = fmt(
          "BDSDIAG PING cnh %p stall 0 abt 0 loc 0 paths +%02x~00?%02x=%02x&%02x brnc b %llx l 0 "
          "cln 0 cn 0 cp 0 c 0 last -%llu ids s %x a %x m %x rgn 0 key 0 ",
          static_cast<void *>(s.l.c.h), c.listed, c.tried, c.tried, c.okactive,
          static_cast<unsigned long long>(c.b), static_cast<unsigned long long>(now),
          w.sconno_zelvoswin, w.aconno_zelvoswin, kPeerAdmno);
      const std::string tail = fmt(" ts %llu; gts %llu", static_cast<unsigned long long>(now),
                                   static_cast<unsigned long long>(now * 1000));
      EXPECT_EQ(zt_line_body(lines[0]->text),
                head + "mcp s 0 a 0 m 0 r - ports apt " + a + " rpt " + a + " rcva " + peer +
                    " mcpa 0.0.0.0:0" + tail);
      const std::string ar = redact(apt->ip_szelvot, apt->port_szelvot);
      EXPECT_EQ(zt_line_body(lines[1]->text),
                head + "mcp s 0 a 0 m 0 r -(redacted) ports apt " + ar + "(redacted) rpt " + ar +
                    "(readacted) rcva " + redact(s.l.peer.ip, s.l.peer.port) +
                    "(readacted) mcpa " + redact(0, 0) + "(redacted)" + tail);
    }
  });
}

TEST(RpcPing, SendPathLimitOrsSixIntoTheNoPathWord) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    s.pass(0, 0, 0);
    ASSERT_EQ(s.p().pent_zelvocnhrpcd, 1u);
    EXPECT_EQ(s.l.c->npbits_zelvocnh[0] & 6u, 0u);
    // Within 4000 ms of the pass end, nothing changed: only the word.
    s.l.k.advance(4000);
    s.pass(1, 0x10, ~uint64_t{0});
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 1u);
    EXPECT_EQ(s.l.c->npbits_zelvocnh[0] & 6u, 6u);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd, 0x2001u);  // the branch words stay those of the pass
    // One ms later the pass runs: a periodic one, its pairs fresh or idle.
    s.l.k.advance(1);
    s.pass(1, 0x10, ~uint64_t{0});
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 2u);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd, 0x200u | 0x400u);
    // A destination set up since: the limit holds but the pass runs.
    s.l.c->npbits_zelvocnh[0] = 0;
    const zelvoid again = s.l.peer.portid(s.ctx(), 1, 2, true);
    zelvorpc_cnh_ipt_setup_dest(s.ctx(), s.l.c.h, 2, &again.aggpid_zelvoid, 2);
    received(s.l.peer, 0);
    s.pass(1, 0x10, ~uint64_t{0});
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 3u);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x3u, 0x3u);
    EXPECT_EQ(s.l.c->npbits_zelvocnh[0], 0u);
    // ena 0x800000 lifts the limit; the no-path check never had it.
    s.ena(ZELVO_RPCENA_PINGNOLIM);
    s.pass(1, 0x10, ~uint64_t{0});
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 4u);
    s.ena(0);
    s.pass(0, 0, 0);
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 5u);
    EXPECT_EQ(s.l.c->npbits_zelvocnh[0], 0u);
  });
}

// The context clock starts at 0: a send-path pass in the first 4000 ms of
// a context, before any pass ended, is not held by the limit.
TEST(RpcPing, FirstSendPathPassOfANewContextRuns) {
  ZT_NETNS({}, [&] {
    Side s(false);
    ASSERT_TRUE(s.ok);
    ASSERT_LE(s.l.k.now(), 4000u);
    received(s.l.peer, 0);
    s.pass(1, 0x10, ~uint64_t{0});
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 1u);
    EXPECT_EQ(s.l.c->npbits_zelvocnh[0] & 6u, 0u);
    EXPECT_EQ(pings(s.l.peer).size(), 1u);
  });
}

TEST(RpcPing, FreshFor22SecondsPingedAgainAt23) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    received(s.l.peer, 0);
    const uint64_t t0 = s.l.k.now();
    s.pass(0, 0, 0);
    ASSERT_EQ(pings(s.l.peer).size(), 1u);
    EXPECT_EQ(s.dest(1).slot_zelvorpcdest[0].ts_zelvorpcdslot, t0);
    s.l.k.advance(22000);
    s.pass(0, 0, 0);
    EXPECT_TRUE(pings(s.l.peer, 100).empty());
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd, 0x200u | 0x400u);
    EXPECT_EQ(s.p().tried_zelvocnhrpcd, 0x02);   // sel 1 only: destination 0 is inactive
    EXPECT_EQ(s.p().cln_zelvocnhrpcd, 0u);
    s.l.k.advance(1000);
    s.pass(0, 0, 0);
    EXPECT_EQ(pings(s.l.peer).size(), 1u);
    EXPECT_EQ(s.p().tried_zelvocnhrpcd, 0x06);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd, 0x200u | 0x2000u);
    EXPECT_EQ(s.dest(1).slot_zelvorpcdest[0].ts_zelvorpcdslot, t0 + 23000);
    // dis 0x8000000: freshness is not looked at.
    s.l.diag().dis_zelvorpcdiag = ZELVO_RPCDIS_PINGNOFRESH;
    s.l.k.advance(1);
    s.pass(0, 0, 0);
    EXPECT_EQ(pings(s.l.peer).size(), 1u);
    // A longer expiry keeps the pair fresh longer.
    s.l.diag().dis_zelvorpcdiag = 0;
    s.l.diag().ctkexp_zelvorpcdiag = 40000;
    s.l.k.advance(30000);
    s.pass(0, 0, 0);
    EXPECT_TRUE(pings(s.l.peer, 100).empty());
  });
}

TEST(RpcPing, MemoryCopyDestinationFromTheRegionAndItsStamps) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.bind());
    // No memory-copy connection yet: no destination 0.
    s.pass(0, 0, 0);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x108u, 0x100u);
    s.mcp_connect();
    const zelvorgnrpcd &r = s.w->rpcd_zelvorgn;
    ASSERT_EQ(r.mcpc_zelvorgnrpcd, 1u);
    EXPECT_EQ(r.mcpip_zelvorgnrpcd, s.mcp.ip);
    EXPECT_EQ(r.mcpport_zelvorgnrpcd, s.mcp.port);
    EXPECT_EQ(r.mcpmask_zelvorgnrpcd, 8);
    EXPECT_EQ(r.mcpm_zelvorgnrpcd, mconkit::kConnAdmno);
    EXPECT_EQ(r.mcps_zelvorgnrpcd, 0x4100u);
    EXPECT_NE(r.mcpa_zelvorgnrpcd, 0u);
    const uint64_t tcon = s.w->pstamp_zelvorgn[1];
    EXPECT_EQ(tcon, s.l.k.now());
    EXPECT_EQ(s.w->penterw_zelvorgn[1], s.ctx()->xfer_zelvoctx.enterw_zelvoctx);

    // The next pass sets destination 0 up from the record; its region-port
    // pair took the connect just now and is fresh.
    received(s.mcp, 0);
    s.l.k.advance(5000);
    s.pass(0, 0, 0);
    const zelvorpcdest &d0 = s.dest(0);
    EXPECT_EQ(d0.active_zelvorpcdest, 1);
    EXPECT_EQ(d0.ip_zelvorpcdest, s.mcp.ip);
    EXPECT_EQ(d0.port_zelvorpcdest, s.mcp.port);
    EXPECT_EQ(d0.admno_zelvorpcdest, mconkit::kConnAdmno);
    EXPECT_EQ(d0.slot_zelvorpcdest[1].ts_zelvorpcdslot, tcon);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x8u, 0x8u);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x400u, 0x400u);
    EXPECT_TRUE(pings(s.mcp, 100).empty());

    // 23 s after the connect, in a later wait call, the region-port pair
    // is pinged: a kind-2 admin message to the sender from the region
    // port; the region keeps the stamp, the wait stamp and the count.
    s.l.k.advance(18000);
    s.pass(0, 0, 0);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x20u, 0x20u);  // still the connect's wait call
    EXPECT_TRUE(pings(s.mcp, 100).empty());
    const uint64_t enterw = s.ctx()->xfer_zelvoctx.enterw_zelvoctx;
    s.l.pump(1);
    ASSERT_NE(s.ctx()->xfer_zelvoctx.enterw_zelvoctx, enterw);
    s.pass(0, 0, 0);
    const std::vector<Dgram> got = pings(s.mcp);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].b.size(), kHdrs + 28);
    EXPECT_EQ(cnclkit::admkind(got[0].b), ZELVOMADM_CNC);
    EXPECT_EQ(cnclkit::field<uint32_t>(got[0].b, kHdrs + 8), mconkit::kConnAdmno);
    EXPECT_EQ(got[0].from, s.rpt()->port_szelvot);
    EXPECT_EQ(s.w->pstamp_zelvorgn[1], s.l.k.now());
    EXPECT_EQ(s.w->penterw_zelvorgn[1], s.ctx()->xfer_zelvoctx.enterw_zelvoctx);
    EXPECT_EQ(r.pingr_zelvorgnrpcd, 1u);
    EXPECT_EQ(r.pinga_zelvorgnrpcd, 0u);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x4000u, 0x4000u);
    // Asked again in the same wait call, the no-path pass skips the pair.
    s.l.k.advance(30000);
    s.pass(0, 0, 0);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x20u, 0x20u);
    EXPECT_EQ(s.p().tried_zelvocnhrpcd & 0x2u, 0u);
  });
}

TEST(RpcPing, RegionMismatchesRecordEvents29To31) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.bind());
    s.mcp_connect();
    s.pass(0, 0, 0);
    ASSERT_EQ(s.dest(0).active_zelvorpcdest, 1);
    const uint64_t e29 = uint64_t{1} << 29, e30 = uint64_t{1} << 30, e31 = uint64_t{1} << 31;
    auto clear = [&] {
      s.l.c->events_zelvocnh = 0;
      s.w->evt_zelvorgn = 0;
    };

    // 31: the connection's stamp of a pair is newer than the region's.
    clear();
    const uint64_t keep = s.w->pstamp_zelvorgn[1];
    s.w->pstamp_zelvorgn[1] = s.dest(0).slot_zelvorpcdest[1].ts_zelvorpcdslot - 1;
    s.pass(0, 0, 0);
    EXPECT_EQ(s.l.c->events_zelvocnh & (e29 | e30 | e31), e31);
    EXPECT_EQ(s.w->evt_zelvorgn & (e29 | e30 | e31), e31);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd & 0x10u, 0x10u);
    s.w->pstamp_zelvorgn[1] = keep;

    // 30: the region's memory-copy address is not destination 0's.
    clear();
    s.w->rpcd_zelvorgn.mcpport_zelvorgnrpcd ^= 0x0100;
    s.pass(0, 0, 0);
    EXPECT_EQ(s.l.c->events_zelvocnh & (e29 | e30 | e31), e30);
    EXPECT_EQ(s.w->evt_zelvorgn & (e29 | e30 | e31), e30);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd >> 36 & 1u, 1u);
    s.w->rpcd_zelvorgn.mcpport_zelvorgnrpcd ^= 0x0100;

    // 29: the pointer the connection keeps is not the region in its slot;
    // the record it points at is never read or written.
    clear();
    auto decoy = std::make_unique<zelvorgn>();
    std::memset(static_cast<void *>(decoy.get()), 0x5a, sizeof(zelvorgn));
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(decoy.get()),
                                      reinterpret_cast<uint8_t *>(decoy.get()) + sizeof(zelvorgn));
    s.l.c->rgn_zelvocnh = decoy.get();
    s.pass(0, 0, 0);
    s.l.c->rgn_zelvocnh = s.w.get();
    EXPECT_EQ(s.l.c->events_zelvocnh & (e29 | e30 | e31), e29);
    EXPECT_EQ(s.w->evt_zelvorgn & (e29 | e30 | e31), 0u);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd >> 44 & 1u, 1u);
    EXPECT_EQ(std::memcmp(before.data(), decoy.get(), sizeof(zelvorgn)), 0);
    // The same region under another key is gone as well.
    clear();
    s.l.c->rgnkey_zelvocnh ^= 1;
    s.pass(0, 0, 0);
    s.l.c->rgnkey_zelvocnh ^= 1;
    EXPECT_EQ(s.l.c->events_zelvocnh & e29, e29);
    // All matching again: no event.
    clear();
    s.pass(0, 0, 0);
    EXPECT_EQ(s.l.c->events_zelvocnh & (e29 | e30 | e31), 0u);
  });
}

// The callers: an RPC send asks for a send-path pass once per
// transmission call (why 1, excluded 0x10, stall all ones), and the
// periodic no-path check for a no-path pass with the RPC's age.
TEST(RpcPing, SendPathAndNoPathCheckAskForPasses) {
  ZT_NETNS({}, [&] {
    Rqh r2;  // before the context: its deletion walks the region's requests
    Side s;
    ASSERT_TRUE(s.ok);
    s.ena(ZELVO_RPCENA_PINGTRC);
    received(s.l.peer, 0);
    ASSERT_TRUE(s.bind());
    ASSERT_EQ(s.p().pent_zelvocnhrpcd, 1u);
    EXPECT_EQ(s.l.k.lines("BDSDIAG PING cnh "), 2u);
    EXPECT_EQ(s.l.k.lines(" stall -1 abt 10 loc 1 paths +06~00?06=06&04 "), 2u);
    const std::vector<Dgram> got = pings(s.l.peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cnclkit::admkind(got[0].b), ZELVOMADM_ACNC);
    // dis 0x1000000: the send path asks for none.
    s.l.diag().dis_zelvorpcdiag = ZELVO_RPCDIS_NOPING;
    static const char msg[] = "second";
    zelvosegv v{const_cast<char *>(msg), sizeof msg};
    s.l.k.advance(5000);
    ASSERT_EQ(s.l.rpc(s.l.c, s.w, r2, &v, 8192, 4096), 1);
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 1u);
    // The no-path check: a no-path pass with the first RPC's age as the
    // stall. The scripted peer lives on this node: it is given a process
    // that exists, this one.
    s.l.c->peer_zelvocnh.pid_zelvoid = static_cast<uint32_t>(getpid());
    s.l.diag().dis_zelvorpcdiag = 0;
    s.l.k.advance(1000);
    const uint64_t age = s.l.k.now() - s.r->crtime_zelvorqh;
    zelvo_check_no_path_portid(s.ctx());
    EXPECT_EQ(s.p().pent_zelvocnhrpcd, 2u);
    const std::string want = " stall " + std::to_string(age) + " abt 0 loc 0 paths ";
    EXPECT_EQ(s.l.k.lines(want.c_str()), 2u);
  });
}

// A ping the OS refuses: its result in the slot's outcome bits, bit 40 of
// the branch word and the missing ok bit; no stamp, no count. The next
// pass, with the sends working again, pings the pair.
TEST(RpcPing, ARefusedPingIsRecordedAndPingedAgainLater) {
  ZT_NETNS({}, [&] {
    Side s(true, ZELVO_FAULTLIB);
    ASSERT_TRUE(s.ok);
    void *lib = dlopen(ZELVO_FAULTLIB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto configure = reinterpret_cast<zelvofault_configure_fn>(dlsym(lib, "zelvofault_configure"));
    ASSERT_NE(configure, nullptr);
    received(s.l.peer, 0);
    s.l.k.err.code_zelvooserr = 0;
    ASSERT_EQ(configure("fail:call=sendmsg,errno=EPERM,count=0"), 0);
    s.pass(0, 0, 0);
    ASSERT_EQ(configure(""), 0);
    const zelvorpcdslot &a = s.dest(1).slot_zelvorpcdest[0];
    EXPECT_EQ(s.p().tried_zelvocnhrpcd, 0x06);
    EXPECT_EQ(s.p().ok_zelvocnhrpcd, 0x02);
    EXPECT_EQ(s.p().brncl_zelvocnhrpcd, 0x1u | (uint64_t{1} << 40));
    EXPECT_EQ(a.ts_zelvorpcdslot, 0u);
    EXPECT_EQ(a.cnt_zelvorpcdslot, 0u);
    EXPECT_NE(a.rvals_zelvorpcdslot, 0u);
    EXPECT_EQ(a.rvals_zelvorpcdslot & 0x2u, 0u);
    EXPECT_EQ(s.l.diag().succpng_zelvorpcdiag, 0u);
    EXPECT_EQ(s.l.k.err.code_zelvooserr, 0u);  // the caller's record is not the ping's
    EXPECT_TRUE(pings(s.l.peer, 100).empty());
    const uint16_t refused = a.rvals_zelvorpcdslot;

    s.l.k.advance(1000);
    s.pass(0, 0, 0);
    EXPECT_EQ(s.p().ok_zelvocnhrpcd, 0x06);
    EXPECT_EQ(a.rvals_zelvorpcdslot, refused | 0x2u);
    EXPECT_EQ(a.cnt_zelvorpcdslot, 1u);
    EXPECT_EQ(pings(s.l.peer).size(), 1u);
  });
}
