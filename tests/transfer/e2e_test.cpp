// Messages end to end between two processes of one private namespace, one
// context each: the receiver posts receives on a port, the sender connects
// to it and sends messages of every size; each arrives once, in order and
// byte-exact, and both sides see their completions through the wait. The
// receives are posted before the connect, after the accept, or one at a
// time, and the connection cuts its messages into one fragment each, or
// into fragments that fit the link (32768 bytes at lo's MTU, 1024 at
// 1500). With the fault library on the sender's sockets, data fragments
// and acknowledgements are dropped, duplicated and reordered; counters
// show retransmissions and lost-acknowledgement detection.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "transfer/window.h"
#include "recvkit.h"
#include "route_kit.h"

namespace {

using namespace connkit;

constexpr uint32_t kMaxMsg = ZELVO_ATTR_DGRAM_MTU_MAX;   // 63384
constexpr uint32_t kRcvs = 8;
constexpr int kRounds = 3000;   // waits of at most 10 ms, with a 2 ms pause when idle


// One wait; when it hands nothing out, a short pause, so that a bounded
// number of rounds also bounds the time the peer has.
int step(Ctx &c, zelvorqh **out = nullptr) {
  zelvorqh *r = nullptr;
  const int res = zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (out != nullptr) *out = r;
  if (r == nullptr) poll(nullptr, 0, 2);
  return res;
}

uint8_t pattern(uint32_t msg, uint32_t i) { return static_cast<uint8_t>(i * 7 + msg * 13 + 1); }

// A port made by the library on the context's addresses.
struct LibPort {
  std::unique_ptr<zelvot> pt{new zelvot{}};
  zelvopstat stats{};
  zelvoid id{};
  int make(Ctx &c) {
    return zelvopini_with_stats(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, nullptr, &stats, 0);
  }
  void del(Ctx &c) { zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0); }
};

struct Rcv {
  zelvorqh rqh{};
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxMsg, 0);
  zelvosegv v{buf.data(), kMaxMsg};
};

// The message sizes of one run, from the sender's fragment size: one
// fragment, two, several, and the largest message.
std::vector<uint32_t> sizes(uint32_t fragsz) {
  std::vector<uint32_t> v{0, 1, fragsz - 1, fragsz};
  if (fragsz < kMaxMsg) v.insert(v.end(), {fragsz + 1, std::min(3 * fragsz + 5, kMaxMsg)});
  v.insert(v.end(), {kMaxMsg, 2, kMaxMsg, 0});
  return v;
}

// When the receiver posts its receives: all of them before the sender
// connects, all of them once the connection is open (the accept was served
// on a port without receives), or a single one once it is open, posted
// again only after its message was checked.
enum class Posting { kBeforeConnect, kAfterAccept, kOneAtATime };

const char *posting_name(Posting p) {
  switch (p) {
    case Posting::kBeforeConnect: return "receives before the connect";
    case Posting::kAfterAccept: return "receives after the accept";
    case Posting::kOneAtATime: return "one receive at a time after the accept";
  }
  return "";
}

// How one run is made: the receiver's posting order, the connect flags and
// the fragment size they must give (0: not checked).
struct Shape {
  Posting posting = Posting::kBeforeConnect;
  uint32_t conflags = 0;
  uint32_t fragsz = 0;
};

struct Result {
  uint32_t delivered = 0;
  uint32_t bad = 0;
  uint64_t lostack_lines = 0;
};

