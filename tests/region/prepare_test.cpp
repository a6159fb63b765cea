// Preparing and unpreparing buffers through the exported calls: the
// refusals in their order, the buffer id byte for byte, the armed request,
// sequence numbers, the region and pool limits, stale and unused buffer
// ids, and the unmap of a region with prepared, landed and armed buffers.
#include <gtest/gtest.h>

#include "rgnkit.h"
#include "core/lookup.h"
#include "transfer/complete.h"
#include "region/entry.h"
#include "region/map.h"

using namespace rgnkit;

namespace {

// One good prepare comes first, so region, bid and counters hold real values. A table of calls,
// each with one bad argument, then runs against that state. Each call must fail with its own error
// text and leave the context's descriptor count and sequence number as they were. The accepted
// edges and an RPC region follow.
TEST(Prepare, CallerErrorsAreRefusedBeforeAnythingChanges) {
  ZT_NETNS({}, [&] {
    // The regions and requests are declared before the context on purpose. Locals are destroyed in
    // reverse order, so the context goes first, while the objects its queues link to and the
    // memory still exist. The other tests keep the same order.
    Rgn r, top, unmapped, rpc;
    Rqh q, queued, e1, e2, e3, q2;
    zelvobid bid{}, b1, b2, b3;
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    // A region ending 4 KiB below 2^64: an address near the top must not
    // wrap the range test.
    const uint64_t hi = ~uint64_t{0} - 8191;
    // This region covers 2^64 - 8192 up to 2^64 - 4096. In the wrap case the address is 2^64 - 101
    // and the length 200, so their sum comes out as 99. A test that only compared this sum with
    // the region's end would accept it.
    ASSERT_EQ(map(k, top, hi, 4096), ZELVO_SUCC);
    // This leaves one request armed, which the "request armed" case and the checks after the loop
    // need. It also turns the region into a plain one.
    ASSERT_EQ(prepare(k, r, &bid, queued, m.base(), 10), ZELVO_SUCC);
    const uint64_t b = m.base();
    struct Case {
      const char *name;
      zelvorgn *rgn;
      zelvobid *bid;
      zelvorqh *rqh;
      uint64_t addr, len;
      const char *op, *loc;
    } cases[] = {
        {"unmapped", unmapped.get(), &bid, q.get(), b, 10, "bad rgn", "zelvomprp"},
        {"no region", nullptr, &bid, q.get(), b, 10, "bad rgn", "zelvomprp"},
        {"no bid", r.get(), nullptr, q.get(), b, 10, "internal", "zelvomprp:bi"},
        {"no request", r.get(), &bid, nullptr, b, 10, "internal", "zelvomprp:rq"},
        {"request armed", r.get(), &bid, queued.get(), b, 10, "internal", "zelvomprp:rq"},
        {"below the base", r.get(), &bid, q.get(), b - 1, 10, "invalid range", "zelvomprp"},
        {"one past the end", r.get(), &bid, q.get(), b + 65536 - 9, 10, "invalid range",
         "zelvomprp"},
        {"longer than the region", r.get(), &bid, q.get(), b, 65537, "invalid range", "zelvomprp"},
        {"wraps past 2^64", top.get(), &bid, q.get(), ~uint64_t{0} - 100, 200, "invalid range",
         "zelvomprp"},
        {"too long", r.get(), &bid, q.get(), b, 32769, "invalid length", "zelvomprp"},
    };
    // Taken after the one good prepare, so the comparison is with a state in use and not with
    // zeros.
    const uint32_t used = k.st().nusedbd_zelvorgnstate;
    const uint16_t seq = k.st().bseqno_zelvorgnstate;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Cleared for each case, so that the texts compared below come from this call and not from
      // the case before it.
      k.err = {};
      EXPECT_EQ(zelvomprp(&k.err, k.ctx, c.rgn, c.bid, c.rqh, c.addr, c.len, nullptr, nullptr, 0),
                ZELVO_FAIL);
      // The text also pins the order of the tests. A length of 65537 breaks both the region's
      // range and the limit of 32768, and must be reported as a range error. A length of 32769
      // fits the 65536 bytes of the region, so only the length test can refuse it.
      EXPECT_EQ(op(k.err), c.op);
      EXPECT_EQ(loc(k.err), c.loc);
      EXPECT_EQ(k.st().nusedbd_zelvorgnstate, used);
      EXPECT_EQ(k.st().bseqno_zelvorgnstate, seq);
    }
    EXPECT_EQ(unmapped->flags_zelvorgn, 0);
    // Refusing a request that is already armed must not disturb it: it stays pending and on its
    // region's queue.
    EXPECT_EQ(queued->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    EXPECT_TRUE(on_list(&r->mupdq_zelvorgn, &queued->links_zelvorqh));
    // The edges that are accepted: the last byte, 32768 bytes, length 0.
    EXPECT_EQ(prepare(k, r, &b1, e1, b + 65536 - 10, 10), ZELVO_SUCC);
    EXPECT_EQ(prepare(k, r, &b2, e2, b, 32768), ZELVO_SUCC);
    // With length 0 the address may equal the region's end, since no byte is touched there.
    EXPECT_EQ(prepare(k, r, &b3, e3, b + 65536, 0), ZELVO_SUCC);
    // This is the largest length prepared so far, not the last one: the buffer of length 0 that
    // came after the 32768 bytes does not lower it.
    EXPECT_EQ(r->largest_zelvorgn, 32768u);
    // The first prepare made the region plain: an RPC region refuses it.
    EXPECT_EQ(r->flags_zelvorgn & (ZELVO_RGN_PLAIN | ZELVO_RGN_RPC), ZELVO_RGN_PLAIN);
    ASSERT_EQ(map(k, rpc, m), ZELVO_SUCC);
    // The flag is set by hand, so no RPC is needed to get a region that plain buffers may not use.
    rpc->flags_zelvorgn |= ZELVO_RGN_RPC;
    EXPECT_EQ(prepare(k, rpc, &bid, q2, b, 10), ZELVO_FAIL);
    EXPECT_EQ(loc(k.err), "zelvoimprp:r");
    EXPECT_EQ(rpc->nusedbd_zelvorgn, 0u);
  });
}

// The bid and the request are filled with junk before the call, so a field that the call fails to
// write shows up as a wrong value instead of passing as zero.
TEST(Prepare, BufferIdAndArmedRequestByteForByte) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Rqh q;
    zelvobid bid;
    std::memset(&bid, 0xee, sizeof bid);
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    std::memset(static_cast<void *>(q.get()), 0xcd, sizeof(zelvorqh));
    // The links are the exception to the junk fill. A request handed to prepare must lie on no
    // list, and junk pointers would not say that.
    q->links_zelvorqh = {nullptr, nullptr};
    // The number is advanced before it is used, so a start of 700 gives this buffer 701, in the
    // bid as well as in the descriptor.
    k.st().bseqno_zelvorgnstate = 700;
    const uint64_t addr = m.base() + 4096;
    ASSERT_EQ(prepare(k, r, &bid, q, addr, 2000, 0x10000 | 0x3), ZELVO_SUCC);

