// Caller errors of the messaging calls: each returns 2 with the check's
// tag as the internal error, queues nothing and leaves the context usable;
// valid arguments pass the frame untouched. One real context over UDP in a
// private namespace, with a plain port, an RPC port and a connection to
// each.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/lookup.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "zelvo.h"
#include "zelvo_pal.h"
#include "zelvo_test.h"
#include "zt_madectx.h"

namespace {

// The messaging calls take the header's types: pointers of the sizes the
// ABI has always passed.
static_assert(std::is_same_v<decltype(&zelvovsnd),
                             int (*)(zelvoctx *, zelvocnh *, uint32_t, const zelvosegv *, void *,
                                     zelvorqh *, void *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvovrcv),
                             int (*)(zelvoctx *, zelvot *, uint32_t, const zelvosegv *, uint32_t,
                                     zelvorqh *, void *, uint32_t)>);
// The RPC calls take their lengths as lengths.
static_assert(std::is_same_v<decltype(&zelvorpc_vrcv),
                             int (*)(zelvoctx *, zelvot *, uint32_t, const zelvosegv *, zelvorqh *,
                                     zelvobid *, void *, uint32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvorpc_vrcv_ext),
                             int (*)(zelvoctx *, zelvot *, uint32_t, const zelvosegv *, zelvorqh *,
                                     zelvobid *, void *, uint32_t, void *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvovrpc),
                             int (*)(zelvoctx *, zelvocnh *, uint32_t, const zelvosegv *,
                                     zelvorgn *, void *, uint64_t, zelvorgn *, void *, uint64_t,
                                     void *, uint32_t, zelvorqh *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvowait),
                             int (*)(zelvooserr *, zelvoctx *, zelvot *, zelvorqh **, uint32_t,
                                     zelvowaitqry *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zelvopost),
                             int (*)(zelvooserr *, zelvoctx *, const zelvocid *, void *, uint32_t)>);
static_assert(sizeof(zelvosegv) == 16 && sizeof(zelvowaitqry) == 24 && sizeof(zelvoextrcv) == 16);

// Tags of the frame's own refusals.
const char *const kFrameTags[] = {
    "zelvovsnd0",   "zelvovsnd5",   "zelvovsnd6",     "zelvoisnd3",    "zelvoisnd5",
    "zelvoseginit1", "zelvoseginit2", "zelvoseginit3", "zelvovrcv0",    "zelvovrcv5",
    "zelvorpc_vrcv6", "zelvowait5",  "zelvovrpc0",     "zelvovrpc4",    "zelvovrpc5",
    "zelvosnd:rqh", "zelvorcv:rqh", "zelvorpc:rqh",   "zelvorcv:pt"};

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
struct Kit : zt_madectx {
  zelvot port{}, rpcport{};
  zelvoid pid{}, rpcpid{};
  // Handles outlive the context's deletion, which ends their connects.
  Handle plain, rpc, more;

  Kit() : zt_madectx("msgcall") { create(); }
  ~Kit() {
    if (made) destroy();
  }
  Kit(const Kit &) = delete;
  Kit &operator=(const Kit &) = delete;

  // Ports: a plain and an RPC one that are open, one of each kind that was
  // never opened, and one that was opened and deleted again.
  bool real_ports = false;
  zelvot unopened{}, rpcunopened{}, gone{};
  zelvoid gonepid{};
  void open_ports() {
    ASSERT_TRUE(made) << err.loc_zelvooserr << " " << err.oi_zelvooserr;
    ASSERT_EQ(zelvopini(&err, ctx, &port, &pid, nullptr, nullptr, 0), ZELVO_SUCC)
        << err.loc_zelvooserr << " " << err.oi_zelvooserr;
    ASSERT_EQ(zelvopini(&err, ctx, &rpcport, &rpcpid, nullptr, nullptr, ZELVORPC), ZELVO_SUCC);
    ASSERT_EQ(zelvopini(&err, ctx, &gone, &gonepid, nullptr, nullptr, 0), ZELVO_SUCC);
    ASSERT_EQ(zelvopdel(&err, ctx, &gone, nullptr, 0), ZELVO_SUCC);
    rpcunopened.flags_zelvot = ZELVORPC;
    real_ports = true;
  }

