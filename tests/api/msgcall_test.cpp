// Caller errors of the messaging calls: each returns 2 with the check's
// tag as the internal error, queues nothing and leaves the context usable;
// valid arguments pass the frame untouched. One real context over UDP in a
// private namespace, with a plain port, an RPC port and a connection to
// each.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/lookup.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port.h"
#include "core/request.h"
#include "zelvo.h"
#include "zelvo_pal.h"
#include "zelvo_test.h"

namespace {

// The messaging calls take the header's types: pointers of the sizes the
// ABI has always passed.
static_assert(std::is_same_v<decltype(&zelvovsnd),
                             int (*)(zelvoctx *, zelvocnh *, uint32_t, const zelvosegv *, void *,
                                     zelvorqh *, void *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvovrcv),
                             int (*)(zelvoctx *, zelvot *, uint32_t, const zelvosegv *, uint32_t,
                                     zelvorqh *, void *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvowait),
                             int (*)(zelvooserr *, zelvoctx *, zelvot *, zelvorqh **, uint32_t,
                                     zelvowaitqry *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvopost),
                             int (*)(zelvooserr *, zelvoctx *, const zelvocid *, void *, uint32_t)>);
static_assert(sizeof(zelvosegv) == 16 && sizeof(zelvowaitqry) == 24 && sizeof(zelvoextrcv) == 16);

// Tags of the frame's own refusals.
const char *const kFrameTags[] = {"zelvovsnd0", "zelvovsnd5",    "zelvovsnd6",     "zelvoisnd3",
                                  "zelvoisnd5", "zelvoseginit1", "zelvoseginit2",  "zelvovrcv0",
                                  "zelvovrcv5", "zelvorpc_vrcv6", "zelvowait5",    "zelvovrpc4",
                                  "zelvovrpc5"};

// The location field holds at most 12 characters.
std::string loc12(const char *tag) { return std::string(tag).substr(0, 12); }

bool frame_refused(const zelvooserr &e) {
  for (const char *t : kFrameTags)
    if (e.code_zelvooserr == ZELVO_PAL_OSERR_INTERNAL && e.loc_zelvooserr == loc12(t)) return true;
  return false;
}

struct Handle {
  std::vector<uint64_t> mem;
  zelvocnh *cnh;
  zelvoextcon cext{};
  zelvoext ext{};
  zelvorqh rqh{};
  // A UDP handle; the record names its end for the handle-size check.
  Handle() : mem(zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8) {
    cnh = reinterpret_cast<zelvocnh *>(mem.data());
    cext.version_zelvoextcon = 4;
    cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
    ext.kind_zelvoext = ZELVO_EXT_CON;
    ext.ptr_zelvoext = &cext;
  }
};

// A context with a plain port, an RPC port and a connection to each.
struct Kit {
  zt_client client;
  zelvociniargs args{};
  zelvoclientsvc svc{};
  zelvoextcini ext{};
  std::unique_ptr<zelvoctx> holder{new zelvoctx{}};
  zelvoctx *ctx = holder.get();
  zelvooserr err{};
  zelvocid cid{};
  zelvot port{}, rpcport{};
  zelvoid pid{}, rpcpid{};
  // Handles outlive the context's deletion, which ends their connects.
  Handle plain, rpc, more;
  bool made = false;

  Kit() {
    svc = client.svc;
    svc.version_zelvoclientsvc = 8;
    args.version_zelvociniargs = 1;
    args.minversion_zelvociniargs = 1;
    args.revision_zelvociniargs = 7;
    args.svc_zelvociniargs = &svc;
    args.name_zelvociniargs = "msgcall";
    ext.kind_zelvoextcini = ZELVO_EXT_CINIARGS;
    ext.args_zelvoextcini = &args;
    made = zelvocini(&err, ctx, &cid, nullptr, &client.cb, &client, &ext, 0) == ZELVO_SUCC;
  }
  ~Kit() {
    if (made) zelvocdel(&err, ctx, nullptr, nullptr);
  }
  Kit(const Kit &) = delete;
  Kit &operator=(const Kit &) = delete;