// The receiver: 0 when every message arrived once, in order, byte-exact.
int receiver(int out, int in, const char *faults, const Shape &shape, uint32_t *nmsg_out) {
  CtxOpts o;
  o.faults = faults;
  LibPort p;   // client memory outlives the context
  std::vector<std::unique_ptr<Rcv>> rcvs;
  Ctx c(o);
  if (!c.made) return 10;
  if (p.make(c) != 1) return 11;
  const uint32_t nrcvs = shape.posting == Posting::kOneAtATime ? 1 : kRcvs;
  auto post_all = [&] {
    for (uint32_t i = 0; i < nrcvs; i++) {
      rcvs.push_back(std::make_unique<Rcv>());
      if (zelvovrcv(c.ctx, p.pt.get(), 1, &rcvs.back()->v, 0, &rcvs.back()->rqh, nullptr, 0) != 1)
        return false;
    }
    return true;
  };
  if (shape.posting == Posting::kBeforeConnect && !post_all()) return 12;
  if (write(out, &p.id, sizeof p.id) != static_cast<ssize_t>(sizeof p.id)) return 13;
  uint32_t fragsz = 0;
  // The sender's fragment size comes once its connect was accepted here.
  for (int i = 0; i < kRounds && !zt_readable(in); i++) step(c);
  if (!zt_read_full(in, &fragsz, sizeof fragsz, 1000)) return 14;
  if (shape.fragsz != 0 && fragsz != shape.fragsz) return 22;
  if (shape.posting != Posting::kBeforeConnect && !post_all()) return 12;
  const char ready = 'R';
  if (write(out, &ready, 1) != 1) return 14;
  const std::vector<uint32_t> want = sizes(fragsz);
  uint32_t got = 0;
  for (int i = 0; i < kRounds && got < want.size(); i++) {
    zelvorqh *r = nullptr;
    if (step(c, &r) != ZELVO_SUCC || r == nullptr) continue;
    Rcv *rc = nullptr;
    for (auto &x : rcvs)
      if (&x->rqh == r) rc = x.get();
    if (rc == nullptr) return 15;
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 16;
    if (r->rqs_zelvorqh.len_zelvorqs != want[got]) return 17;
    for (uint32_t k = 0; k < want[got]; k++)
      if (rc->buf[k] != pattern(got, k)) return 18;
    got++;
    std::memset(rc->buf.data(), 0, rc->buf.size());
    rc->rqh = zelvorqh{};
    if (zelvovrcv(c.ctx, p.pt.get(), 1, &rc->v, 0, &rc->rqh, nullptr, 0) != 1) return 19;
  }
  if (got != want.size()) return 20;
  // Keep answering duplicates until the sender is done.
  char ch = 0;
  for (int i = 0; i < kRounds && !zt_readable(in); i++) step(c);
  if (!zt_read_full(in, &ch, 1, 1000)) return 21;
  *nmsg_out = got;
  p.del(c);
  return 0;
}

// The sender: connects, sends every size in turn and waits for each send.
int sender(int out, int in, const char *faults, uint32_t conflags, uint64_t *retrans) {
  CtxOpts o;
  o.faults = faults;
  Conn k;
  LibPort p;
  Ctx c(o);
  if (!c.made) return 30;
  if (p.make(c) != 1) return 31;
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 32;
  k.cext.ptr_zelvoextcon = &k.stats;
  if (zelvocon(c.ctx, k.cnh, &peer, p.pt.get(), 0, &k.rqh, 0, kMaxMsg, &k.ext, conflags) != 1) {
    k.ext.kind_zelvoext = ZELVO_EXT_CON;
    k.ext.ptr_zelvoext = &k.cext;
    if (zelvocon(c.ctx, k.cnh, &peer, p.pt.get(), 0, &k.rqh, 0, kMaxMsg, &k.ext, conflags) != 1)
      return 33;
  }
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) {
    zelvorqh *r = nullptr;
    step(c, &r);
    open = r == &k.rqh;
  }
  if (!open || k.status() != ZELVO_SUCC) return 34;
  const uint32_t fragsz = k.win().fragsz_zelvoswin;
  if (write(out, &fragsz, sizeof fragsz) != static_cast<ssize_t>(sizeof fragsz)) return 35;
  char ready = 0;
  for (int i = 0; i < kRounds && !zt_readable(in); i++) step(c);
  if (!zt_read_full(in, &ready, 1, 1000) || ready != 'R') return 35;
  const std::vector<uint32_t> want = sizes(fragsz);
  std::vector<uint8_t> data(kMaxMsg);
  for (uint32_t m = 0; m < want.size(); m++) {
    for (uint32_t i = 0; i < want[m]; i++) data[i] = pattern(m, i);
    zelvosegv v{data.data(), want[m]};
    zelvorqh s{};
    if (zelvovsnd(c.ctx, k.cnh, 1, &v, nullptr, &s, nullptr, 0) != 1) return 36;
    bool done = false;
    for (int i = 0; i < kRounds && !done; i++) {
      zelvorqh *r = nullptr;
      step(c, &r);
      done = r == &s;
    }
    if (!done || s.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 37;
  }
  *retrans = k.stats.retrans_zelvocstat;
  const char bye = 'B';
  if (write(out, &bye, 1) != 1) return 38;
  p.del(c);
  return 0;
}