    zelvobid want{};
    want.estr_zelvobid = ZELVO_ESTR;
    want.vers_zelvobid = 2;
    want.flags_zelvobid = (k.ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) ? 0 : 0x08;
    want.locator_zelvobid = 0;
    want.zkey_zelvobid = r->key_zelvorgn;
    want.admno_zelvobid = k.ctx->admno_zelvoctx;
    want.crepid_zelvobid = static_cast<uint32_t>(getpid());
    want.mupdproto_zelvobid = 1;
    want.seqno_zelvobid = 701;
    want.rgnno_zelvobid = r->id_zelvorgn;
    zelvorgnport *rp = k.st().rgnpts_zelvorgnstate[0];
    // The address a peer sends to is copied from the region port the buffer was given, here port
    // 0. The descriptor's port field below must agree with it.
    want.aggpid_zelvobid = rp->bidaggpid_zelvorgnport;
    // The comparison covers the whole structure. Bytes not set in the expected value are zero
    // there, so the call has to clear them too and may not leave 0xee behind.
    EXPECT_EQ(std::memcmp(&bid, &want, sizeof bid), 0);
    EXPECT_EQ(bid.aggpid_zelvobid.ptcnt_zelvoaggpid & 7, 1);
    EXPECT_EQ(bid.aggpid_zelvobid.ip_zelvoaggpid[0], rp->pt_zelvorgnport.pt_zelvoaggpt[0].pt_zelvoaggmem.ip_szelvot);

