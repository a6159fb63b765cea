// Connection-control senders, each datagram read byte by byte by a scripted
// peer: the answers of kinds 14, 13, 3 and 17 in this machine's order and
// in the order of a swapped message being answered, their counters when the
// send does not go out (fault library), the dump-context request on a
// connection and the process query of an accept handle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connect_kit.h"
#include "zt_dumpmatch.h"
#include "conn/control_send.h"
#include "core/accept_handle.h"
#include "core/stats_ctx.h"
#include "core/trace.h"

using namespace connkit;

namespace {

// One kind of answer, shared by two tests: the byte-order test uses the kind, the body length and
// the expected body values, the fault test uses counts_refusal and the failure line.
struct answer {
  const char *name;
  uint16_t kind;
  uint32_t bodylen;
  // Wrapping each sender hides that they take their arguments in different orders, so the tests
  // can loop over them.
  std::function<void(zelvoctx *, const szelvoptid *)> send;
  std::function<uint32_t(const zelvomstat &)> counter;
  bool counts_refusal;                            // counted when not sent
  // Offsets count from the start of the body. These values are read in the byte order of the
  // datagram; the single bytes below need no order.
  std::vector<std::pair<size_t, uint32_t>> w32;   // body offset, value
  std::vector<std::pair<size_t, uint8_t>> w8;
  const char *failure_line;
};

constexpr uint32_t kDstAdm = 0x0badcafe;

// The context's own admin number is part of two bodies, so the table can only be built once the
// context exists. The connection numbers all differ, which exposes a mixed-up field: the
// accept-number answer is called with 0x2222 before 0x3333 but carries 0x3333 at offset 0 and
// 0x2222 at offset 8.
std::vector<answer> answers(uint32_t own_admno) {
  return {
      {"refused", ZELVOMADM_CNR, 8,
       [](zelvoctx *c, const szelvoptid *d) { zelvosndmcnr(c, d, 0x1111, kDstAdm, 4242); },
       [](const zelvomstat &s) { return s.snt_cnr_msg_zelvomstat; }, true, {{4, 0x1111}},
       {{0, 0}}, "send con invalid segment failed"},
      {"accept number invalid", ZELVOMADM_ACNI, 48,
       [](zelvoctx *c, const szelvoptid *d) { zelvosndmacni(c, d, 0x2222, kDstAdm, 0x3333, 1); },
       [](const zelvomstat &s) { return s.snt_acni_msg_zelvomstat; }, true,
       {{0, 0x3333}, {4, own_admno}, {8, 0x2222}}, {{12, 1}}, "send con invalid segment failed"},
      {"connection invalid", ZELVOMADM_CNI, 16,
       [](zelvoctx *c, const szelvoptid *d) { zelvosndmcni(c, d, 0x4444, 0x5555, kDstAdm, 1); },
       [](const zelvomstat &s) { return s.snt_cni_msg_zelvomstat; }, false,
       {{4, 0x4444}, {8, 0x5555}, {12, own_admno}}, {{0, 1}},
       "zelvosndmcni failed to convert sspid"},
      {"port invalid", ZELVOMADM_PTI, 4,
       [](zelvoctx *c, const szelvoptid *d) { zelvosndmpti(c, 0x66, d, kDstAdm, 4242); },
       [](const zelvomstat &s) { return s.snt_pti_msg_zelvomstat; }, true, {{0, 0x66}}, {},
       "send con invalid segment failed"},
  };
}

// Address and port are copied as the socket holds them, in network order, without a swap; the
// other fields stay zero.
szelvoptid addr_of(const zt_udp_sock &s) {
  szelvoptid d{};
  d.ip_szelvoptid = s.ip;
  d.port_szelvoptid = s.port;
  return d;
}

// Message and fragment headers of an admin datagram from the context.
void expect_headers(const std::vector<uint8_t> &b, const Ctx &c, bool sw, uint32_t admlen) {
  EXPECT_EQ(get32(b, 0, sw), ZELVO_ESTR);
  EXPECT_EQ(get32(b, 4, sw), get32(b, 68, sw)) << "btime and etime";
  EXPECT_EQ(get32(b, 8, sw), get32(b, 72, sw));
  EXPECT_EQ(get32(b, 12, sw), ZELVO_MHDR_MAGIC);
  EXPECT_EQ(b[17], 3u);
  EXPECT_EQ(get32(b, 24, sw), c.ctx->admno_zelvoctx);
  // The address is read raw because it keeps network order even when the rest of the header is
  // swapped.
  EXPECT_EQ(getraw32(b, 52), c.admin_ip());
  EXPECT_EQ(b[kFhdr], ZELVO_FTYPE_ADMIN);
  EXPECT_EQ(get32(b, kFhdr + 8, sw), admlen) << "flen";
  // Byte 76 holds the fragment type and bytes 84 to 87 the length; every other byte of the
  // fragment header has to be zero.
  for (size_t i = kFhdr + 1; i < kAdm; i++) {
    const bool flen = i >= kFhdr + 8 && i < kFhdr + 12;
    EXPECT_TRUE(flen || b[i] == 0) << "fragment header byte " << i;
  }
  EXPECT_EQ(get32(b, kAdm, sw), ZELVO_ESTR);
  EXPECT_EQ(get32(b, kAdm + 12, sw), 0u);
}

// Each answer is sent twice through one context, first in this machine's order and then swapped,
// and the peer reads it back in the order expected of it.
TEST(ControlSend, AnswersInBothByteOrders) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.convert = true;
    Ctx c(o);
    if (!c.made) return 1;
    Peer p;
    const szelvoptid dst = addr_of(p);
    for (const answer &a : answers(c.ctx->admno_zelvoctx)) {
      for (const bool sw : {false, true}) {
        SCOPED_TRACE(std::string(a.name) + (sw ? ", swapped" : ""));
        const uint32_t before = a.counter(*c.ctx->mstat_zelvoctx);
        // Answering a message that came in the other byte order.
        c.ctx->conn_zelvoctx.swapped_zelvoctx = sw ? 1 : 0;
        a.send(c.ctx, &dst);
        // The flag belongs to the context, not to the call, so it is cleared at once; otherwise
        // whatever the context sends next would be swapped too.
        c.ctx->conn_zelvoctx.swapped_zelvoctx = 0;
        const std::vector<uint8_t> b = p.recv(2000);
        EXPECT_EQ(b.size(), kBody + a.bodylen);
        // The checks below index into the datagram, so one of the wrong length is skipped once the
        // mismatch is recorded.
        if (b.size() != kBody + a.bodylen) continue;
        // The fragment length counts the 16 bytes of the admin header plus the body: the refusal
        // with its 8-byte body gives 24, in a datagram of 128 bytes.
        expect_headers(b, c, sw, 16 + a.bodylen);
        EXPECT_EQ(get16(b, kAdm + 4, sw), a.kind);
        EXPECT_EQ(get32(b, kAdm + 8, sw), kDstAdm);
        for (const auto &[off, v] : a.w32) EXPECT_EQ(get32(b, kBody + off, sw), v) << off;
        for (const auto &[off, v] : a.w8) EXPECT_EQ(b[kBody + off], v) << off;
        if (a.kind == ZELVOMADM_ACNI) {
          // The first 16 bytes of this body carry the fields from the table; the remaining 32 must
          // be sent as zeros, not as leftover memory.
          for (size_t i = 16; i < 48; i++) EXPECT_EQ(b[kBody + i], 0u) << "body byte " << i;
        }
        EXPECT_EQ(a.counter(*c.ctx->mstat_zelvoctx), before + 1);
      }
    }
    // Every datagram was read within its own pass, so anything left here would be an extra one.
    EXPECT_TRUE(p.recv(100).empty());
    return 0;
  });
}