struct Scenario {
  const char *name;
  const char *sender_faults;
  const char *receiver_faults;
  bool expect_retrans;
  Shape shape{};
  int mtu = 65535;
};

// One run of a receiver and a sender in a private namespace of its own.
void run_pair(const Scenario &run) {
  SCOPED_TRACE(std::string(run.name) + ", " + posting_name(run.shape.posting) + ", lo mtu " +
               std::to_string(run.mtu));
  zt_netns_opts opts;
  opts.lo_mtu = run.mtu;
  ZT_NETNS(opts, [&] {
    signal(SIGPIPE, SIG_IGN);
    int res[2];  // the receiver's count of messages
    ASSERT_EQ(pipe(res), 0);
    uint64_t retrans = 0;
    const zt_pair_result r = zt_run_pair(
        [&](int out, int in) {
          uint32_t n = 0;
          const int rc = receiver(out, in, run.receiver_faults, run.shape, &n);
          if (write(res[1], &n, sizeof n) < 0) return 99;
          return rc;
        },
        [&](int out, int in) {
          return sender(out, in, run.sender_faults, run.shape.conflags, &retrans);
        });
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
    uint32_t n = 0;
    EXPECT_TRUE(zt_read_full(res[0], &n, sizeof n, 1000));
    // The receiver exits 0 only once every message of the size list for the
    // connection's fragment size arrived in order and byte-exact.
    EXPECT_GE(n, sizes(kMaxMsg).size());
    if (run.expect_retrans) {
      EXPECT_GT(retrans, 0u);
    }
    close(res[0]);
    close(res[1]);
  });
}

constexpr const char *kDataFaults =
    "seed=7;drop:dir=send,kind=data,rate=0.15;dup:dir=send,kind=data,rate=0.1;"
    "reorder:dir=send,kind=data,rate=0.1";

TEST(EndToEnd, MessagesOfEverySizeArriveOnceInOrder) {
  const Scenario runs[] = {
      {"clean", nullptr, nullptr, false},
      {"data dropped, duplicated, reordered", kDataFaults, nullptr, true},
      {"acknowledgements dropped, duplicated, reordered", nullptr,
       "seed=11;drop:dir=send,kind=ack,rate=0.3;dup:dir=send,kind=ack,rate=0.1;"
       "reorder:dir=send,kind=ack,rate=0.1",
       true},
  };
  for (const Scenario &run : runs) run_pair(run);
}

// Whatever the order of the accept and the receives, and whatever the
// fragment size, every message of one, two or many fragments completes
// whole: a port whose connection was accepted before it had receives
// must not read later fragments of a message into a receive of its own.
TEST(EndToEnd, ReceivesPostedBeforeOrAfterTheAcceptTakeEveryMessageWhole) {
  struct Cut {
    const char *name;
    uint32_t conflags;
    int mtu;
    uint32_t fragsz;
  };
  const Cut cuts[] = {
      {"one fragment per message", 0, 65535, kMaxMsg},
      {"fragments of the link at lo's MTU", ZELVOCON_LINKMTU, 65535, 32768},
      {"fragments of the link at MTU 1500", ZELVOCON_LINKMTU, 1500, 1024},
  };
  for (const Cut &cut : cuts) {
    for (const Posting posting :
         {Posting::kBeforeConnect, Posting::kAfterAccept, Posting::kOneAtATime}) {
      run_pair({cut.name, nullptr, nullptr, false, {posting, cut.conflags, cut.fragsz}, cut.mtu});
    }
  }
  // Lost, repeated and reordered fragments on a port served before its
  // receives, small and large fragments.
  run_pair({"data faults", kDataFaults, nullptr, true,
            {Posting::kAfterAccept, ZELVOCON_LINKMTU, 32768}});
  run_pair({"data faults", kDataFaults, nullptr, true,
            {Posting::kOneAtATime, ZELVOCON_LINKMTU, 1024}, 1500});
}

}  // namespace

