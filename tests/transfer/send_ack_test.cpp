// The acknowledgement send of a receive window: the prepared kind-11
// message with the window's next expected number written in (swapped for
// a peer of the other byte order, 0 when the window rests at 0 after the
// wrap), a fragment header supplied for the send, and the protocol
// counters that leave out 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/accept_handle.h"
#include "core/port_rec.h"
#include "core/clock.h"
#include "conn/accept.h"
#include "conn/path.h"
#include "core/stats_ctx.h"
#include "transfer/send.h"
#include "transfer/ack.h"

using namespace connkit;

namespace {

// Sends acknowledgements both by a direct zelvo_send_ack call and through a zelvosusr pass, then
// checks what arrives at a peer endpoint along with the state left in the context. Where a path is
// needed, zelvo_id2pt_rte first turns the peer's port id into a destination.
// zelvo_initialize_ackseg then ties window, header, message and segment together, and it has to
// run before a send can use them. The last test reaches the send through handles queued on a port
// that is itself linked into the context, with a hand-driven clock deciding which are due.
TEST(SendAck, PreparedMessageWithTheNextExpectedNumber) {
  struct row {
    uint16_t seqnxt;
    uint32_t transform;
    const char *peer;
    bool counted;
  };
  // The trace value seqnxt * 10 + transform keeps the rows apart: both 0x1234 rows share a number,
  // yet they show as 46600 and 46601.
  const row rows[] = {{0x1234, 0, "127.0.0.1", false},
                      {0, 0, "127.0.0.1", false},
                      {0x1234, 1, "127.0.0.2", true},
                      {65535, 0, "127.0.0.2", true}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.seqnxt * 10 + r.transform);
      Ctx c;
      ASSERT_TRUE(c.made);
      c.trace(3, 0x100000);
      Peer p(false, r.peer);
      const zelvoid id = p.portid();
      zelvoaggpt dst{};
      ASSERT_EQ(zelvo_id2pt_rte(c.ctx, &id.aggpid_zelvoid,
                                &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, &dst, &c.err, 0, 0,
                                nullptr, 0, nullptr, "test"),
                1);
      zelvoswin w{};
      w.kind_zelvoswin = ZELVO_SWIN_USER;
      w.sconno_zelvoswin = 0x51;
      w.sadmno_zelvoswin = p.admno;
      w.peerpid_zelvoswin = p.pid;
      w.transform_side_zelvoswin = r.transform;
      zelvomhdr mhdr{};
      zelvoseg seg{};
      // The byte buffer is used as a zelvomadm through a cast, so it needs the alignment given
      // here as well as the size.
      alignas(8) uint8_t msg[sizeof(zelvomadm)] = {};
      auto *m = reinterpret_cast<zelvomadm *>(msg);
      zelvo_initialize_ackseg(c.ctx, &w, &mhdr, m, &seg);
      // Set only after the segment was prepared, while the window still held 0. The number found
      // in the datagram must therefore have been read at send time.
      w.seqnxt_zelvoswin = r.seqnxt;
      // Taken just before the send, so the later check measures this one acknowledgement and not
      // what setup added.
      const uint64_t ops = c.ctx->mstat_zelvoctx->proto_opsx_zelvomstat;
      zelvo_send_ack(c.ctx, &w, &seg, m, nullptr, &dst);
      const std::vector<uint8_t> d = p.recv(1000);
      ASSERT_EQ(d.size(), kAdm + ZELVO_ACKMSG_LEN);
      const bool sw = r.transform != 0;
      EXPECT_EQ(get16(d, kAdm + 4, sw), ZELVOMADM_ACK);
      EXPECT_EQ(get32(d, kAdm + 8, sw), p.admno);
      EXPECT_EQ(get16(d, kBody + 34, sw), r.seqnxt) << "the peer reads the number itself";
      EXPECT_EQ(get32(d, kBody + 36, sw), 0x51u);
      EXPECT_EQ(d[kFhdr], ZELVO_FTYPE_ADMIN);
      EXPECT_EQ(get32(d, kFhdr + 8, sw), ZELVO_ACKMSG_LEN);
      EXPECT_EQ(seg.v_zelvoseg[1].ptr_zelvosegv, nullptr) << "the supplied header is removed";
      EXPECT_EQ(c.ctx->mstat_zelvoctx->proto_opsx_zelvomstat, ops + (r.counted ? 1 : 0));
      EXPECT_EQ(c.lines("ZELVOSNDACK: ach sconno 0x51 ack sequence"), 1u);
      EXPECT_EQ(c.lines("ZELVOSNDACK: ach_seqno:"), r.transform ? 1u : 0u);
    }
  });
}

TEST(SendAck, NoPathIsOnlyTraced) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(2, 0x100000 | 0x2000000);
    zelvoswin w{};
    zelvomhdr mhdr{};
    zelvoseg seg{};
    alignas(8) uint8_t msg[sizeof(zelvomadm)] = {};
    auto *m = reinterpret_cast<zelvomadm *>(msg);
    zelvo_initialize_ackseg(c.ctx, &w, &mhdr, m, &seg);
    // Left zeroed and never passed to zelvo_id2pt_rte, so the send gets a destination without a
    // resolved path.
    zelvoaggpt none{};
    zelvo_send_ack(c.ctx, &w, &seg, m, nullptr, &none);
    EXPECT_EQ(c.lines("ZELVOSNDACK: ach No OS resources to send acknowlegment seqment"), 1u);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.pathchk_zelvoctx, 0u);
  });
}

}  // namespace

