// Alerts on missing memory copies: a no-path pass of a connection bound
// to a region that never got a memory-copy connection raises MCP MISSING
// after a stall above 60 s (with ena 0x8000000), once per mapping; the
// first memory-copy connect afterwards raises MCP RECOVERED, once.
#include "pingkit.h"

using namespace pingkit;

namespace {

using ull = unsigned long long;

std::vector<std::string> alerts(const Side &s, const char *needle) {
  std::vector<std::string> out;
  for (const zt_line &l : s.l.k.client.lines)
    if (l.slot == ZELVO_CB_ALERT && l.text.find(needle) != std::string::npos) out.push_back(l.text);
  return out;
}

std::string header(Side &s) {
  return fmt("BDSDIAG [ospid %u]: r:%4x.%xU", zelvo_ospid(s.ctx()), unsigned{s.w->id_zelvorgn},
             s.w->key_zelvorgn);
}

}  // namespace

TEST(McpAlerts, HeaderOfARegion) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.w.map(s.l.k), 1);
    char buf[256];
    EXPECT_EQ(zelvorgnrpc_strhdr(s.ctx(), s.w.get(), buf), buf);
    EXPECT_EQ(std::string(buf), header(s));
  });
}

TEST(McpAlerts, MissingNeedsAStallAbove60SecondsAndTheSwitch) {
  struct Case {
    const char *what;
    uint32_t ena, why;
    uint64_t stall;
    int64_t first;  // first acknowledged RPC this long ago (-1: none)
    bool alert;
  };
  const Case cases[] = {
      {"stall above 60 s", 0x8000000, 0, 60001, -1, true},
      {"stall of 60 s", 0x8000000, 0, 60000, -1, false},
      {"switch off", 0, 0, 60001, -1, false},
      {"send path", 0x8000000, 1, 60001, -1, false},
      {"acknowledged 60 s ago", 0x8000000, 0, 70000, 60000, false},
      {"acknowledged 60.001 s ago", 0x8000000, 0, 70000, 60001, true},
  };
  ZT_NETNS({}, [&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Side s;
      ASSERT_TRUE(s.ok);
      ASSERT_TRUE(s.bind());
      s.l.diag().dis_zelvorpcdiag = ZELVO_RPCDIS_FAKEUS;
      s.ena(c.ena);
      const uint64_t now = s.l.k.now();
      s.l.c->rpcfirst_zelvocnh = c.first < 0 ? 0 : now - static_cast<uint64_t>(c.first);
      s.pass(c.why, c.why ? 0x10 : 0, c.stall);
      const std::vector<std::string> got = alerts(s, "possible initial incoming");
      ASSERT_EQ(got.size(), c.alert ? 1u : 0u);
      EXPECT_EQ(s.l.k.lines(":MCP MISSING MCP "), c.alert ? 2u : 0u);
      EXPECT_EQ(s.w->mcpwarn_zelvorgn, c.alert ? now : 0u);
      if (!c.alert) continue;
      const uint64_t adelay = c.first < 0 ? c.stall : static_cast<uint64_t>(c.first);
      const szelvot *rpt = s.rpt();
      ASSERT_NE(rpt, nullptr);
      const std::string lcl = addr(rpt->ip_szelvot, rpt->port_szelvot);
      EXPECT_EQ(got[0], fmt("ZELVO:%s: possible initial incoming UDP packet loss to %s from %s  ( > "
                            "%llu msec, @time %llu )",
                            header(s).c_str(), lcl.c_str(), zt_dotted(s.l.peer.ip).c_str(),
                            static_cast<ull>(adelay), static_cast<ull>(now * 1000)));
      std::vector<std::string> lines;
      std::vector<uint32_t> labels;
      for (const zt_line &l : s.l.k.client.lines)
        if (l.text.find(":MCP MISSING MCP ") != std::string::npos) {
          lines.push_back(zt_line_body(l.text));
          labels.push_back(l.label);
        }
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], fmt("%s:MCP MISSING MCP %s <- %s delay %llu adelay %llu ts=%llu; gts=%llu",
                              header(s).c_str(), lcl.c_str(), zt_dotted(s.l.peer.ip).c_str(),
                              static_cast<ull>(c.stall), static_cast<ull>(adelay),
                              static_cast<ull>(now), static_cast<ull>(now * 1000)));
      char rip[SZELVO_IPSTR_LEN];
      szelvo_ipstr_redact(s.l.peer.ip, rip, sizeof rip);
      EXPECT_EQ(lines[1],
                fmt("%s:MCP MISSING MCP %s(redacted) <- %s(redacted) delay %llu adelay %llu "
                    "ts=%llu; gts=%llu",
                    header(s).c_str(), redact(rpt->ip_szelvot, rpt->port_szelvot).c_str(), rip,
                    static_cast<ull>(c.stall), static_cast<ull>(adelay), static_cast<ull>(now),
                    static_cast<ull>(now * 1000)));
      EXPECT_EQ(labels[0], ZELVO_LBL_CLEAR);
      EXPECT_EQ(labels[1], ZELVO_LBL_VAR);
    }
  });
}