    // The descriptor: the client's flags without the library's two bits.
    zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, 0, 0);
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->flags_zelvorbd, 0x10000u);
    EXPECT_EQ(bd->buffer_zelvorbd, addr);
    EXPECT_EQ(bd->len_zelvorbd, 2000u);
    EXPECT_EQ(bd->seqno_zelvorbd, 701);
    EXPECT_EQ(bd->rqh_zelvorbd, q.get());
    EXPECT_EQ(bd->used_zelvorbd, 1);
    EXPECT_EQ(bd->bsiz_zelvorbd, 2000u);
    EXPECT_EQ(bd->port_zelvorbd, 0u);
    EXPECT_EQ(bd->zpick_zelvorbd, 5);
    EXPECT_EQ(bd->rnet_zelvorbd, 5);

    // The request, armed as the region update of the buffer.
    const zelvorqs &s = q->rqs_zelvorqh;
    EXPECT_EQ(q->type_zelvorqh, zelvorqtypMUPD);
    EXPECT_EQ(s.type_zelvorqs, zelvorqtypMUPD);
    EXPECT_EQ(s.zelvorqsstatus, ZELVO_INPROGRESS);
    // Unlike the descriptor, the request's status keeps the flags just as they were passed, the
    // low two bits included.
    EXPECT_EQ(s.zelvorqsflg, 0x10003u);
    EXPECT_EQ(s.cval_zelvorqs, addr);
    EXPECT_EQ(s.len_zelvorqs, 0u);
    // In an armed update this field carries the region's address, cast to the bid type, and not a
    // buffer id. Code that reads it has to know the request's type first.
    EXPECT_EQ(s.bid_zelvorqs, reinterpret_cast<zelvobid *>(r.get()));
    EXPECT_EQ(s.err_zelvorqs, &q->err_zelvorqh);
    EXPECT_EQ(q->err_zelvorqh.code_zelvooserr, 0u);
    // The request keeps the address of the caller's bid, not a copy. The bid must therefore stay
    // in place for as long as the request can be used through this pointer.
    EXPECT_EQ(q->bid_zelvorqh, &bid);
    EXPECT_EQ(q->rgn_zelvorqh, r.get());
    EXPECT_EQ(q->ctx_zelvorqh, k.ctx);
    EXPECT_EQ(q->cnh_zelvorqh, nullptr);
    EXPECT_EQ(q->rpc_zelvorqh, nullptr);
    EXPECT_EQ(q->bphandle_zelvorqh, nullptr);
    EXPECT_EQ(q->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    EXPECT_EQ(q->mhdr_zelvorqh.rgnid_zelvomhdr, r->id_zelvorgn);
    EXPECT_EQ(q->mhdr_zelvorqh.bsconno_zelvomhdr, r->key_zelvorgn);
    EXPECT_EQ(q->mhdr_zelvorqh.acqn_zelvomhdr, 0u);
    EXPECT_EQ(q->seg_zelvorqh.ubuf_zelvosegfmt[0].len_zelvosegv, 2000u);
    // The immediate data lands in the request's own 64-byte array, so it needs no buffer from the
    // caller.
    EXPECT_EQ(q->seg_zelvorqh.immd_zelvosegfmt, q->imd_zelvorqh);
    EXPECT_EQ(q->seg_zelvorqh.immdlen_zelvosegfmt, 64u);
    EXPECT_TRUE(on_list(&r->mupdq_zelvorgn, &q->links_zelvorqh));
    EXPECT_TRUE(zelvo_rqh_linked(k.ctx, q.get()));
    // Waiting finds the armed update pending.
    EXPECT_EQ(zelvorqhpending(k.ctx, nullptr), 1);
  });
}