  // Ports and connects. Where port creation is not built yet the ports
  // are records of their flags only, which is all the frame reads of them.
  // The connects go to this context's own admin port id (the RPC one to a
  // copy that names an RPC port) and stay pending, which is all the checks
  // need of them.
  bool real_ports = false;
  zelvoid admpid{}, admrpcpid{};
  void open() {
    ASSERT_TRUE(made) << err.loc_zelvooserr << " " << err.oi_zelvooserr;
    if (zelvopini(&err, ctx, &port, &pid, nullptr, nullptr, 0) == ZELVO_SUCC) {
      ASSERT_EQ(zelvopini(&err, ctx, &rpcport, &rpcpid, nullptr, nullptr, ZELVORPC), ZELVO_SUCC);
      real_ports = true;
    } else {
      ASSERT_STREQ(err.oi_zelvooserr, "operation not available") << err.loc_zelvooserr;
      port = zelvot{};
      rpcport = zelvot{};
      rpcport.flags_zelvot = ZELVORPC;
    }
    admpid = ctx->conn_zelvoctx.ptid_zelvoctx;
    admrpcpid = admpid;
    admrpcpid.flags_zelvoid |= ZELVOID_FLG_RPC;
    ASSERT_EQ(zelvocon(ctx, plain.cnh, &admpid, nullptr, 0, &plain.rqh, 0, 8192, &plain.ext, 0),
              ZELVO_SUCC)
        << plain.rqh.err_zelvorqh.loc_zelvooserr;
    ASSERT_EQ(zelvocon(ctx, rpc.cnh, &admrpcpid, nullptr, 0, &rpc.rqh, 0, 8192, &rpc.ext, ZELVORPC),
              ZELVO_SUCC)
        << rpc.rqh.err_zelvorqh.loc_zelvooserr;
    ASSERT_EQ(rpc.cnh->flags_zelvocnh & ZELVORPC, ZELVORPC);
    ASSERT_EQ(plain.cnh->flags_zelvocnh & ZELVORPC, 0u);
  }
};

struct refusal {
  const char *what;
  const char *tag;
  const char *check;
  // The call; rq is a fresh request handle.
  int (*call)(Kit &k, zelvorqh *rq);
};

char g_data[3][40000];
zelvosegv g_one[1] = {{g_data[0], 64}};
zelvosegv g_four[4] = {{g_data[0], 8}, {g_data[1], 8}, {g_data[2], 8}, {g_data[0], 8}};
zelvosegv g_big[2] = {{g_data[0], 40000}, {g_data[1], 23385}};  // one byte over
zelvosegv g_huge[2] = {{g_data[0], 16}, {g_data[1], UINT64_MAX - 8}};  // the sum wraps
zelvobid g_bid{};

const refusal kRefusals[] = {
    {"send without buffers", "zelvovsnd6", "nbufs",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, k.plain.cnh, 0, g_one, nullptr, r, nullptr, 0); }},
    {"send on an RPC connection", "zelvovsnd5", "!bit(cnh->flags_zelvocnh, ZELVORPC)",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, k.rpc.cnh, 1, g_one, nullptr, r, nullptr, 0); }},
    {"send without a connection", "zelvovsnd0", "cnh && (!nbufs || bufv)",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, nullptr, 1, g_one, nullptr, r, nullptr, 0); }},
    {"send without a vector", "zelvovsnd0", "cnh && (!nbufs || bufv)",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, k.plain.cnh, 1, nullptr, nullptr, r, nullptr, 0); }},
    {"send of four buffers", "zelvoisnd3", "nbufs <= ZELVO_ATTR_MVZ",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, k.plain.cnh, 4, g_four, nullptr, r, nullptr, 0); }},
    {"send one byte too long", "zelvoseginit2", "msize <= ZELVO_ATTR_DGRAM_MTU_MAX(ctx)",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, k.plain.cnh, 2, g_big, nullptr, r, nullptr, 0); }},
    {"send whose lengths wrap", "zelvoseginit2", "msize <= ZELVO_ATTR_DGRAM_MTU_MAX(ctx)",
     [](Kit &k, zelvorqh *r) { return zelvovsnd(k.ctx, k.plain.cnh, 2, g_huge, nullptr, r, nullptr, 0); }},
    {"synchronous send", "zelvoisnd5", "!bit(flags, ZELVOSYNC)",
     [](Kit &k, zelvorqh *r) {
       return zelvovsnd(k.ctx, k.plain.cnh, 1, g_one, nullptr, r, nullptr, ZELVOSYNC);
     }},
    {"receive on an RPC port", "zelvovrcv5", "!bit(port->flags_zelvot, ZELVORPC)",
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, &k.rpcport, 1, g_one, 0, r, nullptr, 0); }},
    {"receive without a port", "zelvovrcv0", "port && (!nbufs || bufv)",
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, nullptr, 1, g_one, 0, r, nullptr, 0); }},
    {"receive without a vector", "zelvovrcv0", "port && (!nbufs || bufv)",
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, &k.port, 2, nullptr, 0, r, nullptr, 0); }},
    {"receive of four buffers", "zelvoseginit1", "nbufs <= ZELVO_ATTR_MVZ",
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, &k.port, 4, g_four, 0, r, nullptr, 0); }},
    {"receive one byte too long", "zelvoseginit2", "msize <= ZELVO_ATTR_DGRAM_MTU_MAX(ctx)",
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, &k.port, 2, g_big, 0, r, nullptr, 0); }},
    {"RPC receive on a plain port", "zelvorpc_vrcv6", "bit(port->flags_zelvot, ZELVORPC) && bid",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.port, 1, g_one, r, &g_bid, nullptr, nullptr, 0);
     }},
    {"RPC receive without a buffer id", "zelvorpc_vrcv6", "bit(port->flags_zelvot, ZELVORPC) && bid",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.rpcport, 1, g_one, r, nullptr, nullptr, nullptr, 0);
     }},
    {"RPC receive of four buffers", "zelvoseginit1", "nbufs <= ZELVO_ATTR_MVZ",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.rpcport, 4, g_four, r, &g_bid, nullptr, nullptr, 0);
     }},
    {"RPC receive with extension on a plain port", "zelvorpc_vrcv6_ext",
     "bit(port->flags_zelvot, ZELVORPC) && bid",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv_ext(k.ctx, &k.port, 1, g_one, r, &g_bid, nullptr, nullptr, nullptr, 0);
     }},
    {"RPC receive with extension without a vector", "zelvovrcv0", "port && (!nbufs || bufv)",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv_ext(k.ctx, &k.rpcport, 1, nullptr, r, &g_bid, nullptr, nullptr, nullptr, 0);
     }},
    {"RPC on a plain connection", "zelvovrpc4", "bit(cnh->flags_zelvocnh, ZELVORPC)",
     [](Kit &k, zelvorqh *r) {
       return zelvovrpc(k.ctx, k.plain.cnh, 1, g_one, nullptr, nullptr, 0, nullptr, nullptr, 0,
                        nullptr, 0, r, 0);
     }},
    {"RPC without buffers", "zelvovrpc5", "nbufs",
     [](Kit &k, zelvorqh *r) {
       return zelvovrpc(k.ctx, k.rpc.cnh, 0, g_one, nullptr, nullptr, 0, nullptr, nullptr, 0,
                        nullptr, 0, r, 0);
     }},
};