namespace {

// RDS on the stand-in: one-fragment messages sent while the receiver has
// no receive posted stay queued and arrive, in order, once receives are
// posted.
int rds_receiver(int out, int in) {
  CtxOpts o;
  o.rds = true;
  LibPort p;
  std::vector<std::unique_ptr<Rcv>> rcvs;
  Ctx c(o);
  if (!c.made) return 50;
  if (p.make(c) != 1) return 51;
  if (write(out, &p.id, sizeof p.id) != static_cast<ssize_t>(sizeof p.id)) return 52;
  char ch = 0;
  // The sender says when its three sends went out.
  for (int i = 0; i < kRounds && !zt_readable(in); i++) step(c);
  if (!zt_read_full(in, &ch, 1, 1000)) return 53;
  for (int i = 0; i < 20; i++) step(c);
  for (uint32_t i = 0; i < 3; i++) {
    rcvs.push_back(std::make_unique<Rcv>());
    if (zelvovrcv(c.ctx, p.pt.get(), 1, &rcvs.back()->v, 0, &rcvs.back()->rqh, nullptr, 0) != 1)
      return 55;
  }
  uint32_t got = 0;
  for (int i = 0; i < kRounds && got < 3; i++) {
    zelvorqh *r = nullptr;
    if (step(c, &r) != ZELVO_SUCC || r == nullptr) continue;
    if (r != &rcvs[got]->rqh) return 56;
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != 100 + got)
      return 57;
    for (uint32_t k = 0; k < 100 + got; k++)
      if (rcvs[got]->buf[k] != pattern(got, k)) return 58;
    got++;
  }
  if (got != 3) return 59;
  if (write(out, &ch, 1) != 1) return 60;
  p.del(c);
  return 0;
}

int rds_sender(int out, int in) {
  CtxOpts o;
  o.rds = true;
  Conn k;
  LibPort p;
  Ctx c(o);
  if (!c.made) return 70;
  k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
  if (p.make(c) != 1) return 71;
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 72;
  k.ext.kind_zelvoext = ZELVO_EXT_CON;
  k.ext.ptr_zelvoext = &k.cext;
  if (zelvocon(c.ctx, k.cnh, &peer, p.pt.get(), 0, &k.rqh, 0, 8192, &k.ext, 0) != 1) return 73;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) {
    zelvorqh *r = nullptr;
    step(c, &r);
    open = r == &k.rqh;
  }
  if (!open || k.status() != ZELVO_SUCC) return 74;
  std::vector<uint8_t> data(200);
  zelvorqh s[3]{};
  for (uint32_t m = 0; m < 3; m++) {
    for (uint32_t i = 0; i < 100 + m; i++) data[i] = pattern(m, i);
    zelvosegv v{data.data(), 100 + m};
    if (zelvovsnd(c.ctx, k.cnh, 1, &v, nullptr, &s[m], nullptr, 0) != 1) return 75;
    bool done = false;
    for (int i = 0; i < kRounds && !done; i++) {
      zelvorqh *r = nullptr;
      step(c, &r);
      done = r == &s[m];
    }
    if (!done) return 76;
  }
  const char go = 'G';
  if (write(out, &go, 1) != 1) return 77;
  char ch = 0;
  for (int i = 0; i < kRounds && !zt_readable(in); i++) step(c);
  if (!zt_read_full(in, &ch, 1, 1000)) return 78;
  p.del(c);
  return 0;
}

TEST(EndToEnd, RdsDataWithoutBufferStaysQueued) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(rds_receiver, rds_sender);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace


namespace {

// Until a peer's send path runs here, fragments laid out byte for byte for
// a connection that the handshake opened: the receiver in one process
// takes them through its wait, one message after the other.
int plain_receiver(int out, int in) {
  LibPort p;
  std::vector<std::unique_ptr<Rcv>> rcvs;
  Ctx c;
  if (!c.made) return 80;
  if (p.make(c) != 1) return 81;
  for (uint32_t i = 0; i < kRcvs; i++) {
    rcvs.push_back(std::make_unique<Rcv>());
    if (zelvovrcv(c.ctx, p.pt.get(), 1, &rcvs.back()->v, 0, &rcvs.back()->rqh, nullptr, 0) != 1)
      return 82;
  }
  if (write(out, &p.id, sizeof p.id) != static_cast<ssize_t>(sizeof p.id)) return 83;
  uint32_t fragsz = 0;
  for (int i = 0; i < kRounds && !zt_readable(in); i++) step(c);
  if (!zt_read_full(in, &fragsz, sizeof fragsz, 1000)) return 84;
  const char ready = 'R';
  if (write(out, &ready, 1) != 1) return 84;
  const std::vector<uint32_t> want = sizes(fragsz);
  uint32_t got = 0;
  for (int i = 0; i < kRounds && got < want.size(); i++) {
    zelvorqh *r = nullptr;
    if (step(c, &r) != ZELVO_SUCC || r == nullptr) continue;
    Rcv *rc = nullptr;
    for (auto &x : rcvs)
      if (&x->rqh == r) rc = x.get();
    if (rc == nullptr || r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 85;
    if (r->rqs_zelvorqh.len_zelvorqs != want[got]) return 86;
    for (uint32_t k = 0; k < want[got]; k++)
      if (rc->buf[k] != static_cast<uint8_t>(k + got)) return 87;
    got++;
    rc->rqh = zelvorqh{};
    if (zelvovrcv(c.ctx, p.pt.get(), 1, &rc->v, 0, &rc->rqh, nullptr, 0) != 1) return 88;
    const char ok = 'K';
    if (write(out, &ok, 1) != 1) return 89;
  }
  if (got != want.size()) return 90;
  p.del(c);
  return 0;
}

int plain_sender(int out, int in) {
  Conn k;
  LibPort p;
  Ctx c;
  if (!c.made) return 100;
  if (p.make(c) != 1) return 101;
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 102;
  k.ext.kind_zelvoext = ZELVO_EXT_CON;
  k.ext.ptr_zelvoext = &k.cext;
  if (zelvocon(c.ctx, k.cnh, &peer, p.pt.get(), 0, &k.rqh, 0, kMaxMsg, &k.ext, 0) != 1) return 103;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) {
    zelvorqh *r = nullptr;
    step(c, &r);
    open = r == &k.rqh;
  }
  if (!open || k.status() != ZELVO_SUCC) return 104;
  const zelvoswin &w = k.win();
  const uint32_t fragsz = w.fragsz_zelvoswin;
  if (write(out, &fragsz, sizeof fragsz) != static_cast<ssize_t>(sizeof fragsz)) return 105;
  char ready = 0;
  if (!zt_read_full(in, &ready, 1, 5000) || ready != 'R') return 105;
  const szelvot &dst = k.cnh->paths_zelvocnh.pt_zelvoaggpt[0].pt_zelvoaggmem;
  zt_udp_sock sock;
  uint32_t seq = w.seqnxt_zelvoswin;
  const std::vector<uint32_t> want = sizes(fragsz);
  for (uint32_t m = 0; m < want.size(); m++) {
    const uint32_t nfr = want[m] == 0 ? 1 : (want[m] + fragsz - 1) / fragsz;
    for (uint32_t f = 0; f < nfr; f++) {
      recvkit::Frag x = recvkit::frag(static_cast<uint16_t>(seq), f, want[m], fragsz,
                                      static_cast<uint8_t>(m));
      x.m.acno_zelvomhdr = w.aconno_zelvoswin;
      x.m.sconno_zelvomhdr = w.sconno_zelvoswin;
      x.m.admno_zelvomhdr = c.ctx->admno_zelvoctx;
      const std::vector<uint8_t> b = routekit::bytes(x);
      sock.send(b.data(), b.size(), dst.ip_szelvot, dst.port_szelvot);
    }
    seq += nfr;
    if (seq > 65535) seq -= 65535;
    char ok = 0;
    if (!zt_read_full(in, &ok, 1, 5000) || ok != 'K') {
      fprintf(stderr, "message %u (%u bytes, fragsz %u) not taken\n", m, want[m], fragsz);
      return 106;
    }
  }
  p.del(c);
  return 0;
}

TEST(EndToEnd, FragmentsOfAnOpenedConnectionArriveOnceInOrder) {
  for (const int mtu : {65535, 9000}) {
  SCOPED_TRACE(mtu);
  zt_netns_opts opts;
  opts.lo_mtu = mtu;
  ZT_NETNS(opts, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(plain_receiver, plain_sender);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
  }
}

}  // namespace
