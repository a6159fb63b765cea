// Receives through the wait loop on a port made by the library: fragments
// from a plain socket for an accept handle of the port are read, landed and
// handed out by the wait in order and byte-exact; data for a port without
// a receive is reported by the wait's port query of kind 20.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../conn/portkit.h"
#include "recvkit.h"
#include "route_kit.h"
#include "core/accept_handle.h"
#include "core/clock.h"

namespace {

using namespace routekit;

// A context with one library-made port, an accept-handle table and an
// accept handle of that port whose connector is the plain socket.
struct WaitEnv {
  connkit::Ctx c;
  portkit::Port port;
  std::vector<szelvoq> tbl = std::vector<szelvoq>(ZELVO_ACHTBL_BUCKETS);
  void *tbl0 = nullptr;
  std::vector<uint64_t> mem;
  zelvoach *a = nullptr;
  zt_udp_sock peer;
  bool ok = false;

  WaitEnv() {
    if (!c.made || port.make(c.ctx) != 1) return;
    for (szelvoq &q : tbl) szelvoq_init(&q);
    tbl0 = c.ctx->conn_zelvoctx.achtbl_zelvoctx;
    c.ctx->conn_zelvoctx.achtbl_zelvoctx = tbl.data();
    mem.assign((sizeof(zelvoach) + ZELVO_SWIN_SLOTS_UDP * sizeof(zelvoswslot)) / 8 + 1, 0);
    a = reinterpret_cast<zelvoach *>(mem.data());
    a->win_zelvoach.slots_zelvoswin = reinterpret_cast<zelvoswslot *>(a + 1);
    zelvomcon body{};
    body.sconno_zelvomcon = kPeerSconno;
    body.admno_zelvomcon = kPeerAdmno;
    body.creno_zelvomcon = 3;
    body.fragsz_zelvomcon = 1000;
    body.fseqno_zelvomcon = 20;
    if (zelvo_setup_sliding_window(c.ctx, &a->win_zelvoach, &port->apt_zelvot, ZELVO_SWIN_USER, 0,
                                   0, &body, 65536, kPeerPid, 0, 1, 0) != 1)
      return;
    a->port_zelvoach = port.pt.get();
    szelvoq_push_tail(&tbl[a->win_zelvoach.aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS],
                      &a->links_zelvoach);
    port->min_frag_sz_ach = 1000;
    ok = true;
  }
  ~WaitEnv() {
    if (a != nullptr && a->links_zelvoach.next_szelvoq != nullptr) szelvoq_remove(&a->links_zelvoach);
    if (c.made) {
      c.ctx->conn_zelvoctx.achtbl_zelvoctx = tbl0;
      port.remove(c.ctx);
    }
  }
  Frag frag(uint32_t fragno, uint32_t total, uint16_t first, uint8_t tag) {
    Frag x = recvkit::frag(first, fragno, total, 1000, tag);
    x.m.acno_zelvomhdr = a->win_zelvoach.aconno_zelvoswin;
    x.m.admno_zelvomhdr = kPeerAdmno;
    x.m.sconno_zelvomhdr = kPeerSconno;
    return x;
  }
  void send(const Frag &x) {
    const std::vector<uint8_t> b = bytes(x);
    // To the port's own socket; the port id names the admin port.
    const szelvot &s = port->apt_zelvot.pt_zelvoaggpt[0].pt_zelvoaggmem;
    peer.send(b.data(), b.size(), s.ip_szelvot, s.port_szelvot);
  }
};

struct Rq {
  zelvorqh r{};
  std::vector<uint8_t> buf = std::vector<uint8_t>(4000, 0);
  zelvosegv v{buf.data(), 4000};
};

TEST(WaitRecv, MessagesAreHandedOutInOrder) {
  ZT_NETNS({}, [] {
    std::vector<std::unique_ptr<Rq>> rq;   // outlives the port that may hold them
    WaitEnv e;
    ASSERT_TRUE(e.ok);
    for (int i = 0; i < 3; i++) {
      rq.push_back(std::make_unique<Rq>());
      ASSERT_EQ(zelvovrcv(e.c.ctx, e.port.pt.get(), 1, &rq.back()->v, 0, &rq.back()->r, nullptr, 0), 1);
    }
    // Three messages: 0 bytes, 2500 bytes in three fragments sent last
    // fragment first, and 1 byte.
    const uint32_t sizes[3] = {0, 2500, 1};
    uint16_t seq = 20;
    for (uint32_t m = 0; m < 3; m++) {
      const uint32_t nfr = sizes[m] == 0 ? 1 : (sizes[m] + 999) / 1000;
      for (uint32_t f = nfr; f-- > 0;) {
        Frag x = e.frag(f, sizes[m], seq, static_cast<uint8_t>(m * 50));
        e.send(x);
      }
      seq = static_cast<uint16_t>(seq + nfr);
    }
    uint32_t got = 0;
    for (int i = 0; i < 100 && got < 3; i++) {
      zelvorqh *out = nullptr;
      if (e.c.wait(20, &out) != ZELVO_SUCC || out == nullptr) continue;
      ASSERT_EQ(out, &rq[got]->r) << got;
      EXPECT_EQ(out->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
      ASSERT_EQ(out->rqs_zelvorqh.len_zelvorqs, sizes[got]);
      for (uint32_t k = 0; k < sizes[got]; k++)
        ASSERT_EQ(rq[got]->buf[k], static_cast<uint8_t>(k + got * 50)) << k;
      got++;
    }
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(e.a->win_zelvoach.seqnxt_zelvoswin, seq);
  });
}

TEST(WaitRecv, PortWithoutReceiveIsReportedByQuery20) {
  ZT_NETNS({}, [] {
    WaitEnv e;
    ASSERT_TRUE(e.ok);
    e.send(e.frag(0, 10, 20, 0));
    zelvot *arr[2] = {};
    zelvowaitqry q{ZELVO_WAITQRY_DROPPED, 0, arr, 2, 0};
    bool seen = false;
    for (int i = 0; i < 100 && !seen; i++) {
      zelvorqh *out = nullptr;
      q.count_zelvowaitqry = 2;
      zelvowait(&e.c.err, e.c.ctx, nullptr, &out, 20, &q, ZELVO_WAIT_QDROPPED);
      seen = q.count_zelvowaitqry == 1 && arr[0] == e.port.pt.get();
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(e.a->win_zelvoach.seqnxt_zelvoswin, 20u) << "UDP: the data is lost";
  });
}

}  // namespace
