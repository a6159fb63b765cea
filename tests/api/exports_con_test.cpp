// zelvocon_with_stats between two processes over UDP chosen by the dynamic
// protocol (the context checks every handle's size): each side connects a
// handle of the size zelvosz gives with a statistics record of its own, one
// message goes each way byte for byte, and the record counts the send.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/flags.h"
#include "core/stats_conn.h"
#include "zelvo.h"

using namespace connkit;

namespace {

// Runs the same routine in two processes, told apart only by a role of 0 or 1. Each side makes a
// context and a port, swaps port ids over a descriptor pair, and connects to the other's port with
// its own handle and statistics record. A wait loop then drives one connect, one send and one
// receive to completion, after which the data and the record are checked. The sides exchange a
// done byte before they disconnect, so neither closes while the other is still working.
constexpr int kRounds = 600;
constexpr uint32_t kLen = 700;
constexpr char kDone = 'D';

// The step number becomes the side's result, so each is nonzero and 0 is left for success.
int fail(int step, const std::string &what) {
  std::fprintf(stderr, "step %d: %s\n", step, what.c_str());
  return step;
}

// The roles' patterns differ at every index: byte 100 is 301 cut to 45 for role 0 and 702 cut to
// 190 for role 1. A side that got its own data back would fail.
uint8_t pattern(int role, uint32_t i) { return static_cast<uint8_t>(i * (role ? 7 : 3) + role + 1); }

int side(int role, int out, int in) {
  Ctx c;
  if (!c.made) return fail(1, c.err.loc_zelvooserr);
  if (!(c.ctx->flags_zelvoctx & ZELVO_FLG_CHKHDL)) return fail(2, "the context checks no handle");
  std::unique_ptr<zelvot> pt{new zelvot{}};
  zelvoid pid{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &pid, nullptr, nullptr, 0) != 1)
    return fail(3, c.err.loc_zelvooserr);
  // Both sides write before they read, so neither waits for the other to go first.
  if (write(out, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return fail(4, "write");
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return fail(5, "read");

  zelvoextsz sz{};
  sz.kind_zelvoextsz = ZELVO_EXT_SIZE;
  sz.ctxp_zelvoextsz = 2;
  sz.ctx_zelvoextsz = c.ctx;
  const size_t hsize = zelvosz(ZELVO_OBJ_CNH, &sz, nullptr);
  // Whole 8-byte words keep the handle aligned, and the extra word covers a size that is no
  // multiple of 8: 1001 bytes would get 126 words, 1008 bytes.
  std::unique_ptr<uint64_t[]> cmem{new uint64_t[hsize / 8 + 1]()};
  auto *cnh = reinterpret_cast<zelvocnh *>(cmem.get());
  zelvocstat cstat;
  // The nonzero fill makes the later checks pass only if the library sets the record up itself; a
  // count left unset would not come out as 1.
  std::memset(&cstat, 0x5a, sizeof cstat);
  zelvorqh con{}, snd{}, rcv{};
  if (zelvocon_with_stats(c.ctx, cnh, &peer, pt.get(), 0, &con, 0, 8192, nullptr, &cstat, 0, 0, 0,
                          0) != 1)
    return fail(6, std::string(con.err_zelvorqh.loc_zelvooserr) + " " + con.err_zelvorqh.oi_zelvooserr);

  std::vector<uint8_t> obuf(kLen), ibuf(kLen, 0), want(kLen);
  for (uint32_t i = 0; i < kLen; i++) {
    obuf[i] = pattern(role, i);
    want[i] = pattern(1 - role, i);
  }
  zelvosegv ov{obuf.data(), kLen}, iv{ibuf.data(), kLen};
  // Posted before the first wait, so the buffer is in place before this side handles any traffic.
  if (zelvovrcv(c.ctx, pt.get(), 1, &iv, 0, &rcv, nullptr, 0) != 1) return fail(7, "rcv");
  int opened = 0, sent = 0, got = 0;
  for (int i = 0; i < kRounds && !(sent && got); i++) {
    zelvorqh *r = nullptr;
    zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
    if (r == &con) {
      if (con.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC)
        return fail(8, std::string("connect ") + con.err_zelvorqh.loc_zelvooserr);
      opened++;
      // The send starts only once the connect has completed, so the loop cannot end before the
      // connection opened.
      if (zelvovsnd(c.ctx, cnh, 1, &ov, nullptr, &snd, nullptr, 0) != 1) return fail(9, "send");
    }
    if (r == &snd) {
      if (snd.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return fail(10, "send status");
      sent++;
    }
    if (r == &rcv) {
      if (rcv.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return fail(11, "receive status");
      got++;
    }
  }
  // Running out of rounds also ends here, with some count still 0.
  if (opened != 1 || sent != 1 || got != 1) return fail(12, "no traffic");
  if (rcv.rqs_zelvorqh.len_zelvorqs != kLen || ibuf != want) return fail(13, "data");

  // The caller's record is the connection's.
  if (cstat.cnh_zelvocstat != cnh) return fail(20, "cnh");
  if (std::string(cstat.state_zelvocstat) != "OPEN") return fail(21, cstat.state_zelvocstat);
  if (cstat.sends_zelvocstat != 1) return fail(22, "sends " + std::to_string(cstat.sends_zelvocstat));
  if (cstat.bytes_sent_zelvocstat != kLen)
    return fail(23, "bytes_sent " + std::to_string(cstat.bytes_sent_zelvocstat));
  if (cstat.sconno_zelvocstat != cnh->win_zelvocnh.sconno_zelvoswin) return fail(24, "sconno");
  if (cstat.rem_pid_zelvocstat != peer.pid_zelvoid) return fail(25, "rem_pid");

  // Both sides done before either closes.
  if (write(out, &kDone, 1) != 1) return fail(30, "done");
  // Waiting on the context between polls lets this side keep serving the connection until the
  // peer's done byte arrives.
  for (int i = 0; i < kRounds; i++) {
    c.wait(5);
    if (zt_readable(in, 5)) {
      char ch = 0;
      if (read(in, &ch, 1) != 1 || ch != kDone) return fail(31, "peer");
      if (zelvodis(&c.err, c.ctx, cnh, nullptr, 0) != 1) return fail(32, "dis");
      // The record is read again after the disconnect, so it must outlive the connection.
      if (std::string(cstat.state_zelvocstat) != "CLOSED") return fail(33, cstat.state_zelvocstat);
      zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
      return 0;
    }
  }
  return fail(34, "peer not done");
}

TEST(ConnectWithStats, ConnectsOverUdpAndCountsIntoTheCallersRecord) {
  ZT_NETNS({}, [&] {
    // With the signal ignored, a write to a peer that has gone returns an error and is reported as
    // a step.
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair([](int o, int i) { return side(0, o, i); },
                                         [](int o, int i) { return side(1, o, i); });
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