namespace {

// The acknowledgement pass over a port's ack list: a due handle leaves the
// list with its flags cleared, a delayed one waits for its time.
TEST(SendAck, AckListOfAPort) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.vclock = true;
    Ctx c(o);
    ASSERT_TRUE(c.made);
    Peer p;
    const zelvoid id = p.portid();
    auto pt = std::make_unique<zelvot>();
    szelvoq_init(&pt->ackq_zelvot);
    szelvoq *ports = &c.ctx->conn_zelvoctx.ports_zelvoctx;
    // Linking the port here lets the pass reach its ack list through the context.
    szelvoq_push_tail(ports, &pt->links_zelvot);
    g_vclock += 10;
    const uint64_t now = zelvo_now(c.ctx);
    struct row {
      bool delayed;
      uint64_t due;       // ttack relative to now
    };
    // With the handles numbered from 0x61, the first pass must send 0x61 (not delayed) and 0x63
    // (due exactly now), while 0x62 is due at now + 1 and stays.
    const row rows[] = {{false, 0}, {true, 1}, {true, 0}};
    std::vector<std::unique_ptr<zelvoach>> h;
    for (const row &r : rows) {
      // Each handle is allocated separately because the port's list links into it; growth of the
      // vector moves only the pointers.
      h.push_back(std::make_unique<zelvoach>());
      zelvoach *a = h.back().get();
      a->doack_zelvoach = 1;
      a->onackl_zelvoach = 1;
      a->flags_zelvoach = r.delayed ? ZELVOACH_DELAYACK : 0;
      a->ttack_zelvoach = r.delayed ? now + r.due : 0;
      a->port_zelvoach = pt.get();
      // The size already includes this handle, so the first gets 0x61 with number 501, the pairing
      // the reader lambda checks.
      a->win_zelvoach.sconno_zelvoswin = static_cast<uint32_t>(0x60 + h.size());
      a->win_zelvoach.seqnxt_zelvoswin = static_cast<uint16_t>(500 + h.size());
      zelvo_initialize_ackseg(c.ctx, &a->win_zelvoach, &a->ackmhdr_zelvoach,
                              reinterpret_cast<zelvomadm *>(a->ackmsg_zelvoach),
                              &a->ackseg_zelvoach);
      ASSERT_EQ(zelvo_id2pt_rte(c.ctx, &id.aggpid_zelvoid,
                                &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, &a->dest_zelvoach,
                                &c.err, 0, 0, nullptr, 0, nullptr, "test"),
                1);
      szelvoq_push_tail(&pt->ackq_zelvot, &a->ackl_zelvoach);
    }
    auto acks = [&] {
      std::vector<uint32_t> out;   // sconno of each acknowledgement read
      // Only the first read is given time to wait; the following ones take what has already
      // arrived, and an empty result ends the loop.
      for (std::vector<uint8_t> d = p.recv(200); !d.empty(); d = p.recv(0)) {
        EXPECT_EQ(get16(d, kAdm + 4, false), ZELVOMADM_ACK);
        const uint32_t sc = get32(d, kBody + 36, false);
        EXPECT_EQ(get16(d, kBody + 34, false), 500 + (sc - 0x60)) << "the next expected number";
        uint64_t sent = 0;
        std::memcpy(&sent, &d[kBody + 24], 8);
        EXPECT_EQ(sent, 1u) << "acknowledgements sent, counted before the send";
        out.push_back(sc);
      }
      return out;
    };
    zelvosusr(c.ctx);
    EXPECT_EQ(acks(), (std::vector<uint32_t>{0x61, 0x63}));
    EXPECT_EQ(h[0]->onackl_zelvoach, 0u);
    EXPECT_EQ(h[0]->doack_zelvoach, 0u);
    EXPECT_EQ(h[2]->onackl_zelvoach, 0u);
    EXPECT_EQ(h[2]->ttack_zelvoach, 0u);
    EXPECT_EQ(h[1]->onackl_zelvoach, 1u) << "one millisecond early";
    EXPECT_EQ(pt->ackq_zelvot.next_szelvoq, &h[1]->ackl_zelvoach);
    // One step brings the clock to now + 1, exactly the due time of the remaining handle.
    g_vclock += 1;
    zelvo_now(c.ctx);
    zelvosusr(c.ctx);
    EXPECT_EQ(h[1]->onackl_zelvoach, 0u);
    EXPECT_EQ(h[1]->doack_zelvoach, 0u);
    // Only 0x62 may arrive now; a repeat of 0x61 or 0x63 would mean a handled entry was sent
    // twice.
    EXPECT_EQ(acks(), (std::vector<uint32_t>{0x62}));
    EXPECT_TRUE(szelvoq_empty(&pt->ackq_zelvot));
    // The port is destroyed before the context, being declared after it, so it must be unlinked
    // first or the context's list would point at freed memory.
    szelvoq_remove(&pt->links_zelvot);
  });
}

}  // namespace