  // Ports and connects. The connects go to this context's own admin port
  // id (the RPC one to a copy that names an RPC port) and stay pending,
  // which is all the checks need of them.
  zelvoid admpid{}, admrpcpid{};
  void open() {
    open_ports();
    if (::testing::Test::HasFatalFailure()) return;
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

constexpr const char *kNullCheck = "bufv[i].ptr_zelvosegv || !bufv[i].len_zelvosegv";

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
zelvosegv g_null[1] = {{nullptr, 1000}};                  // claims bytes it has not
zelvosegv g_nulltail[2] = {{g_data[0], 8}, {nullptr, 8}};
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
       return zelvorpc_vrcv(k.ctx, &k.port, 1, g_one, r, &g_bid, nullptr, 0, 0);
     }},
    {"RPC receive without a buffer id", "zelvorpc_vrcv6", "bit(port->flags_zelvot, ZELVORPC) && bid",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.rpcport, 1, g_one, r, nullptr, nullptr, 0, 0);
     }},
    {"RPC receive of four buffers", "zelvoseginit1", "nbufs <= ZELVO_ATTR_MVZ",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.rpcport, 4, g_four, r, &g_bid, nullptr, 0, 0);
     }},
    {"RPC receive with extension on a plain port", "zelvorpc_vrcv6_ext",
     "bit(port->flags_zelvot, ZELVORPC) && bid",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv_ext(k.ctx, &k.port, 1, g_one, r, &g_bid, nullptr, 0, nullptr, 0);
     }},
    {"RPC receive with extension without a vector", "zelvovrcv0", "port && (!nbufs || bufv)",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv_ext(k.ctx, &k.rpcport, 1, nullptr, r, &g_bid, nullptr, 0, nullptr, 0);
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
    {"RPC without a vector", "zelvovrpc0", "!nbufs || bufv",
     [](Kit &k, zelvorqh *r) {
       return zelvovrpc(k.ctx, k.rpc.cnh, 1, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0,
                        nullptr, 0, r, 0);
     }},
    {"RPC of four buffers", "zelvoisnd3", "nbufs <= ZELVO_ATTR_MVZ",
     [](Kit &k, zelvorqh *r) {
       return zelvovrpc(k.ctx, k.rpc.cnh, 4, g_four, nullptr, nullptr, 0, nullptr, nullptr, 0,
                        nullptr, 0, r, 0);
     }},
    // A buffer that claims bytes at a null address, in every vector.
    {"send of a null buffer", "zelvoseginit3", kNullCheck,
     [](Kit &k, zelvorqh *r) {
       return zelvovsnd(k.ctx, k.plain.cnh, 1, g_null, nullptr, r, nullptr, 0);
     }},
    {"send whose second buffer is null", "zelvoseginit3", kNullCheck,
     [](Kit &k, zelvorqh *r) {
       return zelvovsnd(k.ctx, k.plain.cnh, 2, g_nulltail, nullptr, r, nullptr, 0);
     }},
    {"receive of a null buffer", "zelvoseginit3", kNullCheck,
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, &k.port, 1, g_null, 0, r, nullptr, 0); }},
    {"RPC receive of a null buffer", "zelvoseginit3", kNullCheck,
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.rpcport, 2, g_nulltail, r, &g_bid, nullptr, 0, 0);
     }},
    {"RPC of a null buffer", "zelvoseginit3", kNullCheck,
     [](Kit &k, zelvorqh *r) {
       return zelvovrpc(k.ctx, k.rpc.cnh, 1, g_null, nullptr, nullptr, 0, nullptr, nullptr, 0,
                        nullptr, 0, r, 0);
     }},
    // Receives on ports that are not open.
    {"receive on a port never opened", "zelvorcv:pt", "port is not open",
     [](Kit &k, zelvorqh *r) {
       return zelvovrcv(k.ctx, &k.unopened, 1, g_one, 0, r, nullptr, 0);
     }},
    {"receive on a deleted port", "zelvorcv:pt", "port is not open",
     [](Kit &k, zelvorqh *r) { return zelvovrcv(k.ctx, &k.gone, 1, g_one, 0, r, nullptr, 0); }},
    {"RPC receive on a port never opened", "zelvorcv:pt", "port is not open",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv(k.ctx, &k.rpcunopened, 1, g_one, r, &g_bid, nullptr, 0, 0);
     }},
    {"RPC receive with extension on a port never opened", "zelvorcv:pt", "port is not open",
     [](Kit &k, zelvorqh *r) {
       return zelvorpc_vrcv_ext(k.ctx, &k.rpcunopened, 1, g_one, r, &g_bid, nullptr, 0,
                                nullptr, 0);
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
  for (const zelvot *p : {&k.unopened, &k.rpcunopened, &k.gone}) {
    EXPECT_EQ(p->nreqs_zelvot, 0u);
    EXPECT_TRUE(szelvoq_isempty(&p->rcvq_zelvot));
  }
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
    // A receive on the open port is posted; the port's deletion ends it.
    std::unique_ptr<zelvorqh> ok(new zelvorqh{});
    EXPECT_EQ(zelvovrcv(k.ctx, &k.port, 1, g_one, 0, ok.get(), nullptr, 0), ZELVO_SUCC)
        << ok->err_zelvorqh.loc_zelvooserr;
    EXPECT_EQ(k.port.nreqs_zelvot, 1u);
    EXPECT_EQ(zelvopdel(&k.err, k.ctx, &k.port, nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(ok->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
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
    // A null address with no bytes is an empty buffer, not an error.
    static zelvosegv nullempty[2] = {{g_data[0], 8}, {nullptr, 0}};
    zelvovsnd(k.ctx, k.plain.cnh, 2, nullempty, nullptr, rqs[3], nullptr, 0);
    EXPECT_FALSE(frame_refused(rqs[3]->err_zelvorqh)) << rqs[3]->err_zelvorqh.loc_zelvooserr;
    if (!k.real_ports) return;  // receives need a real port from here on
    zelvovrcv(k.ctx, &k.port, 3, three, 0, rqs[1], nullptr, 0);
    EXPECT_FALSE(frame_refused(rqs[1]->err_zelvorqh)) << rqs[1]->err_zelvorqh.loc_zelvooserr;
    zelvorpc_vrcv(k.ctx, &k.rpcport, 0, nullptr, rqs[2], &g_bid, nullptr, 0, 0);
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

// Requests the library still holds: a receive still posted, a connect
// still pending, a send in flight, a receive completed and not yet handed
// back. Every request call refuses them with its tag before it touches
// anything; each request then ends once, as it would have.
struct inuse_call {
  const char *what;
  const char *tag;
  const char *text;
  bool caller_record;  // reported in the caller's record, not the request's
  int (*call)(zelvoctx *ctx, zelvorqh *rq, zelvooserr *err);
};

// Arguments of the calls other than the request: the request is refused
// before any of them is read.
Handle g_spare;
zelvot g_spareport{};
zelvoid g_sparepid{};

constexpr const char *kRcvInUse = "receive request handle is still in use";
constexpr const char *kConInUse = "connect request handle is still in use";

const inuse_call kInUseCalls[] = {
    {"send", "zelvosnd:rqh", "send request handle is still in use", false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvovsnd(c, g_spare.cnh, 1, g_one, nullptr, r, nullptr, 0);
     }},
    {"receive", "zelvorcv:rqh", kRcvInUse, false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvovrcv(c, &g_spareport, 1, g_one, 0, r, nullptr, 0);
     }},
    {"RPC receive", "zelvorcv:rqh", kRcvInUse, false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvorpc_vrcv(c, &g_spareport, 1, g_one, r, &g_bid, nullptr, 0, 0);
     }},
    {"RPC receive with extension", "zelvorcv:rqh", kRcvInUse, false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvorpc_vrcv_ext(c, &g_spareport, 1, g_one, r, &g_bid, nullptr, 0, nullptr,
                                0);
     }},
    {"RPC", "zelvorpc:rqh", "RPC request handle is still in use", false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvovrpc(c, g_spare.cnh, 1, g_one, nullptr, nullptr, 0, nullptr, nullptr, 0,
                        nullptr, 0, r, 0);
     }},
    {"connect", "zelvocon:rqh", kConInUse, false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvocon(c, g_spare.cnh, &g_sparepid, nullptr, 0, r, 0, 8192, &g_spare.ext, 0);
     }},
    {"connect with statistics", "zelvocon:rqh", kConInUse, false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvocon_with_stats(c, g_spare.cnh, &g_sparepid, nullptr, 0, r, 0, 8192, nullptr,
                                  nullptr, 0, 0, 0, 0);
     }},
    {"memory copy", "zelvomcp:rqh", "memory-copy request handle is still in use", false,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *) {
       return zelvorpc_mcpy(c, nullptr, r, nullptr, nullptr, nullptr, nullptr, 0);
     }},
    {"interface status", "zelvoisc:rqh", "interface-status request handle is still in use", true,
     [](zelvoctx *c, zelvorqh *r, zelvooserr *e) { return zelvoqueueisc(e, c, r); }},
};