// The OS layer cannot take the answer now (EAGAIN, result 4): the refusal,
// the accept-number and the port answers are counted anyway, the
// connection-invalid answer is not.
TEST(ControlSend, CountersWhenTheSendDoesNotGoOut) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.faults =
        "fail:call=sendmsg,errno=EAGAIN,akind=14,count=0;"
        "fail:call=sendmsg,errno=EAGAIN,akind=13,count=0;"
        "fail:call=sendmsg,errno=EAGAIN,akind=3,count=0;"
        "fail:call=sendmsg,errno=EAGAIN,akind=17,count=0";
    Ctx c(o);
    if (!c.made) return 1;
    // Error tracing has to be on, since the failure lines are what tells that the send was tried
    // and failed.
    c.trace(2, ZELVO_TRC_ERR);
    Peer p;
    const szelvoptid dst = addr_of(p);
    for (const answer &a : answers(c.ctx->admno_zelvoctx)) {
      SCOPED_TRACE(a.name);
      // Three of the four answers share one failure text, so the test looks for one more line than
      // before and not for a fixed count.
      const size_t lines = c.lines(a.failure_line);
      const uint32_t before = a.counter(*c.ctx->mstat_zelvoctx);
      a.send(c.ctx, &dst);
      EXPECT_EQ(a.counter(*c.ctx->mstat_zelvoctx), before + (a.counts_refusal ? 1 : 0));
      EXPECT_EQ(c.lines(a.failure_line), lines + 1);
    }
    EXPECT_EQ(c.lines("zelvosndmAcni: accept number aconno 0x2222 invalid"), 1u);
    EXPECT_TRUE(p.recv(100).empty());
    return 0;
  });
}

