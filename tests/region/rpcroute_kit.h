// Test kit of RPCs between two processes on the RDS stand-in, with a
// route table: a server on two addresses of two subnets (optionally with
// the replies copied by a second context on the first address alone) and
// a client on one address that makes RPCs one after another into
// zero-copy reply buffers, and what each side saw: the route hint of each
// reply bid, the source address of each reply's write, the connection's
// route masks and flags, and the held keys after the unmap.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/connection.h"
#include "core/region.h"
#include "core/stats_ctx.h"
#include "rdsrpckit.h"
#include "region/rdma.h"
#include "core/region_hooks.h"

namespace rpcroute {

inline constexpr int kRpcs = 4;
inline constexpr uint32_t kReply = 20000;
// Read as host-order numbers the first is the lower; their network-order
// words compare the other way round.
inline constexpr const char *kSrv[2] = {"127.1.0.2", "127.2.0.1"};

inline uint8_t rpat(int round, size_t i) {
  return static_cast<uint8_t>(i * 13 + 7 * static_cast<size_t>(round) + (i >> 10));
}

using rdsrpc::step;

// The server on two addresses of two subnets: per request, the route
// hint of its reply bid goes to the client (with the source address of
// the write that carries the reply) before the reply is copied into it.
// With delegate, a second context of the process on the first address
// alone copies the replies.
inline int hint_server(int out, int in, bool delegate) {
  uint32_t list[2] = {inet_addr(kSrv[0]), inet_addr(kSrv[1])};
  zelvoipspec spec{ZELVO_IPSPEC_IPV4LIST, list, 2}, first{ZELVO_IPSPEC_IPV4LIST, list, 1};
  connkit::CtxOpts o, od;
  o.rds = od.rds = true;
  o.ipspec = &spec;
  od.ipspec = &first;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{}), cp[kRpcs];
  connkit::Ctx c(o);
  if (!c.made) return 40;
  std::unique_ptr<connkit::Ctx> other;
  if (delegate) {
    other.reset(new connkit::Ctx(od));
    if (!other->made) return 49;
  }
  connkit::Ctx &cc = delegate ? *other : c;
  auto both = [&] {
    zelvorqh *r = delegate ? step(*other) : nullptr;
    zelvorqh *q = step(c);
    return r != nullptr ? r : q;
  };
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 42;
  cc.trace(3, ZELVO_TRC_MCPY);
  for (int i = 0; i < kRpcs; i++) {
    uint32_t ask = 0;
    zelvosegv v{&ask, sizeof ask};
    zelvobid bid{};
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, nullptr, 0, 0) != 1) return 43;
    bool got = false;
    for (int t = 0; t < 3000 && !got && !zt_readable(in); t++) got = both() == rcv.get();
    if (!got || rcv->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 44;
    if (!(bid.flags_zelvobid & ZELVO_RDS_ZCOPY_BID)) return 45;
    std::vector<uint8_t> reply(kReply);
    for (size_t b = 0; b < reply.size(); b++) reply[b] = rpat(i, b);
    cp[i].reset(new zelvorqh{});
    cc.client.lines.clear();
    if (zelvorpc_mcpy(cc.ctx, &bid, cp[i].get(), reply.data(), reply.size(), nullptr, 0, 0) != 1)
      return 46;
    // The copy completes; that it went by RDMA write the push's trace
    // below shows (its source address is what the parent checks).
    bool done = false;
    for (int t = 0; t < 3000 && !done; t++) done = both() == cp[i].get();
    if (!done || cp[i]->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 47;
    // The source address the write's trace names, as it prints it.
    uint32_t src = 0;
    for (const zt_line &l : cc.client.lines) {
      const size_t at = l.text.find("zelvo_rdma_push: ");
      const size_t s = l.text.find("my source IP: ");
      if (at != std::string::npos && s != std::string::npos)
        src = static_cast<uint32_t>(std::stoul(l.text.substr(s + 14), nullptr, 16));
    }
    uint8_t msg[5] = {static_cast<uint8_t>(bid.aggpid_zelvobid.ptcnt_zelvoaggpid & 0x30)};
    std::memcpy(msg + 1, &src, 4);
    if (write(out, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) return 48;
  }
  for (int t = 0; t < 3000 && !zt_readable(in); t++) both();
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// The client: one address, a route table that lets it reach both server
// addresses, kRpcs RPCs one after another with zero-copy reply buffers.
struct HintRun {
  uint8_t hint[kRpcs] = {};
  uint32_t src[kRpcs] = {};
  uint32_t iflags_before = 0, iflags_first = 0, iflags_after = 0;
  uint8_t upd_first[2] = {}, upd_after[2] = {}, route_after[2] = {};
  size_t cleared_lines = 0, cleared_send_set = 0;
  // The data path set (on RDS one path, to the address the accept chose):
  // whether it leads to the second server address, and that path's update
  // mask after the replies.
  bool data_to_second = false;
  uint8_t data_upd_after = 0xff;
  uint64_t keys_at_unmap = ~0ull;
};

inline int hint_client(int out, int in, HintRun &run) {
  connkit::CtxOpts o;
  o.rds = true;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r[kRpcs];
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    k.cext.hend_zelvoextcon =
        reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    const uint32_t me = c.admin_ip();
    const zelvoconroute routes[2] = {{inet_addr(kSrv[0]), 1, {me, 0, 0, 0}},
                                     {inet_addr(kSrv[1]), 1, {me, 0, 0, 0}}};
    k.cext.routes_zelvoextcon = routes;
    k.cext.nroutes_zelvoextcon = 2;
    uint64_t base = 0;
    if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) return void(rc = 61);
    std::memset(reinterpret_cast<void *>(base), 0, 1 << 20);
    zelvoid peer{};
    if (!zt_read_full(in, &peer, sizeof peer, 20000)) return void(rc = 62);
    if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return void(rc = 63);
    bool open = false;
    for (int i = 0; i < 3000 && !open; i++) open = step(c) == &k.rqh;
    if (!open || k.status() != ZELVO_SUCC) return void(rc = 64);
    if (!(k.cnh->admpaths_zelvocnh.flags_zelvoaggpt & ZELVO_APT_ROUTES)) return void(rc = 65);
    run.iflags_before = k.cnh->iflags_zelvocnh;
    c.trace(3, ZELVO_TRC_MUPD);
    auto *mem = reinterpret_cast<uint8_t *>(base);
    for (int n = 0; n < kRpcs; n++) {
      const size_t off = 4096 + 32768u * static_cast<size_t>(n);
      uint32_t a = static_cast<uint32_t>(n);
      zelvosegv v{&a, sizeof a};
      r[n].reset(new zelvorqh{});
      if (zelvovrpc(c.ctx, k.cnh, 1, &v, nullptr, nullptr, 0, rgn.get(), mem + off, kReply, nullptr,
                    0, r[n].get(), 0) != 1)
        return void(rc = 66);
      bool done = false;
      for (int i = 0; i < 3000 && !done; i++) done = step(c) == r[n].get();
      uint8_t msg[5];
      if (!done) return void(rc = 67);
      if (!zt_read_full(in, msg, sizeof msg, 20000)) return void(rc = 68);
      run.hint[n] = msg[0];
      std::memcpy(&run.src[n], msg + 1, 4);
      const zelvorqs &st = r[n]->rqs_zelvorqh;
      if (st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != kReply)
        return void(rc = 69);
      for (size_t b = 0; b < kReply; b++)
        if (mem[off + b] != rpat(n, b)) return void(rc = 70);
      if (mem[off - 1] != 0 || mem[off + kReply] != 0) return void(rc = 71);
      if (n == 0) {
        run.iflags_first = k.cnh->iflags_zelvocnh;
        for (uint32_t p = 0; p < 2; p++)
          run.upd_first[p] = k.cnh->admpaths_zelvocnh.pt_zelvoaggpt[p].route_upd_zelvoaggmem;
      }
    }
    run.cleared_lines = c.lines("Memory updates will skip this IP henceforth");
    run.cleared_send_set = c.lines("rasspt: ");
    const zelvoaggpt &dp = k.cnh->paths_zelvocnh;
    for (uint32_t p = 0; p < zelvo_aggpt_count(&dp); p++)
      if (zelvo_aggpt_os(&dp, p)->ip_szelvot == inet_addr(kSrv[1])) {
        run.data_to_second = true;
        run.data_upd_after = dp.pt_zelvoaggpt[p].route_upd_zelvoaggmem;
      }
    run.iflags_after = k.cnh->iflags_zelvocnh;
    for (uint32_t p = 0; p < 2; p++) {
      run.upd_after[p] = k.cnh->admpaths_zelvocnh.pt_zelvoaggpt[p].route_upd_zelvoaggmem;
      run.route_after[p] = k.cnh->admpaths_zelvocnh.pt_zelvoaggpt[p].route_zelvoaggmem;
    }
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    if (zelvounmap(&c.err, c.ctx, rgn.get(), 0) != 1) return void(rc = 72);
    run.keys_at_unmap = zelvo_rdma_mstat(c.ctx)->rdma_keys_alloced_zelvomstat;
  }();
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 73;
  return rc;
}

inline HintRun hint_run(bool delegate, zt_pair_result &pr) {
  HintRun run;
  pr = zt_run_pair([&](int out, int in) { return hint_server(out, in, delegate); },
                   [&](int out, int in) { return hint_client(out, in, run); }, 60000);
  return run;
}

inline zt_netns_opts hint_net() {
  zt_netns_opts o;
  for (const char *a : kSrv) o.lo_addrs.push_back({a, 16, ""});
  return o;
}


}  // namespace rpcroute
