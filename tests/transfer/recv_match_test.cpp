// The receive take's line: a receive taken off the port's pending queue,
// by the user-port loop before it reads (receives that fit one fragment)
// or by the matching once the fragment's handle is known, says so at level
// 5 in the receive category, also when no receive was there to take.
// With the filter rejecting it nothing reaches the client: no line is
// formatted.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "route_kit.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "transfer/recv.h"

namespace {

using namespace routekit;

// A port of the context's port list on the context's own socket, which the
// peer's datagrams reach.
struct Listed {
  Env &e;
  explicit Listed(Env &env) : e(env) {
    szelvot &s = e.p.pt.apt_zelvot.pt_zelvoaggpt[0].pt_zelvoaggmem;
    s = *e.os();
    s.local_szelvot = &s;
    e.p.pt.apt_zelvot.ptcnt_zelvoaggpt = 1;
    szelvoq_push_tail(&e.k.ctx->conn_zelvoctx.ports_zelvoctx, &e.p.pt.links_zelvot);
  }
  ~Listed() { szelvoq_remove(&e.p.pt.links_zelvot); }
  void readable() { e.p.pt.apt_zelvot.pt_zelvoaggpt[0].pt_zelvoaggmem.flags_szelvot |= SZELVOT_READ; }
};

std::vector<std::string> using_lines(const Ctx &k) {
  std::vector<std::string> v;
  for (const zt_line &l : k.client.lines)
    if (l.text.find("rcv rqh") != std::string::npos && l.text.find("Using") != std::string::npos)
      v.push_back(l.text.substr(l.text.find("}: ") + 3));
  return v;
}

// The line's text up to the source line, and its end.
std::string head(const void *rqh, const void *pt) {
  char b[160];
  std::snprintf(b, sizeof b, "Using rcv rqh %p on port %p @ zelvo_find_recvrqh:", rqh, pt);
  return b;
}

TEST(RecvMatch, TheTakeSaysWhichReceiveItTookWhenTheFilterPassesIt) {
  struct Case {
    const char *name;
    uint32_t rcvlen;  // 0: no receive posted
    bool pretake;     // the receive fits one fragment: the loop takes it before reading
  } const cases[] = {
      {"taken before the read", 40, true},
      {"taken by the matching", 100, false},
      {"none to take", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Env e;
      Listed lp(e);
      Ach &h = e.accept(10, 3, 40);
      Rcv r(c.rcvlen != 0 ? c.rcvlen : 40);
      if (c.rcvlen != 0) {
        ASSERT_EQ(r.post(e.k, e.p), 1);
      }
      e.p.pt.msgsz_zelvot = c.rcvlen != 0 ? c.rcvlen : 40;
      e.p.pt.min_frag_sz_ach = 40;
      e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 5;
      e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_RCV;
      e.send(bytes(e.frag_for(h, 0, 20, 3)));
      lp.readable();
      zelvorusr(e.k.ctx);
      const std::vector<std::string> got = using_lines(e.k);
      ASSERT_FALSE(got.empty());
      const std::string want = head(c.rcvlen != 0 ? &r.r : nullptr, e.p.p());
      EXPECT_EQ(got[0].rfind(want, 0), 0u) << got[0];
      EXPECT_NE(got[0].find(" flgs: 0 rcv_flags : 0\n"), std::string::npos) << got[0];
      if (c.rcvlen != 0) {
        // One take of the receive, and it landed the data.
        EXPECT_EQ(got.size(), 1u);
        const std::vector<zelvorqh *> done = completed(e.k);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0], &r.r);
        EXPECT_EQ(r.len(), 20u);
        EXPECT_EQ(r.buf[0], 3u);
        take_completed(e.k);
      }
    });
  }
}

TEST(RecvMatch, NothingIsFormattedWhileTheFilterRejectsTheTake) {
  struct Case {
    uint32_t level, cats;
  } const cases[] = {{4, 0xffffffffu}, {9, ~ZELVO_TRC_RCV}, {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << std::hex << c.cats);
    ZT_NETNS({}, [&] {
      Env e;
      Listed lp(e);
      Ach &h = e.accept(10, 3, 40);
      Rcv r(40);
      ASSERT_EQ(r.post(e.k, e.p), 1);
      e.p.pt.min_frag_sz_ach = 40;
      e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = c.level;
      e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = c.cats;
      const size_t before = e.k.client.lines.size();
      e.send(bytes(e.frag_for(h, 0, 20, 3)));
      lp.readable();
      zelvorusr(e.k.ctx);
      EXPECT_TRUE(using_lines(e.k).empty());
      // No line of the receive category at level 5 or above reached the
      // client.
      for (size_t i = before; i < e.k.client.lines.size(); i++) {
        const zt_line &l = e.k.client.lines[i];
        EXPECT_EQ(l.text.find("rcv rqh"), std::string::npos) << l.text;
      }
      ASSERT_EQ(completed(e.k).size(), 1u);
      EXPECT_EQ(r.len(), 20u);
      take_completed(e.k);
    });
  }
}

}  // namespace