TEST(Prepare, SequenceNumbersSkipZeroAndLocatorsGoInOrder) {
  ZT_NETNS({}, [&] {
    Rgn r;
    std::vector<Rqh> q(4);
    zelvobid bid[4];
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    // The sequence number has 16 bits. From 65534 the three prepares give 65535, then 1, because
    // the wrap to 0 is skipped, then 2. Zero has to stay free, as a descriptor without a buffer
    // holds it.
    k.st().bseqno_zelvorgnstate = 65534;
    for (int i = 0; i < 3; i++) ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base(), 8), ZELVO_SUCC);
    EXPECT_EQ(bid[0].seqno_zelvobid, 65535);
    EXPECT_EQ(bid[1].seqno_zelvobid, 1);
    EXPECT_EQ(bid[2].seqno_zelvobid, 2);
    EXPECT_EQ(bid[2].locator_zelvobid, 2);
    // A descriptor given back goes to the tail: the next prepare takes 3.
    zelvorqh *back = nullptr;
    ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[0], &back, 0), ZELVO_SUCC);
    EXPECT_EQ(back, q[0].get());
    // Locator 0 is free again but stands behind the unused ones, so it is not taken. This delays
    // the reuse of a locator, and a stale bid is less likely to meet a new buffer under its
    // number.
    ASSERT_EQ(prepare(k, r, &bid[3], q[3], m.base(), 8), ZELVO_SUCC);
    EXPECT_EQ(bid[3].locator_zelvobid, 3);
    // The mark is the highest locator handed out, not a count: four buffers were prepared, with
    // locators 0 to 3. Giving them back does not lower it.
    EXPECT_EQ(k.st().bdhiwater_zelvorgnstate, 3u);
    // Starts at 1 because buffer 0 is already unprepared. The null argument shows that a caller
    // need not ask for the request back.
    for (int i = 1; i < 4; i++) ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[i], nullptr, 0), 1);
    EXPECT_EQ(k.st().bdhiwater_zelvorgnstate, 3u);
    EXPECT_EQ(k.st().nusedbd_zelvorgnstate, 0u);
    EXPECT_EQ(r->nbids_zelvorgn, 0u);
    EXPECT_EQ(k.st().nbids_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().used_zelvorgnstate, 0u);
  });
}

// Two limits are reached one after the other, the region's and then the pool's. Both report the
// same location, so the setup has to make sure which of them is met.
TEST(Prepare, ARegionHolds129BuffersAndAFullPoolStillLendsFreeOnes) {
  ZT_NETNS({}, [&] {
    std::vector<Rgn> r(2);
    std::vector<Rqh> q(200);
    std::vector<zelvobid> bid(200);
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r[0], m), ZELVO_SUCC);
    for (int i = 0; i < 129; i++) ASSERT_EQ(prepare(k, r[0], &bid[i], q[i], m.base(), 8), 1) << i;
    EXPECT_EQ(prepare(k, r[0], &bid[129], q[129], m.base(), 8), ZELVO_FAIL);
    EXPECT_EQ(k.err.code_zelvooserr, ZELVO_ERR_NOBIDS);
    EXPECT_EQ(op(k.err), "no more bids");
    EXPECT_EQ(loc(k.err), "zelvomprp1");
    // The refused 130th prepare must not have been counted.
    EXPECT_EQ(r[0]->nusedbd_zelvorgn, 129u);
    for (int i = 0; i < 129; i++) ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[i], nullptr, 0), 1);

    // A pool at its limit: 60 descriptors against a limit of 30.
    k.st().maxbds_zelvorgnstate = 30;
    // A chunk holds 30 descriptors, so this is the size of the pool now. It already meets the
    // lowered limit, so neither the second mapping nor a prepare may add a chunk.
    const uint32_t made = k.st().nbdchunks_zelvorgnstate * 30;
    ASSERT_EQ(map(k, r[1], m), ZELVO_SUCC);
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate * 30, made);
    // The buffers alternate between the two regions. The arrays have 200 entries, so each region
    // gets at most 100 buffers and stays below its own limit of 129. The failure that follows can
    // then only come from the pool.
    for (uint32_t i = 0; i < made; i++)
      ASSERT_EQ(prepare(k, r[i % 2], &bid[i], q[i], m.base(), 8), ZELVO_SUCC) << i;
    EXPECT_EQ(prepare(k, r[1], &bid[made], q[made], m.base(), 8), ZELVO_FAIL);
    EXPECT_EQ(loc(k.err), "zelvomprp1");
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate * 30, made);
    ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[7], nullptr, 0), ZELVO_SUCC);
    // One returned descriptor is enough for the next prepare, even from the other region, and the
    // pool does not grow for it.
    EXPECT_EQ(prepare(k, r[1], &bid[made], q[made], m.base(), 8), ZELVO_SUCC);
    EXPECT_EQ(k.st().nbdchunks_zelvorgnstate * 30, made);
  });
}