// An open connection to the scripted peer.
struct opened {
  // The handle is declared before the context so that it is destroyed after it: the context still
  // has the connection linked while it is torn down.
  Conn k;
  Ctx c;
  Peer p;
  bool ok = false;
  explicit opened(const CtxOpts &o = {}) : c(o) {
    // Connect protocol 0 leads to the short connect message, whose body follows the admin header
    // directly.
    const zelvoid id = p.portid(0x00);
    if (!c.made || k.connect(c.ctx, &id) != 1) return;
    ConMsg m;
    m.b = p.recv(2000);
    if (!m.ok()) return;
    Peer::acceptfields s;
    // The accept must name the context's admin number, the connection number from the connect
    // datagram and its request time, all read from what was really sent, so that the context can
    // match it to the pending connect.
    s.dstadmno = c.ctx->admno_zelvoctx;
    s.sconno = m.sconno();
    s.creq = m.creq();
    p.send_to(p.accept(s), c.admin_ip(), c.admin_port());
    // The wait must succeed and the request itself must too; on an earlier return ok keeps its
    // initial false, which is how a caller learns that there is no connection.
    ok = c.wait(2000) == ZELVO_SUCC && k.status() == ZELVO_SUCC;
  }
};

TEST(ControlSend, DumpContextRequest) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing send" : "sent");
    ZT_NETNS({}, [&] {
      CtxOpts o;
      // The fault is limited to kind 4, so the connect that opens the connection still goes out
      // and only the request under test fails.
      if (fail) o.faults = "fail:call=sendmsg,errno=EACCES,akind=4,count=0";
      opened t(o);
      if (!t.ok) return 1;
      t.c.trace(2, ZELVO_TRC_ERR);
      const zelvoswin &w = t.k.win();
      const uint32_t flags = t.c.ctx->callflags;
      zelvosndmdctx(t.c.ctx, t.k.cnh);
      // The request is counted in both runs, also when the send fails.
      EXPECT_EQ(t.c.ctx->mstat_zelvoctx->snt_dctx_msg_zelvomstat, 1u);
      EXPECT_EQ(t.c.ctx->callflags, flags) << "the direct-output section is left";
      EXPECT_EQ(t.c.ctx->optag_zelvoctx, nullptr) << "the dump's tag is removed";
      char want[96];
      std::snprintf(want, sizeof want, "send dump context for sconno 0x%x aconno 0x%x",
                    w.sconno_zelvoswin, w.aconno_zelvoswin);
      EXPECT_EQ(t.c.lines(want), 1u);
      EXPECT_EQ(t.c.lines("send dump context segment failed"), fail ? 1u : 0u);
      const std::vector<uint8_t> b = t.p.recv(fail ? 100 : 2000);
      if (fail) {
        EXPECT_TRUE(b.empty());
        return 0;
      }
      EXPECT_EQ(b.size(), kBody + 8);
      if (b.size() != kBody + 8) return 1;
      expect_headers(b, t.c, false, 24);
      EXPECT_EQ(get16(b, kAdm + 4, false), ZELVOMADM_DCTX);
      // The request goes to the accepting side's admin number and its body names that side's
      // connection number first, then this side's.
      EXPECT_EQ(get32(b, kAdm + 8, false), w.aadmno_zelvoswin);
      EXPECT_EQ(get32(b, kBody, false), w.aconno_zelvoswin);
      EXPECT_EQ(get32(b, kBody + 4, false), w.sconno_zelvoswin);
      return 0;
    });
  }
}

