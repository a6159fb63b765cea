// Test kit of memory-copy connect handles on the RDS stand-in: the
// copier's context and a stand-in socket of the test that plays the
// region's owner, with a registered buffer its bids name. The owner reads
// the handle's connect and accepts it; its admin messages reach the
// copier's admin port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rgnkit.h"
#include "../rdsstub/rdskit.h"
#include "zelvo_wire.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "region/rdma.h"
#include "region/rdma_query.h"
#include "region/zcpy.h"

namespace mcphrds {

using namespace rgnkit;

inline constexpr uint32_t kOwnerAdmno = 0x5151;
inline constexpr uint32_t kOwnerPid = 777;
inline constexpr uint32_t kUpdKey = 0x1234abcd;
inline constexpr uint32_t kAconno = 0x91;
inline constexpr uint32_t kDefault = 0x3005824;
inline constexpr size_t kHdrs = 76 + 28;
inline constexpr size_t kBody = kHdrs + 16;
inline constexpr uint8_t kZcopyBid = 0x80;

template <class T>
inline T at(const std::vector<uint8_t> &d, size_t off) {
  T v{};
  if (off + sizeof v <= d.size()) std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

// An admin datagram of the owner: headers, admin header and body.
inline std::vector<uint8_t> admin(uint16_t kind, uint32_t dstadmno, const void *body, size_t blen) {
  std::vector<uint8_t> d(kBody + blen, 0);
  zelvomhdr m{};
  m.estr_zelvomhdr = ZELVO_ESTR;
  m.btime_zelvomhdr[0] = m.etime_zelvomhdr[0] = 77;
  m.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  m.vers_zelvomhdr = 3;
  m.admno_zelvomhdr = kOwnerAdmno;
  m.pid_zelvomhdr = kOwnerPid;
  std::memcpy(d.data(), &m, sizeof m);
  zelvofhdr f{};
  f.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  f.flen_zelvofhdr = f.ulen_zelvofhdr = static_cast<uint32_t>(16 + blen);
  f.fragno_zelvofhdr = 0xffff;
  f.tot_frags_zelvofhdr = 1;
  std::memcpy(d.data() + 76, &f, sizeof f);
  zelvomadm_hdr h{};
  h.estr_zelvomadm = ZELVO_ESTR;
  h.kind_zelvomadm = kind;
  h.admno_zelvomadm = dstadmno;
  std::memcpy(d.data() + kHdrs, &h, sizeof h);
  std::memcpy(d.data() + kBody, body, blen);
  return d;
}

// The copier's context and the owner's stand-in socket with a registered
// buffer the owner's bids name.
struct Kit {
  std::vector<uint8_t> target = std::vector<uint8_t>(1 << 20, 0);
  Ctx c;
  int fd = -1;
  sockaddr_in me{};
  uint64_t key = 0;
  std::vector<zelvorqh *> handed;

  ~Kit() {
    if (fd >= 0) rdskit::lib().close(fd);
  }
  bool up() {
    if (c.create(Sock::rds) != 1) return false;
    c.ctx->zcpyflg_zelvoctx = kDefault;
    c.trace(2, ZELVO_TRC_ERR | ZELVO_TRC_MCPY | ZELVO_TRC_CON);
    fd = rdskit::rds_bound("127.0.0.1", 0, &me);
    if (fd < 0) return false;
    int e = 0;
    key = rdskit::get_mr(fd, target.data(), target.size(), ZELVORDS_RDMA_READWRITE, &e);
    return key != 0;
  }
  zelvoaggpid owner_pid() const {
    zelvoaggpid p{};
    p.ptcnt_zelvoaggpid = 1;
    p.proto_zelvoaggpid = c.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.proto_zelvoaggpid;
    p.ip_zelvoaggpid[0] = me.sin_addr.s_addr;
    p.port_zelvoaggpid[0] = me.sin_port;
    p.mask_zelvoaggpid[0] = 8;
    return p;
  }
  // A bid of the owner's RPC reply buffer; zero copy when zc.
  zelvobid bid(bool zc) const {
    zelvobid b{};
    b.estr_zelvobid = ZELVO_ESTR;
    b.vers_zelvobid = 2;
    b.flags_zelvobid = static_cast<uint8_t>(
        0x02 | ((c.ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) ? 0 : 0x08) | (zc ? kZcopyBid : 0));
    b.locator_zelvobid = 37;
    b.zkey_zelvobid = zc ? key : 0;
    b.admno_zelvobid = kOwnerAdmno;
    b.crepid_zelvobid = kOwnerPid;
    b.mupdproto_zelvobid = 0x01;
    b.seqno_zelvobid = 0x0203;
    b.rgnno_zelvobid = 0x0405;
    b.aggpid_zelvobid = owner_pid();
    return b;
  }
  std::vector<std::vector<uint8_t>> drain(int ms = 0) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 16 && rdskit::readable(fd, i == 0 ? ms : 0); i++) {
      std::vector<uint8_t> b(65536);
      const rdskit::Rcv r = rdskit::recv_from(fd, b.data(), b.size(), 0, 0);
      if (r.n <= 0) break;
      b.resize(static_cast<size_t>(r.n));
      out.push_back(std::move(b));
    }
    return out;
  }
  void to_admin(const std::vector<uint8_t> &d) {
    const zelvoaggpid &a = c.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = a.ip_zelvoaggpid[0];
    dst.sin_port = a.port_zelvoaggpid[0];
    EXPECT_EQ(rdskit::send_to(fd, dst, d.data(), d.size()), static_cast<ssize_t>(d.size()));
  }
  void pump(int rounds) {
    for (int i = 0; i < rounds; i++) {
      zelvorqh *r = nullptr;
      zelvowait(&c.err, c.ctx, nullptr, &r, 0, nullptr, 0);
      if (r != nullptr) handed.push_back(r);
    }
  }
  size_t ends(const zelvorqh *r) const { return std::count(handed.begin(), handed.end(), r); }
  zelvomcph *handle() {
    for (int q : {ZELVO_MCPHQ_ACTIVE, ZELVO_MCPHQ_INACTIVE}) {
      szelvoq *h = &c.ctx->rgn_zelvoctx.mcph_zelvoctx[q];
      if (!szelvoq_isempty(h)) return zelvo_mcph_of_links(h->next_szelvoq);
    }
    return nullptr;
  }
  void *fn(const char *name) const { return dlsym(rdskit::lib().h, name); }
};