// A bid is only a value that the caller can copy, keep or alter, so unprepare has to check it
// against the descriptor it names. The test builds a stale bid and several altered ones, and
// checks that each refusal leaves the live buffer untouched.
TEST(Prepare, UnprepareRefusesBidsThatNameNoPreparedBuffer) {
  ZT_NETNS({}, [&] {
    Rgn r, rpc;
    Rqh q, q2, qm;
    zelvobid bid, old, rbid, mid;
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    ASSERT_EQ(prepare(k, r, &bid, q, m.base(), 8), ZELVO_SUCC);
    old = bid;
    ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid, nullptr, 0), ZELVO_SUCC);
    // The same descriptor again, under a new sequence number.
    for (int i = 0; i < 150 && true; i++) {
      // Freed descriptors queue at the tail, so the first one comes back only after the others
      // have had their turn. The loop leaves with mid still prepared: it names the same descriptor
      // as the old bid, under a newer sequence number.
      ASSERT_EQ(prepare(k, r, &mid, qm, m.base(), 8), ZELVO_SUCC);
      if (mid.locator_zelvobid == old.locator_zelvobid) break;
      ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &mid, nullptr, 0), ZELVO_SUCC);
    }
    ASSERT_EQ(mid.locator_zelvobid, old.locator_zelvobid);
    // A buffer of an RPC region (prepared as the RPC bids are); its
    // descriptor is locator 1, the next free one.
    ASSERT_EQ(map(k, rpc, m), ZELVO_SUCC);
    // No RPC exists here. The address of a local object only serves as a non-null RPC argument.
    zelvorpc *const fake = reinterpret_cast<zelvorpc *>(&q2);
    ASSERT_EQ(zelvoimprp(&k.err, k.ctx, rpc.get(), &rbid, q2.get(), m.base(), 100, nullptr,
                         nullptr, 0, fake, 0, 0),
              ZELVO_SUCC);
    ASSERT_EQ(rbid.locator_zelvobid, 1);
    EXPECT_EQ(rbid.flags_zelvobid & 0x02, 0x02);
    // Each copy of the live bid is changed in one field, so the refusal can only be due to that
    // field.
    zelvobid zero = mid, unused = mid, outside = mid, unseen = mid;
    zero.seqno_zelvobid = 0;
    unused.locator_zelvobid = 2;    // unprepared, free
    outside.locator_zelvobid = static_cast<uint16_t>(k.st().nbdchunks_zelvorgnstate * 30);
    unseen.locator_zelvobid = static_cast<uint16_t>(k.st().bdhiwater_zelvorgnstate + 1);
    struct Case {
      const char *name;
      zelvobid *bid;
      const char *loc;
    } cases[] = {
        {"no bid", nullptr, "zelvomunpr"},
        {"stale", &old, "zelvomunpr3"},
        {"sequence number 0", &zero, "zelvomunpr3"},
        {"free descriptor", &unused, "zelvomunpr3"},
        {"never handed out", &unseen, "zelvomunpr1"},
        {"outside the pool", &outside, "zelvomunpr: "},
        {"RPC region", &rbid, "zelvomunpr:r"},
    };
    // The descriptor that the bids name, as it is now.
    zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, mid.locator_zelvobid, 0);
    ASSERT_NE(bd, nullptr);
    // A byte copy, so that a change to any field of the live descriptor by a refused call is
    // noticed.
    const zelvorbd before = *bd;
    k.trace(2, ZELVO_TRC_ERR);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      k.err = {};
      // The value 1 is a marker that is never followed. It shows that a refused call does not
      // write to the output pointer, not even null.
      zelvorqh *back = reinterpret_cast<zelvorqh *>(1);
      EXPECT_EQ(zelvomunpr(&k.err, k.ctx, c.bid, &back, 0), ZELVO_FAIL);
      EXPECT_EQ(loc(k.err), c.loc);
      EXPECT_EQ(back, reinterpret_cast<zelvorqh *>(1));
      EXPECT_EQ(std::memcmp(bd, &before, sizeof before), 0);
    }
    EXPECT_EQ(k.lines("WARNING: bdchunk alloc index incosistencies detected"), 1u);
    EXPECT_EQ(qm->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    zelvorqh *back = nullptr;
    EXPECT_EQ(zelvomunpr(&k.err, k.ctx, &mid, &back, 0), ZELVO_SUCC);
    EXPECT_EQ(back, qm.get());
    EXPECT_EQ(qm->mupstate_zelvorqh, 0);
    EXPECT_FALSE(on_list(&r->mupdq_zelvorgn, &qm->links_zelvorqh));
    // Unprepare disarms the request but does not complete it: nothing landed, so its status stays
    // in progress and the caller must not wait for it.
    EXPECT_EQ(qm->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    // The RPC region's buffer goes by the internal call.
    EXPECT_EQ(zelvoimunpr(&k.err, k.ctx, rpc.get(), nullptr, &rbid, nullptr, 0), ZELVO_SUCC);
  });
}