// The asking side dumps itself first, at detail 2 under the tag "ctx.s";
// during an assertion the tag is left as it is.
TEST(ControlSend, DumpContextRequestDumpsThisSideFirst) {
  for (const bool asserting : {false, true}) {
    SCOPED_TRACE(asserting ? "asserting" : "plain");
    ZT_NETNS({}, [&] {
      opened t;
      if (!t.ok) return 1;
      zelvoctx *ctx = t.c.ctx;
      const char *own = "asrt";
      if (asserting) {
        ctx->asserting_zelvoctx = 1;
        ctx->optag_zelvoctx = own;
      }
      // The lines of opening the connection are dropped, so everything parsed below comes from
      // this one call.
      t.c.client.lines.clear();
      zelvosndmdctx(ctx, t.k.cnh);
      const std::vector<zt_line> lines = zt_trace_lines(t.c.client.lines);
      char first[64], last[64];
      // glibc's %p already prints 0x, so the expected line carries the prefix twice: a context at
      // 0x1000 appears as 0x0x1000.
      std::snprintf(first, sizeof first, "ZELVOCTX: 0x%p ctx ", static_cast<void *>(ctx));
      std::snprintf(last, sizeof last, "ZELVOCTX: 0x%p complete", static_cast<void *>(ctx));
      // An index equal to the number of lines means not found, so a missing request line or dump
      // start fails the comparisons below.
      size_t ask = lines.size(), begin = lines.size(), end = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string b = zt_line_body(lines[i].text);
        if (b.rfind("send dump context for sconno", 0) == 0) ask = i;
        if (b.rfind(first, 0) == 0) begin = i;
        if (b == last) end = i;
      }
      EXPECT_LT(ask, begin) << "the request's line, then the dump";
      EXPECT_LT(begin, end);
      // If only the dump's last line is missing, begin < end still holds, so this check is needed
      // to keep the tag loop inside the lines.
      if (end >= lines.size()) return 1;
      const std::string tag = asserting ? own : "ctx.s";
      for (size_t i = begin; i <= end; ++i) EXPECT_EQ(zt_line_tag(lines[i].text), tag) << i;
      size_t ports = 0, full = 0;
      for (const zt_line &l : lines) {
        // Each comparison adds 0 or 1. The port queue must be dumped once, while the full connect
        // handle table must not appear at detail 2.
        ports += zt_line_body(l.text) == "Port queue";
        full += zt_line_body(l.text) == "Full connect hdl table";
      }
      EXPECT_EQ(ports, 1u);
      EXPECT_EQ(full, 0u) << "detail 2";
      // This compares pointers, not text: during an assertion the very tag set above must still be
      // in place, otherwise none.
      EXPECT_EQ(ctx->optag_zelvoctx, asserting ? own : nullptr);
      // The assertion state is cleared by hand so that the context is torn down in its normal
      // state.
      ctx->asserting_zelvoctx = 0;
      ctx->optag_zelvoctx = nullptr;
      return 0;
    });
  }
}

TEST(ControlSend, ProcessQuery) {
  for (const bool sw : {false, true}) {
    SCOPED_TRACE(sw ? "connector of the other byte order" : "same byte order");
    ZT_NETNS({}, [&] {
      Ctx c;
      if (!c.made) return 1;
      Peer p;
      // A temporary peer serves only to get a well-formed id; its address and port are replaced
      // with those of p, the socket that stays open to receive the query.
      const zelvoid id = Peer().portid();
      zelvoach ach{};
      std::memcpy(&ach.peeraggpid_zelvoach, &id.aggpid_zelvoid, sizeof ach.peeraggpid_zelvoach);
      // The connector is the scripted peer.
      ach.peeraggpid_zelvoach.ip_zelvoaggpid[0] = p.ip;
      ach.peeraggpid_zelvoach.port_zelvoaggpid[0] = p.port;
      ach.win_zelvoach.sadmno_zelvoswin = p.admno;
      ach.win_zelvoach.aconno_zelvoswin = 0x4444;
      ach.win_zelvoach.peerpid_zelvoswin = 4242;
      // Here the byte order comes from the handle's window and not from the context's swapped
      // flag, and the context was made without conversion enabled.
      ach.win_zelvoach.transform_side_zelvoswin = sw ? 1 : 0;
      const uint64_t opsx = c.ctx->mstat_zelvoctx->proto_opsx_zelvomstat;
      EXPECT_EQ(zelvosndmpquery(c.ctx, &ach), 1);
      EXPECT_EQ(c.ctx->mstat_zelvoctx->proto_opsx_zelvomstat, opsx) << "loopback is not counted";
      const std::vector<uint8_t> b = p.recv(2000);
      // The body is 44 bytes: process id, connection number, the 32-byte aggregated port id from
      // offset 8 and the admin number at offset 40. The first address sits 4 bytes into that port
      // id, hence the 8 + 4 below.
      EXPECT_EQ(b.size(), kBody + 44);
      if (b.size() != kBody + 44) return 1;
      expect_headers(b, c, sw, 60);
      EXPECT_EQ(get16(b, kAdm + 4, sw), ZELVOMADM_QRY);
      EXPECT_EQ(get32(b, kAdm + 8, sw), p.admno);
      EXPECT_EQ(get32(b, kBody, sw), 4242u);
      EXPECT_EQ(get32(b, kBody + 4, sw), 0x4444u);
      EXPECT_EQ(getraw32(b, kBody + 8 + 4), c.admin_ip()) << "the asker's admin port id";
      EXPECT_EQ(get32(b, kBody + 40, sw), c.ctx->admno_zelvoctx);

      // A connector's id without addresses gives no path set.
      c.trace(2, ZELVO_TRC_ERR);
      // The same handle was good for a query a moment ago, so the address count is the only thing
      // that can make this call fail, and it must do so before anything is sent.
      ach.peeraggpid_zelvoach.ptcnt_zelvoaggpid = 0;
      EXPECT_NE(zelvosndmpquery(c.ctx, &ach), 1);
      EXPECT_EQ(c.lines("zelvosndmpti failed to convert sspid"), 1u);
      EXPECT_TRUE(p.recv(100).empty());
      return 0;
    });
  }
}

}  // namespace