TEST(McpAlerts, MissingOnceThenRecoveredOnceOnTheFirstConnect) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.bind());
    s.l.diag().dis_zelvorpcdiag = ZELVO_RPCDIS_FAKEUS;
    s.ena(ZELVO_RPCENA_MCPALERT);
    s.pass(0, 0, 60001);
    const uint64_t warned = s.l.k.now();
    ASSERT_EQ(alerts(s, "possible initial incoming").size(), 1u);
    // Later passes with longer stalls: no second alert.
    for (int i = 0; i < 3; ++i) {
      s.l.k.advance(30000);
      s.pass(0, 0, 90000 + 30000u * i);
    }
    EXPECT_EQ(alerts(s, "possible initial incoming").size(), 1u);
    EXPECT_EQ(s.l.k.lines(":MCP MISSING MCP "), 2u);
    EXPECT_EQ(s.w->mcpwarn_zelvorgn, warned);

    // The first memory-copy connection: MCP RECOVERED.
    s.l.k.advance(1234);
    s.mcp_connect();
    ASSERT_EQ(s.w->rpcd_zelvorgn.mcpc_zelvorgnrpcd, 1u);
    const uint64_t now = s.l.k.now();
    const std::vector<std::string> got = alerts(s, "packet flow started");
    ASSERT_EQ(got.size(), 1u);
    const szelvot *rpt = s.rpt();
    const std::string lcl = addr(rpt->ip_szelvot, rpt->port_szelvot);
    const std::string mcp = addr(s.mcp.ip, s.mcp.port);
    EXPECT_EQ(got[0], fmt("ZELVO:%s: UDP packet flow started to %s from %s  ( warned %llu msec ago, "
                          "@time %llu )",
                          header(s).c_str(), lcl.c_str(), mcp.c_str(),
                          static_cast<ull>(now - warned), static_cast<ull>(now * 1000)));
    std::vector<std::string> lines;
    for (const zt_line &l : s.l.k.client.lines)
      if (l.text.find(":MCP RECOVERED MCP ") != std::string::npos) lines.push_back(zt_line_body(l.text));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt("%s:MCP RECOVERED MCP %s <- %s %llu msec since warn, ts=%llu; gts=%llu",
                            header(s).c_str(), lcl.c_str(), mcp.c_str(),
                            static_cast<ull>(now - warned), static_cast<ull>(now),
                            static_cast<ull>(now * 1000)));
    EXPECT_EQ(lines[1],
              fmt("%s:MCP RECOVERED MCP %s(redacted) <- %s(redacted) %llu msec since warn, "
                  "ts=%llu; gts=%llu",
                  header(s).c_str(), redact(rpt->ip_szelvot, rpt->port_szelvot).c_str(),
                  redact(s.mcp.ip, s.mcp.port).c_str(), static_cast<ull>(now - warned),
                  static_cast<ull>(now), static_cast<ull>(now * 1000)));
    EXPECT_EQ(s.w->mcpwarn_zelvorgn, warned);  // left set
    EXPECT_EQ(s.w->evt_zelvorgn & 0x2000u, 0u);

    // A second connection: counted and recorded as an event, no alert.
    s.mcp_connect(556);
    ASSERT_EQ(s.w->rpcd_zelvorgn.mcpc_zelvorgnrpcd, 2u);
    EXPECT_EQ(s.w->evt_zelvorgn & 0x2000u, 0x2000u);
    EXPECT_EQ(alerts(s, "packet flow started").size(), 1u);
    EXPECT_EQ(s.l.k.lines(":MCP RECOVERED MCP "), 2u);
    // With a connection received, no pass warns again.
    s.l.k.advance(60000);
    s.pass(0, 0, 120000);
    EXPECT_EQ(alerts(s, "possible initial incoming").size(), 1u);
  });
}

// ena 0x8000 keeps the first connector's record; without it the latest
// connect is recorded.
TEST(McpAlerts, LaterConnectsRewriteTheRecordUnlessTheFirstIsKept) {
  ZT_NETNS({}, [&] {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(keep);
      Side s;
      ASSERT_TRUE(s.ok);
      ASSERT_TRUE(s.bind());
      s.ena(keep ? ZELVO_RPCENA_MCPFIRST : 0);
      s.mcp_connect();
      const uint32_t a1 = s.w->rpcd_zelvorgn.mcpa_zelvorgnrpcd;
      const uint64_t t1 = s.w->pstamp_zelvorgn[1];
      s.l.k.advance(100);
      s.mcp_connect(556);
      ASSERT_EQ(s.w->rpcd_zelvorgn.mcpc_zelvorgnrpcd, 2u);
      EXPECT_EQ(s.w->rpcd_zelvorgn.mcpa_zelvorgnrpcd == a1, keep);
      EXPECT_EQ(s.w->pstamp_zelvorgn[1], keep ? t1 : t1 + 100);
    }
  });
}
