// The network status map dump: the header, the watched ports of a master,
// the current and the spare map with the pointers corrected to the
// buffer's own maps, and the level rule.
#include <gtest/gtest.h>

#include "core/monitor_hooks.h"
#include "monkit.h"

using namespace monkit;
using nsmkit::body;
using nsmkit::g_lines;
using nsmkit::ptr;

namespace {

std::vector<std::string> heads() {
  std::vector<std::string> v;
  for (const auto &l : g_lines) {
    const std::string b = body(l.text);
    if (b.rfind("NETSTATMAP", 0) == 0 || b.rfind(" current", 0) == 0 ||
        b.rfind(" working", 0) == 0 || b.rfind("  ANT MASTER", 0) == 0)
      v.push_back(b);
  }
  return v;
}

size_t map_dumps() {
  size_t n = 0;
  for (const auto &l : g_lines)
    if (body(l.text).find("zelvonsm type") != std::string::npos) ++n;
  return n;
}

TEST(NetstatmapDump, OwnBufferCopyAndNoSpare) {
  LiveCtx l(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  zelvonetmap *own = l.netmap();
  zelvodmpnetstatmap(l.ctx(), own, 0, 0);
  const std::string a = ptr(&own->a_zelvonetmap), b = ptr(&own->b_zelvonetmap);
  EXPECT_EQ(heads(), (std::vector<std::string>{
                         "NETSTATMAP " + ptr(own),
                         "  ANT MASTER is monitoring the following interfaces",
                         " current " + a + " (" + a + ")", " working " + b + " (" + b + ")"}));
  EXPECT_EQ(map_dumps(), 2u);

  // A copy elsewhere shows its own maps first, the copied pointers after.
  auto copy = std::make_unique<zelvonetmap>(*own);
  copy->cur_zelvonetmap = &own->b_zelvonetmap;
  g_lines.clear();
  l.aflags() = ZELVO_ANT_SLAVE;
  zelvodmpnetstatmap(l.ctx(), copy.get(), 0, 0);
  const std::string ca = ptr(&copy->a_zelvonetmap), cb = ptr(&copy->b_zelvonetmap);
  EXPECT_EQ(heads(), (std::vector<std::string>{"NETSTATMAP " + ptr(copy.get()),
                                               " current " + ca + " (" + b + ")",
                                               " working " + cb + " (" + b + ")"}));

  // A spare pointer elsewhere becomes the map the current one is not.
  copy->cur_zelvonetmap = &copy->b_zelvonetmap;
  copy->work_zelvonetmap = &own->a_zelvonetmap;
  g_lines.clear();
  zelvodmpnetstatmap(l.ctx(), copy.get(), 0, 0);
  EXPECT_EQ(heads()[2], " working " + ca + " (" + a + ")");

  // No spare map: null pointers and one map dump.
  copy->work_zelvonetmap = nullptr;
  g_lines.clear();
  zelvodmpnetstatmap(l.ctx(), copy.get(), 0, 0);
  EXPECT_EQ(heads()[2], " working (nil) ((nil))");
  EXPECT_EQ(map_dumps(), 1u);

  // Above level 0 the trace settings decide.
  g_lines.clear();
  zelvodmpnetstatmap(l.ctx(), own, ZELVO_TRC_CON, 4);
  EXPECT_TRUE(g_lines.empty());
  l.trace(4, ZELVO_TRC_CON);
  zelvodmpnetstatmap(l.ctx(), own, ZELVO_TRC_CON, 4);
  EXPECT_EQ(heads().size(), 3u);
}

// On the master the watched ports follow the heading, in queue order.
TEST(NetstatmapDump, MasterListsWatchedPorts) {
  zt_netns_opts o;
  o.lo_addrs.push_back({"127.1.0.2", 16, ""});
  ZT_NETNS(o, [] {
    Master m;
    ASSERT_TRUE(m.made) << m.err.oi_zelvooserr;
    ASSERT_EQ(m.add(peer_id({{inet_addr("127.1.0.77"), htons(4000), 16}}, false, 31), 1), 1);
    ASSERT_EQ(m.add(peer_id({{inet_addr("127.1.0.78"), htons(4001), 16}}, false, 32), 2), 1);
    const size_t before = m.client.lines.size();
    zelvodmpnetstatmap(m.ctx, m.netmap(), 0, 0);
    std::vector<std::string> t;
    for (size_t i = before; i < m.client.lines.size(); ++i) t.push_back(m.client.lines[i].text);
    auto at = [&](const char *needle) {
      for (size_t i = 0; i < t.size(); ++i)
        if (t[i].find(needle) != std::string::npos) return i;
      return t.size();
    };
    const size_t head = at("ANT MASTER is monitoring"), p31 = at("127.1.0.77"),
                 p32 = at("127.1.0.78"), cur = at(" current ");
    EXPECT_LT(head, p31);
    EXPECT_LT(p31, p32);
    EXPECT_LT(p32, cur);
    EXPECT_LT(cur, t.size());
  });
}

}  // namespace