size_t list_len(const szelvoq *h) {
  if (szelvoq_isempty(h)) return 0;
  size_t n = 0;
  for (const szelvoq *q = h->next_szelvoq; q != h && n < 10000; q = q->next_szelvoq) n++;
  return n;
}

// The request's bytes apart from its error record, which carries the
// refusal.
std::vector<uint8_t> rqh_image(const zelvorqh *rq) {
  std::vector<uint8_t> v(sizeof *rq);
  std::memcpy(v.data(), static_cast<const void *>(rq), v.size());
  std::memset(v.data() + offsetof(zelvorqhf, err_zelvorqh), 0, sizeof(zelvooserr));
  return v;
}

// What of a context the calls could touch: its lists and the port's counts.
struct ctx_image {
  size_t conq, complq, ackq, xmitq;
  uint32_t nreqs, free_rbufs;
  bool operator==(const ctx_image &) const = default;
};
ctx_image image_of(zelvoctx *c, const zelvot &port) {
  return {list_len(&c->conn_zelvoctx.conq_zelvoctx), list_len(&c->xfer_zelvoctx.complq_zelvoctx),
          list_len(&c->xfer_zelvoctx.ackq_zelvoctx), list_len(&c->xfer_zelvoctx.xmitq_zelvoctx),
          port.nreqs_zelvot, port.free_rbufs_zelvot};
}