inline bool on(const szelvoq *head, const zelvorqh *r) { return on_list(head, &r->links_zelvorqh); }


// The first copy to the owner's buffer makes the handle; the owner accepts
// it, the copy's push meets a remote error and the copy asks the owner for
// a new key, which the owner does not answer. The handle's sconno, or 0.
inline uint32_t open_waiting(Kit &t, zelvorqh *r, void *data, size_t len) {
  auto force = reinterpret_cast<zelvords_force_status_fn>(t.fn("zelvords_force_status"));
  zelvobid b0 = t.bid(true);
  if (force == nullptr ||
      zelvorpc_mcpy(t.c.ctx, &b0, r, data, len, nullptr, 0, 0) != 1)
    return 0;
  const auto con = t.drain(500);
  if (con.size() != 1 || at<uint16_t>(con[0], kHdrs + 4) != ZELVOMADM_CONR) return 0;
  const size_t cb = kBody + 8;  // the connect body behind its prefix
  const uint32_t sconno = at<uint32_t>(con[0], cb + 4);
  zelvomaptr acc{};
  acc.b5_zelvomaptr = 2;
  zelvomapt &a = acc.apt_zelvomaptr;
  a.rdma_zelvomapt = 1;
  a.b17_zelvomapt = 1;
  a.w18_zelvomapt = 3;
  a.w20_zelvomapt = kUpdKey;
  a.sconno_zelvomapt = sconno;
  a.aconno_zelvomapt = kAconno;
  a.aggpid_zelvomapt = t.owner_pid();
  a.w72_zelvomapt[0] = at<uint32_t>(con[0], cb + 84);
  a.w72_zelvomapt[1] = at<uint32_t>(con[0], cb + 88);
  if (force(ZELVORDS_RDMA_REMOTE_ERROR, 1) != 0) return 0;
  t.to_admin(admin(ZELVOMADM_APTR, t.c.ctx->admno_zelvoctx, &acc, sizeof acc));
  constexpr uint32_t waiting = ZELVO_ZF_ISSUED | ZELVO_ZF_QRY_SENT;
  for (int i = 0; i < 200 && r->mcpy_flags_zelvorqh != waiting; i++) t.pump(1);
  if (r->mcpy_flags_zelvorqh != waiting ||
      r->zb_zelvorqh.rqstatus_zelvozblk != ZELVO_RDMA_RETRY)
    return 0;
  const auto qry = t.drain(500);
  if (qry.size() != 1 || at<uint16_t>(qry[0], kHdrs + 4) != ZELVOMADM_RDMAQRY) return 0;
  return sconno;
}