// Nothing of the context refers to the refused request and the call state
// is as it was.
void expect_untouched(Kit &k, zelvorqh *rq) {
  EXPECT_EQ(k.ctx->callflags, 0u);
  EXPECT_EQ(rq->rqs_zelvorqh.zelvorqsstatus, 0u);
  EXPECT_FALSE(zelvo_rqh_linked(k.ctx, rq));
  EXPECT_EQ(k.port.nreqs_zelvot, 0u);
  EXPECT_EQ(k.rpcport.nreqs_zelvot, 0u);
}

TEST(MessagingCallerErrors, RefusedWithTheirTagsAndTheContextStaysUsable) {
  ZT_NETNS({}, [] {
    Kit k;
    k.open();
    if (::testing::Test::HasFatalFailure()) return;
    for (const refusal &c : kRefusals) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<zelvorqh> rq(new zelvorqh{});
      std::memset(&rq->err_zelvorqh, 0x5a, sizeof rq->err_zelvorqh);  // the frame clears it
      EXPECT_EQ(c.call(k, rq.get()), ZELVO_FAIL);
      const zelvooserr &e = rq->err_zelvorqh;
      EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_EQ(e.loc_zelvooserr, loc12(c.tag));
      EXPECT_STREQ(e.oi_zelvooserr, c.check);
      // The client reads it through the status block (zelvorqhi).
      zelvorqs st{};
      zelvorqhi(rq.get(), &st, nullptr, 0);
      EXPECT_EQ(st.err_zelvorqs, &rq->err_zelvorqh);
      expect_untouched(k, rq.get());
    }

    // A wait given both a port and a request: the caller's record.
    std::unique_ptr<zelvorqh> rq(new zelvorqh{});
    zelvorqh *want = rq.get();
    zelvooserr werr{};
    EXPECT_EQ(zelvowait(&werr, k.ctx, &k.port, &want, 1000, nullptr, 0), ZELVO_FAIL);
    EXPECT_EQ(werr.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
    EXPECT_STREQ(werr.loc_zelvooserr, "zelvowait5");
    EXPECT_EQ(want, rq.get());
    EXPECT_EQ(k.ctx->callflags, 0u);
    // A null request handle has no record to fill: just 2.
    EXPECT_EQ(zelvovsnd(k.ctx, k.plain.cnh, 0, g_one, nullptr, nullptr, nullptr, 0), ZELVO_FAIL);
    EXPECT_EQ(zelvovrcv(k.ctx, &k.port, 1, g_one, 0, nullptr, nullptr, 0), ZELVO_FAIL);

    // Still usable: waits run, ports come and go, connects start.
    zelvorqh *got = nullptr;
    const int w = zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
    EXPECT_NE(w, ZELVO_FAIL) << k.err.loc_zelvooserr;
    if (k.real_ports) {
      zelvot extra{};
      zelvoid xpid{};
      EXPECT_EQ(zelvopini(&k.err, k.ctx, &extra, &xpid, nullptr, nullptr, 0), ZELVO_SUCC);
      EXPECT_EQ(zelvopdel(&k.err, k.ctx, &extra, nullptr, 0), ZELVO_SUCC);
    }
    EXPECT_EQ(zelvocon(k.ctx, k.more.cnh, &k.admpid, nullptr, 0, &k.more.rqh, 0, 8192,
                       &k.more.ext, 0),
              ZELVO_SUCC)
        << k.more.rqh.err_zelvorqh.loc_zelvooserr;
    EXPECT_EQ(k.ctx->callflags, 0u);
  });
}