// Every call refuses rq (held by ctx, whose port is port) and changes
// nothing of it or of the context.
void expect_all_refuse(const char *holder, zelvoctx *ctx, const zelvot &port, zelvorqh *rq) {
  SCOPED_TRACE(holder);
  const std::vector<uint8_t> before = rqh_image(rq);
  const ctx_image cbefore = image_of(ctx, port);
  for (const inuse_call &c : kInUseCalls) {
    SCOPED_TRACE(c.what);
    zelvooserr caller{};
    EXPECT_EQ(c.call(ctx, rq, &caller), ZELVO_FAIL);
    const zelvooserr &e = c.caller_record ? caller : rq->err_zelvorqh;
    EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
    EXPECT_EQ(e.loc_zelvooserr, loc12(c.tag));
    EXPECT_STREQ(e.oi_zelvooserr, c.text);
    EXPECT_TRUE(rqh_image(rq) == before) << "the request was changed";
    EXPECT_TRUE(image_of(ctx, port) == cbefore) << "the context's lists were changed";
    EXPECT_EQ(ctx->callflags, 0u);
  }
}

// Both contexts' wait loops turn (the first one's waits limited to
// afilter when given) until done holds; every request handed back is
// counted. Bounded in rounds.
struct Turner {
  std::map<zelvorqh *, int> handed;
  template <class Done>
  bool until(Kit &a, zelvot *afilter, Kit &b, Done done, int rounds = 4000) {
    for (int i = 0; i < rounds && !done(); i++) {
      for (Kit *k : {&a, &b}) {
        zelvorqh *got = nullptr;
        zelvooserr e{};
        const int r = zelvowait(&e, k->ctx, k == &a ? afilter : nullptr, &got, 1, nullptr, 0);
        EXPECT_NE(r, ZELVO_FAIL) << e.loc_zelvooserr << " " << e.oi_zelvooserr;
        if (r == ZELVO_SUCC && got != nullptr) handed[got]++;
      }
    }
    return done();
  }
};

