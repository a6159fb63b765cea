// The admin receive area around acknowledgements: a bad acknowledgement's
// dump shows the area beyond the datagram zero as far as the dump reaches,
// whatever a longer datagram left there before, and a datagram of a kind no
// handler takes still finds the whole area beyond it zero.
#include <gtest/gtest.h>

#include <cstring>

#include "sendkit.h"

namespace {

using namespace sendkit;

constexpr size_t kOne = 100;   // one fragment
constexpr size_t kAckLen = 16 + 72;
constexpr size_t kDumpLen = 272;

// An acknowledgement of every number before ackseq whose admin message is
// len bytes, the bytes after its body filled with fill; the context's
// admin receiver handles it at once.
void long_ack(Link &l, uint16_t ackseq, size_t len, uint8_t fill, uint16_t kind = ZELVOMADM_ACK) {
  std::vector<uint8_t> d(kData + len, 0);
  auto p16 = [&](size_t off, uint16_t v) { std::memcpy(&d[off], &v, 2); };
  auto p32 = [&](size_t off, uint32_t v) { std::memcpy(&d[off], &v, 4); };
  p32(0, ZELVO_ESTR);
  p32(4, 77);
  p32(12, ZELVO_MHDR_MAGIC);
  d[17] = 3;
  p32(24, l.pid.admno_zelvoid);
  std::memcpy(&d[52], &l.peer.ip, 4);
  p32(56, l.pid.pid_zelvoid);
  p32(68, 77);
  d[76] = ZELVO_FTYPE_ADMIN;
  p32(76 + 8, static_cast<uint32_t>(len));
  p32(kData, ZELVO_ESTR);
  p16(kData + 4, kind);
  p32(kData + 8, l.k.ctx->admno_zelvoctx);
  if (len >= kAckLen) {
    const size_t b = kData + 16;
    p16(b + 34, ackseq);
    p32(b + 36, l.win().sconno_zelvoswin);
  }
  for (size_t i = kData + kAckLen; i < d.size(); i++) d[i] = fill;
  const zelvoaggpid &own = l.k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  l.peer.send(d.data(), d.size(), own.ip_zelvoaggpid[0], own.port_zelvoaggpid[0]);
  l.dispatch();
}

size_t count(const uint8_t *p, size_t from, size_t to, uint8_t v) {
  size_t n = 0;
  for (size_t i = from; i < to; i++) n += p[i] == v;
  return n;
}

TEST(AckArea, BadAckDumpFindsTheAreaZeroBeyondTheDatagram) {
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    l.k.trace(2, ZELVO_TRC_ERR);
    const uint16_t s0 = l.win().seqnxt_zelvoswin;
    for (int i = 0; i < 4; i++) ASSERT_EQ(l.send(kOne), 1);
    l.frags();
    // A long acknowledgement of nothing new leaves a pattern behind its body.
    long_ack(l, l.win().last_ack_zelvoswin, 500, 0xAA);
    const uint8_t *area = l.ctx()->conn_zelvoctx.admmsg_zelvoctx;
    EXPECT_EQ(count(area, kAckLen, 500, 0xAA), 500 - kAckLen);
    EXPECT_TRUE(l.done().empty());
    // One for a fragment never sent: refused, with the area it dumps zero
    // beyond its own bytes; the area beyond the dump is as it was.
    l.ack(static_cast<uint16_t>(s0 + 6));
    EXPECT_EQ(l.k.lines("ZELVODOACK: BAD SLOT STATE message from 127.0.0.1"), 1u);
    EXPECT_EQ(count(area, kAckLen, kDumpLen, 0), kDumpLen - kAckLen);
    EXPECT_EQ(count(area, kDumpLen, 500, 0xAA), 500 - kDumpLen);
    EXPECT_EQ(l.ctx()->conn_zelvoctx.admlen_zelvoctx, 0u) << "cleared after the pass";
    // The right acknowledgement still completes all four.
    l.ack(static_cast<uint16_t>(s0 + 4));
    EXPECT_EQ(l.done().size(), 4u);
  });
}

TEST(AckArea, UnhandledKindAfterALongAckFindsTheAreaZero) {
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    long_ack(l, l.win().last_ack_zelvoswin, 500, 0xAA);
    // A short datagram of kind 5, which no handler takes: the area beyond
    // it is zero.
    long_ack(l, 0, 40, 0, 5);
    const uint8_t *area = l.ctx()->conn_zelvoctx.admmsg_zelvoctx;
    const size_t all = sizeof l.ctx()->conn_zelvoctx.admmsg_zelvoctx;
    EXPECT_EQ(count(area, 40, all, 0), all - 40);
  });
}

}  // namespace
