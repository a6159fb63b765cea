// Caller errors of the copy calls and of the calls beside them: each is
// refused at once with 2 and its tag as the internal error, in the record
// the call reports through, and nothing is queued or sent; a region of an
// impossible size fails with the size asked in its text. One real context
// over UDP in a private namespace, with a mapped region, a prepared plain
// buffer and an RPC port; afterwards the context still copies, and what a
// refused call found queued comes back once, untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/lookup.h"
#include "core/region.h"
#include "api/exports_rgn.h"
#include "core/request_rec.h"
#include "zelvo.h"
#include "zelvo_pal.h"
#include "zelvo_test.h"
#include "zt_madectx.h"

namespace {

constexpr size_t kRgnSize = 1 << 16;

// A context with a region, one prepared plain buffer in it and an RPC
// port. The records it holds outlive the context's deletion.
struct Kit {
  std::unique_ptr<zelvorgn> rgn{new zelvorgn{}};
  std::vector<uint8_t> mem = std::vector<uint8_t>(kRgnSize, 0);
  std::unique_ptr<zelvorqh> upd{new zelvorqh{}};   // armed by the prepare
  std::unique_ptr<zelvorqh> first{new zelvorqh{}};  // a copy queued before a refusal
  zelvobid bid{};
  zelvot rpcport{};
  zelvoid rpcpid{};
  zt_madectx k{"cpycall"};
  bool ok = false;