// Arguments at the limits pass the frame: whatever the bodies answer, it
// is not one of the frame's refusals.
TEST(MessagingCallerErrors, ValidArgumentsReachTheBodies) {
  ZT_NETNS({}, [] {
    Kit k;
    k.open();
    if (::testing::Test::HasFatalFailure()) return;
    static zelvosegv three[3] = {{g_data[0], 30000}, {g_data[1], 0}, {g_data[2], 33384}};
    zelvorqh *rqs[4];
    std::vector<std::unique_ptr<zelvorqh>> keep;
    for (zelvorqh *&r : rqs) {
      keep.emplace_back(new zelvorqh{});
      r = keep.back().get();
    }
    zelvovsnd(k.ctx, k.plain.cnh, 3, three, nullptr, rqs[0], nullptr, 0);
    EXPECT_FALSE(frame_refused(rqs[0]->err_zelvorqh)) << rqs[0]->err_zelvorqh.loc_zelvooserr;
    if (!k.real_ports) return;  // receives need a real port from here on
    zelvovrcv(k.ctx, &k.port, 3, three, 0, rqs[1], nullptr, 0);
    EXPECT_FALSE(frame_refused(rqs[1]->err_zelvorqh)) << rqs[1]->err_zelvorqh.loc_zelvooserr;
    zelvorpc_vrcv(k.ctx, &k.rpcport, 0, nullptr, rqs[2], &g_bid, nullptr, nullptr, 0);
    EXPECT_FALSE(frame_refused(rqs[2]->err_zelvorqh)) << rqs[2]->err_zelvorqh.loc_zelvooserr;
    zelvorqh *none = nullptr;
    zelvooserr werr{};
    // A port with an empty request pointer is a port wait.
    EXPECT_NE(zelvowait(&werr, k.ctx, &k.port, &none, 0, nullptr, 0), ZELVO_FAIL)
        << werr.loc_zelvooserr;
    EXPECT_EQ(k.ctx->callflags, 0u);
    // Whatever was posted goes with the port.
    EXPECT_EQ(zelvopdel(&k.err, k.ctx, &k.port, nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(zelvopdel(&k.err, k.ctx, &k.rpcport, nullptr, 0), ZELVO_SUCC);
  });
}

// Receives of another total than the port's first are refused by the
// receive posting itself, with its tag, and the first stays posted.
TEST(MessagingCallerErrors, ReceiveOfAnotherTotalIsRefused) {
  ZT_NETNS({}, [] {
    Kit k;
    k.open();
    if (::testing::Test::HasFatalFailure()) return;
    if (!k.real_ports) GTEST_SKIP() << "port creation is not built in this tree";
    std::unique_ptr<zelvorqh> first(new zelvorqh{}), second(new zelvorqh{});
    static zelvosegv b64[1] = {{g_data[0], 64}};
    static zelvosegv b32[2] = {{g_data[1], 16}, {g_data[2], 16}};
    const int r1 = zelvovrcv(k.ctx, &k.port, 1, b64, 0, first.get(), nullptr, 0);
    if (r1 == ZELVO_FAIL &&
        std::string(first->err_zelvorqh.oi_zelvooserr) == "operation not available") {
      GTEST_SKIP() << "receive posting is not built in this tree";
    }
    ASSERT_EQ(r1, ZELVO_SUCC) << first->err_zelvorqh.loc_zelvooserr;
    EXPECT_EQ(zelvovrcv(k.ctx, &k.port, 2, b32, 0, second.get(), nullptr, 0), ZELVO_FAIL);
    EXPECT_STREQ(second->err_zelvorqh.loc_zelvooserr, "zelvoivrcv0");
    EXPECT_FALSE(zelvo_rqh_linked(k.ctx, second.get()));
    EXPECT_EQ(k.port.nreqs_zelvot, 1u);
    EXPECT_EQ(k.ctx->callflags, 0u);
    // Same total in another cut is fine.
    std::unique_ptr<zelvorqh> third(new zelvorqh{});
    static zelvosegv b64b[2] = {{g_data[1], 32}, {g_data[2], 32}};
    EXPECT_EQ(zelvovrcv(k.ctx, &k.port, 2, b64b, 0, third.get(), nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(zelvopdel(&k.err, k.ctx, &k.port, nullptr, 0), ZELVO_SUCC);
  });
}

}  // namespace