// Datagram copies of the whole buffer `data` end when the kernel takes
// them, until the held queue is full: `full` is the copy that stays first
// on the send queue, `n` the early copies that ended.
inline void fill_held_queue(Kit &t, std::vector<Rqh> &early, std::vector<uint8_t> &data, size_t &n,
                            zelvorqh *&full) {
  for (; n < early.size() && full == nullptr; n++) {
    zelvobid bd = t.bid(false);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &bd, early[n].get(), data.data(), data.size(), nullptr, 0, 0),
              1);
    if (early[n]->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS) full = early[n].get();
  }
  ASSERT_NE(full, nullptr) << "the held queue never filled";
  n--;  // the early copies that ended
}

// A copy the closed handle ended: failed with sub-code 2, nothing copied.
inline void expect_closed(zelvorqh *r) {
  EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
  EXPECT_EQ(r->rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_CLOSED);
  EXPECT_EQ(r->rqs_zelvorqh.len_zelvorqs, 0u);
}

// The handle's context state once it is closed and kept for reuse.
inline void expect_handle_kept(Kit &t, zelvomcph *m) {
  zelvoctxrgn &r = t.c.ctx->rgn_zelvoctx;
  EXPECT_TRUE(szelvoq_isempty(&r.zcompq_zelvoctx));
  EXPECT_TRUE(szelvoq_isempty(&r.pzcpy_mcphq_zelvoctx));
  EXPECT_EQ(r.mcph_inuse_zelvoctx, 0u);
  EXPECT_EQ(r.mcph_inactive_cnt_zelvoctx, 0u);
  EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_CLOSED);
  EXPECT_TRUE(on_list(&r.mcph_zelvoctx[ZELVO_MCPHQ_FREE], &m->links_zelvomcph));
}

// What the stand-in still held goes now; no late completion hands anything
// out again, so `total` copies were handed out in all.
inline void expect_no_late(Kit &t, zelvords_release_fn release, size_t total) {
  release(t.me.sin_addr.s_addr, t.me.sin_port, ZELVORDS_DELIVER);
  t.drain(50);
  const size_t handed = t.handed.size();
  t.pump(20);
  EXPECT_EQ(t.handed.size(), handed);
  EXPECT_EQ(handed, total);
}

// After a close: every copy in `held` ended once, closed, and the handle is
// kept; what the stand-in still held goes now and no late completion hands
// anything out again, so `total` copies were handed out in all.
inline void expect_closed_once_no_late(Kit &t, zelvomcph *m, const std::vector<zelvorqh *> &held,
                                       zelvords_release_fn release, size_t total) {
  for (zelvorqh *r : held) {
    EXPECT_EQ(t.ends(r), 1u);
    expect_closed(r);
  }
  expect_handle_kept(t, m);
  // A completion that comes late after all is dropped.
  expect_no_late(t, release, total);
}

}  // namespace mcphrds