  Kit() {
    if (k.create() != ZELVO_SUCC) return;
    uint64_t base = reinterpret_cast<uintptr_t>(mem.data());
    if (zelvommap(&k.err, k.ctx, rgn.get(), &base, mem.size(), 0) != ZELVO_SUCC) return;
    if (zelvomprp(&k.err, k.ctx, rgn.get(), &bid, upd.get(), base + 256, 512, nullptr, nullptr,
                  0) != ZELVO_SUCC)
      return;
    ok = zelvopini(&k.err, k.ctx, &rpcport, &rpcpid, nullptr, nullptr, ZELVORPC) == ZELVO_SUCC;
  }
  ~Kit() {
    if (k.made) k.destroy();
  }
};

char g_data[256];
zelvosegv g_one[1] = {{g_data, 64}};
zelvosegv g_null[1] = {{nullptr, 100}};                     // claims bytes it has not
zelvosegv g_nulltail[2] = {{g_data, 8}, {nullptr, 100}};
constexpr const char *kNullCheck = "bufv[i].ptr_zelvosegv || !bufv[i].len_zelvosegv";

zelvomcpyargs ex_args(Kit &t, const zelvosegv *v, uint32_t n, zelvorqh *r) {
  zelvomcpyargs a{};
  a.bid_zelvomcpyargs = &t.bid;
  a.nbufs_zelvomcpyargs = n;
  a.bufv_zelvomcpyargs = v;
  a.rqh_zelvomcpyargs = r;
  a.flags_zelvomcpyargs = ZELVOUNRM;
  return a;
}

// Which record a call reports through.
enum class Rec { caller, request, none };

struct refusal {
  const char *what;
  Rec rec;
  const char *tag;    // location of the internal error (12 characters kept)
  const char *check;  // its other information
  // The call; r is a fresh request handle, e the caller's record.
  int (*call)(Kit &t, zelvorqh *r, zelvooserr *e);
};

const refusal kRefusals[] = {
    {"copy with a request already queued", Rec::caller, "zelvomcp:rqh",
     "memory-copy request handle is still in use",
     [](Kit &t, zelvorqh *, zelvooserr *e) {
       // The first copy is under way (queued, not handed back yet).
       if (zelvomcpy(e, t.k.ctx, nullptr, &t.bid, 1, g_one, t.first.get(), ZELVOUNRM) != 1) return 9;
       return zelvomcpy(e, t.k.ctx, nullptr, &t.bid, 1, g_one, t.first.get(), ZELVOUNRM);
     }},
    {"copy of a null buffer", Rec::caller, "zelvoseginit3", kNullCheck,
     [](Kit &t, zelvorqh *r, zelvooserr *e) {
       return zelvomcpy(e, t.k.ctx, nullptr, &t.bid, 1, g_null, r, ZELVOUNRM);
     }},
    {"copy whose second buffer is null", Rec::caller, "zelvoseginit3", kNullCheck,
     [](Kit &t, zelvorqh *r, zelvooserr *e) {
       return zelvomcpy(e, t.k.ctx, nullptr, &t.bid, 2, g_nulltail, r, ZELVOUNRM);
     }},
    {"extended copy of a null buffer", Rec::caller, "zelvoseginit3", kNullCheck,
     [](Kit &t, zelvorqh *r, zelvooserr *e) {
       zelvomcpyargs a = ex_args(t, g_null, 1, r);
       return zelvomcpyex(e, t.k.ctx, &a);
     }},
    {"extended copy with a request already queued", Rec::caller, "zelvomcp:rqh",
     "memory-copy request handle is still in use",
     [](Kit &t, zelvorqh *, zelvooserr *e) {
       zelvomcpyargs a = ex_args(t, g_one, 1, t.first.get());
       return zelvomcpyex(e, t.k.ctx, &a);
     }},
    {"RPC copy into a plain buffer", Rec::request, "zelvorpc_mcpy:bid",
     "bit(bid->flags_zelvobid, ZELVOBID_FLAGS_RPC)",
     [](Kit &t, zelvorqh *r, zelvooserr *) {
       return zelvorpc_mcpy(t.k.ctx, &t.bid, r, g_data, 16, nullptr, 0, ZELVOUNRM);
     }},
    {"RPC copy of a null reply buffer", Rec::request, "zelvorpc_mcpy:buf", "buf || !len",
     [](Kit &t, zelvorqh *r, zelvooserr *) {
       zelvobid b = t.bid;  // a bid that names an RPC's reply buffer
       b.flags_zelvobid |= ZELVOBID_FLAGS_RPC;
       return zelvorpc_mcpy(t.k.ctx, &b, r, nullptr, 100, nullptr, 0, ZELVOUNRM);
     }},
    {"RPC receive with a null read buffer", Rec::request, "zelvorpc_vrcv:lbuf", "lbuf || !lbuflen",
     [](Kit &t, zelvorqh *r, zelvooserr *) {
       static zelvobid b;
       return zelvorpc_vrcv(t.k.ctx, &t.rpcport, 1, g_one, r, &b, nullptr, 100, 0);
     }},
    {"RPC receive with extension and a null read buffer", Rec::request, "zelvorpc_vrcv:lbuf",
     "lbuf || !lbuflen",
     [](Kit &t, zelvorqh *r, zelvooserr *) {
       static zelvobid b;
       return zelvorpc_vrcv_ext(t.k.ctx, &t.rpcport, 1, g_one, r, &b, nullptr, 4096, nullptr, 0);
     }},
    {"endpoint id into nowhere", Rec::caller, "zelvogepid:nullp", "out",
     [](Kit &t, zelvorqh *, zelvooserr *e) { return zelvo_get_epid(e, t.k.ctx, nullptr); }},
    {"endpoint compare of a null first id", Rec::none, nullptr, nullptr,
     [](Kit &t, zelvorqh *, zelvooserr *) {
       zelvoepid x{};
       return zelvo_epid_compare(t.k.ctx, nullptr, &x);
     }},
    {"endpoint compare of a null second id", Rec::none, nullptr, nullptr,
     [](Kit &t, zelvorqh *, zelvooserr *) {
       zelvoepid x{};
       return zelvo_epid_compare(t.k.ctx, &x, nullptr);
     }},
};

TEST(CopyCallerErrors, RefusedAtOnceWithTheirTagsAndTheContextStaysUsable) {
  ZT_NETNS({}, [] {
    Kit t;
    ASSERT_TRUE(t.ok) << t.k.err.loc_zelvooserr << " " << t.k.err.oi_zelvooserr;
    for (const refusal &c : kRefusals) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<zelvorqh> r(new zelvorqh{});
      zelvooserr e;
      std::memset(&e, 0x5a, sizeof e);  // the frame clears it
      std::memset(&r->err_zelvorqh, 0x5a, sizeof r->err_zelvorqh);
      const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(t.first.get()),
                                        reinterpret_cast<uint8_t *>(t.first.get()) + sizeof(zelvorqh));
      EXPECT_EQ(c.call(t, r.get(), &e), ZELVO_FAIL);
      if (c.rec != Rec::none) {
        const zelvooserr &got = c.rec == Rec::caller ? e : r->err_zelvorqh;
        EXPECT_EQ(got.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
        EXPECT_EQ(std::string(got.loc_zelvooserr), std::string(c.tag).substr(0, 12));
        EXPECT_STREQ(got.oi_zelvooserr, c.check);
      }
      // Nothing of the fresh request was taken, and a queued one was left
      // as it was (the first of the "already queued" cases queues it).
      EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, 0u);
      EXPECT_FALSE(zelvo_rqh_linked(t.k.ctx, r.get()));
      EXPECT_EQ(t.rpcport.nreqs_zelvot, 0u);
      if (std::strstr(c.what, "already queued") != nullptr && &c != &kRefusals[0]) {
        EXPECT_EQ(std::memcmp(t.first.get(), before.data(), before.size()), 0);
      }
      EXPECT_EQ(t.k.ctx->callflags, 0u);
    }

    // The queued copy and the update it made come back once each; no
    // refused copy sent anything.
    int copies = 0, updates = 0;
    for (int i = 0; i < 50; i++) {
      zelvorqh *got = nullptr;
      zelvowait(&t.k.err, t.k.ctx, nullptr, &got, 20, nullptr, 0);
      if (got == t.first.get()) copies++;
      if (got == t.upd.get()) updates++;
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(t.first->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_SUCC});
    EXPECT_EQ(t.first->rqs_zelvorqh.len_zelvorqs, 64u);
    EXPECT_EQ(t.upd->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_SUCC});
    EXPECT_EQ(t.upd->rqs_zelvorqh.len_zelvorqs, 64u);

    // A region of 2^62 bytes cannot be had: the text names the size asked.
    std::unique_ptr<zelvorgn> huge(new zelvorgn{});
    uint64_t base = 0;
    zelvooserr e{};
    EXPECT_EQ(zelvommap(&e, t.k.ctx, huge.get(), &base, uint64_t{1} << 62, 0), ZELVO_FAIL);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(std::string(e.oi_zelvooserr).rfind("Failed to allocate 4611686018427387904 bytes", 0),
              0u)
        << e.oi_zelvooserr;
  });
}

}  // namespace