void fill(uint8_t *p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
}

TEST(MessagingCallerErrors, RequestsStillInUseAreRefused) {
  ZT_NETNS({}, [] {
    // Requests and buffers outlive both contexts.
    std::unique_ptr<zelvorqh> rcv(new zelvorqh{}), snd(new zelvorqh{});
    static uint8_t out[64], in[64];
    zelvosegv obuf[1] = {{out, sizeof out}};
    zelvosegv ibuf[1] = {{in, sizeof in}};
    Kit a, b;  // a receives on its port, b connects to it and sends
    a.open_ports();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(b.made);
    zelvorqh *con = &b.plain.rqh;
    Turner t;

    // A receive still posted, a connect still pending.
    ASSERT_EQ(zelvovrcv(a.ctx, &a.port, 1, ibuf, 0, rcv.get(), nullptr, 0), ZELVO_SUCC);
    ASSERT_EQ(zelvocon(b.ctx, b.plain.cnh, &a.pid, nullptr, 0, con, 0, 8192, &b.plain.ext, 0),
              ZELVO_SUCC)
        << con->err_zelvorqh.loc_zelvooserr << " " << con->err_zelvorqh.oi_zelvooserr;
    ASSERT_EQ(con->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    expect_all_refuse("posted receive", a.ctx, a.port, rcv.get());
    expect_all_refuse("pending connect", b.ctx, b.port, con);
    ASSERT_TRUE(t.until(a, nullptr, b, [&] { return t.handed[con] == 1; }));
    ASSERT_EQ(con->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));

    // A send in flight: the receiving side has not turned since.
    fill(out, sizeof out, 1);
    ASSERT_EQ(zelvovsnd(b.ctx, b.plain.cnh, 1, obuf, nullptr, snd.get(), nullptr, 0), ZELVO_SUCC)
        << snd->err_zelvorqh.loc_zelvooserr;
    ASSERT_EQ(snd->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    expect_all_refuse("send in flight", b.ctx, b.port, snd.get());

    // The receive completes, but waits limited to another port leave it
    // on the completion list.
    ASSERT_TRUE(t.until(a, &a.rpcport, b, [&] {
      return rcv->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS;
    }));
    ASSERT_EQ(rcv->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(t.handed[rcv.get()], 0);
    expect_all_refuse("completed receive", a.ctx, a.port, rcv.get());

    // Each request is handed back once, and the message arrived whole.
    ASSERT_TRUE(t.until(a, nullptr, b, [&] {
      return t.handed[rcv.get()] == 1 && t.handed[snd.get()] == 1;
    }));
    EXPECT_EQ(rcv->rqs_zelvorqh.len_zelvorqs, sizeof in);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    EXPECT_EQ(snd->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    t.until(a, nullptr, b, [] { return false; }, 50);
    EXPECT_EQ(t.handed[rcv.get()], 1);
    EXPECT_EQ(t.handed[snd.get()], 1);
    EXPECT_EQ(t.handed[con], 1);
    EXPECT_EQ(t.handed.size(), 3u) << "only these three were handed back";

    // Handed back, both requests serve again: another message, byte-exact.
    fill(out, sizeof out, 99);
    ASSERT_EQ(zelvovrcv(a.ctx, &a.port, 1, ibuf, 0, rcv.get(), nullptr, 0), ZELVO_SUCC)
        << rcv->err_zelvorqh.loc_zelvooserr;
    ASSERT_EQ(zelvovsnd(b.ctx, b.plain.cnh, 1, obuf, nullptr, snd.get(), nullptr, 0), ZELVO_SUCC)
        << snd->err_zelvorqh.loc_zelvooserr;
    ASSERT_TRUE(t.until(a, nullptr, b, [&] {
      return t.handed[rcv.get()] == 2 && t.handed[snd.get()] == 2;
    }));
    EXPECT_EQ(rcv->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    EXPECT_EQ(a.ctx->callflags, 0u);
    EXPECT_EQ(b.ctx->callflags, 0u);
  });
}

// Deleting a context ends the requests it still held (a connect still
// pending, a send in flight) as cancelled and takes them off its lists, so
// that the client may use them again in the next context.
TEST(MessagingCallerErrors, RequestsOfADeletedContextServeAgain) {
  ZT_NETNS({}, [] {
    std::unique_ptr<zelvorqh> rcv(new zelvorqh{}), snd(new zelvorqh{});
    static uint8_t out[64], in[64];
    zelvosegv obuf[1] = {{out, sizeof out}};
    zelvosegv ibuf[1] = {{in, sizeof in}};
    zelvot second{};
    zelvoid secondpid{};
    Kit a, b;
    a.open_ports();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(zelvopini(&a.err, a.ctx, &second, &secondpid, nullptr, nullptr, 0), ZELVO_SUCC);
    ASSERT_TRUE(b.made);
    zelvorqh *con = &b.plain.rqh, *pending = &b.more.rqh;
    Turner t;
    ASSERT_EQ(zelvocon(b.ctx, b.plain.cnh, &a.pid, nullptr, 0, con, 0, 8192, &b.plain.ext, 0),
              ZELVO_SUCC);
    ASSERT_TRUE(t.until(a, nullptr, b, [&] { return t.handed[con] == 1; }));
    ASSERT_EQ(con->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    // A connect that has not been answered and a send that has not been
    // acknowledged when the context goes.
    ASSERT_EQ(zelvocon(b.ctx, b.more.cnh, &secondpid, nullptr, 0, pending, 0, 8192, &b.more.ext,
                       0),
              ZELVO_SUCC);
    fill(out, sizeof out, 3);
    ASSERT_EQ(zelvovsnd(b.ctx, b.plain.cnh, 1, obuf, nullptr, snd.get(), nullptr, 0), ZELVO_SUCC);
    ASSERT_TRUE(zelvo_rqh_busy(pending));
    ASSERT_TRUE(zelvo_rqh_busy(snd.get()));
    ASSERT_EQ(zelvocdel(&b.err, b.ctx, nullptr, nullptr), ZELVO_SUCC);
    b.made = false;
    for (zelvorqh *r : {pending, snd.get()}) {
      EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
      EXPECT_FALSE(zelvo_rqh_busy(r));
    }

    // The same memory is a context again; both requests serve in it.
    ASSERT_EQ(zelvocini(&b.err, b.ctx, &b.cid, nullptr, &b.client.cb, &b.client, &b.ext, 0),
              ZELVO_SUCC)
        << b.err.loc_zelvooserr << " " << b.err.oi_zelvooserr;
    b.made = true;
    ASSERT_EQ(zelvocon(b.ctx, b.more.cnh, &secondpid, nullptr, 0, pending, 0, 8192, &b.more.ext,
                       0),
              ZELVO_SUCC)
        << pending->err_zelvorqh.loc_zelvooserr;
    ASSERT_EQ(zelvovrcv(a.ctx, &second, 1, ibuf, 0, rcv.get(), nullptr, 0), ZELVO_SUCC);
    ASSERT_TRUE(t.until(a, nullptr, b, [&] { return t.handed[pending] == 1; }));
    ASSERT_EQ(pending->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    fill(out, sizeof out, 77);
    ASSERT_EQ(zelvovsnd(b.ctx, b.more.cnh, 1, obuf, nullptr, snd.get(), nullptr, 0), ZELVO_SUCC)
        << snd->err_zelvorqh.loc_zelvooserr;
    ASSERT_TRUE(t.until(a, nullptr, b, [&] {
      return t.handed[rcv.get()] == 1 && t.handed[snd.get()] == 1;
    }));
    EXPECT_EQ(rcv->rqs_zelvorqh.len_zelvorqs, sizeof in);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    EXPECT_EQ(snd->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
  });
}

}  // namespace