// A landed update not yet handed out is taken off the completion list by
// the unprepare; the unmap cancels such updates, disarms the armed ones
// (they stay in progress, linked nowhere) and frees every descriptor.
TEST(Prepare, UnprepareAndUnmapWithArmedAndUnreapedRequests) {
  ZT_NETNS({}, [&] {
    Rgn r, r2;
    std::vector<Rqh> q(6);
    zelvobid bid[6];
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    for (int i = 0; i < 6; i++)
      ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base() + 100 * i, 100), ZELVO_SUCC);
    szelvoq *cq = &k.ctx->xfer_zelvoctx.complq_zelvoctx;
    // Updates 0 and 1 landed.
    zelvorqhcomplete(k.ctx, q[0].get(), ZELVO_SUCC, 0, 1);
    // Completing the request by hand stands for the arrival of its data. The update moves to the
    // context's completion list, where it waits to be handed out.
    zelvorqhcomplete(k.ctx, q[1].get(), ZELVO_SUCC, 0, 1);
    ASSERT_TRUE(on_list(cq, &q[0]->links_zelvorqh));
    zelvorqh *back = nullptr;
    ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[0], &back, 0), ZELVO_SUCC);
    EXPECT_EQ(back, q[0].get());
    EXPECT_FALSE(on_list(cq, &q[0]->links_zelvorqh));
    // Taking the update off the list keeps its result. The unmap treats update 1 differently: it
    // landed in the same way, but ends as canceled.
    EXPECT_EQ(q[0]->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    // Update 2 was handed out: it is the client's and no list holds it.
    szelvoq_remove(&q[2]->links_zelvorqh);
    q[2]->mupstate_zelvorqh = ZELVO_MUPD_RETURNED;
    // Read before the unmap, to check afterwards that every descriptor of the pool is back on the
    // free queue.
    const uint32_t total = k.st().nbdchunks_zelvorgnstate * 30;
    k.trace(2, 0x08040000);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r.get(), 0), ZELVO_SUCC);
    // Just one line, for update 1. Update 0 was unprepared and update 2 is on no list any more.
    EXPECT_EQ(k.lines("ZELVOUNMAP: deleting unreaped update notification rqh"), 1u);
    EXPECT_TRUE(szelvoq_isempty(cq));
    EXPECT_EQ(q[1]->rqs_zelvorqh.zelvorqsstatus, ZELVO_CANCELED);
    for (int i = 3; i < 6; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(q[i]->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
      EXPECT_EQ(q[i]->mupstate_zelvorqh, 0);
      // The region pointer must be cleared, as the request outlives the mapping.
      EXPECT_EQ(q[i]->rgn_zelvorqh, nullptr);
      EXPECT_FALSE(zelvo_rqh_linked(k.ctx, q[i].get()));
    }
    EXPECT_EQ(q[2]->mupstate_zelvorqh, ZELVO_MUPD_RETURNED);
    EXPECT_EQ(k.st().nusedbd_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().nfreebd_zelvorgnstate, total);
    EXPECT_EQ(k.st().nbids_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().max_rgns_mapped_zelvorgnstate, 0u);
    // Every descriptor on the free queue is clear.
    for (uint32_t l = 0; l < total; l++) {
      const zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, static_cast<uint16_t>(l), 1);
      ASSERT_NE(bd, nullptr);
      EXPECT_EQ(bd->rqh_zelvorbd, nullptr);
      EXPECT_EQ(bd->seqno_zelvorbd, 0);
      EXPECT_EQ(bd->used_zelvorbd, 0);
      // An unused descriptor needs a value of its own here, because 0 is the index of a real port.
      EXPECT_EQ(bd->port_zelvorbd, ZELVO_RBD_NOPORT);
    }
    // The armed requests may be used again at once.
    ASSERT_EQ(map(k, r2, m), ZELVO_SUCC);
    // Prepare refuses a request that is still armed, so its success without any reset by the
    // caller proves that the unmap released the request completely.
    EXPECT_EQ(prepare(k, r2, &bid[3], q[3], m.base(), 100), ZELVO_SUCC);
  });
}

}  // namespace
